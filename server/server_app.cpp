#include "server/server_app.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <variant>

#include "common/clock.h"
#include "common/failure.h"
#include "common/format.h"
#include "common/sha256.h"
#include "protocol/protocol.h"
#include "server/chunk_files.h"
#include "server/names.h"
#include "server/running_digests.h"
#include "server/server_state.h"
#include "server/upload_fields.h"

namespace velkaro {

namespace fs = std::filesystem;
namespace p = protocol;
using http::Reply;
using http::Request;

namespace {

// Another request of the same upload held it for longer than a request waits.
constexpr const char* ERR_UPLOAD_BUSY = "Upload ocupado por outra requisicao; tente novamente";

// A reply never tells where the server keeps its files: a path under an absolute base folder is
// given relative to it (the log keeps the whole path, for the operator).
std::string without_base_dir(std::string message) {
    const std::string base = SERVER_STATE.base_dir().string();
    if (base.size() < 2 || base.front() != '/') return message;
    const std::string prefix = base.back() == '/' ? base : base + "/";
    for (size_t at = message.find(prefix); at != std::string::npos; at = message.find(prefix, at))
        message.erase(at, prefix.size());
    return message;
}

Reply fail(unsigned status, const std::string& message) {
    Json body = Json::object();
    body[p::MEMBER_OK] = false;
    body[p::MEMBER_ERROR] = without_base_dir(message);
    return Reply::json(status, body);
}

// Constant-time equality: both sides are hashed first, so neither the content nor the length of
// the configured token shows in the time a refusal takes.
bool token_matches(const std::string& given, const std::string& expected) {
    const std::string a = sha256_hex(given);
    const std::string b = sha256_hex(expected);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0 && given.size() == expected.size();
}

std::optional<Reply> require_token(ServerApp& app, Request& request) {
    if (token_matches(request.header(p::TOKEN_HEADER), SERVER_STATE.token())) return std::nullopt;
    // Only a route's method and path get this far, so no text of the peer's own goes into the line.
    if (auto line = app.refusal_log.refused(request.peer_address(), request.method() + " " + request.path()))
        SERVER_STATE.log(*line);
    return fail(401, p::ERR_UNAUTHORIZED);
}

// ---- /upload_chunk ----

// The checks of the text fields, in their order; a reply when one fails.
std::variant<ChunkParams, Reply> check_chunk_fields(const Request& request) {
    auto checked = velkaro::read_chunk_fields([&](const char* name) { return request.field(name); });
    if (auto* refusal = std::get_if<FieldRefusal>(&checked)) return fail(refusal->status, refusal->message);
    return std::get<ChunkParams>(std::move(checked));
}

std::string json_text(const Json& value) { return value.is_string() ? value.get<std::string>() : compact_json(value); }

// With the upload's lock held: true when a stored meta.json disagrees with this request. A meta
// that is not an object, or whose "total_chunks" is no integer, is a failure left to the HTTP layer.
bool meta_conflicts(const fs::path& meta_path, const ChunkParams& params) {
    return velkaro::meta_conflicts(load_json_file(meta_path, Json::object()), params);
}

void write_meta(const fs::path& meta_path, const ChunkParams& params) {
    save_json_file(meta_path, meta_for(params, iso_now()));
}

// The bytes of the "chunk" part on their way to disk: always into a private file under temp/,
// so that a body however slow holds no lock; the upload's lock is taken only once the body is in,
// to check meta.json and give the file its final name. Unless kept, the file is removed when the
// request ends. When the chunk is the next one of its upload's running digest, its bytes feed a
// copy of it on the way, while they are at hand.
class ChunkSink : public http::FileSink {
public:
    ChunkSink(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~ChunkSink() override {
        if (!kept_) ::unlink(path_.c_str());
    }

    void write(const char* data, size_t size) override {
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
    void close() override {
        if (!fd_) return;
        flush();
        // The file as written, to know it again once it bears its final name.
        if (::fstat(fd_.get(), &file_) != 0) throw system_failure(errno, path_.string());
        fd_.close_checked(path_);
        closed_ = true;
    }

    const fs::path& path() const { return path_; }
    void feed(RunningDigest state) { fed_ = std::move(state); }
    // The running digest with this chunk in it, once the chunk's file is at `target`.
    std::optional<RunningDigest> fed_state(const fs::path& target, std::int64_t index) {
        if (!fed_ || !closed_) return std::nullopt;
        struct stat now {};
        if (::stat(target.c_str(), &now) != 0 || now.st_dev != file_.st_dev || now.st_ino != file_.st_ino ||
            now.st_size != file_.st_size || static_cast<std::uint64_t>(now.st_size) != written_)
            return std::nullopt;
        RunningDigest state = std::move(*fed_);
        fed_.reset();
        state.next = index + 1;
        state.bytes += written_;
        state.stamp = fold_chunk_identity(state.stamp, index, now);
        return state;
    }
    void keep() { kept_ = true; }

private:
    static constexpr size_t WRITE_BLOCK = 256 * 1024;
    static constexpr size_t DIRECT_WRITE = 32 * 1024;

    void flush() {
        if (pending_.empty()) return;
        write_all(fd_.get(), pending_.data(), pending_.size(), path_);
        pending_.clear();
    }

    fs::path path_;
    UniqueFd fd_;
    std::string pending_;
    bool kept_ = false;
    std::optional<RunningDigest> fed_;
    std::uint64_t written_ = 0;
    bool closed_ = false;
    struct stat file_ {};
};

std::unique_ptr<http::FileSink> open_chunk_part(ServerApp& app, Request& request, const http::FilePartInfo& part) {
    if (part.field != p::FIELD_CHUNK) return nullptr;
    const bool fields_first = std::all_of(std::begin(CHUNK_FIELDS), std::end(CHUNK_FIELDS),
                                          [&](const char* name) { return request.field(name).has_value(); });
    std::optional<ChunkParams> params;
    if (fields_first) {
        // Fields that fail their checks refuse the request before any chunk byte is stored.
        auto checked = check_chunk_fields(request);
        if (auto* refusal = std::get_if<Reply>(&checked)) {
            request.refuse(std::move(*refusal));
            return nullptr;
        }
        params = std::get<ChunkParams>(std::move(checked));
    }
    const fs::path temp = SERVER_STATE.temp_dir();
    fs::create_directories(temp);
    // A leading dot: no cleaned upload ID starts with one, so this never names a chunk folder.
    std::string templ = (temp / ".chunk-XXXXXX").string();
    const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) throw system_failure(errno, templ);
    auto sink = std::make_unique<ChunkSink>(fs::path(templ), fd);
    // Fed from a copy taken now; a copy that has gone stale by the time the chunk is stored is
    // caught by the stamp a finalisation checks.
    if (params) {
        const std::string key = SERVER_STATE.chunk_dir(params->upload_id).string();
        if (auto state = app.running_digests.continue_with(key, params->chunk_index)) sink->feed(std::move(*state));
    }
    return sink;
}

Reply upload_busy() { return fail(503, ERR_UPLOAD_BUSY); }

// A chunk got its final name (the upload's lock held): the running digest goes on with it, or
// forgets what it can no longer vouch for.
void note_stored_chunk(RunningDigests& digests, const fs::path& dir, const fs::path& target, std::int64_t index,
                       ChunkSink& sink) {
    if (auto state = sink.fed_state(target, index))
        digests.store(dir.string(), std::move(*state));
    else
        digests.chunk_replaced(dir.string(), index);
}

Reply upload_chunk(ServerApp& app, Request& request) {
    auto checked = check_chunk_fields(request);
    if (auto* refusal = std::get_if<Reply>(&checked)) return std::move(*refusal);
    const ChunkParams& params = std::get<ChunkParams>(checked);
    auto* sink = static_cast<ChunkSink*>(request.file(p::FIELD_CHUNK));
    if (!sink) return fail(400, p::ERR_CHUNK_NOT_SENT);

    const fs::path dir = SERVER_STATE.chunk_dir(params.upload_id);
    const fs::path meta = dir / "meta.json";
    const fs::path target = dir / chunk_file_name(params.chunk_index);
    std::optional<UploadLocks::Hold> hold = app.upload_locks.try_acquire_for(params.upload_id, app.lock_wait);
    if (!hold) return upload_busy();
    fs::create_directories(dir);
    if (fs::exists(meta)) {
        if (meta_conflicts(meta, params)) return fail(409, p::ERR_META_CONFLICT);
    } else {
        write_meta(meta, params);
    }
    // The private file is complete already; one rename gives it its final name.
    rename_or_throw(sink->path(), target);
    note_stored_chunk(app.running_digests, dir, target, params.chunk_index, *sink);
    sink->keep();
    hold.reset();
    SERVER_STATE.log("Chunk recebido | upload_id=" + params.upload_id + " | arquivo=" + params.filename +
                     " | parte=" + std::to_string(params.chunk_index + 1) + "/" +
                     std::to_string(params.total_chunks));
    Json body = Json::object();
    body[p::MEMBER_OK] = true;
    body[p::MEMBER_MESSAGE] = p::MSG_CHUNK_RECEIVED;
    body[p::FIELD_UPLOAD_ID] = params.upload_id;
    body[p::FIELD_CHUNK_INDEX] = params.chunk_index;
    return Reply::json(200, body);
}

// ---- /upload_status ----

Reply upload_status(Request& request) {
    std::string upload_id;
    try {
        upload_id = sanitize_upload_id(request.query(p::FIELD_UPLOAD_ID).value_or(""));
    } catch (const Failure& e) {
        return fail(400, e.what());
    }
    const fs::path dir = SERVER_STATE.chunk_dir(upload_id);
    const fs::path meta_path = dir / "meta.json";
    if (!fs::exists(dir) || !fs::exists(meta_path)) return fail(404, p::ERR_UPLOAD_NOT_FOUND);
    const Json meta = load_json_file(meta_path, Json::object());

    std::int64_t received = 0;
    std::vector<std::int64_t> indexes;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".part") != 0) continue;
        ++received;
        if (auto index = parse_decimal(std::string_view(name).substr(0, name.find('.'))))
            indexes.push_back(*index);
    }
    std::sort(indexes.begin(), indexes.end());

    Json body = Json::object();
    body[p::MEMBER_OK] = true;
    body[p::FIELD_UPLOAD_ID] = upload_id;
    body[p::MEMBER_META] = meta;
    body[p::MEMBER_RECEIVED_CHUNKS] = received;
    body[p::MEMBER_CHUNK_INDEXES] = indexes;
    return Reply::json(200, body);
}

// ---- /finalize_upload ----

struct FinalizeFailure {
    unsigned status;
    std::string message;
};

bool same_content_identity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

Reply finalize_upload(ServerApp& app, Request& request) {
    std::string upload_id;
    try {
        upload_id = sanitize_upload_id(request.field(p::FIELD_UPLOAD_ID).value_or(""));
    } catch (const Failure& e) {
        return fail(400, e.what());
    }
    std::optional<UploadLocks::Hold> waited = app.upload_locks.try_acquire_for(upload_id, app.lock_wait);
    if (!waited) return upload_busy();
    UploadLocks::Hold hold = std::move(*waited);
    const fs::path dir = SERVER_STATE.chunk_dir(upload_id);
    const fs::path meta_path = dir / "meta.json";
    if (!fs::exists(meta_path)) return fail(404, p::ERR_META_NOT_FOUND);

    // A meta that is not an object, or whose members have the wrong kinds, is a failure left to
    // the HTTP layer (plain 500).
    const Json meta = load_json_file(meta_path, Json::object());
    if (!meta.is_object()) throw Failure("meta.json nao e um objeto");
    std::string filename = "arquivo.bin";
    if (auto it = meta.find(p::FIELD_FILENAME); it != meta.end()) {
        if (it->is_string())
            filename = sanitize_filename(it->get<std::string>());
        else if (it->is_null())
            filename = sanitize_filename("");
        else
            throw Failure("filename invalido em meta.json");
    }
    auto integer = [&](const char* name) {
        const auto it = meta.find(name);
        return it == meta.end() ? std::int64_t{0} : json_as_integer(*it);
    };
    const std::int64_t total_chunks = integer(p::FIELD_TOTAL_CHUNKS);
    const std::int64_t expected_size = integer(p::FIELD_FILE_SIZE);
    const auto digest_it = meta.find(p::FIELD_FILE_SHA256);
    const std::string expected_hash = trim_unicode_space(digest_it == meta.end() ? "" : json_text(*digest_it));
    if (total_chunks <= 0) return fail(500, p::ERR_META_INVALID);

    const LocalDate today = local_date_today();
    const fs::path day_dir = SERVER_STATE.final_dir() / today.year / today.month / today.day;
    fs::create_directories(day_dir);

    auto check = [&](std::int64_t size, const std::string& hash) -> std::optional<FinalizeFailure> {
        if (expected_size > 0 && size != expected_size)
            return FinalizeFailure{400, p::ERR_SIZE_MISMATCH_PREFIX + std::to_string(expected_size) +
                                            ", obtido=" + std::to_string(size)};
        if (!expected_hash.empty() && lower(expected_hash) != hash) return FinalizeFailure{400, p::ERR_HASH_MISMATCH};
        return std::nullopt;
    };

    // The bytes are hashed before anything is copied, so the outcome is known first: a refusal
    // copies nothing, and an assembly that will be kept may release each chunk as it goes. What
    // the running digest took in while the chunks arrived in order is not hashed again, as long as
    // their files are still the ones it was fed from.
    const std::string key = dir.string();
    fs::path final_path;
    std::int64_t real_size = 0;
    std::string real_hash;
    std::optional<FinalizeFailure> refused;
    try {
        // Nothing fed when there is no entry, or one that no longer fits this meta.
        RunningDigest fed;
        if (auto found = app.running_digests.find(key)) fed = std::move(*found);
        if (fed.next > total_chunks) fed = RunningDigest{};
        // Every chunk is looked for before any byte is read: a missing one costs nothing.
        std::uint64_t fed_stamp = 0;
        struct stat first {};
        for (std::int64_t i = 0; i < total_chunks; ++i) {
            const fs::path part = dir / chunk_file_name(i);
            struct stat st {};
            if (::stat(part.c_str(), &st) != 0) {
                if (errno != ENOENT && errno != ENOTDIR) throw system_failure(errno, part.string());
                refused = FinalizeFailure{400, p::ERR_CHUNK_MISSING_PREFIX + std::to_string(i)};
                break;
            }
            if (i == 0) first = st;
            if (i < fed.next) fed_stamp = fold_chunk_identity(fed_stamp, i, st);
        }
        if (refused) return fail(refused->status, refused->message);
        if (fed_stamp != fed.stamp) fed = RunningDigest{};

        // The rest of the digest; `stamp` then knows every chunk as it was hashed.
        std::unique_ptr<Sha256> digest =
            fed.digest ? std::move(fed.digest) : std::make_unique<Sha256>();
        const std::int64_t fed_chunks = fed.next;
        std::uint64_t stamp = fed.stamp;
        real_size = static_cast<std::int64_t>(fed.bytes);
        std::unique_ptr<char[]> block;
        for (std::int64_t i = fed_chunks; i < total_chunks; ++i) {
            const fs::path part = dir / chunk_file_name(i);
            UniqueFd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
            if (!in) throw system_failure(errno, part.string());
            ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
            read_blocks(in.get(), part, block, [&](const char* data, size_t size) {
                digest->update(data, size);
                real_size += static_cast<std::int64_t>(size);
            });
            struct stat st {};
            if (::fstat(in.get(), &st) != 0) throw system_failure(errno, part.string());
            stamp = fold_chunk_identity(stamp, i, st);
        }
        block.reset();
        real_hash = digest->hex_digest();
        refused = check(real_size, real_hash);
        if (refused) return fail(refused->status, refused->message);

        bool done = false;
        if (total_chunks == 1) {
            // One chunk: it becomes the final file by a rename, nothing is copied.
            const fs::path chunk = dir / chunk_file_name(0);
            if (auto moved = move_to_unique_path(chunk, day_dir, filename)) {
                done = true;
                struct stat now {};
                if (::stat(moved->c_str(), &now) != 0 || !same_content_identity(now, first)) {
                    // Changed between the look and the move: hash what was moved.
                    try {
                        real_size = static_cast<std::int64_t>(fs::file_size(*moved));
                        real_hash = compute_sha256(*moved);
                        refused = check(real_size, real_hash);
                    } catch (...) {
                        ::rename(moved->c_str(), chunk.c_str());
                        throw;
                    }
                    if (refused) {
                        rename_or_throw(*moved, chunk);
                        return fail(refused->status, refused->message);
                    }
                }
                final_path = *moved;
            }
        }
        if (!done) {
            CreatedFile created = create_unique_file(day_dir, filename);
            final_path = created.path;
            UniqueFd out(created.fd);
            ChunkAssembly assembly(dir, final_path, out.get());
            try {
                std::uint64_t copied = 0;
                for (std::int64_t i = 0; i < total_chunks; ++i)
                    copied = fold_chunk_identity(copied, i, assembly.append_next());
                if (copied != stamp || assembly.size() != real_size) {
                    // A chunk changed after it was hashed: what was copied is what counts.
                    real_size = assembly.size();
                    real_hash = compute_sha256(final_path);
                    refused = check(real_size, real_hash);
                }
                if (refused) assembly.put_chunks_back();
                out.close_checked(final_path);
            } catch (...) {
                assembly.put_chunks_back();
                throw;
            }
        }
    } catch (const std::exception& e) {
        if (!final_path.empty()) ::unlink(final_path.c_str());
        SERVER_STATE.log(std::string("ERRO finalizando upload: ") + e.what());
        return fail(500, p::ERR_INTERNAL_PREFIX + std::string(e.what()));
    }
    if (refused) {
        if (!final_path.empty()) ::unlink(final_path.c_str());
        return fail(refused->status, refused->message);
    }

    // The chunk folder goes with everything in it; the emptied folder itself is only moved out of
    // temp/ here, and removed off the request path.
    std::error_code listing;
    bool emptied = true;
    for (fs::directory_iterator it(dir, listing), end; !listing && it != end; it.increment(listing)) {
        std::error_code ec;
        fs::remove_all(it->path(), ec);
        if (ec) emptied = false;
    }
    if (emptied && !listing)
        app.folder_reaper.remove(dir, SERVER_STATE.base_dir());
    else
        ::rmdir(dir.c_str());  // what could not be removed stays where it was
    app.running_digests.forget(key);
    hold.release();
    const std::string saved_as = final_path.filename().string();
    SERVER_STATE.log("Upload finalizado | arquivo=" + saved_as + " | tamanho=" + format_bytes(real_size) +
                     " | caminho=" + final_path.string());
    Json body = Json::object();
    body[p::MEMBER_OK] = true;
    body[p::MEMBER_MESSAGE] = p::MSG_UPLOAD_FINALIZED;
    body[p::MEMBER_SAVED_AS] = saved_as;
    body[p::MEMBER_SAVED_PATH] = final_path.string();
    body[p::MEMBER_SIZE] = real_size;
    body[p::MEMBER_SHA256] = real_hash;
    return Reply::json(200, body);
}

Reply health(Request&) {
    Json body = Json::object();
    body[p::MEMBER_OK] = true;
    body[p::MEMBER_STATUS] = p::STATUS_ONLINE;
    body[p::MEMBER_SERVER_TIME] = iso_now();
    return Reply::json(200, body);
}

}  // namespace

std::unique_ptr<ServerApp> create_server_app() {
    auto app = std::make_unique<ServerApp>();
    ServerApp& a = *app;
    // A request refused for its size gets a reply the client can read like the others.
    app->router.set_limit_reply(fail);
    auto token_check = [&a](Request& r) { return require_token(a, r); };
    app->router.add({"GET", p::PATH_HEALTH, {}, {}, health});
    app->router.add({"GET", p::PATH_UPLOAD_STATUS, token_check, {}, upload_status});
    app->router.add({"POST", p::PATH_UPLOAD_CHUNK, token_check,
                     [&a](Request& r, const http::FilePartInfo& part) { return open_chunk_part(a, r, part); },
                     [&a](Request& r) { return upload_chunk(a, r); },
                     {std::begin(CHUNK_FIELDS), std::end(CHUNK_FIELDS)}});
    app->router.add({"POST", p::PATH_FINALIZE_UPLOAD, token_check, {},
                     [&a](Request& r) { return finalize_upload(a, r); }, {p::FIELD_UPLOAD_ID}});
    return app;
}

}  // namespace velkaro
