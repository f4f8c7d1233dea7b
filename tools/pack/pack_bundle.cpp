/*
 * Assembles a bundle in a pending output file from a launcher, an image and a metadata document.
 * Inputs that are quick to check are loaded first, then the image is built if needed and copied
 * while it is hashed. The order follows the digests: the metadata needs the image's digest, and
 * the launcher's note needs the digest of the finished metadata. Signing works on the completed
 * file, and the commit comes after everything else.
 */
#include "pack_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bundle_meta.h"
#include "erofs_image.h"
#include "file_io.h"
#include "image_copy.h"
#include "image_super_block.h"
#include "integrity/sha256.h"
#include "launcher_elf.h"
#include "signature/bundle_signing.h"
#include "signature/publisher_key.h"
#include "system/full_io.h"
#include "tool_paths.h"

namespace ryx::pack {
namespace {

/// Block size of the Merkle tree: the one of `fsverity digest` and of the page cache.
constexpr std::uint32_t kVerityBlockSize = 4096;

// The type is checked on the open descriptor, not on the path, so it holds for the very file that
// is read later.
UniqueFd openImage(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Saved before the message is built and before `fd` is destroyed, as both may change
        // errno.
        int error = errno;
        throw std::runtime_error(systemError("cannot open image", path, error));
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) {
        int error = errno;
        throw std::runtime_error(systemError("cannot stat image", path, error));
    }
    if (!S_ISREG(status.st_mode)) throw std::runtime_error("image " + path + " is not a regular file");
    return fd;
}

}  // namespace

void packBundle(const PackOptions& options) {
    const std::string launcherPath = options.launcherPath.empty() ? defaultLauncherPath() : options.launcherPath;
    LauncherElf elf = parseLauncher(readWholeFile(launcherPath), launcherPath);

    // The keys first: a key that cannot be used fails before the slow part.
    std::optional<PrivateKey> signKey;
    std::optional<PrivateKey> oldKey;
    if (!options.signKeyPath.empty()) signKey = loadPrivateKey(options.signKeyPath);
    if (!options.rotateFromPath.empty()) oldKey = loadPrivateKey(options.rotateFromPath);
    // Without a key the sequence is 0 and goes unused. The optional itself is tested, not its
    // number, so an explicit --sequence=0 is kept and does not fall back to the default.
    const std::uint64_t sequence = !signKey ? 0 : options.sequence ? *options.sequence : defaultSequence();

    std::vector<unsigned char> metaSource = readWholeFile(options.metaPath);
    const std::string metaSourceText(metaSource.begin(), metaSource.end());
    // Known before the image is built, which takes its UUID from it.
    const std::string uuid = chooseUuid(metaSourceText, options.metaPath, options.uuid);

    // Checked before the output is created and mkfs.erofs is run, so a wrong path is reported
    // under its own name.
    if (!options.sourceDir.empty()) {
        struct stat status {};
        if (stat(options.sourceDir.c_str(), &status) != 0) {
            int error = errno;
            throw std::runtime_error(systemError("cannot use directory", options.sourceDir, error));
        }
        if (!S_ISDIR(status.st_mode)) throw std::runtime_error(options.sourceDir + " is not a directory");
    }
    // Stays empty until the image is built when a source directory is given. parsePackOptions
    // makes sure that exactly one of directory and image is set.
    UniqueFd image;
    if (!options.imagePath.empty()) image = openImage(options.imagePath);

    // Created before the slow part, so that an unusable output fails early.
    PendingFile output(options.outputPath);

    // Declared outside the block so that the scratch file's owner lives until the function ends,
    // well past the copy. The file is named after the output: out/app gives app.erofs as its base
    // name.
    std::optional<ScratchFile> builtImage;
    if (!options.sourceDir.empty()) {
        builtImage.emplace(directoryOf(options.outputPath), baseNameOf(options.outputPath) + ".erofs");
        buildErofsImage({mkfsProgramFor(options), options.compression, options.clusterSize, options.tailPacking,
                         options.sourceDir, builtImage->path(), uuid.empty() ? std::string() : imageUuidFor(uuid)});
        image = openImage(builtImage->path());
    }
    const std::string imageName = options.imagePath.empty() ? "the image built from " + options.sourceDir
                                                            : options.imagePath;

    // Runs before the copy, so a refused image costs no copying, and covers built images as well
    // as ready ones.
    checkImageBlockCount(image.get(), imageName);
    // Depends on the launcher's size alone, so the copy can start before the metadata's size is
    // known. The range in front is filled by the launcher at the end.
    const std::uint64_t imageOffset = imageOffsetFor(elf, options.alignImage);
    const std::optional<std::uint32_t> verityBlockSize =
        options.verity ? std::optional<std::uint32_t>(kVerityBlockSize) : std::nullopt;
    const ImageCopy copy = copyImage(image.get(), imageName, output.fd(), imageOffset, verityBlockSize);

    MetaAdditions additions;
    if (!uuid.empty()) additions.uuid = uuid;
    if (!options.updateUrl.empty()) additions.updateUrl = options.updateUrl;
    if (verityBlockSize) additions.verity = VerityRecord{*verityBlockSize, copy.verityDigestText};
    // This text is final: its length goes into the layout and its digest into the note, so it must
    // not change after this point.
    const std::string metaText =
        completeMetadata(metaSourceText, options.metaPath, copy.digestText, additions);
    const BundleLayout layout =
        planBundle(elf, imageOffset, copy.size,
                   verityBlockSize ? std::optional<std::uint64_t>(copy.tree.size()) : std::nullopt,
                   metaText.size());
    if (layout.hasVerity) {
        writeAllAt(output.fd(), copy.tree.data(), copy.tree.size(), static_cast<off_t>(layout.verityOffset),
                   "the Merkle tree to the output");
    }
    writeAllAt(output.fd(), metaText.data(), metaText.size(), static_cast<off_t>(layout.metaOffset),
               "the metadata to the output");
    const std::vector<unsigned char> names = bundleNameTable(elf, layout.hasVerity);
    writeAllAt(output.fd(), names.data(), names.size(), static_cast<off_t>(layout.namesOffset),
               "the section names to the output");
    const std::vector<Elf64_Shdr> table = bundleSectionTable(elf, layout);
    writeAllAt(output.fd(), table.data(), table.size() * sizeof(Elf64_Shdr), static_cast<off_t>(layout.tableOffset),
               "the section table to the output");

    // The launcher's own bytes last: its header now points at the new table and
    // its note carries the digest of the meta text.
    const Elf64_Ehdr header = bundleHeader(elf, layout);
    // Patches the launcher in memory. elf.sections still holds the old table, whose offset for the
    // note remains right because the launcher's bytes do not move.
    std::memcpy(elf.bytes.data(), &header, sizeof header);
    const SignatureNote note = encodeSignatureNote(digestTextOf(metaText));
    // parseLauncher has checked that kSignatureNoteSize bytes at this offset lie inside the file.
    std::memcpy(elf.bytes.data() + elf.sections[elf.noteIndex].sh_offset, note.data(), note.size());
    writeAllAt(output.fd(), elf.bytes.data(), elf.bytes.size(), 0, "the launcher to the output");

    // Last, once every other byte is in place.
    if (signKey) signBundleInPlace(output.fd(), options.outputPath, {&*signKey, sequence, oldKey ? &*oldKey : nullptr});

    // Reached only when no step above has thrown.
    output.commit(0755);
}

}  // namespace ryx::pack
