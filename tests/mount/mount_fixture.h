#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/launcher_fixture.h"
#include "support/subprocess.h"

namespace ryx::test {

/// Environment changes for one launcher run (std::nullopt removes a variable).
using EnvChanges = std::map<std::string, std::optional<std::string>>;

/// The search path the launcher gets unless a test names another.
inline constexpr char kSystemPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

/// The text of hello.txt in the test image.
inline constexpr char kHelloText[] = "hello from the image\n";

/// Runs of the launcher in its modes (see LauncherFixture for the ground); the
/// bundles packed here carry a small image whose loader prints hello.txt and the
/// application root, and, when RYX_TEST_PIDFILE is set, writes its process id
/// there and sleeps.
class MountFixture : public LauncherFixture {
protected:
    MountFixture() : LauncherFixture("ryx-mount") {}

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

    /// Writes an executable file owned by the launcher's user.
    void writeUserExecutable(const std::string& path, const std::string& content) const;

private:
    int bundleCount_ = 0;
};

/// The same tests as root and as nobody.
class MountFixtureForUsers : public MountFixture, public ::testing::WithParamInterface<User> {
protected:
    User user() const override { return GetParam(); }
};

}  // namespace ryx::test
