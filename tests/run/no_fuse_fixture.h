#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/image_tree_fixture.h"

namespace ryx::test {

/// How a run is kept from FUSE. Every way works inside a mount namespace of the
/// run's own (made with unshare as root), so nothing outside the test changes:
/// /dev/fuse is bind-mounted over there, the run's PATH may lack every
/// fusermount, and new user namespaces may be refused by a seccomp filter.
struct FuseBlock {
    enum class Device {
        Usable,        ///< a FUSE device node open to every user
        ClosedToUser,  ///< a plain file of root's, mode 0600
    };
    bool asNobody = true;
    Device device = Device::Usable;
    bool helperOnPath = true;
    bool denyUserNamespaces = false;
    std::map<std::string, std::string> env{};  ///< set on top of the run's own
    std::string setup{};       ///< shell commands run as root in the namespace first
    std::string afterwards{};  ///< shell commands run as root there after the bundle
};

/// Runs of bundles where FUSE cannot be used as usual. Each user has a home in
/// the test's directory that serves as its runtime directory, and a cache
/// directory beside it; what runs leave in either is looked for after each
/// run (expectNothingLeft).
class NoFuseRunTest : public ImageTreeFixture {
protected:
    void SetUp() override;

    /// The bundle run (launcherSpec) as `block` says.
    ProcessSpec blockedSpec(const std::string& bundle, const std::vector<std::string>& args,
                            const FuseBlock& block) const;
    ProcessResult runBlocked(const std::string& bundle, const std::vector<std::string>& args,
                             const FuseBlock& block,
                             const std::optional<std::string>& input = std::nullopt) const;

    /// The runtime directory of nobody or root in these runs.
    std::string homeOf(bool nobody) const { return temp(nobody ? "home-nobody" : "home-root"); }
    /// Their cache directory ($XDG_CACHE_HOME).
    std::string cacheOf(bool nobody) const { return homeOf(nobody) + "-cache"; }
    /// A pattern for the private directory of a run in `base`.
    std::string privateDirectoryPattern(const std::string& base) const;
    /// Entries of <base>/tarnwick/RYX that a run of this bundle made and left.
    std::vector<std::string> leftPrivateDirectories(const std::string& base) const;
    /// Whether nobody can make a user namespace here, for the runs that mount in
    /// one. When it cannot, a test under CI=true fails (CI must check that way)
    /// and elsewhere the way is passed over with a note.
    static bool userNamespacesUsable();
};

}  // namespace ryx::test
