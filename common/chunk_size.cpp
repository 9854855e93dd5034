/*
 * Turns a typed chunk size into a checked count of MiB, and such a count into bytes, both held to
 * 1..MAX_CHUNK_MB so that the multiplication cannot overflow.
 */
#include "common/chunk_size.h"

#include "common/failure.h"
#include "common/whole_number.h"

namespace velkaro {

ChunkMbText read_chunk_mb(std::string_view text) {
    ChunkMbText out;
    const WholeNumber number = read_whole_number(text);
    // A number too large to hold still counts as positive, so it is reported as too_large; with a
    // minus sign it is not_positive.
    const bool positive =
        !number.negative && (number.kind == WholeNumber::Kind::too_large ||
                             (number.kind == WholeNumber::Kind::value && number.value > 0));
    if (!positive) {
        out.problem = ChunkMbText::Problem::not_positive;
    } else if (number.kind == WholeNumber::Kind::too_large || number.value > MAX_CHUNK_MB) {
        out.problem = ChunkMbText::Problem::too_large;
    } else {
        out.chunk_mb = number.value;
    }
    return out;
}

long long chunk_bytes(long long chunk_mb) {
    if (chunk_mb < 1 || chunk_mb > MAX_CHUNK_MB) throw Failure(CHUNK_NOT_POSITIVE_MESSAGE);
    return chunk_mb * MIB;
}

}  // namespace velkaro
