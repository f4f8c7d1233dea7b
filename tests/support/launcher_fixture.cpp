/*
 * Prepares the directories a launcher test runs in and reports whatever the test leaves behind.
 * SetUp first checks that FUSE is usable, then creates the temporary root, the cleanup, device
 * access for nobody and the runtime directory, in that order. TearDown looks for leftover mounts
 * and processes before it cleans them up, so that cleaning cannot hide a failure.
 */
#include "support/launcher_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/bundle_fixture.h"

namespace ryx::test {

std::string userName(const ::testing::TestParamInfo<User>& info) {
    return info.param == User::Root ? "AsRoot" : "AsNobody";
}

void LauncherFixture::SetUp() {
    if (unprivileged()) {
        requireUnprivilegedFuse();
    } else {
        requireFuse();
    }
    if (IsSkipped() || HasFatalFailure()) return;
    tempDir_ = std::make_unique<TempDir>(stem_);
    // Mount targets and executable links in /proc are resolved paths, so the root must have no
    // symbolic links in it for the prefix comparison in TearDown to match.
    tempRoot_ = std::filesystem::canonical(tempDir_->path()).string();
    // The launcher may run as nobody, who must reach the bundle and its directories.
    ASSERT_EQ(chmod(tempRoot_.c_str(), 0755), 0);
    cleanup_ = std::make_unique<MountCleanup>(std::vector<std::string>{tempRoot_});
    if (unprivileged()) devFuse_ = std::make_unique<DevFuseAccess>();
    runtimeDir_ = makeUserDirectory("runtime", 0700);
    uuid_ = randomUuidText();
}

void LauncherFixture::TearDown() {
    // Nothing was set up when SetUp stopped at the FUSE check.
    if (!tempDir_) return;
    std::vector<std::string> roots = extraRoots_;
    roots.insert(roots.begin(), tempRoot_);
    for (const std::string& root : roots) {
        for (const MountEntry& left : mountsUnder(root)) {
            ADD_FAILURE() << "left mounted: " << left.target << " (" << left.type << ")";
        }
        // This waits, because a server process may end a little after its mount is gone.
        for (pid_t left : waitForProcessesUnder(root)) {
            ADD_FAILURE() << "left running under " << root << ": process " << left;
        }
    }
    // Detach and kill what a failed run left before the directory goes.
    cleanup_->cleanNow();
    devFuse_.reset();
    tempDir_.reset();
}

std::string LauncherFixture::makeUserDirectory(const std::string& relative, mode_t mode) const {
    std::string path = temp(relative);
    // mkdir applies the umask, hence the chmod. Only one level is created, so the parent must
    // exist.
    if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0) {
        ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
    }
    if (unprivileged() && chown(path.c_str(), nobodyUid(), nogroupGid()) != 0) {
        ADD_FAILURE() << "chown " << path << ": " << std::strerror(errno);
    }
    return path;
}

ProcessSpec LauncherFixture::bundleSpec(const std::string& bundle,
                                        const std::vector<std::string>& args) const {
    ProcessSpec recipe;
    recipe.program = bundle;
    // The path doubles as argument zero; asNobody() later swaps in the program path at that place.
    recipe.args = {bundle};
    recipe.args.insert(recipe.args.end(), args.begin(), args.end());
    recipe.env["XDG_RUNTIME_DIR"] = runtimeDir_;
    return recipe;
}

}  // namespace ryx::test
