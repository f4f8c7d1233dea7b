#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/unique_fd.h"

namespace ryx {

/// The launcher's own executable, opened once per run. Construction validates the
/// ELF header and loads the section-name string table; failures throw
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
    /// Throws std::runtime_error when a table entry cannot be read.
    std::optional<Elf64_Shdr> findSection(std::string_view name) const;

    /// Open read-only descriptor of the file (not close-on-exec); callers use
    /// positioned reads only.
    int descriptor() const { return descriptor_.get(); }

    /// The file's name in messages: the path it was opened as, or the one given.
    const std::string& path() const { return path_; }

private:
    std::vector<char> sectionNames;
    Elf64_Ehdr header{};
    UniqueFd descriptor_;
    std::string path_;
    /// Entries scanned by a lookup: e_shnum, or the extended count.
    std::uint64_t sectionCount_ = 0;
};

}  // namespace ryx
