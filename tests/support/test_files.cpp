/*
 * Reads and writes whole files for tests. Both readers go through readInto, which returns an error
 * number; readFile turns it into an exception and readFileOrEmpty into an empty string. The
 * writers throw with the failed operation and the path in the message.
 */
#include "support/test_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "system/full_io.h"
#include "system/unique_fd.h"

namespace ryx::test {
namespace {

std::string systemError(const std::string& operation, const std::string& path, int error) {
    return operation + "(" + path + "): " + std::strerror(error);
}

/// 0 and the bytes, or the error of the open or the read.
int readInto(const std::string& path, std::string& bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    return readToEnd(fd.get(), bytes);
}

}  // namespace

std::string readFile(const std::string& path) {
    std::string bytes;
    if (const int error = readInto(path, bytes); error != 0) {
        throw std::runtime_error(systemError("read", path, error));
    }
    return bytes;
}

std::string readFileOrEmpty(const std::string& path) {
    std::string bytes;
    // Bytes that arrived before a failed read are dropped, so the caller never sees partial
    // content.
    return readInto(path, bytes) == 0 ? bytes : std::string();
}

void writeFile(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        throw std::runtime_error(systemError("open", path, errno));
    }
    if (const int error = writeAll(fd.get(), bytes.data(), bytes.size()); error != 0) {
        throw std::runtime_error(systemError("write", path, error));
    }
    // Closed by hand because some filesystems report a delayed write error only here.
    if (fd.close() != 0) {
        throw std::runtime_error(systemError("close", path, errno));
    }
}

void writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
    writeFile(path, bytes);
    // The 0644 given to open is cut by the umask and ignored for an existing file. With umask 077
    // a new file starts as 0600, and a `mode` of 0755 still ends as 0755.
    if (::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error(systemError("chmod", path, errno));
    }
}

}  // namespace ryx::test
