#include "integrity/elf_section_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "system/byte_range.h"

namespace ryx {
namespace {

constexpr std::uint16_t kSectionHeaderSize = sizeof(Elf64_Shdr);
static_assert(kSectionHeaderSize == 64 && sizeof(Elf64_Ehdr) == 64);

std::string errorText(int error) { return std::strerror(error); }

/// File offset of table entry `index`, or empty when it does not fit in the
/// signed range of a file offset (a header crafted to wrap around).
std::optional<off_t> entryOffset(std::uint64_t tableOffset, std::uint64_t entrySize,
                                 std::uint64_t index) {
    constexpr std::uint64_t kMaxOffset = std::numeric_limits<off_t>::max();
    if (entrySize != 0 && index > kMaxOffset / entrySize) {
        return std::nullopt;
    }
    const std::uint64_t distance = index * entrySize;
    if (tableOffset > kMaxOffset - distance) {
        return std::nullopt;
    }
    return static_cast<off_t>(tableOffset + distance);
}

/// One positioned read of a section header. Returns the byte count, or -1 with
/// errno set; an offset outside the file offset range fails with EOVERFLOW.
ssize_t readEntry(int fd, Elf64_Shdr& out, std::uint64_t tableOffset,
                  std::uint64_t index) {
    const std::optional<off_t> offset = entryOffset(tableOffset, kSectionHeaderSize, index);
    if (!offset) {
        errno = EOVERFLOW;
        return -1;
    }
    return ::pread(fd, &out, sizeof out, *offset);
}

/// The NUL-terminated name at `offset` of the table, or empty when the offset or
/// the terminator lies outside it.
std::optional<std::string_view> nameAt(const std::vector<char>& table, std::uint32_t offset) {
    if (offset >= table.size()) {
        return std::nullopt;
    }
    const char* begin = table.data() + offset;
    const auto* end = static_cast<const char*>(std::memchr(begin, '\0', table.size() - offset));
    if (end == nullptr) {
        return std::nullopt;
    }
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

/// Section 0, whose sh_link and sh_size carry the escaped string table index and
/// the extended section count.
Elf64_Shdr readInitialSection(int fd, std::uint64_t tableOffset, const std::string& path) {
    Elf64_Shdr initial{};
    const ssize_t got = readEntry(fd, initial, tableOffset, 0);
    if (got < 0) {
        const int error = errno;
        throw std::runtime_error("failed to read initial section header of" + path + ": " +
                                 errorText(error));
    }
    if (static_cast<std::size_t>(got) < sizeof initial) {
        throw std::runtime_error("incomplete read initial section header of" + path);
    }
    return initial;
}

}  // namespace

ElfSectionReader::ElfSectionReader(const std::string& path) : ElfSectionReader(path, path) {}

ElfSectionReader::ElfSectionReader(const std::string& openPath, const std::string& path)
    : path_(path) {
    const int fd = ::open(openPath.c_str(), O_RDONLY);
    if (fd < 0) {
        const int error = errno;
        throw std::runtime_error("failed to open " + path + ": " + errorText(error));
    }
    // From here on the owner closes the descriptor if construction fails.
    descriptor_.reset(fd);

    const ssize_t headerRead = ::pread(fd, &header, sizeof header, 0);
    if (headerRead < 0) {
        const int error = errno;
        throw std::runtime_error("failed to read " + path + ": " + errorText(error));
    }
    if (static_cast<std::size_t>(headerRead) < sizeof header) {
        throw std::runtime_error("incomplete read header from " + path);
    }
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        throw std::runtime_error(path + "is not an elf file");
    }
    // Every field below is read as a 64-bit little-endian record.
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        throw std::runtime_error(path + " is not a 64-bit little-endian elf file");
    }
    if (header.e_shoff == 0) {
        throw std::runtime_error("current elf does not has section header table");
    }
    if (header.e_shstrndx == SHN_UNDEF) {
        throw std::runtime_error("current elf does not has section header string table");
    }
    // Entries are read into a 64-byte record: any other size would either
    // overrun it or leave it half filled.
    if (header.e_shentsize != kSectionHeaderSize) {
        throw std::runtime_error("the size of section header entry is invalid, expect " +
                                 std::to_string(kSectionHeaderSize) + ", current:" +
                                 std::to_string(header.e_shentsize));
    }

    std::optional<Elf64_Shdr> initial;
    std::uint64_t stringTableIndex = header.e_shstrndx;
    if (header.e_shstrndx == SHN_XINDEX) {
        initial = readInitialSection(fd, header.e_shoff, path);
        if (initial->sh_link == 0) {
            throw std::runtime_error(
                "current elf is invalid, sh_link of initial section header is 0 but e_shstrdx is" +
                std::to_string(SHN_XINDEX));
        }
        stringTableIndex = initial->sh_link;
    }

    Elf64_Shdr stringTable{};
    const ssize_t got = readEntry(fd, stringTable, header.e_shoff, stringTableIndex);
    if (got < 0) {
        const int error = errno;
        throw std::runtime_error("failed to read section header string table of" + path + ": " +
                                 errorText(error));
    }
    if (static_cast<std::size_t>(got) < sizeof stringTable) {
        throw std::runtime_error("incomplete read section header string table of" + path);
    }
    if (stringTable.sh_type != SHT_STRTAB) {
        throw std::runtime_error("the type of section header string table is invalid, expect " +
                                 std::to_string(SHT_STRTAB) + ", current:" +
                                 std::to_string(stringTable.sh_type));
    }

    struct stat fileStatus{};
    if (::fstat(fd, &fileStatus) != 0) {
        const int error = errno;
        throw std::runtime_error("failed to read " + path + ": " + errorText(error));
    }
    const auto fileSize = static_cast<std::uint64_t>(fileStatus.st_size);
    fileSize_ = fileSize;
    // A table that claims more bytes than the whole file holds is a damaged
    // header; refusing it keeps the allocation bounded by the file size.
    if (stringTable.sh_size > fileSize) {
        throw std::runtime_error("failed to read section header string table of" + path + ": " +
                                 errorText(EINVAL));
    }
    sectionNames.assign(static_cast<std::size_t>(stringTable.sh_size), '\0');
    if (!sectionNames.empty()) {
        if (stringTable.sh_offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            throw std::runtime_error("failed to read section header string table of" + path +
                                     ": " + errorText(EOVERFLOW));
        }
        // A short read is accepted: the tail that lies past the end of the file
        // stays zero, so names starting there are empty.
        if (::pread(fd, sectionNames.data(), sectionNames.size(),
                    static_cast<off_t>(stringTable.sh_offset)) < 0) {
            const int error = errno;
            throw std::runtime_error("failed to read section header string table of" + path +
                                     ": " + errorText(error));
        }
    }

    sectionCount_ = header.e_shnum;
    if (header.e_shnum == 0) {
        // Extended numbering: the real count is sh_size of section 0. Entries
        // past the end of the file cannot be read, so a larger count is capped.
        if (!initial) {
            initial = readInitialSection(fd, header.e_shoff, path);
        }
        const std::uint64_t fitting =
            header.e_shoff < fileSize ? (fileSize - header.e_shoff) / kSectionHeaderSize : 0;
        sectionCount_ = std::min<std::uint64_t>(initial->sh_size, fitting);
    }
    // The name table must be one of the sections the table counts.
    if (stringTableIndex >= sectionCount_) {
        throw std::runtime_error("incomplete read section header string table of" + path);
    }
    readSectionTable(fileSize);
}

void ElfSectionReader::readSectionTable(std::uint64_t fileSize) {
    // The string table's entry was read from this table, so its start is a
    // valid file offset. Only the entries inside the file are kept (a short
    // read leaves the last one partly zero), so the buffer never outgrows it.
    const std::uint64_t inFile = header.e_shoff < fileSize ? fileSize - header.e_shoff : 0;
    const std::uint64_t stored =
        std::min<std::uint64_t>(sectionCount_, (inFile + kSectionHeaderSize - 1) / kSectionHeaderSize);
    sections_.assign(static_cast<std::size_t>(stored), Elf64_Shdr{});
    if (stored == 0) return;
    const std::size_t bytes = sections_.size() * sizeof(Elf64_Shdr);
    if (::pread(descriptor_.get(), sections_.data(), bytes, static_cast<off_t>(header.e_shoff)) < 0) {
        const int error = errno;
        throw std::runtime_error("failed to read section header table of" + path_ + ": " +
                                 errorText(error));
    }
}

ElfSectionReader::~ElfSectionReader() = default;

std::optional<Elf64_Shdr> ElfSectionReader::findSection(std::string_view name) const {
    if (name.empty()) {
        return std::nullopt;
    }
    for (std::uint64_t index = 0; index < sectionCount_; ++index) {
        const Elf64_Shdr entry = index < sections_.size() ? sections_[index] : Elf64_Shdr{};
        const std::optional<std::string_view> entryName = nameAt(sectionNames, entry.sh_name);
        if (entryName && *entryName == name) {
            return entry;
        }
    }
    return std::nullopt;
}

SectionPlace ElfSectionReader::section(std::string_view name) const {
    const std::optional<Elf64_Shdr> entry = findSection(name);
    if (!entry) return {};
    SectionPlace place{SectionPlace::State::Present, entry->sh_offset, entry->sh_size};
    if (entry->sh_type == SHT_NOBITS) {
        place.state = SectionPlace::State::NoFileData;
    } else if (!rangeFits(entry->sh_offset, entry->sh_size, fileSize_)) {
        place.state = SectionPlace::State::PastEnd;
    }
    return place;
}

}  // namespace ryx
