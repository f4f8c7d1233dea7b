#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "mount_fixture.h"
#include "support/bundle_fixture.h"

namespace ryx::test {

/// Where a section lies in a bundle file: the file position of its header and the
/// header's offset and size fields.
struct SectionPlace {
    std::uint64_t headerPosition = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

/// Finds the section named `name` by reading the bundle's section table; throws
/// std::runtime_error when it is not there.
SectionPlace findSectionPlace(const std::string& bundle, const std::string& name);

/// Polls until `path` exists and holds a complete line; returns that line, or
/// empty text once the patience is spent.
std::string waitForLine(const std::string& path,
                        std::chrono::milliseconds patience = std::chrono::seconds(60));

/// Polls until the process (not a child of ours) has ended; false when it is
/// still there after the patience.
bool waitUntilGone(pid_t pid, std::chrono::milliseconds patience = std::chrono::seconds(20));

/// Whether the process exists and is not a zombie.
bool isRunning(pid_t pid);

/// Bundles whose loader is the soak loader (see soak_loader.cpp) in an image with
/// hello.txt and the application layer, run with MountFixture's private runtime
/// directory. Tmpfs mounts that a test makes are detached in TearDown, before
/// MountFixture checks that nothing else is left.
class SoakFixture : public MountFixture {
protected:
    void TearDown() override;

    /// Packs the soak image, plus `extra` entries (which may replace its own),
    /// with the given uuid.
    /// `verity` false packs without the Merkle tree (--no-verity).
    std::string packSoak(const std::string& bundleUuid, const Tree& extra = {}, bool verity = true);
    std::string packSoak() { return packSoak(uuid()); }

    std::string mountPointFor(const std::string& bundleUuid) const {
        return runtimeDirectory() + "/tarnwick/RYX/" + bundleUuid;
    }

    /// Mounts a tmpfs with `options` (and read-only when asked) on a new
    /// directory below the temporary one and returns its path.
    std::string mountTmpfs(const std::string& relative, const std::string& options,
                           bool readOnly = false);

    /// The end of every scenario: no FUSE mount and no process below the
    /// temporary directory, and nothing but the lock file left in the "RYX"
    /// directory.
    void expectNothingLeft() const;

private:
    std::vector<std::string> tmpfsMounts_;
    int packCount_ = 0;
};

/// The same soak or fault scenario as root and as nobody.
class SoakFixtureForUsers : public SoakFixture, public ::testing::WithParamInterface<User> {
protected:
    User user() const override { return GetParam(); }
};

}  // namespace ryx::test
