/*
 * Turns a chunk request's text fields into checked parameters and compares them with the meta.json
 * kept in the upload's chunk folder. read_chunk_fields refuses bad values first, and chunk_share
 * relies on the size and count it has checked. meta_for writes the members that meta_conflicts and
 * meta_created_at later look up.
 */
#include "server/store/upload_fields.h"

#include "common/failure.h"
#include "protocol/protocol.h"
#include "server/names.h"
#include "server/store/chunk_files.h"
#include "server/store/folder_handle.h"

namespace velkaro {

namespace p = protocol;

const char* const CHUNK_FIELDS[6] = {p::FIELD_UPLOAD_ID,    p::FIELD_FILENAME,
                                     p::FIELD_TOTAL_CHUNKS, p::FIELD_CHUNK_INDEX,
                                     p::FIELD_FILE_SIZE,    p::FIELD_FILE_SHA256};

// A string comes back without its quotes; any other value as its JSON text, so the number 5 gives
// "5".
std::string json_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : compact_json(value);
}

Json meta_as_found(const FolderHandle& chunks) {
    std::optional<std::string> text;
    try {
        text = read_small_file(chunks, "meta.json");
    } catch (const std::exception&) {
        return Json::object();  // unreadable (or a link in its place)
    }
    return text ? parse_json_text(*text, Json::object()) : Json::object();
}

// Gives "" both when the file cannot be read and when the member is absent. The is_object test is
// needed because valid JSON may also be an array or a number.
std::string meta_created_at(const FolderHandle& chunks) {
    const Json meta = meta_as_found(chunks);
    if (!meta.is_object()) return "";
    const auto it = meta.find(p::MEMBER_CREATED_AT);
    return it == meta.end() ? "" : json_text(*it);
}

ChunkParams read_chunk_fields(const FieldLookup& field, NameRule names) {
    auto text = [&](const char* name, const char* absent) { return field(name).value_or(absent); };
    ChunkParams params;
    try {
        params.upload_id = sanitize_upload_id(text(p::FIELD_UPLOAD_ID, ""));
    } catch (const Failure&) {
        throw Refusal{400, p::ERR_INVALID_PARAMETERS};
    }
    params.filename = sanitize_filename(text(p::FIELD_FILENAME, ""), names);
    // Defaults for an absent count or index lie out of range, so they meet the specific refusals
    // below rather than the general one. An absent size becomes 0, which is accepted and skips the
    // size check.
    const auto total = parse_decimal(text(p::FIELD_TOTAL_CHUNKS, "0"));
    const auto index = parse_decimal(text(p::FIELD_CHUNK_INDEX, "-1"));
    const auto size = parse_decimal(text(p::FIELD_FILE_SIZE, "0"));
    if (!total || !index || !size || *size < 0) throw Refusal{400, p::ERR_INVALID_PARAMETERS};
    params.total_chunks = *total;
    params.chunk_index = *index;
    params.file_size = *size;
    params.file_sha256 = trim_unicode_space(text(p::FIELD_FILE_SHA256, ""));
    if (params.total_chunks <= 0) throw Refusal{400, p::ERR_INVALID_TOTAL_CHUNKS};
    if (params.chunk_index < 0 || params.chunk_index >= params.total_chunks)
        throw Refusal{400, p::ERR_INVALID_CHUNK_INDEX};
    // A declared size must be one the chunk count can cut it into (every chunk but the last
    // the same size, none empty).
    if (params.file_size > 0) {
        const std::int64_t size = params.file_size, count = params.total_chunks;
        if (count > size) throw Refusal{400, p::ERR_INVALID_PARAMETERS};
        // Smallest chunk size that needs no more than count chunks, rounded up. For 10 bytes in 4
        // chunks it is 3 (3+3+3+1), which passes; for 6 chunks it is 2, which fills only 5, so the
        // request is refused.
        const std::int64_t smallest = (size - 1) / count + 1;
        if ((size - 1) / smallest + 1 != count) throw Refusal{400, p::ERR_INVALID_PARAMETERS};
    }
    return params;
}

// The most bytes this chunk can hold, whatever chunk size the client chose. For 100 bytes in 3
// chunks, the first two may reach 99 / 2 = 49 and the last 100 - 2 * 34 = 32. Nothing when no size
// was declared.
std::optional<std::int64_t> chunk_share(const ChunkParams& params) {
    const std::int64_t size = params.file_size, count = params.total_chunks;
    if (size <= 0 || count <= 0) return std::nullopt;
    if (count == 1) return size;
    // The largest chunk size that still gives `count` chunks, for all but the last; the last
    // holds what the smallest such size leaves.
    if (params.chunk_index < count - 1) return (size - 1) / (count - 1);
    const std::int64_t smallest = (size - 1) / count + 1;
    return size - (count - 1) * smallest;
}

// A missing total reads as 0, which no checked request carries, so it conflicts. A missing digest
// reads as "" and matches a request that sent none.
bool meta_conflicts(const Json& meta, const ChunkParams& params) {
    if (!meta.is_object()) throw Failure("meta.json nao e um objeto");
    const auto filename = meta.find(p::FIELD_FILENAME);
    const bool same_name = filename != meta.end() && filename->is_string() &&
                           filename->get<std::string>() == params.filename;
    const auto total = meta.find(p::FIELD_TOTAL_CHUNKS);
    const std::int64_t stored_total = total == meta.end() ? 0 : json_as_integer(*total);
    const auto digest = meta.find(p::FIELD_FILE_SHA256);
    const std::string stored_digest = digest == meta.end() ? "" : json_text(*digest);
    return !same_name || stored_total != params.total_chunks || stored_digest != params.file_sha256;
}

// The chunk index is left out, since one meta.json serves all chunks of the upload.
Json meta_for(const ChunkParams& params, const std::string& created_at) {
    Json meta = Json::object();
    meta[p::FIELD_UPLOAD_ID] = params.upload_id;
    meta[p::FIELD_FILENAME] = params.filename;
    meta[p::FIELD_TOTAL_CHUNKS] = params.total_chunks;
    meta[p::FIELD_FILE_SIZE] = params.file_size;
    meta[p::FIELD_FILE_SHA256] = params.file_sha256;
    meta[p::MEMBER_CREATED_AT] = created_at;
    return meta;
}

}  // namespace velkaro
