#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The library's digest context (EVP_MD_CTX), named here so the header needs none of it.
struct evp_md_ctx_st;

namespace velkaro {

inline constexpr size_t SHA256_BLOCK_SIZE = 512 * 1024;

using HashProgress = std::function<void(std::uint64_t read_so_far, std::uint64_t total)>;
using CancelTest = std::function<bool()>;

// SHA-256 of a file as 64 lower-case hex digits, read in 512 KiB blocks. The cancel test runs
// before every read and fails with Cancelled; a failure of `progress_cb` passes through.
std::string compute_sha256(const std::filesystem::path& file_path,
                           const HashProgress& progress_cb = {}, const CancelTest& cancel_cb = {});

// SHA-256 of a text's bytes, lower-case hex.
std::string sha256_hex(std::string_view data);

// A SHA-256 in progress, fed as the bytes come; copies go on from the same point independently.
// Every failure of the library is raised as a Failure.
class Sha256 {
  public:
    Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&&) noexcept = default;
    Sha256& operator=(Sha256&&) noexcept = default;
    ~Sha256();

    void update(const void* data, size_t size);
    // Lower-case hex of everything fed so far; the state itself can go on being fed.
    std::string hex_digest() const;

  private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// First 40 hex digits of SHA-256("{name}|{size}|{file_hash}"): equal for equal name, size and
// content.
std::string stable_upload_id(const std::filesystem::path& file_path, const std::string& file_hash);

}  // namespace velkaro
