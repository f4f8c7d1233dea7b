// Which signed bundles `ryx verify` trusts: pins on first use, rotation,
// rollback, given keys, and the trust file it keeps.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "signature/signature_fixture.h"
#include "support/test_files.h"
#include "support/test_paths.h"

namespace ryx::test {
namespace {

// Runs `ryx verify` and `ryx trust` on freshly packed bundles and checks the exit status, the
// verdict text and the trust file after them. The tests share the fixture's keys, its packer and
// one trust file, so the order of the steps matters: a verification that succeeds without a given
// key can pin a key or raise the recorded sequence, and later steps rely on that. The verdict
// helper reduces a run to its last verdict, so that a case fits on one line.
class SignatureTrustTest : public SignatureFixture {
protected:
    bool mounts() const override { return false; }

    /// The verdict line of `ryx verify BUNDLE`, after checking the status.
    std::string verdict(const std::string& bundle, int status, const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {"verify"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(bundle);
        const ProcessResult result = ryx(args);
        EXPECT_EQ(result.status, status) << result.out << result.err;
        // The last match counts, and the length stops one short of the end to drop the final
        // newline. Without a verdict the whole output comes back, so the failed comparison shows
        // what was printed.
        const std::size_t at = result.out.rfind("verdict: ");
        return at == std::string::npos ? result.out : result.out.substr(at, result.out.size() - at - 1);
    }
};

TEST_F(SignatureTrustTest, TrustOnFirstUseFollowsRotationAndRefusesRollbackAndOtherKeys) {
    const std::string k1 = key("k1");
    const std::string k2 = key("k2");
    // With no pin for the application, an unsigned bundle ends with 3 and creates no trust file;
    // once a pin exists, the same lack of a signature ends with 6.
    const std::string unsignedOther = packApp("", 0, "org.example.other");
    EXPECT_EQ(verdict(unsignedOther, 3), "verdict: not trusted (unsigned)");
    EXPECT_FALSE(std::filesystem::exists(trustFile()));

    EXPECT_EQ(verdict(packApp(k1, 10), 0), "verdict: trusted (first use: key pinned for org.example.app)");
    struct stat status {};
    ASSERT_EQ(::stat(trustFile().c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits,
    // so none beyond owner read and write may be set.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Accepting 11 also raises the recorded sequence from 10, which the rollback check below
    // depends on.
    EXPECT_EQ(verdict(packApp(k1, 11), 0), "verdict: trusted (pinned key)");

    // Refusals leave the trust file as it was.
    const std::string pinned = readFile(trustFile());
    // Sequence 12 is above the recorded 11, so only the key can be the reason for this refusal.
    EXPECT_EQ(verdict(packApp(k2, 12), 4), "verdict: refused (signed by another key than the one pinned for org.example.app)");
    EXPECT_EQ(verdict(packApp(k1, 9), 5), "verdict: refused (rollback: sequence 9 is lower than 11)");
    EXPECT_EQ(verdict(packApp("", 0), 6), "verdict: refused (unsigned, but org.example.app is pinned to a key)");
    EXPECT_EQ(readFile(trustFile()), pinned);

    // The old key hands the application over: the pin moves, and the old key is refused from then on.
    const std::string rotated = packApp(k2, 12, "org.example.app", {"--rotate-from=" + k1});
    EXPECT_EQ(verdict(rotated, 0), "verdict: trusted (key rotated from the pinned one: pin moved)");
    // The same bundle again: a sequence equal to the recorded 12 is no rollback, and its signer is
    // now the pinned key.
    EXPECT_EQ(verdict(rotated, 0), "verdict: trusted (pinned key)");
    EXPECT_EQ(verdict(packApp(k1, 13), 4), "verdict: refused (signed by another key than the one pinned for org.example.app)");
    // The rotation record gives no way round the sequence check: 11 is still below 12.
    EXPECT_EQ(verdict(packApp(k2, 11, "org.example.app", {"--rotate-from=" + k1}), 5),
              "verdict: refused (rollback: sequence 11 is lower than 12)");
    // A record made for another application hands nothing over here.
    const std::string otherApp = packApp(k1, 1, "org.example.other");
    EXPECT_EQ(verdict(otherApp, 0), "verdict: trusted (first use: key pinned for org.example.other)");

    const ProcessResult listed = ryx({"trust", "list"});
    EXPECT_EQ(listed.status, 0);
    const std::string time = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n";
    // The match must cover the whole output: exactly two rows, with the moved pin at k2 and 12.
    EXPECT_TRUE(std::regex_match(listed.out, std::regex("org\\.example\\.app\t" + fingerprint("k2") + "\t12\t" + time +
                                                        "org\\.example\\.other\t" + fingerprint("k1") + "\t1\t" + time)))
        << listed.out;
    // Whatever precedes the first row in the file is skipped; from there on, the listing equals
    // the file byte for byte.
    EXPECT_EQ(readFile(trustFile()).substr(readFile(trustFile()).find("org.example.app")), listed.out);

    const ProcessResult forgot = ryx({"trust", "forget", "org.example.app"});
    EXPECT_EQ(forgot.status, 0) << forgot.err;
    EXPECT_EQ(forgot.out, "forgot the key pinned for org.example.app\n");
    EXPECT_EQ(ryx({"trust", "forget", "org.example.app"}).err, "ryx: no key is pinned for org.example.app\n");
    EXPECT_EQ(ryx({"trust", "forget", "org.example.app"}).status, 14);
    // Sequence 1 passes although 12 was recorded before: forgetting drops the sequence along with
    // the key.
    EXPECT_EQ(verdict(packApp(k1, 1), 0), "verdict: trusted (first use: key pinned for org.example.app)");
}

TEST_F(SignatureTrustTest, AGivenKeyTrustsItselfAndTheKeyItRotatedToAndLeavesThePinsAlone) {
    const std::string k1 = key("k1");
    const std::string k2 = key("k2");
    const std::string k3 = key("k3");
    const std::string byK1 = packApp(k1, 1);
    EXPECT_EQ(verdict(byK1, 0, {"--key=" + k1 + ".pub"}), "verdict: trusted (signed by the given key)");
    EXPECT_EQ(verdict(byK1, 4, {"--key=" + k2 + ".pub"}), "verdict: refused (signed by another key than the given one)");
    const std::string rotated = packApp(k2, 2, "org.example.app", {"--rotate-from=" + k1});
    // The given k1 did not sign this bundle; the rotation record inside it links k1 to the signer
    // k2. The unrelated k3 below gets no such link.
    EXPECT_EQ(verdict(rotated, 0, {"--key=" + k1 + ".pub"}), "verdict: trusted (signed by a key that the given key rotated to)");
    EXPECT_EQ(verdict(rotated, 0, {"--key=" + k2 + ".pub"}), "verdict: trusted (signed by the given key)");
    EXPECT_EQ(verdict(rotated, 4, {"--key=" + k3 + ".pub"}), "verdict: refused (signed by another key than the given one)");
    EXPECT_EQ(verdict(packApp("", 0), 3, {"--key=" + k1 + ".pub"}), "verdict: not trusted (unsigned)");
    // Even the accepted bundles above pinned nothing, since a given key decides without the trust
    // file.
    EXPECT_FALSE(std::filesystem::exists(trustFile()));
}

TEST_F(SignatureTrustTest, AMalformedTrustFileIsReportedAndKeptAsItIs) {
    const std::string bundle = packApp(key("k1"), 1);
    writeFile(trustFile(), "org.example.app\tnot-a-fingerprint\t1\tnever\n", 0600);
    // Run directly, because the failure is reported on standard error and not as a verdict; its
    // status 1 differs from every verdict status used above.
    const ProcessResult result = ryx({"verify", bundle});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ryx: the trust file \"" + trustFile() + "\" is malformed at line 1\n");
    EXPECT_EQ(readFile(trustFile()), "org.example.app\tnot-a-fingerprint\t1\tnever\n");
}

}  // namespace
}  // namespace ryx::test
