#include "verity/image_read_hook.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

#ifdef RYX_HAVE_DRIVER
/// Added to erofs-utils by deps/patches/erofs-utils-image-read-hook.patch.
extern "C" void erofs_set_image_read_hook(int (*hook)(void* context, void* buffer, std::uint64_t offset,
                                                      std::size_t length),
                                          void* context);
#endif

namespace ryx {
namespace {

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

}  // namespace ryx
