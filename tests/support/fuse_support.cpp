/*
 * Finds out whether this machine can make FUSE mounts, and inspects and prepares what tests of
 * such mounts depend on. The probes return an empty text on success and a reason otherwise, which
 * skipOrFail turns into a skipped test or, under CI=true, a failed one. Mounts and processes are
 * read from /proc and matched against a directory by isAtOrBelow. DevFuseAccess opens the device
 * to other users while it holds a lock, and asNobody rewrites a recipe so that setpriv gives up
 * root before the program starts.
 */
#include "support/fuse_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_files.h"

namespace ryx::test {
namespace {

constexpr char kFusermount3[] = "/usr/bin/fusermount3";

bool isCi() {
    const char* value = std::getenv("CI");
    return value != nullptr && std::string(value) == "true";
}

std::string errorText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

/// Mounts a FUSE connection nobody serves on a scratch directory and detaches it
/// again: the one check that tells whether this process may mount at all.
std::string probeRootMount() {
    int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) return errorText("open /dev/fuse");
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char directory[] = "/tmp/ryx-fuse-probe.XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        close(device);
        return errorText("mkdtemp");
    }
    // The kernel reads rootmode as octal: 40000 is the file type bits of a directory.
    std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0";
    std::string reason;
    if (mount("ryx-fuse-probe", directory, "fuse", MS_NOSUID | MS_NODEV | MS_RDONLY,
              options.c_str()) != 0) {
        // The text is built at once because the close and rmdir below may overwrite errno.
        reason = errorText("mount of a FUSE file system");
    } else {
        // The unmount has to come before rmdir, which fails on a mount point.
        umount2(directory, MNT_DETACH);
    }
    close(device);
    rmdir(directory);
    return reason;
}

std::string probeFuse() {
    std::ifstream filesystems("/proc/filesystems");
    std::string line;
    bool listed = false;
    while (std::getline(filesystems, line)) {
        // A line is a type name, after a tab and perhaps "nodev". "nodev\tfuse" has 10 characters
        // and a tab at index 5, so it counts; "fuseblk" does not end in "fuse", and a longer name
        // with that ending has no tab at that place.
        if (line.size() >= 4 && line.compare(line.size() - 4, 4, "fuse") == 0 &&
            (line.size() == 4 || line[line.size() - 5] == '\t')) {
            listed = true;
        }
    }
    if (!listed) return "the kernel lists no fuse file system in /proc/filesystems";
    if (access("/dev/fuse", F_OK) != 0) return errorText("/dev/fuse");
    // The trial calls mount directly, which needs root; for another user it is enough here that
    // the device opens.
    if (geteuid() == 0) return probeRootMount();
    int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) return errorText("open /dev/fuse");
    close(device);
    return {};
}

// FAIL and GTEST_SKIP return from this function only, not from the SetUp that led here. Callers
// must therefore look at IsSkipped() and HasFatalFailure() before they go on.
void skipOrFail(const std::string& reason) {
    if (reason.empty()) return;
    if (isCi()) {
        FAIL() << "FUSE is required under CI=true: " << reason;
    } else {
        GTEST_SKIP() << "FUSE unusable: " << reason;
    }
}

// Turns a backslash and three octal digits into one byte: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a
// space. The first digit may be at most 3, which keeps the value within 255; anything else is
// copied unchanged.
std::string decodeMountField(const std::string& field) {
    std::string decoded;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            decoded.push_back(static_cast<char>((field[i + 1] - '0') * 64 +
                                                (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            // The loop's own increment steps over the fourth character of the escape.
            i += 3;
        } else {
            decoded.push_back(field[i]);
        }
    }
    return decoded;
}

// Compares whole path components: with prefix "/tmp/a", both "/tmp/a" and "/tmp/a/b" match but
// "/tmp/ab" does not. An empty path never matches a non-empty prefix, so processes whose paths
// cannot be read drop out.
bool isAtOrBelow(const std::string& path, const std::string& prefix) {
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/' || prefix.back() == '/';
}

bool isZombieOrGone(pid_t pid) {
    std::string stat = readFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name in parentheses, and that name may itself contain
    // ")". Searching from the end handles this: in "42 (a) b) Z 1" the last ")" is at index 8 and
    // the state at index 10.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

std::string executableOf(pid_t pid) {
    char target[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) return {};
    // readlink adds no terminating null, so the length has to be passed along.
    std::string path(target, static_cast<std::size_t>(length));
    // The kernel appends this to the link of a program whose file has been unlinked. Without the
    // cut, a process whose executable equals the prefix would no longer match.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.resize(path.size() - kDeleted.size());
    }
    return path;
}

std::string firstArgumentOf(pid_t pid) {
    std::string commandLine = readFileOrEmpty("/proc/" + std::to_string(pid) + "/cmdline");
    // Arguments in cmdline are separated by null bytes, so the text up to the first one is
    // argv[0].
    return commandLine.substr(0, commandLine.find('\0'));
}

}  // namespace

std::string fuseUnavailableReason() {
    // A function-local static is initialized once, so later calls return the first answer even if
    // the device has changed since.
    static const std::string reason = probeFuse();
    return reason;
}

std::string unprivilegedFuseUnavailableReason() {
    std::string reason = fuseUnavailableReason();
    if (!reason.empty()) return reason;
    if (geteuid() != 0) return "running as nobody needs root to switch users";
    if (getpwnam("nobody") == nullptr || getgrnam("nogroup") == nullptr) {
        return "no user nobody or group nogroup";
    }
    struct stat status {};
    if (stat(kFusermount3, &status) != 0) return errorText(kFusermount3);
    // Without the set-user-ID bit and root as owner, fusermount3 would run with the caller's
    // rights and could not mount for nobody.
    if (status.st_uid != 0 || (status.st_mode & S_ISUID) == 0) {
        return std::string(kFusermount3) + " is not set-user-ID root";
    }
    if (access("/usr/bin/setpriv", X_OK) != 0) return errorText("/usr/bin/setpriv");
    return {};
}

void requireFuse() { skipOrFail(fuseUnavailableReason()); }

void requireUnprivilegedFuse() { skipOrFail(unprivilegedFuseUnavailableReason()); }

std::vector<MountEntry> readMountTable() {
    std::vector<MountEntry> entries;
    std::ifstream table("/proc/mounts");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        MountEntry entry;
        // The fields are split first and decoded afterwards; the other way round, a decoded space
        // in a path would break the field in two.
        fields >> entry.source >> entry.target >> entry.type >> entry.options;
        entry.source = decodeMountField(entry.source);
        entry.target = decodeMountField(entry.target);
        entry.type = decodeMountField(entry.type);
        entry.options = decodeMountField(entry.options);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<MountEntry> mountsUnder(const std::string& path) {
    std::vector<MountEntry> found;
    for (MountEntry& entry : readMountTable()) {
        if (isAtOrBelow(entry.target, path)) found.push_back(std::move(entry));
    }
    return found;
}

// Takes the numeric entries of /proc as process ids and leaves out the caller itself. Either match
// is enough, so a process is also found when only its argv[0] points below the prefix.
std::vector<pid_t> processesUnder(const std::string& prefix) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        pid_t pid = static_cast<pid_t>(number);
        if (pid == getpid() || isZombieOrGone(pid)) continue;
        if (isAtOrBelow(executableOf(pid), prefix) || isAtOrBelow(firstArgumentOf(pid), prefix)) {
            found.push_back(pid);
        }
    }
    closedir(proc);
    return found;
}

// Scans before it looks at the clock, so the list returned at the deadline is from a fresh scan
// and not from before the last sleep.
std::vector<pid_t> waitForProcessesUnder(const std::string& prefix) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::vector<pid_t> left = processesUnder(prefix);
        if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

DevFuseAccess::DevFuseAccess() {
    lock_ = open("/tmp/ryx-dev-fuse.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ >= 0) {
        // A signal can interrupt the blocking flock, so it is repeated. The lock belongs to this
        // open file description: a second DevFuseAccess in the same process would wait for the
        // first as well.
        while (flock(lock_, LOCK_EX) != 0 && errno == EINTR) {}
    }
    struct stat status {};
    if (stat("/dev/fuse", &status) != 0) return;
    originalMode_ = status.st_mode & 07777;
    // Only a mode that lacks some of these bits is changed: 0600 becomes 0666 and is restored
    // later, while 0666 stays untouched and changed_ stays false.
    if ((originalMode_ & 0666) != 0666 && chmod("/dev/fuse", originalMode_ | 0666) == 0) {
        changed_ = true;
    }
}

DevFuseAccess::~DevFuseAccess() {
    // The mode goes back while the lock is still held, so the next holder reads the original mode
    // and not the widened one.
    if (changed_) chmod("/dev/fuse", originalMode_);
    if (lock_ >= 0) close(lock_);  // releases the lock
}

uid_t nobodyUid() {
    const passwd* entry = getpwnam("nobody");
    return entry != nullptr ? entry->pw_uid : 65534;
}

gid_t nogroupGid() {
    const group* entry = getgrnam("nogroup");
    return entry != nullptr ? entry->gr_gid : 65534;
}

// Puts setpriv in front and keeps the rest of the recipe, such as its environment. Program "/t/b"
// with arguments {"/t/b", "-x"} becomes "setpriv ... -- /t/b -x"; the "--" keeps setpriv from
// reading "-x" as its own option.
ProcessSpec asNobody(ProcessSpec recipe) {
    std::vector<std::string> args = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups", "--"};
    // setpriv runs the program under the name it is given, so that name must be
    // the program's path (the launcher opens itself through argv[0]).
    args.push_back(recipe.program);
    // The old argv[0] is skipped because the program path pushed above takes its place; an empty
    // list has none to skip.
    args.insert(args.end(), recipe.args.begin() + (recipe.args.empty() ? 0 : 1), recipe.args.end());
    recipe.program = "/usr/bin/setpriv";
    recipe.args = std::move(args);
    return recipe;
}

}  // namespace ryx::test
