#pragma once

#include <elf.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ryx {

/// The launcher's own executable, opened once per run. Construction validates the
/// ELF header and loads the section-name string table; failures throw
/// std::runtime_error with the message the user sees.
class ElfSectionReader {
public:
    explicit ElfSectionReader(const std::string& path);
    ~ElfSectionReader();
    ElfSectionReader(const ElfSectionReader&) = delete;
    ElfSectionReader& operator=(const ElfSectionReader&) = delete;

    /// The first section, in table order, whose name equals `name`; empty when none.
    /// Throws std::runtime_error when a table entry cannot be read.
    std::optional<Elf64_Shdr> findSection(std::string_view name) const;

    /// Open read-only descriptor of the file (not close-on-exec); callers use
    /// positioned reads only.
    int descriptor() const { return descriptor_; }

private:
    std::vector<char> sectionNames;
    Elf64_Ehdr header{};
    int descriptor_ = -1;
};

}  // namespace ryx
