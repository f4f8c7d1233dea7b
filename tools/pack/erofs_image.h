#pragma once

#include <cstdint>
#include <string>

namespace ryx::pack {

/// How to turn a directory into an EROFS image.
struct ErofsBuild {
    std::string mkfsProgram;   ///< path of mkfs.erofs, or a bare name searched on PATH
    std::string compression;   ///< mkfs.erofs -z argument; "none" or empty for no compression
    std::uint32_t clusterSize = 0;  ///< the largest compressed cluster (-C); 0: mkfs.erofs's own
    bool tailPacking = false;  ///< compressed files' ends inline with their inodes (-Eztailpacking)
    std::string sourceDir;
    std::string imagePath;     ///< written (replaced) by mkfs.erofs
    std::string uuid;          ///< the image's UUID text (mkfs.erofs -U); empty: random
};

/// Runs mkfs.erofs and waits for it. Its console output is kept out of the way;
/// when it fails, the first line of its error output ends up in the exception.
/// Throws std::runtime_error.
void buildErofsImage(const ErofsBuild& build);

}  // namespace ryx::pack
