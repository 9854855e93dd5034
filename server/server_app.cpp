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
#include "server/running_digests.h"
#include "server/server_state.h"

namespace velkaro {

namespace fs = std::filesystem;
namespace p = protocol;
using http::Reply;
using http::Request;

namespace {

Reply fail(unsigned status, const std::string& message) {
    Json body = Json::object();
    body[p::MEMBER_OK] = false;
    body[p::MEMBER_ERROR] = message;
    return Reply::json(status, body);
}

// Constant-time equality: both sides are hashed first, so neither the content nor the length of
// the configured token shows in the time a refusal takes.
bool token_matches(const std::string& given, const std::string& expected) {
    const std::string a = sha256_hex(given);
    const std::string b = sha256_hex(expected);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0 && given.size() == expected.size();
}

std::optional<Reply> require_token(Request& request) {
    if (token_matches(request.header(p::TOKEN_HEADER), SERVER_STATE.token())) return std::nullopt;
    return fail(401, p::ERR_UNAUTHORIZED);
}

// ---- /upload_chunk ----

struct ChunkParams {
    std::string upload_id;
    std::string filename;
    std::int64_t total_chunks = 0;
    std::int64_t chunk_index = -1;
    std::int64_t file_size = 0;
    std::string file_sha256;
};

const char* const CHUNK_FIELDS[] = {p::FIELD_UPLOAD_ID,   p::FIELD_FILENAME,  p::FIELD_TOTAL_CHUNKS,
                                    p::FIELD_CHUNK_INDEX, p::FIELD_FILE_SIZE, p::FIELD_FILE_SHA256};

// The checks of the text fields, in their order; a reply when one fails.
std::variant<ChunkParams, Reply> read_chunk_fields(const Request& request) {
    auto text = [&](const char* name, const char* absent) { return request.field(name).value_or(absent); };
    ChunkParams params;
    try {
        params.upload_id = sanitize_upload_id(text(p::FIELD_UPLOAD_ID, ""));
    } catch (const Failure&) {
        return fail(400, p::ERR_INVALID_PARAMETERS);
    }
    params.filename = sanitize_filename(text(p::FIELD_FILENAME, ""));
    const auto total = parse_decimal(text(p::FIELD_TOTAL_CHUNKS, "0"));
    const auto index = parse_decimal(text(p::FIELD_CHUNK_INDEX, "-1"));
    const auto size = parse_decimal(text(p::FIELD_FILE_SIZE, "0"));
    if (!total || !index || !size) return fail(400, p::ERR_INVALID_PARAMETERS);
    params.total_chunks = *total;
    params.chunk_index = *index;
    params.file_size = *size;
    params.file_sha256 = trim_unicode_space(text(p::FIELD_FILE_SHA256, ""));
    if (params.total_chunks <= 0) return fail(400, p::ERR_INVALID_TOTAL_CHUNKS);
    if (params.chunk_index < 0 || params.chunk_index >= params.total_chunks)
        return fail(400, p::ERR_INVALID_CHUNK_INDEX);
    return params;
}

std::string json_text(const Json& value) { return value.is_string() ? value.get<std::string>() : compact_json(value); }

// With the upload's lock held: true when a stored meta.json disagrees with this request. A meta
// that is not an object, or whose "total_chunks" is no integer, is a failure left to the HTTP layer.
bool meta_conflicts(const fs::path& meta_path, const ChunkParams& params) {
    const Json meta = load_json_file(meta_path, Json::object());
    if (!meta.is_object()) throw Failure("meta.json nao e um objeto");
    const auto filename = meta.find(p::FIELD_FILENAME);
    const bool same_name =
        filename != meta.end() && filename->is_string() && filename->get<std::string>() == params.filename;
    const auto total = meta.find(p::FIELD_TOTAL_CHUNKS);
    const std::int64_t stored_total = total == meta.end() ? 0 : json_as_integer(*total);
    const auto digest = meta.find(p::FIELD_FILE_SHA256);
    const std::string stored_digest = digest == meta.end() ? "" : json_text(*digest);
    return !same_name || stored_total != params.total_chunks || stored_digest != params.file_sha256;
}

void write_meta(const fs::path& meta_path, const ChunkParams& params) {
    Json meta = Json::object();
    meta[p::FIELD_UPLOAD_ID] = params.upload_id;
    meta[p::FIELD_FILENAME] = params.filename;
    meta[p::FIELD_TOTAL_CHUNKS] = params.total_chunks;
    meta[p::FIELD_FILE_SIZE] = params.file_size;
    meta[p::FIELD_FILE_SHA256] = params.file_sha256;
    meta[p::MEMBER_CREATED_AT] = iso_now();
    save_json_file(meta_path, meta);
}

// The bytes of the "chunk" part on their way to disk. Either straight into the chunk folder as
// {n}.part.uploading (the fields came first and passed their checks; the upload's lock is held
// until the request ends), or into a private file under temp/ that is moved in after the checks.
// Unless kept, the file is removed when the request ends, with a chunk folder this request made.
// When the chunk is the next one of its upload's running digest, its bytes feed a copy of it on
// the way, while they are at hand.
class ChunkSink : public http::FileSink {
public:
    ChunkSink(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~ChunkSink() override {
        if (kept_) return;
        ::unlink(path_.c_str());
        if (!made_dir_.empty()) ::rmdir(made_dir_.c_str());
    }

    void write(const char* data, size_t size) override {
        if (fed_) fed_->digest->update(data, size);
        written_ += size;
        write_all(fd_.get(), data, size, path_);
    }
    void close() override {
        if (!fd_) return;
        // The file as written, to know it again once it bears its final name.
        if (::fstat(fd_.get(), &file_) != 0) throw system_failure(errno, path_.string());
        fd_.close_checked(path_);
        closed_ = true;
    }

    const fs::path& path() const { return path_; }
    bool direct() const { return params_.has_value(); }
    void set_direct(ChunkParams params, UploadLocks::Hold hold, fs::path made_dir) {
        params_ = std::move(params);
        hold_ = std::move(hold);
        made_dir_ = std::move(made_dir);
    }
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
    void keep() {
        kept_ = true;
        hold_.release();
    }

private:
    fs::path path_;
    UniqueFd fd_;
    bool kept_ = false;
    std::optional<ChunkParams> params_;
    UploadLocks::Hold hold_;
    fs::path made_dir_;
    std::optional<RunningDigest> fed_;
    std::uint64_t written_ = 0;
    bool closed_ = false;
    struct stat file_ {};
};

int open_chunk_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw system_failure(errno, path.string());
    return fd;
}

std::unique_ptr<http::FileSink> open_chunk_part(ServerApp& app, Request& request, const http::FilePartInfo& part) {
    if (part.field != p::FIELD_CHUNK) return nullptr;
    const bool fields_first = std::all_of(std::begin(CHUNK_FIELDS), std::end(CHUNK_FIELDS),
                                          [&](const char* name) { return request.field(name).has_value(); });
    if (fields_first) {
        auto checked = read_chunk_fields(request);
        if (auto* refusal = std::get_if<Reply>(&checked)) {
            request.refuse(std::move(*refusal));
            return nullptr;
        }
        ChunkParams& params = std::get<ChunkParams>(checked);
        UploadLocks::Hold hold = app.upload_locks.acquire(params.upload_id);
        const fs::path dir = SERVER_STATE.chunk_dir(params.upload_id);
        std::error_code ec;
        const bool existed = fs::exists(dir, ec);
        fs::create_directories(dir);
        const fs::path meta = dir / "meta.json";
        if (fs::exists(meta) && meta_conflicts(meta, params)) {
            request.refuse(fail(409, p::ERR_META_CONFLICT));
            return nullptr;
        }
        const fs::path path = dir / (chunk_file_name(params.chunk_index) + ".uploading");
        int fd = -1;
        try {
            fd = open_chunk_file(path);
        } catch (...) {
            if (!existed) ::rmdir(dir.c_str());
            throw;
        }
        auto sink = std::make_unique<ChunkSink>(path, fd);
        if (auto state = app.running_digests.continue_with(dir.string(), params.chunk_index))
            sink->feed(std::move(*state));
        sink->set_direct(std::move(params), std::move(hold), existed ? fs::path() : dir);
        return sink;
    }
    const fs::path temp = SERVER_STATE.temp_dir();
    fs::create_directories(temp);
    // A leading dot: no cleaned upload ID starts with one, so this never names a chunk folder.
    std::string templ = (temp / ".chunk-XXXXXX").string();
    const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) throw system_failure(errno, templ);
    return std::make_unique<ChunkSink>(fs::path(templ), fd);
}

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
    auto checked = read_chunk_fields(request);
    if (auto* refusal = std::get_if<Reply>(&checked)) return std::move(*refusal);
    const ChunkParams& params = std::get<ChunkParams>(checked);
    auto* sink = static_cast<ChunkSink*>(request.file(p::FIELD_CHUNK));
    if (!sink) return fail(400, p::ERR_CHUNK_NOT_SENT);

    const fs::path dir = SERVER_STATE.chunk_dir(params.upload_id);
    const fs::path meta = dir / "meta.json";
    const fs::path target = dir / chunk_file_name(params.chunk_index);
    if (sink->direct()) {
        // The lock has been held since the part began and the stored meta was checked then.
        if (!fs::exists(meta)) write_meta(meta, params);
        rename_or_throw(sink->path(), target);
        note_stored_chunk(app.running_digests, dir, target, params.chunk_index, *sink);
        sink->keep();
    } else {
        UploadLocks::Hold hold = app.upload_locks.acquire(params.upload_id);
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
    }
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
    app->router.add({"GET", p::PATH_HEALTH, {}, {}, health, {}});
    // Storage failures get a JSON reply and a log line; the others keep the layer's plain 500.
    auto storage = [](const char* what) {
        return [what](Request&, std::exception_ptr failure) { return storage_failure_reply(what, failure); };
    };
    app->router.add({"GET", p::PATH_UPLOAD_STATUS, require_token, {}, upload_status, storage("consultando upload")});
    app->router.add({"POST", p::PATH_UPLOAD_CHUNK, require_token,
                     [&a](Request& r, const http::FilePartInfo& part) { return open_chunk_part(a, r, part); },
                     [&a](Request& r) { return upload_chunk(a, r); }, storage("gravando chunk")});
    app->router.add({"POST", p::PATH_FINALIZE_UPLOAD, require_token, {},
                     [&a](Request& r) { return finalize_upload(a, r); }, storage("finalizando upload")});
    app->router.add({"GET", p::PATH_UPLOAD_RESULT, require_token, {}, upload_result, storage("consultando resultado")});
    return app;
}

}  // namespace velkaro
