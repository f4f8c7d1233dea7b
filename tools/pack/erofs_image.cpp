/*
 * Builds an EROFS image by running mkfs.erofs as a child process. The command line is put together
 * from the build settings, the child's standard error goes into an in-memory file, and the parent
 * waits for the exit status. Status 0 is success; anything else becomes an exception that carries
 * the status or signal and the first line the child wrote. A failed exec takes the same route,
 * because the child writes its own message to that file.
 */
#include "erofs_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "file_io.h"
#include "system/child_wait.h"
#include "system/full_io.h"

namespace ryx::pack {
namespace {

/// The first non-empty line of what a child wrote to `fd`: mkfs.erofs names the
/// cause first and follows up with consequences.
std::string firstLine(int fd) {
    std::string text;
    readToEnd(fd, text);  // what could be read is what there is to tell
    std::size_t start = text.find_first_not_of(" \t\n");
    if (start == std::string::npos) return {};
    // Without a newline, find returns npos and the count is huge, which substr cuts to the end of
    // the text. An input of "\n  bad option \nmore" gives "bad option" once the trailing blank is
    // stripped.
    std::string line = text.substr(start, text.find('\n', start) - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

}  // namespace

void buildErofsImage(const ErofsBuild& build) {
    std::vector<std::string> words = {build.mkfsProgram};
    // Cluster size and tail packing are passed only along with a compressor. For example "lz4hc"
    // and 65536 give -zlz4hc and -C65536.
    if (!build.compression.empty() && build.compression != "none") {
        words.push_back("-z" + build.compression);
        if (build.clusterSize != 0) words.push_back("-C" + std::to_string(build.clusterSize));
        if (build.tailPacking) words.push_back("-Eztailpacking");
    }
    // Timestamps follow SOURCE_DATE_EPOCH, which mkfs.erofs reads itself.
    if (!build.uuid.empty()) words.push_back("-U" + build.uuid);
    words.push_back(build.imagePath);
    words.push_back(build.sourceDir);
    // The pointers refer to the strings inside `words`, so that vector must not change from here
    // until exec. The closing null pointer is what execvp needs to find the end.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // A memory file needs no reader while the child runs. With a pipe, a child with much to say
    // could block on a full pipe while the parent is waiting for it to exit.
    UniqueFd output(memfd_create("mkfs-output", MFD_CLOEXEC));
    if (output.get() < 0) {
        int error = errno;
        throw std::runtime_error(systemError("cannot create", "the mkfs.erofs output buffer", error));
    }

    UniqueFd devNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        throw std::runtime_error(systemError("cannot fork for", build.mkfsProgram, error));
    }
    if (child == 0) {
        // Its banner and progress on stdout are noise here; its errors are kept.
        if (devNull.get() >= 0) dup2(devNull.get(), STDOUT_FILENO);
        // The copies made by dup2 do not carry the close-on-exec flag, so they survive exec while
        // the original descriptors are closed.
        dup2(output.get(), STDERR_FILENO);
        execvp(argv[0], argv.data());
        int error = errno;
        // Reached only when exec failed. The text goes to the captured output, so the parent
        // reports it behind "status 127".
        dprintf(STDERR_FILENO, "cannot run %s: %s\n", argv[0], std::strerror(error));
        // _exit leaves out the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(127);
    }

    const std::optional<int> waited = waitForChild(child);
    if (!waited) {
        int error = errno;
        throw std::runtime_error(systemError("cannot wait for", build.mkfsProgram, error));
    }
    const int status = *waited;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;

    std::string how = WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status));
    std::string detail = firstLine(output.get());
    throw std::runtime_error(build.mkfsProgram + " failed with " + how + (detail.empty() ? "" : ": " + detail));
}

}  // namespace ryx::pack
