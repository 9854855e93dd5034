// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/server_app.h"

#include <openssl/crypto.h>

#include <algorithm>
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

Reply refused(const ServerApp& app, const Refusal& refusal) {
    return fail(refusal, app.state.base_dir());
}

// A route's body; a refusal it throws is its reply.
template <typename Body>
Reply answering(ServerApp& app, Body body) {
    try {
        return body();
    } catch (const Refusal& refusal) {
        return refused(app, refusal);
    }
}

std::optional<Reply> require_token(ServerApp& app, Request& request) {
    if (token_matches(request.header(p::TOKEN_HEADER), app.state.token())) return std::nullopt;
    // Only a route's method and path get this far, so no text of the peer's own goes into the line.
    if (auto line = app.refusal_log.refused(request.peer_address(),
                                            request.method() + " " + request.path()))
        app.state.log(*line);
    return fail(401, p::ERR_UNAUTHORIZED);
}

std::string upload_id_of(const std::optional<std::string>& given) {
    try {
        return sanitize_upload_id(given.value_or(""));
    } catch (const Failure& e) {
        throw Refusal{400, e.what()};
    }
}

// ---- /upload_chunk ----

// The checks of the text fields, in their order.
ChunkParams chunk_fields(const ServerApp& app, const Request& request) {
    auto checked = read_chunk_fields([&](const char* name) { return request.field(name); },
                                     app.state.name_rule());
    if (auto* refusal = std::get_if<Refusal>(&checked)) throw std::move(*refusal);
    return std::get<ChunkParams>(std::move(checked));
}

std::unique_ptr<http::FileSink> open_chunk_part(ServerApp& app, Request& request,
                                                const http::FilePartInfo& part) {
    if (part.field != p::FIELD_CHUNK) return nullptr;
    const bool fields_first =
        std::all_of(std::begin(CHUNK_FIELDS), std::end(CHUNK_FIELDS),
                    [&](const char* name) { return request.field(name).has_value(); });
    std::optional<ChunkParams> params;
    if (fields_first) {
        // Fields that fail their checks refuse the request before any chunk byte is stored.
        try {
            params = chunk_fields(app, request);
        } catch (const Refusal& refusal) {
            request.refuse(refused(app, refusal));
            return nullptr;
        }
    }
    return app.store.open_chunk(params ? &*params : nullptr);
}

Reply upload_chunk(ServerApp& app, Request& request) {
    const ChunkParams params = chunk_fields(app, request);
    auto* sink = static_cast<ChunkSink*>(request.file(p::FIELD_CHUNK));
    if (!sink) throw Refusal{400, p::ERR_CHUNK_NOT_SENT};
    app.store.store_chunk(params, *sink);
    app.state.log("Chunk recebido | upload_id=" + params.upload_id + " | arquivo=" +
                  params.filename + " | parte=" + std::to_string(params.chunk_index + 1) + "/" +
                  std::to_string(params.total_chunks));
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
    app->router.set_limit_reply(
        [](unsigned status, const std::string& message) { return fail(status, message); });
    auto token_check = [&a](Request& r) { return require_token(a, r); };
    // Storage failures get a JSON reply and a log line; the others keep the layer's plain 500.
    auto storage = [&a](const char* what) {
        return [&a, what](Request&, std::exception_ptr failure) -> std::optional<Reply> {
            if (auto refusal = a.store.storage_refusal(what, failure)) return refused(a, *refusal);
            return std::nullopt;
        };
    };
    // The body of a route, its refusals made replies.
    auto route = [&a](Reply (*body)(ServerApp&, Request&)) {
        return [&a, body](Request& r) { return answering(a, [&] { return body(a, r); }); };
    };
    app->router.add({"GET", p::PATH_HEALTH, {}, {}, health, {}});
    app->router.add({"GET",
                     p::PATH_UPLOAD_STATUS,
                     token_check,
                     {},
                     route(upload_status),
                     storage("consultando upload")});
    app->router.add(
        {"POST",
         p::PATH_UPLOAD_CHUNK,
         token_check,
         [&a](Request& r, const http::FilePartInfo& part) { return open_chunk_part(a, r, part); },
         route(upload_chunk),
         storage("gravando chunk"),
         {std::begin(CHUNK_FIELDS), std::end(CHUNK_FIELDS)}});
    app->router.add({"POST",
                     p::PATH_FINALIZE_UPLOAD,
                     token_check,
                     {},
                     route(finalize_upload),
                     storage("finalizando upload"),
                     {p::FIELD_UPLOAD_ID}});
    app->router.add({"GET",
                     p::PATH_UPLOAD_RESULT,
                     token_check,
                     {},
                     route(upload_result),
                     storage("consultando resultado")});
    return app;
}

}  // namespace velkaro
