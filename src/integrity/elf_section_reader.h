#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/unique_fd.h"

namespace ryx {

/// Where a section's bytes lie, and whether a reader may use them: the one
/// answer every check of a section goes by.
struct SectionPlace {
    enum class State {
        Missing,     ///< no section of that name
        NoFileData,  ///< SHT_NOBITS: it occupies no bytes of the file
        PastEnd,     ///< offset and size reach past the end of the file
        Present,     ///< its bytes lie wholly inside the file
    };
    State state = State::Missing;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    bool present() const { return state == State::Present; }
};

/// The launcher's own executable, opened once per run. Construction validates the
/// ELF header (64-bit, little-endian), reads the whole section header table in
/// one read and loads the section-name string table; failures throw
/// std::runtime_error with the message the user sees. Only ELF-64 section
/// headers of 64 bytes are accepted. When e_shnum is 0 the entry count is taken
/// from sh_size of section 0 (ELF extended numbering), capped at the entries that
/// fit in the file. A string table that claims more bytes than the file holds is
/// refused as a failed read with the text of EINVAL, and a header offset that
/// leaves the range of file offsets (or wraps around) with the text of EOVERFLOW,
/// so nothing is ever allocated beyond the file's size.
class ElfSectionReader {
public:
    explicit ElfSectionReader(const std::string& path);
    /// Opens `openPath` and names the file `path` in messages (the running file is
    /// opened through /proc/self/exe and named by the path that link shows).
    ElfSectionReader(const std::string& openPath, const std::string& path);
    ~ElfSectionReader();
    ElfSectionReader(const ElfSectionReader&) = delete;
    ElfSectionReader& operator=(const ElfSectionReader&) = delete;

    /// The first section, in table order, whose name equals `name`; empty when none.
    /// The table was read at construction: a lookup reads nothing.
    std::optional<Elf64_Shdr> findSection(std::string_view name) const;

    /// The section `name`, with its bytes checked against the file: the accessor
    /// every reader of a section's contents goes through.
    SectionPlace section(std::string_view name) const;

    /// The file's size when it was opened.
    std::uint64_t fileSize() const { return fileSize_; }

    /// Open read-only descriptor of the file (not close-on-exec); callers use
    /// positioned reads only.
    int descriptor() const { return descriptor_.get(); }

    /// The file's name in messages: the path it was opened as, or the one given.
    const std::string& path() const { return path_; }

private:
    void readSectionTable(std::uint64_t fileSize);

    std::vector<char> sectionNames;
    /// The entries of the table that lie inside the file; those past its end
    /// read as zero.
    std::vector<Elf64_Shdr> sections_;
    Elf64_Ehdr header{};
    UniqueFd descriptor_;
    std::string path_;
    /// Entries scanned by a lookup: e_shnum, or the extended count.
    std::uint64_t sectionCount_ = 0;
    std::uint64_t fileSize_ = 0;
};

}  // namespace ryx
