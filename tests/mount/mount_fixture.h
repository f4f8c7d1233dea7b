#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/fuse_support.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace ryx::test {

/// Who runs the launcher: root mounts by itself, nobody through the set-user-ID
/// fusermount3.
enum class User { Root, Nobody };

std::string userName(const ::testing::TestParamInfo<User>& info);

/// Environment changes for one launcher run (std::nullopt removes a variable).
using EnvChanges = std::map<std::string, std::optional<std::string>>;

/// The search path the launcher gets unless a test names another.
inline constexpr char kSystemPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

/// The text of hello.txt in the test image.
inline constexpr char kHelloText[] = "hello from the image\n";

/// A temporary directory with a private runtime directory for the launcher; the
/// bundles packed here carry a small image whose loader prints hello.txt and the
/// application root, and, when RYX_TEST_PIDFILE is set, writes its process id
/// there and sleeps. After each test nothing may be left mounted or running below
/// the directory; TearDown checks that and then cleans up whatever a failure left.
class MountFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    virtual User user() const { return User::Root; }
    bool unprivileged() const { return user() == User::Nobody; }

    std::string temp(const std::string& relative) const { return tempDir_->file(relative); }
    /// A new directory below the temporary one, owned by the launcher's user.
    std::string makeUserDirectory(const std::string& relative, mode_t mode = 0755) const;

    struct PackOptions {
        bool align = true;
        bool verity = true;  ///< false: --no-verity, the launcher hashes the whole image
        Tree tree;           ///< empty: the test image described above
        std::vector<std::string> packerArguments;  ///< more arguments for the packer
        std::optional<bool> onlyApp = true;
        std::optional<std::string> uuid;  ///< default: the fixture's uuid()

        static PackOptions aligned(bool align) {
            PackOptions options;
            options.align = align;
            return options;
        }
        static PackOptions withoutTree(bool align = true) {
            PackOptions options = aligned(align);
            options.verity = false;
            return options;
        }
        static PackOptions notRunnable() {
            PackOptions options;
            options.onlyApp = std::nullopt;
            return options;
        }
        static PackOptions withUuid(std::string uuid) {
            PackOptions options;
            options.uuid = std::move(uuid);
            return options;
        }
    };
    /// Packs the test image into a new bundle file and returns its path.
    std::string pack(const PackOptions& options);
    std::string pack() { return pack(PackOptions{}); }

    /// The launcher run as the test's user on `bundle`, with XDG_RUNTIME_DIR set
    /// to runtimeDirectory(), PATH to kSystemPath, no RYX_EROFSFUSE_VERBOSE and no
    /// FUSERMOUNT_PROG, then `env` applied; the working directory is temp().
    ProcessSpec launcherSpec(const std::string& bundle, const std::vector<std::string>& args,
                             const EnvChanges& env = {}) const;
    ProcessResult runLauncher(const std::string& bundle, const std::vector<std::string>& args,
                              const EnvChanges& env = {}) const;

    /// Mount mode: waits until `target` is a mount point and the launcher `child`
    /// sleeps in its wait for a signal (so it has recorded the mount and will
    /// unmount it), or until `child` has ended.
    static bool waitForMount(const Subprocess& child, const std::string& target);
    /// Waits until the file exists and is not empty; returns its first line.
    static std::string waitForFileLine(const Subprocess& child, const std::string& path);
    /// Contents of a file read as the test's user (root cannot read a FUSE mount
    /// made by another user).
    std::string readAsUser(const std::string& path) const;
    /// Names in a directory, sorted, listed as the test's user.
    std::string listAsUser(const std::string& path) const;
    static bool isMountPoint(const std::string& path);
    static bool exists(const std::string& path);

    const std::string& runtimeDirectory() const { return runtimeDir_; }
    const std::string& uuid() const { return uuid_; }
    std::string defaultMountPoint() const { return runtimeDir_ + "/tarnwick/RYX/" + uuid_; }
    /// Detaches and ends what the test has knowingly left behind, before TearDown
    /// checks that nothing is left.
    void cleanUpNow() { cleanup_->cleanNow(); }
    /// Writes an executable file owned by the launcher's user.
    void writeUserExecutable(const std::string& path, const std::string& content) const;
    /// Another directory whose mounts and processes TearDown checks and cleans.
    void watchRoot(const std::string& root) { extraRoots_.push_back(root); cleanup_->addRoot(root); }

private:
    std::unique_ptr<TempDir> tempDir_;
    std::unique_ptr<MountCleanup> cleanup_;
    std::unique_ptr<DevFuseAccess> devFuse_;
    std::vector<std::string> extraRoots_;
    std::string runtimeDir_;
    std::string uuid_;
    int bundleCount_ = 0;
};

/// The same tests as root and as nobody.
class MountFixtureForUsers : public MountFixture, public ::testing::WithParamInterface<User> {
protected:
    User user() const override { return GetParam(); }
};

}  // namespace ryx::test
