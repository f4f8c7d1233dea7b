#include "pack_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bundle_meta.h"
#include "erofs_image.h"
#include "file_io.h"
#include "integrity/sha256.h"
#include "launcher_elf.h"

namespace ryx::pack {
namespace {

/// Copies the whole image to `offset` of the output and returns its size and digest text.
std::pair<std::uint64_t, std::string> copyImage(int imageFd, const std::string& imageName, int outputFd,
                                                std::uint64_t offset) {
    Sha256 context;
    std::vector<unsigned char> buffer(1 << 20);
    std::uint64_t copied = 0;
    for (;;) {
        ssize_t count = pread(imageFd, buffer.data(), buffer.size(), static_cast<off_t>(copied));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            int error = errno;
            throw std::runtime_error(systemError("cannot read", imageName, error));
        }
        if (count == 0) break;
        context.update(buffer.data(), static_cast<std::size_t>(count));
        writeAllAt(outputFd, buffer.data(), static_cast<std::size_t>(count), static_cast<off_t>(offset + copied),
                   "the image to the output");
        copied += static_cast<std::uint64_t>(count);
    }
    Sha256Digest digest;
    context.finish(digest);
    return {copied, toHexDigest(digest)};
}

UniqueFd openImage(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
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

std::string defaultLauncherPath() {
    std::vector<char> buffer(4096);
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length < 0) {
        int error = errno;
        throw std::runtime_error(systemError("cannot read", "/proc/self/exe", error) +
                                 " (name the launcher with --launcher=FILE)");
    }
    return directoryOf(std::string(buffer.data(), static_cast<std::size_t>(length))) + "/ryx-launcher";
}

std::string mkfsProgramFor(const PackOptions& options) {
    if (!options.mkfsProgram.empty()) return options.mkfsProgram;
    if (const char* fromEnvironment = std::getenv("RYX_MKFS_EROFS"); fromEnvironment && *fromEnvironment)
        return fromEnvironment;
    std::string builtIn = RYX_DEFAULT_MKFS_EROFS;
    return builtIn.empty() ? "mkfs.erofs" : builtIn;
}

void packBundle(const PackOptions& options) {
    const std::string launcherPath = options.launcherPath.empty() ? defaultLauncherPath() : options.launcherPath;
    LauncherElf elf = parseLauncher(readWholeFile(launcherPath), launcherPath);

    std::vector<unsigned char> metaSource = readWholeFile(options.metaPath);

    if (!options.sourceDir.empty()) {
        struct stat status {};
        if (stat(options.sourceDir.c_str(), &status) != 0) {
            int error = errno;
            throw std::runtime_error(systemError("cannot use directory", options.sourceDir, error));
        }
        if (!S_ISDIR(status.st_mode)) throw std::runtime_error(options.sourceDir + " is not a directory");
    }
    UniqueFd image;
    if (!options.imagePath.empty()) image = openImage(options.imagePath);

    // Created before the slow part, so that an unusable output fails early.
    PendingFile output(options.outputPath);

    std::optional<ScratchFile> builtImage;
    if (!options.sourceDir.empty()) {
        builtImage.emplace(directoryOf(options.outputPath), baseNameOf(options.outputPath) + ".erofs");
        buildErofsImage({mkfsProgramFor(options), options.compression, options.sourceDir, builtImage->path()});
        image = openImage(builtImage->path());
    }
    const std::string imageName = options.imagePath.empty() ? "the image built from " + options.sourceDir
                                                            : options.imagePath;

    const std::uint64_t imageOffset = imageOffsetFor(elf, options.alignImage);
    auto [imageSize, imageDigest] = copyImage(image.get(), imageName, output.fd(), imageOffset);

    const std::string metaText = completeMetadata(std::string(metaSource.begin(), metaSource.end()),
                                                  options.metaPath, imageDigest);
    const BundleLayout layout = planBundle(elf, imageOffset, imageSize, metaText.size());
    writeAllAt(output.fd(), metaText.data(), metaText.size(), static_cast<off_t>(layout.metaOffset),
               "the metadata to the output");
    const std::vector<unsigned char> names = bundleNameTable(elf);
    writeAllAt(output.fd(), names.data(), names.size(), static_cast<off_t>(layout.namesOffset),
               "the section names to the output");
    const std::vector<Elf64_Shdr> table = bundleSectionTable(elf, layout);
    writeAllAt(output.fd(), table.data(), table.size() * sizeof(Elf64_Shdr), static_cast<off_t>(layout.tableOffset),
               "the section table to the output");

    // The launcher's own bytes last: its header now points at the new table and
    // its note carries the digest of the meta text.
    const Elf64_Ehdr header = bundleHeader(elf, layout);
    std::memcpy(elf.bytes.data(), &header, sizeof header);
    const SignatureNote note = encodeSignatureNote(digestTextOf(metaText));
    std::memcpy(elf.bytes.data() + elf.sections[elf.noteIndex].sh_offset, note.data(), note.size());
    writeAllAt(output.fd(), elf.bytes.data(), elf.bytes.size(), 0, "the launcher to the output");

    output.commit(0755);
}

}  // namespace ryx::pack
