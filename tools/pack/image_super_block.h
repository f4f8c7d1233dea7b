#pragma once

#include <string>

namespace ryx::pack {

/// Refuses an EROFS image whose super block claims more blocks than the file
/// holds: the launcher would be asked to serve blocks past the image, which lie
/// outside what the bundle's digests cover. Throws std::runtime_error naming
/// `imageName`. An image without the EROFS magic is left to the launcher's
/// reader, which reports it.
void checkImageBlockCount(int imageFd, const std::string& imageName);

}  // namespace ryx::pack
