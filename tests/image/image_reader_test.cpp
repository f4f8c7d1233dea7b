// The image reader over liberofs: real images at an offset of an open file,
// walked and read completely, and images that must end in an error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/image_reader.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/test_paths.h"
#include "system/unique_fd.h"

namespace ryx::test {
namespace {

namespace fs = std::filesystem;

/// An entry as both sides describe it: type and permission bits, then the
/// bytes or the link text.
std::string describe(mode_t mode, const std::string& body) {
    std::ostringstream text;
    text << std::oct << (mode & 07777) << (S_ISDIR(mode) ? " dir" : S_ISLNK(mode) ? " link " : " file ")
         << body;
    return text.str();
}

std::map<std::string, std::string> describeSource(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        struct stat status {};
        EXPECT_EQ(::lstat(it->path().c_str(), &status), 0);
        std::string body;
        if (S_ISLNK(status.st_mode)) body = fs::read_symlink(it->path()).string();
        if (S_ISREG(status.st_mode)) body = readFile(it->path());
        tree[it->path().lexically_relative(root).string()] = describe(status.st_mode, body);
    }
    return tree;
}

/// An image file opened for the reader, with its root read; a failure fails
/// the test (look at HasFatalFailure) and leaves `image` empty.
struct OpenedImage {
    UniqueFd file;
    ImageHandle image;
    ImageNode root;
};

void openWithRoot(const std::string& path, std::uint64_t offset, OpenedImage& opened) {
    opened.file = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened.file.valid()) << path;
    ImageError error;
    opened.image = openImage(opened.file.get(), offset, error);
    ASSERT_TRUE(opened.image) << path << ": " << error.text();
    ASSERT_FALSE(readRoot(opened.image, opened.root));
}

/// The entries of the root of `opened`.
std::vector<DirectoryEntry> rootEntries(OpenedImage& opened) {
    std::vector<DirectoryEntry> entries;
    EXPECT_FALSE(listDirectory(opened.root, entries));
    return entries;
}

/// Every entry below `directory` as the reader sees it. Errors fail the test.
void describeImage(const ImageHandle& image, ImageNode& directory, const std::string& prefix,
                   DirectoryGuard& guard, unsigned depth,
                   std::map<std::string, std::string>& tree) {
    ASSERT_FALSE(guard.enter(directory.nid, depth));
    std::vector<DirectoryEntry> entries;
    const ImageError listed = listDirectory(directory, entries);
    ASSERT_FALSE(listed) << listed.text();
    for (const DirectoryEntry& entry : entries) {
        const std::string path = prefix + entry.name;
        ImageNode node;
        ASSERT_FALSE(readNode(image, entry.nid, node)) << path;
        std::string body;
        if (S_ISDIR(node.mode)) {
            describeImage(image, node, path + "/", guard, depth + 1, tree);
        } else if (S_ISLNK(node.mode)) {
            ASSERT_FALSE(readLinkTarget(node, body)) << path;
        } else {
            // Read in uneven pieces, so that reads start and end inside blocks
            // and compressed clusters.
            body.resize(node.size);
            for (std::uint64_t offset = 0; offset < node.size;) {
                const std::uint64_t length = std::min<std::uint64_t>(7777, node.size - offset);
                const ImageError read = readFileBytes(node, offset, body.data() + offset, length);
                ASSERT_FALSE(read) << path << ": " << read.text();
                offset += length;
            }
        }
        tree[path] = describe(node.mode, body);
    }
}

class ImageReaderTest : public ::testing::Test {
protected:
    TempDir dir{"ryx-image"};

    /// A file holding `prefix` bytes of junk, then the image mkfs.erofs makes of
    /// `source` with `options`.
    std::string imageFile(const std::string& source, const std::vector<std::string>& options,
                          std::size_t prefix) {
        const std::string image = dir.file("image.erofs");
        ProcessSpec mkfs;
        mkfs.program = mkfsErofsPath();
        mkfs.args = {mkfs.program, "--quiet"};
        mkfs.args.insert(mkfs.args.end(), options.begin(), options.end());
        mkfs.args.push_back(image);
        mkfs.args.push_back(source);
        const ProcessResult made = runProcess(mkfs);
        EXPECT_EQ(made.status, 0) << made.err;
        const std::string bundle = dir.file("holder");
        writeFile(bundle, std::string(prefix, '\x7f') + readFile(image));
        return bundle;
    }
};

TEST_F(ImageReaderTest, ReadsEveryEntryOfRealImagesAtAnOffset) {
    const std::string source = dir.file("tree");
    fs::create_directories(source + "/dir/nested");
    fs::create_directories(source + "/empty");
    writeFile(source + "/small.txt", "small\n");
    std::string big;
    for (int line = 0; line < 40000; ++line) big += "line " + std::to_string(line) + "\n";
    writeFile(source + "/dir/nested/big.txt", big);
    // Copies and a prefix of it: deduplicating layouts point them at the same
    // compressed clusters, whole or in part, which reads must tell apart.
    writeFile(source + "/copy.txt", big);
    writeFile(source + "/prefix.txt", big.substr(0, 150000));
    writeFile(source + "/longer.txt", big + "one line more\n");
    std::string noise(70000, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 2654435761u >> 13);
    writeFile(source + "/dir/noise.bin", noise);
    fs::permissions(source + "/small.txt", fs::perms::owner_read | fs::perms::group_read);
    fs::permissions(source + "/dir/noise.bin", fs::perms::owner_all);
    fs::create_hard_link(source + "/dir/noise.bin", source + "/hard-link");
    fs::create_symlink("/etc/hostname", source + "/absolute");
    fs::create_symlink("../small.txt", source + "/dir/relative");
    fs::permissions(source + "/dir/nested", fs::perms::owner_read | fs::perms::owner_exec);
    // Mostly holes: chunk-based layouts store them as holes, which are no
    // reason to call a file larger than its image corrupt.
    {
        UniqueFd sparse(::open((source + "/dir/sparse.bin").c_str(),
                               O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(sparse.valid());
        ASSERT_EQ(::pwrite(sparse.get(), "middle", 6, 2 << 20), 6);
        ASSERT_EQ(::pwrite(sparse.get(), "end", 3, (6 << 20) - 3), 3);
    }
    const std::map<std::string, std::string> expected = describeSource(source);

    const std::vector<std::vector<std::string>> layouts = {
        {}, {"-zlz4hc"}, {"-zlz4", "-Eztailpacking"}, {"-zlzma"}, {"-zzstd", "-C65536"},
        {"-zlz4hc", "-C65536"}, {"-zzstd,level=9", "-C262144"}, {"-zzstd,level=9", "-C1048576"},
        {"-zlz4hc", "-Efragments"}, {"-zlz4hc", "-Eall-fragments"}, {"-zlz4hc", "-Ededupe"},
        {"-Enoinline_data"}, {"--chunksize=8192"}, {"--chunksize=4096", "-Eforce-inode-blockmap"},
        {"--chunksize=1048576"},
    };
    for (const auto& layout : layouts) {
        std::string name;
        for (const std::string& option : layout) name += option + " ";
        SCOPED_TRACE("mkfs.erofs " + name);
        const std::string holder = imageFile(source, layout, 3 * 4096 + 5);
        OpenedImage opened;
        ASSERT_NO_FATAL_FAILURE(openWithRoot(holder, 3 * 4096 + 5, opened));
        DirectoryGuard guard;
        std::map<std::string, std::string> seen;
        describeImage(opened.image, opened.root, "", guard, 0, seen);
        EXPECT_EQ(seen, expected);
    }
    fs::permissions(source + "/dir/nested", fs::perms::owner_all);
}

TEST_F(ImageReaderTest, ImagesOpenedOneAfterAnotherNeverShareDecodedData) {
    // Two zstd images of the same shape: a file whose first part compresses
    // and whose random second part is stored as it is, at the same place in
    // both. What the reader keeps of the first image must go with it, even
    // when the second is opened at the same address.
    std::string contents[2];
    for (int image = 0; image < 2; ++image) {
        std::string body(128 << 10, 'a');
        unsigned state = 12345u + static_cast<unsigned>(image);
        for (int i = 0; i < (64 << 10); ++i) {
            state = state * 1103515245u + 12345u;
            body += static_cast<char>(state >> 16);
        }
        contents[image] = body;
        const std::string source = dir.file("tree" + std::to_string(image));
        fs::create_directories(source);
        writeFile(source + "/file", body);
        fs::rename(imageFile(source, {"-zzstd", "-C65536"}, 0), dir.file("image" + std::to_string(image)));
    }
    for (int image = 0; image < 2; ++image) {
        SCOPED_TRACE(image);
        OpenedImage opened;
        ASSERT_NO_FATAL_FAILURE(openWithRoot(dir.file("image" + std::to_string(image)), 0, opened));
        const std::vector<DirectoryEntry> entries = rootEntries(opened);
        ASSERT_EQ(entries.size(), 1u);
        ImageNode file;
        ASSERT_FALSE(readNode(opened.image, entries[0].nid, file));
        std::string read(file.size, '\0');
        for (std::uint64_t offset = 0; offset < file.size; offset += 32 << 10) {
            const std::uint64_t length = std::min<std::uint64_t>(32 << 10, file.size - offset);
            ASSERT_FALSE(readFileBytes(file, offset, read.data() + offset, length));
        }
        EXPECT_TRUE(read == contents[image]);
    }
}

TEST_F(ImageReaderTest, WhatIsNoImageIsACorruptImage) {
    const std::vector<std::string> cases = {"", std::string(4096, '\0'), std::string(9000, 'e')};
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        writeFile(dir.file("junk"), bytes);
        UniqueFd file(::open(dir.file("junk").c_str(), O_RDONLY | O_CLOEXEC));
        ImageError error;
        EXPECT_FALSE(openImage(file.get(), 0, error));
        EXPECT_EQ(error.number, EUCLEAN);
        EXPECT_EQ(error.text(), "Structure needs cleaning (no EROFS image it can read)");
    }
}

TEST_F(ImageReaderTest, ImagesThatBrokeLiberofsEndInAnError) {
    // Found by the fuzz target; each has its patch in deps/patches. Every file
    // is opened and read, and the inodes or reads that meet the broken parts
    // fail cleanly instead of crashing the process or reading past a buffer
    // (which the sanitizer build sees). The reader's own size checks now turn
    // some of these files away before liberofs reads their data; the patches
    // still guard the FUSE driver. (extent-far-into-file.erofs, the pointer
    // overflow of the extent patch, only shows under the sanitizers: it is a
    // fuzz seed.)
    const char* const kImages[] = {
        "corrupt-extent-lengths.erofs",  // a copy with a wrapped length
        "packed-inode-fragment.erofs",   // endless recursion through the packed inode
        "interlaced-short-block.erofs",  // a copy past a short stored block
    };
    for (const char* name : kImages) {
        SCOPED_TRACE(name);
        OpenedImage opened;
        ASSERT_NO_FATAL_FAILURE(
            openWithRoot(std::string(RYX_IMAGE_TEST_DATA) + "/" + name, 0, opened));
        const ImageHandle& image = opened.image;
        std::vector<std::uint64_t> pending = {opened.root.nid};
        DirectoryGuard guard;
        std::vector<int> readErrors;
        while (!pending.empty()) {
            ImageNode node;
            const std::uint64_t nid = pending.back();
            pending.pop_back();
            if (const ImageError failed = readNode(image, nid, node)) {
                readErrors.push_back(failed.number);
                continue;
            }
            if (S_ISDIR(node.mode)) {
                std::vector<DirectoryEntry> entries;
                if (guard.enter(nid, 0) || listDirectory(node, entries)) continue;
                for (const DirectoryEntry& entry : entries) pending.push_back(entry.nid);
            } else if (S_ISREG(node.mode)) {
                // In pieces, as far as 8 MiB: these images claim larger files.
                std::string piece(64 << 10, '\0');
                const std::uint64_t end = std::min<std::uint64_t>(node.size, 8 << 20);
                int result = 0;
                for (std::uint64_t offset = 0; offset < end && result == 0;) {
                    const std::uint64_t length = std::min<std::uint64_t>(piece.size(), end - offset);
                    result = readFileBytes(node, offset, piece.data(), length).number;
                    offset += length;
                }
                readErrors.push_back(result);
            }
        }
        EXPECT_NE(std::find(readErrors.begin(), readErrors.end(), EUCLEAN), readErrors.end());
    }
}

/// Little-endian fields of an image kept in memory.
std::uint64_t loadLittle(const std::string& bytes, std::size_t at, unsigned width) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        value |= std::uint64_t(static_cast<unsigned char>(bytes.at(at + i))) << (8 * i);
    }
    return value;
}

void storeLittle(std::string& bytes, std::size_t at, unsigned width, std::uint64_t value) {
    for (unsigned i = 0; i < width; ++i) bytes.at(at + i) = static_cast<char>(value >> (8 * i));
}

TEST_F(ImageReaderTest, ImageWhoseRootIsNoDirectoryDoesNotOpen) {
    const std::string source = dir.file("tree");
    fs::create_directories(source);
    writeFile(source + "/file", "text\n");
    const std::string holder = imageFile(source, {"-Eforce-inode-extended"}, 0);
    std::string bytes = readFile(holder);
    const std::size_t root =
        loadLittle(bytes, 1024 + 40, 4) * 4096 + loadLittle(bytes, 1024 + 14, 2) * 32;
    ASSERT_TRUE(S_ISDIR(loadLittle(bytes, root + 4, 2)));
    storeLittle(bytes, root + 4, 2, S_IFREG | 0644);
    writeFile(holder, bytes);

    UniqueFd file(::open(holder.c_str(), O_RDONLY | O_CLOEXEC));
    ImageError error;
    EXPECT_FALSE(openImage(file.get(), 0, error));
    EXPECT_EQ(error.text(), "Structure needs cleaning (the image root is not a directory)");
}

TEST_F(ImageReaderTest, SizesTheImageCannotHoldMakeItCorrupt) {
    // One file in extended inodes (64-bit size field), its inode then edited:
    // a larger declared size, or a chunk address past the image.
    const std::string source = dir.file("tree");
    fs::create_directories(source);
    std::string body;
    for (int line = 0; line < 3000; ++line) body += "line " + std::to_string(line) + "\n";
    writeFile(source + "/file", body);

    enum class Edit { kSize, kFirstChunkAddress };
    struct Case {
        const char* what;
        std::vector<std::string> options;
        Edit edit;
        std::uint64_t value;
        bool failsAtRead;  // the inode reads; reading its data fails
    };
    const std::uint64_t kTiB = std::uint64_t(1) << 40;
    const Case cases[] = {
        {"flat blocks past the image", {"-Enoinline_data"}, Edit::kSize, 1 << 20, false},
        {"flat blocks and an inline tail", {}, Edit::kSize, 1 << 30, false},
        {"chunk index past the image", {"--chunksize=4096"}, Edit::kSize, kTiB, false},
        {"chunk map past the image", {"--chunksize=4096", "-Eforce-inode-blockmap"},
         Edit::kSize, kTiB, false},
        {"full compressed index past the image", {"-zlz4hc", "-Elegacy-compress"}, Edit::kSize,
         kTiB, false},
        {"compact compressed index past the image", {"-zlz4hc"}, Edit::kSize, kTiB, false},
        {"fragment past the packed inode", {"-zlz4hc", "-Eall-fragments"}, Edit::kSize, 1 << 20,
         false},
        {"size past the largest file offset", {"--chunksize=1048576"}, Edit::kSize,
         ~std::uint64_t(0) - 255, false},
        {"chunk address past the image", {"--chunksize=4096"}, Edit::kFirstChunkAddress,
         0x7fffff00, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        std::vector<std::string> options = test.options;
        options.push_back("-Eforce-inode-extended");
        const std::string holder = imageFile(source, options, 0);
        std::string bytes = readFile(holder);

        // The file's inode: the only entry of the root.
        std::uint64_t nid = 0;
        {
            OpenedImage opened;
            ASSERT_NO_FATAL_FAILURE(openWithRoot(holder, 0, opened));
            const std::vector<DirectoryEntry> entries = rootEntries(opened);
            ASSERT_EQ(entries.size(), 1u);
            nid = entries[0].nid;
        }
        const std::size_t inode = loadLittle(bytes, 1024 + 40, 4) * 4096 + nid * 32;
        ASSERT_EQ(loadLittle(bytes, inode, 2) & 1, 1u) << "not an extended inode";
        ASSERT_EQ(loadLittle(bytes, inode + 2, 2), 0u) << "the inode has extended attributes";
        if (test.edit == Edit::kSize) {
            storeLittle(bytes, inode + 8, 8, test.value);
        } else {
            // Right behind the 64-byte inode: 8-byte chunk indexes (address
            // at +4) or 4-byte block map entries.
            const bool indexes = loadLittle(bytes, inode + 16, 2) & 0x20;
            storeLittle(bytes, inode + 64 + (indexes ? 4 : 0), 4, test.value);
        }
        writeFile(holder, bytes);

        OpenedImage image;
        ASSERT_NO_FATAL_FAILURE(openWithRoot(holder, 0, image));
        ImageNode node;
        const ImageError opened = readNode(image.image, nid, node);
        if (!test.failsAtRead) {
            EXPECT_EQ(opened.number, EUCLEAN) << opened.text();
            continue;
        }
        ASSERT_FALSE(opened) << opened.text();
        std::string data(node.size, '\0');
        EXPECT_EQ(readFileBytes(node, 0, data.data(), data.size()).number, EUCLEAN);
    }
}

TEST_F(ImageReaderTest, ImageWhoseFileSizeWrappedTheExtentLengthIsCorrupt) {
    // Found by the fuzz target: a chunk-based file of 2^64 - 255 bytes in an
    // image of 1887 bytes. liberofs rounded the remaining length up to a whole
    // block, which wrapped to 0, and read the same chunk index forever.
    OpenedImage opened;
    ASSERT_NO_FATAL_FAILURE(
        openWithRoot(RYX_IMAGE_TEST_DATA "/chunked-size-wraps-extent-length.erofs", 0, opened));
    const ImageHandle& image = opened.image;
    const std::vector<DirectoryEntry> entries = rootEntries(opened);
    std::vector<int> nodeErrors;
    for (const DirectoryEntry& entry : entries) {
        ImageNode node;
        nodeErrors.push_back(readNode(image, entry.nid, node).number);
    }
    EXPECT_NE(std::find(nodeErrors.begin(), nodeErrors.end(), EUCLEAN), nodeErrors.end());
}

}  // namespace
}  // namespace ryx::test
