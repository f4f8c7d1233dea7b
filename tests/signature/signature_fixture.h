#pragma once

#include <elf.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/bundle_run_fixture.h"

namespace ryx::test {

/// The `ryx` command of this build.
inline std::string ryxPath() { return std::string(RYX_BUILD_DIR) + "/ryx"; }

/// Packs signed bundles of a test application and runs `ryx` on them, with a
/// trust file of the test's own ($XDG_DATA_HOME below the temporary directory).
class SignatureFixture : public BundleRunFixture {
protected:
    SignatureFixture() : BundleRunFixture("ryx-sign") {}

    /// A private key made by `ryx key new` below the temporary directory (once
    /// per name); its public key is the path + ".pub".
    std::string key(const std::string& name);
    /// The fingerprint that `ryx key new` printed for key(name).
    std::string fingerprint(const std::string& name) { return fingerprints_.at(key(name)); }

    /// A bundle of an image of several blocks (so it has a tree), packed
    /// uncompressed so that each file's bytes can be found in it; signed with
    /// `key` and `sequence` unless `key` is empty.
    std::string packApp(const std::string& key, std::uint64_t sequence, const std::string& appId = "org.example.app",
                        const std::vector<std::string>& extraArguments = {});

    /// Runs `ryx` with `args` as root, with XDG_DATA_HOME below the temporary directory.
    ProcessResult ryx(const std::vector<std::string>& args) const;

    std::string trustFile() const { return temp("data/ryx/trusted"); }

private:
    std::map<std::string, std::string> fingerprints_;
};

/// The `sh_offset`/`sh_size` entry of the first section named `name`; fails the
/// test when there is none.
Elf64_Shdr sectionOf(const std::string& bundle, const std::string& name);

/// A copy of `bundle` at `copy` with the byte at `offset` changed.
void copyWithChangedByte(const std::string& bundle, const std::string& copy, std::uint64_t offset);

}  // namespace ryx::test
