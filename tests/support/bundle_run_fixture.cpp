/*
 * Gives launcher tests a private directory tree, packs bundles into it, runs the launcher on them
 * as root or nobody, and looks for what the runs left mounted, running or on disk. SetUp fixes the
 * canonical root, the runtime and cache directories and the uuid; packing, launching and the
 * checks all build on these values. Leftovers are recognised by comparing paths with that root and
 * with the watched run directories. TearDown detaches the test's own tmpfs mounts, reports what
 * remains, clears it by force and removes the directory last.
 */
#include "support/bundle_run_fixture.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process_waits.h"
#include "support/test_files.h"

namespace ryx::test {
namespace {

// The files are found through $0, so the script works wherever the image is mounted. Because exec
// replaces the shell, the process id written to the file is also that of the sleep, and a signal
// sent to it reaches the sleep directly.
constexpr char kLoaderScript[] =
    "#!/bin/sh\n"
    "cat \"$(dirname \"$0\")/hello.txt\"\n"
    "echo \"approot=$TARNWICK_RYX_APPROOT\"\n"
    "if [ -n \"$RYX_TEST_PIDFILE\" ]; then\n"
    "  echo $$ > \"$RYX_TEST_PIDFILE\"\n"
    "  exec sleep 600\n"
    "fi\n";

/// Readiness waits give up after this long; they normally end within a second.
constexpr auto kPatience = std::chrono::seconds(60);

/// The system call number the process is blocked in, as /proc reports it.
bool isBlockedInPause(const Subprocess& child) {
    std::ifstream stream("/proc/" + std::to_string(child.pid()) + "/syscall");
    // A process that is not blocked shows the word "running", which fails to parse and stores 0; a
    // file that cannot be opened leaves -1. Neither equals SYS_pause, so both count as not
    // waiting.
    long number = -1;
    stream >> number;
    return number == SYS_pause;
}

// A bare prefix test would take "/tmp/ab" for something below "/tmp/a", so the match must end the
// path or be followed by a slash. `directory` must not end in a slash itself, or its children
// would not match.
bool isAtOrBelow(const std::string& path, const std::string& directory) {
    return path.compare(0, directory.size(), directory) == 0 &&
           (path.size() == directory.size() || path[directory.size()] == '/');
}

// Matches by prefix, since a FUSE mount may carry a subtype, as in "fuse.name".
bool isFuse(const MountEntry& entry) { return entry.type.rfind("fuse", 0) == 0; }

}  // namespace

std::string userName(const ::testing::TestParamInfo<User>& info) {
    return info.param == User::Root ? "AsRoot" : "AsNobody";
}

void BundleRunFixture::SetUp() {
    if (mounts()) {
        if (unprivileged()) {
            requireUnprivilegedFuse();
        } else {
            requireFuse();
        }
    }
    // A skip or a fatal failure inside a helper returns from that helper only, so it has to be
    // asked for here. Leaving before tempDir_ is set also makes TearDown return at once.
    if (IsSkipped() || HasFatalFailure()) return;
    tempDir_ = std::make_unique<TempDir>(stem_);
    // The kernel's mount table lists resolved paths. With a symbolic link left in the root, the
    // prefix comparisons in ownMounts would miss the test's mounts.
    tempRoot_ = std::filesystem::canonical(tempDir_->path()).string();
    // The launcher may run as nobody, who must reach the bundle and its directories.
    ASSERT_EQ(chmod(tempRoot_.c_str(), 0755), 0);
    if (unprivileged()) devFuse_ = std::make_unique<DevFuseAccess>();
    runtimeDir_ = makeUserDirectory("runtime", 0700);
    cacheDir_ = makeUserDirectory("cache", 0700);
    runDirectories_.insert(runDirectories_.begin(), runtimeDir_ + "/tarnwick/RYX");
    uuid_ = randomUuidText();
}

void BundleRunFixture::TearDown() {
    // Without SetUp's work tempRoot_ is still empty, and isAtOrBelow accepts every absolute path
    // for an empty directory. Going on would make cleanUpNow detach every mount on the machine.
    if (!tempDir_) return;
    // Deepest first; a lazy detach also takes anything a failed test left inside.
    for (auto it = tmpfsMounts_.rbegin(); it != tmpfsMounts_.rend(); ++it) {
        if (umount2(it->c_str(), MNT_DETACH) != 0) {
            ADD_FAILURE() << "umount " << *it << ": " << std::strerror(errno);
        }
    }
    // cleanUpNow spares the paths in this list. Emptying it lets the cleanup below try again on a
    // tmpfs whose detach has just failed.
    tmpfsMounts_.clear();
    for (const MountEntry& left : ownMounts()) {
        ADD_FAILURE() << "left mounted: " << left.target << " (" << left.type << ")";
    }
    for (pid_t left : waitForProcessesUnder(tempRoot_)) {
        ADD_FAILURE() << "left running under " << tempRoot_ << ": process " << left;
    }
    // Detach and kill what a failed run left before the directory goes.
    cleanUpNow();
    devFuse_.reset();
    tempDir_.reset();
}

// A mount is the test's own if it lies at or below the temporary root, or if the first path
// component under a watched directory passes isOwnEntry. The second way is needed for watched
// directories outside the root.
std::vector<MountEntry> BundleRunFixture::ownMounts() const {
    std::vector<MountEntry> own;
    for (MountEntry& entry : readMountTable()) {
        bool made = isAtOrBelow(entry.target, tempRoot_);
        for (const std::string& directory : runDirectories_) {
            // A mount on the watched directory itself has no entry name to judge, and cutting one
            // out would start past the end of the string.
            if (!isAtOrBelow(entry.target, directory) || entry.target.size() <= directory.size())
                continue;
            // For the watched directory "/run/x" and the target "/run/x/name/sub", `below` is
            // "name/sub" and the name tested is "name", so a nested mount is judged by its
            // outermost entry.
            const std::string below = entry.target.substr(directory.size() + 1);
            made = made || isOwnEntry(directory, below.substr(0, below.find('/')));
        }
        if (made) own.push_back(std::move(entry));
    }
    return own;
}

// Outside the temporary root only the fixture's uuid() is recognised. A bundle packed with another
// uuid is noticed there neither by the checks nor by the cleanup.
bool BundleRunFixture::isOwnEntry(const std::string& directory, const std::string& name) const {
    // The default mount point, or a directory "<uuid>.XXXXXX" of a run that
    // found it in use or ran without FUSE.
    if (isAtOrBelow(directory, tempRoot_)) return true;
    // Seven is the dot plus six characters: a 36-character uuid gives a name of 43. The length
    // test rejects longer names that merely begin with the uuid.
    return name == uuid_ || (name.size() == uuid_.size() + 7 && name.rfind(uuid_ + ".", 0) == 0);
}

void BundleRunFixture::expectNothingLeft() const {
    for (const MountEntry& left : ownMounts()) {
        // Only TearDown detaches the test's tmpfs mounts, so they are still listed here and must
        // not count.
        if (isFuse(left)) ADD_FAILURE() << "left mounted: " << left.target;
    }
    for (pid_t left : waitForProcessesUnder(tempRoot_)) {
        ADD_FAILURE() << "left running: process " << left << " ("
                      << readFileOrEmpty("/proc/" + std::to_string(left) + "/stat").substr(0, 80)
                      << ")";
    }
    for (const std::string& directory : runDirectories_) {
        // A lock file with content is not skipped: it goes on to the ownership test and is
        // reported when the directory lies below the temporary root.
        for (const std::string& name : directoryEntries(directory)) {
            // The lock file that orders the runs' mounts stays, empty.
            if (name == ".lock" && readFileOrEmpty(directory + "/.lock").empty()) continue;
            // The start profiles of the images run are kept for later runs.
            if (name == "starts") continue;
            if (isOwnEntry(directory, name)) ADD_FAILURE() << "left behind: " << directory << "/" << name;
        }
    }
}

void BundleRunFixture::cleanUpNow() const {
    std::vector<MountEntry> mounts = ownMounts();
    // Deepest first, so that nothing is left hidden under a detached parent.
    std::sort(mounts.begin(), mounts.end(), [](const MountEntry& a, const MountEntry& b) {
        // A path below another is longer than it, so length alone puts children before parents;
        // the order of unrelated mounts does not matter.
        return a.target.size() > b.target.size();
    });
    for (const MountEntry& entry : mounts) {
        if (std::find(tmpfsMounts_.begin(), tmpfsMounts_.end(), entry.target) != tmpfsMounts_.end())
            continue;
        if (umount2(entry.target.c_str(), MNT_DETACH) != 0) {
            ADD_FAILURE() << "cleanup could not detach " << entry.target << ": "
                          << std::strerror(errno);
        }
    }
    // The result of kill is ignored because a process may have ended since it was listed. The wait
    // that follows decides whether the cleanup worked.
    for (pid_t pid : processesUnder(tempRoot_)) kill(pid, SIGKILL);
    for (pid_t pid : waitForProcessesUnder(tempRoot_)) {
        ADD_FAILURE() << "cleanup could not end process " << pid << " under " << tempRoot_;
    }
}

std::string BundleRunFixture::makeUserDirectory(const std::string& relative, mode_t mode) const {
    std::string path = temp(relative);
    // mkdir applies the umask to the mode, so chmod sets it exactly. A directory that already
    // exists is reported as a failure, and the path is returned even then.
    if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0) {
        ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
    }
    if (unprivileged() && chown(path.c_str(), nobodyUid(), nogroupGid()) != 0) {
        ADD_FAILURE() << "chown " << path << ": " << std::strerror(errno);
    }
    return path;
}

void BundleRunFixture::writeUserExecutable(const std::string& path,
                                           const std::string& content) const {
    writeFile(path, content);
    if (chmod(path.c_str(), 0755) != 0) ADD_FAILURE() << "chmod " << path;
    if (unprivileged() && chown(path.c_str(), nobodyUid(), nogroupGid()) != 0) {
        ADD_FAILURE() << "chown " << path;
    }
}

std::string BundleRunFixture::pack(const PackOptions& options) {
    MetaSpec metaSpec;
    metaSpec.uuid = uuid();
    metaSpec.onlyApp = options.onlyApp;
    nlohmann::json meta = nlohmann::json::parse(minimalMeta(metaSpec));
    // Set in the parsed document because MetaSpec replaces an empty uuid with a random one.
    // Written here, an empty or malformed uuid reaches the packer unchanged.
    meta["uuid"] = options.uuid.value_or(uuid());

    BundleSpec recipe;
    recipe.tree = {
        {"hello.txt", TreeEntry::file(kHelloText)},
        {"dir/nested.txt", TreeEntry::file("nested\n")},
        {"loader", TreeEntry::executable(kLoaderScript)},
    };
    recipe.metaJson = meta.dump(4);
    recipe.align = options.align;
    if (!options.tree.empty()) recipe.tree = options.tree;
    recipe.extraArguments = options.packerArguments;
    // Has to follow the assignment of extraArguments, which would otherwise discard it.
    if (!options.verity) recipe.extraArguments.push_back("--no-verity");
    return packInto(std::move(recipe));
}

std::string BundleRunFixture::packInto(BundleSpec recipe) {
    // Overwrites any outputPath of the caller. The counter keeps bundles apart, along with the
    // metadata file and tree that the packer setup writes beside each one.
    recipe.outputPath = temp("bundle-" + std::to_string(++bundleCount_));
    return packBundle(recipe);
}

ProcessSpec BundleRunFixture::launcherSpec(const std::string& bundle,
                                           const std::vector<std::string>& args,
                                           const EnvChanges& env) const {
    ProcessSpec recipe;
    recipe.program = bundle;
    recipe.args = {bundle};
    recipe.args.insert(recipe.args.end(), args.begin(), args.end());
    recipe.env = {
        {"XDG_RUNTIME_DIR", runtimeDir_},
        {"XDG_CACHE_HOME", cacheDir_},
        {"PATH", std::string(kSystemPath)},
        {"RYX_EROFSFUSE_VERBOSE", std::nullopt},
        {"FUSERMOUNT_PROG", std::nullopt},
        {"RYX_TEST_PIDFILE", std::nullopt},
    };
    // Assigning replaces a default of the same name, so a test can set RYX_TEST_PIDFILE although
    // it is removed above; an insert would keep the default.
    for (const auto& [name, value] : env) recipe.env[name] = value;
    recipe.cwd = tempRoot();
    return unprivileged() ? asNobody(recipe) : recipe;
}

ProcessResult BundleRunFixture::runLauncher(const std::string& bundle,
                                            const std::vector<std::string>& args,
                                            const EnvChanges& env) const {
    return runProcess(launcherSpec(bundle, args, env));
}

std::string BundleRunFixture::mountTmpfs(const std::string& relative, const std::string& options,
                                         bool readOnly) {
    const std::string path = temp(relative);
    if (mkdir(path.c_str(), 0755) != 0) {
        ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
        return path;
    }
    const unsigned long flags = MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    if (mount("ryx-test", path.c_str(), "tmpfs", flags, options.c_str()) != 0) {
        ADD_FAILURE() << "mount tmpfs on " << path << ": " << std::strerror(errno);
        return path;
    }
    // Recorded only once mounted, so TearDown never tries to detach a directory whose mount
    // failed. Its reverse walk relies on this order to take nested mounts first.
    tmpfsMounts_.push_back(path);
    return path;
}

std::string BundleRunFixture::readAsUser(const std::string& path) const {
    if (!unprivileged()) return readFile(path);
    ProcessSpec recipe;
    recipe.program = "/bin/cat";
    recipe.args = {"/bin/cat", path};
    // The exit status of cat is not looked at, so a file the user cannot read gives empty text.
    return runProcess(asNobody(recipe)).out;
}

std::string BundleRunFixture::listAsUser(const std::string& path) const {
    ProcessSpec recipe;
    recipe.program = "/bin/ls";
    recipe.args = {"/bin/ls", "-A", path};
    // The C locale makes ls sort by byte value, so the expected text does not depend on the
    // machine's language settings.
    recipe.env = {{"LC_ALL", std::string("C")}};
    return runProcess(unprivileged() ? asNobody(recipe) : recipe).out;
}

ProcessResult BundleRunFixture::mountUntilInterrupted(const std::string& bundle,
                                                      const std::vector<std::string>& args,
                                                      const std::string& directory,
                                                      const EnvChanges& env) const {
    Subprocess launcher(launcherSpec(bundle, args, env));
    EXPECT_TRUE(waitForMount(launcher, directory)) << launcher.currentErr();
    launcher.sendSignal(SIGINT);
    ProcessResult result = launcher.wait();
    // 130 is the shell convention 128 + 2 for an end by SIGINT. EXPECT is used because ASSERT
    // needs a function that returns void.
    EXPECT_EQ(result.status, 130);
    EXPECT_FALSE(isMountPoint(directory));
    return result;
}

bool waitForMount(const Subprocess& child, const std::string& target) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (isMountPoint(target) && isBlockedInPause(child)) return true;
        // Tested after the success condition, so a child that has ended is given up at once
        // instead of after the full patience.
        if (!isRunning(child.pid())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool isMountPoint(const std::string& path) {
    for (const MountEntry& entry : readMountTable()) {
        if (entry.target == path) return true;
    }
    return false;
}

bool exists(const std::string& path) {
    // lstat does not follow links, so a dangling link exists. Every error gives false, not just a
    // missing path.
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

bool waitForMountEnd(const std::string& mountPoint) {
    return waitUntil([&] { return !isMountPoint(mountPoint) && !exists(mountPoint); });
}

}  // namespace ryx::test
