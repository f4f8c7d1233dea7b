/*
 * Builds the soak bundles and inspects what they leave in files, mounts and processes. The section
 * lookup works on the file alone, going from the ELF header to the name table and then through the
 * section headers. The mount and server counts are snapshots, so a caller expecting a change has
 * to poll.
 */
#include "soak_fixture.h"

#include <elf.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "support/elf_writer.h"
#include "support/fuse_support.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace ryx::test {
namespace {

// Record must be trivially copyable, as its bytes come straight from the file. A short read
// throws, so no half-filled record is returned.
template <typename Record>
Record readRecord(std::ifstream& file, std::uint64_t position) {
    Record record{};
    file.seekg(static_cast<std::streamoff>(position));
    file.read(reinterpret_cast<char*>(&record), sizeof record);
    if (!file) throw std::runtime_error("short read at " + std::to_string(position));
    return record;
}

}  // namespace

SectionPlace findSectionPlace(const std::string& bundle, const std::string& name) {
    std::ifstream file(bundle, std::ios::binary);
    const auto elf = readRecord<Elf64_Ehdr>(file, 0);
    // With e_shoff 1000, index 3 and entry size 64, the name table's header is at 1192.
    const auto names =
        readRecord<Elf64_Shdr>(file, elf.e_shoff + std::uint64_t(elf.e_shstrndx) * elf.e_shentsize);
    for (unsigned index = 0; index < elf.e_shnum; ++index) {
        const std::uint64_t position = elf.e_shoff + std::uint64_t(index) * elf.e_shentsize;
        const auto header = readRecord<Elf64_Shdr>(file, position);
        // The extra byte takes in the terminating NUL, so ".text" does not match ".text.hot".
        std::string entryName(name.size() + 1, '\0');
        file.seekg(static_cast<std::streamoff>(names.sh_offset + header.sh_name));
        file.read(entryName.data(), static_cast<std::streamsize>(entryName.size()));
        if (file && entryName == name + '\0') return {position, header.sh_offset, header.sh_size};
        // A name read that hits the end of the file leaves fail bits, which would make the next
        // readRecord throw.
        file.clear();
    }
    throw std::runtime_error("no section " + name + " in " + bundle);
}

std::string SoakFixture::packSoak(const std::string& bundleUuid, const Tree& extra, bool verity) {
    MetaSpec meta;
    meta.uuid = bundleUuid;
    BundleSpec recipe;
    recipe.tree["hello.txt"] = TreeEntry::file(kHelloText);
    recipe.tree["loader"] = TreeEntry::executable(readFile(RYX_SOAK_LOADER));
    recipe.tree["layers/" + meta.appId + "/" + meta.module + "/files/marker.txt"] =
        TreeEntry::file("app files\n");
    // Assigned last, so an extra "hello.txt" wins over the default.
    for (const auto& [path, entry] : extra) recipe.tree[path] = entry;
    recipe.metaJson = minimalMeta(meta);
    if (!verity) recipe.extraArguments.push_back("--no-verity");
    return packInto(std::move(recipe));
}

std::size_t SoakFixture::mountCount(const std::string& target) {
    std::size_t count = 0;
    for (const MountEntry& entry : readMountTable()) count += entry.target == target;
    return count;
}

std::vector<pid_t> SoakFixture::imageServers(const std::string& bundle, pid_t launcher) {
    std::vector<pid_t> servers = processesUnder(bundle);
    // A launcher of 0 matches no process, so the whole list stays.
    servers.erase(std::remove(servers.begin(), servers.end(), launcher), servers.end());
    return servers;
}

}  // namespace ryx::test
