// The pieces of mounting and unmounting that work without a mount.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>

#include <gtest/gtest.h>

#include <string>

#include "integrity/sha256.h"
#include "mount/child_fork.h"
#include "mount/extract_bundle.h"
#include "mount/fusermount_search.h"
#include "mount/image_digest.h"
#include "mount/mount_session.h"
#include "mount/private_directory.h"
#include "mount/quoted_path.h"
#include "mount/tree_removal.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace ryx {
namespace {

using test::readFileOrEmpty;
using test::writeFile;

void markHandlerRan(int) { _exit(99); }

TEST(ChildForkTest, ChildStartsWithDefaultDispositionsNoMaskAndNoMountState) {
    // The test process plays the launcher: a handler, an ignored signal, a blocked
    // one and a recorded mount. All are put back afterwards.
    struct sigaction handler {};
    handler.sa_handler = markHandlerRan;
    sigemptyset(&handler.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction savedUsr1 {};
    struct sigaction savedPipe {};
    sigaction(SIGUSR1, &handler, &savedUsr1);
    sigaction(SIGPIPE, &ignore, &savedPipe);
    sigset_t blocked;
    sigset_t savedMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigprocmask(SIG_BLOCK, &blocked, &savedMask);
    mountSession().mounted = true;
    mountSession().mountPointCreated = true;

    const pid_t child = forkChild();
    if (child == 0) {
        int faults = 0;
        struct sigaction now {};
        sigaction(SIGPIPE, nullptr, &now);
        if (now.sa_handler != SIG_DFL) faults |= 1;
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        if (!sigisemptyset(&mask)) faults |= 2;
        if (mountSession().mounted || mountSession().mountPointCreated) faults |= 4;
        if (faults != 0) _exit(faults);
        // With the launcher's handler still in place this would end with 99.
        raise(SIGUSR1);
        _exit(98);
    }
    ASSERT_GT(child, 0);
    sigset_t parentMask;
    sigprocmask(SIG_SETMASK, nullptr, &parentMask);
    mountSession().mounted = false;
    mountSession().mountPointCreated = false;
    sigprocmask(SIG_SETMASK, &savedMask, nullptr);
    sigaction(SIGUSR1, &savedUsr1, nullptr);
    sigaction(SIGPIPE, &savedPipe, nullptr);

    EXPECT_TRUE(sigismember(&parentMask, SIGUSR2));
    EXPECT_FALSE(sigismember(&parentMask, SIGTERM));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1)
        << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "other end");
}

class PrivateDirectoryTest : public ::testing::Test {
protected:
    test::TempDir dir{"ryx-private"};
};

TEST_F(PrivateDirectoryTest, MadeOwnerOnlyWhateverTheUmaskAndCheckedWhenFound) {
    const mode_t previous = umask(0777);
    const PrivateDirectory made = makePrivateDirectory(dir.file("new"));
    umask(previous);
    EXPECT_TRUE(made.usable());
    EXPECT_TRUE(made.created);
    struct stat status {};
    ASSERT_EQ(lstat(dir.file("new").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    const PrivateDirectory again = makePrivateDirectory(dir.file("new"));
    EXPECT_TRUE(again.usable());
    EXPECT_FALSE(again.created);

    ASSERT_EQ(chmod(dir.file("new").c_str(), 0730), 0);
    EXPECT_STREQ(makePrivateDirectory(dir.file("new")).problem, "it can be written by other users");
    ASSERT_EQ(symlink(dir.file("new").c_str(), dir.file("link").c_str()), 0);
    EXPECT_STREQ(makePrivateDirectory(dir.file("link")).problem, "it is a symbolic link");
    writeFile(dir.file("file"), "x");
    EXPECT_EQ(makePrivateDirectory(dir.file("file")).error, ENOTDIR);
    EXPECT_EQ(makePrivateDirectory(dir.file("missing/below")).error, ENOENT);
}

TEST(QuotedPathTest, QuotesAndEscapesQuotesAndBackslashes) {
    struct Case {
        std::string path;
        std::string quoted;
    };
    const Case kCases[] = {
        {"", R"("")"},
        {"/run/user/0", R"("/run/user/0")"},
        {R"(a"b)", R"("a\"b")"},
        {R"(a\b)", R"("a\\b")"},
        {R"(\"")", R"("\\\"\"")"},
        {"with space", R"("with space")"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(quotedPath(c.path), c.quoted);
    }
}

TEST(HashChunkSizeTest, GrowsAtTenAndAHundredMebibytes) {
    struct Case {
        std::uint64_t imageSize;
        std::size_t multiple;
    };
    const Case kCases[] = {
        {0, 64},
        {10485760, 64},
        {10485761, 128},
        {104857600, 128},
        {104857601, 256},
        {std::uint64_t(1) << 40, 256},
    };
    for (std::size_t base : {std::size_t(4096), std::size_t(65536)}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::to_string(c.imageSize) + " bytes, base " + std::to_string(base));
            EXPECT_EQ(hashChunkSize(c.imageSize, base), base * c.multiple);
        }
    }
}

TEST(FusermountNameTest, AcceptsOnlyDigitsAfterThePrefix) {
    struct Case {
        const char* name;
        bool accepted;
    };
    const Case kCases[] = {
        {"fusermount", true},   {"fusermount3", true},   {"fusermount10", true},
        {"fusermount-x", false}, {"fusermount3.bak", false}, {"fusermoun", false},
        {"xfusermount", false},  {"", false},             {"Fusermount", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isFusermountName(c.name), c.accepted);
    }
}

class TreeRemovalTest : public ::testing::Test {
protected:
    std::string path(const std::string& relative) const { return temp.file(relative); }
    void makeFile(const std::string& relative) const {
        writeFile(path(relative), relative);
    }
    bool exists(const std::string& relative) const {
        struct stat status {};
        return lstat(path(relative).c_str(), &status) == 0;
    }

    test::TempDir temp{"ryx-tree-removal"};
};

TEST_F(TreeRemovalTest, RemovesNestedTreeWithoutFollowingLinks) {
    ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
    makeFile("outside/kept");
    ASSERT_EQ(mkdir(path("tree").c_str(), 0755), 0);
    std::string level = "tree";
    for (int depth = 0; depth < 20; ++depth) {
        level += "/d" + std::to_string(depth);
        ASSERT_EQ(mkdir(path(level).c_str(), 0700), 0);
        makeFile(level + "/file");
    }
    // Enough entries that one directory read cannot return them all.
    for (int i = 0; i < 300; ++i) makeFile("tree/many-" + std::to_string(i));
    ASSERT_EQ(symlink(path("outside").c_str(), path("tree/link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("missing", path("tree/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(path("tree/fifo").c_str(), 0600), 0);

    EXPECT_EQ(ryx::removeTree(path("tree").c_str()), 0);
    EXPECT_FALSE(exists("tree"));
    EXPECT_TRUE(exists("outside/kept"));
}

TEST_F(TreeRemovalTest, MissingPathCountsAsRemoved) {
    EXPECT_EQ(ryx::removeTree(path("never-made").c_str()), 0);
}

TEST_F(TreeRemovalTest, LinkAtTheTopIsRemovedNotFollowed) {
    ASSERT_EQ(mkdir(path("target").c_str(), 0755), 0);
    makeFile("target/kept");
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(ryx::removeTree(path("link").c_str()), 0);
    EXPECT_FALSE(exists("link"));
    EXPECT_TRUE(exists("target/kept"));
}

TEST_F(TreeRemovalTest, ReportsTheErrorThatStopsIt) {
    ASSERT_EQ(mkdir(path("tree").c_str(), 0755), 0);
    makeFile("tree/file");
    // A path that runs through a regular file can be neither walked nor unlinked.
    EXPECT_EQ(ryx::removeTree((path("tree/file") + "/below").c_str()), ENOTDIR);
    EXPECT_TRUE(exists("tree/file"));
}

/// copyBytes in a child whose sendfile fails with EINVAL, so the copy takes the
/// read and write loop; with `zeroWrites`, every write to the target returns 0
/// (a seccomp filter answers it with "error 0").
class CopyBytesTest : public ::testing::Test {
protected:
    struct Outcome {
        bool ended = false;  ///< false: still copying after the time limit, killed
        int result = -1;
    };

    Outcome copyUnderFilter(bool zeroWrites) {
        const std::string source = temp.file("source");
        writeFile(source, kContent);
        const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(temp.file("target").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(in, 0);
        EXPECT_GE(out, 0);
        const pid_t child = fork();
        if (child == 0) {
            sock_filter program[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendfile, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(out), 0, 1),
                BPF_STMT(BPF_RET | BPF_K, zeroWrites ? SECCOMP_RET_ERRNO | 0 : SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
                _exit(255);
            }
            _exit(copyBytes(in, out));
        }
        close(in);
        close(out);
        Outcome outcome;
        if (child < 0) return outcome;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                return outcome;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        outcome.ended = WIFEXITED(status);
        outcome.result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return outcome;
    }

    std::string targetContent() const { return readFileOrEmpty(temp.file("target")); }

    static inline const std::string kContent = "bytes of a file in the image\n";
    test::TempDir temp{"ryx-copy-bytes"};
};

TEST_F(CopyBytesTest, ReadAndWriteLoopCopiesEveryByte) {
    const Outcome outcome = copyUnderFilter(false);
    ASSERT_TRUE(outcome.ended) << "the copy did not end";
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(targetContent(), kContent);
}

TEST_F(CopyBytesTest, WriteThatTakesNothingEndsTheCopyWithNoSpace) {
    const Outcome outcome = copyUnderFilter(true);
    ASSERT_TRUE(outcome.ended) << "the copy still ran after 10 s: a write of 0 bytes counted as progress";
    EXPECT_EQ(outcome.result, ENOSPC);
}

/// A file holding `prefix` bytes of filler and then the image bytes.
class ImageDigestTest : public ::testing::Test {
protected:
    std::string writeImageFile(std::size_t prefix, const std::string& image) {
        std::string file = temp.file("bundle");
        writeFile(file, std::string(prefix, 'x') + image);
        descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        return file;
    }
    void TearDown() override {
        if (descriptor >= 0) close(descriptor);
    }
    static std::string expectedDigest(const std::string& bytes) {
        Sha256 context;
        context.update(bytes.data(), bytes.size());
        Sha256Digest digest;
        context.finish(digest);
        return toHexDigest(digest);
    }
    static std::string patternImage(std::size_t size) {
        std::string image(size, '\0');
        for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 131) >> 3);
        return image;
    }

    test::TempDir temp{"ryx-image-digest"};
    int descriptor = -1;
};

TEST_F(ImageDigestTest, MappedAndReadPathsAgree) {
    // A page-aligned offset can be mapped; an odd one must be read, here across
    // several chunks (the chunk is at least 256 KiB).
    const std::string image = patternImage(600 * 1024 + 13);
    for (std::size_t prefix : {std::size_t(4096), std::size_t(4097), std::size_t(1)}) {
        SCOPED_TRACE("image at offset " + std::to_string(prefix));
        writeImageFile(prefix, image + "trailing bytes");
        EXPECT_EQ(imageDigestText(descriptor, prefix, image.size()), expectedDigest(image));
        close(descriptor);
        descriptor = -1;
    }
}

TEST_F(ImageDigestTest, EmptySectionHashesEmptyInput) {
    writeImageFile(4096, "");
    EXPECT_EQ(imageDigestText(descriptor, 4096, 0), expectedDigest(""));
}

TEST_F(ImageDigestTest, DescriptorOffsetIsNotMoved) {
    writeImageFile(4097, patternImage(5000));
    ASSERT_EQ(lseek(descriptor, 7, SEEK_SET), 7);
    imageDigestText(descriptor, 4097, 5000);
    EXPECT_EQ(lseek(descriptor, 0, SEEK_CUR), 7);
}

TEST_F(ImageDigestTest, RangePastEndOfFileFailsOnBothPaths) {
    for (std::size_t prefix : {std::size_t(4096), std::size_t(4099)}) {
        SCOPED_TRACE("image at offset " + std::to_string(prefix));
        writeImageFile(prefix, patternImage(10000));
        testing::internal::CaptureStderr();
        EXPECT_EQ(imageDigestText(descriptor, prefix, 10001), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "unexpected end of RYX section\n");
        // An offset beyond the end must not overflow the range check either.
        testing::internal::CaptureStderr();
        EXPECT_EQ(imageDigestText(descriptor, ~std::uint64_t(0) & ~std::uint64_t(4095), 8192), "");
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        close(descriptor);
        descriptor = -1;
    }
}

TEST_F(ImageDigestTest, ReadErrorIsReported) {
    // A directory descriptor cannot be mapped and reads fail with EISDIR.
    descriptor = open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(imageDigestText(descriptor, 4096, 100), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read ryx error:Is a directory\n");
}

}  // namespace
}  // namespace ryx
