// Extracting a bundle's image end to end through the real launcher and FUSE.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "run_fixture.h"

namespace ryx::test {
namespace {

namespace fs = std::filesystem;

/// Every entry below `root` by relative path: its type, permission bits, and
/// its bytes (as size and hash) or link text. Links are described, never
/// followed.
std::map<std::string, std::string> describeTree(const std::string& root) {
    // A sorted map, so two trees compare equal whatever order the directories list their entries
    // in.
    std::map<std::string, std::string> tree;
    // The iterator does not descend through links to directories, so such a link gives one entry.
    // The root itself is not listed: its own mode is not compared.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        const std::string path = it->path().string();
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        std::ostringstream text;
        // The octal format stays on for the size and hash below as well. Both trees are printed
        // alike, so comparison is unaffected, but 300000 bytes reads as 1111740 in a failure
        // message.
        text << std::oct << (status.st_mode & 07777) << ' ';
        if (S_ISLNK(status.st_mode)) {
            text << "link -> " << fs::read_symlink(path).string();
        } else if (S_ISDIR(status.st_mode)) {
            text << "dir";
        } else {
            // Whatever is neither link nor directory is read as a file. A FIFO would block here
            // for want of a writer, so keep trees that hold one away from this function.
            std::ifstream in(path, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            text << "file of " << bytes.str().size() << " bytes, hash "
                 << std::hash<std::string>()(bytes.str());
        }
        // Keyed by the path below the root, so that trees at different places can be compared.
        tree[it->path().lexically_relative(root).string()] = text.str();
    }
    return tree;
}

// The mask can only be read by setting it, so it is zero for a moment and then put back. That
// holds for the whole process: a file made by another thread in between would get its mode uncut.
mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Each test packs an image tree, has the launcher extract it and looks at exit status, messages
// and files. Where the whole tree should arrive, the source tree in temp("image") is itself the
// expected value.
class ExtractTest : public BundleRunTest {
protected:
    /// An image with what extraction must keep: nested and empty directories,
    /// a read-only file, an executable, absolute, relative, dangling and
    /// directory links.
    std::string packSampleTree() {
        writeLoaderScript("exit 0");
        writeImageFile("top.txt", "top\n");
        writeImageFile("read-only.txt", "do not touch\n", 0444);
        writeImageFile("tool.sh", "#!/bin/sh\n", 0755);
        // A copy made in chunks of up to 128 KiB needs at least three rounds for this file, so one
        // that stops after its first chunk shows up as a wrong size.
        writeImageFile("dir/nested/deep.txt", std::string(300000, 'x'));
        // No file below it would cause it to be made, and its mode differs from the common 0755,
        // so both a forgotten directory and a forgotten mode are noticed.
        makeImageDirectory("dir/empty", 0700);
        // The link texts must arrive unchanged. The relative ones count from links/, so
        // "../top.txt" names the file at the top of whichever tree holds the link.
        makeImageSymlink("links/absolute", "/etc/hostname");
        makeImageSymlink("links/dangling", "/nowhere/at/all");
        makeImageSymlink("links/relative", "../top.txt");
        makeImageSymlink("links/to-dir", "../dir");
        return pack();
    }

    /// The message of a failed copy: it names the bundle file the image is read from.
    static std::string copyFailure(const std::string& bundle, const std::string& destination,
                                   const std::string& text) {
        // Only the bundle is quoted, not the destination. Tests compare this with the whole of
        // standard error, so one extra line of output fails them.
        return "failed to extract bundle from \"" + bundle + "\" to " + destination + ": " +
               text + "\n";
    }
};

TEST_F(ExtractTest, CopiesTheWholeImageIntoANewNestedDirectory) {
    const std::string bundle = packSampleTree();
    // None of out, out/a and out/a/b exists yet, so the launcher has to make the whole chain.
    const std::string destination = temp("out/a/b");

    const ProcessResult result = runBundle(bundle, {"--extract=" + destination});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(describeTree(destination), describeTree(temp("image")));
    // Literal values from here on, so that these properties do not rest on describeTree alone.
    EXPECT_EQ(fs::read_symlink(destination + "/links/absolute"), "/etc/hostname");
    EXPECT_EQ(fs::read_symlink(destination + "/links/dangling"), "/nowhere/at/all");
    EXPECT_TRUE(fs::is_symlink(destination + "/links/to-dir"));
    EXPECT_EQ(fs::status(destination + "/read-only.txt").permissions(),
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    expectCleanedUp();
}

TEST_F(ExtractTest, FillsAnExistingEmptyDirectoryNamedRelatively) {
    const std::string bundle = packSampleTree();
    fs::create_directories(temp("work/out"));
    // The option's value is a word of its own here, not joined by "=". The name is relative to the
    // child's working directory, set on the next line, and not to that of the test.
    ProcessSpec recipe = bundleSpec(bundle, {"--extract", "out"});
    recipe.cwd = temp("work");

    const ProcessResult result = runProcess(recipe);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(describeTree(temp("work/out")), describeTree(temp("image")));
    expectCleanedUp();
}

TEST_F(ExtractTest, DestinationThatIsARegularFile) {
    const std::string bundle = packSampleTree();
    writeFile(temp("occupied"), "mine\n");

    const ProcessResult result = runBundle(bundle, {"--extract=" + temp("occupied")});

    // 20 is ENOTDIR: the exit status is the number of the error whose text is printed. The same
    // holds for 17 (EEXIST) and 22 (EINVAL) in the tests below.
    EXPECT_EQ(result.status, 20);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "failed to create " + temp("occupied") + ": Not a directory\n");
    expectCleanedUp();
}

TEST_F(ExtractTest, SecondExtractionMergesDirectoriesAndStopsAtTheFirstEntry) {
    struct Case {
        const char* name;
        bool isLink;
        const char* target;  // link text, or file content
        int status;
        const char* text;
    };
    const Case kCases[] = {
        {"regular file", false, "data\n", 17, "File exists"},
        {"link whose target exists", true, "/", 22, "Invalid argument"},
        // Looked at through the link, nothing is there; creating it then fails.
        {"dangling link", true, "/nowhere", 17, "File exists"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Drops the previous case's entry, which may be of the other kind. The error code keeps a
        // failed removal from throwing.
        fs::remove_all(image("a"), ec);
        // The entry lies two directories deep: the second run must accept the existing a and a/b
        // before it meets the entry itself.
        if (c.isLink) {
            makeImageSymlink("a/b/entry", c.target);
        } else {
            writeImageFile("a/b/entry", c.target);
        }
        const std::string bundle = pack();
        const std::string destination = temp(std::string("twice-") + c.name);
        // Has to succeed, or the second run would not meet the entry it is supposed to stop at.
        ASSERT_EQ(runBundle(bundle, {"--extract=" + destination}).status, 0);

        const ProcessResult second = runBundle(bundle, {"--extract=" + destination});

        EXPECT_EQ(second.status, c.status);
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, copyFailure(bundle, destination, c.text));
        // The failed run must leave the first extraction as it was, with nothing replaced or
        // removed.
        EXPECT_EQ(describeTree(destination), describeTree(temp("image")));
        expectCleanedUp();
    }
}

TEST_F(ExtractTest, FileMeetingADirectoryOfItsNameGoesInsideIt) {
    writeImageFile("data.txt", "data\n", 0600);
    const std::string bundle = pack();
    const std::string destination = temp("dest");
    fs::create_directories(destination + "/data.txt");

    const ProcessResult result = runBundle(bundle, {"--extract=" + destination});

    EXPECT_EQ(result.status, 0) << result.err;
    // The file ends up as data.txt/data.txt. As the image holds nothing else, the directory that
    // took it in looks just like the image.
    EXPECT_EQ(describeTree(destination + "/data.txt"), describeTree(temp("image")));
    expectCleanedUp();
}

TEST_F(ExtractTest, LinksInTheDestinationAreNeverWrittenThrough) {
    const std::string bundle = packSampleTree();
    struct Case {
        const char* name;
        const char* entry;  // a destination entry that the image also has
        int status;
        const char* text;
    };
    const Case kCases[] = {
        // An image directory would otherwise merge into wherever the link points.
        {"directory over a link to a directory", "dir", 22, "Invalid argument"},
        // An image file would otherwise land inside the linked directory.
        {"file over a link to a directory", "top.txt", 17, "File exists"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case has its own pair of directories, so what one case leaves behind cannot decide
        // the next.
        const std::string outside = temp(std::string("outside-") + c.name);
        const std::string destination = temp(std::string("dest-") + c.name);
        fs::create_directories(outside);
        fs::create_directories(destination);
        fs::create_directory_symlink(outside, destination + "/" + c.entry);

        const ProcessResult result = runBundle(bundle, {"--extract=" + destination});

        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, copyFailure(bundle, destination, c.text));
        // Nothing may have landed behind the link, and the link itself must not have been replaced
        // by the image's entry.
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_TRUE(fs::is_symlink(destination + "/" + c.entry));
        expectCleanedUp();
    }
}

TEST_F(ExtractTest, SpecialFilesAreRefusedOnEitherSide) {
    writeLoaderScript("exit 0");
    writeImageFile("plain.txt", "plain\n");
    const std::string plainBundle = pack();
    const std::string destination = temp("with-fifo");
    fs::create_directories(destination);
    // Opening a FIFO for writing waits for a reader, and there is none: a launcher that tried to
    // write to it would hang instead of failing with 22.
    ASSERT_EQ(::mkfifo((destination + "/plain.txt").c_str(), 0644), 0);

    const ProcessResult onTarget = runBundle(plainBundle, {"--extract=" + destination});

    EXPECT_EQ(onTarget.status, 22);
    EXPECT_EQ(onTarget.err, copyFailure(plainBundle, destination, "Invalid argument"));
    expectCleanedUp();

    // Added only after the first bundle is packed. The second run gets a fresh destination, so the
    // image's own FIFO is the only special file it can meet.
    ASSERT_EQ(::mkfifo(image("pipe").c_str(), 0644), 0);
    const std::string fifoBundle = pack();

    const ProcessResult inImage = runBundle(fifoBundle, {"--extract=" + temp("from-fifo")});

    EXPECT_EQ(inImage.status, 22);
    EXPECT_EQ(inImage.err, copyFailure(fifoBundle, temp("from-fifo"), "Invalid argument"));
    expectCleanedUp();
}

TEST_F(ExtractTest, SetUserAndSetGroupIdBitsAreNeverExtracted) {
    writeLoaderScript("exit 0");
    writeImageFile("bin/setuid-root", "#!/bin/sh\n", 04755);
    writeImageFile("bin/setgid", "#!/bin/sh\n", 02711);
    writeImageFile("bin/both", "#!/bin/sh\n", 06750);
    writeImageFile("plain", "plain\n", 0640);
    makeImageDirectory("shared", 02775);
    makeImageDirectory("sticky", 01777);
    const std::string bundle = pack();
    const std::string destination = temp("out");

    // The test runs as root: without the mend, setuid-root would be a set-user-ID
    // root program of the image's choosing.
    const ProcessResult result = runBundle(bundle, {"--extract=" + destination});

    EXPECT_EQ(result.status, 0) << result.err;
    // The set-ID bits are gone from the expected modes (06750 becomes 0750), while the sticky bit
    // stays. With a umask of 022, the check below expects 0755 for shared and 01755 for sticky.
    const struct {
        const char* path;
        mode_t mode;
    } kExpected[] = {
        {"bin/setuid-root", 0755}, {"bin/setgid", 0711}, {"bin/both", 0750},
        {"plain", 0640},           {"shared", 0775},     {"sticky", 01777},
    };
    for (const auto& expected : kExpected) {
        struct stat status {};
        ASSERT_EQ(::lstat((destination + "/" + expected.path).c_str(), &status), 0)
            << expected.path;
        // Directories are made less the umask; none of the test's bits are in it.
        EXPECT_EQ(status.st_mode & 07777, expected.mode & ~currentUmask()) << expected.path;
    }
    expectCleanedUp();
}

TEST_F(ExtractTest, FileSizeLimitFailsTheCopyWithItsErrorAndStillCleansUp) {
    writeLoaderScript("exit 0");
    writeImageFile("big.bin", std::string(65536, 'b'));
    const std::string bundle = pack();
    const std::string destination = temp("out");
    // 8 blocks of 512 bytes: the copy of big.bin crosses the limit.
    ProcessSpec recipe = bundleSpec(bundle, {});
    recipe.program = "/bin/sh";
    // The shell takes the bundle as $0 and the destination as $1, so neither needs quoting in the
    // script. The limit of 4096 bytes survives exec and so applies to the launcher.
    recipe.args = {"sh", "-c", "ulimit -f 8 && exec \"$0\" --extract=\"$1\"", bundle, destination};

    const ProcessResult result = runProcess(recipe);

    // Crossing the limit raises SIGXFSZ, which kills by default. Only if the signal does not end
    // the process does the write return EFBIG, which the launcher can report.
    EXPECT_FALSE(result.signaled) << result.signal;
    EXPECT_EQ(result.status, EFBIG);
    EXPECT_EQ(result.err, copyFailure(bundle, destination, std::strerror(EFBIG)));
    expectCleanedUp();
}

TEST_F(ExtractTest, ReadOnlyDirectoriesOfTheImageAreFilledForAnOrdinaryUser) {
    requireUnprivilegedFuse();
    const DevFuseAccess fuseAccess;
    // An ordinary user cannot create entries in a directory of mode 0555 or 0500, so the final
    // mode must not be in force before the contents are there. Root ignores these bits and would
    // not notice a wrong order.
    writeImageFile("locked/inner/file.txt", "inside\n", 0444);
    makeImageDirectory("locked/inner", 0555);
    makeImageDirectory("locked", 0500);
    const std::string bundle = pack();
    // The user's own runtime directory and destination, below a directory it can pass.
    fs::permissions(tempRoot(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
    const std::string home = temp("nobody");
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), nobodyUid(), nogroupGid()), 0);
    // A runtime directory has to belong to its user and be closed to others, hence the owner
    // change and mode 0700.
    fs::permissions(home, fs::perms::owner_all);
    ProcessSpec recipe = asNobody(bundleSpec(bundle, {"--extract=" + home + "/out"}));
    recipe.env["XDG_RUNTIME_DIR"] = home;

    const ProcessResult result = runProcess(recipe);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(describeTree(home + "/out"), describeTree(temp("image")));
    // The mount directory was made below the runtime directory given above, so the leftovers are
    // looked for there.
    EXPECT_FALSE(fs::exists(home + "/tarnwick/RYX/" + uuid()));
    EXPECT_TRUE(mountsUnder(tempRoot()).empty());
    EXPECT_TRUE(waitForProcessesUnder(tempRoot()).empty());
}

}  // namespace
}  // namespace ryx::test
