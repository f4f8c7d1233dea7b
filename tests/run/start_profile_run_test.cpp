// Start profiles through real mounts: the first start of an image is recorded by
// its server, and the next fresh mount of it reads the same ahead of the loader.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/image_tree_fixture.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace ryx::test {
namespace {

namespace fs = std::filesystem;

class StartProfileRunTest : public ImageTreeFixture, public ::testing::WithParamInterface<User> {
protected:
    User user() const override { return GetParam(); }

    /// The image's profile, once its server has written it as it ended (the run
    /// may end first); "" when none came within 5 s.
    std::string waitForProfile() const {
        const std::string directory = cacheDirectory() + "/tarnwick/RYX/starts";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            for (const std::string& name : directoryEntries(directory)) {
                if (name.find('.') == std::string::npos) return directory + "/" + name;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return {};
    }
};

/// The bytes of `path`'s reads in a profile's text.
std::uint64_t bytesReadOf(const std::string& text, const std::string& path) {
    std::istringstream lines(text);
    std::string line;
    std::uint64_t total = 0;
    while (std::getline(lines, line)) {
        const std::size_t first = line.find('\t');
        const std::size_t second = line.find('\t', first + 1);
        if (second != std::string::npos && line.substr(second + 1) == path) {
            total += std::stoull(line.substr(first + 1, second - first - 1));
        }
    }
    return total;
}

TEST_P(StartProfileRunTest, TheFirstStartIsReadAheadOnTheNextFreshMount) {
    std::error_code ec;
    fs::copy_file(RYX_CACHE_PROBE, image("loader"), ec);
    ASSERT_FALSE(ec) << ec.message();
    addAppFiles();
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    writeImageFile("data.bin", data);
    makeImageSymlink("link", ".");
    const std::string bundle = pack();

    const ProcessResult first = runLauncher(bundle, {"--", "read", "data.bin"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "read 1048576 bytes\n");
    const std::string profile = waitForProfile();
    ASSERT_FALSE(profile.empty()) << "no start profile";
    const std::string recorded = readFileOrEmpty(profile);
    EXPECT_EQ(recorded.rfind("ryx-start 1\n0\t", 0), 0u) << recorded;
    EXPECT_GT(bytesReadOf(recorded, "loader"), 0u) << recorded;
    EXPECT_EQ(bytesReadOf(recorded, "data.bin"), data.size()) << recorded;

    // What names nothing below the image root, or goes through a link, is
    // passed over; the rest is still read.
    const std::string appended = "0\t4096\t../../../../etc/passwd\n0\t4096\tlink/data.bin\nnot a line\n";
    std::ofstream(profile, std::ios::app) << appended;

    // The loader only waits for data.bin: the launcher's read ahead brings it.
    const ProcessResult second = runLauncher(bundle, {"--", "wait", "data.bin"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "cached 256 of 256 pages\n");
    EXPECT_EQ(readFileOrEmpty(profile), recorded + appended) << "a standing profile is kept";

    // A loader that ends at once ends the read ahead with it.
    const ProcessResult third = runLauncher(bundle, {"--", "exit"});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(third.out, "");
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Users, StartProfileRunTest, ::testing::Values(User::Root, User::Nobody),
                         userName);

}  // namespace
}  // namespace ryx::test
