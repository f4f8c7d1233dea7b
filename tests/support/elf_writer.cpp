/*
 * Lays out a small ELF-64 file in memory and turns it into bytes, and keeps given bytes in a
 * temporary file for as long as its owner lives. The layout is computed anew for each offset query
 * and for build(), so an offset taken earlier can go stale once a section is added or changed.
 * Overrides alter only the values written into headers, while contents stay at their computed
 * places; a header can therefore disagree with the bytes it describes.
 */
#include "support/elf_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ryx::test {
namespace {

// Rounds up by integer division: 86 with alignment 8 gives 93 / 8 * 8 = 88. ELF treats 0 and 1
// alike as no alignment, and 0 must not reach the division.
std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
    if (alignment <= 1) {
        return value;
    }
    return (value + alignment - 1) / alignment * alignment;
}

// Growth fills with zeros, so alignment gaps read as zero and pieces may be written in whatever
// order suits build().
void place(std::string& bytes, std::uint64_t offset, const void* data, std::size_t size) {
    if (bytes.size() < offset + size) {
        bytes.resize(offset + size, '\0');
    }
    std::memcpy(bytes.data() + offset, data, size);
}

std::string systemError(const std::string& operation, const std::string& path, int error) {
    return operation + "(" + path + "): " + std::strerror(error);
}

}  // namespace

// Fields not set here stay zero, so the file declares no program headers.
ElfImage::ElfImage() {
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[EI_OSABI] = ELFOSABI_NONE;
    header.e_type = ET_EXEC;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    stringTable.name = ".shstrtab";
    stringTable.type = SHT_STRTAB;
}

ElfSectionSpec& ElfImage::addSection(std::string name, std::uint32_t type, std::string contents) {
    ElfSectionSpec& added = sections.emplace_back();
    added.name = std::move(name);
    added.type = type;
    added.contents = std::move(contents);
    return added;
}

ElfImage::Layout ElfImage::layout() const {
    Layout result;
    // Offset 0 must hold an empty name, which nameless sections share. With ".text" added, its
    // name is at 1 and ".shstrtab" at 7, 17 bytes in all. Five bytes of contents then lie at 64,
    // the names at 69 and the header table at 88, rounded up from 86.
    result.names.push_back('\0');
    auto addName = [&](const std::string& name) {
        if (name.empty()) {
            result.nameOffsets.push_back(0);
            return;
        }
        result.nameOffsets.push_back(static_cast<std::uint32_t>(result.names.size()));
        result.names += name;
        result.names.push_back('\0');
    };
    for (const ElfSectionSpec& recipe : sections) {
        addName(recipe.name);
    }
    addName(stringTable.name);

    std::uint64_t offset = sizeof(Elf64_Ehdr);
    for (const ElfSectionSpec& recipe : sections) {
        offset = alignUp(offset, recipe.addralign);
        result.contentOffsets.push_back(offset);
        // A SHT_NOBITS section gets an offset but takes no room, so the next section may start at
        // the same place.
        if (recipe.type != SHT_NOBITS) {
            offset += recipe.contents.size();
        }
    }
    result.contentOffsets.push_back(offset);
    offset += stringTableContents ? stringTableContents->size() : result.names.size();
    result.tableOffset = alignUp(offset, 8);
    return result;
}

std::uint64_t ElfImage::sectionTableOffset() const { return layout().tableOffset; }

std::uint64_t ElfImage::contentsOffset(std::size_t index) const {
    // Index 0, the null section, has no contents: the subtraction wraps and at() throws
    // std::out_of_range.
    return layout().contentOffsets.at(index - 1);
}

std::string ElfImage::build() const {
    const Layout plan = layout();
    std::string bytes;

    const std::string& names = stringTableContents ? *stringTableContents : plan.names;
    std::vector<Elf64_Shdr> table;
    table.push_back(initialSection);
    // `position` is the index in the layout's parallel vectors, one less than the table index. The
    // data is passed separately because the string table's bytes may be the computed names rather
    // than its own contents.
    auto addEntry = [&](const ElfSectionSpec& recipe, std::size_t position, const std::string& data) {
        const std::uint64_t at = plan.contentOffsets[position];
        if (recipe.type != SHT_NOBITS) {
            place(bytes, at, data.data(), data.size());
        }
        Elf64_Shdr entry{};
        entry.sh_name = recipe.nameOffset.value_or(plan.nameOffsets[position]);
        entry.sh_type = recipe.type;
        entry.sh_flags = recipe.flags;
        entry.sh_addr = recipe.addr;
        entry.sh_offset = recipe.offset.value_or(at);
        entry.sh_size = recipe.size.value_or(data.size());
        entry.sh_link = recipe.link;
        entry.sh_info = recipe.info;
        entry.sh_addralign = recipe.addralign;
        entry.sh_entsize = recipe.entsize;
        table.push_back(entry);
    };
    for (std::size_t i = 0; i < sections.size(); ++i) {
        addEntry(sections[i], i, sections[i].contents);
    }
    addEntry(stringTable, sections.size(), names);

    Elf64_Ehdr finalHeader = header;
    finalHeader.e_shoff = overrides.shoff.value_or(plan.tableOffset);
    finalHeader.e_shentsize = overrides.shentsize.value_or(sizeof(Elf64_Shdr));
    // The count includes the null section and the string table, so two added sections give 4.
    finalHeader.e_shnum = overrides.shnum.value_or(static_cast<std::uint16_t>(table.size()));
    finalHeader.e_shstrndx =
        overrides.shstrndx.value_or(static_cast<std::uint16_t>(stringTableIndex()));
    place(bytes, 0, &finalHeader, sizeof finalHeader);
    place(bytes, plan.tableOffset, table.data(), table.size() * sizeof(Elf64_Shdr));
    return bytes;
}

TempFile::TempFile(std::string_view bytes, std::string_view stem) {
    const char* directory = std::getenv("TMPDIR");
    std::string pattern = std::string(directory && *directory ? directory : "/tmp") + "/" +
                          std::string(stem) + "-XXXXXX";
    // mkstemp creates the file and replaces the X's in place, so `pattern` holds the real path
    // afterwards.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw std::runtime_error(systemError("mkstemp", pattern, errno));
    }
    ::close(fd);
    path_ = pattern;
    // A constructor that throws never has its destructor run, so the file must be removed here.
    try {
        write(bytes);
    } catch (...) {
        ::unlink(path_.c_str());
        throw;
    }
}

TempFile::~TempFile() { ::unlink(path_.c_str()); }

}  // namespace ryx::test
