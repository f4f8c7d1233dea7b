#include "soak_fixture.h"

#include <elf.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/elf_writer.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace ryx::test {
namespace {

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
    const auto names =
        readRecord<Elf64_Shdr>(file, elf.e_shoff + std::uint64_t(elf.e_shstrndx) * elf.e_shentsize);
    for (unsigned index = 0; index < elf.e_shnum; ++index) {
        const std::uint64_t position = elf.e_shoff + std::uint64_t(index) * elf.e_shentsize;
        const auto header = readRecord<Elf64_Shdr>(file, position);
        std::string entryName(name.size() + 1, '\0');
        file.seekg(static_cast<std::streamoff>(names.sh_offset + header.sh_name));
        file.read(entryName.data(), static_cast<std::streamsize>(entryName.size()));
        if (file && entryName == name + '\0') return {position, header.sh_offset, header.sh_size};
        file.clear();
    }
    throw std::runtime_error("no section " + name + " in " + bundle);
}

void SoakFixture::TearDown() {
    // Deepest first; a lazy detach also takes anything a failed test left inside.
    for (auto it = tmpfsMounts_.rbegin(); it != tmpfsMounts_.rend(); ++it) {
        if (umount2(it->c_str(), MNT_DETACH) != 0) {
            ADD_FAILURE() << "umount " << *it << ": " << std::strerror(errno);
        }
    }
    tmpfsMounts_.clear();
    BundleRunFixture::TearDown();
}

std::string SoakFixture::packSoak(const std::string& bundleUuid, const Tree& extra, bool verity) {
    MetaSpec meta;
    meta.uuid = bundleUuid;
    BundleSpec recipe;
    recipe.tree = extra;
    recipe.tree["hello.txt"] = TreeEntry::file(kHelloText);
    recipe.tree["loader"] = TreeEntry::executable(readFile(RYX_SOAK_LOADER));
    recipe.tree["layers/" + meta.appId + "/" + meta.module + "/files/marker.txt"] =
        TreeEntry::file("app files\n");
    recipe.metaJson = minimalMeta(meta);
    if (!verity) recipe.extraArguments.push_back("--no-verity");
    return packInto(std::move(recipe));
}

std::string SoakFixture::mountTmpfs(const std::string& relative, const std::string& options,
                                    bool readOnly) {
    const std::string path = temp(relative);
    if (mkdir(path.c_str(), 0755) != 0) {
        ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
        return path;
    }
    const unsigned long flags = MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    if (mount("ryx-soak", path.c_str(), "tmpfs", flags, options.c_str()) != 0) {
        ADD_FAILURE() << "mount tmpfs on " << path << ": " << std::strerror(errno);
        return path;
    }
    tmpfsMounts_.push_back(path);
    return path;
}

}  // namespace ryx::test
