/*
 * Compares the block count that an EROFS image claims in its super block with the size that fstat
 * reports for the file. checkImageBlockCount returns quietly when the file is too short for a
 * super block or the magic differs. It throws when the read or fstat fails, when the block size is
 * outside 512 to 65536 bytes, or when more blocks are claimed than fit.
 */
#include "image_super_block.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "system/full_io.h"
#include "system/system_error.h"

namespace ryx::pack {
namespace {

// The EROFS super block: at byte 1024 of the image, little-endian.
constexpr std::uint64_t kSuperBlockOffset = 1024;
constexpr std::uint32_t kMagic = 0xE0F5E1E2;
constexpr std::size_t kBlockSizeBitsAt = 12;  // u8
constexpr std::size_t kBlocksAt = 36;         // le32

std::uint32_t littleEndian32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

void checkImageBlockCount(int imageFd, const std::string& imageName) {
    unsigned char superBlock[64] = {};
    const ssize_t got = readFullAt(imageFd, superBlock, sizeof superBlock, kSuperBlockOffset);
    if (got < 0) {
        // errno is saved before the message is built, since the string work may change it.
        const int error = errno;
        throw std::runtime_error(systemError("cannot read", imageName, error));
    }
    if (static_cast<std::size_t>(got) < sizeof superBlock || littleEndian32(superBlock) != kMagic) return;
    struct stat status {};
    if (fstat(imageFd, &status) != 0) {
        const int error = errno;
        throw std::runtime_error(systemError("cannot stat image", imageName, error));
    }
    const unsigned bits = superBlock[kBlockSizeBitsAt];
    const std::uint64_t blocks = littleEndian32(superBlock + kBlocksAt);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // The range of `bits` is tested before the shift uses it. Only whole blocks count: with 12
    // bits, a file of 10000 bytes holds 2 blocks, so a claim of 3 is refused.
    if (bits < 9 || bits > 16 || blocks > (size >> bits)) {
        throw std::runtime_error("image " + imageName + " claims " + std::to_string(blocks) +
                                 " blocks of " + (bits <= 16 ? std::to_string(1u << bits) : "?") +
                                 " bytes in its super block but holds " + std::to_string(size) +
                                 " bytes");
    }
}

}  // namespace ryx::pack
