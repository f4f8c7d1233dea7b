// Extracting a bundle's image end to end through the real launcher and FUSE.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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
    // Sorted by relative path, so the order in which the file system lists its entries has no
    // effect. Two trees compare equal when they have the same paths with the same texts; owners,
    // times and the root's own mode are not part of it.
    std::map<std::string, std::string> tree;
    // Without follow_directory_symlink the iterator lists a link to a directory as one entry and
    // does not descend into it, so links/to-dir does not bring in the contents of dir a second
    // time.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        const std::string path = it->path().string();
        struct stat status {};
        // lstat() describes the link itself; stat() would fail on a dangling link. EXPECT rather
        // than ASSERT, because ASSERT needs a function that returns void.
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

// The umask can be read only by setting another one, so it is 0 for a moment and the second call
// puts it back. A file made by another thread in between would get its mode unmasked.
mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

/// `recipe` run in a mount namespace of its own in which /dev/fuse is /dev/null,
/// so that nothing can be mounted through FUSE, with the helper or without.
ProcessSpec withoutFuse(ProcessSpec recipe) {
    // The bind mount stays in the new namespace because propagation is private. The "sh" after the
    // script becomes $0, so "$@" starts at the recipe's own program, and exec lets that program
    // take the shell's place and give the exit status.
    std::vector<std::string> args = {"unshare", "--mount", "--propagation=private", "--",
                                     "/bin/sh", "-c", "mount --bind /dev/null /dev/fuse && exec \"$@\"",
                                     "sh", recipe.program};
    // The first argument is the program's own argv[0], which exec supplies again from the path, so
    // it is left out: program "/b" with {"b", "--extract=x"} becomes sh -c ... sh /b --extract=x.
    // An empty list has nothing to leave out.
    args.insert(args.end(), recipe.args.begin() + (recipe.args.empty() ? 0 : 1), recipe.args.end());
    // Replaced last, as the list above still needs the old program. The recipe is changed in
    // place, so its other settings, such as cwd and env, carry over to the wrapped command.
    recipe.program = "/usr/bin/unshare";
    recipe.args = std::move(args);
    return recipe;
}

// Tests fill the image tree, pack() it, run the launcher with --extract and compare the
// destination with temp("image"). A failed run is checked by its exit status, which is the errno
// of the failure, and by the exact text on stderr.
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
        // Long enough to take many blocks and to end inside one: 300000 bytes are 73 pieces of
        // 4096 and 992 bytes more.
        writeImageFile("dir/nested/deep.txt", std::string(300000, 'x'));
        // An empty directory shows up in no file's path, so it is lost unless directories are
        // extracted as entries of their own. Its mode 0700 also differs from a usual default.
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
        // The whole of stderr is compared with this, so any extra line fails a test. For bundle
        // /t/b, destination /t/out and text "File exists" it is: failed to extract bundle from
        // "/t/b" to /t/out: File exists.
        return "failed to extract bundle from \"" + bundle + "\" to " + destination + ": " +
               text + "\n";
    }
};

TEST_F(ExtractTest, CopiesTheWholeImageIntoANewNestedDirectory) {
    const std::string bundle = packSampleTree();
    // Neither out nor out/a exists yet, so the launcher has to make the parents as well.
    const std::string destination = temp("out/a/b");

    const ProcessResult result = runLauncher(bundle, {"--extract=" + destination});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(describeTree(destination), describeTree(temp("image")));
    // The comparison above only shows that both trees are alike. These checks state the expected
    // values themselves, so a sample tree that was itself made wrongly would be noticed.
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
    // The destination is given as an argument of its own here, where most tests use the --extract=
    // form. Being relative, it is to be found below the working directory set next.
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

    // 20 is ENOTDIR. The run fails on the destination itself, so the message names that path and
    // not the bundle, and copyFailure() does not fit.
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
    // The first extraction always succeeds; the status and text are those of the second. It passes
    // through a and a/b, which exist already, and fails at a/b/entry: 17 is EEXIST and 22 is
    // EINVAL.
    const Case kCases[] = {
        {"regular file", false, "data\n", 17, "File exists"},
        {"link whose target exists", true, "/", 22, "Invalid argument"},
        // Looked at through the link, nothing is there; creating it then fails.
        {"dangling link", true, "/nowhere", 17, "File exists"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Removes the entry of the case before, which may be of the other kind, so that each
        // bundle holds just its own a/b/entry. In the first round there is nothing to remove,
        // which is no error.
        fs::remove_all(image("a"), ec);
        if (c.isLink) {
            makeImageSymlink("a/b/entry", c.target);
        } else {
            writeImageFile("a/b/entry", c.target);
        }
        const std::string bundle = pack();
        // Each case needs a destination that does not exist yet, or its first extraction would
        // already meet the entries of an earlier case.
        const std::string destination = temp(std::string("twice-") + c.name);
        ASSERT_EQ(runLauncher(bundle, {"--extract=" + destination}).status, 0);

        const ProcessResult second = runLauncher(bundle, {"--extract=" + destination});

        EXPECT_EQ(second.status, c.status);
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, copyFailure(bundle, destination, c.text));
        // The failed second run has left what the first one wrote as it was: nothing is replaced,
        // removed or added.
        EXPECT_EQ(describeTree(destination), describeTree(temp("image")));
        expectNothingLeft();
    }
}

TEST_F(ExtractTest, FileMeetingADirectoryOfItsNameGoesInsideIt) {
    writeImageFile("data.txt", "data\n", 0600);
    const std::string bundle = pack();
    const std::string destination = temp("dest");
    // The destination has a directory where the image has a file of the same name.
    fs::create_directories(destination + "/data.txt");

    const ProcessResult result = runLauncher(bundle, {"--extract=" + destination});

    EXPECT_EQ(result.status, 0) << result.err;
    // The file ends up as dest/data.txt/data.txt. It is the image's one entry, so the directory
    // dest/data.txt must now look just like the whole image tree.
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
        // The link stands in the destination under a name the image also uses, and it leads to a
        // directory outside the destination.
        fs::create_directory_symlink(outside, destination + "/" + c.entry);

        const ProcessResult result = runLauncher(bundle, {"--extract=" + destination});

        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, copyFailure(bundle, destination, c.text));
        // Checked apart from the error: a run could report the failure and still have put
        // something behind the link. The link itself must also remain, neither replaced nor
        // removed.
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
    // A FIFO where the image has a regular file. Opening one for writing normally waits for a
    // reader, so a launcher that just opened the target could hang here instead of failing.
    ASSERT_EQ(::mkfifo((destination + "/plain.txt").c_str(), 0644), 0);

    const ProcessResult onTarget = runLauncher(plainBundle, {"--extract=" + destination});

    EXPECT_EQ(onTarget.status, 22);
    EXPECT_EQ(onTarget.err, copyFailure(plainBundle, destination, "Invalid argument"));
    expectNothingLeft();

    // Added after the first bundle was packed, so that one has no FIFO in it and its failure can
    // come only from the destination. The second bundle holds plain.txt and the pipe.
    ASSERT_EQ(::mkfifo(image("pipe").c_str(), 0644), 0);
    const std::string fifoBundle = pack();

    // A destination that does not exist yet leaves the image's own FIFO as the cause of the error.
    const ProcessResult inImage = runLauncher(fifoBundle, {"--extract=" + temp("from-fifo")});

    EXPECT_EQ(inImage.status, 22);
    EXPECT_EQ(inImage.err, copyFailure(fifoBundle, temp("from-fifo"), "Invalid argument"));
    expectNothingLeft();
}

TEST_F(ExtractTest, SetUserAndSetGroupIdBitsAreNeverExtracted) {
    writeLoaderScript("exit 0");
    // In the leading octal digit 4 is set-user-ID, 2 is set-group-ID and 1 is sticky. The first
    // two must go and the sticky bit must stay: 06750 becomes 0750, while 01777 keeps its 1.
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
    // 65536 bytes are 16 times the limit of 8 * 512 = 4096 bytes set below.
    writeImageFile("big.bin", std::string(65536, 'b'));
    const std::string bundle = pack();
    const std::string destination = temp("out");
    // 8 blocks of 512 bytes: the copy of big.bin crosses the limit.
    ProcessSpec recipe = launcherSpec(bundle, {});
    recipe.program = "/bin/sh";
    // After the script, the bundle becomes $0 and the destination $1. The limit survives exec, so
    // it holds for the launcher, and the status seen by the test is the launcher's own.
    recipe.args = {"sh", "-c", "ulimit -f 8 && exec \"$0\" --extract=\"$1\"", bundle, destination};

    const ProcessResult result = runProcess(recipe);

    // A write beyond the limit raises SIGXFSZ, which by default kills the process. Ending with a
    // plain exit status shows that the launcher got the error from the write and could still clean
    // up.
    EXPECT_FALSE(result.signaled) << result.signal;
    EXPECT_EQ(result.status, EFBIG);
    EXPECT_EQ(result.err, copyFailure(bundle, destination, std::strerror(EFBIG)));
    expectNothingLeft();
}

TEST_F(ExtractTest, WorksWhereFuseCannotBeUsed) {
    const std::string bundle = packSampleTree();
    // Mode 0755: nobody must be able to pass through the test's directory to reach the bundle and
    // its own home, but not to write there.
    fs::permissions(tempRoot(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
    const std::string home = temp("nobody");
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), nobodyUid(), nogroupGid()), 0);
    for (const bool unprivileged : {false, true}) {
        SCOPED_TRACE(unprivileged ? "as nobody" : "as root");
        const auto as = [&](ProcessSpec recipe) {
            // The unshare command goes in front of the recipe that asNobody() returns, not inside
            // it, since making a mount namespace and binding over /dev/fuse take privileges that
            // nobody lacks.
            return withoutFuse(unprivileged ? asNobody(std::move(recipe)) : std::move(recipe));
        };
        // The namespace really has no FUSE: the mount mode, which has no other
        // way, fails there.
        const std::string mountDir = home + (unprivileged ? "/mnt-nobody" : "/mnt-root");
        fs::create_directories(mountDir);
        ASSERT_EQ(::chown(mountDir.c_str(), nobodyUid(), nogroupGid()), 0);
        // Guards the rest of the test: if FUSE still worked in here, the extraction below could
        // succeed through it and prove nothing.
        EXPECT_NE(runProcess(as(launcherSpec(bundle, {"--mount=" + mountDir}))).status, 0);

        // One destination for each user, as a second extraction onto the files of the first would
        // fail with "File exists".
        const std::string destination = home + (unprivileged ? "/out-nobody" : "/out-root");
        const ProcessResult result =
            runProcess(as(launcherSpec(bundle, {"--extract=" + destination})));

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(describeTree(destination), describeTree(temp("image")));
        struct stat status {};
        ASSERT_EQ(::stat((destination + "/top.txt").c_str(), &status), 0);
        // Extracted files belong to the user who runs the launcher: nobody's ID in the second
        // round, 0 in the first.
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
    // A changed name is exactly as long as what it replaces, so nothing else in the image moves:
    // "Qzq" and "a/b" are 3 bytes each. The NUL case gives its length, 6, because a plain literal
    // would end at the NUL. It has a second entry because the last name of an EROFS directory
    // block ends at its first NUL, so a NUL there would just shorten the name.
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
        // The names "." and ".." one after the other. The entries are listed in sorted order and
        // appended, so the NUL case searches for "...QaqZzz".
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
        // The text must occur exactly once; with a second match the change might hit bytes that
        // are not the directory's names.
        ASSERT_EQ(bytes.find(storedNames, at + 1), std::string::npos);
        // The 3 skips the dots of "." and "..", so the change starts at the first entry's name.
        bytes.replace(at + 3, c.changedNames.size(), c.changedNames);
        writeFile(imagePath, bytes);
        BundleSpec recipe;
        recipe.imagePath = imagePath;
        recipe.metaJson = metaDocument({{"app", kAppId, kAppModule}}, true, uuid());
        recipe.outputPath = tree + ".ryx";
        const std::string bundle = packBundle(recipe);
        const std::string destination = tree + "-out";

        const ProcessResult result = runLauncher(bundle, {"--extract=" + destination});

        // EUCLEAN is the error whose text is "Structure needs cleaning"; the detail in parentheses
        // tells what was wrong with the image.
        EXPECT_EQ(result.status, EUCLEAN);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, copyFailure(bundle, destination,
                                          "Structure needs cleaning (" + c.detail + ")"));
        // The image's metadata is walked before anything is written.
        EXPECT_FALSE(fs::exists(destination));
        expectNothingLeft();
    }
}

TEST_F(ExtractTest, ReadOnlyDirectoriesOfTheImageAreFilledForAnOrdinaryUser) {
    requireUnprivilegedFuse();
    // A named object, so it lives until the test ends and covers the launcher's run.
    const DevFuseAccess fuseAccess;
    // The file comes first and its directories get their tight modes afterwards. An ordinary user
    // cannot add entries to a directory of mode 0555 or 0500, even as its owner, so the extraction
    // can give such modes only once the contents are in place. Root would not notice the
    // difference.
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
    // Puts the launcher's runtime directory at a path the test knows, so that the check below can
    // tell whether the directory for this bundle's uuid is gone.
    recipe.env["XDG_RUNTIME_DIR"] = home;

    const ProcessResult result = runProcess(recipe);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(describeTree(home + "/out"), describeTree(temp("image")));
    EXPECT_FALSE(fs::exists(home + "/tarnwick/RYX/" + uuid()));
    EXPECT_TRUE(mountsUnder(tempRoot()).empty());
    EXPECT_TRUE(waitForProcessesUnder(tempRoot()).empty());
}

TEST_F(ExtractTest, FileLargerThanItsImageCanHoldIsCorruptAndNothingIsWritten) {
    // A chunk-based file that claims 2^64 - 255 bytes in an image of 1887 bytes
    // (found by the fuzz target).
    // Padded with zeros to the 11 blocks its super block claims, which the packer
    // requires; the file's size is what is wrong.
    std::string image = readFile(RYX_IMAGE_TEST_DATA "/chunked-size-wraps-extent-length.erofs");
    // 11 * 4096 = 45056 bytes, of which the first 1887 are the stored image and the rest zeros.
    image.resize(11 * 4096, '\0');
    writeFile(temp("huge.erofs"), image);
    BundleSpec recipe;
    recipe.imagePath = temp("huge.erofs");
    recipe.metaJson = metaDocument({{"app", kAppId, kAppModule}}, true, uuid());
    recipe.outputPath = temp("huge.ryx");
    const std::string bundle = packBundle(recipe);
    const std::string destination = temp("out");

    const ProcessResult result = runLauncher(bundle, {"--extract=" + destination});

    // A size this close to 2^64 wraps when a little is added: 255 more gives 0. It must be
    // reported as corruption, not taken for a small file.
    EXPECT_EQ(result.status, EUCLEAN);
    EXPECT_EQ(result.err,
              copyFailure(bundle, destination, "Structure needs cleaning (corrupt image)"));
    EXPECT_FALSE(fs::exists(destination));
    expectNothingLeft();
}

/// Extractions onto small file systems of the test's own, unmounted in
/// TearDown however the test ends.
class ExtractRoomTest : public ExtractTest {
protected:
    void TearDown() override {
        // Last mounted, first unmounted, so a file system mounted inside another goes before it. A
        // failure is recorded without leaving the loop, so the others are still unmounted, and all
        // this comes before the base class's TearDown() because a mount point cannot be removed.
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
            if (::umount2(it->c_str(), MNT_DETACH) != 0) {
                ADD_FAILURE() << "umount " << *it << ": " << std::strerror(errno);
            }
        }
        ExtractTest::TearDown();
    }

    std::string mountTmpfs(const std::string& relative, const std::string& options) {
        const std::string path = temp(relative);
        fs::create_directories(path);
        if (::mount("ryx-test", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.c_str()) != 0) {
            ADD_FAILURE() << "mount tmpfs on " << path << ": " << std::strerror(errno);
        } else {
            // Only mounts that succeeded are remembered, so TearDown() does not try to unmount a
            // plain directory. After a failure the path is returned all the same, with the test
            // already marked as failed.
            mounts_.push_back(path);
        }
        return path;
    }

    /// A bundle of the image that mkfs.erofs makes of `tree` with `options`.
    std::string packImageOf(const std::string& tree, const std::vector<std::string>& options) {
        // The image and the bundle are put beside the tree, not in it, so they do not become part
        // of what is compared or packed.
        const std::string imagePath = tree + ".erofs";
        ProcessSpec mkfs;
        mkfs.program = mkfsErofsPath();
        mkfs.args = {mkfs.program, "--quiet"};
        mkfs.args.insert(mkfs.args.end(), options.begin(), options.end());
        mkfs.args.push_back(imagePath);
        mkfs.args.push_back(tree);
        const ProcessResult made = runProcess(mkfs);
        EXPECT_EQ(made.status, 0) << made.err;
        BundleSpec recipe;
        recipe.imagePath = imagePath;
        recipe.metaJson = metaDocument({{"app", kAppId, kAppModule}}, true, uuid());
        recipe.outputPath = tree + ".ryx";
        return packBundle(recipe);
    }

    /// A file of `size` bytes that is all hole but for a few bytes at `marks`.
    static void writeSparseFile(const std::string& path, std::uint64_t size,
                                const std::vector<std::uint64_t>& marks) {
        fs::create_directories(fs::path(path).parent_path());
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        for (const std::uint64_t at : marks) {
            ASSERT_EQ(::pwrite(file, "mark", 4, static_cast<off_t>(at)), 4);
        }
        // Sets the size after the marks are written: a file that is too short grows by a hole, and
        // with no marks it is a hole throughout. A mark must end within `size`, or its tail is cut
        // off.
        ASSERT_EQ(::ftruncate(file, static_cast<off_t>(size)), 0);
        ::close(file);
    }

    /// expectNothingLeft() that leaves the test's own file systems aside.
    void expectNothingOfTheRunLeft() const {
        for (const MountEntry& left : mountsUnder(tempRoot())) {
            // Matches types that begin with "fuse", so "fuse.something" counts too, while the
            // tmpfs mounts of this fixture are passed over.
            if (left.type.rfind("fuse", 0) == 0) ADD_FAILURE() << "still mounted: " << left.target;
        }
        EXPECT_TRUE(waitForProcessesUnder(tempRoot()).empty())
            << "an image server or launcher is still running";
    }

private:
    // In the order of mounting, which TearDown() walks backwards.
    std::vector<std::string> mounts_;
};

TEST_F(ExtractRoomTest, FileSystemWithoutRoomIsRefusedBeforeAnythingIsWritten) {
    std::string noise;
    // Pseudo-random bytes from a fixed seed, the same in every run; the unsigned arithmetic wraps
    // at 2^32 by definition. The loop stops at 96 * 1024 = 98304 bytes.
    for (std::uint32_t x = 77; noise.size() < 96 * 1024;) {
        x = x * 1103515245 + 12345;
        noise += static_cast<char>(x >> 16);
    }
    struct Case {
        const char* what;
        std::string mountOptions;
        std::function<void(const std::string&)> makeTree;
        std::vector<std::string> mkfsOptions;
    };
    const Case cases[] = {
        {"too few blocks", "size=256k",
         [&](const std::string& tree) {
             for (int part = 0; part < 4; ++part) {
                 // Each part is 98305 bytes and would fit in the 256 KiB alone, but the four make
                 // 393220 bytes against 262144. The last byte differs from part to part, so no two
                 // files are alike.
                 writeFile(tree + "/big/part-" + std::to_string(part), noise + char(part));
             }
         },
         {}},
        {"too few inodes", "size=4m,nr_inodes=16",
         [&](const std::string& tree) {
             // 40 files need more than the 16 inodes, though their single bytes would easily fit
             // in 4 MiB, so counting blocks alone would not notice.
             for (int i = 0; i < 40; ++i) writeFile(tree + "/small/" + std::to_string(i), "x");
         },
         {}},
        // A sparse file stored as holes that would be written out as zeros.
        {"a sparse file larger than the file system", "size=4m",
         [&](const std::string& tree) {
             // 1 GiB in size with just two marks, at 0 and at 5 MiB. Its image is small, so the
             // room needed has to be judged by the file's size and not by the image's.
             writeSparseFile(tree + "/sparse.bin", std::uint64_t(1) << 30, {0, 5 << 20});
         },
         {"--chunksize=1048576"}},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tree = temp("tree-" + std::to_string(++number));
        fs::create_directories(tree);
        c.makeTree(tree);
        const std::string bundle = packImageOf(tree, c.mkfsOptions);
        const std::string disk = mountTmpfs("disk-" + std::to_string(number), c.mountOptions);
        // Two levels that do not exist, so the empty disk checked below shows that not even the
        // parent was made.
        const std::string destination = disk + "/out/deeper";

        const ProcessResult result = runLauncher(bundle, {"--extract=" + destination});

        EXPECT_EQ(result.status, ENOSPC);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, copyFailure(bundle, destination, "No space left on device"));
        EXPECT_TRUE(fs::is_empty(disk)) << "the destination was made";
        expectNothingOfTheRunLeft();
    }
}

TEST_F(ExtractRoomTest, SparseFilesOfChunkBasedImagesExtractWhole) {
    // Holes in a chunk-based image need no image blocks: the image is far
    // smaller than its files, and the extraction writes them whole.
    const std::string tree = temp("sparse-tree");
    // The second mark takes the last 4 bytes, so this file ends in data after a hole;
    // holes-only.bin has no data at all.
    writeSparseFile(tree + "/sparse.bin", 6 << 20, {2 << 20, (6 << 20) - 4});
    writeSparseFile(tree + "/dir/holes-only.bin", 3 << 20, {});
    writeFile(tree + "/dir/small.txt", "small\n");
    const std::string bundle = packImageOf(tree, {"--chunksize=4096"});
    // Shows that the holes were really left out: the two sparse files are 9 MiB together and the
    // image is below 1 MiB. Otherwise the test would not reach the case it is for.
    ASSERT_LT(fs::file_size(tree + ".erofs"), 1u << 20);
    // 16 MiB has room for the 9 MiB written out whole, so a refusal here would mean that the need
    // was counted too high.
    const std::string disk = mountTmpfs("disk", "size=16m,nr_inodes=64");
    const std::string destination = disk + "/out";

    const ProcessResult result = runLauncher(bundle, {"--extract=" + destination});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Compares contents, in which a hole reads as zeros, not how many blocks the files take up.
    EXPECT_EQ(describeTree(destination), describeTree(tree));
    expectNothingOfTheRunLeft();
}

}  // namespace
}  // namespace ryx::test
