// The system-call helpers shared by every module: the child fork, the private
// directory check, quoted paths, the signal-safe tree removal and full writes.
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
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_files.h"
#include "system/child_fork.h"
#include "system/full_io.h"
#include "system/path_component.h"
#include "system/private_directory.h"
#include "system/process_owner.h"
#include "system/quoted_path.h"
#include "system/search_path.h"
#include "system/tree_removal.h"

namespace ryx {
namespace {

using test::readFileOrEmpty;
using test::writeFile;

// Exit status 99 tells a handler that ran from a death by the signal itself; _exit is allowed
// inside a signal handler.
void markHandlerRan(int) { _exit(99); }

// The child inspects its own signal state and reports through its exit status, since a gtest
// failure recorded there would not reach the parent. Its expected end is death by SIGUSR1, which
// needs the default action and an unblocked signal.
TEST(ChildForkTest, ChildStartsWithDefaultDispositionsNoMaskAndIsNotTheStateOwner) {
    // The test process plays the launcher: a handler, an ignored signal, a blocked
    // one and a piece of state to undo. All are put back afterwards.
    const ProcessOwner owner;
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
    // A non-empty mask is needed here: fork passes it on, so an empty one in the child shows that
    // forkChild cleared it.
    sigprocmask(SIG_BLOCK, &blocked, &savedMask);

    const pid_t child = forkChild();
    if (child == 0) {
        // One bit for each check, so a single exit status names every failure: SIGPIPE still
        // ignored and a mask left over give 1 + 2 = 3.
        int faults = 0;
        struct sigaction now {};
        sigaction(SIGPIPE, nullptr, &now);
        if (now.sa_handler != SIG_DFL) faults |= 1;
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        if (!sigisemptyset(&mask)) faults |= 2;
        if (owner.isCurrent()) faults |= 4;
        if (faults != 0) _exit(faults);
        // With the launcher's handler still in place this would end with 99.
        raise(SIGUSR1);
        // Reached when the raised signal did not end the process, for example because it was
        // ignored or blocked.
        _exit(98);
    }
    ASSERT_GT(child, 0);
    // The parent's mask is sampled before the test restores the saved one, and judged further
    // down.
    sigset_t parentMask;
    sigprocmask(SIG_SETMASK, nullptr, &parentMask);
    EXPECT_TRUE(owner.isCurrent());
    sigprocmask(SIG_SETMASK, &savedMask, nullptr);
    sigaction(SIGUSR1, &savedUsr1, nullptr);
    sigaction(SIGPIPE, &savedPipe, nullptr);

    EXPECT_TRUE(sigismember(&parentMask, SIGUSR2));
    // SIGUSR2 still blocked and SIGTERM not blocked together show that the parent came back with
    // the mask it had, neither cleared nor filled.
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
    // This umask strips every permission bit: a plain mkdir with 0700 would give 0700 & ~0777 = 0.
    // The umask belongs to the whole process, so it is put back right after the call.
    const mode_t previous = umask(0777);
    const PrivateDirectory made = makePrivateDirectory(dir.file("new"));
    umask(previous);
    EXPECT_TRUE(made.usable());
    EXPECT_TRUE(made.created);
    struct stat status {};
    ASSERT_EQ(lstat(dir.file("new").c_str(), &status), 0);
    // 07777 takes in the set-user-ID, set-group-ID and sticky bits too, so none of them may be
    // set.
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    const PrivateDirectory again = makePrivateDirectory(dir.file("new"));
    EXPECT_TRUE(again.usable());
    EXPECT_FALSE(again.created);

    // 0730 adds write and search for the group, and the write bit is what the expected message is
    // about.
    ASSERT_EQ(chmod(dir.file("new").c_str(), 0730), 0);
    EXPECT_STREQ(makePrivateDirectory(dir.file("new")).problem, "it can be written by other users");
    ASSERT_EQ(symlink(dir.file("new").c_str(), dir.file("link").c_str()), 0);
    // The link's target still has mode 0730 here, so this message shows that the link itself is
    // judged before the directory behind it.
    EXPECT_STREQ(makePrivateDirectory(dir.file("link")).problem, "it is a symbolic link");
    writeFile(dir.file("file"), "x");
    EXPECT_EQ(makePrivateDirectory(dir.file("file")).error, ENOTDIR);
    // Only the last component may be made; a missing parent is an error.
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
    // The longest escape case has a backslash and two quotes: three characters become six, and the
    // outer quotes make eight.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(quotedPath(c.path), c.quoted);
    }
}

// Fixture whose paths are relative to a fresh directory, which TempDir clears away even when a
// test leaves entries behind.
class TreeRemovalTest : public ::testing::Test {
protected:
    std::string path(const std::string& relative) const { return temp.file(relative); }
    void makeFile(const std::string& relative) const {
        writeFile(path(relative), relative);
    }
    bool exists(const std::string& relative) const {
        // lstat looks at the entry itself, so a dangling link still counts as existing.
        struct stat status {};
        return lstat(path(relative).c_str(), &status) == 0;
    }

    test::TempDir temp{"ryx-tree-removal"};
};

TEST_F(TreeRemovalTest, RemovesNestedTreeWithoutFollowingLinks) {
    ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
    makeFile("outside/kept");
    ASSERT_EQ(mkdir(path("tree").c_str(), 0755), 0);
    // Builds a chain of 20 nested directories with a file in each, so the removal has to descend
    // and come back up through every level.
    std::string level = "tree";
    for (int depth = 0; depth < 20; ++depth) {
        level += "/d" + std::to_string(depth);
        ASSERT_EQ(mkdir(path(level).c_str(), 0700), 0);
        makeFile(level + "/file");
    }
    // Enough entries that one directory read cannot return them all.
    for (int i = 0; i < 300; ++i) makeFile("tree/many-" + std::to_string(i));
    // Following this link would delete outside/kept, which is checked at the end.
    ASSERT_EQ(symlink(path("outside").c_str(), path("tree/link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("missing", path("tree/dangling").c_str()), 0);
    // Opening a FIFO for reading can block until a writer comes, so the removal has to unlink it
    // without such an open.
    ASSERT_EQ(mkfifo(path("tree/fifo").c_str(), 0600), 0);

    // The qualified name picks the function under test, which returns 0 or an error number;
    // TempDir's own clean-up uses test::removeTree, which returns a bool.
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
    // Only the link may go: the directory it points to keeps its file.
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

/// writeAll of a file's bytes in a child; with `zeroWrites`, every write to the
/// target returns 0 (a seccomp filter answers it with "error 0").
class WriteAllTest : public ::testing::Test {
protected:
    // `result` holds writeAll's error number as passed through the exit status, or 255 when the
    // filter could not be installed and 254 when the source could not be read.
    struct Outcome {
        bool ended = false;  ///< false: still copying after the time limit, killed
        int result = -1;
    };

    // Copies the source to the target in a child and reports how that ended. The files are opened
    // before the fork, because the filter needs the target's descriptor number.
    Outcome writeUnderFilter(bool zeroWrites) {
        const std::string source = temp.file("source");
        writeFile(source, kContent);
        const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        // O_EXCL requires a target that does not exist yet, so each fixture instance can make this
        // call once.
        const int out = open(temp.file("target").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(in, 0);
        EXPECT_GE(out, 0);
        // A seccomp filter cannot be taken off again, so it is installed in a child that is thrown
        // away.
        const pid_t child = fork();
        if (child == 0) {
            // Jump counts are relative to the next instruction. A matching architecture skips the
            // first ALLOW; a call other than write skips three instructions to the last ALLOW; a
            // write to another descriptor skips one to the same place. Inserting an instruction
            // means recounting these jumps.
            sock_filter program[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(out), 0, 1),
                BPF_STMT(BPF_RET | BPF_K, zeroWrites ? SECCOMP_RET_ERRNO | 0 : SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
            // Without no_new_privs the kernel refuses a filter from an unprivileged process.
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
                _exit(255);
            }
            std::string bytes;
            if (readToEnd(in, bytes) != 0) _exit(254);
            // An exit status keeps the low 8 bits, enough for ENOSPC, which is 28 on Linux.
            _exit(writeAll(out, bytes.data(), bytes.size()));
        }
        close(in);
        close(out);
        Outcome outcome;
        if (child < 0) return outcome;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polling instead of a blocking waitpid turns an endless write loop into a failed test
        // after 10 s, not a hang.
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
    test::TempDir temp{"ryx-write-all"};
};

TEST_F(WriteAllTest, WritesEveryByte) {
    const Outcome outcome = writeUnderFilter(false);
    ASSERT_TRUE(outcome.ended) << "the write did not end";
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(targetContent(), kContent);
}

// The filter makes write return 0 without an error, so writeAll has to choose an error itself or
// it would retry forever.
TEST_F(WriteAllTest, WriteThatTakesNothingEndsWithNoSpace) {
    const Outcome outcome = writeUnderFilter(true);
    ASSERT_TRUE(outcome.ended) << "the write still ran after 10 s: a write of 0 bytes counted as progress";
    EXPECT_EQ(outcome.result, ENOSPC);
}

TEST(PathComponentTest, OneEntryOfADirectoryOnly) {
    struct Case {
        std::string_view name;
        bool single;
    };
    const Case kCases[] = {
        {"uuid-1", true}, {".hidden", true}, {"...", true},   {"", false},
        {".", false},     {"..", false},     {"a/b", false},  {"/", false},
        {{"a\0b", 3}, false},
    };
    // "..." is an ordinary name, unlike "." and "..". The case with a null byte gives its length
    // of 3 explicitly, since a plain literal would end after "a".
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(isSinglePathComponent(c.name), c.single);
    }
}

TEST(SearchPathTest, SplitsAsExeclpReadsIt) {
    using List = std::vector<std::string>;
    EXPECT_EQ(searchPathDirectories("/a:/b"), (List{"/a", "/b"}));
    // Empty elements are kept, including the one after a trailing colon, because execlp takes them
    // as the current directory.
    EXPECT_EQ(searchPathDirectories("/a::/b:"), (List{"/a", "", "/b", ""}));
    EXPECT_EQ(searchPathDirectories(""), (List{""}));
    // A null pointer, as getenv gives for an unset PATH, yields the default list, while an empty
    // string yields one empty element.
    EXPECT_EQ(searchPathDirectories(nullptr), (List{"/bin", "/usr/bin"}));
}

}  // namespace
}  // namespace ryx
