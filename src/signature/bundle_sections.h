#pragma once

// A bundle's ELF section table as the signature code reads it, and the digest
// of the bytes that the signature covers directly.

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrity/sha256.h"

namespace ryx {

struct BundleSections {
    std::uint64_t fileSize = 0;
    Elf64_Ehdr header{};
    std::vector<Elf64_Phdr> segments;
    std::vector<Elf64_Shdr> sections;   ///< the whole table (extended count honoured)
    std::size_t nameTableIndex = 0;
    std::vector<char> names;            ///< the section-name table's bytes
};

/// Reads the header, program headers, section table and section names of the
/// open file. Throws SignatureError (NotABundle) naming `name` for a file that
/// is not an ELF-64 little-endian file with a readable section table.
BundleSections readBundleSections(int fd, const std::string& name);

/// The name of a section; empty when it lies outside the name table.
std::string_view sectionNameOf(const BundleSections& bundle, const Elf64_Shdr& section);

/// Indexes of the sections called `name`, in table order.
std::vector<std::size_t> sectionsNamed(const BundleSections& bundle, std::string_view name);

/// A byte range of the file, [offset, offset + size).
struct FileRange {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

/// The ranges of the sections at `excluded` (the image, tree, metadata and
/// signature), checked to hold no byte of anything else: not of each other, of
/// the ELF header, the program or section header tables, any other section
/// with file data, or any segment. Sorted by offset. Throws SignatureError
/// (NotABundle) naming the overlap.
std::vector<FileRange> excludedRanges(const BundleSections& bundle, const std::vector<std::size_t>& excluded,
                                      const std::string& name);

/// SHA-256 of every byte of the file outside `excluded` (sorted, disjoint), in
/// file order. Throws SignatureError (Io) when a read fails or comes up short.
Sha256Digest outsideDigest(int fd, std::uint64_t fileSize, const std::vector<FileRange>& excluded,
                           const std::string& name);

/// Reads `size` bytes at `offset`. Throws SignatureError (Io) naming `what`.
std::vector<std::uint8_t> readRange(int fd, std::uint64_t offset, std::uint64_t size, const std::string& what);

}  // namespace ryx
