/*
 * Finds the launcher and mkfs.erofs, mostly by looking from the directory the running packer lies
 * in. packerDirectory and mkfsProgramFor share one lookup of that directory but treat its failure
 * differently: the first throws, the second goes on to its later choices. A program named by
 * option or environment is returned without a check that the file exists, while the built-in
 * places must hold a regular file.
 */
#include "tool_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "file_io.h"

namespace ryx::pack {
namespace {

// stat follows links, so a link to a regular file counts; a missing path or a directory does not.
bool isRegularFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

/// The directory of /proc/self/exe; empty, with errno set, when it cannot be read.
std::string ownDirectoryOrEmpty() {
    std::vector<char> buffer(4096);
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length < 0) return {};
    // readlink adds no terminating zero, so the returned length bounds the string.
    return directoryOf(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

}  // namespace

std::string packerDirectory() {
    std::string directory = ownDirectoryOrEmpty();
    if (directory.empty()) {
        // Kept before the message is built, since allocating strings may change errno.
        int error = errno;
        throw std::runtime_error(systemError("cannot read", "/proc/self/exe", error) +
                                 " (name the launcher with --launcher=FILE)");
    }
    return directory;
}

std::string installedToolsDirectory(const std::string& packerDir) {
    std::filesystem::path tools = std::filesystem::path(packerDir) / RYX_TOOLS_DIR_FROM_BIN;
    std::string plain = tools.lexically_normal().string();
    // Callers append "/" and a name, so a trailing slash is dropped: `/usr/libexec/ryx/` becomes
    // `/usr/libexec/ryx`, while `/` alone stays.
    if (plain.size() > 1 && plain.back() == '/') plain.pop_back();
    return plain;
}

std::string defaultLauncherPath() {
    const std::string packerDir = packerDirectory();
    const std::string beside = packerDir + "/ryx-launcher";
    if (isRegularFile(beside)) return beside;
    const std::string installed = installedToolsDirectory(packerDir) + "/ryx-launcher";
    if (isRegularFile(installed)) return installed;
    throw std::runtime_error("no launcher at " + beside + " or " + installed +
                             " (name one with --launcher=FILE)");
}

std::string mkfsProgramFor(const PackOptions& options) {
    if (!options.mkfsProgram.empty()) return options.mkfsProgram;
    if (const char* fromEnvironment = std::getenv("RYX_MKFS_EROFS"); fromEnvironment && *fromEnvironment)
        return fromEnvironment;
    // Without /proc the packer cannot know where it lies; the later choices remain.
    if (const std::string packerDir = ownDirectoryOrEmpty(); !packerDir.empty()) {
        const std::string installed = installedToolsDirectory(packerDir) + "/mkfs.erofs";
        if (isRegularFile(installed)) return installed;
    }
    const std::string configured = RYX_DEFAULT_MKFS_EROFS;
    if (!configured.empty() && isRegularFile(configured)) return configured;
    return "mkfs.erofs";
}

}  // namespace ryx::pack
