#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ryx {

/// Where the image lies in a bundle that is still being fetched; everything
/// else in the file is its head. Found from the ELF header and the section
/// table alone; the head is checked (note, metadata, tree, signature) once it
/// is on disk, and that check finds the image again through the metadata.
struct HeadLayout {
    std::uint64_t fileSize = 0;
    std::uint64_t imageOffset = 0;
    std::uint64_t imageSize = 0;
};

/// Reads `size` bytes at `offset` of the new bundle into `out`; false after a
/// message of its own.
using HeadReader = std::function<bool(std::uint64_t offset, std::uint64_t size, std::vector<std::uint8_t>& out)>;

/// The layout of a bundle of `fileSize` bytes: its image section by name.
/// Empty with `error` set when the file is not a bundle, or `error` left empty
/// when `read` failed (it has said why).
std::optional<HeadLayout> locateImage(std::uint64_t fileSize, const std::string& imageSectionName,
                                      const HeadReader& read, std::string& error);

}  // namespace ryx
