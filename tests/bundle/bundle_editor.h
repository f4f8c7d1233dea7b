#pragma once

#include <elf.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bundle_run_fixture.h"
#include "support/signature_note.h"

namespace ryx::test {

/// A bundle as the packer lays it out, decoded for editing: everything up to the
/// meta section is kept as bytes; the meta text, the section names and the
/// section table are rebuilt behind it by build().
struct BundleEditor {
    std::string prefix;               ///< the file up to the meta section
    Elf64_Ehdr header{};
    std::vector<Elf64_Shdr> table;
    std::string names;                ///< contents of the section-name table
    std::string meta;                 ///< contents of the (first) meta section

    explicit BundleEditor(const std::string& bytes);

    /// Index of the first section named `name`; throws when there is none.
    std::size_t index(std::string_view name) const;
    Elf64_Shdr& section(std::string_view name) { return table[index(name)]; }

    /// Replaces the 92 note bytes in `prefix`.
    void setNote(std::string_view note);
    /// Writes the correct note for the current `meta`.
    void sign();
    /// Inserts a table entry at `position`, keeping track of the meta entry.
    void insertEntry(std::size_t position, const Elf64_Shdr& entry);
    /// Changes the first occurrence of `from` in `names` to `to` (same length).
    void renameSection(std::string_view from, std::string_view to);

    /// The file: `prefix`, `meta`, `names`, then the table at an 8-byte boundary,
    /// with the meta entry, the name table entry and the header updated to match.
    std::string build() const;

private:
    std::size_t metaIndex_ = 0;
};

/// Replaces the meta text by `edit` of its JSON and signs the result, so that
/// only what the text says is wrong.
void resignedMeta(BundleEditor& editor, const std::function<void(nlohmann::json&)>& edit);

/// Runs of packed and edited bundles that end before anything is mounted (or
/// print only), so they need no FUSE; see BundleRunFixture.
class BundleEditFixture : public BundleRunFixture {
protected:
    bool mounts() const override { return false; }
};

}  // namespace ryx::test
