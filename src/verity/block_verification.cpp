/*
 * Checks a bundle's verity record at launch and, if it holds, routes later image reads through a
 * block verifier. Control passes from tests of the record itself, through the size and place of
 * its sections, to one read that yields the root hash. The file digest derived from that root must
 * equal the recorded one before the verifier is built. The two reporting functions at the end work
 * on that verifier through a shared pointer and do nothing while it is null.
 */
#include "verity/block_verification.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "integrity/sha256.h"
#include "system/byte_range.h"
#include "system/full_io.h"
#include "verity/block_verifier.h"
#include "verity/image_read_hook.h"
#include "verity/merkle_tree.h"

namespace ryx {
namespace {

BlockVerifier* installedVerifier = nullptr;

ImageCheck fail(const std::string& message) {
    standardError << message << endLine;
    return ImageCheck::Failed;
}

/// Reads exactly `size` bytes at `offset`; 0 or an error number.
int readExactly(int descriptor, void* buffer, std::size_t size, std::uint64_t offset) {
    const ssize_t got = readFullAt(descriptor, buffer, size, offset);
    if (got < 0) return errno;
    // A short count carries no error number of its own, so it becomes EIO; otherwise a truncated
    // file would pass for a full block.
    return static_cast<std::size_t>(got) < size ? EIO : 0;
}

/// The root hash from the top of the tree, or from the one data block of an
/// image without a tree. Empty after a message.
std::optional<Sha256Digest> rootHash(int descriptor, const MerkleGeometry& geometry,
                                     std::uint64_t imageOffset, std::uint64_t treeOffset) {
    // An empty image has neither a tree nor a data block, so nothing is read and a
    // value-initialised digest stands as the root.
    if (geometry.dataSize == 0) return Sha256Digest{};
    const bool hasTree = geometry.levels() > 0;
    // The top tree block comes first in the section, so one block at treeOffset is enough. Without
    // levels the image fits in one block: 3000 bytes with 4096-byte blocks means reading 3000 and
    // hashing them with 1096 zeros added.
    const std::size_t size =
        hasTree ? geometry.blockSize : static_cast<std::size_t>(geometry.dataSize);
    std::vector<std::uint8_t> block(size);
    if (int error = readExactly(descriptor, block.data(), size, hasTree ? treeOffset : imageOffset)) {
        standardError << (hasTree ? "failed to read verity section: " : "read ryx error:")
                      << std::strerror(error) << endLine;
        return std::nullopt;
    }
    return hashPaddedBlock(block.data(), size, geometry.blockSize);
}

}  // namespace

std::optional<SectionPlace> sectionWithData(const ElfSectionReader& reader, const std::string& name,
                                            const char* kind) {
    const SectionPlace section = reader.section(name);
    if (section.state == SectionPlace::State::Missing) {
        standardError << "couldn't get " << kind << " section '" << name << "'" << endLine;
        return std::nullopt;
    }
    if (section.state == SectionPlace::State::NoFileData) {
        standardError << kind << " section has no file data" << endLine;
        return std::nullopt;
    }
    return section;
}

ImageCheck prepareBlockVerification(const ElfSectionReader& reader, const MetaInfo& info,
                                    const CheckedImage& image) {
    if (!info.verity && !info.sections.verity) return ImageCheck::NoRecord;
    // One half without the other is an error and not NoRecord, so a damaged record does not send
    // the caller to the whole-image hash.
    if (!info.verity || !info.sections.verity) {
        return fail("tarnwick.meta has an incomplete verity record: \"verity\" and "
                    "\"sections.verity\" go together");
    }
    const MetaVerity& record = *info.verity;
    // Has to come before the geometry is computed, which narrows the block size to 32 bits and
    // divides by it.
    if (!isSupportedVerityBlockSize(record.blockSize)) {
        return fail("unsupported verity block size " + std::to_string(record.blockSize) +
                    ": a power of two from 1024 to 65536 is needed");
    }
    if (!isValidDigestText(record.digest)) return fail("tarnwick.meta contains an invalid verity digest");

    const std::optional<SectionPlace> tree = sectionWithData(reader, *info.sections.verity, "verity");
    if (!tree) return ImageCheck::Failed;

    const MerkleGeometry geometry =
        merkleGeometry(image.size, static_cast<std::uint32_t>(record.blockSize));
    // The size must match exactly. An image of 1000000 bytes in 4096-byte blocks has 245 data
    // blocks, whose hashes fill 2 tree blocks under 1 top block, so 12288 bytes are expected.
    if (tree->size != geometry.treeSize()) {
        return fail("verity section has " + std::to_string(tree->size) + " bytes, expected " +
                    std::to_string(geometry.treeSize()) + " for an image of " +
                    std::to_string(image.size) + " bytes");
    }
    // sectionWithData accepts a section that runs past the end of the file, so the range is tested
    // here before the image is read.
    if (!rangeFits(image.offset, image.size, reader.fileSize())) {
        return fail("unexpected end of RYX section");
    }
    if (!tree->present()) return fail("unexpected end of verity section");

    const std::optional<Sha256Digest> root =
        rootHash(image.descriptor, geometry, image.offset, tree->offset);
    if (!root) return ImageCheck::Failed;
    // The digest covers the image size and block size along with the root, so a match also
    // confirms the geometry that later checks rely on.
    const std::string computed = toHexDigest(verityFileDigest(geometry, *root));
    if (computed != record.digest) {
        return fail("verity digest mismatched, expected: " + record.digest + " calculated: " + computed);
    }

    BlockVerifierSetup setup;
    setup.descriptor = image.descriptor;
    setup.imageOffset = image.offset;
    setup.treeOffset = tree->offset;
    setup.geometry = geometry;
    setup.root = *root;
    setup.reportDescriptor = STDERR_FILENO;
    setup.bundleName = image.bundleName;
    // Lives as long as the process: the image server, forked later, reads through it.
    installedVerifier = new BlockVerifier(std::move(setup));
    if (!installImageReadHook(*installedVerifier)) {
        return fail("this launcher cannot verify the image block by block");
    }
    return ImageCheck::Verified;
}

int keepVerificationReportsOnStderr() {
    if (installedVerifier == nullptr) return -1;
    // Asking for 3 or above keeps the copy off the standard stream numbers, even if one of them is
    // closed. If the copy fails, the verifier keeps its present descriptor.
    const int copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) installedVerifier->setReportDescriptor(copy);
    return copy;
}

void reportVerificationFailures(bool report) {
    if (installedVerifier != nullptr) installedVerifier->setReportDescriptor(report ? STDERR_FILENO : -1);
}

}  // namespace ryx
