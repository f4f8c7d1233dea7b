#include "start/start_recorder.h"

#include <time.h>
#include <unistd.h>

#include <unordered_map>
#include <utility>
#include <vector>

#include "start/start_profile.h"
#include "system/path_component.h"

namespace ryx {
namespace {

constexpr std::uint64_t kRootInode = 1;
/// Names kept at most; a start looks up far fewer.
constexpr std::size_t kNamesKept = 65536;
/// Deeper paths are not followed (a loop of names cannot occur in an image,
/// and is not followed either).
constexpr int kDeepestPath = 256;

struct KeptRead {
    std::uint64_t inode = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Recording {
    std::string file;
    bool active = false;
    time_t until = 0;
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::string>> names;
    std::vector<KeptRead> reads;
};
Recording recording;

bool stillRecording() {
    if (!recording.active) return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (now.tv_sec < recording.until) return true;
    recording.active = false;
    return false;
}

/// The path of `inode` below the root by the names looked up; "" when a level
/// is not known.
std::string pathOf(std::uint64_t inode) {
    std::string path;
    for (int depth = 0; inode != kRootInode; ++depth) {
        const auto found = recording.names.find(inode);
        if (found == recording.names.end() || depth == kDeepestPath) return {};
        path = path.empty() ? found->second.second : found->second.second + "/" + path;
        inode = found->second.first;
    }
    return path;
}

}  // namespace

void beginStartRecording(std::string file) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    recording.names.clear();
    recording.reads.clear();
    recording.file = std::move(file);
    recording.until = now.tv_sec + kStartRecordSeconds;
    recording.active = !recording.file.empty();
}

void recordLookup(std::uint64_t parent, const char* name, std::uint64_t inode) {
    if (!stillRecording() || recording.names.size() >= kNamesKept) return;
    if (!isSinglePathComponent(name)) return;
    recording.names.insert_or_assign(inode, std::make_pair(parent, std::string(name)));
}

void recordRead(std::uint64_t inode, std::uint64_t offset, std::size_t size) {
    if (!stillRecording() || size == 0) return;
    if (!recording.reads.empty()) {
        KeptRead& last = recording.reads.back();
        // The kernel's readahead asks for a file in pieces one after another.
        if (last.inode == inode && last.offset + last.length == offset) {
            last.length += size;
            return;
        }
    }
    if (recording.reads.size() >= kStartReadsKept) return;
    recording.reads.push_back({inode, offset, size});
}

void finishStartRecording() {
    recording.active = false;
    if (recording.file.empty() || recording.reads.empty()) return;
    if (access(recording.file.c_str(), F_OK) == 0) return;
    std::vector<StartRead> reads;
    reads.reserve(recording.reads.size());
    for (const KeptRead& read : recording.reads) {
        std::string path = pathOf(read.inode);
        if (!path.empty()) reads.push_back({std::move(path), read.offset, read.length});
    }
    if (!reads.empty()) saveStartProfile(recording.file, reads);
}

}  // namespace ryx
