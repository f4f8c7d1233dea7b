/*
 * Checks the record of file reads made during a start: its text form, its place in the cache, how
 * it is recorded and how it is replayed. A StartRead is a path below a root with an offset and a
 * length, and in a profile it takes one line of offset, length and path, separated by tabs. Tests
 * that save profiles keep a CacheDirectory alive, since startProfilePath follows XDG_CACHE_HOME.
 * Recording goes in a fixed order, begin, then lookups and reads, then finish, and its state lives
 * between the calls rather than in an object the caller holds.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "start/start_profile.h"
#include "start/start_recorder.h"
#include "start/start_replay.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "system/unique_fd.h"

namespace ryx {
namespace {

using test::TempDir;

TEST(StartProfile, PathsBelowTheRootOnly) {
    struct Case {
        const char* path;
        bool below;
    };
    // One component that is empty, "." or ".." spoils the whole path, so "a//b" and "a/" are
    // refused although they would not leave the root. A tab is allowed because the path is the
    // last field of a profile line.
    const Case cases[] = {
        {"loader", true},          {"a/b/c.so", true},  {"name with\ttab", true},
        {"", false},               {"/etc/passwd", false}, {"../x", false},
        {"a/../../x", false},      {"a/./b", false},     {"a//b", false},
        {"a/", false},             {".", false},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(isPathBelowRoot(item.path), item.below) << item.path;
    }
}

TEST(StartProfile, TextRoundTripsAndSkipsWhatDoesNotParse) {
    // The third name has a tab in it, so the parser may split a line only at its first two tabs
    // and must take the rest as the path.
    const std::vector<StartRead> reads = {
        {"loader", 0, 4096}, {"lib/x y.so", 147456, 69632}, {"name\twith tab", 5, 1}};
    EXPECT_EQ(parseStartProfile(formatStartProfile(reads)), reads);

    // Reads a profile may not hold are left out when it is written...
    const std::string written = formatStartProfile(
        {{"ok", 0, 1}, {"../up", 0, 1}, {"line\nbreak", 0, 1}, {"empty", 0, 0}, {"/abs", 0, 1}});
    // A name with a line break would come back as two lines, the first of them a valid read of a
    // wrong path "line", so the writer has to drop it.
    EXPECT_EQ(written, "ryx-start 1\n0\t1\tok\n");

    // ...and skipped when it is read.
    const std::string text =
        "ryx-start 1\n"
        "0\t4096\tloader\n"
        "x\t1\tbad-offset\n"
        "0\t-1\tbad-length\n"
        "0\t0\tzero-length\n"
        "0\t1\t../outside\n"
        "0\t1\n"
        "12\t34\tkept\n"
        "0\t1\tcut-short";
    // The last line has all three fields but no line break at its end, so its path may be
    // incomplete and is not believed. A bad line costs only itself: "kept" comes after five of
    // them and is still read.
    EXPECT_EQ(parseStartProfile(text), (std::vector<StartRead>{{"loader", 0, 4096}, {"kept", 12, 34}}));
    // The first line decides for the whole text: under another version number even a well-formed
    // read is ignored.
    EXPECT_TRUE(parseStartProfile("ryx-start 2\n0\t1\tloader\n").empty());
    EXPECT_TRUE(parseStartProfile("").empty());

    // All entries are equal, so the limit counts reads and not distinct paths, and equal reads are
    // not folded into one.
    std::vector<StartRead> many(kStartReadsKept + 5, StartRead{"f", 0, 1});
    EXPECT_EQ(parseStartProfile(formatStartProfile(many)).size(), kStartReadsKept);
}

/// The cache directory for one test: XDG_CACHE_HOME points into a temporary
/// directory while it lives.
class CacheDirectory {
public:
    // The old value is copied into saved_ before setenv, which may invalidate the pointer getenv
    // returned. hadOld_ tells a variable that was unset from one that was set but empty.
    CacheDirectory() : dir_("ryx-start") {
        const char* old = std::getenv("XDG_CACHE_HOME");
        if (old != nullptr) saved_ = old;
        hadOld_ = old != nullptr;
        setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1);
    }
    // The body runs before the members are destroyed, so the variable is put back before dir_ goes
    // away.
    ~CacheDirectory() {
        if (hadOld_) {
            setenv("XDG_CACHE_HOME", saved_.c_str(), 1);
        } else {
            unsetenv("XDG_CACHE_HOME");
        }
    }
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string saved_;
    bool hadOld_ = false;
};

TEST(StartProfile, KeptByDigestInThePrivateCacheDirectory) {
    CacheDirectory cache;
    EXPECT_EQ(startProfilePath("not hex!"), "");
    EXPECT_EQ(startProfilePath(""), "");
    const std::string file = startProfilePath("0123abcd");
    ASSERT_EQ(file, cache.path() + "/tarnwick/RYX/starts/0123abcd");

    // Loading a profile that was never saved is no error, it just gives no reads.
    EXPECT_TRUE(loadStartProfile(file).empty());
    const std::vector<StartRead> reads = {{"loader", 0, 4096}, {"lib/a.so", 8192, 65536}};
    ASSERT_TRUE(saveStartProfile(file, reads));
    EXPECT_EQ(loadStartProfile(file), reads);
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    for (const char* level : {"/tarnwick", "/tarnwick/RYX", "/tarnwick/RYX/starts"}) {
        ASSERT_EQ(stat((cache.path() + level).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u) << level;
    }
    // The profile must be the only entry, so a save may leave no temporary file beside it.
    EXPECT_EQ(test::directoryEntries(cache.path() + "/tarnwick/RYX/starts"),
              std::vector<std::string>{"0123abcd"});

    // A level that others may write to is not used.
    ASSERT_EQ(chmod((cache.path() + "/tarnwick/RYX/starts").c_str(), 0777), 0);
    EXPECT_FALSE(saveStartProfile(file, reads));
    EXPECT_FALSE(saveStartProfile(cache.path() + "/elsewhere", reads));
}

TEST(StartProfile, OnlyTheNewestProfilesAreKept) {
    CacheDirectory cache;
    const std::string directory = cache.path() + "/tarnwick/RYX/starts";
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < kStartProfilesKept + 2; ++i) {
        // The names must be hexadecimal or startProfilePath gives "". The first digit is i modulo
        // 16 and the rest is i itself, so 10 gives "a10" and 16 gives "016": all distinct, but not
        // sorted by age.
        const std::string digest = std::string(1, "0123456789abcdef"[i % 16]) + std::to_string(i);
        const std::string file = startProfilePath(digest);
        ASSERT_TRUE(saveStartProfile(file, {{"loader", 0, 1}}));
        // Written a second apart, long ago, as far as the times tell.
        const timespec times[2] = {{static_cast<time_t>(1000 + i), 0}, {static_cast<time_t>(1000 + i), 0}};
        // Set only after the save, so during a save the new file carries the present time and the
        // earlier ones lie far in the past. Files 0 and 1 are thus the ones removed by the last
        // two saves.
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        if (i >= 2) kept.push_back(digest);
    }
    // Each save past the limit removed the one used longest ago.
    const std::string oldest = kept.front();
    // Sorting is for the comparison with the directory's entries; it loses the order of age, which
    // is why the oldest name is taken before it.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(test::directoryEntries(directory), kept);

    // Read ahead, the oldest one is used again and stays.
    EXPECT_FALSE(loadStartProfile(startProfilePath(oldest)).empty());
    // This save goes one past the limit again. Had the load not renewed the oldest profile, that
    // one would be removed here.
    ASSERT_TRUE(saveStartProfile(startProfilePath("ffff"), {{"loader", 0, 1}}));
    const std::vector<std::string> left = test::directoryEntries(directory);
    EXPECT_EQ(left.size(), kStartProfilesKept);
    EXPECT_EQ(std::count(left.begin(), left.end(), oldest), 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), "ffff"), 1);
}

TEST(StartRecorder, SavesReadsByTheNamesLookedUpOnce) {
    CacheDirectory cache;
    const std::string file = startProfilePath("feed");
    beginStartRecording(file);
    // The arguments are the parent's number, the name and the number found. Number 1 is the root,
    // so 9 leads through 7 to "lib/libc.so". Taking the ".." below for a name of 7 would make 7
    // and 9 each other's parent.
    recordLookup(1, "lib", 7);
    recordLookup(7, "libc.so", 9);
    recordLookup(1, "loader", 3);
    recordLookup(9, "..", 7);      // a directory's own entries name no file
    recordLookup(7, ".", 7);
    recordRead(3, 0, 4096);
    recordRead(9, 0, 131072);
    // The read before ended at 131072, where this one starts, so both become one of 196608 bytes.
    // The next starts at 8192, not at that end, and keeps its own line although its bytes were
    // already covered.
    recordRead(9, 131072, 65536);  // one after the other: one read
    recordRead(9, 8192, 4096);
    recordRead(42, 0, 4096);       // no name known: left out
    finishStartRecording();
    EXPECT_EQ(test::readFileOrEmpty(file),
              "ryx-start 1\n0\t4096\tloader\n0\t196608\tlib/libc.so\n8192\t4096\tlib/libc.so\n");

    // A profile that stands is another run's: it stays.
    beginStartRecording(file);
    recordLookup(1, "other", 5);
    recordRead(5, 0, 4096);
    finishStartRecording();
    EXPECT_EQ(loadStartProfile(file).size(), 3u);
}

TEST(StartReplay, ReadsBelowTheRootOnlyAndStopsWhenAsked) {
    TempDir root("ryx-replay");
    test::writeFile(root.file("data.bin"), std::string(300000, 'x'));
    ASSERT_EQ(mkdir(root.file("sub").c_str(), 0755), 0);
    test::writeFile(root.file("sub/small"), "12345");
    // The link leads back to the root itself, so "link/data.bin" names a file that exists there.
    // Only the refusal to follow links can make its read give 0 bytes.
    ASSERT_EQ(symlink(root.path().c_str(), root.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(root.file("fifo").c_str(), 0600), 0);
    TempDir outside("ryx-replay-outside");
    test::writeFile(outside.file("secret"), "outside");
    const UniqueFd rootFd(open(root.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rootFd.valid());
    std::atomic<bool> stop{false};

    // Pieces of 128 KiB up to the file's end; a read past it gets nothing.
    EXPECT_EQ(replayReads(rootFd.get(), {{"data.bin", 1000, 290000}, {"sub/small", 0, 100}}, stop),
              290000u + 5u);
    EXPECT_EQ(replayReads(rootFd.get(), {{"data.bin", 400000, 10}}, stop), 0u);
    // No symbolic link, no way up, no FIFO (its open must not wait for a writer).
    const std::string up = "sub/../../" + outside.path().substr(outside.path().rfind('/') + 1) + "/secret";
    EXPECT_EQ(replayReads(rootFd.get(), {{"link/data.bin", 0, 10}, {up, 0, 7}, {"fifo", 0, 10}}, stop), 0u);

    // The flag is set before the call, so not even the first read of a list may be made.
    stop = true;
    EXPECT_EQ(replayReads(rootFd.get(), {{"data.bin", 0, 10}}, stop), 0u);
}

}  // namespace
}  // namespace ryx
