// Pieces of the mount step that need no mount.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mount/fusermount_search.h"
#include "mount/shared_mount.h"

namespace ryx {
namespace {

TEST(FusermountNameTest, AcceptsOnlyDigitsAfterThePrefix) {
    struct Case {
        const char* name;
        bool accepted;
    };
    // The digits may be missing altogether, but one other character after them, as in
    // "fusermount3.bak", is enough for a refusal.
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

// What a run does with what it finds at the default mount point, and what the
// server does with its own mount: every state the look can report.
TEST(SharedMountDecisionTest, EachFindingLeadsToItsMove) {
    using enum MountFound;
    using enum SharedMove;
    constexpr RecordFound kNone = RecordFound::None;
    constexpr RecordFound kBad = RecordFound::Unreadable;
    constexpr RecordFound kEnded = RecordFound::Ended;
    constexpr RecordFound kValid = RecordFound::Valid;
    struct Case {
        const char* what;
        Looker looker;
        SharedMountFound found;  // mount, record, ours, tokens, alive, stopped, time over
        SharedMove move;
    };
    // Fields that a row leaves out take the defaults of SharedMountFound. Neighbouring rows mostly
    // differ in one fact: with the same image and its server gone, a mount that nobody holds is
    // reclaimed, but once a run holds it the newcomer goes beside it, since taking it away would
    // pull the image from under that run.
    const Case kCases[] = {
        // A run.
        {"nothing there", Looker::Run, {Nothing, kNone}, MountAfresh},
        {"a stale record, no mount", Looker::Run, {Nothing, kValid, true}, MountAfresh},
        {"a mount gone from under runs still holding it", Looker::Run, {Nothing, kValid, true, true}, Beside},
        {"a server that has not mounted yet", Looker::Run, {Nothing, kValid, true, false, true}, Beside},
        {"live, same image, server alive", Looker::Run, {Live, kValid, true, true, true}, Join},
        {"live and kept, nobody holds it", Looker::Run, {Live, kValid, true, false, true, false, false}, Join},
        {"live, server stopped", Looker::Run, {Live, kValid, true, false, true, true}, Beside},
        {"live, another image", Looker::Run, {Live, kValid, false, true, true}, Beside},
        {"live, record unreadable", Looker::Run, {Live, kBad, false, false, true}, Beside},
        {"live, no users file", Looker::Run, {Live, kNone}, Beside},
        {"live, record ended", Looker::Run, {Live, kEnded, false, false, true}, Beside},
        {"live, same image, server gone, nobody holds it", Looker::Run, {Live, kValid, true}, Reclaim},
        {"live, same image, server gone, held", Looker::Run, {Live, kValid, true, true}, Beside},
        {"dead server (ENOTCONN), nobody holds it", Looker::Run, {Dead, kValid, true}, Reclaim},
        {"dead server, no users file", Looker::Run, {Dead, kNone}, Reclaim},
        {"dead server, a run still holds it", Looker::Run, {Dead, kValid, true, true}, Beside},
        {"another user's mount (EACCES)", Looker::Run, {Hidden, kNone}, Beside},
        // The server, about its own mount.
        {"held by a run", Looker::Server, {Live, kValid, true, true, true}, Stay},
        {"kept, time not up", Looker::Server, {Live, kValid, true, false, true, false, false}, Stay},
        {"nobody holds it, time up", Looker::Server, {Live, kValid, true, false, true, false, true}, End},
        {"record unreadable, nobody holds it", Looker::Server, {Live, kBad, false, false, true}, End},
        {"record unreadable, held", Looker::Server, {Live, kBad, false, true, true}, Stay},
        {"record ended by the last run out, a later run's mount there", Looker::Server, {Live, kEnded, false, false, true}, Stay},
        {"another server's record", Looker::Server, {Live, kValid, false, false, true}, Stay},
        {"detached under it, kept time left", Looker::Server, {Nothing, kValid, true, false, true}, End},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Comparing names instead of values makes a failure print the two moves as words.
        EXPECT_STREQ(sharedMoveName(decideSharedMount(c.looker, c.found)), sharedMoveName(c.move));
    }
}

TEST(MountRecordTest, IsReadBackWholeAndAnythingElseIsUnreadable) {
    // The temporary file has no name and disappears at fclose(). The stream is used just for its
    // descriptor, so no stdio buffer comes between the writes and the reads.
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file);
    MountRecord record;
    ASSERT_TRUE(makeMountRecord("abc/def", 1234, 99, record));
    ASSERT_EQ(writeMountRecord(fd, record), 0);
    MountRecord read;
    ASSERT_EQ(readMountRecord(fd, read), RecordFound::Valid);
    EXPECT_STREQ(read.identity, "abc/def");
    EXPECT_EQ(read.server, 1234);
    EXPECT_EQ(read.keepUntil, 99);

    // One byte changed, or the record cut short: never another record.
    const char flipped = 'x';
    // This overwrites the single byte at offset 1 and leaves the length as it was, so the damage
    // has to be noticed from the contents.
    ASSERT_EQ(pwrite(fd, &flipped, 1, 1), 1);
    EXPECT_EQ(readMountRecord(fd, read), RecordFound::Unreadable);
    // The whole record is written again first, so that the missing last byte is the only damage
    // the next read can object to.
    ASSERT_EQ(writeMountRecord(fd, record), 0);
    ASSERT_EQ(ftruncate(fd, sizeof record - 1), 0);
    EXPECT_EQ(readMountRecord(fd, read), RecordFound::Unreadable);
    // A file that exists but is empty is Unreadable, not None; in the table of decisions above,
    // None stands for a missing users file.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    EXPECT_EQ(readMountRecord(fd, read), RecordFound::Unreadable);

    // Ended has to stay distinct from Unreadable: with no run holding the mount, a server that
    // finds an ended record stays, but one that finds an unreadable record ends.
    ASSERT_EQ(writeEndedRecord(fd), 0);
    EXPECT_EQ(readMountRecord(fd, read), RecordFound::Ended);
    // As many characters as the array has bytes leave no room for the terminating zero, which the
    // string comparison above depends on. Such an identity is refused, not cut short, because two
    // long identities with the same beginning would otherwise look like one image.
    EXPECT_FALSE(makeMountRecord(std::string(sizeof record.identity, 'a'), 1, 0, record));
    std::fclose(file);
}

TEST(KeepMountedTest, ReadsWholeSecondsAndClampsLargeOnes) {
    struct Case {
        const char* value;  // nullptr: unset
        long seconds;
    };
    // The limit is 604800 seconds, which is seven days. One second more is clamped to it, and so
    // is a number too large for a long. A value with anything but digits in it gives 0 as a whole:
    // "5s" is not read as 5, and the leading blank of " 5" is not skipped as strtol() would do.
    const Case kCases[] = {
        {nullptr, 0}, {"", 0}, {"0", 0}, {"5", 5}, {"604800", kKeepMountedLimitSeconds},
        {"604801", kKeepMountedLimitSeconds},
        {"99999999999999999999999", kKeepMountedLimitSeconds},
        {"5s", 0}, {" 5", 0}, {"-1", 0}, {"1e3", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value == nullptr) {
            unsetenv("RYX_KEEP_MOUNTED");
        } else {
            // The last argument lets the value replace that of the row before; with 0 there, each
            // row after the empty one would still see the empty string.
            setenv("RYX_KEEP_MOUNTED", c.value, 1);
        }
        EXPECT_EQ(keepMountedSeconds(), c.seconds);
    }
    // The environment belongs to the whole test process, so the variable is removed for the tests
    // that follow.
    unsetenv("RYX_KEEP_MOUNTED");
}

}  // namespace
}  // namespace ryx
