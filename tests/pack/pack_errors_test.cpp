// Inputs the packer refuses: one line on stderr, a failing status, and no output
// file, not even a partial one.
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pack_test_support.h"
#include "support/bundle_fixture.h"
#include "support/elf_writer.h"
#include "support/test_paths.h"
#include "support/text_edit.h"

namespace ryx::test {
namespace {

/// An ELF file with a proper 92-byte note, changed by `edit`.
std::string launcherLike(const std::function<void(ElfImage&)>& edit) {
    ElfImage image;
    // The note is 92 zero bytes, the size the packer looks for, so a file built here gets past the
    // note check unless the edit spoils something.
    image.addSection(".note.ryx.sig", SHT_PROGBITS, std::string(92, '\0')).addralign = 4;
    // The edit runs after the section is added and before the bytes are built, so it can change
    // header fields or set overrides that build() then writes out.
    edit(image);
    return image.build();
}

// One refused input. The placeholders are needed because the table is built before any temporary
// directory exists; the test fills them in for each run.
struct Case {
    const char* name;
    /// Makes extra inputs in the case's directory.
    std::function<void(const std::string& dir)> prepare;
    /// Arguments after argv[0]; "{dir}" stands for the case's directory and
    /// "{stub}" for the stub launcher.
    std::vector<std::string> args;
    std::string message;  ///< stderr without the final newline; "{dir}" as above
};

// goodInputsWith() copies this list while kBadInputs is being initialised, so it must stay defined
// above that table: dynamic initialisation within a file follows the order of definition. The
// output path must also stay last, since goodInputsWith() replaces the last element for "-o".
const std::vector<std::string> kGoodInputs = {"--launcher={stub}", "--meta={dir}/meta.json",
                                              "--image={dir}/image.erofs", "-o", "{dir}/out.ryx"};

// Returns the good arguments with one value swapped, so a case differs from a working command line
// in a single place. For example, "--meta" and "{dir}/m.json" turn "--meta={dir}/meta.json" into
// "--meta={dir}/m.json". An option that is not in kGoodInputs changes nothing and gives no
// warning, which is why the --dir and --mkfs cases spell out their arguments.
std::vector<std::string> goodInputsWith(const std::string& option, const std::string& value) {
    std::vector<std::string> args = kGoodInputs;
    for (auto& arg : args)
        if (arg.rfind(option + "=", 0) == 0) arg = option + "=" + value;
    // "-o" and its value are separate arguments, so the "option=" prefix search above finds
    // nothing for it and the value is replaced by position.
    if (option == "-o") args.back() = value;
    return args;
}

void writeMeta(const std::string& dir, const std::string& name, const std::string& text) {
    writeFile(dir + "/" + name, text);
}

// A null prepare means the case needs no extra input, usually because the point is a path that
// does not exist. A prepare function runs after the good image.erofs and meta.json are written, so
// it may use or overwrite them. Messages are compared in full, including the JSON library's own
// text, so a change in that library's wording shows up here.
const Case kBadInputs[] = {
    {"launcher missing", nullptr, goodInputsWith("--launcher", "{dir}/nope"),
     "ryx-pack: cannot open {dir}/nope: No such file or directory"},
    {"launcher is text", [](const std::string& d) { writeFile(d + "/text", std::string(100, 'a')); },
     goodInputsWith("--launcher", "{dir}/text"), "ryx-pack: launcher {dir}/text is not an ELF file"},
    {"launcher shorter than an ELF header", [](const std::string& d) { writeFile(d + "/short", "\x7f" "ELF"); },
     goodInputsWith("--launcher", "{dir}/short"), "ryx-pack: launcher {dir}/short is not an ELF file"},
    {"launcher is ELF-32",
     [](const std::string& d) {
         // The section and its note stay proper; the class byte in e_ident is what makes this file
         // unacceptable.
         writeFile(d + "/elf32", launcherLike([](ElfImage& i) { i.header.e_ident[EI_CLASS] = ELFCLASS32; }));
     },
     goodInputsWith("--launcher", "{dir}/elf32"), "ryx-pack: launcher {dir}/elf32 is not an ELF-64 little-endian file"},
    {"launcher is big-endian",
     [](const std::string& d) {
         // Again a single e_ident byte changes. The message is the same as for the ELF-32 file,
         // because class and byte order share one refusal.
         writeFile(d + "/msb", launcherLike([](ElfImage& i) { i.header.e_ident[EI_DATA] = ELFDATA2MSB; }));
     },
     goodInputsWith("--launcher", "{dir}/msb"), "ryx-pack: launcher {dir}/msb is not an ELF-64 little-endian file"},
    {"launcher without section table",
     [](const std::string& d) {
         // In ELF a section header offset of 0 means that the file has no such table, so this is
         // reported differently from an offset that points too far.
         writeFile(d + "/noshdr", launcherLike([](ElfImage& i) { i.overrides.shoff = 0; }));
     },
     goodInputsWith("--launcher", "{dir}/noshdr"), "ryx-pack: launcher {dir}/noshdr has no section header table"},
    {"launcher with section table past its end",
     [](const std::string& d) {
         // 1 << 30 is 1073741824, far past the end of this small file, so the table cannot lie
         // inside it.
         writeFile(d + "/farshdr", launcherLike([](ElfImage& i) { i.overrides.shoff = 1 << 30; }));
     },
     goodInputsWith("--launcher", "{dir}/farshdr"),
     "ryx-pack: launcher {dir}/farshdr has a section header table outside the file"},
    {"launcher without signature note",
     [](const std::string& d) { writeFile(d + "/plain", readFile("/proc/self/exe")); },
     goodInputsWith("--launcher", "{dir}/plain"),
     "ryx-pack: launcher {dir}/plain has no 92-byte .note.ryx.sig section"},
    {"launcher with a 91-byte note",
     [](const std::string& d) {
         // launcherLike() adds a 92-byte note of its own, so this image is built by hand with one
         // byte less. The message equals the one for a missing section: a section with the right
         // name but the wrong size does not count.
         ElfImage image;
         image.addSection(".note.ryx.sig", SHT_PROGBITS, std::string(91, '\0'));
         writeFile(d + "/note91", image.build());
     },
     goodInputsWith("--launcher", "{dir}/note91"),
     "ryx-pack: launcher {dir}/note91 has no 92-byte .note.ryx.sig section"},
    {"launcher that is already a bundle",
     [](const std::string& d) {
         // Packs the stub launcher for real, with the image.erofs the test has already written,
         // and then offers the result as a launcher.
         BundleSpec recipe;
         recipe.imagePath = d + "/image.erofs";
         recipe.launcher = stubLauncherPath();
         recipe.outputPath = d + "/packed";
         packBundle(recipe);
         removeTree(recipe.outputPath + ".meta.json");
     },
     goodInputsWith("--launcher", "{dir}/packed"),
     "ryx-pack: launcher {dir}/packed already carries a tarnwick.meta section"},
    {"metadata missing", nullptr, goodInputsWith("--meta", "{dir}/nope.json"),
     "ryx-pack: cannot open {dir}/nope.json: No such file or directory"},
    {"metadata empty", [](const std::string& d) { writeMeta(d, "m.json", ""); },
     goodInputsWith("--meta", "{dir}/m.json"),
     "ryx-pack: metadata {dir}/m.json is not valid JSON: [json.exception.parse_error.101] parse error at line 1, "
     "column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
    {"metadata is an array", [](const std::string& d) { writeMeta(d, "m.json", "[{}]"); },
     goodInputsWith("--meta", "{dir}/m.json"), "ryx-pack: metadata {dir}/m.json is not a JSON object"},
    {"metadata is a string", [](const std::string& d) { writeMeta(d, "m.json", "\"text\"\n"); },
     goodInputsWith("--meta", "{dir}/m.json"), "ryx-pack: metadata {dir}/m.json is not a JSON object"},
    {"metadata with a numeric version",
     [](const std::string& d) { writeMeta(d, "m.json", R"({"layers": [], "uuid": "u", "version": 1})"); },
     goodInputsWith("--meta", "{dir}/m.json"),
     "ryx-pack: metadata {dir}/m.json does not bind: Cannot deserialize to enumeration \"Version\""},
    {"metadata with layers as an object",
     [](const std::string& d) { writeMeta(d, "m.json", R"({"layers": {}, "uuid": "u", "version": "1"})"); },
     goodInputsWith("--meta", "{dir}/m.json"),
     "ryx-pack: metadata {dir}/m.json does not bind: [json.exception.type_error.302] type must be array, but is "
     "object"},
    {"metadata with sections as a string",
     [](const std::string& d) {
         // The other members are well formed, so "sections" is the one with the wrong type. Its
         // message is the packer's own and carries no JSON exception text, unlike the "layers"
         // case above.
         writeMeta(d, "m.json", R"({"layers": [], "sections": "x", "uuid": "u", "version": "1"})");
     },
     goodInputsWith("--meta", "{dir}/m.json"),
     "ryx-pack: metadata {dir}/m.json has a \"sections\" value that is not an object"},
    {"image missing", nullptr, goodInputsWith("--image", "{dir}/nope.img"),
     "ryx-pack: cannot open image {dir}/nope.img: No such file or directory"},
    {"image is a directory", [](const std::string& d) { mkdir((d + "/sub").c_str(), 0755); },
     goodInputsWith("--image", "{dir}/sub"), "ryx-pack: image {dir}/sub is not a regular file"},
    {"source directory missing", nullptr,
     {"--launcher={stub}", "--meta={dir}/meta.json", "--dir={dir}/nodir", "-o", "{dir}/out.ryx"},
     "ryx-pack: cannot use directory {dir}/nodir: No such file or directory"},
    {"source directory is a file", nullptr,
     {"--launcher={stub}", "--meta={dir}/meta.json", "--dir={dir}/image.erofs", "-o", "{dir}/out.ryx"},
     "ryx-pack: {dir}/image.erofs is not a directory"},
    {"mkfs.erofs fails", [](const std::string& d) { mkdir((d + "/sub").c_str(), 0755); },
     {"--launcher={stub}", "--meta={dir}/meta.json", "--dir={dir}/sub", "--mkfs=/bin/false", "-o", "{dir}/out.ryx"},
     "ryx-pack: /bin/false failed with status 1"},
    {"mkfs.erofs missing", [](const std::string& d) { mkdir((d + "/sub").c_str(), 0755); },
     {"--launcher={stub}", "--meta={dir}/meta.json", "--dir={dir}/sub", "--mkfs={dir}/nomkfs", "-o", "{dir}/out.ryx"},
     "ryx-pack: {dir}/nomkfs failed with status 127: cannot run {dir}/nomkfs: No such file or directory"},
    {"image whose super block claims more blocks than it holds",
     [](const std::string& d) {
         // An EROFS super block at byte 1024: the magic, 4096-byte blocks, 3 blocks.
         std::string image(8192, 'i');
         // The length is passed explicitly, which matters for the block count below: its zero
         // bytes would otherwise end the C string after the first byte.
         image.replace(1024, 4, "\xe2\xe1\xf5\xe0", 4);
         // The block size is stored as a power of two: 1 << 12 is 4096.
         image[1024 + 12] = 12;
         // The count is little-endian, so these bytes read as 3. Three blocks of 4096 need 12288
         // bytes, but the file holds 8192, which is two.
         image.replace(1024 + 36, 4, "\x03\x00\x00\x00", 4);
         // Overwrites the image the test wrote, which is why this case can use kGoodInputs
         // unchanged.
         writeFile(d + "/image.erofs", image);
     },
     kGoodInputs,
     "ryx-pack: image {dir}/image.erofs claims 3 blocks of 4096 bytes in its super block but holds "
     "8192 bytes"},
    {"output in a missing directory", nullptr, goodInputsWith("-o", "{dir}/missing/out.ryx"),
     "ryx-pack: cannot create a temporary file in {dir}/missing: No such file or directory"},
    {"output is a directory", [](const std::string& d) { mkdir((d + "/sub").c_str(), 0755); },
     goodInputsWith("-o", "{dir}/sub"), "ryx-pack: cannot rename the output to {dir}/sub: Is a directory"},
};

// Runs each row in a fresh directory, so files left by one case cannot affect the next.
TEST(PackErrorsTest, BadInputsFailCleanly) {
    for (const Case& c : kBadInputs) {
        SCOPED_TRACE(c.name);
        TempDir dir("ryx-pack-errors");
        // These two files must exist before prepare runs, because some cases build on them or
        // replace them.
        writeFile(dir.file("image.erofs"), std::string(8192, 'i'));
        writeFile(dir.file("meta.json"), minimalMeta());
        if (c.prepare) c.prepare(dir.path());
        // Taken after prepare, so the case's own inputs are part of the list. Any name that
        // appears later, whether the output or a temporary file, then breaks the comparison at the
        // end.
        const std::vector<std::string> before = directoryEntries(dir.path());

        std::vector<std::string> args;
        for (const auto& arg : c.args)
            args.push_back(replaceAll(replaceAll(arg, "{dir}", dir.path()), "{stub}", stubLauncherPath()));
        ProcessResult result = runPackerWith(args);
        EXPECT_EQ(result.status, 1);
        // The whole of stderr must match, so a second line or a missing newline fails the case.
        EXPECT_EQ(result.err, replaceAll(c.message, "{dir}", dir.path()) + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(directoryEntries(dir.path()), before);
    }
}

// Mistakes on the command line give status 2, while inputs that turn out to be bad give 1. The
// file names used here, such as m and i, are never created, so these errors have to be found
// before any input is opened.
TEST(PackErrorsTest, UsageErrorsExitWithTwo) {
    struct UsageCase {
        const char* name;
        std::vector<std::string> args;
        // Holds just the middle of the line; the loop adds the program name in front and the
        // pointer to --help behind.
        const char* message;
    };
    const UsageCase kCases[] = {
        {"nothing", {}, "missing --meta=FILE"},
        {"no source", {"--meta=m", "-o", "o"}, "give exactly one of --dir=DIR and --image=FILE"},
        {"two sources", {"--meta=m", "--dir=d", "--image=i", "-o", "o"}, "give exactly one of --dir=DIR and --image=FILE"},
        {"no output", {"--meta=m", "--image=i"}, "missing -o OUT"},
        {"empty value", {"--meta=", "--image=i", "-o", "o"}, "option --meta needs a non-empty value"},
        {"value missing", {"--image=i", "-o", "o", "--meta"}, "option --meta needs a value"},
        {"unknown option", {"--frobnicate", "--meta=m"}, "unknown option --frobnicate"},
        {"unexpected argument", {"--meta=m", "--image=i", "-o", "o", "extra"}, "unexpected argument extra"},
        {"uuid with a slash", {"--uuid=a/b", "--meta=m", "--image=i", "-o", "o"},
         "option --uuid needs a value that is one path component"},
        {"uuid dot-dot", {"--uuid=..", "--meta=m", "--image=i", "-o", "o"},
         "option --uuid needs a value that is one path component"},
        // The launcher's erofs-utils decodes none of these: such a bundle would
        // pack fine and fail on every compressed file it reads.
        {"compressor the launcher cannot read", {"--compress=deflate", "--meta=m", "--image=i", "-o", "o"},
         "option --compress: the launcher cannot read 'deflate'; use lz4, lz4hc, lzma, zstd or none"},
        {"unreadable one among several", {"--compress=lz4hc:libdeflate,level=3", "--meta=m", "--image=i", "-o", "o"},
         "option --compress: the launcher cannot read 'libdeflate'; use lz4, lz4hc, lzma, zstd or none"},
        {"none among several", {"--compress=lz4:none", "--meta=m", "--image=i", "-o", "o"},
         "option --compress: the launcher cannot read 'none'; use lz4, lz4hc, lzma, zstd or none"},
    };
    // Each value breaks the rule in its own way. 0 is a multiple of 4096 but not a usable size,
    // 4095 is one too small, and 6144 is one and a half times 4096. 2097152 is a multiple but
    // above the limit of 1048576. The last is 2 to the power of 64 plus 4096, which would wrap to
    // a valid 4096 in 64-bit arithmetic if overflow went unnoticed.
    const char* const kBadClusterSizes[] = {"", "0", "4095", "6144", "-4096", "4096x", "2097152",
                                            "18446744073709555712"};
    // Copied into a vector so that the generated cluster size cases can be appended and go through
    // the same loop.
    std::vector<UsageCase> cases(std::begin(kCases), std::end(kCases));
    for (const char* size : kBadClusterSizes) {
        // The size doubles as the trace name. Keeping the pointer is fine because it refers to a
        // string literal. The empty size expects the cluster size message, not the general one
        // about a non-empty value that "--meta=" gets.
        cases.push_back({size, {std::string("--cluster-size=") + size, "--meta=m", "--image=i", "-o", "o"},
                         "option --cluster-size needs a multiple of 4096 up to 1048576"});
    }
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult result = runPackerWith(c.args);
        EXPECT_EQ(result.status, 2);
        // For the first case this gives "ryx-pack: missing --meta=FILE (see ryx-pack --help)" and
        // a newline.
        EXPECT_EQ(result.err, std::string("ryx-pack: ") + c.message + " (see ryx-pack --help)\n");
        EXPECT_EQ(result.out, "");
    }
}

TEST(PackErrorsTest, HelpGoesToStandardOutput) {
    ProcessResult result = runPackerWith({"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // help text is free to change.
    EXPECT_EQ(result.out.rfind("Usage: ryx-pack ", 0), 0u) << result.out;
    // Exactly the compressors the launcher reads.
    EXPECT_NE(result.out.find("--compress=ALG     compression: lz4, lz4hc, lzma or zstd"), std::string::npos);
    // Searching for "deflate" also catches "libdeflate", so neither name may appear anywhere in
    // the help.
    EXPECT_EQ(result.out.find("deflate"), std::string::npos);
}

TEST(PackErrorsTest, VersionGoesToStandardOutput) {
    ProcessResult result = runPackerWith({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // RYX_VERSION has to be a string literal macro, because it is joined to its neighbours at
    // compile time.
    EXPECT_EQ(result.out, "ryx-pack (ryx) " RYX_VERSION "\n");
}

TEST(PackErrorsTest, FailedRunLeavesAnExistingOutputAlone) {
    TempDir dir("ryx-pack-errors");
    writeFile(dir.file("image.erofs"), "image");
    // An array is valid JSON but not an object, so the packer refuses it and the run fails while
    // an output file is already in place.
    writeFile(dir.file("meta.json"), "[]");
    writeFile(dir.file("out.ryx"), "previous bundle");
    ProcessResult result = runPackerWith({"--launcher=" + stubLauncherPath(), "--meta=" + dir.file("meta.json"),
                                          "--image=" + dir.file("image.erofs"), "-o", dir.file("out.ryx")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(readFile(dir.file("out.ryx")), "previous bundle");
    // Same content and the same three names: the old bundle was neither replaced nor joined by a
    // temporary file.
    EXPECT_EQ(directoryEntries(dir.path()), (std::vector<std::string>{"image.erofs", "meta.json", "out.ryx"}));
}

TEST(PackErrorsTest, MkfsComesFromOptionThenEnvironment) {
    struct MkfsCase {
        const char* name;
        std::vector<std::string> extraArgs;
        const char* environment;
        const char* program;  ///< the one that ran and failed
    };
    // The chosen program is recognised by its name in the error message. The second case sets both
    // sources to different programs, so the message shows which one won.
    const MkfsCase kCases[] = {
        {"environment", {}, "/bin/false", "/bin/false"},
        {"option over environment", {"--mkfs=/bin/sh"}, "/bin/false", "/bin/sh"},
    };
    for (const MkfsCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir("ryx-pack-errors");
        writeFile(dir.file("meta.json"), minimalMeta());
        ProcessSpec recipe;
        recipe.program = packerPath();
        // The temporary directory is both the source tree and the place for the output, so a
        // leftover from either step would show in the listing below.
        recipe.args = {"ryx-pack", "--launcher=" + stubLauncherPath(), "--meta=" + dir.file("meta.json"),
                     "--dir=" + dir.path(), "-o", dir.file("out.ryx")};
        // The extra option lands after "-o" and its value, so the packer must accept options in
        // that position too.
        recipe.args.insert(recipe.args.end(), c.extraArgs.begin(), c.extraArgs.end());
        recipe.env["RYX_MKFS_EROFS"] = c.environment;
        ProcessResult result = runProcess(recipe);
        // The packer's own status is 1 whatever the program returned. The program's status is left
        // out of the comparison below, which stops at "failed with status ".
        EXPECT_EQ(result.status, 1);
        // /bin/sh fails on the image path it is given as a script.
        EXPECT_EQ(result.err.rfind(std::string("ryx-pack: ") + c.program + " failed with status ", 0), 0u)
            << result.err;
        // The metadata was the one file there at the start, so neither a partial image nor an
        // output may remain.
        EXPECT_EQ(directoryEntries(dir.path()), (std::vector<std::string>{"meta.json"}));
    }
}

}  // namespace
}  // namespace ryx::test
