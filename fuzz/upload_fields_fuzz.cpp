// libFuzzer target: the text fields of a chunk request and the meta.json they are checked against,
// read the way the chunk route reads them. Input: up to six field values separated by NUL bytes
// (a value that is exactly "\x01" stands for an absent field), then the text of meta.json.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/json_file.h"
#include "server/names.h"
#include "server/store/upload_fields.h"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

// meta.json is read from a file, as the server reads it.
const std::string& meta_path() {
    static const std::string path =
        "/tmp/velkaro-fuzz-meta-" + std::to_string(::getpid()) + ".json";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velkaro;
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::map<std::string, std::string> fields;
    size_t at = 0;
    for (const char* name : CHUNK_FIELDS) {
        const size_t end = input.find('\0', at);
        if (end == std::string::npos) break;
        const std::string value = input.substr(at, end - at);
        if (value != "\x01") fields[name] = value;
        at = end + 1;
    }
    {
        std::ofstream out(meta_path(), std::ios::binary | std::ios::trunc);
        out << input.substr(at);
    }
    const Json meta = load_json_file(meta_path(), Json::object());

    ChunkParams params;
    try {
        params = read_chunk_fields([&](const char* name) -> std::optional<std::string> {
            const auto it = fields.find(name);
            if (it == fields.end()) return std::nullopt;
            return it->second;
        });
    } catch (const Refusal& refusal) {
        require(refusal.status == 400 && !refusal.message.empty());
        return 0;
    }
    require(params.total_chunks > 0 && params.chunk_index >= 0 &&
            params.chunk_index < params.total_chunks);
    require(!params.upload_id.empty() && params.upload_id.size() <= MAX_UPLOAD_ID_CHARS);
    require(sanitize_filename(params.filename) == params.filename);

    try {
        (void)meta_conflicts(meta, params);
    } catch (const Failure&) {
        // A stored meta of the wrong shape: a failure the HTTP layer answers.
    }

    // The meta a first chunk writes agrees with that same chunk once it is read back (when the
    // digest text is UTF-8; other bytes are replaced on the way to the file).
    const Json written = meta_for(params, "2026-01-01T00:00:00");
    try {
        (void)written.dump();
    } catch (const Json::exception&) {
        return 0;
    }
    require(!meta_conflicts(Json::parse(json_file_text(written)), params));
    return 0;
}
