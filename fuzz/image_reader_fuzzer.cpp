// The image reader on arbitrary images: open, walk every directory, stat every
// entry, read every file and link. Every call must either answer or return an
// error; names handed out must be usable as one path component, and a walk must
// end (no directory entered twice).
#include <cerrno>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/image_reader.h"
#include "system/path_component.h"
#include "memory_file.h"

namespace {

// Bounds on the work one input may cause: an image may claim files of any size,
// and liberofs may read many image blocks for one byte of a file (indexes,
// look-backs, whole compressed clusters). The bytes asked of the reader are
// bounded per input and per file (its start and its last chunk); what liberofs reads from the image is bounded
// per input through its read hook, which fails every read past the budget, so
// that no loop that reads the image outlasts it.
constexpr std::uint64_t kReadBudget = 8 << 20;
constexpr std::uint64_t kFileBudget = 1 << 20;
constexpr std::uint64_t kImageReadBudget = 32 << 20;
constexpr std::size_t kEntryBudget = 20000;
constexpr std::uint64_t kChunk = 64 << 10;

extern "C" void erofs_set_image_read_hook(int (*hook)(void* context, void* buffer,
                                                      std::uint64_t offset, std::size_t length),
                                          void* context);

/// The input as the image, read the way liberofs reads its device: bytes past
/// the end read as zeros.
struct ImageBytes {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::uint64_t readsLeft = 0;
};

int readImage(void* context, void* buffer, std::uint64_t offset, std::size_t length) {
    auto& image = *static_cast<ImageBytes*>(context);
    if (length > image.readsLeft) return -EIO;
    image.readsLeft -= length;
    const std::size_t available =
        offset < image.size ? static_cast<std::size_t>(std::min<std::uint64_t>(length, image.size - offset)) : 0;
    if (available > 0) std::memcpy(buffer, image.data + offset, available);
    std::memset(static_cast<char*>(buffer) + available, 0, length - available);
    return 0;
}

struct Walk {
    const ryx::ImageHandle& image;
    ryx::DirectoryGuard directories;
    std::uint64_t bytesLeft = kReadBudget;
    std::size_t entriesLeft = kEntryBudget;
    std::vector<char> buffer = std::vector<char>(kChunk);
};

/// Reads [begin, end) of the file in chunks while the input's budget lasts;
/// false once a read fails.
bool readRange(Walk& walk, ryx::ImageNode& file, std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t offset = begin; offset < end && walk.bytesLeft > 0;) {
        const std::uint64_t length = std::min({kChunk, end - offset, walk.bytesLeft});
        if (ryx::readFileBytes(file, offset, walk.buffer.data(), length)) return false;
        offset += length;
        walk.bytesLeft -= length;
    }
    return true;
}

/// The start of the file, and its last chunk when that lies past the start
/// read: extents far into a file are mapped differently from the first ones.
void readFile(Walk& walk, ryx::ImageNode& file) {
    const std::uint64_t front = std::min(file.size, kFileBudget);
    if (!readRange(walk, file, 0, front)) return;
    if (file.size > front) readRange(walk, file, std::max(front, file.size - kChunk), file.size);
}

void walkDirectory(Walk& walk, ryx::ImageNode& directory, unsigned depth) {
    if (walk.directories.enter(directory.nid, depth)) return;
    std::vector<ryx::DirectoryEntry> entries;
    if (ryx::listDirectory(directory, entries)) return;
    directory.inode.reset();
    for (const ryx::DirectoryEntry& entry : entries) {
        if (!ryx::isSinglePathComponent(entry.name)) std::abort();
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
    static ImageBytes bytes;
    static const bool hooked = (erofs_set_image_read_hook(readImage, &bytes), true);
    (void)hooked;
    file.assign(data, size);
    bytes = ImageBytes{data, size, kImageReadBudget};

    ryx::ImageError error;
    const ryx::ImageHandle image = ryx::openImage(file.descriptor(), 0, error);
    if (!image) {
        if (!error) std::abort();
        return 0;
    }
    ryx::ImageNode root;
    if (ryx::readRoot(image, root) || !S_ISDIR(root.mode)) return 0;
    Walk walk{image, {}};
    walkDirectory(walk, root, 0);
    return 0;
}
