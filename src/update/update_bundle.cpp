/*
 * Updates a bundle by building its successor in a ".part" file beside it and renaming that over
 * the old one. run() verifies the old bundle, locks the part file, then writes the new head there
 * and checks it before planning image blocks. Blocks come first from the part file itself, then
 * from the old image, and last from the source, and each is compared with a leaf hash of the new
 * tree. A refused or damaged head removes the part file, while a failed block transfer leaves it,
 * so a later run can reuse the blocks already written.
 */
#include "update/update_bundle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "console/console.h"
#include "integrity/bundle_format.h"
#include "integrity/elf_section_reader.h"
#include "integrity/metadata_verification.h"
#include "system/full_io.h"
#include "system/system_error.h"
#include "system/unique_fd.h"
#include "update/block_plan.h"
#include "update/bundle_head.h"
#include "update/bundle_source.h"
#include "update/transfer_progress.h"
#include "update/update_trust.h"
#include "verity/merkle_tree.h"
#include "verity/tree_leaves.h"

namespace ryx {
namespace {

/// A verified bundle: its metadata and where its image and tree lie.
struct BundleParts {
    MetaInfo meta;
    std::uint64_t imageOffset = 0;
    std::uint64_t imageSize = 0;
    // Stays 0 when the bundle has no tree of a supported block size. The leaves are then empty
    // too, so no block of such a bundle is offered for copying.
    std::uint32_t blockSize = 0;
    std::vector<Sha256Digest> leaves;  ///< empty without a tree
    std::string treeProblem;           ///< why the tree is unusable, when it is
};

// Gives the whole section or an empty string, with nothing in between: a short read is treated
// like a failed one.
std::string readSection(const ElfSectionReader& reader, const Elf64_Shdr& section) {
    std::string bytes(section.sh_size, '\0');
    const ssize_t count = readFullAt(reader.descriptor(), bytes.data(), bytes.size(), section.sh_offset);
    if (count < 0 || static_cast<std::uint64_t>(count) != section.sh_size) return {};
    return bytes;
}

/// The image and tree of a bundle whose metadata is verified. With
/// `checkTree` every block of the tree is checked against the metadata.
std::optional<BundleParts> viewBundle(const ElfSectionReader& reader, MetaInfo meta, bool checkTree,
                                     std::string& problem) {
    BundleParts view;
    auto image = reader.findSection(meta.sections.bundle);
    // A SHT_NOBITS section has a size but occupies no bytes in the file, so its offset would lead
    // to unrelated data.
    if (!image || image->sh_type == SHT_NOBITS) {
        problem = "it has no image section";
        return std::nullopt;
    }
    view.imageOffset = image->sh_offset;
    view.imageSize = image->sh_size;
    // A missing or unusable tree does not fail the view, it only fills treeProblem. run() carries
    // on with an old bundle in that state and fetches instead of copying, while checkHead() turns
    // the same text into a failure of the new bundle.
    if (!meta.verity || !meta.sections.verity || !isSupportedVerityBlockSize(meta.verity->blockSize)) {
        view.treeProblem = "it has no Merkle tree";
    } else {
        view.blockSize = static_cast<std::uint32_t>(meta.verity->blockSize);
        const MerkleGeometry geometry = merkleGeometry(view.imageSize, view.blockSize);
        auto treeSection = reader.findSection(*meta.sections.verity);
        std::string tree;
        // The image and block size fix how large the tree must be, so a section of any other size
        // is left unread and ends up in the "cannot be read" case.
        if (treeSection && treeSection->sh_size == geometry.treeSize()) tree = readSection(reader, *treeSection);
        if (geometry.levels() == 0) {
            view.treeProblem = "its image is too small for a Merkle tree";
        } else if (tree.size() != geometry.treeSize()) {
            view.treeProblem = "its Merkle tree cannot be read";
        } else if (checkTree && !wholeTreeMatches(geometry, tree, meta.verity->digest)) {
            view.treeProblem = "its Merkle tree does not match its metadata";
        } else {
            view.leaves = leafHashes(geometry, tree);
        }
    }
    // Moved last because the tree checks above still read from meta.
    view.meta = std::move(meta);
    return view;
}

std::string updateUrlOf(const ElfSectionReader& reader) {
    auto section = reader.findSection(kMetaSectionName);
    if (!section) return {};
    // The last argument turns parse exceptions off: malformed or empty text yields a discarded
    // value, which is not an object, and so ends as an empty URL.
    const nlohmann::json document = nlohmann::json::parse(readSection(reader, *section), nullptr, false);
    if (!document.is_object()) return {};
    auto url = document.find(kUpdateUrlKey);
    return url != document.end() && url->is_string() ? url->get<std::string>() : std::string();
}

/// verifyMetadata's message, kept as a phrase of our own line instead of a
/// line of its own.
std::optional<MetaInfo> verifyQuietly(const ElfSectionReader& reader, std::string& problem) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* captured = open_memstream(&text, &size);
    // verifyMetadata reports through standardError, so that stream is pointed at a memory buffer
    // during the call. If the buffer cannot be opened, the general phrase further down stands in
    // for the message.
    if (captured != nullptr) standardError.sendTo(captured);
    std::optional<MetaInfo> meta;
    try {
        meta = verifyMetadata(reader);
    } catch (const std::exception& error) {
        problem = error.what();
    }
    if (captured != nullptr) {
        // The order matters: standardError must let go of the stream before it is closed, and text
        // and size are settled only once fclose has flushed it. The buffer was allocated by
        // open_memstream, hence the free afterwards.
        standardError.sendTo(nullptr);
        std::fclose(captured);
        // Keeps the first line only, so "bad digest\nmore" becomes "bad digest"; without a
        // newline, find gives npos and the whole text stays. A message taken from an exception has
        // priority.
        if (!meta && problem.empty()) problem = std::string(text, size).substr(0, std::string(text, size).find('\n'));
        std::free(text);
    }
    if (!meta && problem.empty()) problem = "its metadata fails its check";
    return meta;
}

std::string versionOf(const MetaInfo& meta) {
    const MetaLayer* app = findAppLayer(meta);
    return app != nullptr ? app->info.version : std::string("?");
}

std::string bytesText(std::uint64_t bytes) { return std::to_string(bytes) + " B"; }

/// The size of block `block` of an image of `imageSize` bytes.
std::size_t blockLength(std::uint64_t imageSize, std::uint32_t blockSize, std::uint64_t block) {
    // Every block but the last is full: for an image of 10000 bytes in blocks of 4096, block 1 has
    // 4096 bytes and block 2 has 10000 - 8192 = 1808. The block must start inside the image, or
    // the unsigned subtraction wraps.
    return static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, imageSize - block * blockSize));
}

/// The run's state: the file being built and what is known of it.
class Updater {
public:
    explicit Updater(const UpdateRequest& request) : request_(request), partPath_(request.bundlePath + ".part") {}

    int run();

private:
    // Returns the status it was given so that callers can write `return fail(...)`. The bool
    // methods use it for the message alone, and run() then chooses the status without printing
    // again.
    int fail(int status, const std::string& cause) {
        standardError << "cannot update " << request_.bundlePath << ": " << cause << endLine;
        return status;
    }
    /// Removes the file being built (a refused or finished-without-change run).
    void dropPart() {
        if (part_.valid()) unlink(partPath_.c_str());
    }
    int openPart();
    bool fetchInto(std::uint64_t offset, std::uint64_t length);
    bool writeHead(const HeadLayout& layout, const BundleParts& old);
    void patchSignatureNote();
    /// Checks the head in the file being built: note, metadata, tree, and the
    /// new signature against the old one.
    struct HeadCheck {
        std::unique_ptr<ElfSectionReader> reader;
        std::optional<BundleParts> next;
        UpdateTrust trust;
        std::string problem;  ///< the head itself is unusable
    };
    HeadCheck checkHead(const HeadLayout& layout, const ElfSectionReader& oldReader, const BundleParts& old);
    std::vector<bool> blocksAlreadyThere(const BundleParts& next);
    bool copyBlock(const BundleParts& old, const BundleParts& next, const BlockCopy& copy,
                   std::vector<std::uint8_t>& buffer);
    int fetchRuns(const BundleParts& next, const std::vector<BlockRun>& runs);
    int finish(const struct stat& oldStatus);

    // Held by reference, so the request has to outlive the Updater.
    const UpdateRequest& request_;
    std::string partPath_;
    // Its descriptor also carries the flock, so the lock lasts until this is closed.
    UniqueFd part_;
    // Whether the part file held bytes before this run wrote to it. It decides if blocks are
    // looked for there and if a check-only run may delete the file.
    bool partExisted_ = false;
    // Set once old bundle bytes fill part of the new launcher, so run() knows that a failed head
    // check may be due to them.
    bool launcherReused_ = false;
    // Borrowed from the old bundle's reader in run(), which stays alive for as long as blocks are
    // copied.
    int oldFd_ = -1;
    std::unique_ptr<BundleSource> source_;
    TransferProgress progress_;
};

int Updater::openPart() {
    // There is no O_TRUNC, because blocks left by an interrupted run are worth keeping. O_NOFOLLOW
    // makes the open fail on a symbolic link instead of writing through it.
    part_.reset(open(partPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    struct stat status {};
    if (!part_.valid() || fstat(part_.get(), &status) != 0) {
        return fail(kUpdateLocalError, systemError("cannot open", partPath_, errno));
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        part_.release();
        return fail(kUpdateLocalError, partPath_ + " is not a file of the user's own");
    }
    // The lock is tried without waiting, so a second run ends at once with kUpdateBusy. It has to
    // be held before the size is read and anything is written.
    if (flock(part_.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        part_.release();
        if (error == EWOULDBLOCK) return fail(kUpdateBusy, "another update of it is running");
        return fail(kUpdateLocalError, systemError("cannot lock", partPath_, error));
    }
    // Must be read before the source starts writing, or this run's own bytes would pass for those
    // of an earlier one.
    partExisted_ = status.st_size > 0;
    return 0;
}

bool Updater::fetchInto(std::uint64_t offset, std::uint64_t length) {
    std::uint64_t at = offset;
    int writeError = 0;
    // The range may arrive in pieces, and `at` follows them: a range at 5000 arriving as 3000 and
    // then 1000 bytes is written at 5000 and 8000. The callback stops the read only on a write
    // error, so the Stopped branch has writeError set.
    const SourceRead read = source_->read(offset, length, [&](const std::uint8_t* data, std::size_t size) {
        writeError = writeAllAt(part_.get(), data, size, at);
        at += size;
        return writeError == 0;
    });
    if (read == SourceRead::Failed) {
        fail(kUpdateSourceFailed, source_->error());
        return false;
    }
    if (read == SourceRead::Stopped) {
        fail(kUpdateLocalError, systemError("cannot write", partPath_, writeError));
        return false;
    }
    return true;
}

bool Updater::writeHead(const HeadLayout& layout, const BundleParts& old) {
    launcherReused_ = false;
    if (source_->wholeDownload()) return true;
    // Gives the file its final size at once: a longer leftover is cut, a shorter one grows with
    // zeros, and bytes already inside that size stay where they are for blocksAlreadyThere() to
    // examine.
    if (ftruncate(part_.get(), static_cast<off_t>(layout.fileSize)) != 0) {
        fail(kUpdateLocalError, systemError("cannot write", partPath_, errno));
        return false;
    }
    const std::uint64_t imageEnd = layout.imageOffset + layout.imageSize;
    if (!fetchInto(imageEnd, layout.fileSize - imageEnd)) return false;
    // The launcher before the image rarely changes between versions: its bytes
    // past what the first request brought are taken from the old bundle, with
    // the new signature note, and kept only if the new signature covers them.
    const std::uint64_t fetched = std::min<std::uint64_t>(source_->startBytes(), layout.imageOffset);
    // With 65536 start bytes, a new image at 900000 and an old one at 880000, bytes 0 to 65536 are
    // fetched, 65536 to 880000 copied from the old bundle, and 880000 to 900000 fetched.
    const std::uint64_t reusable = std::min(layout.imageOffset, old.imageOffset);
    if (!fetchInto(0, fetched)) return false;
    if (reusable <= fetched) return fetchInto(fetched, layout.imageOffset - fetched);
    std::vector<std::uint8_t> buffer(1 << 20);
    for (std::uint64_t at = fetched; at < reusable;) {
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), reusable - at));
        if (readFullAt(oldFd_, buffer.data(), part, at) != static_cast<ssize_t>(part)) {
            // Failing to read the old bundle is no error here: the whole range is fetched over
            // whatever was copied, and launcherReused_ stays false.
            return fetchInto(fetched, layout.imageOffset - fetched);
        }
        if (int error = writeAllAt(part_.get(), buffer.data(), part, at); error != 0) {
            fail(kUpdateLocalError, systemError("cannot write", partPath_, error));
            return false;
        }
        at += part;
    }
    if (!fetchInto(reusable, layout.imageOffset - reusable)) return false;
    launcherReused_ = true;
    // Comes after all the ranges are in place, since the note is found through the new section
    // headers and computed from the new metadata.
    patchSignatureNote();
    return true;
}

void Updater::patchSignatureNote() {
    try {
        ElfSectionReader reader("/proc/self/fd/" + std::to_string(part_.get()), partPath_);
        auto note = reader.findSection(kSignatureSectionName);
        auto meta = reader.findSection(kMetaSectionName);
        // A note of another size is left alone, so that the write below cannot spill into the
        // bytes after it.
        if (!note || !meta || note->sh_size != kSignatureNoteSize) return;
        const SignatureNote bytes = encodeSignatureNote(digestTextOf(readSection(reader, *meta)));
        writeAllAt(part_.get(), bytes.data(), bytes.size(), note->sh_offset);
    } catch (const std::exception&) {
        // The head check that follows finds what is wrong.
    }
}

std::vector<bool> Updater::blocksAlreadyThere(const BundleParts& next) {
    std::vector<bool> present(next.leaves.size(), false);
    // A file that began empty and was not downloaded whole has no image bytes yet, so there is
    // nothing to hash.
    if (!partExisted_ && !source_->wholeDownload()) return present;
    std::vector<std::uint8_t> buffer(next.blockSize);
    for (std::uint64_t block = 0; block < next.leaves.size(); ++block) {
        const std::size_t length = blockLength(next.imageSize, next.blockSize, block);
        const ssize_t count =
            readFullAt(part_.get(), buffer.data(), length, next.imageOffset + block * next.blockSize);
        // The file ends here, and later blocks lie even further on, so they stay marked as absent.
        if (count != static_cast<ssize_t>(length)) break;
        // The hash alone decides, whichever version left the bytes. A gap of zeros counts as
        // present only where the new block really consists of zeros.
        present[block] = hashPaddedBlock(buffer.data(), length, next.blockSize) == next.leaves[block];
    }
    return present;
}

bool Updater::copyBlock(const BundleParts& old, const BundleParts& next, const BlockCopy& copy,
                        std::vector<std::uint8_t>& buffer) {
    const std::size_t oldLength = blockLength(old.imageSize, old.blockSize, copy.oldBlock);
    // The buffer is reused and the old block may be short, so stale bytes must go: an old last
    // block of 1808 bytes is then hashed as 1808 bytes plus zeros. This relies on both bundles
    // having the same block size, which run() ensures.
    std::fill(buffer.begin(), buffer.end(), 0);
    const ssize_t count = readFullAt(oldFd_, buffer.data(), oldLength, old.imageOffset + copy.oldBlock * old.blockSize);
    if (count != static_cast<ssize_t>(oldLength)) return false;
    // The old tree only said where to look: the bytes are checked against the new one.
    if (hashPaddedBlock(buffer.data(), next.blockSize, next.blockSize) != next.leaves[copy.newBlock]) return false;
    // The length comes from the new image, not the old one. A full block written at a short last
    // position would overwrite the head bytes that follow the image.
    const std::size_t newLength = blockLength(next.imageSize, next.blockSize, copy.newBlock);
    return writeAllAt(part_.get(), buffer.data(), newLength, next.imageOffset + copy.newBlock * next.blockSize) == 0;
}

int Updater::fetchRuns(const BundleParts& next, const std::vector<BlockRun>& runs) {
    std::vector<std::uint8_t> block(next.blockSize);
    for (const BlockRun& run : runs) {
        const std::uint64_t start = run.first * next.blockSize;
        const std::uint64_t end = std::min<std::uint64_t>((run.first + run.count) * next.blockSize, next.imageSize);
        std::uint64_t index = run.first;
        std::size_t filled = 0;
        std::string problem;
        int status = 0;
        // Each block is checked against the new tree before it is written.
        const SourceRead read = source_->read(next.imageOffset + start, end - start, [&](const std::uint8_t* data,
                                                                                         std::size_t size) {
            // Pieces need not match blocks. With 4096-byte blocks and pieces of 6000, the first
            // completes one block and leaves 1904 bytes; the second adds 2192 to complete the next
            // and leaves 3808.
            while (size > 0) {
                const std::size_t length = blockLength(next.imageSize, next.blockSize, index);
                const std::size_t part = std::min(size, length - filled);
                std::memcpy(block.data() + filled, data, part);
                filled += part;
                data += part;
                size -= part;
                progress_.add(part);
                if (filled < length) continue;
                if (hashPaddedBlock(block.data(), length, next.blockSize) != next.leaves[index]) {
                    // The cause is only noted here and reported after the read returns, so that
                    // the progress line can be ended before the message is printed.
                    status = kUpdateBadData;
                    problem = "block " + std::to_string(index) + " of the new image from " + source_->location() +
                              " failed verification";
                    return false;
                }
                const int error = writeAllAt(part_.get(), block.data(), length,
                                             next.imageOffset + index * next.blockSize);
                if (error != 0) {
                    status = kUpdateLocalError;
                    problem = systemError("cannot write", partPath_, error);
                    return false;
                }
                ++index;
                filled = 0;
            }
            return true;
        });
        if (read == SourceRead::Failed) {
            progress_.end();
            return fail(kUpdateSourceFailed, source_->error());
        }
        if (read == SourceRead::Stopped) {
            progress_.end();
            return fail(status, problem);
        }
    }
    progress_.end();
    return 0;
}

int Updater::finish(const struct stat& oldStatus) {
    // Only root needs this step, because openPart() accepts only a file owned by the effective
    // user. It precedes fchmod because a change of owner can clear the set-user-ID and
    // set-group-ID bits.
    if (geteuid() == 0 && fchown(part_.get(), oldStatus.st_uid, oldStatus.st_gid) != 0) {
        return fail(kUpdateLocalError, systemError("cannot change the owner of", partPath_, errno));
    }
    if (fchmod(part_.get(), oldStatus.st_mode & 07777) != 0) {
        return fail(kUpdateLocalError, systemError("cannot change the mode of", partPath_, errno));
    }
    // The contents must reach the disk before the rename, or a crash could leave the bundle's name
    // on an incomplete file.
    if (fsync(part_.get()) != 0) return fail(kUpdateLocalError, systemError("cannot sync", partPath_, errno));
    if (rename(partPath_.c_str(), request_.bundlePath.c_str()) != 0) {
        return fail(kUpdateLocalError, systemError("cannot rename", partPath_, errno));
    }
    const std::string::size_type slash = request_.bundlePath.rfind('/');
    // Keeps the slash, so "/app" gives "/" and "dir/app" gives "dir/". Syncing this directory
    // makes the rename itself durable; its result is not checked because the new bundle is already
    // in place.
    const std::string directory = slash == std::string::npos ? "." : request_.bundlePath.substr(0, slash + 1);
    UniqueFd directoryFd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directoryFd.valid()) fsync(directoryFd.get());
    return 0;
}

Updater::HeadCheck Updater::checkHead(const HeadLayout& layout, const ElfSectionReader& oldReader,
                                     const BundleParts& old) {
    HeadCheck head;
    std::optional<MetaInfo> meta;
    try {
        // Opening through /proc/self/fd reaches the very file that is locked and being built,
        // whatever the path names by now.
        head.reader = std::make_unique<ElfSectionReader>("/proc/self/fd/" + std::to_string(part_.get()), partPath_);
        meta = verifyQuietly(*head.reader, head.problem);
    } catch (const std::exception& error) {
        head.problem = error.what();
    }
    if (meta) head.next = viewBundle(*head.reader, *meta, true, head.problem);
    // Unlike the old bundle, the new one cannot do without a tree, since its leaves are what each
    // block is checked against.
    if (head.next && !head.next->treeProblem.empty()) head.problem = head.next->treeProblem;
    // The layout was found by a fixed section name, the view by the name in the metadata. If they
    // differed, blocks would be written at an offset other than the gap left for the image.
    if (head.next && (head.next->imageOffset != layout.imageOffset || head.next->imageSize != layout.imageSize)) {
        head.problem = "its metadata names another image section";
    }
    if (!head.next && head.problem.empty()) head.problem = "its head cannot be read";
    // Signatures are compared only for a usable head; otherwise trust keeps its defaults, Refused
    // and not signed.
    if (head.problem.empty()) head.trust = checkUpdateTrust(oldReader, old.meta, *head.reader, head.next->meta);
    return head;
}

int Updater::run() {
    // The old bundle: verified metadata, its image and (unchecked) tree, which
    // only says where to look for blocks.
    UniqueFd oldFile(open(request_.bundlePath.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat oldStatus {};
    if (!oldFile.valid() || fstat(oldFile.get(), &oldStatus) != 0) {
        return fail(kUpdateLocalError, systemError("cannot open", request_.bundlePath, errno));
    }
    if (!S_ISREG(oldStatus.st_mode)) return fail(kUpdateLocalError, "it is not a regular file");
    const std::string oldOpenPath = "/proc/self/fd/" + std::to_string(oldFile.get());
    std::unique_ptr<ElfSectionReader> oldReader;
    std::optional<MetaInfo> oldMeta;
    std::string problem;
    try {
        oldReader = std::make_unique<ElfSectionReader>(oldOpenPath, request_.bundlePath);
        oldMeta = verifyQuietly(*oldReader, problem);
    } catch (const std::exception& error) {
        return fail(kUpdateLocalError, error.what());
    }
    if (!oldMeta) return fail(kUpdateLocalError, problem);
    oldFd_ = oldReader->descriptor();
    std::optional<BundleParts> old = viewBundle(*oldReader, *oldMeta, false, problem);
    if (!old) return fail(kUpdateLocalError, problem);

    std::string from = request_.from;
    if (from.empty()) from = updateUrlOf(*oldReader);
    if (from.empty()) return fail(kUpdateNoSource, "it names no update URL; give one with --from=URL|FILE");

    // Opened only once a source is known, so a run without one creates no part file.
    if (int status = openPart(); status != 0) return status;
    source_ = std::make_unique<BundleSource>(from);
    if (!source_->start(part_.get())) return fail(kUpdateSourceFailed, source_->error());

    // The new head: everything but the image, written where it belongs in the
    // file being built, then checked there before anything of it is used.
    const std::optional<HeadLayout> layout = locateImage(
        source_->size(), std::string(kBundleSectionName),
        [&](std::uint64_t offset, std::uint64_t size, std::vector<std::uint8_t>& out) {
            out.clear();
            const SourceRead read = source_->read(offset, size, [&](const std::uint8_t* data, std::size_t length) {
                out.insert(out.end(), data, data + length);
                return true;
            });
            if (read != SourceRead::Done) fail(kUpdateSourceFailed, source_->error());
            return read == SourceRead::Done;
        },
        problem);
    if (!layout) {
        // An empty problem means the read callback above has already printed the failure.
        if (problem.empty()) return kUpdateSourceFailed;
        dropPart();
        return fail(kUpdateBadData, "the new bundle from " + from + " is refused: " + problem);
    }
    // writeHead() has printed the cause; an error recorded by the source tells a failed fetch from
    // a failed local write.
    if (!writeHead(*layout, *old)) return source_->error().empty() ? kUpdateLocalError : kUpdateSourceFailed;

    HeadCheck head = checkHead(*layout, *oldReader, *old);
    // Old launcher bytes that the new signature does not vouch for are
    // fetched after all.
    if (launcherReused_ && (!head.problem.empty() || !head.trust.newSigned ||
                            head.trust.verdict == UpdateVerdict::Damaged)) {
        const std::uint64_t fetched = std::min<std::uint64_t>(source_->startBytes(), layout->imageOffset);
        launcherReused_ = false;
        if (!fetchInto(fetched, layout->imageOffset - fetched)) return kUpdateSourceFailed;
        head = checkHead(*layout, *oldReader, *old);
    }
    if (!head.problem.empty()) {
        dropPart();
        return fail(kUpdateBadData, "the new bundle from " + from + " failed its check: " + head.problem);
    }
    const std::optional<BundleParts>& next = head.next;
    const UpdateTrust& trust = head.trust;
    if (trust.verdict == UpdateVerdict::Damaged) {
        dropPart();
        return fail(kUpdateBadData, "the new bundle from " + from + " failed its check: " + trust.reason);
    }
    if (trust.verdict == UpdateVerdict::Refused) {
        dropPart();
        return fail(kUpdateNotTrusted, "the new bundle from " + from + " is refused: " + trust.reason);
    }
    if (trust.verdict == UpdateVerdict::Same) {
        dropPart();
        standardOutput << request_.bundlePath << " is up to date (version " << versionOf(old->meta) << ")"
                       << endLine;
        return kUpdateDone;
    }

    const std::vector<bool> present = blocksAlreadyThere(*next);
    const bool sameBlocks = old->blockSize == next->blockSize;
    // Old leaves count only for equal block sizes, because otherwise the same index and hash would
    // describe different stretches of the image.
    const BlockPlan plan = planBlocks(next->leaves, sameBlocks ? old->leaves : std::vector<Sha256Digest>{}, present);
    // Blocks are counted as full ones and capped at the image: 3 blocks of 4096 make 12288, shown
    // as 10000 for an image of 10000 bytes.
    const std::uint64_t fetchBytes = std::min<std::uint64_t>(plan.fetchBlocks * next->blockSize, next->imageSize);
    const std::uint64_t headBytes = layout->fileSize - layout->imageSize;
    standardOutput << (request_.checkOnly ? "an update of " : "updating ") << request_.bundlePath << " to version "
                   << versionOf(next->meta) << " fetches " << bytesText(fetchBytes) << " of "
                   << bytesText(next->imageSize) << " (" << std::to_string(plan.fetchBlocks) << " of "
                   << std::to_string(next->leaves.size()) << " blocks; " << std::to_string(plan.copies.size())
                   << " copied from the old bundle, " << std::to_string(plan.presentBlocks)
                   << " fetched before) and a head of " << bytesText(headBytes) << endLine;
    if (request_.checkOnly) {
        // A check also writes the head to the part file, so a file this run created is removed,
        // while one from an interrupted update is kept for its blocks.
        if (!partExisted_) dropPart();
        return kUpdateDone;
    }

    std::vector<bool> done = present;
    std::vector<std::uint8_t> buffer(next->blockSize);
    for (const BlockCopy& copy : plan.copies) {
        // A failed copy is not an error; the block stays unmarked and the second plan, made
        // without old leaves, fetches it.
        if (copyBlock(*old, *next, copy, buffer)) done[copy.newBlock] = true;
    }
    // Blocks the old file no longer holds as its tree says are fetched too.
    const BlockPlan fetches = planBlocks(next->leaves, {}, done);
    progress_.start(fetches.fetchBlocks * next->blockSize);
    if (int status = fetchRuns(*next, fetches.fetches); status != 0) return status;
    if (int status = finish(oldStatus); status != 0) return status;
    standardOutput << "updated " << request_.bundlePath << " to version " << versionOf(next->meta) << ": "
                   << bytesText(source_->bytesReceived()) << " fetched" << endLine;
    return kUpdateDone;
}

}  // namespace

int updateBundle(const UpdateRequest& request) {
    Updater updater(request);
    return updater.run();
}

}  // namespace ryx
