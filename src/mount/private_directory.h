#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace ryx {

// Directories that decide where an image is mounted (and what the cleanup later
// removes) must be the user's own: a directory that another user owns or may write
// to lets that user swap what lies below it, and a symbolic link lets them choose
// where it points. These checks look at one level at a time.

/// Why `status` (taken without following links) does not describe a private
/// directory of the effective user: "it is a symbolic link", "it is not owned by
/// the current user" or "it can be written by other users". nullptr when it is
/// fine. Whether it is a directory at all is not judged here.
const char* privateDirectoryProblem(const struct stat& status);

/// Why the directory `path` (links followed) may not hold private directories of
/// the effective user, as privateDirectoryProblem words it; nullptr when it may,
/// and also when it cannot be looked at (the next step then reports the error).
const char* ownedDirectoryProblem(const std::string& path);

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

/// Where the launcher keeps its directories: `top` below `base`.
struct PrivateRoot {
    std::string base;  ///< canonical path of the runtime directory, or of /tmp
    std::string top;   ///< "tarnwick", or "tarnwick-<uid>" below /tmp
};

/// The user's runtime directory ($XDG_RUNTIME_DIR, resolved) with "tarnwick" when
/// it belongs to the effective user and no one else may write to it, as the XDG
/// base directory rules require; otherwise /tmp with "tarnwick-<uid>", after one
/// line on standard error that says why. nullopt after a message when the
/// directory cannot be resolved. `top` itself is neither made nor checked here.
std::optional<PrivateRoot> choosePrivateRoot();

/// mkdtemp below a private directory, with the mode forced to 0700 whatever the
/// umask. `pattern` ends in "XXXXXX" and is replaced by the name made. errno on
/// failure, 0 on success.
int makePrivateTemporaryDirectory(std::string& pattern);

}  // namespace ryx
