// The flat digest of an image range: chunk sizes, the mapped and the read path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "integrity/image_digest.h"
#include "integrity/sha256.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace ryx {
namespace {

using test::writeFile;

// Both limits are inclusive: 10485760 bytes still give 64 times the base and one byte more gives
// 128 times. For a base of 4096 the three steps are 256 KiB, 512 KiB and 1 MiB.
TEST(HashChunkSizeTest, GrowsAtTenAndAHundredMebibytes) {
    struct Case {
        std::uint64_t imageSize;
        std::size_t multiple;
    };
    const Case kCases[] = {
        {0, 64},
        {10485760, 64},
        {10485761, 128},
        {104857600, 128},
        {104857601, 256},
        {std::uint64_t(1) << 40, 256},
    };
    for (std::size_t base : {std::size_t(4096), std::size_t(65536)}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::to_string(c.imageSize) + " bytes, base " + std::to_string(base));
            EXPECT_EQ(hashChunkSize(c.imageSize, base), base * c.multiple);
        }
    }
}

/// A file holding `prefix` bytes of filler and then the image bytes.
class ImageDigestTest : public ::testing::Test {
protected:
    // Leaves `descriptor` open on the new file. A test that calls this in a loop has to close it
    // and put back -1 before the next call, because TearDown sees just the last value.
    std::string writeImageFile(std::size_t prefix, const std::string& image) {
        std::string file = temp.file("bundle");
        writeFile(file, std::string(prefix, 'x') + image);
        descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        return file;
    }
    void TearDown() override {
        if (descriptor >= 0) close(descriptor);
    }
    // Hashes the bytes in a single update, so the expected value depends on neither chunk size nor
    // file offset.
    static std::string expectedDigest(const std::string& bytes) {
        Sha256 context;
        context.update(bytes.data(), bytes.size());
        Sha256Digest digest;
        context.finish(digest);
        return toHexDigest(digest);
    }
    // The bytes run 0, 16, 32, 49 and so on, so a range that starts one byte off gives another
    // digest.
    static std::string patternImage(std::size_t size) {
        std::string image(size, '\0');
        for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 131) >> 3);
        return image;
    }

    test::TempDir temp{"ryx-image-digest"};
    int descriptor = -1;
};

TEST_F(ImageDigestTest, MappedAndReadPathsAgree) {
    // A page-aligned offset can be mapped; an odd one must be read, here across
    // several chunks (the chunk is at least 256 KiB).
    const std::string image = patternImage(600 * 1024 + 13);
    for (std::size_t prefix : {std::size_t(4096), std::size_t(4097), std::size_t(1)}) {
        SCOPED_TRACE("image at offset " + std::to_string(prefix));
        // The bytes after the image lie outside the range. They would change the digest if the
        // last, partly used chunk were hashed whole.
        writeImageFile(prefix, image + "trailing bytes");
        EXPECT_EQ(imageDigestText(descriptor, prefix, image.size()), expectedDigest(image));
        close(descriptor);
        descriptor = -1;
    }
}

// The range starts exactly at the end of the file. mmap refuses a length of zero, yet the result
// must be the digest of no bytes and not the "" that stands for failure.
TEST_F(ImageDigestTest, EmptySectionHashesEmptyInput) {
    writeImageFile(4096, "");
    EXPECT_EQ(imageDigestText(descriptor, 4096, 0), expectedDigest(""));
}

TEST_F(ImageDigestTest, DescriptorOffsetIsNotMoved) {
    writeImageFile(4097, patternImage(5000));
    // 7 is neither the start of the file nor the start of the image, so a rewind or a seek to the
    // range would show.
    ASSERT_EQ(lseek(descriptor, 7, SEEK_SET), 7);
    imageDigestText(descriptor, 4097, 5000);
    EXPECT_EQ(lseek(descriptor, 0, SEEK_CUR), 7);
}

TEST_F(ImageDigestTest, RangePastEndOfFileFailsOnBothPaths) {
    for (std::size_t prefix : {std::size_t(4096), std::size_t(4099)}) {
        SCOPED_TRACE("image at offset " + std::to_string(prefix));
        writeImageFile(prefix, patternImage(10000));
        testing::internal::CaptureStderr();
        // One byte too many. On the mapped path the rest of the last page reads as zeros, so
        // without a length check a digest would come back instead of an error.
        EXPECT_EQ(imageDigestText(descriptor, prefix, 10001), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "unexpected end of RYX section\n");
        // An offset beyond the end must not overflow the range check either.
        testing::internal::CaptureStderr();
        // The offset is 2^64 - 4096. Adding 8192 wraps to 4096, which lies inside the 14096-byte
        // file, so a check on the plain sum would pass.
        EXPECT_EQ(imageDigestText(descriptor, ~std::uint64_t(0) & ~std::uint64_t(4095), 8192), "");
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        close(descriptor);
        descriptor = -1;
    }
}

TEST_F(ImageDigestTest, ReadErrorIsReported) {
    // A directory descriptor cannot be mapped and reads fail with EISDIR.
    descriptor = open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(imageDigestText(descriptor, 4096, 100), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read ryx error:Is a directory\n");
}

}  // namespace
}  // namespace ryx
