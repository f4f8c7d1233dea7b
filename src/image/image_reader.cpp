/*
 * Turns the C calls over liberofs into owning handles and ImageError values, and adds checks on
 * the names, link targets and nesting that an image supplies. A caller opens an image, reads its
 * root node, then lists directories and passes the entries' nids back to readNode. A node's inode
 * points into the image it came from, so the image must stay open for as long as the node is read
 * or listed. DirectoryGuard is separate state that a tree walk consults before it descends.
 */
#include "image/image_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "system/path_component.h"

namespace ryx {
namespace {

/// liberofs returns negative error numbers; it reports a broken image
/// structure as EUCLEAN.
ImageError fromLibrary(int result) {
    // Zero passes through as success, so callers can hand over a result without testing it first.
    const int number = result < 0 ? -result : result;
    return ImageError{number, number == EUCLEAN ? "corrupt image" : ""};
}

ImageError corrupt(std::string detail) {
    return ImageError{EUCLEAN, std::move(detail)};
}

/// The name as a quoted text with every byte outside printable ASCII (and the
/// quote and backslash) escaped, for messages.
std::string printableName(std::string_view name) {
    static const char hex[] = "0123456789abcdef";
    std::string text = "\"";
    // The unsigned type keeps bytes from 0x80 up positive, so the shift below gives a valid index
    // into hex: 0xe9 becomes \xe9.
    for (const unsigned char c : name) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            text += "\\x";
            text += hex[c >> 4];
            text += hex[c & 0xf];
        } else {
            text += static_cast<char>(c);
        }
    }
    return text + "\"";
}

struct ListState {
    std::vector<DirectoryEntry>* entries;
    ImageError error;
};

int collectEntry(void* context, const char* name, std::size_t length, std::uint64_t nid) {
    auto& state = *static_cast<ListState*>(context);
    const std::string_view text(name, length);
    if (!isSinglePathComponent(text)) {
        state.error = corrupt("image entry with the bad name " + printableName(text));
        // A non-zero result ends the walk; listDirectory then takes the detailed error from the
        // state.
        return -EUCLEAN;
    }
    state.entries->push_back(DirectoryEntry{std::string(text), nid});
    return 0;
}

}  // namespace

std::string ImageError::text() const {
    std::string message = std::strerror(number);
    if (!detail.empty()) message += " (" + detail + ")";
    return message;
}

ImageHandle openImage(int descriptor, std::uint64_t offset, ImageError& error) {
    ryx_erofs_image* image = nullptr;
    if (const int result = ryx_erofs_open(descriptor, offset, &image); result != 0) {
        error = fromLibrary(result);
        // EINVAL alone would read as a bad argument from the caller, so it is reported as a
        // corrupt image.
        if (error.number == EINVAL) error = corrupt("no EROFS image it can read");
        return nullptr;
    }
    ImageHandle handle(image);
    ImageNode root;
    error = readRoot(handle, root);
    if (!error && !S_ISDIR(root.mode)) error = corrupt("the image root is not a directory");
    // The root node still holds its inode when the image closes here; closing an inode only frees
    // its own memory and does not touch the image.
    if (error) handle.reset();
    return handle;
}

ImageError readRoot(const ImageHandle& image, ImageNode& root) {
    return readNode(image, ryx_erofs_root(image.get()), root);
}

ImageError readNode(const ImageHandle& image, std::uint64_t nid, ImageNode& node) {
    ryx_erofs_inode* inode = nullptr;
    if (const int result = ryx_erofs_inode_open(image.get(), nid, &inode); result != 0) {
        return fromLibrary(result);
    }
    // Replaces any inode the node held before; a failed open returns earlier and leaves the node
    // unchanged.
    node.inode.reset(inode);
    node.nid = nid;
    node.mode = ryx_erofs_inode_mode(inode);
    node.size = ryx_erofs_inode_size(inode);
    return {};
}

ImageError listDirectory(ImageNode& directory, std::vector<DirectoryEntry>& entries) {
    entries.clear();
    ListState state{&entries, {}};
    const int result = ryx_erofs_inode_list(directory.inode.get(), collectEntry, &state);
    // Checked first because the library's result would only give the general text, without the bad
    // name. Entries collected before a failure stay in the vector.
    if (state.error) return state.error;
    return fromLibrary(result);
}

ImageError readFileBytes(ImageNode& file, std::uint64_t offset, void* buffer,
                         std::uint64_t length) {
    // A range that passes the end of the file fails with EINVAL instead of being shortened.
    return fromLibrary(ryx_erofs_inode_read(file.inode.get(), buffer, offset, length));
}

ImageError readLinkTarget(ImageNode& link, std::string& target) {
    // The system refuses longer link texts anyway; an image that claims one is
    // not trusted with an allocation of its size.
    if (link.size == 0 || link.size >= PATH_MAX) {
        return corrupt("symbolic link with a target of " + std::to_string(link.size) +
                       " bytes");
    }
    target.assign(link.size, '\0');
    if (ImageError error = readFileBytes(link, 0, target.data(), link.size)) return error;
    if (target.find('\0') != std::string::npos) {
        return corrupt("symbolic link target with a NUL byte");
    }
    return {};
}

ImageError DirectoryGuard::enter(std::uint64_t nid, unsigned depth) {
    // The limit itself is allowed: depth 2048 enters, 2049 fails and is not recorded.
    if (depth > kMaxDepth) {
        return corrupt("directories nested deeper than " + std::to_string(kMaxDepth) +
                       " levels");
    }
    if (!seen_.insert(nid).second) {
        return corrupt("directory " + std::to_string(nid) + " listed more than once");
    }
    return {};
}

}  // namespace ryx
