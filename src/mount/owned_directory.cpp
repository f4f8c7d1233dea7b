/*
 * Builds a directory path downwards from a base that is taken as given, and stops at the first
 * level that makePrivateDirectory refuses or cannot make.
 */
#include "mount/owned_directory.h"

#include <cerrno>
#include <cstring>

#include "mount/private_directory.h"
#include "mount/quoted_path.h"

namespace ryx {

std::string makeOwnedDirectoryChain(const std::string& base,
                                    const std::vector<std::string>& components) {
    std::string level = base;
    for (const std::string& component : components) {
        // Base "/r" with {"a", "b"} gives "/r/a", then "/r/a/b": a level has passed its checks
        // before anything is made inside it. Levels made before a failure stay.
        level += "/" + component;
        const PrivateDirectory made = makePrivateDirectory(level);
        if (made.problem != nullptr) {
            return "refusing directory " + quotedPath(level) + ": " + made.problem;
        }
        if (made.error == ENOTDIR) {
            return "refusing directory " + quotedPath(level) + ": it is not a directory";
        }
        if (made.error != 0) {
            return "couldn't create directory " + quotedPath(level) + ": " +
                   std::strerror(made.error);
        }
    }
    return {};
}

}  // namespace ryx
