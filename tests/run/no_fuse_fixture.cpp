/*
 * Runs the launcher where /dev/fuse has been covered by another node, to see how it copes when
 * FUSE is hard or impossible to reach. SetUp lays out what such runs draw on: homes and caches for
 * root and nobody, two device choices and a program directory without mount helpers. A FuseBlock
 * picks among these; blockedSpec turns it into a command line of nested wrappers around the
 * launcher, and runBlocked runs it. The rest looks for private directories left behind and finds
 * out whether nobody can make user namespaces.
 */
#include "no_fuse_fixture.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace ryx::test {

namespace fs = std::filesystem;

void NoFuseRunTest::SetUp() {
    ImageTreeFixture::SetUp();
    // A fatal failure or skip in the base only returns from that function, so it has to be asked
    // for here.
    if (HasFatalFailure() || IsSkipped()) return;
    requireUnprivilegedFuse();
    if (IsSkipped()) return;
    fs::permissions(tempRoot(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    for (bool nobody : {true, false}) {
        for (const std::string& home : {homeOf(nobody), cacheOf(nobody)}) {
            fs::create_directories(home);
            if (nobody) {
                ASSERT_EQ(::chown(home.c_str(), nobodyUid(), nogroupGid()), 0);
            }
            fs::permissions(home, fs::perms::owner_all);
            watchRunDirectory(home + "/tarnwick/RYX");
        }
    }
    // Device 10:229 is FUSE; a node of it works wherever it lies.
    ASSERT_EQ(::mknod(temp("fuse-usable").c_str(), S_IFCHR | 0666, makedev(10, 229)), 0);
    // mknod cuts the mode by the umask, with 022 to 0644, and nobody could not open the node for
    // writing.
    ASSERT_EQ(::chmod(temp("fuse-usable").c_str(), 0666), 0);
    // An ordinary empty file: nobody may not open it, and root can but finds no FUSE behind it.
    writeFile(temp("fuse-closed"), "", 0600);
    // Every program of /usr/bin but the mount helpers.
    const std::string bin = temp("bin-without-fusermount");
    fs::create_directories(bin);
    for (const fs::directory_entry& entry : fs::directory_iterator("/usr/bin")) {
        const std::string name = entry.path().filename().string();
        // Matches by prefix, so fusermount3 is left out as well.
        if (name.rfind("fusermount", 0) != 0) fs::create_symlink(entry.path(), bin + "/" + name);
    }
}

ProcessSpec NoFuseRunTest::blockedSpec(const std::string& bundle,
                                       const std::vector<std::string>& args,
                                       const FuseBlock& block) const {
    const std::string device =
        temp(block.device == FuseBlock::Device::Usable ? "fuse-usable" : "fuse-closed");
    ProcessSpec recipe = launcherSpec(bundle, args);
    // The bind mount stays within the private mount namespace, and status 99 marks its failure.
    // With `afterwards` the shell must outlive the launcher and hand on its status; otherwise it
    // is replaced by it.
    std::vector<std::string> words = {
        "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
        "/bin/mount --bind '" + device + "' /dev/fuse || exit 99\n" + block.setup +
            (block.afterwards.empty() ? "\nexec \"$@\""
                                      : "\n\"$@\"\nstatus=$?\n" + block.afterwards + "\nexit $status"),
        "sh"};
    // Root is given up only after the shell has mounted, which needs it.
    if (block.asNobody) {
        words.insert(words.end(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                   "--clear-groups", "--"});
    }
    if (block.denyUserNamespaces) words.push_back(RYX_DENY_USER_NAMESPACES);
    words.push_back(recipe.program);
    // Skips argv[0], whose place the program's path has taken.
    words.insert(words.end(), recipe.args.begin() + 1, recipe.args.end());
    recipe.program = "/usr/bin/unshare";
    recipe.args = std::move(words);
    const std::string home = homeOf(block.asNobody);
    recipe.env["HOME"] = home;
    recipe.env["XDG_RUNTIME_DIR"] = home;
    recipe.env["XDG_CACHE_HOME"] = cacheOf(block.asNobody);
    if (!block.helperOnPath) recipe.env["PATH"] = temp("bin-without-fusermount");
    // Comes last, so a test can override the settings above.
    for (const auto& [name, value] : block.env) recipe.env[name] = value;
    return recipe;
}

ProcessResult NoFuseRunTest::runBlocked(const std::string& bundle,
                                        const std::vector<std::string>& args,
                                        const FuseBlock& block,
                                        const std::optional<std::string>& input) const {
    ProcessSpec recipe = blockedSpec(bundle, args, block);
    recipe.input = input;
    return runProcess(recipe);
}

std::string NoFuseRunTest::privateDirectoryPattern(const std::string& base) const {
    return base + "/tarnwick/RYX/" + uuid() + "\\.[A-Za-z0-9]{6}";
}

std::vector<std::string> NoFuseRunTest::leftPrivateDirectories(const std::string& base) const {
    std::vector<std::string> left;
    for (const std::string& name : directoryEntries(base + "/tarnwick/RYX")) {
        // The dot keeps a directory named by the bare uuid from counting.
        if (name.rfind(uuid() + ".", 0) == 0) left.push_back(name);
    }
    return left;
}

bool NoFuseRunTest::userNamespacesUsable() {
    // Probed once per process; an empty reason means it worked.
    static const std::string reason = [] {
        ProcessSpec probe;
        probe.program = "/usr/bin/setpriv";
        probe.args = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                      "/usr/bin/unshare", "--user", "--map-root-user", "--mount", "true"};
        const ProcessResult result = runProcess(probe);
        return result.status == 0 ? std::string() : "nobody cannot make a user namespace: " +
                                                        result.err;
    }();
    if (reason.empty()) return true;
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") {
        ADD_FAILURE() << "user namespaces are required under CI=true: " << reason;
    } else {
        std::cout << "passing over the runs in a namespace of their own: " << reason << "\n";
    }
    return false;
}

}  // namespace ryx::test
