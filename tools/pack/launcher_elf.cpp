/*
 * Checks a launcher's ELF structure and derives from it the pieces that turn it into a bundle:
 * offsets, name table, section table and header. parseLauncher has to run first, because the other
 * functions index the bytes with offsets that it has checked. planBundle fixes the layout, which
 * bundleSectionTable and bundleHeader then write into the ELF fields. The later functions leave
 * the LauncherElf as it is and return new values.
 */
#include "launcher_elf.h"

#include <cstring>
#include <stdexcept>

namespace ryx::pack {
namespace {

/// Overflow-safe: [offset, offset + length) lies inside a file of `size` bytes.
bool inRange(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // offset + length could wrap round, while size - offset cannot once the first test holds. With
    // size 100, offset 96 and length 8, 8 <= 4 fails.
    return offset <= size && length <= size - offset;
}

// Division instead of a bit mask, so `alignment` need not be a power of two, only non-zero. 4097
// with 4096 gives 8192, and 4096 stays 4096.
std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

constexpr std::uint64_t kPageSize = 4096;

}  // namespace

LauncherElf parseLauncher(std::vector<unsigned char> bytes, const std::string& path) {
    LauncherElf elf;
    elf.bytes = std::move(bytes);
    const std::uint64_t size = elf.bytes.size();
    auto fail = [&](const std::string& what) { throw std::runtime_error("launcher " + path + " " + what); };

    if (size < sizeof(Elf64_Ehdr) || std::memcmp(elf.bytes.data(), ELFMAG, SELFMAG) != 0)
        fail("is not an ELF file");
    std::memcpy(&elf.header, elf.bytes.data(), sizeof elf.header);
    if (elf.header.e_ident[EI_CLASS] != ELFCLASS64 || elf.header.e_ident[EI_DATA] != ELFDATA2LSB)
        fail("is not an ELF-64 little-endian file");
    if (elf.header.e_shoff == 0) fail("has no section header table");
    if (elf.header.e_shentsize != sizeof(Elf64_Shdr))
        fail("has section headers of " + std::to_string(elf.header.e_shentsize) + " bytes, expected 64");
    // Only the first entry is checked here, because the count of the whole table may have to be
    // read from it.
    if (!inRange(elf.header.e_shoff, sizeof(Elf64_Shdr), size)) fail("has a section header table outside the file");

    Elf64_Shdr first{};
    // Copied instead of cast, since e_shoff comes from the file and need not be aligned for an
    // Elf64_Shdr.
    std::memcpy(&first, elf.bytes.data() + elf.header.e_shoff, sizeof first);
    // Counts and indexes from SHN_LORESERVE up live in section 0.
    std::uint64_t count = elf.header.e_shnum != 0 ? elf.header.e_shnum : first.sh_size;
    // The division bounds the count before it is multiplied. A 64-bit sh_size of 2^58 times 64
    // would wrap to 0 and pass the range test.
    if (count == 0 || count > size / sizeof(Elf64_Shdr) ||
        !inRange(elf.header.e_shoff, count * sizeof(Elf64_Shdr), size))
        fail("has a section header table outside the file");
    elf.sections.resize(count);
    std::memcpy(elf.sections.data(), elf.bytes.data() + elf.header.e_shoff, count * sizeof(Elf64_Shdr));

    std::uint64_t nameIndex = elf.header.e_shstrndx == SHN_XINDEX ? first.sh_link : elf.header.e_shstrndx;
    if (nameIndex == SHN_UNDEF || nameIndex >= count) fail("has no section name table");
    const Elf64_Shdr& names = elf.sections[nameIndex];
    if (names.sh_type != SHT_STRTAB || !inRange(names.sh_offset, names.sh_size, size))
        fail("has an invalid section name table");
    // Set before the loop below, because sectionName finds the string table through this index and
    // relies on the range check just made.
    elf.nameTableIndex = nameIndex;

    std::optional<std::size_t> note;
    bool hasMeta = false;
    bool hasBundle = false;
    for (std::size_t i = 0; i < elf.sections.size(); ++i) {
        std::string_view name = sectionName(elf, elf.sections[i]);
        hasMeta = hasMeta || name == kMetaSectionName;
        hasBundle = hasBundle || name == kBundleSectionName;
        if (name == kSignatureSectionName && !note) note = i;
    }
    // A second pair of sections would be shadowed by the first, which lookups by
    // name find first; such a file is already a bundle.
    if (hasMeta) fail("already carries a " + std::string(kMetaSectionName) + " section");
    if (hasBundle) fail("already carries a " + std::string(kBundleSectionName) + " section");
    // A SHT_NOBITS section has a size but no bytes in the file. packBundle overwrites the note
    // inside `bytes`, so the whole note must lie there.
    if (!note || elf.sections[*note].sh_size != kSignatureNoteSize || elf.sections[*note].sh_type == SHT_NOBITS ||
        !inRange(elf.sections[*note].sh_offset, kSignatureNoteSize, size))
        fail("has no " + std::to_string(kSignatureNoteSize) + "-byte " + std::string(kSignatureSectionName) + " section");
    elf.noteIndex = *note;
    return elf;
}

// The view points into elf.bytes, so it holds only as long as that vector is alive and not
// reallocated.
std::string_view sectionName(const LauncherElf& elf, const Elf64_Shdr& section) {
    const Elf64_Shdr& names = elf.sections[elf.nameTableIndex];
    if (section.sh_name >= names.sh_size) return {};
    const char* table = reinterpret_cast<const char*>(elf.bytes.data() + names.sh_offset);
    std::string_view rest(table + section.sh_name, names.sh_size - section.sh_name);
    auto end = rest.find('\0');
    // A name that runs to the end of the table without a terminator counts as empty, so it matches
    // none of the names looked for.
    return end == std::string_view::npos ? std::string_view{} : rest.substr(0, end);
}

std::uint64_t imageOffsetFor(const LauncherElf& elf, bool pageAligned) {
    // A launcher of 10000 bytes puts the image at 12288 when aligned and at 10000 when not. One of
    // 8192 bytes gives 8192 and 8193.
    const std::uint64_t launcherEnd = elf.bytes.size();
    if (pageAligned) return alignUp(launcherEnd, kPageSize);
    // Off the page grid on purpose, so that readers of such a bundle cannot map
    // the image and take their reading path.
    return launcherEnd % kPageSize == 0 ? launcherEnd + 1 : launcherEnd;
}

BundleLayout planBundle(const LauncherElf& elf, std::uint64_t imageOffset, std::uint64_t imageSize,
                        std::uint64_t metaSize) {
    BundleLayout layout;
    layout.imageOffset = imageOffset;
    layout.imageSize = imageSize;
    layout.metaOffset = layout.imageOffset + imageSize;
    layout.metaSize = metaSize;
    layout.namesOffset = layout.metaOffset + metaSize;
    // Elf64_Shdr holds 8-byte fields, hence the table's alignment. The 2 in the next line stands
    // for the bundle and meta entries that bundleSectionTable appends.
    layout.tableOffset = alignUp(layout.namesOffset + bundleNameTable(elf).size(), 8);
    layout.end = layout.tableOffset + (elf.sections.size() + 2) * sizeof(Elf64_Shdr);
    return layout;
}

std::vector<unsigned char> bundleNameTable(const LauncherElf& elf) {
    const Elf64_Shdr& names = elf.sections[elf.nameTableIndex];
    // The old table is kept byte for byte at the front, so the sh_name offsets of the old sections
    // stay valid.
    std::vector<unsigned char> table(elf.bytes.begin() + static_cast<std::ptrdiff_t>(names.sh_offset),
                                     elf.bytes.begin() + static_cast<std::ptrdiff_t>(names.sh_offset + names.sh_size));
    // A table whose last string lacks its terminator gets one, so the new names stand apart.
    if (!table.empty() && table.back() != '\0') table.push_back('\0');
    // Offset 0 means "no name" in ELF, so an empty table gets a leading zero byte before the new
    // names.
    if (table.empty()) table.push_back('\0');
    // bundleSectionTable counts back from the end of the table and relies on this order, with the
    // meta name last.
    for (std::string_view name : {kBundleSectionName, kMetaSectionName}) {
        table.insert(table.end(), name.begin(), name.end());
        table.push_back('\0');
    }
    return table;
}

std::vector<Elf64_Shdr> bundleSectionTable(const LauncherElf& elf, const BundleLayout& layout) {
    std::vector<Elf64_Shdr> table = elf.sections;
    const std::vector<unsigned char> names = bundleNameTable(elf);
    // Each name takes its length plus a terminator. In a table of 100 bytes with names of 15 and
    // 13 characters, the meta name starts at 100 - 13 - 1 = 86 and the bundle name at 86 - 16 =
    // 70.
    const std::uint32_t metaName = static_cast<std::uint32_t>(names.size() - kMetaSectionName.size() - 1);
    const std::uint32_t bundleName = metaName - static_cast<std::uint32_t>(kBundleSectionName.size() + 1);

    // Only the entry moves to the new table. The old strings stay where they are among the
    // launcher's bytes.
    table[elf.nameTableIndex].sh_offset = layout.namesOffset;
    table[elf.nameTableIndex].sh_size = names.size();

    Elf64_Shdr bundle{};
    bundle.sh_name = bundleName;
    bundle.sh_type = SHT_PROGBITS;
    bundle.sh_offset = layout.imageOffset;
    bundle.sh_size = layout.imageSize;
    bundle.sh_addralign = 1;
    Elf64_Shdr meta = bundle;
    meta.sh_name = metaName;
    meta.sh_offset = layout.metaOffset;
    meta.sh_size = layout.metaSize;
    table.push_back(bundle);
    table.push_back(meta);

    // This test must agree with the one in bundleHeader: when e_shnum is written as 0, readers
    // take the count from here. 65278 old sections plus 2 make 65280, which is SHN_LORESERVE, so
    // the count moves to section 0.
    if (elf.header.e_shnum == 0 || table.size() >= SHN_LORESERVE) table[0].sh_size = table.size();
    return table;
}

Elf64_Ehdr bundleHeader(const LauncherElf& elf, const BundleLayout& layout) {
    Elf64_Ehdr header = elf.header;
    const std::size_t count = elf.sections.size() + 2;
    header.e_shoff = layout.tableOffset;
    header.e_shnum = (elf.header.e_shnum == 0 || count >= SHN_LORESERVE) ? 0 : static_cast<Elf64_Half>(count);
    // The name table keeps its index, so e_shstrndx (or SHN_XINDEX with sh_link of
    // section 0) stays valid as it is.
    return header;
}

}  // namespace ryx::pack
