/*
 * Finds one named section of an ELF-64 file through a reader that is asked for single byte ranges.
 * Each step needs the one before: the header leads to the section table, the table to the section
 * names, and both together to the section. Offsets and sizes taken from the file are checked
 * against its size before they are used for a read.
 */
#include "update/bundle_head.h"

#include <elf.h>

#include <cstring>

#include "system/byte_range.h"

namespace ryx {
namespace {

// Copies the record out, since the bytes at an offset need not be aligned for it. The caller must
// make sure that the whole record lies within the vector.
template <typename Record>
Record recordAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    Record record;
    std::memcpy(&record, bytes.data() + offset, sizeof record);
    return record;
}

}  // namespace

std::optional<HeadLayout> locateImage(std::uint64_t fileSize, const std::string& imageSectionName,
                                      const HeadReader& read, std::string& error) {
    error.clear();
    std::vector<std::uint8_t> bytes;
    if (fileSize < sizeof(Elf64_Ehdr)) {
        error = "it is too short to be a bundle";
        return std::nullopt;
    }
    if (!read(0, sizeof(Elf64_Ehdr), bytes)) return std::nullopt;
    const auto header = recordAt<Elf64_Ehdr>(bytes, 0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr)) {
        error = "it is not an ELF-64 little-endian file";
        return std::nullopt;
    }
    std::uint64_t count = header.e_shnum;
    // ELF stores 0 here when the count does not fit the 16-bit field; the real one is then sh_size
    // of section 0.
    if (count == 0) {
        if (!rangeFits(header.e_shoff, sizeof(Elf64_Shdr), fileSize)) {
            error = "its section table lies outside the file";
            return std::nullopt;
        }
        if (!read(header.e_shoff, sizeof(Elf64_Shdr), bytes)) return std::nullopt;
        count = recordAt<Elf64_Shdr>(bytes, 0).sh_size;
    }
    // The count is bounded by division first, so that the product cannot overflow.
    if (count == 0 || count > fileSize / sizeof(Elf64_Shdr) ||
        !rangeFits(header.e_shoff, count * sizeof(Elf64_Shdr), fileSize)) {
        error = "its section table lies outside the file";
        return std::nullopt;
    }
    std::vector<std::uint8_t> table;
    if (!read(header.e_shoff, count * sizeof(Elf64_Shdr), table)) return std::nullopt;
    std::uint64_t namesIndex = header.e_shstrndx;
    // An index too large for the header field stands in sh_link of section 0.
    if (namesIndex == SHN_XINDEX) namesIndex = recordAt<Elf64_Shdr>(table, 0).sh_link;
    if (namesIndex >= count) {
        error = "it has no section-name table";
        return std::nullopt;
    }
    const auto namesSection = recordAt<Elf64_Shdr>(table, namesIndex * sizeof(Elf64_Shdr));
    if (!rangeFits(namesSection.sh_offset, namesSection.sh_size, fileSize)) {
        error = "its section-name table lies outside the file";
        return std::nullopt;
    }
    std::vector<std::uint8_t> names;
    if (!read(namesSection.sh_offset, namesSection.sh_size, names)) return std::nullopt;
    for (std::uint64_t index = 0; index < count; ++index) {
        const auto section = recordAt<Elf64_Shdr>(table, index * sizeof(Elf64_Shdr));
        if (section.sh_name >= names.size()) continue;
        const char* name = reinterpret_cast<const char*>(names.data()) + section.sh_name;
        const std::size_t room = names.size() - section.sh_name;
        // A length equal to room means no terminator before the table's end; such a name is passed
        // over, not compared.
        if (strnlen(name, room) == room || imageSectionName != name) continue;
        // A NOBITS section takes no space in the file, so it can hold no image bytes.
        if (section.sh_type == SHT_NOBITS || !rangeFits(section.sh_offset, section.sh_size, fileSize)) {
            error = "its image section lies outside the file";
            return std::nullopt;
        }
        return HeadLayout{fileSize, section.sh_offset, section.sh_size};
    }
    error = "it has no image section";
    return std::nullopt;
}

}  // namespace ryx
