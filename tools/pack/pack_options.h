#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace ryx::pack {

/// The packer's command line.
struct PackOptions {
    bool help = false;
    bool version = false;
    std::string launcherPath;          ///< empty: beside the packer, else the installed one
    std::string compression = "lz4hc";  ///< mkfs.erofs -z argument, or "none"
    std::uint32_t clusterSize = 32768;  ///< largest compressed cluster (mkfs.erofs -C)
    bool tailPacking = false;          ///< --tail-packing: mkfs.erofs -Eztailpacking
    std::string mkfsProgram;           ///< empty: see mkfsProgramFor
    bool alignImage = true;
    bool verity = true;                ///< add the Merkle tree of the image
    std::string uuid;                  ///< empty: the metadata's, else a random one
    std::string updateUrl;             ///< written as the metadata's `updateUrl` when set
    std::string metaPath;
    std::string sourceDir;             ///< exactly one of sourceDir and imagePath is set
    std::string imagePath;
    std::string outputPath;
    std::string signKeyPath;           ///< --sign: the publisher's private key; empty: unsigned
    std::optional<std::uint64_t> sequence;  ///< --sequence; default: see defaultSequence
    std::string rotateFromPath;        ///< --rotate-from: the old private key
};

/// A command line the packer cannot act on; the message says why.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Parses argv with getopt_long. Throws UsageError.
PackOptions parsePackOptions(int argc, char** argv);

/// The --help text, ending in a newline.
std::string packUsageText();

/// The --version line: the project's version, which the launcher built beside
/// this packer also carries in its `.note.ryx.version`.
std::string packVersionText();

}  // namespace ryx::pack
