// Where a packer that was copied out of the build tree finds the launcher and
// mkfs.erofs: beside itself first, then in the installed tools directory
// relative to its own real location; the environment and the options still win.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pack_test_support.h"
#include "support/bundle_fixture.h"
#include "support/test_files.h"
#include "support/test_paths.h"

namespace ryx::test {
namespace {

/// A prefix laid out as an install makes it: bin/ryx-pack (a copy of the built
/// packer), the tools directory with the stub launcher and an mkfs.erofs that
/// only fails with status 3, and a metadata file and image directory to pack.
struct InstalledPrefix {
    TempDir dir{"ryx-pack-lookup"};
    std::string prefix = dir.file("prefix");
    std::string packer = prefix + "/bin/ryx-pack";
    std::string tools = (std::filesystem::path(prefix) / "bin" / RYX_TOOLS_DIR_FROM_BIN).lexically_normal();

    InstalledPrefix() {
        std::filesystem::create_directories(prefix + "/bin");
        std::filesystem::create_directories(tools);
        std::filesystem::create_directories(dir.file("image"));
        writeFile(packer, readFile(packerPath()), 0755);
        writeFile(tools + "/ryx-launcher", readFile(stubLauncherPath()), 0755);
        writeFile(tools + "/mkfs.erofs", "#!/bin/sh\nexit 3\n", 0755);
        writeFile(dir.file("meta.json"), minimalMeta());
    }

    ProcessResult pack(const std::string& program, std::vector<std::string> extraArgs = {},
                       std::optional<std::string> mkfsEnvironment = std::nullopt) const {
        ProcessSpec recipe;
        recipe.program = program;
        recipe.args = {"ryx-pack", "--meta=" + dir.file("meta.json"), "--dir=" + dir.file("image"), "-o",
                       dir.file("out.ryx")};
        recipe.args.insert(recipe.args.end(), extraArgs.begin(), extraArgs.end());
        recipe.env["RYX_MKFS_EROFS"] = mkfsEnvironment;
        return runProcess(recipe);
    }
};

TEST(PackToolLookupTest, InstalledPackerUsesTheToolsBesideItsPrefix) {
    struct LookupCase {
        const char* name;
        std::vector<std::string> extraArgs;
        std::optional<std::string> mkfsEnvironment;
        const char* failingProgram;  ///< "{tools}" for the installed tools directory
    };
    const LookupCase kCases[] = {
        {"installed mkfs.erofs", {}, std::nullopt, "{tools}/mkfs.erofs"},
        {"environment over the installed one", {}, "/bin/false", "/bin/false"},
        {"option over both", {"--mkfs=/bin/false"}, "{tools}/mkfs.erofs", "/bin/false"},
    };
    InstalledPrefix installed;
    for (const LookupCase& c : kCases) {
        SCOPED_TRACE(c.name);
        ProcessResult result = installed.pack(installed.packer, c.extraArgs, c.mkfsEnvironment);
        std::string program = c.failingProgram;
        if (program.rfind("{tools}", 0) == 0) program = installed.tools + program.substr(7);
        EXPECT_EQ(result.status, 1);
        // Reaching mkfs.erofs means the installed launcher was read and accepted.
        EXPECT_EQ(result.err.rfind("ryx-pack: " + program + " failed with ", 0), 0u) << result.err;
    }
}

TEST(PackToolLookupTest, PackerReachedThroughALinkLooksBesideItsRealFile) {
    InstalledPrefix installed;
    const std::string link = installed.dir.file("ryx-pack-link");
    ASSERT_EQ(symlink(installed.packer.c_str(), link.c_str()), 0);
    ProcessResult result = installed.pack(link);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("ryx-pack: " + installed.tools + "/mkfs.erofs failed with status 3", 0), 0u)
        << result.err;
}

TEST(PackToolLookupTest, LauncherBesideThePackerComesFirstAndAMissingOneNamesBothPlaces) {
    InstalledPrefix installed;
    const std::string beside = installed.prefix + "/bin/ryx-launcher";
    writeFile(beside, "not a launcher");
    ProcessResult result = installed.pack(installed.packer);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ryx-pack: launcher " + beside + " is not an ELF file\n");

    unlink(beside.c_str());
    unlink((installed.tools + "/ryx-launcher").c_str());
    result = installed.pack(installed.packer);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ryx-pack: no launcher at " + beside + " or " + installed.tools +
                              "/ryx-launcher (name one with --launcher=FILE)\n");
    EXPECT_EQ(directoryEntries(installed.dir.path()), (std::vector<std::string>{"image", "meta.json", "prefix"}));
}

}  // namespace
}  // namespace ryx::test
