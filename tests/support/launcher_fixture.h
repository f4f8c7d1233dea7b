#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fuse_support.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace ryx::test {

/// Who runs the launcher: root mounts by itself, nobody through the set-user-ID
/// fusermount3.
enum class User { Root, Nobody };

std::string userName(const ::testing::TestParamInfo<User>& info);

/// The ground of every test that packs bundles and runs them: a temporary
/// directory (open to nobody) with a private runtime directory for the launcher,
/// so that the default mount point is known. After each test nothing may be left
/// mounted or running below the directory; TearDown checks that and then cleans
/// up whatever a failure left.
class LauncherFixture : public ::testing::Test {
protected:
    /// `stem` names the temporary directory.
    explicit LauncherFixture(std::string stem) : stem_(std::move(stem)) {}

    void SetUp() override;
    void TearDown() override;

    virtual User user() const { return User::Root; }
    bool unprivileged() const { return user() == User::Nobody; }

    /// The test's temporary directory (canonical), and a path below it.
    const std::string& tempRoot() const { return tempRoot_; }
    std::string temp(const std::string& relative) const { return tempRoot_ + "/" + relative; }
    /// A new directory below the temporary one, owned by the launcher's user.
    std::string makeUserDirectory(const std::string& relative, mode_t mode = 0755) const;

    const std::string& runtimeDirectory() const { return runtimeDir_; }
    const std::string& uuid() const { return uuid_; }
    /// The default mount point of the bundles packed with uuid().
    std::string defaultMountPoint() const { return runtimeDir_ + "/tarnwick/RYX/" + uuid_; }

    /// `bundle` run with its path as argument zero, then `args`, and
    /// XDG_RUNTIME_DIR set to runtimeDirectory().
    ProcessSpec bundleSpec(const std::string& bundle, const std::vector<std::string>& args) const;

    /// Detaches and ends what the test has knowingly left behind, before TearDown
    /// checks that nothing is left.
    void cleanUpNow() { cleanup_->cleanNow(); }
    /// Another directory whose mounts and processes TearDown checks and cleans.
    void watchRoot(const std::string& root) { extraRoots_.push_back(root); cleanup_->addRoot(root); }

private:
    std::string stem_;
    std::unique_ptr<TempDir> tempDir_;
    std::unique_ptr<MountCleanup> cleanup_;
    std::unique_ptr<DevFuseAccess> devFuse_;
    std::vector<std::string> extraRoots_;
    std::string tempRoot_;
    std::string runtimeDir_;
    std::string uuid_;
};

}  // namespace ryx::test
