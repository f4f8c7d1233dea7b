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

/// The ground of every test that packs bundles and runs them through the
/// launcher: a temporary directory (open to nobody) with a private runtime
/// directory, so that the default mount point is known, and a fresh uuid for the
/// test's bundles. The bundles packed by pack() carry a small image whose loader
/// prints hello.txt and the application root, and, when RYX_TEST_PIDFILE is set,
/// writes its process id there and sleeps.
///
/// What the test's runs leave is looked for only where the test made it: mounts
/// below the temporary directory, processes started from it (the image server
/// is a fork of the bundle), and the mount points of the test's bundles in the
/// directories the test watches. Runs of other bundles on the machine, by the
/// same user too, are never seen and never touched. After each test nothing may
/// be left mounted or running; TearDown checks that, then detaches and ends what
/// a failure left.
class BundleRunFixture : public ::testing::Test {
protected:
    /// `stem` names the temporary directory.
    explicit BundleRunFixture(std::string stem = "ryx-run") : stem_(std::move(stem)) {}

    void SetUp() override;
    void TearDown() override;

    virtual User user() const { return User::Root; }
    bool unprivileged() const { return user() == User::Nobody; }
    /// False for tests whose runs end before anything is mounted: they then run
    /// where FUSE cannot be used too.
    virtual bool mounts() const { return true; }

    /// The test's temporary directory (canonical), and a path below it.
    const std::string& tempRoot() const { return tempRoot_; }
    std::string temp(const std::string& relative) const { return tempRoot_ + "/" + relative; }
    /// A new directory below the temporary one, owned by the launcher's user.
    std::string makeUserDirectory(const std::string& relative, mode_t mode = 0755) const;
    /// Writes an executable file owned by the launcher's user.
    void writeUserExecutable(const std::string& path, const std::string& content) const;

    const std::string& runtimeDirectory() const { return runtimeDir_; }
    /// The runs' cache directory (XDG_CACHE_HOME), owned by the launcher's user.
    const std::string& cacheDirectory() const { return cacheDir_; }
    const std::string& uuid() const { return uuid_; }
    /// The default mount point of the bundles packed with uuid().
    std::string defaultMountPoint() const { return runtimeDir_ + "/tarnwick/RYX/" + uuid_; }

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
    /// Packs `recipe` into a new bundle file below the temporary directory.
    std::string packInto(BundleSpec recipe);

    /// The launcher run as the test's user on `bundle`, with its path as argument
    /// zero, then `args`; XDG_RUNTIME_DIR set to runtimeDirectory(),
    /// XDG_CACHE_HOME to cacheDirectory(), PATH to
    /// kSystemPath, no RYX_EROFSFUSE_VERBOSE and no FUSERMOUNT_PROG, then `env`
    /// applied; the working directory is the temporary one.
    ProcessSpec launcherSpec(const std::string& bundle, const std::vector<std::string>& args,
                             const EnvChanges& env = {}) const;
    ProcessResult runLauncher(const std::string& bundle, const std::vector<std::string>& args,
                              const EnvChanges& env = {}) const;

    /// Mount mode until interrupted: runs the launcher on `bundle` with `args`
    /// (which mount it on `directory`), waits for the mount, sends SIGINT and
    /// returns how it ended, having checked that it ended with 130 and that
    /// nothing is mounted on `directory` any more.
    ProcessResult mountUntilInterrupted(const std::string& bundle,
                                        const std::vector<std::string>& args,
                                        const std::string& directory,
                                        const EnvChanges& env = {}) const;

    /// Mounts a tmpfs with `options` (and read-only when asked) on a new
    /// directory below the temporary one and returns its path; it is detached
    /// in TearDown, before the check that nothing is left.
    std::string mountTmpfs(const std::string& relative, const std::string& options,
                           bool readOnly = false);

    /// Contents of a file read as the test's user (root cannot read a FUSE mount
    /// made by another user).
    std::string readAsUser(const std::string& path) const;
    /// Names in a directory, sorted, listed as the test's user.
    std::string listAsUser(const std::string& path) const;

    /// After the test's runs have ended: no FUSE mount of theirs (the test's own
    /// file systems aside), no process under the temporary directory, and no
    /// mount point or private directory of theirs in a watched directory. In a
    /// watched directory below the temporary one every entry counts but the empty
    /// lock file; in one outside it (shared with the user's other runs) only the
    /// entries named after uuid().
    void expectNothingLeft() const;
    /// Another directory in which runs make mount points or private directories
    /// (`.../tarnwick/RYX`); the runtime directory's is watched from the start.
    void watchRunDirectory(const std::string& directory) { runDirectories_.push_back(directory); }
    /// Detaches and ends what the test's runs have knowingly left behind (its
    /// own tmpfs mounts stay), before the checks that nothing is left.
    void cleanUpNow() const;

private:
    /// The mounts the test's runs made that are still there, of any type.
    std::vector<MountEntry> ownMounts() const;
    bool isOwnEntry(const std::string& directory, const std::string& name) const;

    std::string stem_;
    std::unique_ptr<TempDir> tempDir_;
    std::unique_ptr<DevFuseAccess> devFuse_;
    std::vector<std::string> runDirectories_;
    std::vector<std::string> tmpfsMounts_;
    std::string tempRoot_;
    std::string runtimeDir_;
    std::string cacheDir_;
    std::string uuid_;
    int bundleCount_ = 0;
};

/// The same tests as root and as nobody.
class BundleRunFixtureForUsers : public BundleRunFixture,
                                 public ::testing::WithParamInterface<User> {
protected:
    User user() const override { return GetParam(); }
};

/// Mount mode: waits until `target` is a mount point and the launcher `child`
/// sleeps in its wait for a signal (so it has recorded the mount and will
/// unmount it), or until `child` has ended.
bool waitForMount(const Subprocess& child, const std::string& target);
bool isMountPoint(const std::string& path);
bool exists(const std::string& path);

/// Polls until nothing is mounted on `mountPoint` and it is gone (an image
/// server ends a mount that no run holds); false when that does not happen. A
/// mount of another user hides even its root from the test, so the mount table
/// is asked as well.
bool waitForMountEnd(const std::string& mountPoint);

}  // namespace ryx::test
