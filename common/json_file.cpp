#include "common/json_file.h"

#include <fstream>
#include <sstream>

#include "common/atomic_file.h"

namespace velkaro {

namespace fs = std::filesystem;

void ensure_parent(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) fs::create_directories(parent);
}

Json load_json_file(const fs::path& path, const Json& fallback) {
    try {
        std::error_code ec;
        if (!fs::exists(path, ec)) return fallback;
        std::ifstream in(path, std::ios::binary);
        if (!in) return fallback;
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) return fallback;
        // The parser rejects bytes that are not UTF-8 inside strings; outside them they are
        // syntax errors anyway, so a damaged file always falls back.
        Json parsed = Json::parse(text.str(), nullptr, false);
        if (parsed.is_discarded()) return fallback;
        return parsed;
    } catch (...) {
        return fallback;
    }
}

std::string json_file_text(const Json& data) {
    return data.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string compact_json(const Json& data) {
    return data.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void save_json_file(const fs::path& path, const Json& data) {
    ensure_parent(path);
    const std::string text = json_file_text(data);

    replace_file(path, text);
}

}  // namespace velkaro
