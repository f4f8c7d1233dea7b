// The ELF section reader on arbitrary file contents: opening must either give a
// ready reader or throw std::runtime_error, and lookups must either answer or
// throw it, never read outside what they own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "integrity/elf_section_reader.h"
#include "memory_file.h"

namespace {

// The names the launcher looks up, one a packed bundle also holds, and names
// that must never match (empty, a prefix, another case).
constexpr std::string_view kNames[] = {
    ".note.ryx.sig", "tarnwick.meta", "tarnwick.bundle", ".shstrtab",
    "",              "tarnwick",      "TARNWICK.META",
};

bool sameHeader(const std::optional<Elf64_Shdr>& a, const std::optional<Elf64_Shdr>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a || std::memcmp(&*a, &*b, sizeof(Elf64_Shdr)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ryx::fuzz::MemoryFile file;
    file.assign(data, size);

    std::optional<ryx::ElfSectionReader> reader;
    try {
        reader.emplace(file.path());
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (const std::string_view name : kNames) {
        try {
            const std::optional<Elf64_Shdr> first = reader->findSection(name);
            if (name.empty() && first) {
                std::abort();  // the empty name matches nothing
            }
            // Lookups reread the table each time; the file did not change, so
            // neither may the answer.
            if (!sameHeader(first, reader->findSection(name))) {
                std::abort();
            }
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
