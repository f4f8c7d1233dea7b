#include "signature/signature_fixture.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integrity/elf_section_reader.h"
#include "support/test_files.h"

namespace ryx::test {
namespace {

/// Bytes that differ from block to block, so that no two image blocks hash alike.
std::string variedBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

}  // namespace

std::string SignatureFixture::key(const std::string& name) {
    const std::string path = temp("keys/" + name);
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return path;
    ::mkdir(temp("keys").c_str(), 0700);
    const ProcessResult made = ryx({"key", "new", path});
    EXPECT_EQ(made.status, 0) << made.err;
    const std::size_t at = made.out.find("fingerprint: ");
    EXPECT_NE(at, std::string::npos) << made.out;
    if (at != std::string::npos) fingerprints_[path] = made.out.substr(at + 13, 64);
    return path;
}

std::string SignatureFixture::packApp(const std::string& key, std::uint64_t sequence, const std::string& appId,
                                      const std::vector<std::string>& extraArguments) {
    MetaSpec metaRecipe;
    metaRecipe.uuid = uuid();
    metaRecipe.appId = appId;
    BundleSpec recipe;
    recipe.metaJson = minimalMeta(metaRecipe);
    recipe.tree = {
        {"hello.txt", TreeEntry::file(kHelloText)},
        {"data.bin", TreeEntry::file(variedBytes(40 * 1024))},
        {"loader", TreeEntry::executable("#!/bin/sh\ncat \"$(dirname \"$0\")/hello.txt\"\n")},
    };
    recipe.compress = "none";
    recipe.extraArguments = extraArguments;
    if (!key.empty()) {
        recipe.extraArguments.push_back("--sign=" + key);
        recipe.extraArguments.push_back("--sequence=" + std::to_string(sequence));
    }
    return packInto(std::move(recipe));
}

ProcessResult SignatureFixture::ryx(const std::vector<std::string>& args) const {
    ProcessSpec recipe;
    recipe.program = ryxPath();
    recipe.args = {"ryx"};
    recipe.args.insert(recipe.args.end(), args.begin(), args.end());
    recipe.env = {{"XDG_DATA_HOME", temp("data")}, {"SOURCE_DATE_EPOCH", std::nullopt}};
    recipe.cwd = tempRoot();
    return runProcess(recipe);
}

Elf64_Shdr sectionOf(const std::string& bundle, const std::string& name) {
    ElfSectionReader reader(bundle);
    const std::optional<Elf64_Shdr> section = reader.findSection(name);
    EXPECT_TRUE(section.has_value()) << bundle << " has no section " << name;
    return section.value_or(Elf64_Shdr{});
}

void copyWithChangedByte(const std::string& bundle, const std::string& copy, std::uint64_t offset) {
    std::string bytes = readFile(bundle);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    writeFile(copy, bytes, 0755);
}

}  // namespace ryx::test
