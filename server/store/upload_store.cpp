// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/upload_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/clock.h"
#include "common/failure.h"
#include "protocol/protocol.h"
#include "s3/s3_client.h"
#include "server/destination/bucket_destination.h"
#include "server/destination/folder_destination.h"
#include "server/names.h"
#include "server/server_state.h"
#include "server/store/chunk_files.h"
#include "server/store/finalization.h"
#include "server/store/storage_recovery.h"

namespace velkaro {

namespace fs = std::filesystem;
namespace p = protocol;

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_disk_full(int error_number) { return error_number == ENOSPC || error_number == EDQUOT; }

// The system's number and text of a storage failure; nothing for other failures.
std::optional<std::pair<int, std::string>> storage_error(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SystemFailure& e) {
        return std::make_pair(e.error_number(), std::string(e.what()));
    } catch (const std::system_error& e) {
        return std::make_pair(e.code().value(), std::string(e.what()));
    } catch (...) {
        return std::nullopt;
    }
}

std::string meta_created_at(const fs::path& chunk_dir) {
    const Json meta = load_json_file(chunk_dir / "meta.json", Json::object());
    if (!meta.is_object()) return "";
    const auto it = meta.find(p::MEMBER_CREATED_AT);
    if (it == meta.end()) return "";
    return it->is_string() ? it->get<std::string>() : compact_json(*it);
}

}  // namespace

// ---- ChunkSink ----

ChunkSink::ChunkSink(fs::path path, UniqueFd fd, UniqueFd lock)
    : path_(std::move(path)), fd_(std::move(fd)), lock_(std::move(lock)) {}

ChunkSink::~ChunkSink() {
    if (!kept_) ::unlink(path_.c_str());
}

void ChunkSink::write(const char* data, size_t size) {
    if (fed_) fed_->digest->update(data, size);
    written_ += size;
    // Pieces come as the connection delivers them, 16 KiB at most over TLS: small ones are
    // gathered and cost one system call per WRITE_BLOCK instead of one each.
    if (pending_.size() + size > WRITE_BLOCK) flush();
    if (pending_.empty() && size >= DIRECT_WRITE) {
        write_all(fd_.get(), data, size, path_);
    } else {
        if (pending_.capacity() == 0) pending_.reserve(WRITE_BLOCK);
        pending_.append(data, size);
    }
}

void ChunkSink::close() {
    if (!fd_) return;
    flush();
    // The file as written, to know it again once it bears its final name.
    if (::fstat(fd_.get(), &file_) != 0) throw system_failure(errno, path_.string());
    fd_.close_checked(path_);
    closed_ = true;
}

void ChunkSink::flush() {
    if (pending_.empty()) return;
    write_all(fd_.get(), pending_.data(), pending_.size(), path_);
    pending_.clear();
}

std::optional<RunningDigest> ChunkSink::fed_state(const fs::path& target, std::int64_t index) {
    if (!fed_ || !closed_) return std::nullopt;
    struct stat now {};
    if (::stat(target.c_str(), &now) != 0 || now.st_dev != file_.st_dev ||
        now.st_ino != file_.st_ino || now.st_size != file_.st_size ||
        static_cast<std::uint64_t>(now.st_size) != written_)
        return std::nullopt;
    RunningDigest state = std::move(*fed_);
    fed_.reset();
    state.next = index + 1;
    state.bytes += written_;
    state.stamp = fold_chunk_identity(state.stamp, index, now);
    return state;
}

// ---- UploadStore ----

UploadStore::UploadStore(ServerState& state)
    : state_(state), destination_(std::make_unique<FolderDestination>(state)) {}

UploadStore::~UploadStore() = default;

void UploadStore::set_destination(std::unique_ptr<Destination> destination) {
    destination_ = std::move(destination);
}

fs::path UploadStore::lock_path(const std::string& upload_id) const {
    return state_.base_dir() / LOCKS_FOLDER / upload_id;
}

std::optional<UploadStore::Lease> UploadStore::lock(const std::string& upload_id,
                                                    std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<UploadLocks::Hold> local = local_locks.try_acquire_for(upload_id, limit);
    if (!local) return std::nullopt;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const fs::path path = lock_path(upload_id);
    std::optional<FileLock> file =
        FileLock::take_within(path, std::max(limit - spent, std::chrono::milliseconds(0)));
    if (!file) return std::nullopt;
    return Lease(std::move(*local), std::move(*file));
}

std::optional<UploadStore::Lease> UploadStore::try_lock(const std::string& upload_id) {
    return lock(upload_id, std::chrono::milliseconds(0));
}

void UploadStore::open() {
    const fs::path locks = state_.base_dir() / LOCKS_FOLDER;
    std::error_code ec;
    fs::create_directories(locks, ec);
    if (ec) throw system_failure(ec.value(), locks.string());
    check_locks_work(locks, state_.base_dir());
    recover_storage(*this);
}

std::unique_ptr<ChunkSink> UploadStore::open_chunk(const ChunkParams* params) {
    const fs::path temp = state_.temp_dir();
    fs::create_directories(temp);
    for (;;) {
        // A leading dot: no cleaned upload ID starts with one, so this never names a chunk folder.
        std::string templ = (temp / ".chunk-XXXXXX").string();
        UniqueFd fd(::mkostemp(templ.data(), O_CLOEXEC));
        if (!fd) throw system_failure(errno, templ);
        UniqueFd lock(::dup(fd.get()));
        if (!lock) throw system_failure(errno, templ);
        // Locked before a byte is written; another server's recovery that found it in between
        // removed it, and another name is taken.
        if (!FileLock::try_lock_fd(lock.get())) continue;
        struct stat held {
        }, named{};
        if (::fstat(fd.get(), &held) != 0 || ::stat(templ.c_str(), &named) != 0 ||
            !same_file(held, named))
            continue;
        auto sink = std::make_unique<ChunkSink>(fs::path(templ), std::move(fd), std::move(lock));
        // Fed from a copy taken now; a copy that has gone stale by the time the chunk is stored
        // is caught by the stamp a finalisation checks.
        if (params) {
            const std::string key = state_.chunk_dir(params->upload_id).string();
            if (auto state = running_digests.continue_with(key, params->chunk_index))
                sink->feed(std::move(*state));
        }
        return sink;
    }
}

void UploadStore::store_chunk(const ChunkParams& params, ChunkSink& sink) {
    const fs::path dir = state_.chunk_dir(params.upload_id);
    const fs::path meta = dir / "meta.json";
    const fs::path target = dir / chunk_file_name(params.chunk_index);
    std::optional<Lease> lease = lock(params.upload_id, lock_wait);
    if (!lease) throw Refusal{503, ERR_UPLOAD_BUSY};
    fs::create_directories(dir);
    if (fs::exists(meta)) {
        // A meta that is not an object, or whose "total_chunks" is no integer, is a failure left
        // to the HTTP layer.
        if (meta_conflicts(load_json_file(meta, Json::object()), params))
            throw Refusal{409, p::ERR_META_CONFLICT};
    } else {
        save_json_file(meta, meta_for(params, iso_now()));
    }
    // The private file is complete already; one rename gives it its final name.
    rename_or_throw(sink.path(), target);
    if (auto state = sink.fed_state(target, params.chunk_index))
        running_digests.store(dir.string(), std::move(*state));
    else
        running_digests.chunk_replaced(dir.string(), params.chunk_index);
    sink.keep();
    in_progress_.chunk_stored(params.upload_id, params.filename, params.chunk_index,
                              params.total_chunks);
}

// The chunk folder is listed without the upload's lock, as a snapshot: a finalisation never
// removes a chunk in place, it takes the whole folder out of temp/ in one step. A folder that was
// taken out while it was being listed answers as a folder that is gone.
StoredUploadStatus UploadStore::status(const std::string& upload_id) {
    const fs::path dir = state_.chunk_dir(upload_id);
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        if (errno == ENOENT || errno == ENOTDIR) throw Refusal{404, p::ERR_UPLOAD_NOT_FOUND};
        throw system_failure(errno, dir.string());
    }
    struct stat listed {};
    if (::fstat(folder.get(), &listed) != 0) throw system_failure(errno, dir.string());
    if (::faccessat(folder.get(), "meta.json", F_OK, 0) != 0)
        throw Refusal{404, p::ERR_UPLOAD_NOT_FOUND};
    StoredUploadStatus out;
    out.meta = load_json_file(dir / "meta.json", Json::object());

    DIR* entries = ::fdopendir(::dup(folder.get()));
    if (!entries) throw system_failure(errno, dir.string());
    std::unique_ptr<DIR, int (*)(DIR*)> closer(entries, ::closedir);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(entries);
        if (!entry) {
            if (errno != 0) throw system_failure(errno, dir.string());
            break;
        }
        const std::string_view name = entry->d_name;
        if (name.size() < 5 || name.substr(name.size() - 5) != ".part") continue;
        ++out.received_chunks;
        if (auto index = parse_decimal(name.substr(0, name.find('.'))))
            out.chunk_indexes.push_back(*index);
    }
    std::sort(out.chunk_indexes.begin(), out.chunk_indexes.end());
    struct stat now {};
    if (::stat(dir.c_str(), &now) != 0 || !same_file(now, listed))
        throw Refusal{404, p::ERR_UPLOAD_NOT_FOUND};
    return out;
}

std::optional<FinishedUpload> UploadStore::result(const std::string& upload_id) {
    auto upload = recall_upload(state_.temp_dir(), upload_id);
    if (!upload || !destination_->still_exists(upload->published())) return std::nullopt;
    return upload;
}

FinishedUpload UploadStore::finalize(const std::string& upload_id) {
    Arrival arrival;
    ::clock_gettime(CLOCK_REALTIME, &arrival.time);
    // The upload this request finds now: if another request (here or on another server) finishes
    // it while this one waits, that one's result is this one's too.
    arrival.meta_created_at = meta_created_at(state_.chunk_dir(upload_id));
    std::optional<Lease> lease = lock(upload_id, lock_wait);
    if (!lease) throw Refusal{503, ERR_UPLOAD_BUSY};
    // An upload that has no chunk folder (over, or never begun) keeps no lock file either.
    const fs::path dir = state_.chunk_dir(upload_id);
    try {
        FinishedUpload done = finalise_upload(*this, *lease, upload_id, arrival);
        if (!fs::exists(dir)) lease->remove_lock_file();
        in_progress_.over(upload_id);
        return done;
    } catch (const Refusal&) {
        std::error_code ec;
        if (!fs::exists(dir, ec)) {
            lease->remove_lock_file();
            in_progress_.over(upload_id);
        }
        throw;
    }
}

std::string UploadStore::saved_path(const FinishedUpload& upload) {
    return destination_->saved_path(upload.published());
}

std::optional<Refusal> UploadStore::storage_refusal(const std::string& what,
                                                    std::exception_ptr failure) {
    // The object store's failures: its words, 502; the chunks stay.
    try {
        std::rethrow_exception(failure);
    } catch (const s3::StoreError& e) {
        const std::string message = ERR_OBJECT_STORE_PREFIX + std::string(e.what());
        state_.tell(server_events::StorageFailed{what, message});
        return Refusal{502, message};
    } catch (...) {
    }
    const auto storage = storage_error(failure);
    if (!storage) return std::nullopt;
    state_.tell(server_events::StorageFailed{what, storage->second});
    if (is_disk_full(storage->first)) return Refusal{507, p::ERR_NO_SPACE_PREFIX + storage->second};
    return Refusal{500, p::ERR_INTERNAL_PREFIX + storage->second};
}

}  // namespace velkaro
