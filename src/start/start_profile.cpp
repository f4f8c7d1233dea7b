/*
 * Keeps lists of file reads in the user's cache, one file per image digest. startProfilePath names
 * the file, saveStartProfile formats and writes it, and loadStartProfile reads and parses it;
 * failures come back as an empty result or false. Loading and saving both renew the file's
 * modification time, and pruneProfiles goes by that time when it removes files. Writer and parser
 * share isPathBelowRoot, so both drop the same paths.
 */
#include "start/start_profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "place/private_root.h"
#include "system/full_io.h"
#include "system/path_component.h"
#include "system/private_directory.h"
#include "system/unique_fd.h"

namespace ryx {
namespace {

// Compared as a whole line, so after a change here existing profiles read as empty.
constexpr std::string_view kFirstLine = "ryx-start 1";
/// The profiles' folder in the launcher's directory below the cache directory.
constexpr char kProfilesFolder[] = "starts";
// In bytes, 4194304. A larger file is turned down whole, not read up to this size.
constexpr std::uint64_t kLargestProfile = 4u << 20;

/// Removes all but the kStartProfilesKept newest files of the profiles'
/// directory (a writer's temporary file is the newest there while it writes).
void pruneProfiles(const std::string& directory) {
    DIR* stream = opendir(directory.c_str());
    if (stream == nullptr) return;
    const int dirFd = dirfd(stream);
    std::vector<std::pair<timespec, std::string>> files;
    while (const dirent* entry = readdir(stream)) {
        struct stat status {};
        // Links are looked at themselves and not followed, so S_ISREG leaves them out, along with
        // "." and "..".
        if (fstatat(dirFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode)) {
            files.emplace_back(status.st_mtim, entry->d_name);
        }
    }
    if (files.size() <= kStartProfilesKept) {
        closedir(stream);
        return;
    }
    // Seconds decide first and nanoseconds break the tie. Equal times put neither file first, as
    // std::sort requires of its comparison.
    const auto newerFirst = [](const auto& a, const auto& b) {
        return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec > b.first.tv_sec
                                                : a.first.tv_nsec > b.first.tv_nsec;
    };
    std::sort(files.begin(), files.end(), newerFirst);
    // With 35 files, indexes 32 to 34 go, the three oldest. The descriptor belongs to `stream`, so
    // the removals have to come before closedir.
    for (std::size_t i = kStartProfilesKept; i < files.size(); ++i) {
        unlinkat(dirFd, files[i].second.c_str(), 0);
    }
    closedir(stream);
}

/// The profiles' directory below the cache directory `base`.
std::string profilesDirectory(const std::string& base) {
    return launcherDirectory({base, kOwnTop}) + "/" + kProfilesFolder;
}

/// The number at the start of `field`, all of it digits.
bool parseNumber(std::string_view field, std::uint64_t& value) {
    const char* end = field.data() + field.size();
    auto [stop, error] = std::from_chars(field.data(), end, value);
    // Trailing text such as "12x" is caught by `stop`, a number beyond 64 bits by `error`.
    return error == std::errc() && stop == end && !field.empty();
}

/// One line of a profile after its first: offset, length and path.
bool parseRead(std::string_view line, StartRead& read) {
    // Only the first two tabs separate fields, so a path may hold tabs of its own.
    // "4096\t8192\tlib/a.so" gives offset 4096, length 8192 and path "lib/a.so".
    const std::size_t first = line.find('\t');
    if (first == std::string_view::npos) return false;
    const std::size_t second = line.find('\t', first + 1);
    if (second == std::string_view::npos) return false;
    if (!parseNumber(line.substr(0, first), read.offset) ||
        !parseNumber(line.substr(first + 1, second - first - 1), read.length)) {
        return false;
    }
    read.path = line.substr(second + 1);
    return read.length > 0 && isPathBelowRoot(read.path);
}

}  // namespace

bool isPathBelowRoot(std::string_view path) {
    if (path.empty()) return false;
    // Takes one component per pass: "lib/a.so" is tested as "lib", then "a.so". A leading, doubled
    // or trailing slash leaves an empty component, which is refused.
    for (;;) {
        const std::size_t slash = path.find('/');
        if (!isSinglePathComponent(path.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

std::string startProfilePath(std::string_view digest) {
    // The digest becomes a file name, so this keeps slashes and dots out of the path. Upper-case
    // digits are refused as well; the length is not checked.
    if (digest.empty() || digest.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
        return {};
    }
    const std::string base = userCacheDirectory();
    if (base.empty()) return {};
    return profilesDirectory(base) + "/" + std::string(digest);
}

std::string formatStartProfile(const std::vector<StartRead>& reads) {
    std::string text(kFirstLine);
    text += '\n';
    std::size_t kept = 0;
    for (const StartRead& read : reads) {
        // Counts the lines written, so reads that are skipped do not use up the limit.
        if (kept == kStartReadsKept) break;
        if (read.length == 0 || read.path.find('\n') != std::string::npos ||
            !isPathBelowRoot(read.path)) {
            continue;
        }
        text += std::to_string(read.offset) + '\t' + std::to_string(read.length) + '\t' +
                read.path + '\n';
        ++kept;
    }
    return text;
}

std::vector<StartRead> parseStartProfile(std::string_view text) {
    std::vector<StartRead> reads;
    std::size_t end = text.find('\n');
    // Without any line break `end` is npos and the whole text is compared; a lone first line then
    // passes, and the loop does not run.
    if (text.substr(0, end) != kFirstLine) return reads;
    while (end != std::string_view::npos && reads.size() < kStartReadsKept) {
        text.remove_prefix(end + 1);
        end = text.find('\n');
        StartRead read;
        // A last line without its line break was cut short: it is not taken.
        if (end != std::string_view::npos && parseRead(text.substr(0, end), read)) {
            reads.push_back(std::move(read));
        }
    }
    return reads;
}

std::vector<StartRead> loadStartProfile(const std::string& file) {
    const UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status {};
    // Type and size are taken from the open descriptor, so they describe the very file that is
    // read, even if the name is replaced meanwhile.
    if (!fd.valid() || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > kLargestProfile) {
        return {};
    }
    std::string text;
    if (readToEnd(fd.get(), text) != 0) return {};
    // A null argument sets the times to now. The result is ignored because a failure only affects
    // which profiles are pruned first.
    futimens(fd.get(), nullptr);
    return parseStartProfile(text);
}

bool saveStartProfile(const std::string& file, const std::vector<StartRead>& reads) {
    // The cache directory is what stands above the profiles' directory.
    const std::size_t below = file.rfind(profilesDirectory("") + "/");
    // The last match is taken, so a cache directory whose own path holds the same folder names is
    // still split at the right place. A file elsewhere is refused before anything is made.
    if (below == std::string::npos) return false;
    const std::string base = file.substr(0, below);
    // The cache directory itself has to exist already; only the levels below it are made.
    struct stat status {};
    if (stat(base.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        makePrivateChain(base, {kOwnTop, "RYX", kProfilesFolder})) {
        return false;
    }
    // Placed beside the target so that the rename stays within one file system and replaces the
    // profile in one step: a reader finds the old text or the new, not half of one. mkostemp
    // writes the chosen name into this string, which the rename and unlink below use.
    std::string temporary = file + ".XXXXXX";
    const UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) return false;
    const std::string text = formatStartProfile(reads);
    if (fchmod(fd.get(), 0600) != 0 || writeAll(fd.get(), text.data(), text.size()) != 0 ||
        rename(temporary.c_str(), file.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    // Runs after the rename, so the new profile counts towards the limit under its final name.
    pruneProfiles(profilesDirectory(base));
    return true;
}

}  // namespace ryx
