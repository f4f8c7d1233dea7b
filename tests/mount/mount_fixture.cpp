/*
 * Packs small bundles, starts the launcher on them as root or as nobody, and watches the outcome
 * through /proc and the mount table. pack() yields the path that launcherSpec() turns into a
 * process description; runLauncher() runs that to its end, while a test that needs a live mount
 * starts it as a Subprocess and polls with waitForMount() or waitForFileLine(). Both waits give up
 * early once the child has ended. The only state kept here is the count behind the bundle file
 * names.
 */
#include "mount_fixture.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/bundle_fixture.h"
#include "support/test_files.h"
#include "support/test_paths.h"

namespace ryx::test {
namespace {

// The exec keeps the shell's process id, so the number written to the file is that of the sleeping
// process, and a signal sent to it ends the loader itself.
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

// The command name in the stat file stands in parentheses and may hold a ')' of its own, so the
// state letter is taken two characters after the last one: in "42 (a) b) Z 1" that is the Z. A
// zombie counts as ended, and so does a process whose file is gone.
bool hasEnded(const Subprocess& child) {
    std::string stat = readFileOrEmpty("/proc/" + std::to_string(child.pid()) + "/stat");
    std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

/// The system call number the process is blocked in, as /proc reports it.
bool isBlockedInPause(const Subprocess& child) {
    std::ifstream stream("/proc/" + std::to_string(child.pid()) + "/syscall");
    long number = -1;
    // A process that is not blocked shows the word "running", which leaves 0 here; a file that
    // cannot be opened leaves -1. Neither is the number of pause.
    stream >> number;
    return number == SYS_pause;
}

}  // namespace

void MountFixture::writeUserExecutable(const std::string& path, const std::string& content) const {
    writeFile(path, content);
    if (chmod(path.c_str(), 0755) != 0) ADD_FAILURE() << "chmod " << path;
    if (unprivileged() && chown(path.c_str(), nobodyUid(), nogroupGid()) != 0) {
        ADD_FAILURE() << "chown " << path;
    }
}

std::string MountFixture::pack(const PackOptions& options) {
    MetaSpec metaSpec;
    metaSpec.uuid = uuid();
    metaSpec.onlyApp = options.onlyApp;
    nlohmann::json meta = nlohmann::json::parse(minimalMeta(metaSpec));
    meta["uuid"] = options.uuid.value_or(uuid());

    BundleSpec recipe;
    recipe.tree = {
        {"hello.txt", TreeEntry::file(kHelloText)},
        {"dir/nested.txt", TreeEntry::file("nested\n")},
        {"loader", TreeEntry::executable(kLoaderScript)},
    };
    recipe.metaJson = meta.dump(4);
    recipe.align = options.align;
    // A tree from the options replaces the test image; it is not added to it.
    if (!options.tree.empty()) recipe.tree = options.tree;
    recipe.extraArguments = options.packerArguments;
    if (!options.verity) recipe.extraArguments.push_back("--no-verity");
    recipe.outputPath = temp("bundle-" + std::to_string(++bundleCount_));
    return packBundle(recipe);
}

ProcessSpec MountFixture::launcherSpec(const std::string& bundle,
                                       const std::vector<std::string>& args,
                                       const EnvChanges& env) const {
    ProcessSpec recipe = bundleSpec(bundle, args);
    // insert() keeps what bundleSpec() has already set, while the loop below overwrites, so a
    // test's own value wins over both.
    recipe.env.insert({
        {"PATH", std::string(kSystemPath)},
        {"RYX_EROFSFUSE_VERBOSE", std::nullopt},
        {"FUSERMOUNT_PROG", std::nullopt},
        {"RYX_TEST_PIDFILE", std::nullopt},
    });
    for (const auto& [name, value] : env) recipe.env[name] = value;
    recipe.cwd = tempRoot();
    return unprivileged() ? asNobody(recipe) : recipe;
}

ProcessResult MountFixture::runLauncher(const std::string& bundle,
                                        const std::vector<std::string>& args,
                                        const EnvChanges& env) const {
    return runProcess(launcherSpec(bundle, args, env));
}

bool MountFixture::waitForMount(const Subprocess& child, const std::string& target) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (isMountPoint(target) && isBlockedInPause(child)) return true;
        if (hasEnded(child)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string MountFixture::waitForFileLine(const Subprocess& child, const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = readFileOrEmpty(path);
        std::size_t end = text.find('\n');
        // Only a line complete with its newline counts, so a process id caught half written is not
        // returned.
        if (end != std::string::npos) return text.substr(0, end);
        if (hasEnded(child)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

std::string MountFixture::readAsUser(const std::string& path) const {
    if (!unprivileged()) return readFile(path);
    ProcessSpec recipe;
    recipe.program = "/bin/cat";
    recipe.args = {"/bin/cat", path};
    return runProcess(asNobody(recipe)).out;
}

std::string MountFixture::listAsUser(const std::string& path) const {
    ProcessSpec recipe;
    recipe.program = "/bin/ls";
    recipe.args = {"/bin/ls", "-A", path};
    recipe.env = {{"LC_ALL", std::string("C")}};
    return runProcess(unprivileged() ? asNobody(recipe) : recipe).out;
}

bool MountFixture::isMountPoint(const std::string& path) {
    for (const MountEntry& entry : readMountTable()) {
        if (entry.target == path) return true;
    }
    return false;
}

bool MountFixture::exists(const std::string& path) {
    struct stat status {};
    // A dangling link exists for lstat(), and a path that fails for whatever reason counts as
    // absent.
    return lstat(path.c_str(), &status) == 0;
}

}  // namespace ryx::test
