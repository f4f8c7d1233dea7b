/*
 * Takes a 64-bit ELF bundle apart, lets tests change its pieces and puts it together again. The
 * constructor copies header, section table, names and meta text out of the bytes; edits then work
 * on these copies, and build() joins them into a new file without changing the editor. Changing
 * the meta text does not update the note, so sign() has to follow the last such change when the
 * note is meant to match.
 */
#include "bundle_editor.h"

#include <cstring>
#include <stdexcept>

#include "integrity/sha256.h"

namespace ryx::test {

BundleEditor::BundleEditor(const std::string& bytes) {
    if (bytes.size() < sizeof header) throw std::runtime_error("bundle too short");
    std::memcpy(&header, bytes.data(), sizeof header);
    table.resize(header.e_shnum);
    if (header.e_shoff + table.size() * sizeof(Elf64_Shdr) > bytes.size())
        throw std::runtime_error("bundle section table outside the file");
    std::memcpy(table.data(), bytes.data() + header.e_shoff, table.size() * sizeof(Elf64_Shdr));
    const Elf64_Shdr& nameTable = table.at(header.e_shstrndx);
    names = bytes.substr(nameTable.sh_offset, nameTable.sh_size);
    metaIndex_ = index("tarnwick.meta");
    const Elf64_Shdr& metaSection = table[metaIndex_];
    meta = bytes.substr(metaSection.sh_offset, metaSection.sh_size);
    prefix = bytes.substr(0, metaSection.sh_offset);
}

std::size_t BundleEditor::index(std::string_view name) const {
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The bounds check skips entries whose name offset lies outside the name table; the
        // comparison reads up to the terminating zero.
        if (table[i].sh_name < names.size() && names.c_str() + table[i].sh_name == name) return i;
    }
    throw std::runtime_error("no section " + std::string(name));
}

void BundleEditor::setNote(std::string_view note) {
    prefix.replace(table[index(".note.ryx.sig")].sh_offset, note.size(), note);
}

void BundleEditor::sign() { setNote(signatureNote(digestOf(meta))); }

void BundleEditor::insertEntry(std::size_t position, const Elf64_Shdr& entry) {
    // e_shstrndx is not adjusted here, so the new entry has to go behind the name table's entry.
    if (position <= header.e_shstrndx) throw std::runtime_error("insertion would move the name table");
    table.insert(table.begin() + static_cast<std::ptrdiff_t>(position), entry);
    if (position <= metaIndex_) ++metaIndex_;
}

void BundleEditor::renameSection(std::string_view from, std::string_view to) {
    // The search includes the terminating zero, so a longer name that merely starts with `from`
    // does not match. Equal lengths keep the other sh_name offsets right.
    auto at = names.find(std::string(from) + '\0');
    if (at == std::string::npos || from.size() != to.size()) throw std::runtime_error("cannot rename");
    names.replace(at, to.size(), to);
}

std::string BundleEditor::build() const {
    std::vector<Elf64_Shdr> out = table;
    std::string file = prefix;
    // Offset and size of the meta and name table entries are overwritten here, so an edit of those
    // fields is lost; their other fields, such as sh_type, are kept.
    out[metaIndex_].sh_offset = file.size();
    out[metaIndex_].sh_size = meta.size();
    file += meta;
    out[header.e_shstrndx].sh_offset = file.size();
    out[header.e_shstrndx].sh_size = names.size();
    file += names;
    // Rounds up to a multiple of 8: 4097 becomes 4104, and 4096 stays.
    file.resize((file.size() + 7) / 8 * 8, '\0');
    Elf64_Ehdr outHeader = header;
    outHeader.e_shoff = file.size();
    outHeader.e_shnum = static_cast<Elf64_Half>(out.size());
    file.append(reinterpret_cast<const char*>(out.data()), out.size() * sizeof(Elf64_Shdr));
    file.replace(0, sizeof outHeader, reinterpret_cast<const char*>(&outHeader), sizeof outHeader);
    return file;
}

void resignedMeta(BundleEditor& editor, const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json document = nlohmann::json::parse(editor.meta);
    edit(document);
    editor.meta = document.dump(4) + "\n";
    editor.sign();
}

}  // namespace ryx::test
