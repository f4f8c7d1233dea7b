// `ryx update` against a real nginx on 127.0.0.1 that each test starts on a
// free port with a configuration of its own, and from files.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "http_server.h"
#include "integrity/elf_section_reader.h"
#include "integrity/sha256.h"
#include "support/bundle_fixture.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace ryx::test {
namespace {

// Unit in which the tests compare images and count blocks. The command's "block N of the new
// image" message is checked against an offset divided by this, so it has to be the block size the
// command verifies in.
constexpr std::size_t kBlock = 4096;

// The first entry of args is the name the program sees as argv[0], so callers pass "ryx" and then
// "update".
ProcessSpec updateSpec(std::vector<std::string> args) {
    ProcessSpec recipe;
    recipe.program = RYX_COMMAND;
    recipe.args = std::move(args);
    return recipe;
}

// The standard fixes the sequence of mt19937, so equal size and seed give equal bytes in any
// bundle, and another seed gives blocks the two do not share. Each byte is the low eight bits of
// one generated word.
std::string randomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

/// The image section of a bundle file: offset and size.
std::pair<std::uint64_t, std::uint64_t> imageOf(const std::string& bundle) {
    ElfSectionReader reader(bundle);
    auto section = reader.findSection("tarnwick.bundle");
    // Throwing ends the calling test with the bundle's name, rather than letting it compute with
    // offsets of an image that is not there.
    if (!section) throw std::runtime_error("no image in " + bundle);
    return {section->sh_offset, section->sh_size};
}

// Each test starts with its own directory, an old and a new bundle of the same application, and a
// copy of the old one's bytes. expectOldUntouched() compares against oldBytes_ and mode 0750, so a
// test that packs the old bundle again must also reload oldBytes_ and set the mode again before
// calling it.
class UpdateTest : public ::testing::Test {
protected:
    /// The application's files: 48 files of 24 KiB that do not compress.
    /// `seedBase` other than 0 makes every file another one.
    Tree appTree(std::uint32_t variant, std::uint32_t files = 48, std::uint32_t seedBase = 0) const {
        Tree tree;
        tree["loader"] = TreeEntry::executable("#!/bin/sh\nexit 0\n");
        for (std::uint32_t file = 0; file < files; ++file) {
            // The variant changes files 5 and 30 and adds one.
            const std::uint32_t seed = (file == 5 || file == 30) ? file * 1000 + variant : file + seedBase;
            tree["layers/org.example.app/binary/files/lib" + std::to_string(file)] =
                TreeEntry::file(randomBytes(24 * 1024, seed));
        }
        // Variants 2 and 3 add the same 9000 bytes, so these two differ from each other only in
        // files 5 and 30.
        if (variant > 1) tree["layers/org.example.app/binary/files/added"] = TreeEntry::file(randomBytes(9000, 77));
        return tree;
    }

    // Packs into the test's directory, so a name used before means the same path again: packing
    // "new.ryx" anew changes what newBundle_ points to. `extra` goes to the packer as further
    // arguments, such as a URL or a signing key.
    std::string pack(const std::string& name, std::uint32_t variant, const std::string& appId = "org.example.app",
                     std::vector<std::string> extra = {}, std::uint32_t files = 48, std::uint32_t seedBase = 0) {
        MetaSpec meta;
        meta.uuid = "5b8e8a0e-9b7e-4d4c-8a66-0d7f2f5a3c11";
        meta.appId = appId;
        BundleSpec recipe;
        recipe.tree = appTree(variant, files, seedBase);
        recipe.metaJson = minimalMeta(meta);
        recipe.outputPath = directory_.file(name);
        recipe.extraArguments = std::move(extra);
        return packBundle(recipe);
    }

    // Runs the command to its end, with two minutes as the limit. Tests that must interfere while
    // it runs start a Subprocess themselves.
    ProcessResult update(const std::vector<std::string>& words) {
        std::vector<std::string> args{"ryx", "update"};
        args.insert(args.end(), words.begin(), words.end());
        return runProcess(updateSpec(args), std::chrono::seconds(120));
    }

    /// Old bundle v1 at `old`, new v2 served as "app.ryx".
    void SetUp() override {
        // Reproducible images: the same tree packs to the same bytes.
        setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
        oldBundle_ = pack("app.ryx", 1);
        newBundle_ = pack("new.ryx", 2);
        oldBytes_ = readFile(oldBundle_);
        // chmod sets the bits exactly, whatever the umask is, so the tests can ask for 0750
        // afterwards.
        chmod(oldBundle_.c_str(), 0750);
    }

    // The served name stays app.ryx whichever bundle is copied there, so one URL can offer
    // different bundles in turn.
    void serve(HttpServer& server, const std::string& bundle) {
        writeFile(server.root() + "/app.ryx", readFile(bundle));
    }

    // The contents are compared inside EXPECT_TRUE, so a failure prints one sentence and not
    // megabytes of binary. The ASSERT leaves only this helper; the calling test goes on.
    void expectOldUntouched() {
        EXPECT_TRUE(readFile(oldBundle_) == oldBytes_) << "the old bundle changed";
        struct stat status {};
        ASSERT_EQ(stat(oldBundle_.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0750u);
    }

    TempDir directory_{"ryx-update"};
    std::string oldBundle_;
    std::string newBundle_;
    std::string oldBytes_;
};

TEST_F(UpdateTest, FetchesOnlyAboutTheChangedBlocksAndReplacesTheBundleKeepingItsMode) {
    HttpServer server;
    serve(server, newBundle_);
    const ProcessResult result = update({oldBundle_, "--from=" + server.url("app.ryx")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("updating " + oldBundle_ + " to version"), std::string::npos) << result.out;
    EXPECT_TRUE(readFile(oldBundle_) == readFile(newBundle_)) << "the bundle is not the new one";
    struct stat status {};
    ASSERT_EQ(stat(oldBundle_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750u);
    // A later run would start from a .part file it finds, as the resume test shows, so a finished
    // update must not leave one.
    EXPECT_FALSE(access((oldBundle_ + ".part").c_str(), F_OK) == 0);

    // Two changed files and one added (about 57 KiB of 1.1 MiB of files), the
    // head (launcher, tree, metadata) and the image's metadata blocks.
    const auto [imageOffset, imageSize] = imageOf(newBundle_);
    // Everything in the bundle outside its image section; the command fetches this part whole on
    // every run, so it is allowed for in full in the bounds below.
    const std::uint64_t head = readFile(newBundle_).size() - imageSize;
    const std::uint64_t sent = server.bytesSent();
    // An eighth of the roughly 1.1 MiB image is about 145 KiB. The changed and added files take
    // about 57 KiB of that, and the rest is room for image metadata and protocol overhead.
    EXPECT_LT(sent, head + imageSize / 8) << "sent " << sent << " of an image of " << imageSize;
    // The two changed files alone are 49152 bytes, so a smaller count would mean the server's
    // traffic was not measured properly and the upper bound proved nothing.
    EXPECT_GE(sent, head + 2 * 24 * 1024);

    // Once more: nothing newer.
    const ProcessResult again = update({oldBundle_, "--from=" + server.url("app.ryx")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find(" is up to date"), std::string::npos) << again.out;
}

TEST_F(UpdateTest, TakesTheUpdateUrlFromTheBundleAndChecksWithoutChangingAnything) {
    HttpServer server;
    // The server has to run first, because its port is part of the URL packed into the bundle.
    // This replaces the bundle from SetUp, hence the new copy of its bytes and the mode set again.
    oldBundle_ = pack("app.ryx", 1, "org.example.app", {"--update-url=" + server.url("app.ryx")});
    oldBytes_ = readFile(oldBundle_);
    chmod(oldBundle_.c_str(), 0750);
    serve(server, newBundle_);
    // The launcher ignores the key: it prints the metadata as without it.
    const std::string plain = pack("plain.ryx", 1);
    const ProcessResult printed = runCommand({oldBundle_, "--print-meta"});
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.out, runCommand({plain, "--print-meta"}).out);
    // Shows that the key really is in the file; otherwise the equal metadata output above could
    // simply mean that the packer dropped it.
    EXPECT_NE(oldBytes_.find("\"updateUrl\": \"" + server.url("app.ryx") + "\""), std::string::npos);

    // The status is 0 although an update exists, so only the printed line tells that there is one.
    const ProcessResult check = update({"--check", oldBundle_});
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find("an update of " + oldBundle_ + " to version"), std::string::npos) << check.out;
    expectOldUntouched();
    EXPECT_FALSE(access((oldBundle_ + ".part").c_str(), F_OK) == 0);

    // Without --from the address comes from the bundle itself. The served bundle was packed
    // without a URL, so after this run the replaced file has none either.
    const ProcessResult result = update({oldBundle_});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(readFile(oldBundle_) == readFile(newBundle_)) << "the bundle is not the new one";
}

TEST_F(UpdateTest, AChangedServedBlockIsRefusedAndTheOldBundleStays) {
    // A byte changed in a block the old image does not hold.
    std::string served = readFile(newBundle_);
    const auto [imageOffset, imageSize] = imageOf(newBundle_);
    const auto [oldOffset, oldSize] = imageOf(oldBundle_);
    // Blocks the old image holds can be taken from it without asking the server, so a change in
    // one of those might never be seen. The loop below walks to the first block of the new image
    // that has to be fetched.
    std::set<std::string> oldBlocks;
    for (std::uint64_t at = 0; at < oldSize; at += kBlock) oldBlocks.insert(oldBytes_.substr(oldOffset + at, kBlock));
    std::uint64_t changed = 0;
    while (changed < imageSize && oldBlocks.count(served.substr(imageOffset + changed, kBlock)) != 0) changed += kBlock;
    ASSERT_LT(changed, imageSize);
    // One bit within the chosen block. If `changed` is 12288, the message must name block 3.
    served[imageOffset + changed + 100] ^= 0x20;

    HttpServer server;
    writeFile(server.root() + "/app.ryx", served);
    const ProcessResult result = update({oldBundle_, "--from=" + server.url("app.ryx")});
    // The tests tell failures apart by status: 20 for no source, 21 for a source that cannot be
    // read, 22 for a bundle that is refused and 23 for content that fails verification.
    EXPECT_EQ(result.status, 23);
    EXPECT_EQ(result.err, "cannot update " + oldBundle_ + ": block " + std::to_string(changed / kBlock) +
                              " of the new image from " + server.url("app.ryx") + " failed verification\n");
    expectOldUntouched();
}

TEST_F(UpdateTest, AKilledUpdateResumesAndFetchesOnlyWhatWasMissing) {
    // Nothing in common with the old image, so every image block is fetched;
    // the image (3.8 MiB) is larger than the head, which every run fetches.
    newBundle_ = pack("new.ryx", 2, "org.example.app", {}, 160, 500);
    HttpServer slow(ServerSettings{true, "1m"});
    serve(slow, newBundle_);
    {
        // Killed once some image blocks are in place, however long the head took
        // (a sanitizer build's launcher makes the head several times larger).
        const auto [imageOffset, imageSize] = imageOf(newBundle_);
        const std::string wanted = readFile(newBundle_);
        const std::string part = oldBundle_ + ".part";
        // Counts the blocks of the .part file that already equal the new bundle's at the same
        // offsets, and so does not depend on the file's size. A file not there yet counts as 0,
        // and a short read ends the count because nothing lies beyond it. The typed zero keeps
        // both returns of the lambda at one type.
        const auto blocksInPlace = [&] {
            const int fd = open(part.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return std::uint64_t{0};
            std::string block(kBlock, '\0');
            std::uint64_t count = 0;
            for (std::uint64_t at = 0; at + kBlock <= imageSize; at += kBlock) {
                if (pread(fd, block.data(), kBlock, static_cast<off_t>(imageOffset + at)) !=
                    static_cast<ssize_t>(kBlock)) {
                    break;
                }
                if (block.compare(0, kBlock, wanted, imageOffset + at, kBlock) == 0) ++count;
            }
            close(fd);
            return count;
        };
        Subprocess first(updateSpec({"ryx", "update", oldBundle_, "--from=" + slow.url("app.ryx")}));
        // Waits for 64 blocks, which is 256 KiB, looking every 50 ms for at least a minute before
        // giving up.
        for (int look = 0; look < 1200 && blocksInPlace() < 64; ++look) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // SIGKILL cannot be caught, so the command has no chance to tidy up or save its state. The
        // `signaled` check then proves that it had not already finished by itself.
        first.sendSignal(SIGKILL);
        EXPECT_TRUE(first.wait().signaled);
    }
    expectOldUntouched();
    const std::uint64_t firstSent = slow.bytesSent();
    ASSERT_EQ(access((oldBundle_ + ".part").c_str(), F_OK), 0);

    // A second server, so that its byte count covers the resumed run alone.
    HttpServer server;
    serve(server, newBundle_);
    const ProcessResult second = update({oldBundle_, "--from=" + server.url("app.ryx")});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(readFile(oldBundle_) == readFile(newBundle_)) << "the bundle is not the new one";
    // The second run fetched the head again and the blocks the first one lacked.
    const auto [imageOffset, imageSize] = imageOf(newBundle_);
    const std::uint64_t head = readFile(newBundle_).size() - imageSize;
    // Follows from the 64 blocks seen in place before the kill; a smaller count would leave the
    // next bound without meaning.
    EXPECT_GT(firstSent, head + 256 * 1024);
    // What the first run sent beyond the head need not be sent again. If it got 1000 KiB of a 3840
    // KiB image, the second may send the head, 2840 KiB and 64 KiB more, the slack covering blocks
    // sent but not yet stored at the kill and protocol overhead.
    EXPECT_LT(server.bytesSent(), head + imageSize - (firstSent - head) + 16 * kBlock)
        << "first run " << firstSent << ", second " << server.bytesSent();
}

TEST_F(UpdateTest, AServerWithoutRangesGivesOneCheckedWholeDownload) {
    HttpServer server(ServerSettings{false, ""});
    serve(server, newBundle_);
    const ProcessResult result = update({oldBundle_, "--from=" + server.url("app.ryx")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(readFile(oldBundle_) == readFile(newBundle_)) << "the bundle is not the new one";
    // The answer to the first request is used as the download; asking again after learning that
    // ranges are not supported would make this 2.
    EXPECT_EQ(server.requests(), 1u);

    // The same with a changed block: the whole download is checked block by block.
    oldBundle_ = pack("app.ryx", 1);
    oldBytes_ = readFile(oldBundle_);
    chmod(oldBundle_.c_str(), 0750);
    std::string served = readFile(newBundle_);
    const auto [imageOffset, imageSize] = imageOf(newBundle_);
    // Close to the image's end, so nearly everything has arrived before the changed block can be
    // noticed, and the old bundle must still be in place then.
    served[imageOffset + imageSize - 3000] ^= 1;
    writeFile(server.root() + "/app.ryx", served);
    const ProcessResult bad = update({oldBundle_, "--from=" + server.url("app.ryx")});
    EXPECT_EQ(bad.status, 23) << bad.err;
    EXPECT_NE(bad.err.find("failed verification"), std::string::npos) << bad.err;
    expectOldUntouched();
}

TEST_F(UpdateTest, SourceFailuresSayWhatAndWhereInOneLineAndLeaveTheOldBundle) {
    struct Case {
        const char* name;
        std::function<std::string(HttpServer&)> prepare;  // returns the URL
        std::string cause;
    };
    const Case cases[] = {
        {"404", [&](HttpServer& server) { return server.url("missing.ryx"); }, "HTTP status 404"},
        {"server gone",
         [&](HttpServer& server) {
             serve(server, newBundle_);
             const std::string url = server.url("app.ryx");
             // The URL is taken while the server lives, so it names a port on which nothing
             // listens any more.
             server.kill();
             return url;
         },
         "Failed to connect to 127.0.0.1 port"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        HttpServer server;
        const std::string url = test.prepare(server);
        const ProcessResult result = update({oldBundle_, "--from=" + url});
        EXPECT_EQ(result.status, 21);
        // rfind with position 0 can match only at the start, so this tests for a prefix; what
        // follows the cause, such as the port number, is left open.
        EXPECT_EQ(result.err.rfind("cannot update " + oldBundle_ + ": cannot fetch " + url + ": " + test.cause, 0), 0u)
            << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
        expectOldUntouched();
    }
}

TEST_F(UpdateTest, AnAnswerCutShortByTheServersEndLeavesOnlyCheckedBlocksForTheNextRun) {
    // Variant 3 shares all files but 5, 30 and the added one with the old bundle. It is packed
    // over new.ryx, so newBundle_ names this bundle from here on.
    const std::string unrelated = pack("new.ryx", 3, "org.example.app");
    HttpServer slow(ServerSettings{true, "200k"});
    serve(slow, unrelated);
    Subprocess run(updateSpec({"ryx", "update", oldBundle_, "--from=" + slow.url("app.ryx")}));
    // The pause must end with the download begun but not finished: the test needs both a failed
    // fetch and a .part file to read afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    slow.kill();
    const ProcessResult result = run.wait();
    EXPECT_EQ(result.status, 21) << result.err;
    EXPECT_EQ(result.err.rfind("cannot update " + oldBundle_ + ": cannot fetch " + slow.url("app.ryx") + ": ", 0), 0u)
        << result.err;
    expectOldUntouched();

    // The next run trusts nothing of what is there: a byte changed in the kept
    // file is found and fetched again.
    const std::string part = oldBundle_ + ".part";
    std::string kept = readFile(part);
    const auto [imageOffset, imageSize] = imageOf(unrelated);
    // One bit in each image block, so no kept block is right any more. If the next run took over a
    // single one unchecked, the final comparison would fail.
    for (std::uint64_t at = imageOffset; at < imageOffset + imageSize; at += kBlock) kept[at] ^= 1;
    writeFile(part, kept, 0600);
    HttpServer server;
    serve(server, unrelated);
    const ProcessResult second = update({oldBundle_, "--from=" + server.url("app.ryx")});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(readFile(oldBundle_) == readFile(unrelated)) << "the bundle is not the new one";
}

TEST_F(UpdateTest, AFileSourceNeedsNoNetwork) {
    const ProcessResult result = update({oldBundle_, "--from=" + newBundle_});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(readFile(oldBundle_) == readFile(newBundle_)) << "the bundle is not the new one";

    // The missing file gives the same status as a failed download, but the message names the path
    // and the system's reason.
    const ProcessResult missing = update({oldBundle_, "--from=" + directory_.file("nothing.ryx")});
    EXPECT_EQ(missing.status, 21);
    EXPECT_EQ(missing.err, "cannot update " + oldBundle_ + ": cannot read " + directory_.file("nothing.ryx") +
                               ": No such file or directory\n");
}

TEST_F(UpdateTest, RefusesAnotherApplicationAndABundleWithoutSource) {
    const std::string other = pack("other.ryx", 2, "org.example.other");
    const ProcessResult result = update({oldBundle_, "--from=" + other});
    EXPECT_EQ(result.status, 22);
    EXPECT_EQ(result.err, "cannot update " + oldBundle_ + ": the new bundle from " + other +
                              " is refused: it is another application (org.example.other)\n");
    expectOldUntouched();
    // A refusal must leave nothing for a later run to resume from.
    EXPECT_FALSE(access((oldBundle_ + ".part").c_str(), F_OK) == 0);

    // This bundle was packed without a URL and no --from is given, so there is nowhere to look.
    const ProcessResult noSource = update({oldBundle_});
    EXPECT_EQ(noSource.status, 20);
    expectOldUntouched();
}

TEST_F(UpdateTest, TrustMovesOnlyThroughThePublishersKeyAndARisingSequence) {
    const std::string keyA = directory_.file("a.key");
    const std::string keyB = directory_.file("b.key");
    for (const std::string& key : {keyA, keyB}) {
        const ProcessResult made = runCommand({RYX_COMMAND, "key", "new", key});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    const auto signedBy = [](const std::string& key, int sequence) {
        return std::vector<std::string>{"--sign=" + key, "--sequence=" + std::to_string(sequence)};
    };
    oldBundle_ = pack("app.ryx", 1, "org.example.app", signedBy(keyA, 10));
    oldBytes_ = readFile(oldBundle_);
    // The same key and sequence as the refused "another key" case; only the argument naming the
    // old key is added, so that alone makes the difference between refusal and update.
    std::vector<std::string> rotated = signedBy(keyB, 20);
    rotated.push_back("--rotate-from=" + keyA);

    struct Case {
        const char* name;
        std::string appId;
        std::vector<std::string> packing;
        int status;
        std::string said;  // the end of the refusal, or a part of the output
    };
    // Each case is offered to a bundle signed with key A at sequence 10. With key A, sequence 5 is
    // refused, 10 counts as up to date and 20 is installed; sequence 20 does not help an unrotated
    // key B or another application.
    const Case cases[] = {
        {"another key", "org.example.app", signedBy(keyB, 20), 22, "it is signed by another key ("},
        {"a lower sequence", "org.example.app", signedBy(keyA, 5), 22, "its sequence 5 is lower than the bundle's 10\n"},
        {"another application", "org.example.other", signedBy(keyA, 20), 22,
         "it is another application (org.example.other)\n"},
        {"unsigned", "org.example.app", {}, 22, "it is not signed\n"},
        {"the same version", "org.example.app", signedBy(keyA, 10), 0, " is up to date"},
        {"a rotation signed by the old key", "org.example.app", rotated, 0, "updated "},
        {"the same key, a higher sequence", "org.example.app", signedBy(keyA, 20), 0, "updated "},
    };
    HttpServer server;
    int index = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ++index;
        // Accepted cases replace the bundle, so each case starts again from the signed one, with
        // the mode that expectOldUntouched() looks for.
        writeFile(oldBundle_, oldBytes_, 0750);
        // The same version is the old bundle itself; the others change files.
        const std::string next = pack("next" + std::to_string(index) + ".ryx", test.status == 0 && std::string(test.said) == " is up to date" ? 1 : 2,
                                      test.appId, test.packing);
        serve(server, next);
        const ProcessResult result = update({oldBundle_, "--from=" + server.url("app.ryx")});
        EXPECT_EQ(result.status, test.status) << result.err;
        if (test.status != 0) {
            const std::string prefix =
                "cannot update " + oldBundle_ + ": the new bundle from " + server.url("app.ryx") + " is refused: ";
            EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
            // Searched anywhere after the prefix, because the text about another key goes on with
            // details that the table does not spell out.
            EXPECT_NE(result.err.find(test.said), std::string::npos) << result.err;
            expectOldUntouched();
            EXPECT_FALSE(access((oldBundle_ + ".part").c_str(), F_OK) == 0);
        } else {
            EXPECT_EQ(result.err, "");
            EXPECT_NE(result.out.find(test.said), std::string::npos) << result.out;
            EXPECT_TRUE(readFile(oldBundle_) == readFile(next)) << "the bundle is not the new one";
        }
    }
}

}  // namespace
}  // namespace ryx::test
