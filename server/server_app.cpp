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
#include "server/finalization.h"
#include "server/names.h"
#include "server/replies.h"
#include "server/running_digests.h"
#include "server/server_state.h"
#include "server/upload_fields.h"

namespace velkaro {

namespace fs = std::filesystem;
namespace p = protocol;
using http::Reply;
using http::Request;

namespace {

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
    if (auto line = app.refusal_log.refused(request.peer_address(),
                                            request.method() + " " + request.path()))
        SERVER_STATE.log(*line);
    return fail(401, p::ERR_UNAUTHORIZED);
}

// ---- /upload_chunk ----

// The checks of the text fields, in their order; a reply when one fails.
std::variant<ChunkParams, Reply> check_chunk_fields(const Request& request) {
    auto checked =
        velkaro::read_chunk_fields([&](const char* name) { return request.field(name); });
    if (auto* refusal = std::get_if<FieldRefusal>(&checked))
        return fail(refusal->status, refusal->message);
    return std::get<ChunkParams>(std::move(checked));
}

// With the upload's lock held: true when a stored meta.json disagrees with this request. A meta
// that is not an object, or whose "total_chunks" is no integer, is a failure left to the HTTP
// layer.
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

std::unique_ptr<http::FileSink> open_chunk_part(ServerApp& app, Request& request,
                                                const http::FilePartInfo& part) {
    if (part.field != p::FIELD_CHUNK) return nullptr;
    const bool fields_first =
        std::all_of(std::begin(CHUNK_FIELDS), std::end(CHUNK_FIELDS),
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
        if (auto state = app.running_digests.continue_with(key, params->chunk_index))
            sink->feed(std::move(*state));
    }
    return sink;
}

// A chunk got its final name (the upload's lock held): the running digest goes on with it, or
// forgets what it can no longer vouch for.
void note_stored_chunk(RunningDigests& digests, const fs::path& dir, const fs::path& target,
                       std::int64_t index, ChunkSink& sink) {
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
    std::optional<UploadLocks::Hold> hold =
        app.upload_locks.try_acquire_for(params.upload_id, app.lock_wait);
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
    SERVER_STATE.log("Chunk recebido | upload_id=" + params.upload_id + " | arquivo=" +
                     params.filename + " | parte=" + std::to_string(params.chunk_index + 1) + "/" +
                     std::to_string(params.total_chunks));
    Json body = Json::object();
    body[p::MEMBER_OK] = true;
    body[p::MEMBER_MESSAGE] = p::MSG_CHUNK_RECEIVED;
    body[p::FIELD_UPLOAD_ID] = params.upload_id;
    body[p::FIELD_CHUNK_INDEX] = params.chunk_index;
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
    // Storage failures get a JSON reply and a log line; the others keep the layer's plain 500.
    auto storage = [](const char* what) {
        return [what](Request&, std::exception_ptr failure) {
            return storage_failure_reply(what, failure);
        };
    };
    app->router.add({"GET", p::PATH_HEALTH, {}, {}, health, {}});
    app->router.add({"GET",
                     p::PATH_UPLOAD_STATUS,
                     token_check,
                     {},
                     upload_status,
                     storage("consultando upload")});
    app->router.add(
        {"POST",
         p::PATH_UPLOAD_CHUNK,
         token_check,
         [&a](Request& r, const http::FilePartInfo& part) { return open_chunk_part(a, r, part); },
         [&a](Request& r) { return upload_chunk(a, r); },
         storage("gravando chunk"),
         {std::begin(CHUNK_FIELDS), std::end(CHUNK_FIELDS)}});
    app->router.add({"POST",
                     p::PATH_FINALIZE_UPLOAD,
                     token_check,
                     {},
                     [&a](Request& r) { return finalize_upload(a, r); },
                     storage("finalizando upload"),
                     {p::FIELD_UPLOAD_ID}});
    app->router.add({"GET",
                     p::PATH_UPLOAD_RESULT,
                     token_check,
                     {},
                     [&a](Request& r) { return upload_result(a, r); },
                     storage("consultando resultado")});
    return app;
}

}  // namespace velkaro
