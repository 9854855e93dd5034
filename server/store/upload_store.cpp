// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/upload_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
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
#include "server/store/chunk_writeback.h"
#include "server/store/finalization.h"
#include "server/store/storage_errors.h"
#include "server/store/storage_recovery.h"
#include "server/store/upload_fields.h"

namespace velkaro {

namespace fs = std::filesystem;
namespace p = protocol;

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An empty file (zero bytes, every chunk holds none): each of its chunks may be empty.
bool upload_is_empty(const Json& meta) {
    if (!meta.is_object()) return false;
    const auto it = meta.find(p::FIELD_FILE_SIZE);
    try {
        return it != meta.end() && json_as_integer(*it) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// ---- ChunkSink ----

ChunkSink::ChunkSink(std::shared_ptr<const FolderHandle> temp, std::string name, UniqueFd fd,
                     UniqueFd lock)
    : temp_(std::move(temp)),
      name_(std::move(name)),
      path_(*temp_ / name_),
      fd_(std::move(fd)),
      lock_(std::move(lock)) {}

ChunkSink::~ChunkSink() {
    if (!kept_) temp_->unlink(name_);
}

void ChunkSink::write(const char* data, size_t size) {
    if (limit_ && written_ + size > *limit_) {
        written_ += size;
        fed_.reset();
        return;
    }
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
    // Not synced (a chunk lost to a power cut costs its resend), but never vouched for unchecked.
    // The file as written is kept too, to know it again once it bears its final name.
    keep_chunk_proof(fd_.get(), path_, &file_);
    if (write_back_) start_writeback(fd_.get(), 0, 0);
    fd_.close_checked(path_);
    closed_ = true;
}

void ChunkSink::flush() {
    if (pending_.empty()) return;
    write_all(fd_.get(), pending_.data(), pending_.size(), path_);
    pending_.clear();
}

std::optional<RunningDigest> ChunkSink::fed_state(const FolderHandle& dir,
                                                  const std::string& target, std::int64_t index) {
    if (!fed_ || !closed_) return std::nullopt;
    struct stat now {};
    if (!dir.stat(target, now) || now.st_dev != file_.st_dev || now.st_ino != file_.st_ino ||
        now.st_size != file_.st_size || static_cast<std::uint64_t>(now.st_size) != written_)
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
    std::optional<FileLock> file = FileLock::take_within(
        folders().locks, upload_id, std::max(limit - spent, std::chrono::milliseconds(0)));
    if (!file) return std::nullopt;
    return Lease(std::move(*local), std::move(*file));
}

std::optional<UploadStore::Lease> UploadStore::try_lock(const std::string& upload_id) {
    return lock(upload_id, std::chrono::milliseconds(0));
}

UploadStore::Folders UploadStore::open_folders() {
    const fs::path base_dir = state_.base_dir();
    Folders out;
    auto base = std::make_shared<FolderHandle>(FolderHandle::open_path(base_dir));
    out.temp = std::make_shared<FolderHandle>(base->make("temp"));
    out.locks = std::make_shared<FolderHandle>(base->make(LOCKS_FOLDER));
    out.temp_shares_extents = shares_extents(out.temp->fd());
    out.base = std::move(base);
    folders_of_ = base_dir;
    folders_ = out;
    return out;
}

UploadStore::Folders UploadStore::folders() {
    std::lock_guard<std::mutex> hold(folders_mutex_);
    if (folders_.base && folders_of_ == state_.base_dir()) return folders_;
    return open_folders();
}

void UploadStore::open() {
    Folders folders;
    try {
        std::lock_guard<std::mutex> hold(folders_mutex_);
        folders = open_folders();
        // Recovery lists and removes files in it: through a link it would do so elsewhere.
        folders.temp->open(hidden::RECORDS_FOLDER);
    } catch (const LinkRefusal& e) {
        state_.tell(server_events::LinkRefused{e.path().string()});
        throw;
    }
    check_locks_work(*folders.locks, state_.base_dir());
    // The base folder, temp/, final/ and .travas/ may have been made by this start: their names on
    // disk before any reply counts on them. The base folder's parent may not be ours to read: its
    // sync is tried only.
    try {
        folder_syncs.sync(state_.base_dir().parent_path());
    } catch (const std::exception&) {
    }
    folder_syncs.sync(*folders.base);
    recover_storage(*this);
}

namespace {

// A private name that no other request takes at the same moment: ".chunk-" and six letters or
// digits, as mkstemp makes them, but made relative to the folder held open.
std::string private_chunk_name() {
    static constexpr char LETTERS[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string name = hidden::CHUNK_FILE_TEMPLATE;
    for (size_t i = name.size() - 6; i < name.size(); ++i)
        name[i] = LETTERS[random() % (sizeof LETTERS - 1)];
    return name;
}

}  // namespace

std::unique_ptr<ChunkSink> UploadStore::open_chunk(const ChunkParams* params) {
    const Folders where = folders();
    const std::shared_ptr<const FolderHandle>& temp = where.temp;
    for (;;) {
        // A leading dot: no cleaned upload ID starts with one, so this never names a chunk folder.
        const std::string name = private_chunk_name();
        UniqueFd fd = temp->open_file(name, O_RDWR | O_CREAT | O_EXCL);
        if (!fd) {
            if (errno == EEXIST) continue;
            throw system_failure(errno, (*temp / name).string());
        }
        UniqueFd lock(::dup(fd.get()));
        if (!lock) throw system_failure(errno, (*temp / name).string());
        // Locked before a byte is written; another server's recovery that found it in between
        // removed it, and another name is taken.
        if (!FileLock::try_lock_fd(lock.get())) continue;
        struct stat held {
        }, named{};
        if (::fstat(fd.get(), &held) != 0 || !temp->stat(name, named) || !same_file(held, named))
            continue;
        const bool write_back =
            params && write_back_on_arrival(where.temp_shares_extents, params->total_chunks,
                                            params->file_size);
        auto sink = std::make_unique<ChunkSink>(temp, name, std::move(fd), std::move(lock));
        if (write_back) sink->write_back_on_close();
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
    const Folders folders = this->folders();
    const std::string target = chunk_file_name(params.chunk_index);
    std::optional<Lease> lease = lock(params.upload_id, lock_wait);
    if (!lease) throw Refusal{503, ERR_UPLOAD_BUSY};
    // The chunk folder and meta.json, each opened and read once.
    bool made = false;
    const FolderHandle dir = folders.temp->make(params.upload_id, &made);
    const std::optional<std::string> meta_text =
        made ? std::nullopt : read_small_file(dir, "meta.json");
    const bool blank = meta_text && is_blank_text(*meta_text);
    if (meta_text && !blank) {
        // A meta that is not an object, or whose "total_chunks" is no integer, is a failure left
        // to the HTTP layer.
        if (meta_conflicts(parse_json_text(*meta_text, Json::object()), params))
            throw Refusal{409, p::ERR_META_CONFLICT};
    } else {
        // Once per upload, its data synced before it takes its name, so a power cut leaves it
        // whole or absent, never cut short. Its name (and the chunk folder's in temp/) is not
        // synced here: the finalisation syncs both before anything counts on them, and a meta.json
        // a cut took away (or left empty or zero-filled) answers as no upload, so the client sends
        // the chunks again and the first writes it anew.
        if (blank)
            state_.tell(server_events::Healed{server_events::Healed::Kind::meta_rewritten,
                                              (dir / "meta.json").string()});
        save_durably(dir, "meta.json", json_file_text(meta_for(params, iso_now())), nullptr);
    }
    // The private file is complete already; one rename gives it its final name.
    sink.folder().rename(sink.name(), dir, target);
    const std::string key = state_.chunk_dir(params.upload_id).string();
    if (auto state = sink.fed_state(dir, target, params.chunk_index))
        running_digests.store(key, std::move(*state));
    else
        running_digests.chunk_replaced(key, params.chunk_index);
    sink.keep();
    in_progress_.chunk_stored(params.upload_id, params.filename, params.chunk_index,
                              params.total_chunks);
}

// The chunk folder is listed without the upload's lock, as a snapshot: a finalisation never
// removes a chunk in place, it takes the whole folder out of temp/ in one step. A folder that was
// taken out while it was being listed answers as a folder that is gone.
StoredUploadStatus UploadStore::status(const std::string& upload_id) {
    const std::shared_ptr<const FolderHandle> temp = folders().temp;
    std::optional<FolderHandle> found;
    try {
        found = temp->open(upload_id);
    } catch (const LinkRefusal&) {
        // Nothing the server made: no upload there.
        throw Refusal{404, p::ERR_UPLOAD_NOT_FOUND};
    }
    if (!found) throw Refusal{404, p::ERR_UPLOAD_NOT_FOUND};
    const FolderHandle& dir = *found;
    struct stat listed {};
    if (::fstat(dir.fd(), &listed) != 0) throw system_failure(errno, dir.path().string());
    // An emptied meta.json (a power cut) is as good as none: the next chunk writes it again.
    const std::optional<std::string> meta_text = read_small_file(dir, "meta.json");
    if (!meta_text || is_blank_text(*meta_text)) throw Refusal{404, p::ERR_UPLOAD_NOT_FOUND};
    StoredUploadStatus out;
    out.meta = parse_json_text(*meta_text, Json::object());
    const bool empty_upload = upload_is_empty(out.meta);
    std::vector<std::int64_t> broken;

    DIR* entries = ::fdopendir(::dup(dir.fd()));
    if (!entries) throw system_failure(errno, dir.path().string());
    std::unique_ptr<DIR, int (*)(DIR*)> closer(entries, ::closedir);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(entries);
        if (!entry) {
            if (errno != 0) throw system_failure(errno, dir.path().string());
            break;
        }
        const std::string_view name = entry->d_name;
        if (name.size() < 5 || name.substr(name.size() - 5) != ".part") continue;
        const auto index = parse_decimal(name.substr(0, name.find('.')));
        // Only chunks known whole are listed: one the client skips must be there at the end.
        if (index && check_chunk(dir, std::string(name), empty_upload) == ChunkCheck::broken) {
            broken.push_back(*index);
            continue;
        }
        ++out.received_chunks;
        if (index) out.chunk_indexes.push_back(*index);
    }
    closer.reset();
    for (const std::int64_t index : broken) drop_broken_chunk(upload_id, index);
    std::sort(out.chunk_indexes.begin(), out.chunk_indexes.end());
    struct stat now {};
    if (!temp->stat(upload_id, now) || !same_file(now, listed))
        throw Refusal{404, p::ERR_UPLOAD_NOT_FOUND};
    return out;
}

bool UploadStore::has_chunk_folder(const std::string& upload_id) {
    struct stat st {};
    return folders().temp->stat(upload_id, st);
}

bool UploadStore::drop_broken_chunk(const std::string& upload_id, std::int64_t index) {
    // Under the upload's lock, checked again: a request may have just stored it anew. A lock not
    // had at once leaves it for later; it is not listed meanwhile all the same.
    std::optional<Lease> lease = try_lock(upload_id);
    if (!lease) return false;
    bool dropped = false;
    try {
        if (const auto chunks = folders().temp->open(upload_id))
            dropped = drop_broken_chunk_locked(*chunks, index);
    } catch (const LinkRefusal&) {
        // Not the server's folder: nothing of it is touched.
    }
    // Finished meanwhile: an upload without a chunk folder keeps no lock file.
    if (!has_chunk_folder(upload_id)) lease->remove_lock_file();
    return dropped;
}

bool UploadStore::drop_broken_chunk_locked(const FolderHandle& chunks, std::int64_t index) {
    const std::string name = chunk_file_name(index);
    struct stat st {};
    if (!chunks.stat(name, st) || !S_ISREG(st.st_mode)) return false;
    if (check_chunk(chunks, name, upload_is_empty(meta_as_found(chunks))) != ChunkCheck::broken)
        return false;
    if (!chunks.unlink(name) && errno != ENOENT) return false;
    running_digests.chunk_replaced(chunks.path().string(), index);
    state_.tell(server_events::Healed{server_events::Healed::Kind::chunk_dropped,
                                      (chunks / name).string()});
    return true;
}

void UploadStore::set_aside_damaged_record(const std::string& upload_id) {
    const std::shared_ptr<const FolderHandle> temp = folders().temp;
    if (!record_is_damaged(*temp, upload_id)) return;
    const fs::path kept = set_aside_record(*temp, upload_id);
    state_.tell(server_events::RecordSetAside{
        (records_dir(temp->path()) / (upload_id + hidden::RECORD_SUFFIX)).string(), kept.string()});
}

std::optional<FinishedUpload> UploadStore::result(const std::string& upload_id) {
    auto upload = recall_upload(*folders().temp, upload_id);
    if (!upload || !destination_->still_exists(upload->published())) return std::nullopt;
    return upload;
}

FinishedUpload UploadStore::finalize(const std::string& upload_id) {
    Arrival arrival;
    ::clock_gettime(CLOCK_REALTIME, &arrival.time);
    // The upload this request finds now: if another request (here or on another server) finishes
    // it while this one waits, that one's result is this one's too.
    try {
        if (const auto chunks = folders().temp->open(upload_id))
            arrival.meta_created_at = meta_created_at(*chunks);
    } catch (const LinkRefusal&) {
        // Refused and told by the finalisation itself.
    }
    std::optional<Lease> lease = lock(upload_id, lock_wait);
    if (!lease) throw Refusal{503, ERR_UPLOAD_BUSY};
    // An upload that has no chunk folder (over, or never begun) keeps no lock file either.
    try {
        FinishedUpload done = finalise_upload(*this, *lease, upload_id, arrival);
        if (!has_chunk_folder(upload_id)) lease->remove_lock_file();
        in_progress_.over(upload_id);
        return done;
    } catch (const Refusal&) {
        if (!has_chunk_folder(upload_id)) {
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
    // A link met where the server keeps its own files is told as what it is, too.
    try {
        std::rethrow_exception(failure);
    } catch (const LinkRefusal& e) {
        state_.tell(server_events::LinkRefused{e.path().string()});
    } catch (...) {
    }
    if (is_disk_full(storage->first)) return Refusal{507, p::ERR_NO_SPACE_PREFIX + storage->second};
    return Refusal{500, p::ERR_INTERNAL_PREFIX + storage->second};
}

}  // namespace velkaro
