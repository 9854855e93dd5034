#include "client/uploader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/journal_members.h"
#include "client/parallel_count.h"
#include "common/chunk_size.h"
#include "common/clock.h"
#include "common/failure.h"
#include "common/sha256.h"
#include "common/unique_fd.h"

namespace velkaro {

namespace fs = std::filesystem;

namespace {

UniqueFd open_read_only(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw system_failure(errno, path.string());
    return fd;
}

// Tells in the run's log what happened to the journal's file (a damaged one kept aside), one
// line at a time with the run's other lines (`serial`).
void tell_journal_notices(ClientStateManager& journal, const LogCallback& log, std::mutex& serial) {
    const std::vector<std::string> notices = journal.take_notices();
    if (notices.empty()) return;
    std::lock_guard<std::mutex> guard(serial);
    for (const std::string& notice : notices) log(notice);
}

// However a run ends, the journal's changes still in memory go to its file and what happened to
// the file is told.
class JournalAtRunEnd {
  public:
    JournalAtRunEnd(ClientStateManager& journal, const LogCallback& log, std::mutex& serial)
        : journal_(journal), log_(log), serial_(serial) {}
    JournalAtRunEnd(const JournalAtRunEnd&) = delete;
    JournalAtRunEnd& operator=(const JournalAtRunEnd&) = delete;
    ~JournalAtRunEnd() {
        try {
            journal_.flush();
        } catch (const std::exception&) {
            // The run ends with its own outcome; the journal's next write takes these changes.
        }
        try {
            tell_journal_notices(journal_, log_, serial_);
        } catch (const std::exception&) {
        }
    }

  private:
    ClientStateManager& journal_;
    const LogCallback& log_;
    std::mutex& serial_;
};

// Files ahead of the oldest one still under way that may be hashed and asked about already:
// enough to keep every worker busy, few enough that the run holds little (an open file and a few
// numbers each). One worker reads the next file once the one before is filed.
std::size_t lookahead(int parallel) {
    return parallel == 1 ? 1 : static_cast<std::size_t>(parallel) * 2;
}

}  // namespace

std::optional<std::string> DigestMemo::find(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const fs::file_time_type mtime = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = entries_.find(path.string());
    if (it == entries_.end() || it->second.size != size || it->second.mtime != mtime)
        return std::nullopt;
    return it->second.sha256;
}

void DigestMemo::keep(const fs::path& path, const std::string& sha256) {
    std::error_code ec;
    Entry entry;
    entry.size = fs::file_size(path, ec);
    if (ec) return;
    entry.mtime = fs::last_write_time(path, ec);
    if (ec) return;
    entry.sha256 = sha256;
    std::lock_guard<std::mutex> guard(mutex_);
    entries_[path.string()] = std::move(entry);
}

// A file ready to send: its digest, its upload ID and the chunks the server holds already.
struct MultiFileUploader::Prepared {
    TransferFile file;
    fs::path path;
    std::string sha256;
    std::string upload_id;
    std::uint64_t total_chunks = 0;
    std::set<std::uint64_t> held;
};

MultiFileUploader::MultiFileUploader(std::string base_url, std::string token, long long chunk_mb,
                                     ClientStateManager& state_manager, LogCallback log_cb,
                                     ProgressCallback file_progress_cb,
                                     ProgressCallback overall_progress_cb)
    : MultiFileUploader(
          std::move(base_url), std::move(token), chunk_mb,
          std::shared_ptr<ClientStateManager>(std::shared_ptr<void>(), &state_manager),
          std::move(log_cb), std::move(file_progress_cb), std::move(overall_progress_cb)) {}

MultiFileUploader::MultiFileUploader(std::string base_url, std::string token, long long chunk_mb,
                                     std::shared_ptr<ClientStateManager> state_manager,
                                     LogCallback log_cb, ProgressCallback file_progress_cb,
                                     ProgressCallback overall_progress_cb)
    : base_url_(strip_trailing_slashes(std::move(base_url))),
      token_(std::move(token)),
      chunk_size_(chunk_bytes(chunk_mb)),
      state_(std::move(state_manager)),
      log_cb_(log_cb ? std::move(log_cb) : [](const std::string&) {}),
      report_(log_cb_, std::move(file_progress_cb), std::move(overall_progress_cb)) {}

MultiFileUploader::~MultiFileUploader() = default;

void MultiFileUploader::set_tls_trust(TlsTrust trust) {
    // Checked now, so a bad pin or certificate file fails before the run starts.
    check_tls_trust(trust);
    tls_trust_ = std::move(trust);
}

void MultiFileUploader::set_transfer_callback(TransferCallback cb) {
    report_.set_transfer_callback(std::move(cb));
}

void MultiFileUploader::set_parallel(int parallel) {
    if (parallel < 1 || parallel > MAX_PARALLEL) throw Failure(parallel_range_message());
    parallel_ = parallel;
}

void MultiFileUploader::log(const std::string& msg) { log_cb_(msg); }

void MultiFileUploader::cancel() {
    cancel_requested_.store(true);
    std::lock_guard<std::mutex> guard(wait_mutex_);
    wake_.notify_all();
}

void MultiFileUploader::pause() {
    pause_requested_.store(true);
    std::lock_guard<std::mutex> guard(wait_mutex_);
    wake_.notify_all();
}

bool MultiFileUploader::_stopping() const {
    return is_cancelled() || pause_requested_.load() || stop_.load();
}

std::unique_ptr<ProtocolClient> MultiFileUploader::_client() {
    auto client = std::make_unique<ProtocolClient>(base_url_, token_);
    if (!tls_trust_.empty()) client->set_tls_trust(tls_trust_);
    // A pause waits for the requests in flight; only a cancellation or a failure aborts them.
    client->set_cancel_check([this] { return is_cancelled() || stop_.load(); });
    return client;
}

void MultiFileUploader::_emit(const TransferEvent& event) {
    std::lock_guard<std::mutex> guard(events_mutex_);
    if (event_cb_) event_cb_(event);
    report_(event);
}

void MultiFileUploader::_report_cancel(const TransferFile& file, bool announce) {
    // Once per run, however many transfers notice it.
    if (!cancel_reported_.exchange(true)) _emit(event::Cancelled{file, announce});
}

void MultiFileUploader::_check_cancel(const TransferFile& file, bool announce) {
    if (is_paused()) throw Paused();
    if (!is_cancelled()) return;
    _report_cancel(file, announce);
    throw Cancelled();
}

void MultiFileUploader::_wait_before_retry(const TransferFile& file, int attempt,
                                           const std::string& reason) {
    const std::chrono::milliseconds delay = retry_.delays[static_cast<std::size_t>(attempt - 1)];
    _emit(event::Retrying{file, static_cast<double>(delay.count()) / 1000.0, attempt,
                          static_cast<int>(retry_.delays.size()), reason});
    std::unique_lock<std::mutex> lock(wait_mutex_);
    if (wake_.wait_for(lock, delay, [this] { return _stopping(); })) {
        lock.unlock();
        _check_cancel(file, true);
        throw Cancelled();  // another transfer failed; its failure ends the run
    }
}

// The one retry loop of every request of a run: a request that failed on the way or met a busy
// server goes again after the policy's waits, while the run goes on; with `Retry::busy_only`
// only a busy server is waited for.
template <class Request>
auto MultiFileUploader::_with_retries(const TransferFile& file, Request&& request, Retry retry)
    -> decltype(request()) {
    for (int attempt = 1;; ++attempt) {
        try {
            return request();
        } catch (const TransientFailure& e) {
            if (retry == Retry::busy_only && !e.answered()) throw;
            if (is_paused()) throw Paused();
            if (_stopping() || attempt > static_cast<int>(retry_.delays.size())) throw;
            _wait_before_retry(file, attempt, e.what());
        }
    }
}

MultiFileUploader::Prepared MultiFileUploader::_prepare(const TransferFile& queued) {
    Prepared out;
    out.file = queued;
    out.path = queued.path;
    out.file.size = fs::file_size(out.path);
    const TransferFile& file = out.file;

    std::optional<std::string> known;
    if (memo_) known = memo_->find(out.path);
    if (known) out.sha256 = *known;
    // A file written to while it was read keeps no digest for later runs.
    std::error_code stamp_error;
    const fs::file_time_type read_from = fs::last_write_time(out.path, stamp_error);
    _emit(event::HashStarted{queued, known.has_value()});
    try {
        if (!known)
            out.sha256 = compute_sha256(
                out.path,
                [&](std::uint64_t done, std::uint64_t total) {
                    if (_stopping()) throw Cancelled();
                    _emit(event::HashProgress{file, done, total});
                },
                [this] { return _stopping(); });
        if (!known && memo_ && !stamp_error &&
            fs::last_write_time(out.path, stamp_error) == read_from && !stamp_error)
            memo_->keep(out.path, out.sha256);
    } catch (const Cancelled&) {
        _check_cancel(file, false);
        throw;
    }
    _check_cancel(file, false);
    if (stop_) throw Cancelled();

    out.upload_id = stable_upload_id(out.path, out.sha256);
    const auto chunk_size = static_cast<std::uint64_t>(chunk_size_);
    out.total_chunks = std::max<std::uint64_t>(1, (file.size + chunk_size - 1) / chunk_size);
    state_->update_upload(out.upload_id, {{journal::FILE_PATH, out.path.string()},
                                          {journal::FILENAME, file.name},
                                          {journal::FILE_SIZE, file.size},
                                          {journal::FILE_SHA256, out.sha256},
                                          {journal::TOTAL_CHUNKS, out.total_chunks},
                                          {journal::STATUS, journal::STATUS_PREPARED},
                                          {journal::UPDATED_AT, iso_now()}});
    tell_journal_notices(*state_, log_cb_, events_mutex_);
    _emit(event::FileHashed{file, out.sha256, out.upload_id, out.total_chunks});
    return out;
}

bool MultiFileUploader::_ask_server(Prepared& out, ProtocolClient& client) {
    const TransferFile& file = out.file;
    const std::optional<UploadStatus> status =
        _with_retries(file, [&] { return client.upload_status(out.upload_id); });
    if (!status) {
        // Not in progress there; maybe finished already (a lost reply, a queue run again).
        if (const std::optional<FiledUpload> saved = _with_retries(
                file, [&] { return client.upload_result(out.upload_id, file.size, out.sha256); })) {
            state_->update_upload(out.upload_id, {{journal::STATUS, journal::STATUS_DONE},
                                                  {journal::SAVED_PATH, saved->saved_path},
                                                  {journal::UPDATED_AT, iso_now()}});
            settled_bytes_ += file.size;
            _emit(event::FileSkipped{file, saved->saved_path});
            return false;
        }
    } else {
        // The numbers are chunks at this run's chunk size; those outside the file name nothing.
        for (const std::int64_t index : status->chunk_indexes) {
            if (index >= 0 && static_cast<std::uint64_t>(index) < out.total_chunks)
                out.held.insert(static_cast<std::uint64_t>(index));
        }
    }
    _emit(event::ServerChecked{file, status.has_value(), out.held.size(), out.total_chunks});
    return true;
}

void MultiFileUploader::_send_chunk(const Prepared& prepared, int fd, std::uint64_t chunk_index,
                                    ProtocolClient& client) {
    const TransferFile& file = prepared.file;
    const auto chunk_size = static_cast<std::uint64_t>(chunk_size_);
    const std::uint64_t offset = chunk_index * chunk_size;
    ChunkRequest chunk;
    chunk.upload_id = prepared.upload_id;
    chunk.filename = file.name;
    chunk.total_chunks = prepared.total_chunks;
    chunk.chunk_index = chunk_index;
    chunk.file_size = file.size;
    chunk.file_sha256 = prepared.sha256;
    chunk.path = prepared.path;
    chunk.fd = fd;
    chunk.offset = offset;
    chunk.length = offset < file.size ? std::min(chunk_size, file.size - offset) : 0;

    std::chrono::duration<double> took;
    try {
        took = _with_retries(file, [&] { return client.send_chunk(chunk); });
    } catch (const Failure&) {
        if (is_cancelled()) _report_cancel(file, true);
        throw;
    }
    state_->update_upload(prepared.upload_id, {{journal::STATUS, journal::STATUS_SENDING},
                                               {journal::LAST_CHUNK, chunk_index},
                                               {journal::UPDATED_AT, iso_now()}});
    const std::uint64_t settled = settled_bytes_ += chunk.length;
    _emit(event::ChunkSent{file, chunk_index, prepared.total_chunks, chunk.length, took.count(),
                           total_bytes_ - std::min(total_bytes_, settled)});
}

void MultiFileUploader::_finalise(const Prepared& prepared, ProtocolClient& client) {
    const TransferFile& file = prepared.file;
    _emit(event::Finalising{file});
    const auto filed_before = [&] {
        return client.upload_result(prepared.upload_id, file.size, prepared.sha256);
    };
    // A finalisation whose reply was lost may have filed the file: ask before finalising again,
    // or the second one would file it twice or fail for want of chunks.
    bool maybe_filed = false;
    const auto finalise_once = [&]() -> std::optional<FiledUpload> {
        try {
            if (maybe_filed) {
                if (std::optional<FiledUpload> filed = filed_before()) return filed;
            }
            return client.finalize(prepared.upload_id, file.name, file.size, prepared.sha256);
        } catch (const TransientFailure& e) {
            maybe_filed = maybe_filed || !e.answered();
            throw;
        }
    };
    std::uint64_t resent = 0;
    std::optional<FiledUpload> filed;
    while (!filed) {
        try {
            filed = _with_retries(file, finalise_once);
        } catch (const TransientFailure&) {
            throw;
        } catch (const Cancelled&) {
            throw;
        } catch (const MissingChunk& missing) {
            // The server found a chunk damaged (a power cut on its side) and dropped it: that
            // chunk alone goes again, then the finalisation, in this same run.
            if (missing.index() >= prepared.total_chunks || ++resent > prepared.total_chunks) throw;
            const UniqueFd fd = open_read_only(prepared.path);
            _send_chunk(prepared, fd.get(), missing.index(), client);
        } catch (const Failure& refused) {
            // The HTTP library itself sends a request again when a kept-alive connection closes
            // before any reply; a finalisation that went through the first time is then refused
            // for want of chunks. Whether the file was filed decides, not the refusal.
            try {
                filed = filed_before();
            } catch (const Failure&) {
                throw refused;
            }
            if (!filed) throw;
        }
    }
    state_->update_upload(prepared.upload_id, {{journal::STATUS, journal::STATUS_DONE},
                                               {journal::SAVED_PATH, filed->saved_path},
                                               {journal::UPDATED_AT, iso_now()}});
    _emit(event::FileFinalised{file, filed->saved_path, filed->size_text, filed->sha256});
}

void MultiFileUploader::upload_files(const std::vector<std::string>& file_paths) {
    std::vector<TransferFile> files;
    for (const std::string& path : file_paths) {
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) files.push_back(TransferFile{0, 0, path, "", 0});
    }
    if (files.empty()) {
        const std::string message = "Nenhum arquivo valido selecionado";
        _emit(event::FileFailed{TransferFile{}, message});
        throw Failure(message, FailureKind::no_files);
    }
    total_bytes_ = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        files[i].index = i + 1;
        files[i].count = files.size();
        files[i].name = fs::path(files[i].path).filename().string();
        files[i].size = fs::file_size(files[i].path);
        total_bytes_ += files[i].size;
    }
    settled_bytes_ = 0;
    const JournalAtRunEnd journal_at_end(*state_, log_cb_, events_mutex_);
    _emit(event::QueueStarted{files.size(), total_bytes_, parallel_});
    for (const TransferFile& file : files) _emit(event::FileQueued{file});

    std::unique_ptr<ProtocolClient> client;
    try {
        client = _client();
        // One cheap request before any digest: a wrong URL or token fails now, not after the
        // first file has been read through. A busy server is waited for; nothing else is.
        _with_retries(
            TransferFile{}, [&] { return client->upload_status(PROBE_UPLOAD_ID); },
            Retry::busy_only);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        _emit(event::FileFailed{TransferFile{}, e.what()});
        throw;
    }
    // With several workers its connection would be one more than theirs: a server that takes at
    // most N connections from one address would refuse a worker. One worker goes on with it.
    if (parallel_ > 1) client.reset();
    _schedule(files, std::move(client));
    _emit(event::QueueFinished{files.size()});
}

// The run's one scheduler. This thread hashes the files in queue order, running ahead of the
// transfers by a bounded number of files; `parallel` workers, each with its own connection, take
// the oldest work there is: asking the server what it holds of a hashed file, sending a file's next
// missing chunk, or finalising a file whose chunks are all stored. One worker thus sends one file
// after another, top to bottom, in the order a plain loop would. The first failure stops every
// worker and ends the run with its message. A worker per transfer, each with its own easy handle,
// rather than one thread driving a multi handle: the requests keep their deadlines, cancel checks
// and reply limits as plain calls, and sixteen threads cost nothing beside the transfers.
struct MultiFileUploader::Scheduler {
    struct Job {
        Prepared file;
        UniqueFd fd;
        bool asking = false;                // a worker asks the server what it holds
        bool checked = false;               // the server's answer is in `file.held`
        std::uint64_t next_chunk = 0;       // first chunk not yet handed to a worker
        std::vector<std::uint64_t> passed;  // held chunks passed over and not yet told
        int in_flight = 0;
        bool finalising = false;

        // Whether a chunk is left to send, passing over those the server holds.
        bool has_chunk() {
            while (next_chunk < file.total_chunks && file.held.count(next_chunk) != 0)
                passed.push_back(next_chunk++);
            return next_chunk < file.total_chunks;
        }
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Job>> jobs;  // prepared and not yet filed, in queue order
    bool preparing_done = false;
    std::exception_ptr failure;
    TransferFile failed_file;  // the file the first failure is about, if any

    // Records the first failure and wakes everyone.
    void fail(std::exception_ptr error, const TransferFile& file, MultiFileUploader& run) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (!failure) {
                failure = error;
                failed_file = file;
            }
        }
        run.stop_ = true;
        changed.notify_all();
        std::lock_guard<std::mutex> guard(run.wait_mutex_);
        run.wake_.notify_all();
    }
};

void MultiFileUploader::_schedule(const std::vector<TransferFile>& files,
                                  std::unique_ptr<ProtocolClient> first_client) {
    Scheduler s;
    const auto worker = [this, &s](std::unique_ptr<ProtocolClient> client) {
        TransferFile current;
        try {
            if (!client) client = _client();
            for (;;) {
                std::shared_ptr<Scheduler::Job> job;
                std::uint64_t chunk = 0;
                bool ask = false;
                bool finalise = false;
                std::vector<std::uint64_t> passed;
                {
                    std::unique_lock<std::mutex> lock(s.mutex);
                    s.changed.wait(lock, [&] {
                        if (s.failure || _stopping()) return true;
                        if (s.preparing_done && s.jobs.empty()) return true;
                        for (const auto& j : s.jobs) {
                            if (!j->checked) {
                                if (!j->asking) return true;
                            } else if (j->has_chunk() || (!j->finalising && j->in_flight == 0)) {
                                return true;
                            }
                        }
                        return false;
                    });
                    if (s.failure || stop_) return;
                    for (const auto& j : s.jobs) {
                        if (!j->checked) {
                            if (j->asking) continue;
                            job = j;
                            ask = true;
                            j->asking = true;
                            break;
                        }
                        if (j->has_chunk()) {
                            job = j;
                            chunk = j->next_chunk++;
                            ++j->in_flight;
                            break;
                        }
                        if (!j->finalising && j->in_flight == 0) {
                            job = j;
                            finalise = true;
                            j->finalising = true;
                            break;
                        }
                    }
                    if (!job) return;  // the queue is done, or the run stops
                    passed.swap(job->passed);
                }
                current = job->file.file;
                // The checks a plain loop makes: before each chunk, said in the log; before
                // asking and before finalising, silent (a cancel during a finalisation is seen
                // at the next file).
                _check_cancel(current, !ask && !finalise);
                // Chunks the server holds count as done as the run passes them, in order.
                const auto chunk_size = static_cast<std::uint64_t>(chunk_size_);
                for (const std::uint64_t i : passed) {
                    const std::uint64_t bytes = std::min(chunk_size, current.size - i * chunk_size);
                    settled_bytes_ += bytes;
                    _emit(event::ChunkSkipped{current, i, job->file.total_chunks, bytes});
                }
                if (ask) {
                    const bool to_send = _ask_server(job->file, *client);
                    std::lock_guard<std::mutex> guard(s.mutex);
                    if (to_send) {
                        job->checked = true;
                    } else {
                        s.jobs.erase(std::find(s.jobs.begin(), s.jobs.end(), job));
                    }
                } else if (finalise) {
                    _finalise(job->file, *client);
                    std::lock_guard<std::mutex> guard(s.mutex);
                    s.jobs.erase(std::find(s.jobs.begin(), s.jobs.end(), job));
                } else {
                    _send_chunk(job->file, job->fd.get(), chunk, *client);
                    std::lock_guard<std::mutex> guard(s.mutex);
                    --job->in_flight;
                }
                s.changed.notify_all();
            }
        } catch (const Paused&) {
            // The others finish what they have in flight; the run ends paused below.
            s.changed.notify_all();
        } catch (...) {
            s.fail(std::current_exception(), current, *this);
        }
    };

    std::vector<std::thread> workers;
    TransferFile current;
    std::size_t prepared = 0;
    try {
        workers.emplace_back(worker, std::move(first_client));
        for (int i = 1; i < parallel_; ++i) workers.emplace_back(worker, nullptr);
        for (const TransferFile& queued : files) {
            {
                std::unique_lock<std::mutex> lock(s.mutex);
                s.changed.wait(lock, [&] {
                    return s.failure || _stopping() || s.jobs.size() < lookahead(parallel_);
                });
                // A cancel while files are under way is the workers' to tell; between files,
                // the next file's check tells it.
                if (s.failure || stop_ || is_paused() || (is_cancelled() && !s.jobs.empty())) break;
            }
            current = queued;
            _check_cancel(queued, true);
            auto job = std::make_shared<Scheduler::Job>();
            job->file = _prepare(queued);
            job->fd = open_read_only(job->file.path);
            {
                std::lock_guard<std::mutex> guard(s.mutex);
                s.jobs.push_back(std::move(job));
            }
            ++prepared;
            s.changed.notify_all();
        }
    } catch (const Paused&) {
    } catch (...) {
        s.fail(std::current_exception(), current, *this);
    }
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.preparing_done = true;
    }
    s.changed.notify_all();
    for (std::thread& t : workers) t.join();

    // A failure that came first wins over a cancellation; the cancellation over the aborted
    // requests it caused.
    if (s.failure) {
        try {
            std::rethrow_exception(s.failure);
        } catch (const Cancelled&) {
            if (!is_cancelled()) throw;
        } catch (const std::exception& e) {
            _emit(event::FileFailed{s.failed_file, e.what()});
            throw;
        }
    }
    // A cancel or a pause that came after the last file was filed changes nothing.
    if (prepared == files.size() && s.jobs.empty()) return;
    if (is_cancelled()) {
        _report_cancel(TransferFile{}, true);
        throw Cancelled();
    }
    if (is_paused()) throw Paused();
}

}  // namespace velkaro
