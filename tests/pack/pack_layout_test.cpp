// What a successful packer run produces: the section layout, the signature note,
// the completed metadata, and a file the launcher's own verification accepts.
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>

#include <gtest/gtest.h>

#include "integrity/metadata_verification.h"
#include "meta/meta_json.h"
#include "pack_test_support.h"
#include "support/bundle_fixture.h"
#include "support/elf_writer.h"
#include "support/fsverity_tool.h"
#include "support/test_paths.h"

namespace ryx::test {
namespace {

// The page size that an aligned image offset must be a multiple of, both here and in the block
// arithmetic of the tree test.
constexpr std::uint64_t kPage = 4096;

// Copies the header out instead of casting the buffer, which need not be aligned for it. `bytes`
// must hold at least a whole Elf64_Ehdr, since the length is not checked.
Elf64_Ehdr headerOf(const std::string& bytes) {
    Elf64_Ehdr header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    return header;
}

// The caller gives the count, because e_shnum is 0 under extended numbering. Passing the
// launcher's count for a packed file reads just the old entries at the front of the new table.
std::vector<Elf64_Shdr> tableOf(const std::string& bytes, std::uint64_t count) {
    std::vector<Elf64_Shdr> table(count);
    std::memcpy(table.data(), bytes.data() + headerOf(bytes).e_shoff, count * sizeof(Elf64_Shdr));
    return table;
}

using PackLayoutTest = PackFixture;

// Packs the same inputs three ways and checks each output from the outside: sections, metadata,
// file offsets, the launcher's own bytes, file mode, leftovers, and whether it still runs. Each
// pass writes over the previous out.ryx.
TEST_F(PackLayoutTest, RoundTripVerifiesAndKeepsTheLauncher) {
    struct Case {
        const char* name;
        bool align;
        bool verity;
    };
    const Case kCases[] = {{"page-aligned image with tree", true, true},
                           {"unaligned image with tree", false, true},
                           {"page-aligned image without tree", true, false}};
    const std::string launcher = readFile(stubLauncherPath());
    const Elf64_Ehdr launcherHeader = headerOf(launcher);

    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--launcher=" + stubLauncherPath(), "--meta=" + metaPath,
                                         "--image=" + imagePath, "-o", outputPath};
        if (!c.align) args.push_back("--no-align");
        if (!c.verity) args.push_back("--no-verity");
        ProcessResult result = runPackerWith(args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "");

        ElfSectionReader reader(outputPath);
        auto note = reader.findSection(".note.ryx.sig");
        auto meta = reader.findSection("tarnwick.meta");
        auto bundle = reader.findSection("tarnwick.bundle");
        auto verity = reader.findSection("tarnwick.verity");
        ASSERT_TRUE(note && meta && bundle);
        ASSERT_EQ(verity.has_value(), c.verity);

        const std::string metaText = sectionContents(reader, *meta);
        // The note is expected to carry the digest of the finished meta text, and that text
        // carries the image's digest. The metadata must therefore be complete before the note is
        // filled in.
        EXPECT_EQ(sectionContents(reader, *note), signatureNote(digestOf(metaText)));
        EXPECT_EQ(sectionContents(reader, *bundle), imageBytes);
        MetaInfo info = parseMetaInfo(metaText);
        EXPECT_EQ(info.digest, digestOf(imageBytes));
        EXPECT_EQ(info.sections.bundle, "tarnwick.bundle");
        EXPECT_EQ(info.sections.verity.has_value(), c.verity);
        EXPECT_EQ(info.verity.has_value(), c.verity);
        EXPECT_TRUE(verifyMetadata(reader).has_value());

        // The image after everything of the launcher's, then the tree, then the
        // meta text right behind it; all plain file data that is never loaded.
        EXPECT_GE(bundle->sh_offset, launcher.size());
        // The equality works both ways: with --no-align the offset must not be a page multiple, so
        // an image that is aligned regardless of the option fails too.
        EXPECT_EQ(bundle->sh_offset % kPage == 0, c.align);
        std::vector<Elf64_Shdr> addedSections = {*bundle, *meta};
        if (c.verity) {
            // No padding may separate the parts. If the 12411-byte image starts at 16384, the tree
            // starts at 28795, which is no page boundary: only the image is aligned.
            EXPECT_EQ(verity->sh_offset, bundle->sh_offset + bundle->sh_size);
            EXPECT_EQ(meta->sh_offset, verity->sh_offset + verity->sh_size);
            addedSections.push_back(*verity);
        } else {
            EXPECT_EQ(meta->sh_offset, bundle->sh_offset + bundle->sh_size);
        }
        for (const Elf64_Shdr& added : addedSections) {
            EXPECT_EQ(added.sh_type, static_cast<Elf64_Word>(SHT_PROGBITS));
            EXPECT_EQ(added.sh_flags, 0u);
            EXPECT_EQ(added.sh_addr, 0u);
            // An alignment of 1 is expected even for the page-aligned image, whose position shows
            // in its file offset alone.
            EXPECT_EQ(added.sh_addralign, 1u);
        }

        // Only the header's table fields and the note differ from the launcher in
        // its own bytes, and the old section entries stay, the name table's moved.
        const std::string packed = readFile(outputPath);
        Elf64_Ehdr packedHeader = headerOf(packed);
        // Three new entries with a tree (image, tree, meta text), two without. The name table gets
        // no second entry, as the old one is reused.
        EXPECT_EQ(packedHeader.e_shnum, launcherHeader.e_shnum + (c.verity ? 3 : 2));
        // Elf64_Shdr has 8-byte fields, so the table has to start on a multiple of 8 although the
        // meta text before it can have any length.
        EXPECT_EQ(packedHeader.e_shoff % 8, 0u);
        // With the two fields that may change set back, the comparison covers the rest of the
        // header, including the entry point, the program header fields and e_shstrndx.
        packedHeader.e_shoff = launcherHeader.e_shoff;
        packedHeader.e_shnum = launcherHeader.e_shnum;
        EXPECT_EQ(std::memcmp(&packedHeader, &launcherHeader, sizeof packedHeader), 0);
        std::string launcherPart = packed.substr(0, launcher.size());
        // The header was compared above and the note's 92 bytes are meant to differ, so both are
        // put back from the launcher before the remaining bytes are compared.
        launcherPart.replace(0, sizeof(Elf64_Ehdr), launcher, 0, sizeof(Elf64_Ehdr));
        launcherPart.replace(note->sh_offset, 92, launcher, note->sh_offset, 92);
        // A plain truth check, so that a failure does not print two whole binaries.
        EXPECT_TRUE(launcherPart == launcher);
        std::vector<Elf64_Shdr> before = tableOf(launcher, launcherHeader.e_shnum);
        std::vector<Elf64_Shdr> after = tableOf(packed, launcherHeader.e_shnum);
        for (std::size_t i = 0; i < before.size(); ++i) {
            // The name table has to grow by the new section names, so its entry may change offset
            // and size. Its index may not, which the header comparison has already shown.
            if (i == launcherHeader.e_shstrndx) continue;
            EXPECT_EQ(std::memcmp(&before[i], &after[i], sizeof before[i]), 0) << "section " << i;
        }

        struct stat status {};
        ASSERT_EQ(stat(outputPath.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0755u);
        // The full listing also catches a temporary file left beside the output.
        EXPECT_EQ(directoryEntries(dir.path()), (std::vector<std::string>{"image.erofs", "meta.json", "out.ryx"}));

        // Still a working program, and well-formed in the eyes of binutils.
        ProcessSpec run;
        run.program = outputPath;
        run.args = {outputPath};
        EXPECT_EQ(runProcess(run).status, 0);
        ProcessResult readelf = runCommand({"readelf", "-S", "-W", outputPath});
        EXPECT_EQ(readelf.status, 0);
        // readelf can report a malformed table as a warning on stderr and still exit with 0, so
        // the status alone would not be enough.
        EXPECT_EQ(readelf.err, "");
        EXPECT_NE(readelf.out.find("tarnwick.meta"), std::string::npos);
    }
}

// The expected metadata is the source with just the packer's own keys changed. Unknown keys at
// several depths, a null, a fraction, a newline and non-ASCII text must all come through.
TEST_F(PackLayoutTest, MetadataKeepsEveryKeyAndGetsDigestAndBundleName) {
    auto source = nlohmann::json::parse(minimalMeta({.uuid = "given-uuid"}));
    // The stale values here and below sit in keys the packer sets itself, so a value from the
    // input that is kept by mistake shows up.
    source["digest"] = "stale";
    source["sections"] = {{"icon", "icon.png"}, {"extra", 7}, {"verity", "stale.verity"}};
    source["verity"] = {{"blockSize", 1024}, {"digest", "stale"}};
    source["unlisted"] = {{"nested", {1, 2, 3}}, {"nothing", nullptr}};
    source["layers"][0]["info"]["description"] = "Zeile 1\nZweite Zeile \xe2\x9c\x93";
    source["layers"][0]["info"]["future"] = true;
    source["layers"][0]["info"]["size"] = 12.5;
    // Writes to the same meta.json that metaPath already names, so the returned path is not
    // needed.
    metaWith(source.dump());

    for (bool verity : {true, false}) {
        SCOPED_TRACE(verity ? "with tree" : "without tree");
        std::vector<std::string> args = {"--launcher=" + stubLauncherPath(), "--meta=" + metaPath,
                                         "--image=" + imagePath, "-o", outputPath};
        if (!verity) args.push_back("--no-verity");
        ProcessResult result = runPackerWith(args);
        ASSERT_EQ(result.status, 0) << result.err;

        ElfSectionReader reader(outputPath);
        const std::string metaText = sectionContents(reader, *reader.findSection("tarnwick.meta"));
        nlohmann::json expected = source;
        expected["digest"] = digestOf(imageBytes);
        expected["sections"]["bundle"] = "tarnwick.bundle";
        if (verity) {
            expected["sections"]["verity"] = "tarnwick.verity";
            // Comes from the image file by way of the fsverity helper, not from the packer's
            // output, so the two calculations check each other.
            expected["verity"] = {{"blockSize", 4096}, {"digest", fsverityDigestOf(imagePath)}};
        } else {
            // Without a tree the stale entries must disappear, not stay as they were: they would
            // name a section that the file does not have.
            expected["sections"].erase("verity");
            expected.erase("verity");
        }
        EXPECT_EQ(nlohmann::json::parse(metaText), expected);
        // Comparing parsed values ignores layout, so this pins the text itself: four-space
        // indentation, sorted keys, as nlohmann::json keeps them, and one newline at the end.
        EXPECT_EQ(metaText, expected.dump(4) + "\n");
    }
}

// A 4096-byte tree block holds 128 hashes of 32 bytes. 4097 bytes make 2 data blocks and one tree
// block; 129 * 4096 + 5 bytes make 130 data blocks, whose hashes fill two blocks and need a third
// above them.
TEST_F(PackLayoutTest, TreeAndDigestAreThoseOfFsverity) {
    // No tree (empty, one partial and one whole block), one level, two levels.
    for (std::size_t size : {0ul, 1ul, 4096ul, 4097ul, 129ul * 4096 + 5}) {
        SCOPED_TRACE("image of " + std::to_string(size) + " bytes");
        std::string bytes(size, '\0');
        // 131 * 4096 is a multiple of 256, so without the i / 4096 term the blocks would repeat
        // and hashes in the wrong order would go unnoticed. With it, byte 0 is 0 and byte 4096 is
        // 1.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
        writeFile(imagePath, bytes);
        ProcessResult result = runPackerWith({"--launcher=" + stubLauncherPath(), "--meta=" + metaPath,
                                              "--image=" + imagePath, "-o", outputPath});
        ASSERT_EQ(result.status, 0) << result.err;

        ElfSectionReader reader(outputPath);
        const MetaInfo info = parseMetaInfo(sectionContents(reader, *reader.findSection("tarnwick.meta")));
        ASSERT_TRUE(info.verity);
        EXPECT_EQ(info.verity->blockSize, 4096);
        // This call also leaves the tree in tree.bin, which the next check reads, so it has to
        // come first.
        EXPECT_EQ(info.verity->digest, fsverityDigestOf(imagePath, dir.file("tree.bin")));
        // The section is dereferenced unchecked for every size, so it must exist even when the
        // tree is empty.
        EXPECT_EQ(sectionContents(reader, *reader.findSection("tarnwick.verity")), readFile(dir.file("tree.bin")));
        // Compared with the local bytes, because the fixture's imageBytes no longer match the
        // rewritten file.
        EXPECT_EQ(info.digest, digestOf(bytes));
    }
}

TEST_F(PackLayoutTest, SameInputsWithSourceDateEpochAndUuidPackTheSameBytes) {
    if (mkfsErofsPath().empty()) GTEST_SKIP() << "no mkfs.erofs in this build (RYX_DEPS_PREFIX unset)";
    const std::string root = dir.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    createTree(root, {{"loader", TreeEntry::executable("#!/bin/sh\nexit 0\n")},
                      {"data/a.txt", TreeEntry::file(std::string(70000, 'a'))}});
    auto source = nlohmann::json::parse(minimalMeta());
    // Leaves --uuid as the sole source of a fixed uuid; the runs without that option get a random
    // one.
    source.erase("uuid");
    metaWith(source.dump());

    // Starts the process directly because runPackerWith has no way to set the environment. The
    // status check is an EXPECT, since a gtest ASSERT cannot be used in a function that returns a
    // value.
    auto pack = [&](const std::string& output, const std::vector<std::string>& extra) {
        ProcessSpec recipe;
        recipe.program = packerPath();
        recipe.args = {"ryx-pack", "--launcher=" + stubLauncherPath(), "--meta=" + metaPath, "--dir=" + root,
                       "-o", output};
        recipe.args.insert(recipe.args.end(), extra.begin(), extra.end());
        recipe.env["SOURCE_DATE_EPOCH"] = "1700000000";
        ProcessResult result = runProcess(recipe);
        EXPECT_EQ(result.status, 0) << result.err;
        return readFile(output);
    };
    const std::string first = pack(dir.file("first.ryx"), {"--uuid=3c7a9b1e-5f2d-4e8a-9b0c-1d2e3f405162"});
    // Newer file times are clamped to the epoch.
    ASSERT_EQ(utimes((root + "/data/a.txt").c_str(), nullptr), 0);
    const std::string second = pack(dir.file("second.ryx"), {"--uuid=3c7a9b1e-5f2d-4e8a-9b0c-1d2e3f405162"});
    EXPECT_TRUE(first == second) << "the two packs differ";
    ElfSectionReader reader(dir.file("first.ryx"));
    const std::string image = sectionContents(reader, *reader.findSection("tarnwick.bundle"));
    // The image's UUID (super block offset 1024 + 48) is the bundle's.
    EXPECT_EQ(image.substr(1024 + 48, 4), std::string("\x3c\x7a\x9b\x1e", 4));
    EXPECT_EQ(parseMetaInfo(sectionContents(reader, *reader.findSection("tarnwick.meta"))).uuid,
              "3c7a9b1e-5f2d-4e8a-9b0c-1d2e3f405162");

    // Without a uuid the bundles differ, in their metadata and image alike.
    EXPECT_FALSE(pack(dir.file("third.ryx"), {}) == pack(dir.file("fourth.ryx"), {}));
}

TEST_F(PackLayoutTest, MissingOrNullUuidGetsAFreshRandomOne) {
    // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    const std::regex uuidForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::vector<std::string> uuids;
    for (const char* variant : {"absent", "null"}) {
        SCOPED_TRACE(variant);
        auto source = nlohmann::json::parse(minimalMeta());
        if (std::string(variant) == "absent") source.erase("uuid");
        else source["uuid"] = nullptr;
        metaWith(source.dump());
        ProcessResult result = runPackerWith({"--launcher=" + stubLauncherPath(), "--meta=" + metaPath,
                                              "--image=" + imagePath, "-o", outputPath});
        ASSERT_EQ(result.status, 0) << result.err;
        ElfSectionReader reader(outputPath);
        MetaInfo info = parseMetaInfo(sectionContents(reader, *reader.findSection("tarnwick.meta")));
        EXPECT_TRUE(std::regex_match(info.uuid, uuidForm)) << info.uuid;
        uuids.push_back(info.uuid);
    }
    // Two runs must not agree, which rules out a fixed value of the right form.
    EXPECT_NE(uuids[0], uuids[1]);
}

// An image of zero bytes still gets its section and digest, so readers can look both up without a
// special case.
TEST_F(PackLayoutTest, EmptyImageMakesAnEmptyBundleSection) {
    writeFile(imagePath, "");
    ProcessResult result = runPackerWith({"--launcher=" + stubLauncherPath(), "--meta=" + metaPath,
                                          "--image=" + imagePath, "-o", outputPath});
    ASSERT_EQ(result.status, 0) << result.err;
    ElfSectionReader reader(outputPath);
    auto bundle = reader.findSection("tarnwick.bundle");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->sh_size, 0u);
    EXPECT_EQ(parseMetaInfo(sectionContents(reader, *reader.findSection("tarnwick.meta"))).digest,
              digestOf(""));
    EXPECT_TRUE(verifyMetadata(reader).has_value());
}

TEST_F(PackLayoutTest, DefaultLauncherIsTheOneBesideThePacker) {
    // A copy of the packer with a launcher beside it, as an installation has them.
    writeFile(dir.file("ryx-pack"), readFile(packerPath()));
    writeFile(dir.file("ryx-launcher"), readFile(stubLauncherPath()));
    // The copy was written without a mode, so it is made executable before it is started.
    ASSERT_EQ(chmod(dir.file("ryx-pack").c_str(), 0755), 0);
    ProcessSpec recipe;
    recipe.program = dir.file("ryx-pack");
    // argv[0] has no directory part, so the packer cannot work out the launcher's place from it.
    recipe.args = {"ryx-pack", "--meta=" + metaPath, "--image=" + imagePath, "-o", outputPath};
    ProcessResult result = runProcess(recipe);
    ASSERT_EQ(result.status, 0) << result.err;
    ElfSectionReader reader(outputPath);
    EXPECT_TRUE(verifyMetadata(reader).has_value());
}

TEST_F(PackLayoutTest, ExtendedSectionNumberingIsCarriedOn) {
    // Section count and name table index kept in section 0, as files with very
    // many sections have them.
    ElfImage image;
    image.addSection(".note.ryx.sig", SHT_PROGBITS, std::string(92, '\0')).addralign = 4;
    // In ELF, an e_shnum of 0 moves the real count to section 0's sh_size, and SHN_XINDEX moves
    // the name table's index to its sh_link. The 3 sections are the null entry, the note and the
    // name table.
    image.overrides.shnum = 0;
    image.overrides.shstrndx = SHN_XINDEX;
    image.initialSection.sh_size = 3;
    image.initialSection.sh_link = static_cast<Elf64_Word>(image.stringTableIndex());
    const std::string launcherPath = dir.file("extended-launcher");
    writeFile(launcherPath, image.build());

    ProcessResult result = runPackerWith({"--launcher=" + launcherPath, "--meta=" + metaPath,
                                          "--image=" + imagePath, "-o", outputPath});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string packed = readFile(outputPath);
    const Elf64_Ehdr header = headerOf(packed);
    // The header has to keep its escape values: 0 + 3 written here would hide half of the table.
    // The new count, 3 + 3 = 6, belongs in section 0.
    EXPECT_EQ(header.e_shnum, 0);
    EXPECT_EQ(header.e_shstrndx, SHN_XINDEX);
    const std::vector<Elf64_Shdr> table = tableOf(packed, 6);
    EXPECT_EQ(table[0].sh_size, 6u);
    EXPECT_EQ(table[0].sh_link, image.stringTableIndex());
    ProcessResult readelf = runCommand({"readelf", "-S", "-W", outputPath});
    EXPECT_EQ(readelf.status, 0);
    EXPECT_NE(readelf.out.find("tarnwick.bundle"), std::string::npos) << readelf.out << readelf.err;
    EXPECT_NE(readelf.out.find("tarnwick.meta"), std::string::npos);
    EXPECT_NE(readelf.out.find("tarnwick.verity"), std::string::npos);
}

TEST_F(PackLayoutTest, DirectoryIsPackedWithMkfsErofs) {
    if (mkfsErofsPath().empty()) GTEST_SKIP() << "no mkfs.erofs in this build (RYX_DEPS_PREFIX unset)";
    const Tree tree = {
        {"loader", TreeEntry::executable("#!/bin/sh\nexit 0\n")},
        {"opt/apps/org.example.app/files/data.txt", TreeEntry::file(std::string(100000, 'x'))},
        {"opt/apps/org.example.app/files/link", TreeEntry::symlink("data.txt")},
    };
    const std::string root = dir.file("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    createTree(root, tree);

    // mkfs.erofs through a script that notes the words it gets before the image path.
    const std::string mkfs = dir.file("mkfs");
    // The first redirection creates the file even if no option follows, so an empty expectation
    // can still be read. Words starting with a dash are noted with a space after each, except -U,
    // whose value may be random; then the real mkfs.erofs gets all arguments unchanged.
    writeFile(mkfs, "#!/bin/sh\n: >>'" + dir.file("words") + "'\nfor w; do case $w in -U*) ;; -*) printf '%s ' \"$w\" >>'" + dir.file("words") +
                        "';; esac; done\nexec '" + mkfsErofsPath() + "' \"$@\"\n");
    ASSERT_EQ(chmod(mkfs.c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> options;
        const char* words;  ///< what mkfs.erofs gets besides -U, the image and the tree
    };
    // The space at the end of each expectation comes from the script's printf. With no
    // compression, neither a cluster size nor tail packing is passed on.
    const Case kCases[] = {
        {{}, "-zlz4hc -C32768 "},
        {{"--compress=none"}, ""},
        {{"--compress=lz4", "--cluster-size=65536"}, "-zlz4 -C65536 "},
        {{"--compress=zstd,level=15", "--cluster-size=1048576"}, "-zzstd,level=15 -C1048576 "},
        // Every other compressor the launcher reads, and several at once.
        {{"--compress=lzma"}, "-zlzma -C32768 "},
        {{"--compress=zstd,level=9"}, "-zzstd,level=9 -C32768 "},
        {{"--compress=lz4hc:lzma"}, "-zlz4hc:lzma -C32768 "},
        {{"--compress=lzma", "--cluster-size=131072", "--tail-packing"}, "-zlzma -C131072 -Eztailpacking "},
        // Uncompressed files keep their ends with their inodes anyway.
        {{"--compress=none", "--tail-packing"}, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.words);
        std::vector<std::string> args = {"--launcher=" + stubLauncherPath(), "--meta=" + metaPath,
                                         "--dir=" + root, "-o", outputPath, "--mkfs=" + mkfs};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult result = runPackerWith(args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(readFile(dir.file("words")), c.words);
        // The script appends, so the file must go before the next case; the directory listing
        // below does not expect it either.
        removeTree(dir.file("words"));

        ElfSectionReader reader(outputPath);
        ASSERT_TRUE(verifyMetadata(reader).has_value());
        const std::string erofs = sectionContents(reader, *reader.findSection("tarnwick.bundle"));
        // Ensures that the four bytes at offset 1024 exist before they are cut out.
        ASSERT_GT(erofs.size(), 1028u);
        EXPECT_EQ(erofs.substr(1024, 4), std::string("\xe2\xe1\xf5\xe0", 4));  // EROFS super block magic
        // The scratch image beside the output is gone again.
        EXPECT_EQ(directoryEntries(dir.path()),
                  (std::vector<std::string>{"image.erofs", "meta.json", "mkfs", "out.ryx", "root"}));

        // Extraction is an extra check where the tool exists. The `continue` skips the rest of the
        // pass, so checks needed for each case belong above it.
        if (fsckErofsPath().empty() || access(fsckErofsPath().c_str(), X_OK) != 0) continue;
        writeFile(dir.file("extracted.erofs"), erofs);
        const std::string extracted = dir.file("extracted");
        ProcessResult fsck =
            runCommand({fsckErofsPath(), "--extract=" + extracted, dir.file("extracted.erofs")});
        EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
        EXPECT_EQ(readFile(extracted + "/opt/apps/org.example.app/files/data.txt"), std::string(100000, 'x'));
        EXPECT_EQ(readFile(extracted + "/loader"), "#!/bin/sh\nexit 0\n");
        // Both leftovers must go, or the next case's directory listing would fail.
        removeTree(extracted);
        removeTree(dir.file("extracted.erofs"));
    }
}

}  // namespace
}  // namespace ryx::test
