#pragma once

#include <optional>
#include <string>

#include "system/private_directory.h"

namespace ryx {

// Where the launcher keeps what it makes for a run: the default mount points
// and the private run directories all sit in <base>/<top>/RYX, with <base> the
// user's runtime directory (or /tmp, or the cache directory for a private run)
// and <top> the launcher's own name there.

/// The top the launcher uses below a directory that is the user's own.
inline constexpr char kOwnTop[] = "tarnwick";

/// Where the launcher keeps its directories: `top` below `base`.
struct PrivateRoot {
    std::string base;  ///< canonical path of the runtime directory, or of /tmp
    std::string top;   ///< "tarnwick", or "tarnwick-<uid>" below /tmp
};

/// How choosePrivateRoot speaks.
enum class RootReport {
    /// One line on standard error when the runtime directory is not used, and a
    /// message and nullopt when it cannot be resolved.
    Say,
    /// No line; an unusable or unresolvable runtime directory falls back to /tmp.
    Quiet,
};

/// The user's runtime directory ($XDG_RUNTIME_DIR, resolved) with "tarnwick" when
/// it can be trusted (untrustedBaseProblem), as the XDG base directory rules
/// require; otherwise /tmp with "tarnwick-<uid>". When something that is not a
/// private directory of the user stands at /tmp/tarnwick-<uid> (anyone can make
/// one first), the top is a directory "tarnwick-<uid>.XXXXXX" of the user's own
/// instead: one found in /tmp, else a fresh one. nullopt (with errno set, and a
/// message unless quiet) when the directory cannot be resolved. A top named
/// "tarnwick" or "tarnwick-<uid>" is neither made nor checked here.
std::optional<PrivateRoot> choosePrivateRoot(RootReport report);

/// <base>/<top>/RYX: the directory that holds the mount points and the run
/// directories below `root`.
std::string launcherDirectory(const PrivateRoot& root);

/// Makes <top> and RYX below the existing `root.base`, a level at a time with
/// makePrivateChain, and checks both. nullopt when they stand; else the first
/// level that failed.
std::optional<ChainFailure> makeLauncherDirectory(const PrivateRoot& root);

/// The user's cache directory: $XDG_CACHE_HOME when it is an absolute path, else
/// $HOME/.cache; "" when HOME is not an absolute path either. No user database
/// look-up: the launcher is linked statically.
std::string userCacheDirectory();

}  // namespace ryx
