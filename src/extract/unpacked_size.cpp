#include "extract/unpacked_size.h"

#include <sys/stat.h>

#include <vector>

#include "image/image_reader.h"

namespace ryx {
namespace {

constexpr std::uint64_t kBlock = 4096;

std::uint64_t inBlocks(std::uint64_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock; }

/// Adds what the tree below `directory` takes once extracted; false on an error
/// of the image, which the extraction reports.
bool addTreeBytes(const ImageHandle& image, ImageNode& directory, unsigned depth,
                  DirectoryGuard& guard, std::uint64_t& total) {
    if (guard.enter(directory.nid, depth)) return false;
    std::vector<DirectoryEntry> entries;
    if (listDirectory(directory, entries)) return false;
    total += kBlock;
    for (const DirectoryEntry& entry : entries) {
        ImageNode node;
        if (readNode(image, entry.nid, node)) return false;
        if (S_ISDIR(node.mode)) {
            if (!addTreeBytes(image, node, depth + 1, guard, total)) return false;
        } else {
            total += inBlocks(node.size);
        }
    }
    return true;
}

}  // namespace

std::uint64_t unpackedBytes(const CheckedImage& checked) {
    ImageError error;
    ImageHandle image = openImage(checked.descriptor, checked.offset, error);
    ImageNode root;
    if (!image || readNode(image, imageRoot(image), root)) return checked.size;
    DirectoryGuard guard;
    std::uint64_t total = 0;
    return addTreeBytes(image, root, 0, guard, total) ? total : checked.size;
}

}  // namespace ryx
