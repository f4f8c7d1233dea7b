#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ryx {

// A start profile: the reads an image's first start made through its mount, in
// the order the kernel asked for them, kept in the user's cache directory under
// the image's digest. The next fresh mount of the same image reads them again
// on a thread of the launcher while the loader runs, so that the kernel has them
// cached before the application asks. The file is a hint only: anything in it
// that does not parse or names no file below the image root is skipped.

/// `length` bytes at `offset` of the file at `path`, relative to the image root.
struct StartRead {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    bool operator==(const StartRead&) const = default;
};

/// A profile holds at most this many reads; more are dropped when it is written
/// and when it is read.
inline constexpr std::size_t kStartReadsKept = 8192;

/// True when `path` names a file below the image root: relative, and every
/// component a single name ("" , "." and ".." are not).
bool isPathBelowRoot(std::string_view path);

/// The profile of the image with digest `digest` (hex digits only):
/// <cache>/tarnwick/RYX/starts/<digest>, the cache directory being
/// $XDG_CACHE_HOME or ~/.cache. Nothing is made. "" when there is no cache
/// directory or the digest is not hex: a run then goes on without a profile.
std::string startProfilePath(std::string_view digest);

/// The text of a profile: the line "ryx-start 1", then a line per read:
/// offset, length and path, separated by tabs. Reads whose path holds a line
/// break or does not lie below the root are left out.
std::string formatStartProfile(const std::vector<StartRead>& reads);

/// The reads in a profile's text, in order; empty when the first line is not
/// "ryx-start 1". Lines that do not parse are skipped.
std::vector<StartRead> parseStartProfile(std::string_view text);

/// The reads in the profile file `file` (at most 4 MiB of it); empty when it
/// cannot be read. Marks the file used (its modification time now), so that the
/// profiles kept are those of the images run last.
std::vector<StartRead> loadStartProfile(const std::string& file);

/// The profiles of this many images are kept; older ones go as new ones come.
inline constexpr std::size_t kStartProfilesKept = 32;

/// Writes the profile file `file` (a startProfilePath) whole: the levels below
/// the cache directory made or checked as the user's own and private, a
/// temporary file beside it renamed over it, mode 0600. Then removes the
/// files there used longest ago (by modification time) beyond
/// kStartProfilesKept. False
/// when the writing failed; nothing is left of the try but the levels.
bool saveStartProfile(const std::string& file, const std::vector<StartRead>& reads);

}  // namespace ryx
