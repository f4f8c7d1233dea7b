/*
 * Builds a packer run's inputs in the test's own directory, starts the packer as a child process
 * and reads sections back out of its output.
 */
#include "pack_test_support.h"

#include <unistd.h>

#include <cstring>

#include "integrity/sha256.h"
#include "support/bundle_fixture.h"
#include "support/elf_writer.h"
#include "support/test_paths.h"
#include "system/full_io.h"

namespace ryx::test {

std::string sectionContents(const ElfSectionReader& reader, const Elf64_Shdr& section) {
    std::string bytes(section.sh_size, '\0');
    const ssize_t count = readFullAt(reader.descriptor(), bytes.data(), bytes.size(), section.sh_offset);
    // A section reaching past the end of the file ends in an exception, not in zero padding that a
    // comparison might take for content.
    if (count != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short read of a section");
    return bytes;
}

ProcessResult runPackerWith(const std::vector<std::string>& args) {
    ProcessSpec recipe;
    recipe.program = packerPath();
    recipe.args = {"ryx-pack"};
    recipe.args.insert(recipe.args.end(), args.begin(), args.end());
    return runProcess(recipe);
}

void PackFixture::SetUp() {
    // Three pages and a bit, with bytes that differ from page to page.
    for (int i = 0; i < 3 * 4096 + 123; ++i) imageBytes.push_back(static_cast<char>((i * 7 + i / 4096) & 0xff));
    imagePath = dir.file("image.erofs");
    writeFile(imagePath, imageBytes);
    metaPath = metaWith(minimalMeta({.uuid = "8f1d3c1e-0d6a-4d1f-9c1b-5a0e2b7c9d11"}));
    outputPath = dir.file("out.ryx");
}

std::string PackFixture::metaWith(std::string_view json) {
    writeFile(dir.file("meta.json"), json);
    return dir.file("meta.json");
}

}  // namespace ryx::test
