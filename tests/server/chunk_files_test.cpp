#include "server/store/chunk_files.h"

#include <gtest/gtest.h>

namespace velkaro {
namespace {

TEST(ChunkFiles, NamesArePaddedToEightDigits) {
    EXPECT_EQ(chunk_file_name(0), "00000000.part");
    EXPECT_EQ(chunk_file_name(3), "00000003.part");
    EXPECT_EQ(chunk_file_name(123456789), "123456789.part");
}

}  // namespace
}  // namespace velkaro
