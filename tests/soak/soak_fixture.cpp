#include "soak_fixture.h"

#include <elf.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/elf_writer.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace ryx::test {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

template <typename Record>
Record readRecord(std::ifstream& file, std::uint64_t position) {
    Record record{};
    file.seekg(static_cast<std::streamoff>(position));
    file.read(reinterpret_cast<char*>(&record), sizeof record);
    if (!file) throw std::runtime_error("short read at " + std::to_string(position));
    return record;
}

std::string procStat(pid_t pid) { return readFileOrEmpty("/proc/" + std::to_string(pid) + "/stat"); }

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

std::string waitForLine(const std::string& path, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stream(path);
        std::string line;
        if (std::getline(stream, line) && !stream.eof()) return line;
        std::this_thread::sleep_for(kPollInterval);
    }
    return {};
}

bool isRunning(pid_t pid) {
    const std::string stat = procStat(pid);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

bool waitUntilGone(pid_t pid, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (isRunning(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

void SoakFixture::TearDown() {
    // Deepest first; a lazy detach also takes anything a failed test left inside.
    for (auto it = tmpfsMounts_.rbegin(); it != tmpfsMounts_.rend(); ++it) {
        if (umount2(it->c_str(), MNT_DETACH) != 0) {
            ADD_FAILURE() << "umount " << *it << ": " << std::strerror(errno);
        }
    }
    tmpfsMounts_.clear();
    MountFixture::TearDown();
}

std::string SoakFixture::packSoak(const std::string& bundleUuid, const Tree& extra, bool verity) {
    MetaSpec meta;
    meta.uuid = bundleUuid;
    BundleSpec recipe;
    recipe.tree["hello.txt"] = TreeEntry::file(kHelloText);
    recipe.tree["loader"] = TreeEntry::executable(readFile(RYX_SOAK_LOADER));
    recipe.tree["layers/" + meta.appId + "/" + meta.module + "/files/marker.txt"] =
        TreeEntry::file("app files\n");
    for (const auto& [path, entry] : extra) recipe.tree[path] = entry;
    recipe.metaJson = minimalMeta(meta);
    recipe.outputPath = temp("soak-" + std::to_string(++packCount_) + ".ryx");
    if (!verity) recipe.extraArguments.push_back("--no-verity");
    return packBundle(recipe);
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

void SoakFixture::expectNothingLeft() const {
    for (const MountEntry& left : mountsUnder(temp(""))) {
        if (left.type.rfind("fuse", 0) == 0) ADD_FAILURE() << "left mounted: " << left.target;
    }
    for (pid_t left : waitForProcessesUnder(temp(""))) {
        ADD_FAILURE() << "left running: process " << left << " ("
                      << procStat(left).substr(0, 80) << ")";
    }
    // The lock file that orders the runs' mounts stays, empty.
    for (const std::string& name : directoryEntries(runtimeDirectory() + "/tarnwick/RYX")) {
        if (name == ".lock" && readFile(runtimeDirectory() + "/tarnwick/RYX/.lock").empty()) continue;
        ADD_FAILURE() << "mount point left: " << name;
    }
}

}  // namespace ryx::test
