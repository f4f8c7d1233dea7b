#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_files.h"

namespace ryx::test {

/// One section of an ElfImage. The offset, size and name offset are computed by
/// build() unless set here, so a test can point a header anywhere it likes.
struct ElfSectionSpec {
    std::string name;
    std::uint32_t type = SHT_PROGBITS;
    /// Bytes placed in the file; a SHT_NOBITS section places none.
    std::string contents;
    std::uint64_t flags = 0;
    std::uint64_t addr = 0;
    std::uint64_t addralign = 1;
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    std::uint64_t entsize = 0;
    std::optional<std::uint32_t> nameOffset;  ///< sh_name
    std::optional<std::uint64_t> offset;      ///< sh_offset
    std::optional<std::uint64_t> size;        ///< sh_size
};

/// Overrides of the ELF header fields that build() computes from the layout.
struct ElfHeaderOverrides {
    std::optional<std::uint64_t> shoff;
    std::optional<std::uint16_t> shentsize;
    std::optional<std::uint16_t> shnum;
    std::optional<std::uint16_t> shstrndx;
};

/// A small ELF-64 little-endian file built in memory:
///
///     ElfImage image;
///     image.addSection(".note.ryx.sig", SHT_PROGBITS, noteBytes);
///     std::string bytes = image.build();
///
/// Layout: the 64-byte header, the contents of the added sections in order (each
/// aligned to its addralign), the section-name string table, then the section
/// header table: the null section 0, the added sections (indexes 1..n), the
/// string table (index n + 1).
class ElfImage {
public:
    ElfImage();

    /// Appends a section; the reference stays valid until the next addSection.
    ElfSectionSpec& addSection(std::string name, std::uint32_t type, std::string contents = {});

    /// The added section with table index `index` (1-based, as in the file).
    ElfSectionSpec& section(std::size_t index) { return sections.at(index - 1); }

    /// Table index of the section-name string table.
    std::size_t stringTableIndex() const { return sections.size() + 1; }

    /// File offset of the section header table as build() lays it out.
    std::uint64_t sectionTableOffset() const;

    /// File offset of the header of table entry `index`.
    std::uint64_t sectionHeaderOffset(std::size_t index) const {
        return sectionTableOffset() + index * sizeof(Elf64_Shdr);
    }

    /// File offset of the contents of table entry `index` (string table included).
    std::uint64_t contentsOffset(std::size_t index) const;

    std::string build() const;

    /// Header fields that build() does not compute: e_ident, e_type, e_machine,
    /// e_entry, ... Defaults describe an x86-64 executable.
    Elf64_Ehdr header{};
    ElfHeaderOverrides overrides;
    /// Section 0 as written; its sh_size and sh_link carry the extended section
    /// count and string table index.
    Elf64_Shdr initialSection{};
    /// The section-name string table; its contents are computed from the names
    /// unless `stringTableContents` is set.
    ElfSectionSpec stringTable;
    std::optional<std::string> stringTableContents;
    std::vector<ElfSectionSpec> sections;

private:
    struct Layout {
        std::string names;
        std::vector<std::uint32_t> nameOffsets;    // per added section, then the table
        std::vector<std::uint64_t> contentOffsets;  // per added section, then the table
        std::uint64_t tableOffset = 0;
    };
    Layout layout() const;
};

/// A file in the temporary directory ($TMPDIR or /tmp) holding the given bytes;
/// removed when the owner goes away.
class TempFile {
public:
    explicit TempFile(std::string_view bytes = {}, std::string_view stem = "ryx-test");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }
    /// Replaces the contents.
    void write(std::string_view bytes) const { writeFile(path_, bytes); }

private:
    std::string path_;
};

}  // namespace ryx::test
