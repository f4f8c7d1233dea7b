#pragma once

#include <cstdint>

#include "image/image_reader.h"

namespace ryx {

/// What the extracted image takes: every file and link body and every directory
/// in whole 4 KiB blocks, and its entries (the root not counted). Read from the
/// image's metadata only. When the image cannot be walked, `error` says why and
/// `bytes` is the image's own size.
struct UnpackedSize {
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    ImageError error;
};

/// For the open `image` of `imageSize` bytes.
UnpackedSize unpackedSize(const ImageHandle& image, std::uint64_t imageSize);

}  // namespace ryx
