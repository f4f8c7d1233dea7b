/*
 * Copies an image into the output file and computes its digests in the same single pass. With a
 * Merkle tree wanted, libfsverity drives the copy: each time it asks for data, the callback reads
 * the image, writes the bytes out and updates the SHA-256. Without one, a plain loop calls the
 * same copy step. CopyState carries the position and the first fault through the C callbacks, and
 * the caller turns that fault into an exception. Finally the image is checked for growth, so the
 * digests match what was written.
 */
#include "image_copy.h"

#include <sys/stat.h>
#include <unistd.h>

// libfsverity's header wraps its own system includes in extern "C".
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <libfsverity.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "file_io.h"
#include "integrity/sha256.h"
#include "system/byte_range.h"
#include "system/full_io.h"

namespace ryx::pack {
namespace {

/// Where the bytes go while libfsverity pulls the image through `readImage`.
struct CopyState {
    // Both descriptors are borrowed from the caller of copyImage and are not closed here.
    int imageFd = -1;
    int outputFd = -1;
    std::uint64_t offset = 0;
    // Serves as the read position in the image and, added to `offset`, as the write position in
    // the output. With an offset of 4096 and 8192 bytes copied, the next part goes to 12288.
    std::uint64_t copied = 0;
    const std::string* imageName = nullptr;
    // Plain SHA-256 over the image bytes. This is a different value from the fs-verity digest,
    // which is computed over the tree's root and a descriptor.
    Sha256 context;
    std::vector<unsigned char>* tree = nullptr;
    std::string failure;  ///< the first fault, reported after libfsverity gives up
};

/// Reads exactly `count` bytes of the image at `state.copied`, writes them to the
/// output and feeds the digest. False with `state.failure` set otherwise.
bool copyPart(CopyState& state, void* buffer, std::size_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    const ssize_t got = readFullAt(state.imageFd, bytes, count, state.copied);
    if (got < 0) {
        state.failure = systemError("cannot read", *state.imageName, errno);
        return false;
    }
    // The size was taken before copying began, so running out of bytes early means the file was
    // shortened since.
    if (static_cast<std::size_t>(got) < count) {
        state.failure = "image " + *state.imageName + " shrank while it was packed";
        return false;
    }
    // The exception must be caught here because libfsverity's C code may be on the call stack. It
    // is kept as text and signalled by the return value.
    try {
        writeAllAt(state.outputFd, bytes, count, static_cast<off_t>(state.offset + state.copied),
                   "the image to the output");
    } catch (const std::exception& error) {
        state.failure = error.what();
        return false;
    }
    state.context.update(bytes, count);
    // Advanced only after read, write and digest have all succeeded, so the three stay in step.
    state.copied += count;
    return true;
}

// libfsverity expects zero or a negative errno. The -EIO just makes it stop; the useful message is
// in `state.failure`.
int readImage(void* context, void* buffer, size_t count) {
    return copyPart(*static_cast<CopyState*>(context), buffer, count) ? 0 : -EIO;
}

int treeSize(void* context, uint64_t size) {
    // libfsverity announces the tree's size before it delivers blocks, so the buffer is ready when
    // treeBlock copies into it.
    static_cast<CopyState*>(context)->tree->assign(static_cast<std::size_t>(size), 0);
    return 0;
}

int treeBlock(void* context, const void* block, size_t size, uint64_t offset) {
    std::vector<unsigned char>& tree = *static_cast<CopyState*>(context)->tree;
    // Blocks arrive with their own offsets, not necessarily from front to back, so each is checked
    // against the announced size before the copy.
    if (!rangeFits(offset, size, tree.size())) return -EINVAL;
    std::memcpy(tree.data() + offset, block, size);
    return 0;
}

std::uint64_t sizeOf(int fd, const std::string& name) {
    struct stat status {};
    if (fstat(fd, &status) != 0) throw std::runtime_error(systemError("cannot stat image", name, errno));
    return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

ImageCopy copyImage(int imageFd, const std::string& imageName, int outputFd, std::uint64_t offset,
                    std::optional<std::uint32_t> verityBlockSize) {
    ImageCopy result;
    CopyState state;
    state.imageFd = imageFd;
    state.outputFd = outputFd;
    state.offset = offset;
    state.imageName = &imageName;
    state.tree = &result.tree;

    const std::uint64_t size = sizeOf(imageFd, imageName);
    if (verityBlockSize) {
        libfsverity_metadata_callbacks callbacks{};
        callbacks.ctx = &state;
        callbacks.merkle_tree_size = treeSize;
        callbacks.merkle_tree_block = treeBlock;
        libfsverity_merkle_tree_params params{};
        params.version = 1;
        params.hash_algorithm = FS_VERITY_HASH_ALG_SHA256;
        params.file_size = size;
        params.block_size = *verityBlockSize;
        params.metadata_callbacks = &callbacks;
        libfsverity_digest* digest = nullptr;
        const int error = libfsverity_compute_digest(&state, readImage, &params, &digest);
        if (error != 0) {
            // A fault recorded by the callback is more exact than the library's error code, so it
            // is reported first.
            if (!state.failure.empty()) throw std::runtime_error(state.failure);
            throw std::runtime_error("cannot build the Merkle tree of " + imageName + ": " +
                                     std::strerror(-error));
        }
        Sha256Digest fileDigest{};
        std::memcpy(fileDigest.data(), digest->digest, fileDigest.size());
        // libfsverity allocates the digest and leaves freeing it to the caller; the bytes have
        // been copied out by now.
        std::free(digest);
        result.verityDigestText = toHexDigest(fileDigest);
    } else {
        std::vector<unsigned char> buffer(1 << 20);
        for (std::uint64_t left = size; left > 0;) {
            // Parts are at most 1 MiB: an image of 2.5 MiB is copied as 1, 1 and 0.5. An empty
            // image skips the loop and gets the digest of no data.
            const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            if (!copyPart(state, buffer.data(), part)) throw std::runtime_error(state.failure);
            left -= part;
        }
    }
    // The image must not have grown either: the tree covers `size` bytes only.
    char extra;
    // A read at `size` returns 0 at the end of an unchanged file, so one byte obtained there shows
    // that data was appended.
    if (pread(imageFd, &extra, 1, static_cast<off_t>(size)) > 0)
        throw std::runtime_error("image " + imageName + " grew while it was packed");

    Sha256Digest digest;
    state.context.finish(digest);
    result.size = size;
    result.digestText = toHexDigest(digest);
    return result;
}

}  // namespace ryx::pack
