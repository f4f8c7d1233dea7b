/*
 * Checks a bundle against its signature along a chain: the signing key vouches for the statement,
 * the statement for the metadata and the bytes outside the image, and the metadata for the image.
 * The order matters, since each step relies on values that an earlier one has confirmed, and the
 * costly image pass comes last. The first mismatch ends the check and comes back as text in the
 * result, while a truncated signature section or an image that cannot be digested throws
 * SignatureError.
 */
#include "signature/bundle_check.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "integrity/bundle_format.h"
#include "integrity/image_digest.h"
#include "integrity/sha256.h"
#include "signature/bundle_view.h"
#include "signature/signature_error.h"
#include "signature/signature_section.h"
#include "signature/signed_statement.h"
#include "verity/merkle_tree.h"
#include "verity/tree_leaves.h"

namespace ryx {
namespace {

// Bounds the memory of the full pass: with 4096-byte blocks, one read holds at most 1 MiB.
constexpr std::uint64_t kImageChunkBlocks = 256;

/// Empty when the image's tree (or, without one, the whole image) matches the
/// metadata; else why not.
std::string checkImageCover(int fd, const std::string& name, const BundleView& bundle, bool full) {
    const Elf64_Shdr& image = bundle.file.sections[bundle.imageIndex];
    // The tree is used only when both its record and its section are there. The whole-image digest
    // stands in only if the metadata mentions no tree at all, so losing the tree section is a
    // mismatch and not a silent change of method.
    if (!bundle.info.verity || !bundle.treeIndex) {
        if (bundle.info.verity || bundle.info.sections.verity) return "the metadata has an incomplete tree record";
        const std::string digest = imageDigestText(fd, image.sh_offset, image.sh_size);
        // An empty digest means a failed read, which says nothing about the content, so it throws
        // instead of counting as a mismatch.
        if (digest.empty()) throw SignatureError(SignatureFault::Io, "cannot read the image of \"" + name + "\"");
        return digest == bundle.info.digest ? std::string() : "the image does not match the metadata's digest";
    }
    const MetaVerity& record = *bundle.info.verity;
    // Must come before the narrowing cast and the geometry, which both take this size as it is.
    if (!isSupportedVerityBlockSize(record.blockSize)) return "the metadata names an unsupported tree block size";
    const MerkleGeometry geometry = merkleGeometry(image.sh_size, static_cast<std::uint32_t>(record.blockSize));
    const Elf64_Shdr& treeSection = bundle.file.sections[*bundle.treeIndex];
    // The exact size keeps the levelStart offsets used below inside `tree`.
    if (treeSection.sh_size != geometry.treeSize()) return "the tree section's size does not fit the image";
    const std::vector<std::uint8_t> tree = readRange(fd, treeSection.sh_offset, treeSection.sh_size, "the tree of \"" + name + "\"");
    const std::uint32_t blockSize = geometry.blockSize;

    // Every tree block against its entry one level up; the top block gives the root.
    Sha256Digest root{};
    // Without levels the image's own padded hash is the root; an empty image leaves the root all
    // zero.
    if (geometry.levels() == 0) {
        if (geometry.dataSize != 0) {
            const std::vector<std::uint8_t> data = readRange(fd, image.sh_offset, image.sh_size, "the image of \"" + name + "\"");
            root = hashPaddedBlock(data.data(), data.size(), blockSize);
        }
    } else {
        const std::size_t top = geometry.levels() - 1;
        root = hashPaddedBlock(tree.data() + geometry.levelStart[top] * blockSize, blockSize, blockSize);
        const std::string_view treeBytes(reinterpret_cast<const char*>(tree.data()), tree.size());
        if (const std::optional<std::uint64_t> block = firstUnmatchedTreeBlock(geometry, treeBytes)) {
            return "tree block " + std::to_string(*block) + " does not match the tree";
        }
    }
    // Up to here the tree has only been shown to agree with itself; this ties its root and
    // geometry to the signed metadata.
    if (toHexDigest(verityFileDigest(geometry, root)) != record.digest) return "the tree does not match the metadata";
    // Without `full` the image's blocks stay unread. With no levels, the root was already computed
    // from the data itself.
    if (!full || geometry.levels() == 0) return {};

    // Every image block against its leaf entry.
    const std::uint64_t chunkSize = kImageChunkBlocks * blockSize;
    std::vector<Sha256Digest> hashes(kImageChunkBlocks);
    const std::uint8_t* leaves = tree.data() + geometry.levelStart[0] * blockSize;
    for (std::uint64_t first = 0; first < geometry.dataBlocks; first += kImageChunkBlocks) {
        const std::uint64_t offset = first * blockSize;
        // The last chunk may be short: 1,050,000 bytes in 4096-byte blocks make 257 blocks, so the
        // second round starts at block 256 and reads 1,424 bytes.
        const std::uint64_t size = std::min<std::uint64_t>(chunkSize, image.sh_size - offset);
        const std::vector<std::uint8_t> data = readRange(fd, image.sh_offset + offset, size, "the image of \"" + name + "\"");
        hashBlocks(data.data(), static_cast<std::size_t>(size), blockSize, hashes.data());
        for (std::uint64_t at = 0; at < size; at += blockSize) {
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, size - at));
            const Sha256Digest& hash = hashes[static_cast<std::size_t>(at / blockSize)];
            const std::uint64_t block = first + at / blockSize;
            // `hashes` is indexed within the chunk, `leaves` across the whole image: block 256 is
            // entry 0 of its chunk, but its leaf lies 256 * 32 = 8192 bytes in.
            if (!std::equal(hash.begin(), hash.end(), leaves + block * hash.size())) {
                return "image block " + std::to_string(block) + " (image bytes " + std::to_string(block * blockSize) +
                       "-" + std::to_string(block * blockSize + length - 1) + ") does not match the tree";
            }
        }
    }
    return {};
}

}  // namespace

// A caller must look at both isSigned and mismatch: isSigned only says that a statement was found
// and parsed. The key, sequence and statement are filled in before verification, so they are
// reported for a failed check too.
SignatureCheck checkBundleSignature(int fd, const std::string& name, bool full) {
    const BundleView bundle = readBundleView(fd, name);
    SignatureCheck check;
    check.id = bundle.app->info.id;
    check.version = bundle.app->info.version;
    check.channel = bundle.app->info.channel;
    if (!bundle.signatureIndex) return check;

    const Elf64_Shdr& sectionHeader = bundle.file.sections[*bundle.signatureIndex];
    // Subtracting after the offset test avoids a sum that could wrap: in a 1000-byte file, offset
    // 900 with size 200 fails because 200 > 100.
    if (sectionHeader.sh_type == SHT_NOBITS || sectionHeader.sh_offset > bundle.file.fileSize ||
        sectionHeader.sh_size > bundle.file.fileSize - sectionHeader.sh_offset) {
        throw SignatureError(SignatureFault::BadSection, "the signature section is truncated: it ends past the file");
    }
    const SignatureSection section = decodeSignatureSection(
        readRange(fd, sectionHeader.sh_offset, sectionHeader.sh_size, "the signature of \"" + name + "\""));
    const SignedStatement statement = parseStatement(section.statement);
    check.isSigned = true;
    check.sequence = statement.sequence;
    check.key = section.key;
    check.statement = section.statement;

    const std::string fingerprint = keyFingerprint(section.key);
    // The old key must have signed this id and both fingerprints, so a rotation record cannot be
    // moved to another bundle or key. A bad one is reported only after the main signature has been
    // checked.
    if (section.rotation &&
        verifyMessage(section.rotation->oldKey,
                      rotationStatement(check.id, keyFingerprint(section.rotation->oldKey), fingerprint),
                      section.rotation->signature)) {
        check.rotatedFrom = section.rotation->oldKey;
    }

    auto fail = [&](const std::string& why) {
        check.mismatch = why;
        return check;
    };
    // Verifies the raw statement text, not the parsed fields; the comparisons below depend on this
    // having passed.
    if (!verifyMessage(section.key, section.statement, section.signature)) return fail("the signature does not match the statement");
    if (section.rotation && !check.rotatedFrom) return fail("the rotation record's signature does not match");
    if (statement.keyFingerprint != fingerprint) return fail("the statement names another key");
    if (statement.id != check.id || statement.version != check.version || statement.channel != check.channel)
        return fail("the statement's id, version or channel differ from the metadata");
    if (statement.metaDigest != digestTextOf(bundle.metaText)) return fail("the metadata was changed after signing");
    const std::vector<FileRange> covered = coveredByOwnDigests(bundle, name);
    if (statement.outsideDigest != toHexDigest(outsideDigest(fd, bundle.file.fileSize, covered, name)))
        return fail("bytes outside the image were changed after signing");

    // The launcher refuses a bundle whose note does not name its metadata.
    const std::vector<std::size_t> notes = sectionsNamed(bundle.file, kSignatureSectionName);
    // The size must be exact, as the bytes are copied into a fixed-size SignatureNote.
    if (notes.empty() || bundle.file.sections[notes.front()].sh_size != kSignatureNoteSize)
        return fail("the launcher has no note naming the metadata");
    const std::vector<std::uint8_t> noteBytes =
        readRange(fd, bundle.file.sections[notes.front()].sh_offset, kSignatureNoteSize, "the note of \"" + name + "\"");
    SignatureNote note{};
    std::copy(noteBytes.begin(), noteBytes.end(), note.begin());
    const std::optional<std::string> noted = decodeSignatureNote(note);
    if (!noted || *noted != statement.metaDigest) return fail("the launcher's note does not name the metadata");

    // The digest and tree record used here come from metadata already matched to the statement.
    const std::string cover = checkImageCover(fd, name, bundle, full);
    if (!cover.empty()) return fail(cover);
    return check;
}

}  // namespace ryx
