#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrity/bundle_format.h"

namespace ryx::pack {

/// An unpackaged launcher read whole into memory, with its section table decoded.
struct LauncherElf {
    std::vector<unsigned char> bytes;     ///< the file as read
    Elf64_Ehdr header{};
    std::vector<Elf64_Shdr> sections;     ///< the whole table, extended count honoured
    std::size_t nameTableIndex = 0;       ///< index of the section-name string table
    std::size_t noteIndex = 0;            ///< the first `.note.ryx.sig` section
};

/// Decodes and checks a launcher file: ELF-64 little-endian with a section table
/// of 64-byte entries, a 92-byte `.note.ryx.sig` with file data, and no section
/// named `tarnwick.meta` or `tarnwick.bundle` yet. Throws std::runtime_error
/// naming `path` and the fault.
LauncherElf parseLauncher(std::vector<unsigned char> bytes, const std::string& path);

/// The name of a section; empty when its name offset lies outside the table.
std::string_view sectionName(const LauncherElf& elf, const Elf64_Shdr& section);

/// Where the appended parts of a bundle go, as file offsets.
struct BundleLayout {
    std::uint64_t imageOffset = 0;
    std::uint64_t imageSize = 0;
    std::uint64_t metaOffset = 0;
    std::uint64_t metaSize = 0;
    std::uint64_t namesOffset = 0;
    std::uint64_t tableOffset = 0;
    std::uint64_t end = 0;
};

/// Where the image starts: after the launcher's bytes at the next page boundary,
/// or, unaligned, right after them but never on a page boundary.
std::uint64_t imageOffsetFor(const LauncherElf& elf, bool pageAligned);

/// The image at `imageOffset`, then the meta text, then the new name table and
/// the new section table.
BundleLayout planBundle(const LauncherElf& elf, std::uint64_t imageOffset, std::uint64_t imageSize,
                        std::uint64_t metaSize);

/// The new section-name string table: the old one plus the two new names.
std::vector<unsigned char> bundleNameTable(const LauncherElf& elf);

/// The new section header table, old entries first, then the bundle and meta sections.
std::vector<Elf64_Shdr> bundleSectionTable(const LauncherElf& elf, const BundleLayout& layout);

/// The ELF header pointing at the new table (e_shoff, e_shnum with the extended
/// count rule).
Elf64_Ehdr bundleHeader(const LauncherElf& elf, const BundleLayout& layout);

}  // namespace ryx::pack
