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
    for (int line = 0; line < 20000; ++line) big += "line " + std::to_string(line) + "\n";
    writeFile(source + "/dir/nested/big.txt", big);
    std::string noise(70000, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 2654435761u >> 13);
    writeFile(source + "/dir/noise.bin", noise);
    fs::permissions(source + "/small.txt", fs::perms::owner_read | fs::perms::group_read);
    fs::permissions(source + "/dir/noise.bin", fs::perms::owner_all);
    fs::create_hard_link(source + "/dir/noise.bin", source + "/hard-link");
    fs::create_symlink("/etc/hostname", source + "/absolute");
    fs::create_symlink("../small.txt", source + "/dir/relative");
    fs::permissions(source + "/dir/nested", fs::perms::owner_read | fs::perms::owner_exec);
    const std::map<std::string, std::string> expected = describeSource(source);

    const std::vector<std::vector<std::string>> layouts = {
        {}, {"-zlz4hc"}, {"-zlz4", "-Eztailpacking"}, {"-zlzma"}, {"-zzstd", "-C65536"},
        {"-zlz4hc", "-Efragments"}, {"--chunksize=8192"},
    };
    for (const auto& layout : layouts) {
        std::string name;
        for (const std::string& option : layout) name += option + " ";
        SCOPED_TRACE("mkfs.erofs " + name);
        const std::string holder = imageFile(source, layout, 3 * 4096 + 5);
        UniqueFd file(::open(holder.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file.valid());

        ImageError error;
        const ImageHandle image = openImage(file.get(), 3 * 4096 + 5, error);
        ASSERT_TRUE(image) << error.text();
        ImageNode root;
        ASSERT_FALSE(readNode(image, imageRoot(image), root));
        ASSERT_TRUE(S_ISDIR(root.mode));
        DirectoryGuard guard;
        std::map<std::string, std::string> seen;
        describeImage(image, root, "", guard, 0, seen);
        EXPECT_EQ(seen, expected);
    }
    fs::permissions(source + "/dir/nested", fs::perms::owner_all);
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
    // is read, and the reads that meet the broken parts fail cleanly instead of
    // crashing the process or reading past a buffer (which the sanitizer build
    // sees). (extent-far-into-file.erofs, the pointer overflow
    // of the extent patch, only shows under the sanitizers: it is a fuzz seed.)
    const char* const kImages[] = {
        "corrupt-extent-lengths.erofs",  // a copy with a wrapped length
        "packed-inode-fragment.erofs",   // endless recursion through the packed inode
        "interlaced-short-block.erofs",  // a copy past a short stored block
    };
    for (const char* name : kImages) {
        SCOPED_TRACE(name);
        UniqueFd file(::open((std::string(RYX_IMAGE_TEST_DATA) + "/" + name).c_str(),
                             O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file.valid());
        ImageError error;
        const ImageHandle image = openImage(file.get(), 0, error);
        ASSERT_TRUE(image) << error.text();
        std::vector<std::uint64_t> pending = {imageRoot(image)};
        DirectoryGuard guard;
        std::vector<int> readErrors;
        while (!pending.empty()) {
            ImageNode node;
            const std::uint64_t nid = pending.back();
            pending.pop_back();
            if (readNode(image, nid, node)) continue;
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

}  // namespace
}  // namespace ryx::test
