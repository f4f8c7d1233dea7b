// The image reader on arbitrary images: open, walk every directory, stat every
// entry, read every file and link. Every call must either answer or return an
// error; names handed out must be usable as one path component, and a walk must
// end (no directory entered twice).
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/image_reader.h"
#include "memory_file.h"

namespace {

// Bounds on the work one input may cause: an image may claim files of any size.
constexpr std::uint64_t kReadBudget = 8 << 20;
constexpr std::size_t kEntryBudget = 20000;
constexpr std::uint64_t kChunk = 64 << 10;

struct Walk {
    const ryx::ImageHandle& image;
    ryx::DirectoryGuard directories;
    std::uint64_t bytesLeft = kReadBudget;
    std::size_t entriesLeft = kEntryBudget;
    std::vector<char> buffer = std::vector<char>(kChunk);
};

void readFile(Walk& walk, ryx::ImageNode& file) {
    for (std::uint64_t offset = 0; offset < file.size && walk.bytesLeft > 0;) {
        const std::uint64_t length =
            std::min({kChunk, file.size - offset, walk.bytesLeft});
        if (ryx::readFileBytes(file, offset, walk.buffer.data(), length)) return;
        offset += length;
        walk.bytesLeft -= length;
    }
}

void walkDirectory(Walk& walk, ryx::ImageNode& directory, unsigned depth) {
    if (walk.directories.enter(directory.nid, depth)) return;
    std::vector<ryx::DirectoryEntry> entries;
    if (ryx::listDirectory(directory, entries)) return;
    directory.inode.reset();
    for (const ryx::DirectoryEntry& entry : entries) {
        if (!ryx::isUsableEntryName(entry.name)) std::abort();
        if (walk.entriesLeft == 0) return;
        --walk.entriesLeft;
        ryx::ImageNode node;
        if (ryx::readNode(walk.image, entry.nid, node)) continue;
        if (S_ISDIR(node.mode)) {
            walkDirectory(walk, node, depth + 1);
        } else if (S_ISREG(node.mode)) {
            readFile(walk, node);
        } else if (S_ISLNK(node.mode)) {
            std::string target;
            if (!ryx::readLinkTarget(node, target) &&
                (target.empty() || target.find('\0') != std::string::npos)) {
                std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ryx::fuzz::MemoryFile file;
    file.assign(data, size);

    ryx::ImageError error;
    const ryx::ImageHandle image = ryx::openImage(file.descriptor(), 0, error);
    if (!image) {
        if (!error) std::abort();
        return 0;
    }
    ryx::ImageNode root;
    if (ryx::readNode(image, ryx::imageRoot(image), root) || !S_ISDIR(root.mode)) return 0;
    Walk walk{image, {}};
    walkDirectory(walk, root, 0);
    return 0;
}
