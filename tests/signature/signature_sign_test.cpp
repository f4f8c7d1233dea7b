// Signing: keys and their faults, signing a packed bundle in place, the
// statement that stock OpenSSL checks, and signed bundles run by the launcher.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "signature/signature_fixture.h"
#include "support/test_files.h"
#include "support/test_paths.h"

namespace ryx::test {
namespace {

class SignatureSignTest : public SignatureFixture {
protected:
    bool mounts() const override { return false; }
};

TEST_F(SignatureSignTest, KeyNewMakesAPrivateKeyOnlyTheUserReadsAndNeverOverwrites) {
    const std::string k1 = key("k1");
    struct stat status {};
    ASSERT_EQ(::stat(k1.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((k1 + ".pub").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    const std::string privateText = readFile(k1);
    EXPECT_EQ(privateText.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    // OpenSSL reads both and agrees on the public key.
    const ProcessResult derived = runCommand({"openssl", "pkey", "-in", k1, "-pubout"});
    EXPECT_EQ(derived.out, readFile(k1 + ".pub"));

    for (const std::string& existing : {k1, k1 + ".pub"}) {
        SCOPED_TRACE(existing);
        const std::string target = existing == k1 ? k1 : temp("keys/other");
        if (existing != k1) writeFile(target + ".pub", "taken\n");
        const ProcessResult again = ryx({"key", "new", target});
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.err, "ryx: cannot make key \"" + (existing == k1 ? k1 : target + ".pub") + "\": File exists\n");
    }
    EXPECT_TRUE(readFile(k1) == privateText);
    EXPECT_FALSE(std::filesystem::exists(temp("keys/other")));
}

TEST_F(SignatureSignTest, KeyFaultsGetOneLineAndAStatusEach) {
    const std::string k1 = key("k1");
    const std::string bundle = packApp("", 0);
    const std::string keys = temp("keys/");
    ASSERT_EQ(runCommand({"openssl", "genpkey", "-algorithm", "ed25519", "-out", keys + "openssl"}).status, 0);
    ::chmod((keys + "openssl").c_str(), 0600);
    ASSERT_EQ(runCommand({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", keys + "rsa"}).status, 0);
    ::chmod((keys + "rsa").c_str(), 0600);
    ASSERT_EQ(runCommand({"openssl", "genpkey", "-algorithm", "ed25519", "-aes256", "-pass", "pass:x", "-out", keys + "encrypted"}).status, 0);
    writeFile(keys + "garbage", "not a key\n", 0600);
    writeFile(keys + "public", readFile(k1 + ".pub"), 0600);
    writeFile(keys + "group", readFile(k1), 0640);
    writeFile(keys + "world", readFile(k1), 0604);
    ::mkdir((keys + "directory").c_str(), 0700);
    struct Case {
        std::string key;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {keys + "missing", 11, "cannot read private key \"" + keys + "missing\": No such file or directory"},
        {keys + "directory", 11, "private key \"" + keys + "directory\" is not a regular file"},
        {keys + "public", 12, "private key \"" + keys + "public\" is a public key; the private key is needed"},
        {keys + "rsa", 12, "private key \"" + keys + "rsa\" is an RSA key; an Ed25519 key is needed"},
        {keys + "garbage", 12, "private key \"" + keys + "garbage\" is not a PEM private key"},
        {keys + "encrypted", 12, "private key \"" + keys + "encrypted\" is encrypted with a pass phrase, which is not supported"},
        {keys + "group", 13, "private key \"" + keys + "group\" is open to other users (mode 0640); make it 0600"},
        {keys + "world", 13, "private key \"" + keys + "world\" is open to other users (mode 0604); make it 0600"},
        {keys + "openssl", 0, ""},
    };
    const std::string original = readFile(bundle);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const ProcessResult signedBundle = ryx({"sign", "--key=" + c.key, "--sequence=1", bundle});
        EXPECT_EQ(signedBundle.status, c.status) << signedBundle.err;
        if (c.status == 0) continue;
        EXPECT_EQ(signedBundle.err, "ryx: " + c.message + "\n");
        EXPECT_EQ(signedBundle.out, "");
        EXPECT_TRUE(readFile(bundle) == original) << "a failed signing leaves the bundle alone";
        // The packer refuses the same keys, before it packs anything.
        BundleSpec recipe;
        recipe.tree = {{"loader", TreeEntry::executable("#!/bin/sh\n")}};
        recipe.outputPath = temp("packed");
        recipe.extraArguments = {"--sign=" + c.key};
        const ProcessResult packed = runPacker(recipe);
        EXPECT_EQ(packed.status, 1);
        EXPECT_EQ(packed.err, "ryx-pack: " + c.message + "\n");
        EXPECT_FALSE(std::filesystem::exists(recipe.outputPath));
    }
    // A public key is what verify takes; a private one is refused there.
    const ProcessResult verified = ryx({"verify", "--key=" + k1, bundle});
    EXPECT_EQ(verified.status, 12);
    EXPECT_EQ(verified.err, "ryx: public key \"" + k1 + "\" is a private key; give the public one (" + k1 + ".pub)\n");
}

TEST_F(SignatureSignTest, ResigningInPlaceMovesNoByteOfTheImageTreeOrMetadata) {
    const std::string k1 = key("k1");
    const std::string k2 = key("k2");
    const std::string bundle = packApp("", 0);
    std::filesystem::permissions(bundle, std::filesystem::perms(0750));
    const std::string unsignedBytes = readFile(bundle);
    const Elf64_Shdr meta = sectionOf(bundle, "tarnwick.meta");
    const std::vector<std::string> parts = {"tarnwick.bundle", "tarnwick.verity", "tarnwick.meta"};
    std::vector<Elf64_Shdr> before;
    for (const std::string& part : parts) before.push_back(sectionOf(bundle, part));

    const std::vector<std::vector<std::string>> signings = {
        {"--key=" + k1, "--sequence=5"},
        {"--key=" + k2, "--sequence=6", "--rotate-from=" + k1},
        {"--key=" + k2, "--sequence=123456789012"},
        {"--key=" + k1, "--sequence=7"},
    };
    for (const std::vector<std::string>& signing : signings) {
        SCOPED_TRACE(signing[0] + " " + signing[1]);
        std::vector<std::string> args = {"sign"};
        args.insert(args.end(), signing.begin(), signing.end());
        args.push_back(bundle);
        const ProcessResult result = ryx(args);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string bytes = readFile(bundle);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const Elf64_Shdr after = sectionOf(bundle, parts[i]);
            EXPECT_EQ(after.sh_offset, before[i].sh_offset) << parts[i];
            EXPECT_EQ(after.sh_size, before[i].sh_size) << parts[i];
        }
        // Everything up to the end of the metadata but the ELF header's table fields is as packed.
        EXPECT_EQ(bytes.substr(64, meta.sh_offset + meta.sh_size - 64),
                  unsignedBytes.substr(64, meta.sh_offset + meta.sh_size - 64));
        EXPECT_EQ(std::filesystem::status(bundle).permissions(), std::filesystem::perms(0750));
        const ProcessResult verified = ryx({"verify", "--key=" + signing[0].substr(6) + ".pub", bundle});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        EXPECT_NE(verified.out.find("sequence: " + signing[1].substr(11) + "\n"), std::string::npos);
    }
    // Re-signing with k2 kept its rotation record; with k1 it was dropped.
    EXPECT_EQ(ryx({"verify", "--key=" + k1 + ".pub", bundle}).status, 0);
    EXPECT_EQ(std::count_if(std::filesystem::directory_iterator(temp(".")), {},
                            [](const auto& entry) { return entry.path().filename().string().find("bundle-1.") == 0 &&
                                                           entry.path().filename().string().find(".meta.json") == std::string::npos &&
                                                           entry.path().filename().string().find(".root") == std::string::npos; }),
              0) << "no temporary file is left beside the bundle";
}

TEST_F(SignatureSignTest, StockOpensslChecksThePrintedStatementWithTheSignatureBytes) {
    const std::string k1 = key("k1");
    const std::string bundle = packApp(k1, 42);
    const ProcessResult statement = ryx({"verify", "--statement", bundle});
    ASSERT_EQ(statement.status, 0) << statement.err;
    EXPECT_EQ(statement.out.rfind("ryx-statement-1\nid: org.example.app\nversion: 1.0.0\nchannel: main\nsequence: 42\nkey: " +
                                      fingerprint("k1") + "\nmeta: ", 0), 0u) << statement.out;
    writeFile(temp("statement"), statement.out);
    writeFile(temp("changed"), std::string(statement.out).replace(statement.out.find("42"), 2, "43"));
    // The signature's 64 bytes at offset 48 of the section, taken out with binutils and dd.
    const ProcessResult dumped = runShell("objcopy --dump-section tarnwick.signature=" + temp("section") + " " + bundle +
                                          " " + temp("objcopy-out") + " && dd if=" + temp("section") + " of=" +
                                          temp("signature") + " bs=1 skip=48 count=64 status=none");
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    auto opensslVerify = [&](const std::string& file) {
        return runCommand({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", k1 + ".pub", "-in", file,
                           "-sigfile", temp("signature")});
    };
    const ProcessResult good = opensslVerify(temp("statement"));
    EXPECT_EQ(good.status, 0) << good.out << good.err;
    EXPECT_EQ(good.out, "Signature Verified Successfully\n");
    const ProcessResult bad = opensslVerify(temp("changed"));
    EXPECT_NE(bad.status, 0);
    EXPECT_EQ(bad.out, "Signature Verification Failure\n");

    const ProcessResult notSigned = ryx({"verify", "--statement", packApp("", 0)});
    EXPECT_EQ(notSigned.status, 3);
    EXPECT_NE(notSigned.err.find("is not signed"), std::string::npos);
}

TEST_F(SignatureSignTest, TheDefaultSequenceIsSourceDateEpochElseTheTime) {
    const std::string k1 = key("k1");
    BundleSpec recipe;
    recipe.tree = {{"loader", TreeEntry::executable("#!/bin/sh\n")}};
    recipe.outputPath = temp("epoch");
    recipe.extraArguments = {"--sign=" + k1};
    ProcessSpec packer;
    packer.program = packerPath();
    packer.args = packerArguments(recipe);
    packer.env = {{"SOURCE_DATE_EPOCH", "1700000000"}};
    ASSERT_EQ(runProcess(packer).status, 0);
    EXPECT_NE(ryx({"verify", "--statement", recipe.outputPath}).out.find("\nsequence: 1700000000\n"), std::string::npos);
    packer.env = {{"SOURCE_DATE_EPOCH", std::nullopt}};
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    ASSERT_EQ(runProcess(packer).status, 0);
    const std::string text = ryx({"verify", "--statement", recipe.outputPath}).out;
    const std::uint64_t sequence = std::stoull(text.substr(text.find("\nsequence: ") + 11));
    EXPECT_GE(sequence, before);
    EXPECT_LE(sequence, before + 60);
    packer.env = {{"SOURCE_DATE_EPOCH", "soon"}};
    const ProcessResult refused = runProcess(packer);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "ryx-pack: SOURCE_DATE_EPOCH \"soon\" is not a number of seconds\n");
}

/// Signed bundles run, print, extract and mount as unsigned ones do.
class SignedLaunchTest : public SignatureFixture, public ::testing::WithParamInterface<User> {
protected:
    User user() const override { return GetParam(); }
};

TEST_P(SignedLaunchTest, ASignedBundleBehavesAsTheSameUnsignedOne) {
    const std::string unsignedBundle = packApp("", 0);
    const std::string signedBundle = temp("signed");
    std::filesystem::copy_file(unsignedBundle, signedBundle);
    ASSERT_EQ(ryx({"sign", "--key=" + key("k1"), "--sequence=1", signedBundle}).status, 0);
    ASSERT_EQ(::chmod(tempRoot().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(signedBundle.c_str(), 0755), 0);

    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--print-meta"}}) {
        const ProcessResult plain = runLauncher(unsignedBundle, args);
        const ProcessResult withSignature = runLauncher(signedBundle, args);
        EXPECT_EQ(withSignature.status, 0) << withSignature.err;
        EXPECT_EQ(withSignature.out, plain.out);
        EXPECT_EQ(withSignature.err, plain.err);
    }
    EXPECT_EQ(runLauncher(signedBundle, {}).out, kHelloText);

    const std::string extracted = makeUserDirectory("extracted");
    const ProcessResult extract = runLauncher(signedBundle, {"--extract=" + extracted + "/tree"});
    EXPECT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(readFile(extracted + "/tree/hello.txt"), kHelloText);

    const std::string mountPoint = makeUserDirectory("mnt");
    Subprocess mounted(launcherSpec(signedBundle, {"--mount=" + mountPoint}));
    ASSERT_TRUE(waitForMount(mounted, mountPoint)) << mounted.currentErr();
    EXPECT_EQ(readAsUser(mountPoint + "/hello.txt"), kHelloText);
    mounted.sendSignal(SIGINT);
    EXPECT_EQ(mounted.wait().status, 130);
    EXPECT_FALSE(isMountPoint(mountPoint));
}

TEST_P(SignedLaunchTest, AChangedImageBlockPassesThePlainCheckButNotFullOrARunThatReadsIt) {
    const std::string k1 = key("k1");
    const std::string bundle = packApp(k1, 1);
    const std::string changed = temp("changed");
    const std::uint64_t hello = readFile(bundle).find(kHelloText, sectionOf(bundle, "tarnwick.bundle").sh_offset);
    copyWithChangedByte(bundle, changed, hello + 3);
    EXPECT_EQ(ryx({"verify", "--key=" + k1 + ".pub", changed}).status, 0) << "the plain check reads no image block";
    const ProcessResult full = ryx({"verify", "--full", "--key=" + k1 + ".pub", changed});
    EXPECT_EQ(full.status, 7);
    EXPECT_NE(full.err.find("does not match the tree"), std::string::npos) << full.err;
    const ProcessResult run = runLauncher(changed, {});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("failed verification"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find(kHelloText), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Users, SignedLaunchTest, ::testing::Values(User::Root, User::Nobody), userName);

}  // namespace
}  // namespace ryx::test
