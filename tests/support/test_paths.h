#pragma once

#include <string>

namespace ryx::test {

/// The unpackaged launcher, the packer and the driver tools of this build.
inline std::string launcherPath() { return std::string(RYX_BUILD_DIR) + "/ryx-launcher"; }
inline std::string packerPath() { return std::string(RYX_BUILD_DIR) + "/ryx-pack"; }
inline std::string mkfsErofsPath() { return RYX_MKFS_EROFS; }
inline std::string fsckErofsPath() { return RYX_FSCK_EROFS; }
inline std::string sourceDir() { return RYX_SOURCE_DIR; }
/// Test data kept in the repository (tests/data).
inline std::string testDataDir() { return RYX_TEST_DATA_DIR; }

}  // namespace ryx::test
