// Extracting a bundle's image end to end through the real launcher and FUSE.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/image_tree_fixture.h"
#include "support/bundle_fixture.h"
#include "support/test_paths.h"

namespace ryx::test {
namespace {

namespace fs = std::filesystem;

/// Every entry below `root` by relative path: its type, permission bits, and
/// its bytes (as size and hash) or link text. Links are described, never
/// followed.
std::map<std::string, std::string> describeTree(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        const std::string path = it->path().string();
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        std::ostringstream text;
        text << std::oct << (status.st_mode & 07777) << ' ';
        if (S_ISLNK(status.st_mode)) {
            text << "link -> " << fs::read_symlink(path).string();
        } else if (S_ISDIR(status.st_mode)) {
            text << "dir";
        } else {
            const std::string bytes = readFile(path);
            text << "file of " << bytes.size() << " bytes, hash " << std::hash<std::string>()(bytes);
        }
        tree[it->path().lexically_relative(root).string()] = text.str();
    }
    return tree;
}

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

/// `recipe` run in a mount namespace of its own in which /dev/fuse is /dev/null,
/// so that nothing can be mounted through FUSE, with the helper or without.
ProcessSpec withoutFuse(ProcessSpec recipe) {
    std::vector<std::string> args = {"unshare", "--mount", "--propagation=private", "--",
                                     "/bin/sh", "-c", "mount --bind /dev/null /dev/fuse && exec \"$@\"",
                                     "sh", recipe.program};
    args.insert(args.end(), recipe.args.begin() + (recipe.args.empty() ? 0 : 1), recipe.args.end());
    recipe.program = "/usr/bin/unshare";
    recipe.args = std::move(args);
    return recipe;
}

class ExtractTest : public ImageTreeFixture {
protected:
    /// An image with what extraction must keep: nested and empty directories,
    /// a read-only file, an executable, absolute, relative, dangling and
    /// directory links.
    std::string packSampleTree() {
        writeLoaderScript("exit 0");
        writeImageFile("top.txt", "top\n");
        writeImageFile("read-only.txt", "do not touch\n", 0444);
        writeImageFile("tool.sh", "#!/bin/sh\n", 0755);
        writeImageFile("dir/nested/deep.txt", std::string(300000, 'x'));
        makeImageDirectory("dir/empty", 0700);
        makeImageSymlink("links/absolute", "/etc/hostname");
        makeImageSymlink("links/dangling", "/nowhere/at/all");
        makeImageSymlink("links/relative", "../top.txt");
        makeImageSymlink("links/to-dir", "../dir");
        return pack();
    }

    /// The message of a failed copy: it names the bundle file the image is read from.
    static std::string copyFailure(const std::string& bundle, const std::string& destination,
                                   const std::string& text) {
        return "failed to extract bundle from \"" + bundle + "\" to " + destination + ": " +
               text + "\n";
    }
};

TEST_F(ExtractTest, CopiesTheWholeImageIntoANewNestedDirectory) {
    const std::string bundle = packSampleTree();
    const std::string destination = temp("out/a/b");

    const ProcessResult result = runLauncher(bundle, {"--extract=" + destination});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(describeTree(destination), describeTree(temp("image")));
    EXPECT_EQ(fs::read_symlink(destination + "/links/absolute"), "/etc/hostname");
    EXPECT_EQ(fs::read_symlink(destination + "/links/dangling"), "/nowhere/at/all");
    EXPECT_TRUE(fs::is_symlink(destination + "/links/to-dir"));
    EXPECT_EQ(fs::status(destination + "/read-only.txt").permissions(),
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    expectNothingLeft();
}

TEST_F(ExtractTest, FillsAnExistingEmptyDirectoryNamedRelatively) {
    const std::string bundle = packSampleTree();
    fs::create_directories(temp("work/out"));
    ProcessSpec recipe = launcherSpec(bundle, {"--extract", "out"});
    recipe.cwd = temp("work");

    const ProcessResult result = runProcess(recipe);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(describeTree(temp("work/out")), describeTree(temp("image")));
    expectNothingLeft();
}

TEST_F(ExtractTest, DestinationThatIsARegularFile) {
    const std::string bundle = packSampleTree();
    writeFile(temp("occupied"), "mine\n");

    const ProcessResult result = runLauncher(bundle, {"--extract=" + temp("occupied")});

    EXPECT_EQ(result.status, 20);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "failed to create " + temp("occupied") + ": Not a directory\n");
    expectNothingLeft();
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
        fs::remove_all(image("a"), ec);
        if (c.isLink) {
            makeImageSymlink("a/b/entry", c.target);
        } else {
            writeImageFile("a/b/entry", c.target);
        }
        const std::string bundle = pack();
        const std::string destination = temp(std::string("twice-") + c.name);
        ASSERT_EQ(runLauncher(bundle, {"--extract=" + destination}).status, 0);

        const ProcessResult second = runLauncher(bundle, {"--extract=" + destination});

        EXPECT_EQ(second.status, c.status);
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, copyFailure(bundle, destination, c.text));
        EXPECT_EQ(describeTree(destination), describeTree(temp("image")));
        expectNothingLeft();
    }
}

TEST_F(ExtractTest, FileMeetingADirectoryOfItsNameGoesInsideIt) {
    writeImageFile("data.txt", "data\n", 0600);
    const std::string bundle = pack();
    const std::string destination = temp("dest");
    fs::create_directories(destination + "/data.txt");

    const ProcessResult result = runLauncher(bundle, {"--extract=" + destination});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(describeTree(destination + "/data.txt"), describeTree(temp("image")));
    expectNothingLeft();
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
        const std::string outside = temp(std::string("outside-") + c.name);
        const std::string destination = temp(std::string("dest-") + c.name);
        fs::create_directories(outside);
        fs::create_directories(destination);
        fs::create_directory_symlink(outside, destination + "/" + c.entry);

        const ProcessResult result = runLauncher(bundle, {"--extract=" + destination});

        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, copyFailure(bundle, destination, c.text));
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_TRUE(fs::is_symlink(destination + "/" + c.entry));
        expectNothingLeft();
    }
}

TEST_F(ExtractTest, SpecialFilesAreRefusedOnEitherSide) {
    writeLoaderScript("exit 0");
    writeImageFile("plain.txt", "plain\n");
    const std::string plainBundle = pack();
    const std::string destination = temp("with-fifo");
    fs::create_directories(destination);
    ASSERT_EQ(::mkfifo((destination + "/plain.txt").c_str(), 0644), 0);

    const ProcessResult onTarget = runLauncher(plainBundle, {"--extract=" + destination});

    EXPECT_EQ(onTarget.status, 22);
    EXPECT_EQ(onTarget.err, copyFailure(plainBundle, destination, "Invalid argument"));
    expectNothingLeft();

    ASSERT_EQ(::mkfifo(image("pipe").c_str(), 0644), 0);
    const std::string fifoBundle = pack();

    const ProcessResult inImage = runLauncher(fifoBundle, {"--extract=" + temp("from-fifo")});

    EXPECT_EQ(inImage.status, 22);
    EXPECT_EQ(inImage.err, copyFailure(fifoBundle, temp("from-fifo"), "Invalid argument"));
    expectNothingLeft();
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
    const ProcessResult result = runLauncher(bundle, {"--extract=" + destination});

    EXPECT_EQ(result.status, 0) << result.err;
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
    expectNothingLeft();
}

TEST_F(ExtractTest, FileSizeLimitFailsTheCopyWithItsErrorAndStillCleansUp) {
    writeLoaderScript("exit 0");
    writeImageFile("big.bin", std::string(65536, 'b'));
    const std::string bundle = pack();
    const std::string destination = temp("out");
    // 8 blocks of 512 bytes: the copy of big.bin crosses the limit.
    ProcessSpec recipe = launcherSpec(bundle, {});
    recipe.program = "/bin/sh";
    recipe.args = {"sh", "-c", "ulimit -f 8 && exec \"$0\" --extract=\"$1\"", bundle, destination};

    const ProcessResult result = runProcess(recipe);

    EXPECT_FALSE(result.signaled) << result.signal;
    EXPECT_EQ(result.status, EFBIG);
    EXPECT_EQ(result.err, copyFailure(bundle, destination, std::strerror(EFBIG)));
    expectNothingLeft();
}

TEST_F(ExtractTest, WorksWhereFuseCannotBeUsed) {
    const std::string bundle = packSampleTree();
    fs::permissions(tempRoot(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
    const std::string home = temp("nobody");
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), nobodyUid(), nogroupGid()), 0);
    for (const bool unprivileged : {false, true}) {
        SCOPED_TRACE(unprivileged ? "as nobody" : "as root");
        const auto as = [&](ProcessSpec recipe) {
            return withoutFuse(unprivileged ? asNobody(std::move(recipe)) : std::move(recipe));
        };
        // The namespace really has no FUSE: the mount mode, which has no other
        // way, fails there.
        const std::string mountDir = home + (unprivileged ? "/mnt-nobody" : "/mnt-root");
        fs::create_directories(mountDir);
        ASSERT_EQ(::chown(mountDir.c_str(), nobodyUid(), nogroupGid()), 0);
        EXPECT_NE(runProcess(as(launcherSpec(bundle, {"--mount=" + mountDir}))).status, 0);

        const std::string destination = home + (unprivileged ? "/out-nobody" : "/out-root");
        const ProcessResult result =
            runProcess(as(launcherSpec(bundle, {"--extract=" + destination})));

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(describeTree(destination), describeTree(temp("image")));
        struct stat status {};
        ASSERT_EQ(::stat((destination + "/top.txt").c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, unprivileged ? nobodyUid() : 0u);
        // Nothing was mounted and no mount point was made.
        EXPECT_FALSE(fs::exists(fs::path(mountPoint()).parent_path()));
        expectNothingLeft();
    }
}

TEST_F(ExtractTest, ImagesWithBadEntryNamesAreRefused) {
    // Each image has directory "d" with the given entries; their names, stored
    // one after the other behind the "." and ".." entries, are then changed.
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        std::string changedNames;
        std::string detail;
    };
    const Case kCases[] = {
        {"dot dot", {"Qq"}, "..", "corrupt image"},
        {"dot", {"Q"}, ".", "corrupt image"},
        {"slash alone", {"Q"}, "/", "corrupt image"},
        {"slash inside", {"Qzq"}, "a/b", "corrupt image"},
        {"NUL inside", {"Qaq", "Zzz"}, std::string("Q\0qZzz", 6),
         "image entry with the bad name \"Q\\x00q\""},
    };
    int number = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string tree = temp("bad-" + std::to_string(++number));
        std::string storedNames = "...";
        for (const std::string& entry : c.entries) {
            writeFile(tree + "/d/" + entry, "x\n");
            storedNames += entry;
        }
        const std::string imagePath = tree + ".erofs";
        ProcessSpec mkfs;
        mkfs.program = mkfsErofsPath();
        mkfs.args = {mkfs.program, "--quiet", imagePath, tree};
        ASSERT_EQ(runProcess(mkfs).status, 0);
        std::string bytes = readFile(imagePath);
        const std::size_t at = bytes.find(storedNames);
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(bytes.find(storedNames, at + 1), std::string::npos);
        bytes.replace(at + 3, c.changedNames.size(), c.changedNames);
        writeFile(imagePath, bytes);
        BundleSpec recipe;
        recipe.imagePath = imagePath;
        recipe.metaJson = metaDocument({{"app", kAppId, kAppModule}}, true, uuid());
        recipe.outputPath = tree + ".ryx";
        const std::string bundle = packBundle(recipe);
        const std::string destination = tree + "-out";

        const ProcessResult result = runLauncher(bundle, {"--extract=" + destination});

        EXPECT_EQ(result.status, EUCLEAN);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, copyFailure(bundle, destination,
                                          "Structure needs cleaning (" + c.detail + ")"));
        // The directory is refused before any of its entries is written.
        EXPECT_TRUE(fs::is_empty(destination + "/d"));
        EXPECT_EQ(fs::directory_iterator(destination)->path().filename(), "d");
        expectNothingLeft();
    }
}

TEST_F(ExtractTest, ReadOnlyDirectoriesOfTheImageAreFilledForAnOrdinaryUser) {
    requireUnprivilegedFuse();
    const DevFuseAccess fuseAccess;
    writeImageFile("locked/inner/file.txt", "inside\n", 0444);
    makeImageDirectory("locked/inner", 0555);
    makeImageDirectory("locked", 0500);
    const std::string bundle = pack();
    // The user's own runtime directory and destination, below a directory it can pass.
    fs::permissions(tempRoot(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
    const std::string home = temp("nobody");
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), nobodyUid(), nogroupGid()), 0);
    fs::permissions(home, fs::perms::owner_all);
    ProcessSpec recipe = asNobody(launcherSpec(bundle, {"--extract=" + home + "/out"}));
    recipe.env["XDG_RUNTIME_DIR"] = home;

    const ProcessResult result = runProcess(recipe);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(describeTree(home + "/out"), describeTree(temp("image")));
    EXPECT_FALSE(fs::exists(home + "/tarnwick/RYX/" + uuid()));
    EXPECT_TRUE(mountsUnder(tempRoot()).empty());
    EXPECT_TRUE(waitForProcessesUnder(tempRoot()).empty());
}

}  // namespace
}  // namespace ryx::test
