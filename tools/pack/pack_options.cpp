/*
 * Turns the command line into PackOptions and supplies the help and version texts.
 * parsePackOptions lets getopt_long split the arguments, checks each value as it is stored, and
 * tests how the options fit together once the loop is done. Bad input is reported by throwing
 * UsageError. getopt_long keeps its position in the globals optind and optarg, so two threads must
 * not parse at once.
 */
#include "pack_options.h"

#include <getopt.h>

#include <charconv>
#include <cstdlib>

namespace ryx::pack {
namespace {

// Starting at 256 keeps these ids clear of the character codes that getopt_long also returns, such
// as 'o', 'h', ':' and '?'.
enum OptionId { kLauncher = 256, kCompress, kMkfs, kNoAlign, kMeta, kDir, kImage, kNoVerity, kUuid, kVersion, kSign, kSequence,
                kRotateFrom, kUpdateUrl, kClusterSize, kTailPacking };

// With a null flag pointer, getopt_long returns the last field of the row. The all-zero row ends
// the table. Unambiguous abbreviations are accepted too, so --sig means --sign, and a new option
// can make a short form that worked before ambiguous.
const option kLongOptions[] = {
    {"launcher", required_argument, nullptr, kLauncher},
    {"compress", required_argument, nullptr, kCompress},
    {"cluster-size", required_argument, nullptr, kClusterSize},
    {"tail-packing", no_argument, nullptr, kTailPacking},
    {"mkfs", required_argument, nullptr, kMkfs},
    {"no-align", no_argument, nullptr, kNoAlign},
    {"no-verity", no_argument, nullptr, kNoVerity},
    {"uuid", required_argument, nullptr, kUuid},
    {"update-url", required_argument, nullptr, kUpdateUrl},
    {"meta", required_argument, nullptr, kMeta},
    {"dir", required_argument, nullptr, kDir},
    {"image", required_argument, nullptr, kImage},
    {"output", required_argument, nullptr, 'o'},
    {"sign", required_argument, nullptr, kSign},
    {"sequence", required_argument, nullptr, kSequence},
    {"rotate-from", required_argument, nullptr, kRotateFrom},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// getopt_long accepts "--meta=" as an option with an empty value. The checks after the loop and
// packBundle take an empty string to mean "not given", so it is refused here.
void requireValue(const std::string& value, const std::string& option) {
    if (value.empty()) throw UsageError("option " + option + " needs a non-empty value");
}

/// The compressors whose output the launcher's image reader decodes: its
/// erofs-utils is built with lz4, lzma and zstd and nothing else (lz4hc writes
/// lz4 data).
constexpr const char* kReadableCompressors[] = {"lz4", "lz4hc", "lzma", "zstd"};
// The same names as in the array, spelled out for the message; both have to change together.
constexpr const char* kReadableCompressorList = "lz4, lz4hc, lzma, zstd or none";

/// `value` is "none", or compressors separated by ':', each with mkfs.erofs'
/// own options after a comma ("zstd,level=9"), which mkfs.erofs checks itself.
void requireReadableCompression(const std::string& value) {
    // "none" counts only as the whole value. In "lz4:none" it is looked up as a compressor and
    // refused.
    if (value == "none") return;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = value.find(':', start);
        // For the last part `end` is npos, and substr cuts the oversized length down to what is
        // left. "zstd,level=9:lz4" gives the parts "zstd,level=9" and "lz4", with the names "zstd"
        // and "lz4".
        const std::string part = value.substr(start, end - start);
        const std::string name = part.substr(0, part.find(','));
        bool known = false;
        for (const char* readable : kReadableCompressors) known = known || name == readable;
        // An empty name matches nothing, so "lz4:" and "lz4::zstd" are refused as well.
        if (!known) {
            throw UsageError("option --compress: the launcher cannot read '" + name +
                             "'; use " + kReadableCompressorList);
        }
        if (end == std::string::npos) return;
        start = end + 1;
    }
}

/// The --cluster-size value: a multiple of the 4096-byte block up to 1 MiB, the
/// largest cluster EROFS knows.
std::uint32_t clusterSizeFrom(const std::string& value) {
    char* end = nullptr;
    // strtoull accepts a minus sign and wraps the number round, so a leading '-' is sorted out
    // first. In that case, and for an empty value, `end` stays null and the test below refuses it.
    const unsigned long long bytes = value.empty() || value[0] == '-' ? 0 : std::strtoull(value.c_str(), &end, 10);
    // *end catches trailing text, as in "8192k". 6144 fails as no multiple of 4096, and a number
    // too large for the type comes back as ULLONG_MAX, which fails too.
    if (end == nullptr || *end != '\0' || bytes == 0 || bytes % 4096 != 0 || bytes > (1u << 20))
        throw UsageError("option --cluster-size needs a multiple of 4096 up to 1048576");
    return static_cast<std::uint32_t>(bytes);
}

}  // namespace

// RYX_TOOLS_DIR_FROM_BIN is joined to the text around it at compile time, so it has to be a string
// literal. The defaults named here are plain text and must be kept in step with the code that sets
// them.
std::string packUsageText() {
    return "Usage: ryx-pack [OPTION]... --meta=FILE (--dir=DIR | --image=FILE) -o OUT\n"
           "Make a bundle: the launcher with an EROFS image and its metadata appended.\n"
           "\n"
           "  --meta=FILE        metadata JSON document; digest, sections, verity and,\n"
           "                     when missing, uuid are filled in\n"
           "  --dir=DIR          pack this directory into the image with mkfs.erofs\n"
           "  --image=FILE       use this ready EROFS image\n"
           "  -o, --output=OUT   the bundle to write (replaced only when packing succeeds)\n"
           "  --launcher=FILE    the unpackaged launcher (default: ryx-launcher beside\n"
           "                     ryx-pack, as in a build tree, else the installed one in\n"
           "                     " RYX_TOOLS_DIR_FROM_BIN " from ryx-pack's directory)\n"
           "  --compress=ALG     compression: lz4, lz4hc, lzma or zstd (those the launcher\n"
           "                     reads), or none (default: lz4hc); mkfs.erofs' options\n"
           "                     may follow a comma (zstd,level=9)\n"
           "  --cluster-size=BYTES  the largest compressed cluster, a multiple of 4096 up\n"
           "                     to 1048576 (default: 32768)\n"
           "  --tail-packing     keep the end of each compressed file with its inode\n"
           "                     instead of in a block of its own: smaller images with\n"
           "                     many small files, more to fetch for an update\n"
           "  --mkfs=FILE        the mkfs.erofs program (default: $RYX_MKFS_EROFS, else the\n"
           "                     installed one in " RYX_TOOLS_DIR_FROM_BIN " from ryx-pack's\n"
           "                     directory, else the one of the dependency build that\n"
           "                     ryx-pack was built with, else mkfs.erofs on PATH)\n"
           "  --no-align         do not page-align the image (for testing the launcher's\n"
           "                     non-mapping read path)\n"
           "  --no-verity        no Merkle tree: the launcher then hashes the whole image\n"
           "                     before every mount instead of checking each block read\n"
           "  --uuid=UUID        the bundle's uuid (default: the metadata's, else a random\n"
           "                     one); the image's UUID is derived from it. With\n"
           "                     SOURCE_DATE_EPOCH set, packing the same inputs with the\n"
           "                     same uuid gives the same bytes\n"
           "  --sign=KEY         sign the bundle with this Ed25519 private key (PEM,\n"
           "                     mode 0600; `ryx key new` makes one); ryx verify checks it\n"
           "  --sequence=N       the signed release sequence, rising with every release\n"
           "                     (default: SOURCE_DATE_EPOCH when set, else now in seconds)\n"
           "  --rotate-from=OLD  with --sign: add a rotation record, the old private key\n"
           "                     OLD handing the application over to KEY\n"
           "  --update-url=URL   where `ryx update` finds the latest bundle of this\n"
           "                     application's channel (the metadata's updateUrl)\n"
           "  -h, --help         show this text\n"
           "  --version          show the version; a bundle carries its launcher's in the\n"
           "                     note .note.ryx.version (readelf -n BUNDLE)\n";
}

PackOptions parsePackOptions(int argc, char** argv) {
    PackOptions options;
    opterr = 0;  // our own messages, without the invoking path in front
    // Restarts the scan at the first argument, whatever an earlier use of getopt left behind.
    optind = 1;
    int id;
    // The leading ':' makes a missing value come back as ':' instead of '?', so that it gets its
    // own message. getopt_long normally moves plain arguments behind the options, so the scan also
    // reaches options that follow them.
    while ((id = getopt_long(argc, argv, ":o:h", kLongOptions, nullptr)) != -1) {
        // optarg is null for options without a value, and a std::string must not be built from a
        // null pointer.
        const std::string value = optarg ? optarg : "";
        // A repeated option overwrites the earlier value, so the last one wins, but each value is
        // checked when it is met.
        switch (id) {
        case kLauncher: requireValue(value, "--launcher"); options.launcherPath = value; break;
        case kCompress:
            requireValue(value, "--compress");
            requireReadableCompression(value);
            options.compression = value;
            break;
        case kClusterSize: options.clusterSize = clusterSizeFrom(value); break;
        case kTailPacking: options.tailPacking = true; break;
        case kMkfs: requireValue(value, "--mkfs"); options.mkfsProgram = value; break;
        case kNoAlign: options.alignImage = false; break;
        case kNoVerity: options.verity = false; break;
        case kUuid:
            requireValue(value, "--uuid");
            // Only the shape is checked: "a/b" is refused, while a name that is no real UUID
            // passes this test.
            if (value == "." || value == ".." || value.find('/') != std::string::npos)
                throw UsageError("option --uuid needs a value that is one path component");
            options.uuid = value;
            break;
        case kUpdateUrl:
            if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0)
                throw UsageError("option --update-url needs an http:// or https:// URL");
            options.updateUrl = value;
            break;
        case kMeta: requireValue(value, "--meta"); options.metaPath = value; break;
        case kDir: requireValue(value, "--dir"); options.sourceDir = value; break;
        case kImage: requireValue(value, "--image"); options.imagePath = value; break;
        case 'o': requireValue(value, "-o"); options.outputPath = value; break;
        case kSign: requireValue(value, "--sign"); options.signKeyPath = value; break;
        case kSequence: {
            std::uint64_t sequence = 0;
            // from_chars skips no blanks and takes no sign for an unsigned type. "12x" stops
            // before the x, so `end` falls short, and 2^64 reports an out-of-range error.
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), sequence);
            if (value.empty() || error != std::errc() || end != value.data() + value.size())
                throw UsageError("option --sequence needs a decimal number, not \"" + value + "\"");
            options.sequence = sequence;
            break;
        }
        case kRotateFrom: requireValue(value, "--rotate-from"); options.rotateFromPath = value; break;
        case 'h': options.help = true; break;
        case kVersion: options.version = true; break;
        // The option without its value is the last word, and getopt_long has already stepped past
        // it, hence the - 1.
        case ':': throw UsageError(std::string("option ") + argv[optind - 1] + " needs a value");
        // Also reached for an ambiguous abbreviation and for a value given to a plain switch, as
        // in "--no-align=1", since getopt_long returns '?' for these too.
        default: throw UsageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // Returns before the required options are checked, so --help works alone. The loop has
    // finished by then, so a bad option beside --help still throws.
    if (options.help || options.version) return options;
    // optind now points at the first argument that is not an option, if there is one.
    if (optind < argc) throw UsageError(std::string("unexpected argument ") + argv[optind]);
    if (options.metaPath.empty()) throw UsageError("missing --meta=FILE");
    // The two are equal when both are missing or both are given, so one comparison refuses either
    // case.
    if (options.sourceDir.empty() == options.imagePath.empty())
        throw UsageError("give exactly one of --dir=DIR and --image=FILE");
    if (options.outputPath.empty()) throw UsageError("missing -o OUT");
    // The optional is tested for presence, so --sequence=0 without --sign is refused too.
    if (options.signKeyPath.empty() && (options.sequence || !options.rotateFromPath.empty()))
        throw UsageError("options --sequence and --rotate-from go with --sign");
    return options;
}

// RYX_VERSION is joined in at compile time and therefore has to be a string literal.
std::string packVersionText() { return "ryx-pack (ryx) " RYX_VERSION "\n"; }

}  // namespace ryx::pack
