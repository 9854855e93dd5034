#pragma once

#include <string_view>

namespace velkaro {

// Chunk sizes are chosen in MiB and sent in bytes, which must fit a signed 64-bit count.
inline constexpr long long MIB = 1024 * 1024;
inline constexpr long long MAX_CHUNK_MB = 9223372036854775807LL / MIB;

inline constexpr const char* CHUNK_NOT_POSITIVE_MESSAGE = "Chunk deve ser inteiro maior que zero.";

// A chunk size typed by someone (already trimmed): an optional sign and decimal digits.
struct ChunkMbText {
    enum class Problem { none, not_positive, too_large };
    Problem problem = Problem::none;
    long long chunk_mb = 0;  // meaningful for Problem::none
};
ChunkMbText read_chunk_mb(std::string_view text);

// The chunk size in bytes; fails with CHUNK_NOT_POSITIVE_MESSAGE outside 1..MAX_CHUNK_MB.
long long chunk_bytes(long long chunk_mb);

}  // namespace velkaro
