#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/bundle_fixture.h"
#include "support/bundle_run_fixture.h"
#include "support/process_waits.h"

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

/// Bundles whose loader is the soak loader (see soak_loader.cpp) in an image with
/// hello.txt and the application layer, run as BundleRunFixture runs them; every
/// scenario ends with its expectNothingLeft().
class SoakFixture : public BundleRunFixture {
protected:
    /// Packs the soak image, plus `extra` entries (which may replace its own),
    /// with the given uuid.
    /// `verity` false packs without the Merkle tree (--no-verity).
    std::string packSoak(const std::string& bundleUuid, const Tree& extra = {}, bool verity = true);
    std::string packSoak() { return packSoak(uuid()); }

    /// How many mounts are stacked on `target`.
    static std::size_t mountCount(const std::string& target);

    /// The image servers of `bundle`: the processes running it, `launcher` aside.
    static std::vector<pid_t> imageServers(const std::string& bundle, pid_t launcher);
};

/// The same soak or fault scenario as root and as nobody.
class SoakFixtureForUsers : public SoakFixture, public ::testing::WithParamInterface<User> {
protected:
    User user() const override { return GetParam(); }
};

}  // namespace ryx::test
