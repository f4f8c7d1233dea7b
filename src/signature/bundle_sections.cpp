/*
 * Loads the ELF header, program headers, section table and section names of an open file into one
 * BundleSections, and refuses a file of another shape. Lookups by name then give section indexes;
 * excludedRanges turns the indexes of the sections to leave out into sorted file ranges, and
 * outsideDigest hashes what lies between and around them. A file of the wrong form is reported as
 * NotABundle, a failed or short read as Io.
 */
#include "signature/bundle_sections.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "signature/signature_error.h"
#include "system/byte_range.h"
#include "system/full_io.h"

namespace ryx {
namespace {

/// Section names and tables of a bundle are small; a larger one is not a bundle.
constexpr std::uint64_t kMaxTableSize = 16 * 1024 * 1024;
// Bounds the memory that hashing takes: a file of any size goes through one buffer of 1 MiB.
constexpr std::size_t kHashChunk = 1024 * 1024;

// Builds the error and leaves the throw to the caller, so the end of control shows at the failing
// check.
SignatureError notABundle(const std::string& name, const std::string& why) {
    return SignatureError(SignatureFault::NotABundle, "\"" + name + "\" is not a bundle: " + why);
}

}  // namespace

// Allocates the whole buffer before it reads, so callers check `size` against the file size or a
// limit first. The result holds exactly `size` bytes; a shorter read is an error, not a shorter
// vector.
std::vector<std::uint8_t> readRange(int fd, std::uint64_t offset, std::uint64_t size, const std::string& what) {
    std::vector<std::uint8_t> bytes(size);
    const ssize_t got = readFullAt(fd, bytes.data(), bytes.size(), offset);
    if (got < 0) {
        // Saved first, because building the message allocates and may change errno.
        const int error = errno;
        throw SignatureError(SignatureFault::Io, "cannot read " + what + ": " + std::strerror(error));
    }
    if (static_cast<std::uint64_t>(got) != size) {
        throw SignatureError(SignatureFault::Io, "cannot read " + what + ": the file ends early");
    }
    return bytes;
}

// Works from the outside in: the file size, then the header, then the tables the header points to.
// Each table is checked to fit the file before it is read, so a bad offset gives NotABundle rather
// than a short read.
BundleSections readBundleSections(int fd, const std::string& name) {
    BundleSections bundle;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        throw SignatureError(SignatureFault::Io, "cannot read \"" + name + "\": " + std::strerror(error));
    }
    // `st_size` is relied on for the range checks below, and it is the length of the contents only
    // for a regular file.
    if (!S_ISREG(status.st_mode)) throw notABundle(name, "not a regular file");
    bundle.fileSize = static_cast<std::uint64_t>(status.st_size);
    if (bundle.fileSize < sizeof(Elf64_Ehdr)) throw notABundle(name, "too short for an ELF file");
    const std::vector<std::uint8_t> head = readRange(fd, 0, sizeof(Elf64_Ehdr), "\"" + name + "\"");
    std::memcpy(&bundle.header, head.data(), sizeof bundle.header);
    const Elf64_Ehdr& header = bundle.header;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) throw notABundle(name, "not an ELF file");
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB)
        throw notABundle(name, "not an ELF-64 little-endian file");
    // The entries are copied straight into Elf64_Shdr objects, so the entry size must match
    // exactly. The same holds for the program headers below.
    if (header.e_shoff == 0 || header.e_shentsize != sizeof(Elf64_Shdr))
        throw notABundle(name, "no section table of 64-byte entries");
    if (header.e_phnum != 0 && header.e_phentsize != sizeof(Elf64_Phdr))
        throw notABundle(name, "program headers that are not 56 bytes each");

    // A file without program headers is accepted and leaves `segments` empty.
    if (header.e_phnum != 0) {
        const std::uint64_t size = std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
        if (!rangeFits(header.e_phoff, size, bundle.fileSize)) throw notABundle(name, "program headers outside the file");
        const std::vector<std::uint8_t> bytes = readRange(fd, header.e_phoff, size, "\"" + name + "\"");
        bundle.segments.resize(header.e_phnum);
        std::memcpy(bundle.segments.data(), bytes.data(), size);
    }

    // Entry 0 is read on its own first, because it may hold the real section count that the size
    // of the whole table depends on.
    if (!rangeFits(header.e_shoff, sizeof(Elf64_Shdr), bundle.fileSize)) throw notABundle(name, "section table outside the file");
    const std::vector<std::uint8_t> first = readRange(fd, header.e_shoff, sizeof(Elf64_Shdr), "\"" + name + "\"");
    Elf64_Shdr zero{};
    std::memcpy(&zero, first.data(), sizeof zero);
    // ELF's extended numbering: a count too large for the 16-bit `e_shnum` is stored as 0 there
    // and in `sh_size` of entry 0. With 70000 sections, `e_shnum` is 0 and `zero.sh_size` is
    // 70000.
    const std::uint64_t count = header.e_shnum != 0 ? header.e_shnum : zero.sh_size;
    if (count == 0 || count * sizeof(Elf64_Shdr) > kMaxTableSize ||
        !rangeFits(header.e_shoff, count * sizeof(Elf64_Shdr), bundle.fileSize))
        throw notABundle(name, "section table outside the file");
    const std::vector<std::uint8_t> table =
        readRange(fd, header.e_shoff, count * sizeof(Elf64_Shdr), "\"" + name + "\"");
    bundle.sections.resize(count);
    std::memcpy(bundle.sections.data(), table.data(), table.size());

    // The same extension for the name table's index: SHN_XINDEX in the header means that the real
    // index is in `sh_link` of entry 0.
    const std::uint64_t nameIndex = header.e_shstrndx == SHN_XINDEX ? zero.sh_link : header.e_shstrndx;
    // Must come before the lookup below, which indexes `sections` without a check of its own.
    if (nameIndex == SHN_UNDEF || nameIndex >= count) throw notABundle(name, "no section name table");
    const Elf64_Shdr& names = bundle.sections[nameIndex];
    if (names.sh_type != SHT_STRTAB || names.sh_size > kMaxTableSize ||
        !rangeFits(names.sh_offset, names.sh_size, bundle.fileSize))
        throw notABundle(name, "an invalid section name table");
    bundle.nameTableIndex = nameIndex;
    const std::vector<std::uint8_t> nameBytes = readRange(fd, names.sh_offset, names.sh_size, "\"" + name + "\"");
    bundle.names.assign(nameBytes.begin(), nameBytes.end());
    return bundle;
}

// The result points into `bundle.names`, so it is valid only while the bundle lives and its names
// are unchanged. With names "\0.text\0" and `sh_name` 1 the terminator is found 5 bytes on and the
// result is ".text". A name without a terminator inside the table counts as empty, so no read runs
// past the end.
std::string_view sectionNameOf(const BundleSections& bundle, const Elf64_Shdr& section) {
    if (section.sh_name >= bundle.names.size()) return {};
    std::string_view rest(bundle.names.data() + section.sh_name, bundle.names.size() - section.sh_name);
    const std::size_t end = rest.find('\0');
    return end == std::string_view::npos ? std::string_view{} : rest.substr(0, end);
}

// Duplicates are kept, so the caller decides whether the first one wins or a second one is an
// error.
std::vector<std::size_t> sectionsNamed(const BundleSections& bundle, std::string_view name) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < bundle.sections.size(); ++i) {
        if (sectionNameOf(bundle, bundle.sections[i]) == name) found.push_back(i);
    }
    return found;
}

// Bytes in the returned ranges are left out of the outside digest, so a range shared with another
// structure would take that structure out of the digest too. Everything that is not excluded is
// therefore collected with a label in `others` and compared with each excluded range.
std::vector<FileRange> excludedRanges(const BundleSections& bundle, const std::vector<std::size_t>& excluded,
                                      const std::string& name) {
    struct Owner {
        FileRange range;
        std::string what;
    };
    std::vector<Owner> others;
    others.push_back({{0, sizeof(Elf64_Ehdr)}, "the ELF header"});
    others.push_back({{bundle.header.e_phoff, bundle.segments.size() * sizeof(Elf64_Phdr)}, "the program headers"});
    others.push_back({{bundle.header.e_shoff, bundle.sections.size() * sizeof(Elf64_Shdr)}, "the section table"});
    for (const Elf64_Phdr& segment : bundle.segments) {
        others.push_back({{segment.p_offset, segment.p_filesz}, "a program segment"});
    }
    std::vector<FileRange> ranges;
    for (std::size_t i = 0; i < bundle.sections.size(); ++i) {
        const Elf64_Shdr& section = bundle.sections[i];
        const bool isExcluded = std::find(excluded.begin(), excluded.end(), i) != excluded.end();
        if (isExcluded) {
            // A NOBITS section takes no space in the file, so it has no bytes that could be left
            // out or hashed.
            if (section.sh_type == SHT_NOBITS || !rangeFits(section.sh_offset, section.sh_size, bundle.fileSize)) {
                throw notABundle(name, "section " + std::string(sectionNameOf(bundle, section)) +
                                           " has no file data inside the file");
            }
            ranges.push_back({section.sh_offset, section.sh_size});
        } else if (section.sh_type != SHT_NOBITS) {
            others.push_back({{section.sh_offset, section.sh_size},
                              "section " + std::string(sectionNameOf(bundle, section))});
        }
    }
    // outsideDigest walks the ranges in one forward pass and needs them in file order.
    std::sort(ranges.begin(), ranges.end(), [](const FileRange& a, const FileRange& b) { return a.offset < b.offset; });
    // Ranges are half-open, so neighbours may touch: [100, 150) and [150, 200) do not overlap,
    // since 150 < 150 is false. An empty range overlaps nothing.
    auto overlaps = [](const FileRange& a, const FileRange& b) {
        return a.size != 0 && b.size != 0 && a.offset < b.offset + b.size && b.offset < a.offset + a.size;
    };
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i + 1 < ranges.size() && overlaps(ranges[i], ranges[i + 1]))
            throw notABundle(name, "its image, tree, metadata or signature sections overlap");
        for (const Owner& other : others) {
            if (overlaps(ranges[i], other.range))
                throw notABundle(name, "its image, tree, metadata or signature overlaps " + other.what);
        }
    }
    return ranges;
}

// Hashes the gaps. For a file of 1000 bytes with [200, 500) and [700, 900) excluded, it hashes 0
// to 200, 500 to 700 and 900 to 1000 as one stream.
Sha256Digest outsideDigest(int fd, std::uint64_t fileSize, const std::vector<FileRange>& excluded,
                           const std::string& name) {
    Sha256 hash;
    std::vector<std::uint8_t> buffer(kHashChunk);
    auto hashRange = [&](std::uint64_t offset, std::uint64_t end) {
        while (offset < end) {
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - offset));
            const ssize_t got = readFullAt(fd, buffer.data(), size, offset);
            if (got < 0 || static_cast<std::size_t>(got) != size) {
                // A short read sets no errno, so it is reported as EIO.
                const int error = got < 0 ? errno : EIO;
                throw SignatureError(SignatureFault::Io, "cannot read \"" + name + "\": " + std::strerror(error));
            }
            hash.update(buffer.data(), size);
            offset += size;
        }
    };
    std::uint64_t position = 0;
    for (const FileRange& range : excluded) {
        hashRange(position, range.offset);
        // `position` never moves back, and hashRange does nothing when its start is not below its
        // end, so touching ranges add no bytes.
        position = std::max(position, range.offset + range.size);
    }
    // The tail after the last excluded range; with nothing excluded this is the whole file.
    hashRange(position, fileSize);
    Sha256Digest digest;
    hash.finish(digest);
    return digest;
}

}  // namespace ryx
