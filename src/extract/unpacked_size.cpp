/*
 * Walks the image's directory tree without reading file contents and adds up what a copy of it
 * would occupy. The recursion shares one total and one DirectoryGuard, which can end the walk at
 * any directory.
 */
#include "extract/unpacked_size.h"

#include <sys/stat.h>

#include <vector>

#include "image/image_reader.h"

namespace ryx {
namespace {

constexpr std::uint64_t kBlock = 4096;

// Rounds up to whole blocks: 0 stays 0, 1 becomes 4096 and 4097 becomes 8192.
std::uint64_t inBlocks(std::uint64_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock; }

/// Adds what the tree below `directory` takes once extracted.
ImageError addTree(const ImageHandle& image, ImageNode& directory, unsigned depth,
                   DirectoryGuard& guard, UnpackedSize& total) {
    if (ImageError error = guard.enter(directory.nid, depth)) return error;
    std::vector<DirectoryEntry> entries;
    if (ImageError error = listDirectory(directory, entries)) return error;
    // Released before the recursion, so a deep tree does not keep the inode of every ancestor.
    directory.inode.reset();
    total.bytes += kBlock;
    total.entries += entries.size();
    for (const DirectoryEntry& entry : entries) {
        ImageNode node;
        if (ImageError error = readNode(image, entry.nid, node)) return error;
        if (S_ISDIR(node.mode)) {
            if (ImageError error = addTree(image, node, depth + 1, guard, total)) return error;
        } else {
            // A node listed under two names counts twice, as the extraction writes a separate file
            // for each.
            total.bytes += inBlocks(node.size);
        }
    }
    return {};
}

}  // namespace

UnpackedSize unpackedSize(const ImageHandle& image, std::uint64_t imageSize) {
    UnpackedSize total;
    ImageNode root;
    if (!(total.error = readRoot(image, root))) {
        DirectoryGuard guard;
        total.error = addTree(image, root, 0, guard, total);
    }
    // Drops the partial sums of a walk that broke off.
    if (total.error) total = UnpackedSize{imageSize, 0, total.error};
    return total;
}

}  // namespace ryx
