/*
 * Loads the pinned publisher keys from a tab-separated text file into memory and writes them back
 * as a whole. The constructor locks the directory before it reads, and the descriptor in lock_
 * holds that lock for as long as the object lives, so a read, change and save sequence is not
 * interleaved with another process that takes the same lock. Changes made through find or pins
 * stay in memory until save is called. The file is either accepted completely or rejected with an
 * exception.
 */
#include "trust_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "integrity/sha256.h"
#include "system/full_io.h"

namespace ryx::cli {
namespace {

std::runtime_error fileError(const std::string& what, const std::string& path, int error) {
    return std::runtime_error(what + " \"" + path + "\": " + std::strerror(error));
}

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    throw std::runtime_error("cannot find the trust file: neither XDG_DATA_HOME nor HOME is set");
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string parentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/// Makes `directory` and its missing parents with mode 0700.
void makeDirectories(const std::string& directory) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) == 0) return;
    const std::string parent = parentOf(directory);
    // The parent of "/" is "/" itself, so this test ends the recursion at the root.
    if (parent != directory) makeDirectories(parent);
    // EEXIST is accepted because another process may make the directory between the stat and this
    // call.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) throw fileError("cannot make", directory, errno);
}

// The whole text must be digits that fit 64 bits: "12x", "-1" and an overflowing number are
// refused.
bool parseSequence(const std::string& text, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Empty fields are kept, so "a\t\tb" gives three fields and a trailing tab adds an empty one; the
// field count check relies on this.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

}  // namespace

std::string trustFilePath() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // XDG base directories ignore a relative value.
    const std::string base = data != nullptr && data[0] == '/' ? data : homeDirectory() + "/.local/share";
    return base + "/ryx/trusted";
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

TrustStore::TrustStore(const std::string& path, bool create) : path_(path), directory_(parentOf(path)) {
    if (create) makeDirectories(directory_);
    // The lock is on the directory, not the file, because save replaces the file by a rename and a
    // lock on the old file would not cover the new one.
    lock_ = UniqueFd(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock_.valid()) {
        if (errno == ENOENT && !create) return;
        throw fileError("cannot open", directory_, errno);
    }
    // Waits until another holder releases the lock; a signal only restarts the wait.
    while (::flock(lock_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw fileError("cannot lock", directory_, errno);
    }
    // With O_NOFOLLOW a symbolic link at this path is an error, while an absent file just means no
    // pins.
    UniqueFd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) {
        if (errno == ENOENT) return;
        throw fileError("cannot read the trust file", path_, errno);
    }
    std::string text;
    if (int error = readToEnd(file.get(), text)) throw fileError("cannot read the trust file", path_, error);
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack its newline; start then moves past the end of the text and the
        // loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> fields = splitTabs(line);
        TrustPin pin;
        if (fields.size() != 4 || fields[0].empty() || !isValidDigestText(fields[1]) ||
            !parseSequence(fields[2], pin.highestSequence) || fields[3].empty()) {
            throw std::runtime_error("the trust file \"" + path_ + "\" is malformed at line " + std::to_string(lineNumber));
        }
        pin.id = fields[0];
        pin.fingerprint = fields[1];
        pin.firstSeen = fields[3];
        pins_.push_back(std::move(pin));
    }
}

// The pointer goes into pins_, so adding or removing pins can invalidate it. The first match wins.
TrustPin* TrustStore::find(const std::string& id) {
    for (TrustPin& pin : pins_) {
        if (pin.id == id) return &pin;
    }
    return nullptr;
}

void TrustStore::save() {
    makeDirectories(directory_);
    std::string text =
        "# ryx: publisher keys pinned per application id (ryx trust list, ryx trust forget ID)\n"
        "# id<TAB>key fingerprint<TAB>highest sequence seen<TAB>first seen (UTC)\n";
    for (const TrustPin& pin : pins_) {
        text += pin.id + "\t" + pin.fingerprint + "\t" + std::to_string(pin.highestSequence) + "\t" + pin.firstSeen + "\n";
    }
    // The temporary file shares the directory of the target, since rename cannot cross file
    // systems.
    std::string temporary = path_ + ".XXXXXX";
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) throw fileError("cannot write the trust file", temporary, errno);
    int error = ::fchmod(file.get(), 0600) == 0 ? writeAll(file.get(), text.data(), text.size()) : errno;
    // Data is synced and the file closed before the rename, so a failure up to there leaves the
    // old file in place. The first error skips the remaining steps.
    if (error == 0 && ::fsync(file.get()) != 0) error = errno;
    if (error == 0 && file.close() != 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path_.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw fileError("cannot write the trust file", path_, error);
    }
    // Syncing the directory makes the rename itself durable; this is best effort, as the new file
    // is already in place.
    UniqueFd directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) ::fsync(directory.get());
}

}  // namespace ryx::cli
