#include "server/chunk_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using testing::pattern_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ChunkFiles, NamesArePaddedToEightDigits) {
    EXPECT_EQ(chunk_file_name(0), "00000000.part");
    EXPECT_EQ(chunk_file_name(3), "00000003.part");
    EXPECT_EQ(chunk_file_name(123456789), "123456789.part");
}

TEST(ChunkFiles, SizesComeBackLastFirst) {
    ChunkSizes sizes;
    for (std::int64_t s : {5, 5, 5, 2, 7, 7}) sizes.push(s);
    EXPECT_EQ(sizes.count(), 6);
    EXPECT_EQ(sizes.total(), 31);
    for (std::int64_t s : {7, 7, 2, 5, 5, 5}) EXPECT_EQ(sizes.pop(), s);
    EXPECT_EQ(sizes.count(), 0);
    EXPECT_EQ(sizes.total(), 0);
}

class Assembly : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<std::string> chunks{pattern_bytes(3000, 1), pattern_bytes(3000, 2), pattern_bytes(3000, 3),
                                    pattern_bytes(1234, 4)};
    fs::path final_path = dir / "final.bin";
    // Open for writing only, as the server creates it.
    UniqueFd out{::open(final_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};

    void SetUp() override {
        for (size_t i = 0; i < chunks.size(); ++i)
            write_file(dir / chunk_file_name(static_cast<std::int64_t>(i)), chunks[i]);
    }
    void expect_chunks_as_written() {
        for (size_t i = 0; i < chunks.size(); ++i)
            EXPECT_EQ(read_file(dir / chunk_file_name(static_cast<std::int64_t>(i))), chunks[i]) << i;
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().string().find(".uploading"), std::string::npos) << e.path();
    }
};

TEST_F(Assembly, ReleasesEachChunkOnceItIsCopied) {
    ChunkAssembly assembly(dir.path(), final_path, out.get());
    for (size_t i = 0; i < chunks.size(); ++i) {
        const struct stat st = assembly.append_next();
        EXPECT_EQ(st.st_size, static_cast<off_t>(chunks[i].size()));
        EXPECT_FALSE(fs::exists(dir / chunk_file_name(static_cast<std::int64_t>(i))));
    }
    EXPECT_EQ(assembly.chunks(), 4);
    EXPECT_EQ(assembly.size(), 10234);
    EXPECT_EQ(read_file(final_path), chunks[0] + chunks[1] + chunks[2] + chunks[3]);
}

TEST_F(Assembly, PutsTheReleasedChunksBackAsTheyWere) {
    ChunkAssembly assembly(dir.path(), final_path, out.get());
    for (int i = 0; i < 4; ++i) assembly.append_next();
    assembly.put_chunks_back();
    expect_chunks_as_written();
    EXPECT_EQ(fs::file_size(final_path), 0u);
    EXPECT_EQ(assembly.chunks(), 0);
}

TEST_F(Assembly, AFailureHalfwayCanBeUndone) {
    fs::remove(dir / chunk_file_name(2));
    ChunkAssembly assembly(dir.path(), final_path, out.get());
    assembly.append_next();
    assembly.append_next();
    EXPECT_THROW(assembly.append_next(), Failure);
    assembly.put_chunks_back();
    chunks.erase(chunks.begin() + 2, chunks.end());
    expect_chunks_as_written();
    EXPECT_TRUE(fs::exists(dir / chunk_file_name(3)));
    EXPECT_EQ(fs::file_size(final_path), 0u);
}

}  // namespace
}  // namespace velkaro
