#pragma once

#include <elf.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "integrity/elf_section_reader.h"
#include "support/signature_note.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace ryx::test {

/// The launcher stand-in built for these tests.
inline std::string stubLauncherPath() { return RYX_PACK_STUB_LAUNCHER; }

/// The `sh_size` bytes at `sh_offset` of a section, read through the reader.
std::string sectionContents(const ElfSectionReader& reader, const Elf64_Shdr& section);

/// Runs the packer with `args` (argv[0] excluded).
ProcessResult runPackerWith(const std::vector<std::string>& args);

/// A temporary directory holding the inputs of a packer run: the stub launcher's
/// path, an image file of a few pages with varied bytes and a metadata file.
class PackFixture : public ::testing::Test {
protected:
    void SetUp() override;

    std::string metaWith(std::string_view json);

    TempDir dir{"ryx-pack-test"};
    std::string imageBytes;
    std::string imagePath;
    std::string metaPath;
    std::string outputPath;
};

}  // namespace ryx::test
