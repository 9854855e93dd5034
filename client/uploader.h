#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/client_state.h"
#include "client/protocol_client.h"
#include "client/queue_report.h"
#include "client/tls_trust.h"
#include "client/transfer_events.h"
#include "common/json_file.h"

namespace velkaro {

// Raised by the run's checks after pause(): the run stopped with the queue and every chunk the
// server holds kept, to go on later; a kind of cancellation to whoever only tells stop from go.
class Paused : public Cancelled {};

// Digests of files already read through, kept across runs of one window so that going on after a
// pause does not read a file again whose size and modification time have not changed.
class DigestMemo {
  public:
    std::optional<std::string> find(const std::filesystem::path& path);
    void keep(const std::filesystem::path& path, const std::string& sha256);

  private:
    struct Entry {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type mtime;
        std::string sha256;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// Most transfers a run keeps in flight at once.
inline constexpr int MAX_PARALLEL = 16;

// How often and after which waits a request that failed on the way, or met a busy server, is
// sent again before its file fails.
struct RetryPolicy {
    std::vector<std::chrono::milliseconds> delays{
        std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
        std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
        std::chrono::milliseconds(8000)};
};

// Sends a queue of files, resuming each from the chunks the server holds: one after another by
// default, or up to `parallel` requests at once (several files, and several chunks of one file),
// through one scheduler either way.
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
    ~MultiFileUploader();

    // Which HTTPS servers this run accepts (see HttpSession::set_tls_trust); before the run.
    void set_tls_trust(TlsTrust trust);
    // Set before upload_files; called on the run's threads, one call at a time.
    void set_transfer_callback(TransferCallback cb);
    // Every event of the run, before the log lines and bars made from it; set before the run.
    void set_event_callback(TransferEventCallback cb) { event_cb_ = std::move(cb); }
    // Requests in flight at once, 1 to MAX_PARALLEL; before the run.
    void set_parallel(int parallel);
    void set_retry_policy(RetryPolicy policy) { retry_ = std::move(policy); }

    void log(const std::string& msg);
    // Stops the run at its next check, aborts the requests that may be aborted and ends a wait
    // before a retry at once.
    void cancel();
    bool is_cancelled() const { return cancel_requested_.load(); }
    // Stops the run once the requests in flight are answered, marking nothing cancelled or
    // failed: the run ends with Paused and a later run goes on from what the server holds.
    void pause();
    bool is_paused() const { return pause_requested_.load() && !is_cancelled(); }
    // Digests to reuse and to keep for later runs; before the run.
    void set_digest_memo(std::shared_ptr<DigestMemo> memo) { memo_ = std::move(memo); }

    // Fails with a Failure whose message says why; returns on success.
    void upload_files(const std::vector<std::string>& file_paths);

    const std::string& base_url() const { return base_url_; }
    long long chunk_size() const { return chunk_size_; }
    int parallel() const { return parallel_; }

  private:
    struct Prepared;
    struct Scheduler;

    std::unique_ptr<ProtocolClient> _client();
    void _emit(const TransferEvent& event);
    // At a cancellation check: ends the run when cancelled, saying so in the log if `announce`.
    void _check_cancel(const TransferFile& file, bool announce);
    void _report_cancel(const TransferFile& file, bool announce);
    enum class Retry { any_transient, busy_only };
    template <class Request>
    auto _with_retries(const TransferFile& file, Request&& request,
                       Retry retry = Retry::any_transient) -> decltype(request());
    void _wait_before_retry(const TransferFile& file, int attempt, const std::string& reason);
    bool _stopping() const;

    // Digest and journal record of a file.
    Prepared _prepare(const TransferFile& file);
    // What the server holds of it; false when it has the file filed already.
    bool _ask_server(Prepared& file, ProtocolClient& client);
    void _send_chunk(const Prepared& file, int fd, std::uint64_t chunk_index,
                     ProtocolClient& client);
    void _finalise(const Prepared& file, ProtocolClient& client);
    // Sends the queue with `parallel_` workers; the first one takes `first_client` if given.
    void _schedule(const std::vector<TransferFile>& files,
                   std::unique_ptr<ProtocolClient> first_client);

    std::string base_url_;
    std::string token_;
    long long chunk_size_;
    std::shared_ptr<ClientStateManager> state_;
    LogCallback log_cb_;
    QueueReport report_;
    TransferEventCallback event_cb_;
    TlsTrust tls_trust_;
    int parallel_ = 1;
    RetryPolicy retry_;
    std::uint64_t total_bytes_ = 0;
    std::atomic<std::uint64_t> settled_bytes_{0};  // sent or held by the server

    std::atomic<bool> cancel_requested_{false};
    std::atomic<bool> pause_requested_{false};
    std::shared_ptr<DigestMemo> memo_;
    std::atomic<bool> stop_{false};  // another transfer of the run failed
    std::atomic<bool> cancel_reported_{false};
    std::mutex events_mutex_;
    std::mutex wait_mutex_;
    std::condition_variable wake_;
};

}  // namespace velkaro
