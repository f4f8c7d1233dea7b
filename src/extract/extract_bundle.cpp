#include "extract/extract_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "extract/destination_room.h"
#include "extract/file_writer.h"
#include "extract/unpacked_size.h"
#include "image/image_reader.h"
#include "system/full_io.h"
#include "system/quoted_path.h"
#include "system/system_error.h"
#include "system/unique_fd.h"

namespace ryx {

namespace {

// Every step below returns ImageError{} or the error that ends the copy. All
// target-side calls are relative to an open directory and never follow a link
// found in the destination, so an entry left there (by an earlier extraction or
// anyone else) cannot steer the copy outside it. Image names are checked by the
// reader before they get here: each is one path component.

constexpr std::size_t kCopyChunk = 1 << 20;
/// Read size when the bytes in front of a block that failed are saved.
constexpr std::size_t kSalvageStep = 4096;

/// The process's file mode creation mask, which new directories get less of
/// their image bits.
mode_t processUmask() {
    static const mode_t mask = [] {
        const mode_t current = ::umask(0);
        ::umask(current);
        return current;
    }();
    return mask;
}

ImageError errorOf(int number) { return ImageError{number, {}}; }
ImageError lastSystemError() { return errorOf(errno); }

bool isCopyableType(mode_t mode) {
    return S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode);
}

/// What lies at a target path: the entry itself and, for a link, what it
/// resolves to (absent when it dangles).
struct TargetState {
    bool present = false;
    struct stat entry {};
    bool resolvedPresent = false;
    struct stat resolved {};
};

int inspectTarget(int targetDir, const char* name, TargetState& state) {
    if (::fstatat(targetDir, name, &state.entry, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        return error == ENOENT ? 0 : error;
    }
    state.present = true;
    if (!S_ISLNK(state.entry.st_mode)) {
        state.resolved = state.entry;
        state.resolvedPresent = true;
        return 0;
    }
    if (::fstatat(targetDir, name, &state.resolved, 0) != 0) {
        const int error = errno;
        return (error == ENOENT || error == ENOTDIR) ? 0 : error;
    }
    state.resolvedPresent = true;
    return 0;
}

/// One extraction: the image, the directories met so far and the writer of
/// the files' bytes.
struct Extraction {
    const ImageHandle& image;
    DirectoryGuard directories;
    FileWriter writer{kCopyChunk};
};

/// Copies the readable bytes of [offset, offset + length) of `file` in steps of
/// kSalvageStep, up to the first step that cannot be read.
void copyUpToFailure(ImageNode& file, std::uint64_t offset, std::uint64_t length, char* buffer,
                     int target) {
    for (std::uint64_t done = 0; done < length;) {
        const std::uint64_t step = std::min<std::uint64_t>(kSalvageStep, length - done);
        if (readFileBytes(file, offset + done, buffer, step)) return;
        if (writeAll(target, buffer, step) != 0) return;
        done += step;
    }
}

/// A new file `name` in `targetDir` with the bytes of the image file. Never
/// replaces or writes through anything that exists already. The bytes are
/// written, and the file finished, by the extraction's writer.
ImageError copyFile(Extraction& run, ImageNode& file, const char* name, int targetDir) {
    // The writer's failure ends the extraction at the next file.
    if (const int failed = run.writer.failure(); failed != 0) return errorOf(failed);
    // Created writable by its owner only, so that the copy works for read-only
    // files; the file's own bits are set once the bytes are in.
    UniqueFd target(::openat(targetDir, name,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IWUSR));
    if (!target.valid()) return lastSystemError();
    for (std::uint64_t offset = 0; offset < file.size;) {
        const std::uint64_t length = std::min<std::uint64_t>(kCopyChunk, file.size - offset);
        char* room = run.writer.room();
        if (ImageError error = readFileBytes(file, offset, room, length)) {
            // The bytes handed over before go in first; their failure came first.
            if (const int failed = run.writer.drain(); failed != 0) {
                run.writer.giveBack(room);
                return errorOf(failed);
            }
            // A block that fails verification fails the whole chunk: keep the
            // bytes in front of it, read again in small steps, then stop.
            if (error.number == EIO) copyUpToFailure(file, offset, length, room, target.get());
            run.writer.giveBack(room);
            return error;
        }
        run.writer.write(target.get(), room, length);
        offset += length;
    }
    run.writer.finish(std::move(target), extractedMode(file.mode));
    return {};
}

ImageError copyDirectoryContents(Extraction& run, ImageNode& directory, int targetDir,
                                 unsigned depth, bool madeHere);

ImageError copyDirectory(Extraction& run, ImageNode& directory, const char* name,
                         int targetDir, const TargetState& target, unsigned depth) {
    if (target.present && S_ISLNK(target.entry.st_mode)) {
        return errorOf(EINVAL);  // merging would write wherever the link points
    }
    const mode_t mode = extractedMode(directory.mode);
    // A directory its owner may not write (a read-only one of the image) is
    // made writable for the copy and gets its own bits afterwards.
    const bool lockedAfterFill = !target.present && (mode & S_IRWXU) != S_IRWXU;
    if (!target.present) {
        if (::mkdirat(targetDir, name, lockedAfterFill ? (mode | S_IRWXU) : mode) != 0) {
            return lastSystemError();
        }
    } else if (!S_ISDIR(target.entry.st_mode)) {
        return errorOf(EISDIR);
    }
    UniqueFd targetChild(
        ::openat(targetDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!targetChild.valid()) return lastSystemError();
    ImageError error = copyDirectoryContents(run, directory, targetChild.get(), depth, !target.present);
    if (lockedAfterFill && ::fchmod(targetChild.get(), mode & ~processUmask()) != 0 && !error) {
        error = lastSystemError();
    }
    return error;
}

/// `targetDir` was made by this extraction when `madeHere`: nothing of the
/// entry's name can be there yet, and it is not looked for. Should something
/// be there all the same (made by another process meanwhile, or a name the
/// image holds twice), the exclusive create fails on it with EEXIST.
ImageError copyEntry(Extraction& run, const DirectoryEntry& entry, int targetDir,
                     unsigned depth, bool madeHere) {
    ImageNode node;
    if (ImageError error = readNode(run.image, entry.nid, node)) return error;
    const char* name = entry.name.c_str();
    TargetState target;
    if (const int error = madeHere ? 0 : inspectTarget(targetDir, name, target); error != 0) {
        return errorOf(error);
    }
    if (!isCopyableType(node.mode) ||
        (target.resolvedPresent && !isCopyableType(target.resolved.st_mode))) {
        return errorOf(EINVAL);
    }

    if (S_ISDIR(node.mode)) {
        return copyDirectory(run, node, name, targetDir, target, depth);
    }

    if (S_ISREG(node.mode)) {
        // An existing directory takes the file under its own name; anything
        // else in the way (a link included) makes the exclusive create fail.
        if (target.present && S_ISDIR(target.entry.st_mode)) {
            UniqueFd inside(
                ::openat(targetDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inside.valid()) return lastSystemError();
            return copyFile(run, node, name, inside.get());
        }
        return copyFile(run, node, name, targetDir);
    }

    // A symbolic link: made only where nothing exists, looked at through links.
    if (target.resolvedPresent) return errorOf(EINVAL);
    std::string text;
    if (ImageError error = readLinkTarget(node, text)) return error;
    if (::symlinkat(text.c_str(), targetDir, name) != 0) return lastSystemError();
    return {};
}

/// Copies every entry of the image directory, in its stored order, into
/// `targetDir`. `depth` is the directory's nesting below the image root.
ImageError copyDirectoryContents(Extraction& run, ImageNode& directory, int targetDir,
                                 unsigned depth, bool madeHere) {
    if (ImageError error = run.directories.enter(directory.nid, depth)) return error;
    std::vector<DirectoryEntry> entries;
    if (ImageError error = listDirectory(directory, entries)) return error;
    // The directory's inode is not needed while its entries are copied.
    directory.inode.reset();
    for (const DirectoryEntry& entry : entries) {
        if (ImageError error = copyEntry(run, entry, targetDir, depth + 1, madeHere)) return error;
    }
    return {};
}

ImageError copyImage(const ImageHandle& image, const std::string& destination) {
    ImageNode root;
    if (ImageError error = readRoot(image, root)) return error;
    UniqueFd targetRoot(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!targetRoot.valid()) return lastSystemError();
    Extraction run{image, {}};
    const ImageError error = copyDirectoryContents(run, root, targetRoot.get(), 0, false);
    // What the writer failed at was handed over before anything the reading
    // failed at: its failure is the first.
    if (const int failed = run.writer.drain(); failed != 0) return errorOf(failed);
    return error;
}

int failedExtraction(const CheckedImage& image, const std::string& destination,
                     const ImageError& error) {
    standardError << "failed to extract bundle from " << quotedPath(image.bundleName) << " to "
                  << destination << ": " << error.text() << endLine;
    return error.number;
}

/// Writes the tree of `image` (empty: `openError` says why) into `destination`,
/// made with its missing parents. 0, or the error number; messages written.
int copyInto(const ImageHandle& image, const ImageError& openError, const CheckedImage& checked,
             const std::string& destination) {
    std::error_code ec;
    std::filesystem::create_directories(destination, ec);
    if (ec) {
        standardError << systemError("failed to create", destination, ec.value()) << endLine;
        return ec.value();
    }
    if (const ImageError error = image ? copyImage(image, destination) : openError) {
        return failedExtraction(checked, destination, error);
    }
    return 0;
}

}  // namespace

mode_t extractedMode(mode_t sourceMode) { return sourceMode & (S_ISVTX | 0777); }

int extractBundle(const OpenedBundle& bundle, const std::string& destination) {
    const CheckedImage& checked = bundle.image;
    ImageError refused;
    const ImageHandle image = openImage(checked.descriptor, checked.offset, refused);
    // Before anything is written, the destination not even made: an image
    // whose metadata cannot be walked, and a file system without the room for
    // all of it, end the extraction here.
    if (image) {
        const UnpackedSize needed = unpackedSize(image, checked.size);
        refused = needed.error;
        if (!refused) refused.number = checkDestinationRoom(destination, needed);
    }
    if (refused) return failedExtraction(checked, destination, refused);
    return copyInto(image, refused, checked, destination);
}

int extractForRun(const OpenedBundle& bundle, ImageHandle image,
                  const std::function<std::string(std::uint64_t room)>& makeDirectory) {
    const CheckedImage& checked = bundle.image;
    ImageError openError;
    if (!image) image = openImage(checked.descriptor, checked.offset, openError);
    const std::uint64_t room = image ? unpackedSize(image, checked.size).bytes : checked.size;
    const std::string directory = makeDirectory(room);
    if (directory.empty()) return -1;
    return copyInto(image, openError, checked, directory);
}

}  // namespace ryx
