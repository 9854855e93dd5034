#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

namespace velkaro {

using Json = nlohmann::ordered_json;

// Creates the folder that holds `path`, with its ancestors; an existing folder is fine.
void ensure_parent(const std::filesystem::path& path);

// The parsed file, or `fallback` when the file is missing or cannot be read or parsed. Never
// throws.
Json load_json_file(const std::filesystem::path& path, const Json& fallback);

// Writes `data` as two-space indented UTF-8 JSON, members in insertion order, no final newline.
// The text goes to a temporary file in the same folder that is then renamed over `path`, so a
// reader sees the old file or the new one, never half of one.
void save_json_file(const std::filesystem::path& path, const Json& data);

// The exact text save_json_file writes.
std::string json_file_text(const Json& data);

// Compact one-line JSON, as replies are shown inside messages. Invalid UTF-8 is replaced.
std::string compact_json(const Json& data);

}  // namespace velkaro
