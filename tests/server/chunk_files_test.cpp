#include "server/store/chunk_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <cstdint>

#include "common/unique_fd.h"
#include "server/store/chunk_writeback.h"
#include "tests/support/temp_dir.h"

namespace velkaro {
namespace {

TEST(ChunkFiles, NamesArePaddedToEightDigits) {
    EXPECT_EQ(chunk_file_name(0), "00000000.part");
    EXPECT_EQ(chunk_file_name(3), "00000003.part");
    EXPECT_EQ(chunk_file_name(123456789), "123456789.part");
}

// Early write-back where the finalisation's copy shares extents, or where the upload is too big
// to stay in the page cache; never for one chunk, which is not copied at all.
TEST(ChunkFiles, WriteBackOnArrivalForSharedExtentsOrUploadsTooBigToStayCached) {
    constexpr std::int64_t MIB = 1024 * 1024;
    constexpr std::int64_t HUGE_FILE = std::int64_t{1} << 50;  // more than any machine's memory
    const struct {
        bool extents_shared;
        std::int64_t total_chunks;
        std::int64_t file_size;
        bool expected;
    } cases[] = {
        {false, 1, 4096, false},     {true, 1, 4096, false},       {false, 1, HUGE_FILE, false},
        {false, 2, HUGE_FILE, true}, {false, 64, 64 * MIB, false}, {true, 64, 64 * MIB, true},
        {true, 2, 10, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(write_back_on_arrival(c.extents_shared, c.total_chunks, c.file_size), c.expected)
            << c.extents_shared << ", " << c.total_chunks << " chunks, " << c.file_size << " bytes";

    // The file system's own answer, as the kernel names it.
    testing::TempDir dir;
    UniqueFd fd(::open((dir / "chunk").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    struct statfs fs {};
    ASSERT_EQ(::fstatfs(fd.get(), &fs), 0);
    EXPECT_EQ(shares_extents(fd.get()), fs.f_type == 0x58465342 || fs.f_type == 0x9123683e);
}

}  // namespace
}  // namespace velkaro
