#pragma once

#include <cstdint>

#include "verity/image_check.h"

namespace ryx {

/// Space the extracted image needs: every file and link body and every directory
/// in whole 4 KiB blocks. Read from the image's metadata only; the image's own
/// size when it cannot be read.
std::uint64_t unpackedBytes(const CheckedImage& image);

}  // namespace ryx
