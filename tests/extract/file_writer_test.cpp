// The extraction's file writer: bytes land in order, each file gets its mode and
// is closed, and the first failure ends the writing without leaving a file open.
#include "extract/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ryx {
namespace {

// Small, so that short texts already take several chunks: the longest below, 507 bytes, takes
// eight.
constexpr std::size_t kChunk = 64;

std::string contentsOf(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A text that no test writes, so a missing file is not mistaken for an empty one.
    if (fd < 0) return "(cannot open)";
    char buffer[512];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

// Tells only whether the number is in use: after a close, a later open may get the same one. The
// tests therefore ask once their other files are closed.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

/// Hands `text` over in chunks of at most kChunk bytes.
void handOver(FileWriter& writer, int fd, const std::string& text) {
    // A text of 150 bytes goes over as 64, 64 and 22. Each chunk asks for a room of its own and
    // gives it back through write(). An empty text makes no call at all.
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
        const std::size_t length = std::min(kChunk, text.size() - at);
        char* room = writer.room();
        std::memcpy(room, text.data() + at, length);
        writer.write(fd, room, length);
    }
}

TEST(FileWriterTest, EveryFileGetsItsBytesInOrderAndItsMode) {
    test::TempDir dir("ryx-writer");
    std::vector<std::string> texts;
    std::vector<int> descriptors;
    {
        FileWriter writer(kChunk);
        // More files and chunks than the writer has rooms, a file without bytes
        // among them.
        for (int i = 0; i < 40; ++i) {
            std::string text;
            // File i has i * 13 bytes, from none to 507, and starts at another letter than its
            // neighbours, so swapped or misplaced chunks show.
            for (int j = 0; j < i * 13; ++j) text.push_back(static_cast<char>('a' + (i + j) % 26));
            texts.push_back(text);
            const std::string path = dir.path() + "/f" + std::to_string(i);
            // Created with write permission for the owner alone, so the modes checked below can
            // come only from finish().
            UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IWUSR));
            ASSERT_TRUE(file.valid()) << std::strerror(errno);
            // Noted before the move below, after which `file` no longer holds the descriptor.
            descriptors.push_back(file.get());
            handOver(writer, file.get(), text);
            writer.finish(std::move(file), i % 2 ? 0640 : 0755);
        }
        EXPECT_EQ(writer.drain(), 0);
    }
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        const std::string path = dir.path() + "/f" + std::to_string(i);
        EXPECT_EQ(contentsOf(path), texts[static_cast<std::size_t>(i)]);
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, i % 2 ? 0640u : 0755u);
    }
    for (const int fd : descriptors) EXPECT_FALSE(isOpen(fd)) << fd;
}

TEST(FileWriterTest, TheFirstFailureIsKeptAndWhatFollowsIsClosedUnwritten) {
    test::TempDir dir("ryx-writer");
    const std::string path = dir.path() + "/read-only";
    UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(created.valid());
    created.reset();
    FileWriter writer(kChunk);
    // A descriptor open for reading only: its write fails with EBADF.
    UniqueFd readOnly(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The failure may not show in this call; the test asks for it through drain() below.
    handOver(writer, readOnly.get(), "never written");
    writer.finish(std::move(readOnly), 0600);
    const std::string after = dir.path() + "/after";
    UniqueFd next(::open(after.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IWUSR));
    const int nextFd = next.get();
    // The writer must still take chunks and files after a failure, so callers need not check
    // before each call.
    handOver(writer, nextFd, "dropped");
    writer.finish(std::move(next), 0644);
    EXPECT_EQ(writer.drain(), EBADF);
    // Asking again after drain() still gives the first error.
    EXPECT_EQ(writer.failure(), EBADF);
    EXPECT_FALSE(isOpen(nextFd));
    // Reading a file of mode 0200 takes root's rights; another user would get "(cannot open)" here
    // instead of the empty text.
    EXPECT_EQ(contentsOf(after), "");
    struct stat status {};
    ASSERT_EQ(::stat(after.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, static_cast<mode_t>(S_IWUSR)) << "a dropped file keeps its first mode";
}

}  // namespace
}  // namespace ryx
