#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "image/erofs_access.h"

namespace ryx {

/// Why a read of the image failed: the system error number and, for an image
/// that breaks a rule of the reader, what was wrong. Number 0 is success.
struct ImageError {
    int number = 0;
    std::string detail;

    explicit operator bool() const { return number != 0; }
    /// The error text followed by the detail in parentheses, when there is one.
    std::string text() const;
};

struct ImageCloser {
    void operator()(ryx_erofs_image* image) const { ryx_erofs_close(image); }
};
struct InodeCloser {
    void operator()(ryx_erofs_inode* inode) const { ryx_erofs_inode_close(inode); }
};
using ImageHandle = std::unique_ptr<ryx_erofs_image, ImageCloser>;
using InodeHandle = std::unique_ptr<ryx_erofs_inode, InodeCloser>;

/// One inode of the image, read from its table.
struct ImageNode {
    std::uint64_t nid = 0;
    mode_t mode = 0;
    std::uint64_t size = 0;
    InodeHandle inode;
};

struct DirectoryEntry {
    std::string name;
    std::uint64_t nid = 0;
};

/// Opens the EROFS image that starts `offset` bytes into the open file
/// `descriptor`, which stays owned by the caller and must outlive the handle.
/// Nothing is mounted: every read is a positioned read of that file. The image
/// opens only when its root directory reads too, so that an open image is one
/// that can be served.
ImageHandle openImage(int descriptor, std::uint64_t offset, ImageError& error);

/// Reads the root directory's inode.
ImageError readRoot(const ImageHandle& image, ImageNode& root);

/// Reads inode `nid`. An inode whose size the image cannot hold (data or index
/// past the image's end; holes are fine) makes the image corrupt.
ImageError readNode(const ImageHandle& image, std::uint64_t nid, ImageNode& node);

/// The entries of a directory in their stored order, without "." and "..".
/// A name that is not one path component (isSinglePathComponent) makes the
/// image corrupt.
ImageError listDirectory(ImageNode& directory, std::vector<DirectoryEntry>& entries);

/// Reads `length` bytes at `offset` of a regular file.
ImageError readFileBytes(ImageNode& file, std::uint64_t offset, void* buffer,
                         std::uint64_t length);

/// The target text of a symbolic link.
ImageError readLinkTarget(ImageNode& link, std::string& target);

/// Directories met during one walk of the tree. Each directory of an image is
/// entered once: a directory met again (listed twice, or inside itself) makes
/// the image corrupt, so a crafted image can neither loop nor blow up a walk.
/// Nesting is bounded too, so a walk never runs out of stack.
class DirectoryGuard {
public:
    static constexpr unsigned kMaxDepth = 2048;

    /// Records `nid` entered at nesting `depth` (the root is depth 0).
    ImageError enter(std::uint64_t nid, unsigned depth);

private:
    std::unordered_set<std::uint64_t> seen_;
};

}  // namespace ryx
