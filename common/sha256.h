#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velkaro {

inline constexpr size_t SHA256_BLOCK_SIZE = 512 * 1024;

using HashProgress = std::function<void(std::uint64_t read_so_far, std::uint64_t total)>;
using CancelTest = std::function<bool()>;

// SHA-256 of a file as 64 lower-case hex digits, read in 512 KiB blocks. The cancel test runs
// before every read and fails with CANCEL_MESSAGE; a failure of `progress_cb` passes through.
std::string compute_sha256(const std::filesystem::path& file_path, const HashProgress& progress_cb = {},
                           const CancelTest& cancel_cb = {});

// SHA-256 of a text's bytes, lower-case hex.
std::string sha256_hex(std::string_view data);

// Incremental digest for code that already holds the bytes (the server hashes while it assembles).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t size);
    std::string hex_digest();

private:
    void* ctx_;
};

// First 40 hex digits of SHA-256("{name}|{size}|{file_hash}"): equal for equal name, size and content.
std::string stable_upload_id(const std::filesystem::path& file_path, const std::string& file_hash);

}  // namespace velkaro
