/*
 * Runs ElfSectionReader over small ELF files assembled in memory, and checks either the exact text
 * of the error its constructor throws or the section header and place that a lookup returns. Most
 * tests start from sampleImage, change a field of the recipe before build() or patch the built
 * bytes after it, and hand the reader a file with the result. The error table covers one kind of
 * damage per case, and later tests cover lookups and the life of the descriptor. The last two
 * tests try whole ranges of damage, rewriting one in-memory file; there a std::runtime_error is an
 * accepted end.
 */
#include "integrity/elf_section_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/elf_writer.h"

namespace ryx {
namespace {

using test::ElfImage;
using test::TempFile;

// One more than the largest signed 64-bit file offset, so as an off_t it would be negative. Cases
// using it expect the "Value too large" text and not a short read.
constexpr std::uint64_t kHugeOffset = std::uint64_t{1} << 63;

/// A file shaped like a packaged bundle: note, image, metadata, string table.
ElfImage sampleImage() {
    // The finished image has five section headers: the initial one at index 0, the three added
    // here, and the string table at index 4. Tests that work with counts and indexes depend on
    // this.
    ElfImage image;
    test::ElfSectionSpec& note =
        image.addSection(".note.ryx.sig", SHT_PROGBITS, std::string(92, 'n'));
    // Set through the reference before further sections are added, so the reference need not stay
    // valid while the list grows.
    note.flags = SHF_ALLOC | SHF_EXECINSTR;
    note.addralign = 4;
    image.addSection("tarnwick.bundle", SHT_PROGBITS, "image bytes");
    image.addSection("tarnwick.meta", SHT_PROGBITS, "{\"meta\":1}");
    return image;
}

// Overwrites sizeof(Field) bytes in host byte order, so the type must have the width of the ELF
// field; callers name it explicitly. memcpy allows unaligned offsets, but nothing checks the
// range: offset plus width must lie inside the string.
template <typename Field>
void patch(std::string& bytes, std::uint64_t offset, Field value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

/// The message of the runtime error that opening `path` raises.
std::string constructionError(const std::string& path) {
    // Only std::runtime_error is turned into text. An exception of another type leaves the
    // function and fails the calling test.
    try {
        ElfSectionReader reader(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // Equal to none of the expected messages, so a file that opens unexpectedly shows up as a
    // plain mismatch.
    return "<no error>";
}

// Replaces the first '@' only and returns text without one unchanged. Spacing is kept as written:
// "@is not an elf file" with the path /tmp/a becomes "/tmp/ais not an elf file".
std::string withPath(std::string text, const std::string& path) {
    const std::size_t at = text.find('@');
    if (at != std::string::npos) {
        text.replace(at, 1, path);
    }
    return text;
}

// Skips "." and "..", but counts the descriptor opendir itself holds. That one is in every result,
// so two counts can be compared, while a single count is one too high.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(directory)) {
        count += entry->d_name[0] != '.';
    }
    ::closedir(directory);
    return count;
}

struct ErrorCase {
    const char* name;
    // A function, not a finished string, so that each image is built only when its case runs;
    // lambdas without captures convert to this pointer type.
    std::string (*bytes)();
    const char* expected;  // '@' stands for the path
};

// The texts are compared whole, so a missing space or an odd word in them is part of what is
// checked. They also tell which step failed: the file header, the initial section header or the
// string table.
const ErrorCase kErrorCases[] = {
    {"32-bit class",
     [] {
         std::string bytes = sampleImage().build();
         bytes[EI_CLASS] = ELFCLASS32;
         return bytes;
     },
     "@ is not a 64-bit little-endian elf file"},
    {"big-endian data",
     [] {
         std::string bytes = sampleImage().build();
         bytes[EI_DATA] = ELFDATA2MSB;
         return bytes;
     },
     "@ is not a 64-bit little-endian elf file"},
    {"empty file", [] { return std::string(); }, "incomplete read header from @"},
    {"shorter than a header", [] { return std::string(63, '\x7f'); },
     "incomplete read header from @"},
    {"text file", [] { return std::string(100, 'x'); }, "@is not an elf file"},
    {"no section header table",
     [] {
         ElfImage image = sampleImage();
         // In ELF a table offset of 0 means that there is no section header table.
         image.overrides.shoff = 0;
         return image.build();
     },
     "current elf does not has section header table"},
    {"no string table index",
     [] {
         ElfImage image = sampleImage();
         image.overrides.shstrndx = SHN_UNDEF;
         return image.build();
     },
     "current elf does not has section header string table"},
    {"entry size 32",
     [] {
         ElfImage image = sampleImage();
         // Entries must be exactly the 64 bytes of an Elf64_Shdr; the next case shows that larger
         // entries are refused as well as smaller ones.
         image.overrides.shentsize = 32;
         return image.build();
     },
     "the size of section header entry is invalid, expect 64, current:32"},
    {"entry size 128",
     [] {
         ElfImage image = sampleImage();
         image.overrides.shentsize = 128;
         return image.build();
     },
     "the size of section header entry is invalid, expect 64, current:128"},
    {"escape index with sh_link 0",
     [] {
         ElfImage image = sampleImage();
         // SHN_XINDEX, 65535, says that the real index is in sh_link of section 0. The sample
         // leaves that field at 0, which names no string table.
         image.overrides.shstrndx = SHN_XINDEX;
         return image.build();
     },
     "current elf is invalid, sh_link of initial section header is 0 but e_shstrdx is65535"},
    {"escape index, section 0 cut short",
     [] {
         ElfImage image = sampleImage();
         image.overrides.shstrndx = SHN_XINDEX;
         std::string bytes = image.build();
         // Patched after the build because the value depends on the final size. Section 0 now
         // starts 10 bytes before the end, so only 10 of its 64 bytes can be read.
         patch<std::uint64_t>(bytes, offsetof(Elf64_Ehdr, e_shoff), bytes.size() - 10);
         return bytes;
     },
     "incomplete read initial section header of@"},
    {"escape index, section 0 outside the offset range",
     [] {
         ElfImage image = sampleImage();
         image.overrides.shstrndx = SHN_XINDEX;
         image.overrides.shoff = kHugeOffset;
         return image.build();
     },
     "failed to read initial section header of@: Value too large for defined data type"},
    {"escape index pointing past the table",
     [] {
         ElfImage image = sampleImage();
         image.overrides.shstrndx = SHN_XINDEX;
         // The header would start (2^32 - 1) * 64 = 274877906880 bytes into the table. That is
         // still a valid file offset, so the result is an incomplete read and not a range error.
         image.initialSection.sh_link = 0xFFFFFFFF;
         return image.build();
     },
     "incomplete read section header string table of@"},
    {"string table index past the table",
     [] {
         ElfImage image = sampleImage();
         image.overrides.shstrndx = 200;
         return image.build();
     },
     "incomplete read section header string table of@"},
    {"table outside the offset range",
     [] {
         ElfImage image = sampleImage();
         image.overrides.shoff = kHugeOffset;
         return image.build();
     },
     "failed to read section header string table of@: Value too large for defined data type"},
    {"table offset wrapping around to 0",
     [] {
         ElfImage image = sampleImage();
         // The string table has index 4, so the table offset becomes 2^64 - 256, and adding 4 * 64
         // = 256 wraps to 0. Without an overflow check the ELF header at offset 0 would be taken
         // for a section header.
         image.overrides.shoff = 0 - std::uint64_t{64} * image.stringTableIndex();
         return image.build();
     },
     "failed to read section header string table of@: Value too large for defined data type"},
    {"string table of program data type",
     [] {
         ElfImage image = sampleImage();
         image.stringTable.type = SHT_PROGBITS;
         return image.build();
     },
     "the type of section header string table is invalid, expect 3, current:1"},
    {"string table type above the signed range",
     [] {
         ElfImage image = sampleImage();
         // The type must be printed as unsigned: a signed 32-bit conversion would give -1 in place
         // of 4294967295.
         image.stringTable.type = 0xFFFFFFFF;
         return image.build();
     },
     "the type of section header string table is invalid, expect 3, current:4294967295"},
    {"string table larger than the file",
     [] {
         ElfImage image = sampleImage();
         image.stringTable.size = 4096;
         return image.build();
     },
     "failed to read section header string table of@: Invalid argument"},
    {"string table of 2^64-1 bytes",
     [] {
         ElfImage image = sampleImage();
         // The largest possible size: adding even 1 to it, as for a terminating NUL, would wrap to
         // 0.
         image.stringTable.size = ~std::uint64_t{0};
         return image.build();
     },
     "failed to read section header string table of@: Invalid argument"},
    {"string table outside the offset range",
     [] {
         ElfImage image = sampleImage();
         // Here the header itself is readable and only the contents lie out of range, yet the
         // message is the same as for an unreachable header.
         image.stringTable.offset = kHugeOffset;
         return image.build();
     },
     "failed to read section header string table of@: Value too large for defined data type"},
};

TEST(ElfSectionReaderTest, RefusesDamagedFilesWithTheirMessage) {
    for (const ErrorCase& c : kErrorCases) {
        SCOPED_TRACE(c.name);
        const TempFile file(c.bytes());
        // The path is known only once the temporary file exists, so it is filled into the expected
        // text here.
        EXPECT_EQ(constructionError(file.path()), withPath(c.expected, file.path()));
    }
}

TEST(ElfSectionReaderTest, ReportsSystemErrorsOfOpenAndRead) {
    const std::string missing = "/nonexistent-ryx-dir/bundle";
    EXPECT_EQ(constructionError(missing),
              "failed to open " + missing + ": No such file or directory");
    // A directory opens read-only but cannot be read.
    EXPECT_EQ(constructionError("/"), "failed to read /: Is a directory");
}

TEST(ElfSectionReaderTest, FailedConstructionLeavesNoDescriptorOpen) {
    const TempFile file(std::string(100, 'x'));
    // Counted after the temporary file is made, so that anything it holds open is in both counts.
    // The text file is refused for its contents, which means the reader had already opened it. As
    // the constructor throws, the reader's own destructor does not run and cannot do the closing.
    const std::size_t before = openDescriptorCount();
    EXPECT_THROW(ElfSectionReader{file.path()}, std::runtime_error);
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(ElfSectionReaderTest, DescriptorIsInheritableUnmovedAndClosedWithTheReader) {
    const TempFile file(sampleImage().build());
    // Kept outside the block so that the number can still be tested once the reader is gone.
    int descriptor = -1;
    {
        const ElfSectionReader reader(file.path());
        descriptor = reader.descriptor();
        ASSERT_GE(descriptor, 0);
        // Without FD_CLOEXEC the descriptor stays open across exec, so a program started from this
        // process can use it.
        EXPECT_EQ(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_TRUE(reader.findSection("tarnwick.meta"));
        // The shared file position is still 0 after opening and a lookup, so whoever takes over
        // the descriptor starts at the beginning of the file.
        EXPECT_EQ(::lseek(descriptor, 0, SEEK_CUR), 0);
    }
    // Asking for the flags of a closed descriptor fails with -1. Nothing between the block and
    // this line may open a file, as it could be given the same number.
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
}

TEST(ElfSectionReaderTest, FindsSectionsByExactName) {
    const ElfImage image = sampleImage();
    const std::string bytes = image.build();
    const TempFile file(bytes);
    const ElfSectionReader reader(file.path());

    // Starts at 1 because index 0 is the initial section, which has no recipe in the list; hence
    // the index - 1 below.
    for (std::size_t index = 1; index <= image.sections.size(); ++index) {
        const test::ElfSectionSpec& recipe = image.sections[index - 1];
        SCOPED_TRACE(recipe.name);
        const std::optional<Elf64_Shdr> found = reader.findSection(recipe.name);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->sh_type, recipe.type);
        EXPECT_EQ(found->sh_flags, recipe.flags);
        EXPECT_EQ(found->sh_size, recipe.contents.size());
        EXPECT_EQ(bytes.substr(found->sh_offset, found->sh_size), recipe.contents);
    }
    // The string table is not part of image.sections, so the loop does not cover it.
    EXPECT_TRUE(reader.findSection(".shstrtab"));

    // Near misses: prefixes, one character too few or too many, and other letter case. The view of
    // length 14 is the 13-character name plus its NUL; the length must be given, as a plain
    // literal would end at the NUL and match.
    const std::string_view absent[] = {
        "", ".note", "tarnwick", "tarnwick.met", "tarnwick.metaX", "TARNWICK.META",
        "Tarnwick.meta", std::string_view("tarnwick.meta\0", 14), ".bss",
    };
    for (const std::string_view name : absent) {
        SCOPED_TRACE(std::string(name));
        EXPECT_FALSE(reader.findSection(name));
    }
}

TEST(ElfSectionReaderTest, DuplicateNamesYieldTheLowerIndex) {
    ElfImage image = sampleImage();
    image.addSection("tarnwick.meta", SHT_PROGBITS, "second");
    const std::string bytes = image.build();
    const TempFile file(bytes);
    // The reader is a temporary that is gone after this statement; the result holds its own copy
    // of the header and stays usable.
    const std::optional<Elf64_Shdr> found = ElfSectionReader(file.path()).findSection("tarnwick.meta");
    ASSERT_TRUE(found);
    // Both sections have the same name and type, so the contents are what tells them apart.
    EXPECT_EQ(bytes.substr(found->sh_offset, found->sh_size), "{\"meta\":1}");
}

TEST(ElfSectionReaderTest, StringTableCutShortReadsAsZeros) {
    // Move the table to the end of the file and keep only the names of the first
    // section there: later names start in the missing tail and read as empty.
    ElfImage image = sampleImage();
    std::string bytes = image.build();
    // Takes 15 bytes: the NUL that opens the table, the 13 characters of the name and its closing
    // NUL.
    const std::string names = bytes.substr(image.contentsOffset(image.stringTableIndex()),
                                           std::strlen(".note.ryx.sig") + 2);
    const std::uint64_t movedTo = bytes.size();
    bytes += names;
    // Only the offset changes. The header keeps its old size, which is smaller than the file but
    // now reaches past its end, and this is the case that is read as zeros and not refused.
    patch<std::uint64_t>(bytes,
                         image.sectionHeaderOffset(image.stringTableIndex()) +
                             offsetof(Elf64_Shdr, sh_offset),
                         movedTo);
    const TempFile file(bytes);
    const ElfSectionReader reader(file.path());
    EXPECT_TRUE(reader.findSection(".note.ryx.sig"));
    EXPECT_FALSE(reader.findSection("tarnwick.meta"));
    EXPECT_FALSE(reader.findSection("tarnwick.bundle"));
    EXPECT_FALSE(reader.findSection(".shstrtab"));
}

TEST(ElfSectionReaderTest, NamesOutsideTheTableMatchNothing) {
    ElfImage image;
    image.addSection("inside", SHT_PROGBITS, "a");
    // The text "far" is present in the table at byte 8, but the header points far beyond its 27
    // bytes. The name is decided by the offset alone.
    image.addSection("far", SHT_PROGBITS, "b").nameOffset = 0xFFFFFFFF;
    image.addSection("unterminated", SHT_PROGBITS, "c").nameOffset = 15;
    image.stringTable.nameOffset = 0;
    // No NUL after the last name: it runs into the end of the table.
    image.stringTableContents = std::string("\0inside\0far\0\0\0\0unterminated", 27);
    // Byte 1 is where "inside" starts, after the opening NUL. The offsets are set by hand because
    // the table contents are written by hand: "far" is at 8, and "unterminated" fills bytes 15 to
    // 26 with no NUL behind it.
    image.section(1).nameOffset = 1;
    const TempFile file(image.build());
    const ElfSectionReader reader(file.path());
    EXPECT_TRUE(reader.findSection("inside"));
    EXPECT_FALSE(reader.findSection("far"));
    EXPECT_FALSE(reader.findSection("unterminated"));
    EXPECT_FALSE(reader.findSection("unterminate"));
}

TEST(ElfSectionReaderTest, EscapedStringTableIndexComesFromSectionZero) {
    ElfImage image = sampleImage();
    image.overrides.shstrndx = SHN_XINDEX;
    // Same escape value as in the error cases, but section 0 now holds the true index, so names
    // resolve as usual.
    image.initialSection.sh_link = static_cast<std::uint32_t>(image.stringTableIndex());
    const TempFile file(image.build());
    const ElfSectionReader reader(file.path());
    EXPECT_TRUE(reader.findSection("tarnwick.meta"));
    EXPECT_TRUE(reader.findSection(".note.ryx.sig"));
}

TEST(ElfSectionReaderTest, ExtendedSectionCountComesFromSectionZero) {
    struct Case {
        const char* name;
        std::uint64_t count;
        bool metaFound;
    };
    // Used as a count, the string table's index 4 admits headers 0 to 3 and so leaves out exactly
    // the string table.
    const std::uint64_t names = sampleImage().stringTableIndex();
    const Case cases[] = {
        {"full count", 5, true},
        {"count far beyond the file", ~std::uint64_t{0}, true},
        // A count that leaves out the name table leaves the names unknown.
        {"count stopping short of the name table", names, false},
        {"count of zero", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElfImage image = sampleImage();
        // A header count of 0 together with an existing table means that the real count is in
        // sh_size of section 0.
        image.overrides.shnum = 0;
        image.initialSection.sh_size = c.count;
        const TempFile file(image.build());
        if (!c.metaFound) {
            EXPECT_EQ(constructionError(file.path()),
                      "incomplete read section header string table of" + file.path());
            continue;
        }
        const ElfSectionReader reader(file.path());
        EXPECT_TRUE(reader.findSection("tarnwick.meta"));
        // A name that is not there makes the lookup go through the whole table, so with the count
        // of 2^64 - 1 this also shows that the search ends.
        EXPECT_FALSE(reader.findSection("absent"));
    }
}

TEST(ElfSectionReaderTest, SectionPlaceSaysWhetherItsBytesCanBeRead) {
    ElfImage image = sampleImage();
    // SHT_NOBITS sections take no room in the file, whatever size they declare, so they get a
    // state of their own.
    image.addSection("nobits", SHT_NOBITS).size = 64;
    image.addSection("past end", SHT_PROGBITS, "x").size = 1 << 20;
    // The offset is 2^64 - 3, which read as a signed number would be -3 and seem to lie before the
    // end of the file.
    image.addSection("wrapping", SHT_PROGBITS, "x").offset = ~std::uint64_t{0} - 2;
    // A section of zero bytes still counts as present; only a name that is not found is Missing.
    image.addSection("empty", SHT_PROGBITS);
    const TempFile file(image.build());
    const ElfSectionReader reader(file.path());
    using State = SectionPlace::State;
    const std::pair<const char*, State> kCases[] = {
        {"absent", State::Missing},         {"nobits", State::NoFileData},
        {"past end", State::PastEnd},       {"wrapping", State::PastEnd},
        {"empty", State::Present},          {"tarnwick.meta", State::Present},
    };
    for (const auto& [name, state] : kCases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(reader.section(name).state, state);
    }
    EXPECT_EQ(reader.section("tarnwick.meta").size, std::string("{\"meta\":1}").size());
}

TEST(ElfSectionReaderTest, TableIsReadOnceAtOpen) {
    const TempFile file(sampleImage().build());
    const ElfSectionReader reader(file.path());
    // Swap a directory in under the reader's descriptor: any later read fails,
    // so lookups that still work read nothing.
    const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    // dup2 closes the reader's file and puts the directory under the same number. The reader still
    // owns that number and closes it in its destructor, so only the extra descriptor is closed
    // here.
    ASSERT_EQ(::dup2(directory, reader.descriptor()), reader.descriptor());
    ::close(directory);
    EXPECT_TRUE(reader.findSection(".note.ryx.sig"));
    EXPECT_TRUE(reader.section("tarnwick.meta").present());
}

/// An anonymous in-memory file reachable by path, rewritten for each case of
/// the loops below (much cheaper than a new file on disk each time).
class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("ryx-elf", MFD_CLOEXEC)) {
        // A constructor that throws gets no destructor call, and there is no descriptor to close
        // at this point.
        if (fd_ < 0) {
            throw std::runtime_error("memfd_create failed");
        }
    }
    ~MemoryFile() { ::close(fd_); }
    // A copy would close the same descriptor a second time, possibly after the number had gone to
    // another file.
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Valid only inside this process and while the object lives. Opening it gives the reader a
    // descriptor of its own, so closing that one leaves fd_ open for the next case.
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
    void write(const std::string& bytes) const {
        // Emptied first, or the tail of a longer earlier case would remain behind a shorter one.
        // An empty string works too: pwrite then returns 0, which equals its size.
        if (::ftruncate(fd_, 0) != 0 ||
            ::pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("writing the memory file failed");
        }
    }

private:
    int fd_;
};

/// Opens `bytes` and looks a few names up; only runtime errors may come out.
void expectCleanOutcome(const MemoryFile& file, const std::string& bytes) {
    // Outside the try block, so that a failed write is not mistaken for a refusal by the reader.
    file.write(bytes);
    try {
        const ElfSectionReader reader(file.path());
        // The sample has no section called "x", so this lookup has to pass every header.
        for (const char* name : {".note.ryx.sig", "tarnwick.meta", "tarnwick.bundle", "x"}) {
            (void)reader.findSection(name);
        }
    } catch (const std::runtime_error&) {
    }
}

TEST(ElfSectionReaderTest, EveryTruncatedPrefixFailsCleanly) {
    const std::string bytes = sampleImage().build();
    const MemoryFile file;
    // Stops one short of the full length. The section headers end the file, so even dropping the
    // last byte cuts into one of them, and every prefix must be refused.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        file.write(bytes.substr(0, length));
        EXPECT_THROW(ElfSectionReader{file.path()}, std::runtime_error);
    }
}

TEST(ElfSectionReaderTest, ExtremeHeaderBytesNeverCrash) {
    // Every byte of the ELF header and of the section header table set to values
    // that make offsets, sizes, counts and name offsets hostile.
    const ElfImage image = sampleImage();
    const std::string bytes = image.build();
    std::vector<std::size_t> positions;
    // The 64 header bytes and five section headers of 64 bytes give 384 positions; with four
    // values each, the reader is tried 1536 times.
    for (std::size_t i = 0; i < sizeof(Elf64_Ehdr); ++i) {
        positions.push_back(i);
    }
    for (std::size_t i = image.sectionTableOffset(); i < bytes.size(); ++i) {
        positions.push_back(i);
    }
    const MemoryFile file;
    for (const std::size_t position : positions) {
        // Zero, all bits set, and the two values around the sign bit. In the top byte of a
        // little-endian 64-bit field, 0x7F keeps a signed reading positive and 0x80 makes it
        // negative.
        for (const unsigned char value : {0x00, 0x7F, 0x80, 0xFF}) {
            SCOPED_TRACE(testing::Message() << "byte " << position << " = " << int{value});
            // A fresh copy each time, so no more than one byte differs from the valid file.
            std::string mutated = bytes;
            mutated[position] = static_cast<char>(value);
            EXPECT_NO_FATAL_FAILURE(expectCleanOutcome(file, mutated));
        }
    }
}

}  // namespace
}  // namespace ryx
