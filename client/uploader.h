#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_state.h"
#include "client/http_session.h"
#include "common/json_file.h"

namespace velkaro {

using LogCallback = std::function<void(const std::string& msg)>;
using ProgressCallback = std::function<void(double pct, const std::string& text)>;
// After each chunk that went over the wire: its size, how long its request took, and the bytes of
// the queue that the server does not hold yet.
using TransferCallback =
    std::function<void(std::uint64_t chunk_bytes, double seconds, std::uint64_t bytes_left)>;

// Share of a file's part of the overall bar that its digest pass stands for, as on the file bar.
inline constexpr double HASH_SHARE = 0.15;

// Sends a queue of files, one after another, resuming each from the chunks the server holds.
// One uploader serves one run; upload_files runs on a worker, cancel() on any thread.
class MultiFileUploader {
  public:
    // The uploader shares the journal: a run goes on using it after its window is gone.
    MultiFileUploader(std::string base_url, std::string token, long long chunk_mb,
                      std::shared_ptr<ClientStateManager> state_manager, LogCallback log_cb = {},
                      ProgressCallback file_progress_cb = {},
                      ProgressCallback overall_progress_cb = {});
    // For callers that keep the journal alive longer than the uploader and every run of it.
    MultiFileUploader(std::string base_url, std::string token, long long chunk_mb,
                      ClientStateManager& state_manager, LogCallback log_cb = {},
                      ProgressCallback file_progress_cb = {},
                      ProgressCallback overall_progress_cb = {});

    // Which HTTPS servers this run accepts (see HttpSession::set_tls_trust); before the run.
    void set_tls_trust(TlsTrust trust) { session_.set_tls_trust(std::move(trust)); }
    // Set before upload_files; called on the worker.
    void set_transfer_callback(TransferCallback cb) { transfer_cb_ = std::move(cb); }

    void log(const std::string& msg);
    void cancel() { cancel_requested_.store(true); }
    bool is_cancelled() const { return cancel_requested_.load(); }

    // The /upload_status reply, or nothing when the server answers 404.
    std::optional<Json> get_server_status(const std::string& upload_id);

    // Where the server filed this file in an earlier run: its /upload_result reply when that names
    // a file of this size and SHA-256, nothing otherwise (an older server has no such route).
    std::optional<Json> get_saved_upload(const std::string& upload_id, std::uint64_t file_size,
                                         const std::string& file_hash);

    // Fails with a Failure whose message says why; returns on success.
    void upload_files(const std::vector<std::string>& file_paths);

    const std::string& base_url() const { return base_url_; }
    long long chunk_size() const { return chunk_size_; }

  private:
    HttpFields _headers() const;

    std::string base_url_;
    std::string token_;
    long long chunk_size_;
    std::shared_ptr<ClientStateManager> state_;
    LogCallback log_cb_;
    ProgressCallback file_progress_cb_;
    ProgressCallback overall_progress_cb_;
    TransferCallback transfer_cb_;
    std::atomic<bool> cancel_requested_{false};
    HttpSession session_;
};

}  // namespace velkaro
