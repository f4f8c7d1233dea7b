/*
 * Connects the erofs library's read hook to a block verifier or, for an image without a tree, to a
 * bounded section of the bundle file. Both callbacks return 0 or a negative error number. Without
 * RYX_HAVE_DRIVER nothing is installed and the installers return false.
 */
#include "verity/image_read_hook.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "system/byte_range.h"
#include "system/full_io.h"

#ifdef RYX_HAVE_DRIVER
/// Added to erofs-utils by deps/patches/erofs-utils-image-read-hook.patch.
extern "C" void erofs_set_image_read_hook(int (*hook)(void* context, void* buffer, std::uint64_t offset,
                                                      std::size_t length),
                                          void* context);
#endif

namespace ryx {
namespace {

/// The image section of a bundle without a tree.
struct Section {
    int descriptor = -1;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};
// Kept at file scope because the section callback is registered with a null context.
Section section;

[[maybe_unused]] int readInsideSection(void*, void* buffer, std::uint64_t offset, std::size_t length) {
    if (!rangeFits(offset, length, section.size)) return -EIO;
    const ssize_t got = readFullAt(section.descriptor, buffer, length, section.offset + offset);
    // A zero errno would turn the failure into 0, which means success, so EIO takes its place.
    if (got < 0) return errno != 0 ? -errno : -EIO;
    return static_cast<std::size_t>(got) == length ? 0 : -EIO;
}

[[maybe_unused]] int readThroughVerifier(void* context, void* buffer, std::uint64_t offset,
                                         std::size_t length) {
    return static_cast<BlockVerifier*>(context)->read(buffer, offset, length);
}

}  // namespace

bool installImageReadHook([[maybe_unused]] BlockVerifier& verifier) {
#ifdef RYX_HAVE_DRIVER
    erofs_set_image_read_hook(readThroughVerifier, &verifier);
    return true;
#else
    return false;
#endif
}

bool installSectionReadHook([[maybe_unused]] int descriptor, [[maybe_unused]] std::uint64_t offset,
                            [[maybe_unused]] std::uint64_t size) {
#ifdef RYX_HAVE_DRIVER
    // Filled in before the hook is set, so the first read through it already finds the right
    // bounds.
    section = Section{descriptor, offset, size};
    erofs_set_image_read_hook(readInsideSection, nullptr);
    return true;
#else
    return false;
#endif
}

}  // namespace ryx
