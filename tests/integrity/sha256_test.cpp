/*
 * Checks the SHA-256 code against published digests, against another implementation and, for the
 * compression functions, engine against engine. The parameterized tests run for the portable,
 * SHA-NI and automatic choice, and feed messages whole, in pieces or two at a time. The engine is
 * chosen through selectSha256Engine and not per Sha256 object, so the choice outlasts a test and
 * has to be set back to Auto. The last tests cover the hex text form of a digest.
 */
#include "integrity/sha256.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integrity/sha256_engine.h"
#include "support/elf_writer.h"
#include "support/subprocess.h"
#include "support/test_paths.h"

namespace ryx {
namespace {

/// Digest text of `message` fed in pieces of `piece` bytes (0: one call).
std::string hashText(std::string_view message, std::size_t piece = 0) {
    Sha256 hash;
    // A step of 0 would never end the loop below, so 0 is free to mean one call.
    if (piece == 0) {
        hash.update(message.data(), message.size());
    } else {
        // The last piece is shortened to what is left. An empty message makes no update call at
        // all, which also covers finish on an untouched context.
        for (std::size_t at = 0; at < message.size(); at += piece) {
            hash.update(message.data() + at, std::min(piece, message.size() - at));
        }
    }
    Sha256Digest digest;
    hash.finish(digest);
    return toHexDigest(digest);
}

// Takes two digits per byte, so "0aff" gives 2 bytes; a single digit left at the end is dropped.
// stoi throws on a pair that does not start with a number.
std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

struct Vector {
    std::string name;
    std::string message;
    std::string digest;
};

std::string shortMessagesPath() { return test::testDataDir() + "/sha256-shortmsg.rsp"; }

/// The CAVS short-message vectors (Len in bits, Msg and MD in hex).
std::vector<Vector> loadShortMessages() {
    // A file that cannot be opened yields no lines and so an empty result. The caller's check on
    // the count turns that into a failure.
    std::ifstream in(shortMessagesPath());
    std::vector<Vector> vectors;
    std::string line;
    std::size_t bits = 0;
    std::string message;
    while (std::getline(in, line)) {
        // With CRLF line ends getline leaves the '\r', which would become part of the expected
        // digest.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("Len = ", 0) == 0) {
            // Len and Msg are remembered until the MD line that completes the vector, so the three
            // must come in this order.
            bits = std::stoul(line.substr(6));
        } else if (line.rfind("Msg = ", 0) == 0) {
            // These files write the empty message as "Msg = 00". Without the check on the length
            // it would be hashed as one zero byte.
            message = bits == 0 ? std::string() : fromHex(line.substr(6));
        } else if (line.rfind("MD = ", 0) == 0) {
            vectors.push_back({"Len = " + std::to_string(bits), message, line.substr(5)});
        }
    }
    return vectors;
}

// Padding adds one marker byte and an 8-byte length. 55 + 9 = 64 still fits in one block, while 56
// + 9 = 65 needs a second.
const Vector kKnownVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
     "nopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"one million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // Around the length that decides between one and two final blocks.
    {"55 bytes", std::string(55, 'a'),
     "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"56 bytes", std::string(56, 'a'),
     "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {"63 bytes", std::string(63, 'a'),
     "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {"64 bytes", std::string(64, 'a'),
     "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {"65 bytes", std::string(65, 'a'),
     "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
};

/// Runs each test once per compression engine.
class Sha256EngineTest : public testing::TestWithParam<Sha256Engine> {
protected:
    void SetUp() override {
        // Skipping here also skips the test body. The message says so loudly because a run without
        // these cases would otherwise look complete.
        if (GetParam() == Sha256Engine::ShaNi && !sha256ShaNiAvailable()) {
            GTEST_SKIP() << "this CPU has no SHA extensions: the SHA-NI path is NOT tested";
        }
        // Fatal on purpose: if the choice were refused, the body would run on another engine and
        // could pass without testing this one.
        ASSERT_TRUE(selectSha256Engine(GetParam()));
    }
    // GoogleTest calls this after a skip or a failure too, so the next test does not inherit the
    // engine.
    void TearDown() override { selectSha256Engine(Sha256Engine::Auto); }
};

TEST_P(Sha256EngineTest, KnownVectorsWhateverTheSplit) {
    for (const Vector& v : kKnownVectors) {
        SCOPED_TRACE(v.name);
        // The sizes surround the 64-byte block. Pieces of 63 leave the first block one byte short,
        // so the second call completes it and starts another with 62 bytes; pieces of 65 carry one
        // byte over; single bytes fill each block step by step.
        EXPECT_EQ(hashText(v.message), v.digest);
        EXPECT_EQ(hashText(v.message, 1), v.digest);
        EXPECT_EQ(hashText(v.message, 63), v.digest);
        EXPECT_EQ(hashText(v.message, 64), v.digest);
        EXPECT_EQ(hashText(v.message, 65), v.digest);
    }
}

TEST_P(Sha256EngineTest, CavsShortMessages) {
    const std::vector<Vector> vectors = loadShortMessages();
    // The file covers 0 to 64 bytes in steps of one, which makes 65 vectors. A missing or cut file
    // stops the test here instead of passing with fewer.
    ASSERT_EQ(vectors.size(), 65u) << "could not read " << shortMessagesPath();
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(hashText(v.message), v.digest);
        EXPECT_EQ(hashText(v.message, 1), v.digest);
    }
}

TEST_P(Sha256EngineTest, RandomMessagesAndSplitsMatchOpenssl) {
    const unsigned seed = std::random_device{}();
    // The seed differs from run to run, so a failure can be repeated only with the value printed
    // here.
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);

    // Fixed lengths make sure that the empty message, one byte, one block and 1 MiB are in each
    // run. The other 36 are drawn from 0 to 20000.
    std::vector<std::size_t> lengths = {0, 1, 64, 1 << 20};
    std::uniform_int_distribution<std::size_t> anyLength(0, 20000);
    while (lengths.size() < 40) {
        lengths.push_back(anyLength(random));
    }

    // Keeps the temporary files alive until the command below has read them.
    std::vector<std::unique_ptr<test::TempFile>> files;
    std::vector<std::string> ours;
    std::string paths;
    for (const std::size_t length : lengths) {
        std::string message(length, '\0');
        for (char& c : message) {
            c = static_cast<char>(random() & 0xFF);
        }
        // Feed the message in pieces of random sizes, zero included.
        Sha256 hash;
        std::size_t at = 0;
        while (at < message.size()) {
            // The upper bound is the smaller of 300 and what is left, so a piece cannot run past
            // the end. A piece of 0 makes no progress, and the loop just draws again.
            std::uniform_int_distribution<std::size_t> pieceSize(0, std::min<std::size_t>(300, message.size() - at));
            const std::size_t piece = pieceSize(random);
            hash.update(message.data() + at, piece);
            at += piece;
        }
        Sha256Digest digest;
        hash.finish(digest);
        ours.push_back(toHexDigest(digest));
        files.push_back(std::make_unique<test::TempFile>(message, "ryx-sha256"));
        paths += " " + files.back()->path();
    }

    // The independent implementation: openssl, or Python's hashlib where the
    // openssl program is not installed; both print "<digest> *<path>" lines.
    const std::string command =
        "if command -v openssl >/dev/null; then openssl dgst -sha256 -r" + paths +
        "; else python3 -c 'import hashlib, sys\n"
        "for p in sys.argv[1:]: print(hashlib.sha256(open(p, \"rb\").read()).hexdigest(), \"*\" + p)'" +
        paths + "; fi";
    // The paths stand unquoted in the command, so they must hold no blanks or shell characters.
    // The line break in the Python program is needed because a `for` statement cannot follow
    // another one after a semicolon.
    const test::ProcessResult openssl = test::runShell(command);
    ASSERT_EQ(openssl.status, 0) << openssl.err;
    std::istringstream lines(openssl.out);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "message of " << lengths[i] << " bytes");
        std::string theirs;
        std::string rest;
        // Both programs print their lines in the order of the paths, so line i belongs to message
        // i. `rest` takes the "*<path>" word so that the next read starts at a digest.
        ASSERT_TRUE(lines >> theirs >> rest);
        EXPECT_EQ(ours[i], theirs);
    }
}

TEST_P(Sha256EngineTest, PairsGiveWhatEachMessageGivesAlone) {
    // The known vectors paired with themselves: both lanes must give the
    // published digest.
    for (const Vector& v : kKnownVectors) {
        SCOPED_TRACE(v.name);
        Sha256Digest first;
        Sha256Digest second;
        // Both lanes read the same buffer but write to separate digests, so a lane that is wrong
        // by itself shows up here. Lanes that are swapped do not, which is what the second half is
        // for.
        sha256Pair(v.message.data(), v.message.data(), v.message.size(), first, second);
        EXPECT_EQ(toHexDigest(first), v.digest);
        EXPECT_EQ(toHexDigest(second), v.digest);
    }
    // Different messages of each length around the block and padding bounds,
    // and a verity block: neither lane's bytes may leak into the other's.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    // 119 + 9 = 128 fills two blocks exactly, as 55 does one, while 128 bytes need a third block
    // for the padding alone.
    for (const std::size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 128, 4096, 4097, 65536}) {
        SCOPED_TRACE(testing::Message() << "messages of " << length << " bytes");
        std::string first(length, '\0');
        std::string second(length, '\0');
        for (char& c : first) c = static_cast<char>(random() & 0xFF);
        // Drawn separately from the first message, so for any length but 0 swapped or mixed lanes
        // are all but certain to give a wrong digest.
        for (char& c : second) c = static_cast<char>(random() & 0xFF);
        Sha256Digest firstDigest;
        Sha256Digest secondDigest;
        sha256Pair(first.data(), second.data(), length, firstDigest, secondDigest);
        EXPECT_EQ(toHexDigest(firstDigest), digestTextOf(first));
        EXPECT_EQ(toHexDigest(secondDigest), digestTextOf(second));
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, Sha256EngineTest,
                         testing::Values(Sha256Engine::Portable, Sha256Engine::ShaNi,
                                         Sha256Engine::Auto),
                         [](const testing::TestParamInfo<Sha256Engine>& engine) {
                             // GoogleTest wants names of letters, digits and underscores that
                             // differ within the suite. A value not listed here would also be
                             // called "Auto" and clash with the real one.
                             switch (engine.param) {
                                 case Sha256Engine::Portable:
                                     return "Portable";
                                 case Sha256Engine::ShaNi:
                                     return "ShaNi";
                                 case Sha256Engine::Auto:
                                     break;
                             }
                             return "Auto";
                         });

TEST(Sha256EngineSelectionTest, AutoPrefersShaNiWhereAvailable) {
    ASSERT_TRUE(selectSha256Engine(Sha256Engine::Auto));
    EXPECT_EQ(activeSha256Engine(),
              sha256ShaNiAvailable() ? Sha256Engine::ShaNi : Sha256Engine::Portable);
    ASSERT_TRUE(selectSha256Engine(Sha256Engine::Portable));
    // An explicit choice must win even on a CPU where Auto would take SHA-NI.
    EXPECT_EQ(activeSha256Engine(), Sha256Engine::Portable);
    selectSha256Engine(Sha256Engine::Auto);
}

TEST(Sha256EngineSelectionTest, BothEnginesAgreeOnLargeInputs) {
    // The compression functions are called directly below, without the selection that would refuse
    // SHA-NI, and its instructions would fault on a CPU that lacks them.
    if (!sha256ShaNiAvailable()) {
        GTEST_SKIP() << "this CPU has no SHA extensions";
    }
    // A fixed seed, so the data are the same in each run.
    std::mt19937 random(7);
    std::vector<std::uint8_t> data(64 * 4099);
    for (std::uint8_t& byte : data) {
        byte = static_cast<std::uint8_t>(random());
    }
    for (const std::size_t blocks : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4099}}) {
        SCOPED_TRACE(blocks);
        // Both functions update the state in place, so each block count starts from fresh copies.
        // The values are not the SHA-256 start values; the engines just have to agree from the
        // same state.
        std::uint32_t portable[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::uint32_t accelerated[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        sha256CompressPortable(portable, data.data(), blocks);
        sha256CompressShaNi(accelerated, data.data(), blocks);
        EXPECT_TRUE(std::equal(portable, portable + 8, accelerated));
    }
}

TEST(DigestTextTest, ToHexDigestWritesTwoLowerCaseDigitsPerByte) {
    Sha256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // Index 4 gives 0x20 and index 31 gives 248 = 0xf8, so the product still fits in a byte.
        digest[i] = static_cast<std::uint8_t>(i * 8);
    }
    // These four replace the pattern with telling cases: a leading zero that must not be lost, two
    // letters, a zero byte and two digits whose order matters.
    digest[0] = 0x0a;
    digest[1] = 0xff;
    digest[2] = 0x00;
    digest[3] = 0xab;
    const std::string text = toHexDigest(digest);
    EXPECT_EQ(text, "0aff00ab20283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8");
    EXPECT_TRUE(isValidDigestText(text));
}

TEST(DigestTextTest, IsValidDigestTextAcceptsOnlyLowerCaseHexOf64) {
    const std::string valid = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // Changes one character of a valid text and keeps its length of 64, so the character alone
    // decides the result.
    auto withCharAt = [&](std::size_t position, char c) {
        std::string text = valid;
        text[position] = c;
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // The NUL sits inside a std::string that still counts 64 characters, so the length does not
    // give it away. '\xe9' is negative where char is signed, which matters to a check that
    // compares or indexes by character value.
    const Case cases[] = {
        {"all digit kinds", valid, true},
        {"all zeros", std::string(64, '0'), true},
        {"all f", std::string(64, 'f'), true},
        {"one upper-case letter", withCharAt(10, 'A'), false},
        {"upper-case F at the end", withCharAt(63, 'F'), false},
        {"letter g", withCharAt(5, 'g'), false},
        {"space", withCharAt(0, ' '), false},
        {"NUL", withCharAt(30, '\0'), false},
        {"byte above 127", withCharAt(31, '\xe9'), false},
        {"63 characters", valid.substr(1), false},
        {"65 characters", valid + "0", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidDigestText(c.text), c.valid);
    }
}

}  // namespace
}  // namespace ryx
