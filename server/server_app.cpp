// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/server_app.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <variant>

#include "common/clock.h"
#include "common/sha256.h"
#include "protocol/protocol.h"
#include "server/http/replies.h"
#include "server/names.h"
#include "server/server_state.h"
#include "server/store/upload_fields.h"

namespace velkaro {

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

// Every refusal of a request, and every failure of the disk or the object store, becomes its
// JSON reply here and is told as a refusal; any other failure keeps the layer's plain 500.
std::optional<Reply> reply_to_failure(ServerApp& app, const std::string& what, Request& request,
                                      std::exception_ptr failure) {
    std::optional<Refusal> refusal;
    try {
        std::rethrow_exception(failure);
    } catch (const Refusal& given) {
        refusal = given;
    } catch (...) {
        refusal = app.store.storage_refusal(what, failure);
    }
    if (!refusal) return std::nullopt;
    server_events::Refused event{request.method() + " " + request.path(), refusal->status,
                                 refusal->message, request.peer_address()};
    // A wrong token is what a flood is made of: only some of them get a line.
    if (refusal->status == 401) {
        if (auto unlogged = app.refusal_log.refused(event.peer_address)) {
            event.logged = true;
            event.unlogged_before = *unlogged;
        }
    }
    app.state.tell(event);
    return fail(*refusal, app.state.base_dir());
}

void require_token(ServerApp& app, Request& request) {
    const std::string address = request.peer_address();
    if (app.token_backoff.held(address)) throw Refusal{429, ERR_TOO_MANY_WRONG_TOKENS};
    if (token_matches(request.header(p::TOKEN_HEADER), app.state.token())) return;
    if (auto held = app.token_backoff.failed(address)) app.state.tell(*held);
    throw Refusal{401, p::ERR_UNAUTHORIZED};
}

std::string upload_id_of(const std::optional<std::string>& given) {
    try {
        return sanitize_upload_id(given.value_or(""));
    } catch (const Failure& e) {
        throw Refusal{400, e.what()};
    }
}

// ---- /upload_chunk ----

// The checks of the text fields, in their order (names cleaned by the server's rule), then the
// server's cap on an upload's size.
ChunkParams chunk_fields(const ServerApp& app, const Request& request) {
    ChunkParams params = read_chunk_fields([&](const char* name) { return request.field(name); },
                                           app.state.name_rule());
    const std::int64_t cap = app.state.max_upload_size();
    if (cap > 0 && params.file_size > cap) throw Refusal{413, ERR_UPLOAD_TOO_LARGE};
    return params;
}

// The most bytes this chunk may bring: its share of the declared size, and never more than the
// cap on an upload.
std::optional<std::uint64_t> chunk_limit(const ServerApp& app, const ChunkParams& params) {
    std::optional<std::uint64_t> limit;
    if (const auto share = chunk_share(params)) limit = static_cast<std::uint64_t>(*share);
    const std::int64_t cap = app.state.max_upload_size();
    if (cap > 0) limit = std::min<std::uint64_t>(limit.value_or(UINT64_MAX), cap);
    return limit;
}

void check_chunk_size(const ServerApp& app, const ChunkParams& params, std::uint64_t received) {
    const std::int64_t cap = app.state.max_upload_size();
    if (cap > 0 && received > static_cast<std::uint64_t>(cap))
        throw Refusal{413, ERR_UPLOAD_TOO_LARGE};
    const auto share = chunk_share(params);
    if (share && received > static_cast<std::uint64_t>(*share))
        throw Refusal{400, p::ERR_INVALID_PARAMETERS};
}

std::unique_ptr<http::FileSink> open_chunk_part(ServerApp& app, const Request& request,
                                                const http::FilePartInfo& part) {
    if (part.field != p::FIELD_CHUNK) return nullptr;
    const bool fields_first =
        std::all_of(std::begin(CHUNK_FIELDS), std::end(CHUNK_FIELDS),
                    [&](const char* name) { return request.field(name).has_value(); });
    std::optional<ChunkParams> params;
    // Fields that fail their checks refuse the request before any chunk byte is stored.
    if (fields_first) params = chunk_fields(app, request);
    std::unique_ptr<ChunkSink> sink = app.store.open_chunk(params ? &*params : nullptr);
    if (params) {
        if (const auto limit = chunk_limit(app, *params)) sink->set_limit(*limit);
    }
    return sink;
}

Reply upload_chunk(ServerApp& app, Request& request) {
    const ChunkParams params = chunk_fields(app, request);
    auto* sink = static_cast<ChunkSink*>(request.file(p::FIELD_CHUNK));
    if (!sink) throw Refusal{400, p::ERR_CHUNK_NOT_SENT};
    check_chunk_size(app, params, sink->received());
    app.store.store_chunk(params, *sink);
    app.state.tell(server_events::ChunkStored{params.upload_id, params.filename, params.chunk_index,
                                              params.total_chunks, sink->size()});
    Json body = Json::object();
    body[p::MEMBER_OK] = true;
    body[p::MEMBER_MESSAGE] = p::MSG_CHUNK_RECEIVED;
    body[p::FIELD_UPLOAD_ID] = params.upload_id;
    body[p::FIELD_CHUNK_INDEX] = params.chunk_index;
    return Reply::json(200, body);
}

// ---- /finalize_upload, /upload_status, /upload_result ----

Json where_filed(ServerApp& app, const FinishedUpload& upload) {
    Json body = Json::object();
    body[p::MEMBER_OK] = true;
    body[p::MEMBER_SAVED_AS] = upload.saved_as();
    body[p::MEMBER_SAVED_PATH] = app.store.saved_path(upload);
    body[p::MEMBER_SIZE] = upload.size;
    body[p::MEMBER_SHA256] = upload.sha256;
    return body;
}

Reply finalize_upload(ServerApp& app, Request& request) {
    const std::string upload_id = upload_id_of(request.field(p::FIELD_UPLOAD_ID));
    const FinishedUpload done = app.store.finalize(upload_id);
    Json body = Json::object();
    body[p::MEMBER_OK] = true;
    body[p::MEMBER_MESSAGE] = p::MSG_UPLOAD_FINALIZED;
    const Json filed = where_filed(app, done);
    for (const auto& [key, value] : filed.items())
        if (key != p::MEMBER_OK) body[key] = value;
    return Reply::json(200, body);
}

Reply upload_status(ServerApp& app, Request& request) {
    const std::string upload_id = upload_id_of(request.query(p::FIELD_UPLOAD_ID));
    const StoredUploadStatus status = app.store.status(upload_id);
    Json body = Json::object();
    body[p::MEMBER_OK] = true;
    body[p::FIELD_UPLOAD_ID] = upload_id;
    body[p::MEMBER_META] = status.meta;
    body[p::MEMBER_RECEIVED_CHUNKS] = status.received_chunks;
    body[p::MEMBER_CHUNK_INDEXES] = status.chunk_indexes;
    return Reply::json(200, body);
}

Reply upload_result(ServerApp& app, Request& request) {
    const std::string upload_id = upload_id_of(request.query(p::FIELD_UPLOAD_ID));
    const auto saved = app.store.result(upload_id);
    if (!saved) throw Refusal{404, p::ERR_RESULT_NOT_FOUND};
    return Reply::json(200, where_filed(app, *saved));
}

Reply health(Request&) {
    Json body = Json::object();
    body[p::MEMBER_OK] = true;
    body[p::MEMBER_STATUS] = p::STATUS_ONLINE;
    body[p::MEMBER_SERVER_TIME] = iso_now();
    return Reply::json(200, body);
}

}  // namespace

std::unique_ptr<ServerApp> create_server_app() { return create_server_app(SERVER_STATE); }

std::unique_ptr<ServerApp> create_server_app(ServerState& state) {
    auto app = std::make_unique<ServerApp>(state);
    ServerApp& a = *app;
    // A request refused for its size gets a reply the client can read like the others.
    app->router.set_limit_reply([](unsigned status, const std::string& message) {
        return fail(Refusal{status, message});
    });
    auto token_check = [&a](Request& r) -> std::optional<Reply> {
        require_token(a, r);
        return std::nullopt;
    };
    // What a route's steps throw, made its reply; `what` names the work in a storage failure's
    // log line.
    auto failures = [&a](const char* what) {
        return [&a, what](Request& r, std::exception_ptr failure) {
            return reply_to_failure(a, what, r, failure);
        };
    };
    auto route = [&a](Reply (*body)(ServerApp&, Request&)) {
        return [&a, body](Request& r) { return body(a, r); };
    };
    app->router.add({"GET", p::PATH_HEALTH, {}, {}, health, {}});
    app->router.add({"GET",
                     p::PATH_UPLOAD_STATUS,
                     token_check,
                     {},
                     route(upload_status),
                     failures("consultando upload")});
    app->router.add(
        {"POST",
         p::PATH_UPLOAD_CHUNK,
         token_check,
         [&a](Request& r, const http::FilePartInfo& part) { return open_chunk_part(a, r, part); },
         route(upload_chunk),
         failures("gravando chunk"),
         {std::begin(CHUNK_FIELDS), std::end(CHUNK_FIELDS)}});
    app->router.add({"POST",
                     p::PATH_FINALIZE_UPLOAD,
                     token_check,
                     {},
                     route(finalize_upload),
                     failures("finalizando upload"),
                     {p::FIELD_UPLOAD_ID}});
    app->router.add({"GET",
                     p::PATH_UPLOAD_RESULT,
                     token_check,
                     {},
                     route(upload_result),
                     failures("consultando resultado")});
    return app;
}

}  // namespace velkaro
