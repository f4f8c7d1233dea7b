#pragma once

#include <sys/stat.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace ryx {

// Directories that decide where an image is mounted or unpacked (and what the
// cleanup later removes) must be the user's own: a directory that another user
// owns or may write to lets that user swap what lies below it, and a symbolic
// link lets them choose where it points. These checks look at one level at a time.

/// Why `status` (taken without following links) does not describe a private
/// directory of the effective user: "it is a symbolic link", "it is not owned by
/// the current user" or "it can be written by other users". nullptr when it is
/// fine. Whether it is a directory at all is not judged here.
const char* privateDirectoryProblem(const struct stat& status);

/// Why the directory `path` (links followed) may not hold private directories of
/// the effective user, as privateDirectoryProblem words it; nullptr when it may,
/// and also when it cannot be looked at (the next step then reports the error).
const char* ownedDirectoryProblem(const std::string& path);

/// Why a directory that the user's private directories go into cannot be
/// trusted: `path` itself must be the user's own and closed to others
/// (ownedDirectoryProblem), and every directory above it owned by the user or
/// root and writable by no one else unless sticky (as /tmp is), so that no other
/// user can rename or replace anything on the way to it. "" when it can be
/// trusted, or when it cannot be looked at (the next step reports that); else
/// one phrase, e.g. `its parent "/x" can be written by other users`.
std::string untrustedBaseProblem(const std::string& path);

/// Outcome of makePrivateDirectory.
struct PrivateDirectory {
    int error = 0;                  ///< errno of the failed step (ENOTDIR: something else is there)
    const char* problem = nullptr;  ///< privateDirectoryProblem of what is there
    bool created = false;           ///< this call made it

    bool usable() const { return error == 0 && problem == nullptr; }
};

/// Makes `path` owner-only (mode 0700, whatever the umask) when it is missing, and
/// checks what is there then, made now or found, with privateDirectoryProblem.
PrivateDirectory makePrivateDirectory(const std::string& path);

/// The first level of a chain that could not be made or is not private.
struct ChainFailure {
    std::string level;          ///< the path of that level
    PrivateDirectory outcome;   ///< why (problem, or error)
};

/// Makes `base`/components[0]/components[1]/... one level at a time with
/// makePrivateDirectory and checks every level, new or found. nullopt when the
/// whole chain stands; else the first level that failed.
std::optional<ChainFailure> makePrivateChain(const std::string& base,
                                             std::initializer_list<std::string_view> components);

/// Canonical absolute path through realpath; writes "failed to resolve path:"
/// with the error and returns "" (errno set) on failure.
std::string resolvePath(const std::string& path);

/// mkdtemp below a private directory, with the mode forced to 0700 whatever the
/// umask. `pattern` ends in "XXXXXX" and is replaced by the name made. errno on
/// failure, 0 on success.
int makePrivateTemporaryDirectory(std::string& pattern);

}  // namespace ryx
