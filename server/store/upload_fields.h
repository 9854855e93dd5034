#pragma once

// What a chunk request says about its upload: its text fields read and checked, and the
// meta.json that the first chunk of an upload leaves for the others to agree with.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json_file.h"
#include "server/names.h"
#include "server/refusal.h"

namespace velkaro {

class FolderHandle;

struct ChunkParams {
    std::string upload_id;
    std::string filename;
    std::int64_t total_chunks = 0;
    std::int64_t chunk_index = -1;
    std::int64_t file_size = 0;
    std::string file_sha256;
};

// The text fields a chunk request reads.
extern const char* const CHUNK_FIELDS[6];

// A form field by name, or nothing when the request has none of that name.
using FieldLookup = std::function<std::optional<std::string>(const char* name)>;

// The checks of the text fields, in their order; throws the Refusal of the first that fails.
// The file name is cleaned by `names`.
ChunkParams read_chunk_fields(const FieldLookup& field, NameRule names = NameRule::ascii);

// The most bytes chunk `chunk_index` may hold when the file's size is declared (above 0): a chunk
// larger than any chunk size that cuts the file into `total_chunks` pieces could make is refused.
// Nothing when no size is declared.
std::optional<std::int64_t> chunk_share(const ChunkParams& params);

// True when a stored meta disagrees with this request about the file name, the number of chunks
// or the digest. A meta that is not an object, or whose "total_chunks" is no integer, fails.
bool meta_conflicts(const Json& meta, const ChunkParams& params);

// The meta.json of an upload whose first chunk is `params`.
Json meta_for(const ChunkParams& params, const std::string& created_at);

// A member of a meta.json as text: a string as it is, anything else as compact JSON.
std::string json_text(const Json& value);

// The "created_at" that tells one chunk folder of an upload from a later one of the same ID, as
// the folder's meta.json has it; empty when there is no meta.json or no such member.
std::string meta_created_at(const FolderHandle& chunks);
// The chunk folder's meta.json as it is, for a look that must not fail: an empty object when it
// is missing, unreadable or not JSON.
Json meta_as_found(const FolderHandle& chunks);

}  // namespace velkaro
