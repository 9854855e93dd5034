#pragma once

#include <filesystem>
#include <string>

namespace velkaro {

inline constexpr const char* DEFAULT_HOST = "0.0.0.0";
inline constexpr int DEFAULT_PORT = 8000;
inline constexpr long long DEFAULT_CHUNK_MB = 2;
extern const std::string DEFAULT_TOKEN;
extern const std::string DEFAULT_SERVER_URL;

// The working directory when the program started. app_dir() is safe to call from other static
// initialisers; APP_DIR and CLIENT_STATE_FILE are the same values for ordinary code.
const std::filesystem::path& app_dir();
extern const std::filesystem::path APP_DIR;
extern const std::filesystem::path CLIENT_STATE_FILE;

}  // namespace velkaro
