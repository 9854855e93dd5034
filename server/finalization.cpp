#include "server/finalization.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "common/clock.h"
#include "common/failure.h"
#include "common/format.h"
#include "common/json_file.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "protocol/protocol.h"
#include "s3/s3_client.h"
#include "server/bucket_destination.h"
#include "server/chunk_files.h"
#include "server/folder_reaper.h"
#include "server/names.h"
#include "server/replies.h"
#include "server/running_digests.h"
#include "server/server_app.h"
#include "server/server_state.h"

namespace velkaro {

namespace fs = std::filesystem;
namespace p = protocol;
using http::Reply;
using http::Request;

namespace {

// The mark a finalisation leaves in the chunk folder from the moment it starts to build the final
// file until the folder is dropped: where the file is being built, and what it must turn out to be.
constexpr const char* MARK_NAME = ".montagem.json";
constexpr const char* ASSEMBLY_TAG = ".montando-";
constexpr size_t NAME_MAX_BYTES = 255;

// A request refused (with its reply); `drop_chunks` when the chunks held cannot be
// trusted and must be sent again.
struct Refusal {
    unsigned status;
    std::string message;
    bool drop_chunks = false;
};

std::string json_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : compact_json(value);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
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

// A record's object still in the bucket with its size; a record of an object and no bucket
// configured cannot be vouched for.
ObjectCheck object_check(ServerApp& app) {
    return [&app](const FinishedUpload& upload) {
        if (!app.bucket || upload.object_url != app.bucket->url(upload.relative_path)) return false;
        return app.bucket->still_exists(upload.relative_path, upload.size);
    };
}

Reply store_failure(const std::exception& e) {
    SERVER_STATE.log(std::string("ERRO finalizando upload: ") + ERR_OBJECT_STORE_PREFIX + e.what());
    return fail(502, ERR_OBJECT_STORE_PREFIX + std::string(e.what()));
}

FinishedUpload bucket_record(const BucketDestination& bucket, const std::string& upload_id,
                             const BucketDestination::Published& published,
                             const std::string& created_at) {
    FinishedUpload record;
    record.upload_id = upload_id;
    record.relative_path = published.key;
    record.object_url = bucket.url(published.key);
    record.size = published.size;
    record.sha256 = published.sha256;
    record.meta_created_at = created_at;
    return record;
}

Reply finished_reply(const FinishedUpload& upload, const fs::path& base_dir) {
    Json body = Json::object();
    body[p::MEMBER_OK] = true;
    body[p::MEMBER_MESSAGE] = p::MSG_UPLOAD_FINALIZED;
    body[p::MEMBER_SAVED_AS] = upload.saved_as();
    body[p::MEMBER_SAVED_PATH] = upload.saved_path(base_dir).string();
    body[p::MEMBER_SIZE] = upload.size;
    body[p::MEMBER_SHA256] = upload.sha256;
    return Reply::json(200, body);
}

std::string meta_created_at(const fs::path& chunk_dir) {
    const Json meta = load_json_file(chunk_dir / "meta.json", Json::object());
    if (!meta.is_object()) return "";
    const auto it = meta.find(p::MEMBER_CREATED_AT);
    return it == meta.end() ? "" : json_text(*it);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_content_identity(const struct stat& a, const struct stat& b) {
    return same_file(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The hidden name a file is built under in its day folder: never a finished file's name, and
// one per upload, so that a finalisation that was cut off finds its own.
std::string assembly_name(const std::string& filename, const std::string& upload_id) {
    const std::string tail = ASSEMBLY_TAG + upload_id;
    const size_t room = NAME_MAX_BYTES > tail.size() + 1 ? NAME_MAX_BYTES - tail.size() - 1 : 0;
    // Appended piece by piece: GCC 12 warns (-Wrestrict) on a chain of temporaries here.
    std::string name;
    name.reserve(1 + std::min(room, filename.size()) + tail.size());
    name.push_back('.');
    name.append(filename, 0, room);
    name.append(tail);
    return name;
}

// Removes the name only while it still names that file: never someone else's file.
void unlink_if_same(const fs::path& path, const struct stat& file) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && same_file(now, file)) ::unlink(path.c_str());
}

struct Meta {
    std::string filename = "arquivo.bin";
    std::int64_t total_chunks = 0;
    std::int64_t expected_size = 0;
    std::string expected_hash;
    std::string created_at;
};

// A meta that is not an object, or whose members have the wrong kinds, is a failure left to the
// HTTP layer (plain 500).
Meta read_meta(const fs::path& meta_path) {
    const Json meta = load_json_file(meta_path, Json::object());
    if (!meta.is_object()) throw Failure("meta.json nao e um objeto");
    Meta out;
    if (auto it = meta.find(p::FIELD_FILENAME); it != meta.end()) {
        if (it->is_string())
            out.filename = sanitize_filename(it->get<std::string>());
        else if (it->is_null())
            out.filename = sanitize_filename("");
        else
            throw Failure("filename invalido em meta.json");
    }
    auto integer = [&](const char* name) {
        const auto it = meta.find(name);
        return it == meta.end() ? std::int64_t{0} : json_as_integer(*it);
    };
    out.total_chunks = integer(p::FIELD_TOTAL_CHUNKS);
    out.expected_size = integer(p::FIELD_FILE_SIZE);
    const auto digest = meta.find(p::FIELD_FILE_SHA256);
    out.expected_hash = trim_unicode_space(digest == meta.end() ? "" : json_text(*digest));
    if (const auto created = meta.find(p::MEMBER_CREATED_AT); created != meta.end())
        out.created_at = json_text(*created);
    if (out.total_chunks <= 0) throw Refusal{500, p::ERR_META_INVALID};
    return out;
}

// What the chunks add up to.
struct Digest {
    std::int64_t size = 0;
    std::string hash;
    std::uint64_t stamp = 0;  // identities of the chunk files as they were hashed
    struct stat first {};     // chunk 0 as it was hashed
};

// Where the file went.
struct Published {
    fs::path path;
    struct stat file {};
};

// One finalisation, with the upload's lock held, one step per function. Refusals and failures
// are exceptions; run() turns them into the reply, after undoing what the steps left.
class Finalisation {
  public:
    Finalisation(ServerApp& app, std::string upload_id)
        : app_(app),
          id_(std::move(upload_id)),
          base_(SERVER_STATE.base_dir()),
          temp_(SERVER_STATE.temp_dir()),
          final_(SERVER_STATE.final_dir()),
          dir_(SERVER_STATE.chunk_dir(id_)) {}

    Reply run(const struct timespec& arrival) {
        try {
            return steps(arrival);
        } catch (const Refusal& refusal) {
            if (refusal.drop_chunks) drop_chunks();
            return fail(refusal.status, refusal.message);
        } catch (const s3::StoreError& e) {
            return store_failure(e);
        }
    }

  private:
    Reply steps(const struct timespec& arrival) {
        if (!fs::exists(dir_ / "meta.json")) {
            // Waited for the finalisation that filed it: that one's result is this one's too. (A
            // file's time never runs ahead of the clock, so a record written before this request
            // arrived never passes for one written while it waited.)
            const auto done = saved_upload(base_, temp_, id_, object_check(app_));
            if (done && later(done->recorded_at, arrival)) return finished_reply(*done, base_);
            return fail(404, p::ERR_META_NOT_FOUND);
        }
        if (has_unfinished_finalisation(dir_)) {
            if (auto done = resume_finalisation(temp_, id_)) {
                drop_chunks();
                return finished_reply(*done, base_);
            }
        }
        meta_ = read_meta(dir_ / "meta.json");
        if (app_.bucket) return to_bucket(*app_.bucket);
        try {
            const Digest digest = complete_digest();
            check(digest.size, digest.hash);
            const Published published = publish(digest);
            const FinishedUpload record = remember(published, digest);
            confirm(published);
            if (!assembly_is_chunk_) ::unlink(assembly_.c_str());
            drop_chunks();
            SERVER_STATE.log("Upload finalizado | arquivo=" + record.saved_as() + " | tamanho=" +
                             format_bytes(record.size) + " | caminho=" + published.path.string());
            return finished_reply(record, base_);
        } catch (const Refusal&) {
            abandon();
            throw;
        } catch (const std::exception& e) {
            abandon();
            SERVER_STATE.log(std::string("ERRO finalizando upload: ") + e.what());
            const auto storage = storage_error(std::current_exception());
            if (storage && is_disk_full(storage->first))
                return fail(507, p::ERR_NO_SPACE_PREFIX + std::string(e.what()));
            return fail(500, p::ERR_INTERNAL_PREFIX + std::string(e.what()));
        }
    }

    // The same checks, then the chunks go to the bucket as one object. A store that fails keeps
    // the chunks and answers 502 with its words; a refusal (size, digest) drops them as above.
    Reply to_bucket(BucketDestination& bucket) {
        try {
            // A publication of this upload cut off before: completed, or cleared away now.
            auto published = bucket.follow_up(temp_, id_);
            if (!published) {
                const Digest digest = complete_digest();
                check(digest.size, digest.hash);
                std::vector<fs::path> chunks;
                chunks.reserve(static_cast<size_t>(meta_.total_chunks));
                for (std::int64_t i = 0; i < meta_.total_chunks; ++i)
                    chunks.push_back(dir_ / chunk_file_name(i));
                published =
                    bucket.publish(temp_, id_, meta_.filename, chunks, digest.size, digest.hash);
            }
            const FinishedUpload record = bucket_record(bucket, id_, *published, meta_.created_at);
            remember_upload(temp_, record);
            bucket.finish(temp_, id_, *published);
            drop_chunks();
            SERVER_STATE.log("Upload finalizado | arquivo=" + record.saved_as() + " | tamanho=" +
                             format_bytes(record.size) + " | caminho=" + record.object_url);
            return finished_reply(record, base_);
        } catch (const Refusal&) {
            throw;
        } catch (const s3::StoreError& e) {
            return store_failure(e);
        } catch (const std::exception& e) {
            SERVER_STATE.log(std::string("ERRO finalizando upload: ") + e.what());
            const auto storage = storage_error(std::current_exception());
            if (storage && is_disk_full(storage->first))
                return fail(507, p::ERR_NO_SPACE_PREFIX + std::string(e.what()));
            return fail(500, p::ERR_INTERNAL_PREFIX + std::string(e.what()));
        }
    }

    // Every chunk is looked for before any byte is read, so a missing one costs nothing; then
    // what the running digest took in while the chunks arrived in order is not hashed again, as
    // long as their files are still the ones it was fed from.
    Digest complete_digest() {
        RunningDigest fed;
        if (auto found = app_.running_digests.find(dir_.string())) fed = std::move(*found);
        if (fed.next > meta_.total_chunks) fed = RunningDigest{};
        Digest out;
        std::uint64_t fed_stamp = 0;
        for (std::int64_t i = 0; i < meta_.total_chunks; ++i) {
            const fs::path part = dir_ / chunk_file_name(i);
            struct stat st {};
            if (::stat(part.c_str(), &st) != 0) {
                if (errno != ENOENT && errno != ENOTDIR) throw system_failure(errno, part.string());
                throw Refusal{400, p::ERR_CHUNK_MISSING_PREFIX + std::to_string(i)};
            }
            if (i == 0) out.first = st;
            if (i < fed.next) fed_stamp = fold_chunk_identity(fed_stamp, i, st);
        }
        if (fed_stamp != fed.stamp) fed = RunningDigest{};

        std::unique_ptr<Sha256> digest =
            fed.digest ? std::move(fed.digest) : std::make_unique<Sha256>();
        out.stamp = fed.stamp;
        out.size = static_cast<std::int64_t>(fed.bytes);
        std::unique_ptr<char[]> block;
        for (std::int64_t i = fed.next; i < meta_.total_chunks; ++i) {
            const fs::path part = dir_ / chunk_file_name(i);
            UniqueFd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
            if (!in) throw system_failure(errno, part.string());
            ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
            read_blocks(in.get(), part, block, [&](const char* data, size_t size) {
                digest->update(data, size);
                out.size += static_cast<std::int64_t>(size);
            });
            struct stat st {};
            if (::fstat(in.get(), &st) != 0) throw system_failure(errno, part.string());
            out.stamp = fold_chunk_identity(out.stamp, i, st);
        }
        out.hash = digest->hex_digest();
        return out;
    }

    // Chunks that do not add up to what was announced cannot be trusted (a chunk torn by a power
    // loss looks like any other file): all of them go, so the next run sends them again.
    void check(std::int64_t size, const std::string& hash) const {
        if (meta_.expected_size > 0 && size != meta_.expected_size)
            throw Refusal{400,
                          p::ERR_SIZE_MISMATCH_PREFIX + std::to_string(meta_.expected_size) +
                              ", obtido=" + std::to_string(size),
                          true};
        if (!meta_.expected_hash.empty() && lower(meta_.expected_hash) != hash)
            throw Refusal{400, p::ERR_HASH_MISMATCH, true};
    }

    // The file is built where no finished file is ever looked for, put on disk, and only then
    // given its name in the day folder, by a link that never replaces anything; then the day
    // folder itself is put on disk. One chunk needs no building: it is linked as it is.
    Published publish(const Digest& digest) {
        const LocalDate today = local_date_today();
        relative_day_ = fs::path("final") / today.year / today.month / today.day;
        const fs::path day = final_ / today.year / today.month / today.day;
        std::error_code ec;
        fs::create_directories(day, ec);
        if (ec) throw system_failure(ec.value(), day.string());

        assembly_is_chunk_ = meta_.total_chunks == 1;
        assembly_ = assembly_is_chunk_ ? dir_ / chunk_file_name(0)
                                       : day / assembly_name(meta_.filename, id_);
        write_mark(day, digest);
        UniqueFd file(assembly_is_chunk_ ? open_single_chunk() : assemble(digest));
        sync_file(file.get(), assembly_);
        Published out;
        if (::fstat(file.get(), &out.file) != 0) throw system_failure(errno, assembly_.string());
        if (assembly_is_chunk_ && !same_content_identity(out.file, digest.first))
            recheck(file.get());

        out.path = link_to_unique_path(assembly_, day, meta_.filename);
        published_ = out.path;
        published_file_ = out.file;
        sync_folder(day);
        return out;
    }

    void write_mark(const fs::path& day, const Digest& digest) {
        Json mark = Json::object();
        mark["assembly"] = assembly_.string();
        mark["day"] = day.string();
        mark["relative_day"] = relative_day_.string();
        mark["size"] = digest.size;
        mark["sha256"] = digest.hash;
        save_json_file(dir_ / MARK_NAME, mark);
        marked_ = true;
    }

    int open_single_chunk() {
        const int fd = ::open(assembly_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw system_failure(errno, assembly_.string());
        return fd;
    }

    // The chunks copied in order into the hidden file, their write-back started as each lands so
    // that the sync at the end has little left to write. The chunks stay: until the file is
    // published, they are the upload.
    int assemble(const Digest& digest) {
        ::unlink(assembly_.c_str());  // a leftover of this upload only: the name holds its ID
        UniqueFd out(::open(assembly_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!out) throw system_failure(errno, assembly_.string());
        made_assembly_ = true;
        std::unique_ptr<char[]> block;
        std::uint64_t copied_stamp = 0;
        std::int64_t size = 0;
        for (std::int64_t i = 0; i < meta_.total_chunks; ++i) {
            const fs::path part = dir_ / chunk_file_name(i);
            UniqueFd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
            if (!in) throw system_failure(errno, part.string());
            const std::int64_t n = copy_file_data(in.get(), part, out.get(), assembly_, block);
            start_writeback(out.get(), static_cast<off_t>(size), static_cast<off_t>(n));
            size += n;
            struct stat st {};
            if (::fstat(in.get(), &st) != 0) throw system_failure(errno, part.string());
            copied_stamp = fold_chunk_identity(copied_stamp, i, st);
        }
        // A chunk changed after it was hashed: what was copied is what counts.
        if (copied_stamp != digest.stamp || size != digest.size) recheck(out.get());
        return out.release();
    }

    // The digest of the file as it is, checked again.
    void recheck(int fd) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        check(static_cast<std::int64_t>(fs::file_size(path)), compute_sha256(path));
    }

    FinishedUpload remember(const Published& published, const Digest& digest) {
        FinishedUpload record;
        record.upload_id = id_;
        record.relative_path = (relative_day_ / published.path.filename()).string();
        record.size = static_cast<std::int64_t>(published.file.st_size);
        record.sha256 = digest.hash;
        record.meta_created_at = meta_.created_at;
        record.device = published.file.st_dev;
        record.inode = published.file.st_ino;
        remember_upload(temp_, record);
        recorded_ = true;
        return record;
    }

    // The name given is still the file written (a folder removed or replaced meanwhile is not).
    void confirm(const Published& published) const {
        struct stat now {};
        if (::stat(published.path.c_str(), &now) != 0)
            throw system_failure(errno, published.path.string());
        if (!same_file(now, published.file) || now.st_size != published.file.st_size)
            throw Failure("o arquivo publicado foi substituido: '" + published.path.string() + "'");
    }

    // What a failed or refused finalisation leaves: nothing published, the chunks as they were.
    void abandon() {
        if (recorded_) forget_upload(temp_, id_);
        if (!published_.empty()) unlink_if_same(published_, published_file_);
        if (made_assembly_) ::unlink(assembly_.c_str());
        if (marked_) ::unlink((dir_ / MARK_NAME).c_str());
    }

    void drop_chunks() {
        app_.running_digests.forget(dir_.string());
        drop_chunk_folder(&app_.folder_reaper, base_, temp_, id_);
    }

    ServerApp& app_;
    const std::string id_;
    const fs::path base_, temp_, final_, dir_;
    Meta meta_;
    fs::path relative_day_;
    fs::path assembly_;
    bool assembly_is_chunk_ = false;
    bool marked_ = false;
    bool made_assembly_ = false;
    fs::path published_;
    struct stat published_file_ {};
    bool recorded_ = false;
};

}  // namespace

bool has_unfinished_finalisation(const fs::path& chunk_dir) {
    struct stat st {};
    return ::lstat((chunk_dir / MARK_NAME).c_str(), &st) == 0;
}

std::optional<FinishedUpload> resume_finalisation(const fs::path& temp_dir,
                                                  const std::string& upload_id) {
    const fs::path dir = temp_dir / upload_id;
    const fs::path mark_path = dir / MARK_NAME;
    const Json mark = load_json_file(mark_path, Json());
    const std::string created = meta_created_at(dir);
    auto forget_mark = [&]() -> std::optional<FinishedUpload> {
        ::unlink(mark_path.c_str());
        return std::nullopt;
    };
    if (!mark.is_object() || !mark.value("assembly", Json()).is_string() ||
        !mark.value("day", Json()).is_string())
        return forget_mark();
    const fs::path assembly = mark["assembly"].get<std::string>();
    const fs::path day = mark["day"].get<std::string>();
    const bool is_chunk = assembly.parent_path() == dir;

    struct stat st {};
    if (::lstat(assembly.c_str(), &st) != 0) {
        // Gone after the record was written: only the drop of the chunk folder was left to do.
        auto record = recall_upload(temp_dir, upload_id);
        if (record && !created.empty() && record->meta_created_at == created) return record;
        return forget_mark();
    }
    if (S_ISREG(st.st_mode) && st.st_nlink >= 2) {
        // Linked already: the finished file is the other name of it in the day folder.
        std::error_code ec;
        for (fs::directory_iterator it(day, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            struct stat other {};
            if (it->path() == assembly || ::lstat(it->path().c_str(), &other) != 0 ||
                !same_file(other, st))
                continue;
            UniqueFd file(::open(assembly.c_str(), O_RDONLY | O_CLOEXEC));
            if (!file) throw system_failure(errno, assembly.string());
            sync_file(file.get(), assembly);
            sync_folder(day);
            FinishedUpload record;
            record.upload_id = upload_id;
            record.relative_path = (fs::path(mark.value("relative_day", "")) / name).string();
            record.size = static_cast<std::int64_t>(st.st_size);
            record.sha256 = mark.value("sha256", "");
            record.meta_created_at = created;
            record.device = st.st_dev;
            record.inode = st.st_ino;
            remember_upload(temp_dir, record);
            if (!is_chunk) ::unlink(assembly.c_str());
            return recall_upload(temp_dir, upload_id);
        }
    }
    // Never published: a partial build goes, the chunks stay.
    if (!is_chunk) ::unlink(assembly.c_str());
    return forget_mark();
}

void drop_chunk_folder(FolderReaper* reaper, const fs::path& base_dir, const fs::path& temp_dir,
                       const std::string& upload_id) {
    static std::atomic<unsigned long> counter{0};
    const fs::path dir = temp_dir / upload_id;
    fs::path gone =
        temp_dir / (DROPPED_FOLDER_PREFIX + upload_id + "-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1)));
    if (std::rename(dir.c_str(), gone.c_str()) != 0) gone = dir;  // removed in place then
    std::error_code listing;
    bool emptied = true;
    for (fs::directory_iterator it(gone, listing), end; !listing && it != end;
         it.increment(listing)) {
        std::error_code ec;
        fs::remove_all(it->path(), ec);
        if (ec) emptied = false;
    }
    if (emptied && !listing && reaper)
        reaper->remove(gone, base_dir);
    else
        ::rmdir(gone.c_str());
}

std::optional<Reply> storage_failure_reply(const std::string& what, std::exception_ptr failure) {
    const auto storage = storage_error(failure);
    if (!storage) return std::nullopt;
    SERVER_STATE.log("ERRO " + what + ": " + storage->second);
    if (is_disk_full(storage->first)) return fail(507, p::ERR_NO_SPACE_PREFIX + storage->second);
    return fail(500, p::ERR_INTERNAL_PREFIX + storage->second);
}

Reply finalize_upload(ServerApp& app, Request& request) {
    std::string upload_id;
    try {
        upload_id = sanitize_upload_id(request.field(p::FIELD_UPLOAD_ID).value_or(""));
    } catch (const Failure& e) {
        return fail(400, e.what());
    }
    struct timespec arrival {};
    ::clock_gettime(CLOCK_REALTIME, &arrival);
    std::optional<UploadLocks::Hold> hold =
        app.upload_locks.try_acquire_for(upload_id, app.lock_wait);
    if (!hold) return upload_busy();
    return Finalisation(app, upload_id).run(arrival);
}

// The chunk folder is listed without the upload's lock, as a snapshot: a finalisation never
// removes a chunk in place, it takes the whole folder out of temp/ in one step. A folder that was
// taken out while it was being listed answers as a folder that is gone.
Reply upload_status(Request& request) {
    std::string upload_id;
    try {
        upload_id = sanitize_upload_id(request.query(p::FIELD_UPLOAD_ID).value_or(""));
    } catch (const Failure& e) {
        return fail(400, e.what());
    }
    const fs::path dir = SERVER_STATE.chunk_dir(upload_id);
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        if (errno == ENOENT || errno == ENOTDIR) return fail(404, p::ERR_UPLOAD_NOT_FOUND);
        throw system_failure(errno, dir.string());
    }
    struct stat listed {};
    if (::fstat(folder.get(), &listed) != 0) throw system_failure(errno, dir.string());
    if (::faccessat(folder.get(), "meta.json", F_OK, 0) != 0)
        return fail(404, p::ERR_UPLOAD_NOT_FOUND);
    const Json meta = load_json_file(dir / "meta.json", Json::object());

    std::int64_t received = 0;
    std::vector<std::int64_t> indexes;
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
        ++received;
        if (auto index = parse_decimal(name.substr(0, name.find('.')))) indexes.push_back(*index);
    }
    std::sort(indexes.begin(), indexes.end());
    struct stat now {};
    if (::stat(dir.c_str(), &now) != 0 || !same_file(now, listed))
        return fail(404, p::ERR_UPLOAD_NOT_FOUND);

    Json body = Json::object();
    body[p::MEMBER_OK] = true;
    body[p::FIELD_UPLOAD_ID] = upload_id;
    body[p::MEMBER_META] = meta;
    body[p::MEMBER_RECEIVED_CHUNKS] = received;
    body[p::MEMBER_CHUNK_INDEXES] = indexes;
    return Reply::json(200, body);
}

void recover_bucket_publications(ServerApp& app, const fs::path& base_dir,
                                 const fs::path& temp_dir) {
    if (!app.bucket) return;
    for (const std::string& id : app.bucket->unfinished(temp_dir)) {
        try {
            auto published = app.bucket->follow_up(temp_dir, id);
            if (!published) continue;
            const fs::path dir = temp_dir / id;
            remember_upload(temp_dir,
                            bucket_record(*app.bucket, id, *published, meta_created_at(dir)));
            app.bucket->finish(temp_dir, id, *published);
            if (fs::exists(dir)) drop_chunk_folder(nullptr, base_dir, temp_dir, id);
        } catch (const std::exception& e) {
            SERVER_STATE.log("ERRO recuperando envio ao armazenamento de objetos (upload_id=" + id +
                             "): " + e.what());
        }
    }
}

Reply upload_result(ServerApp& app, Request& request) {
    std::string upload_id;
    try {
        upload_id = sanitize_upload_id(request.query(p::FIELD_UPLOAD_ID).value_or(""));
    } catch (const Failure& e) {
        return fail(400, e.what());
    }
    const fs::path base = SERVER_STATE.base_dir();
    std::optional<FinishedUpload> saved;
    try {
        saved = saved_upload(base, SERVER_STATE.temp_dir(), upload_id, object_check(app));
    } catch (const s3::StoreError& e) {
        SERVER_STATE.log(std::string("ERRO consultando resultado: ") + ERR_OBJECT_STORE_PREFIX +
                         e.what());
        return fail(502, ERR_OBJECT_STORE_PREFIX + std::string(e.what()));
    }
    if (!saved) return fail(404, p::ERR_RESULT_NOT_FOUND);
    Json body = Json::object();
    body[p::MEMBER_OK] = true;
    body[p::MEMBER_SAVED_AS] = saved->saved_as();
    body[p::MEMBER_SAVED_PATH] = saved->saved_path(base).string();
    body[p::MEMBER_SIZE] = saved->size;
    body[p::MEMBER_SHA256] = saved->sha256;
    return Reply::json(200, body);
}

}  // namespace velkaro
