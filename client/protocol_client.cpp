// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/protocol_client.h"

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "common/display_text.h"
#include "common/format.h"
#include "protocol/protocol.h"

namespace velkaro {

namespace proto = protocol;

namespace {

using std::chrono::seconds;

// Besides the waits for data, each request has an overall deadline: the connect and reply waits
// plus room for a reply of normal length. A chunk adds the time its bytes take at 16 KiB/s, a
// floor no working link falls under, so only a peer that trickles runs into it.
constexpr HttpLimits STATUS_LIMITS{seconds(10), seconds(10), seconds(30)};
constexpr HttpLimits FINALIZE_LIMITS{seconds(10), seconds(300), seconds(420)};
constexpr std::uint64_t CHUNK_FLOOR_BYTES_PER_SECOND = 16 * 1024;

HttpLimits chunk_limits(std::uint64_t chunk_bytes) {
    return HttpLimits{
        seconds(10), seconds(120),
        seconds(180 + static_cast<long long>(chunk_bytes / CHUNK_FLOOR_BYTES_PER_SECOND))};
}

// Statuses of a server that is busy, restarting or behind a proxy that lost it for a moment.
bool busy_status(long status) {
    return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

// Runs a request; a link that failed on the way may be tried again.
template <class Request>
HttpReply send(Request&& request) {
    try {
        return request();
    } catch (const ConnectionFailure& e) {
        throw TransientFailure(e.what(), e.kind(), false);
    }
}

bool reply_ok(const Json& reply) {
    if (!reply.is_object()) return false;
    const auto ok = reply.find(proto::MEMBER_OK);
    return ok != reply.end() && ok->is_boolean() && ok->get<bool>();
}

// A member shown as text: strings as they are, absent or null as empty, anything else as JSON.
std::string text_member(const Json& reply, const char* name) {
    const auto found = reply.find(name);
    if (found == reply.end() || found->is_null()) return "";
    if (found->is_string()) return found->get<std::string>();
    return compact_json(*found);
}

// "Tamanho final": the reply's "size" as bytes for people; a value that is no whole number is
// shown as the server sent it rather than as a made-up count.
std::string final_size_text(const Json& reply) {
    const auto found = reply.find(proto::MEMBER_SIZE);
    if (found == reply.end() || found->is_null()) return format_bytes(0);
    if (found->is_number_integer()) return format_bytes(found->get<std::int64_t>());
    if (found->is_number_float()) {
        const double value = found->get<double>();
        if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e18) {
            return format_bytes(static_cast<std::int64_t>(value));
        }
    }
    return compact_json(*found);
}

FiledUpload filed_from(const Json& reply) {
    return FiledUpload{text_member(reply, proto::MEMBER_SAVED_PATH), final_size_text(reply),
                       text_member(reply, proto::MEMBER_SHA256), reply};
}

// The kind of a refusal, from its status and the protocol's error message.
FailureKind refusal_kind(const HttpReply& reply, const Json& parsed) {
    const std::string error = parsed.is_object() && parsed.contains(proto::MEMBER_ERROR) &&
                                      parsed[proto::MEMBER_ERROR].is_string()
                                  ? parsed[proto::MEMBER_ERROR].get<std::string>()
                                  : std::string();
    const auto starts = [&error](const char* prefix) { return error.rfind(prefix, 0) == 0; };
    if (reply.status == 401 || error == proto::ERR_UNAUTHORIZED) return FailureKind::token_refused;
    if (reply.status == 507 || starts(proto::ERR_NO_SPACE_PREFIX)) return FailureKind::disk_full;
    if (error == proto::ERR_META_CONFLICT || error == proto::ERR_HASH_MISMATCH ||
        starts(proto::ERR_SIZE_MISMATCH_PREFIX))
        return FailureKind::parts_conflict;
    if (reply.status >= 500 || starts(proto::ERR_INTERNAL_PREFIX)) return FailureKind::server_error;
    return FailureKind::refused_with_reason;
}

// The failure for a reply judged bad: worth another try when the status says the server was busy.
[[noreturn]] void refuse(const HttpReply& reply, const std::string& message, FailureKind kind) {
    if (busy_status(reply.status)) throw TransientFailure(message, kind, true);
    throw Failure(message, kind);
}

// "HTTP 302 Found; Location: /outro": a status named for people, with where a redirect points.
std::string status_text(const HttpReply& reply) {
    std::string text = "HTTP " + std::to_string(reply.status);
    if (!reply.reason.empty()) text += " " + quoted_excerpt(reply.reason, 200);
    if (reply.status >= 300 && reply.status < 400) {
        text += reply.location.empty() ? "; sem Location"
                                       : "; Location: " + quoted_excerpt(reply.location, 1024);
    }
    return text;
}

// What a refused or odd reply looks like in a message: its status when it is not 200.
std::string status_suffix(const HttpReply& reply) {
    return reply.status == 200 ? "" : " (" + status_text(reply) + ")";
}

// A body the protocol may send: a JSON object with a boolean "ok"; `parsed` gets the JSON value
// whenever the body parses.
bool protocol_body(const HttpReply& reply, Json& parsed) {
    parsed = Json::parse(reply.body, nullptr, false);
    if (!parsed.is_object()) return false;
    const auto ok = parsed.find(proto::MEMBER_OK);
    return ok != parsed.end() && ok->is_boolean();
}

// A reply the protocol never gives: neither its JSON nor what an HTTP layer of ours or a proxy in
// between may say on its own (a redirect, a busy or failed server, a body cut short).
bool foreign_reply(const HttpReply& reply, bool protocol) {
    if (protocol) return false;
    const long s = reply.status;
    return !(s >= 300 && s < 400) && s < 500 && s != 400 && !busy_status(s);
}

// Another web server answered: its status and content type say enough, its page never shows.
[[noreturn]] void refuse_foreign(const HttpReply& reply) {
    const std::string type = reply.content_type.empty()
                                 ? "sem Content-Type"
                                 : "Content-Type: " + quoted_excerpt(reply.content_type, 200);
    throw Failure(std::string(NOT_VELKARO_SERVER) + " (" + status_text(reply) + ", " + type + ")",
                  FailureKind::not_velkaro_server);
}

// The finalisation reply's "size" and "sha256", where given, must describe the file this client
// sent; the texts of every disagreement, empty when there is none.
std::string contradictions(const Json& reply, std::uint64_t file_size,
                           const std::string& file_hash) {
    std::vector<std::string> found;
    const auto size = reply.find(proto::MEMBER_SIZE);
    if (size != reply.end() && size->is_number()) {
        bool same = false;
        if (size->is_number_unsigned()) {
            same = size->get<std::uint64_t>() == file_size;
        } else if (size->is_number_integer()) {
            same = size->get<std::int64_t>() >= 0 &&
                   static_cast<std::uint64_t>(size->get<std::int64_t>()) == file_size;
        } else {
            same = size->get<double>() == static_cast<double>(file_size);
        }
        if (!same) {
            found.push_back("o servidor informou tamanho " + compact_json(*size) +
                            " e o arquivo local tem " + std::to_string(file_size) + " bytes");
        }
    }
    const auto sha = reply.find(proto::MEMBER_SHA256);
    if (sha != reply.end() && sha->is_string()) {
        const std::string given = ascii_lower(sha->get<std::string>());
        if (given != file_hash) {
            found.push_back("o servidor informou sha256 " + quoted_excerpt(given, 200) +
                            " e o arquivo local tem sha256 " + file_hash);
        }
    }
    std::string text;
    for (const std::string& item : found) text += (text.empty() ? "" : "; ") + item;
    return text;
}

}  // namespace

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

ProtocolClient::ProtocolClient(std::string base_url, std::string token)
    : base_url_(strip_trailing_slashes(std::move(base_url))), token_(std::move(token)) {}

HttpFields ProtocolClient::_headers(const std::string& upload_id) const {
    return {{proto::TOKEN_HEADER, token_}, {proto::UPLOAD_HEADER, upload_id}};
}

HealthReply ProtocolClient::health() {
    const std::string url = base_url_ + proto::PATH_HEALTH;
    const HttpReply reply = session_.get(url, {}, {}, STATUS_LIMITS);
    Json data;
    const bool protocol = protocol_body(reply, data);
    if (foreign_reply(reply, protocol)) refuse_foreign(reply);
    if (!protocol && reply.status >= 300) {
        throw Failure("Resposta " + status_text(reply) + " inesperada em " + url,
                      reply.status >= 500 ? FailureKind::server_error : FailureKind::other);
    }
    return HealthReply{reply.status == 200 && reply_ok(data), reply.body};
}

TokenCheck ProtocolClient::check_token() {
    const HttpReply reply = session_.get(base_url_ + proto::PATH_UPLOAD_STATUS,
                                         {{proto::FIELD_UPLOAD_ID, PROBE_UPLOAD_ID}},
                                         _headers(PROBE_UPLOAD_ID), STATUS_LIMITS);
    TokenCheck check;
    check.status = reply.status;
    check.body = reply.body;
    if (reply.status == 401) {
        check.verdict = TokenCheck::Verdict::refused;
    } else if (reply.status < 400 || reply.status == 404) {
        check.verdict = TokenCheck::Verdict::accepted;
    }
    return check;
}

std::optional<UploadStatus> ProtocolClient::upload_status(const std::string& upload_id) {
    if (cancelled_ && cancelled_()) throw Cancelled();
    const std::string url = base_url_ + proto::PATH_UPLOAD_STATUS;
    const HttpReply reply = send([&] {
        return session_.get(url, {{proto::FIELD_UPLOAD_ID, upload_id}}, _headers(upload_id),
                            STATUS_LIMITS, cancelled_);
    });
    Json parsed;
    const bool protocol = protocol_body(reply, parsed);
    if (foreign_reply(reply, protocol)) refuse_foreign(reply);
    if (reply.status == 404) return std::nullopt;
    const std::string query = url + "?" + proto::FIELD_UPLOAD_ID + "=" + upload_id;
    if (reply.status >= 400) {
        refuse(reply,
               "Erro HTTP " + std::to_string(reply.status) +
                   (reply.reason.empty() ? "" : " " + quoted_excerpt(reply.reason, 200)) +
                   " na consulta " + query,
               refusal_kind(reply, parsed));
    }
    // A redirect or an odd success is no status reply either; its body is not looked at.
    if (reply.status != 200) {
        throw Failure("Resposta " + status_text(reply) + " inesperada na consulta " + query);
    }
    if (!reply_ok(parsed)) {
        throw Failure(quoted_excerpt(compact_json(parsed)), refusal_kind(reply, parsed));
    }
    UploadStatus status;
    const auto indexes = parsed.find(proto::MEMBER_CHUNK_INDEXES);
    if (indexes != parsed.end() && indexes->is_array()) {
        for (const Json& index : *indexes) {
            if (index.is_number_integer()) status.chunk_indexes.insert(index.get<std::int64_t>());
        }
    }
    status.reply = std::move(parsed);
    return status;
}

std::optional<FiledUpload> ProtocolClient::upload_result(const std::string& upload_id,
                                                         std::uint64_t file_size,
                                                         const std::string& file_hash) {
    if (cancelled_ && cancelled_()) throw Cancelled();
    const HttpReply reply = send([&] {
        return session_.get(base_url_ + proto::PATH_UPLOAD_RESULT,
                            {{proto::FIELD_UPLOAD_ID, upload_id}}, _headers(upload_id),
                            STATUS_LIMITS);
    });
    if (busy_status(reply.status))
        throw TransientFailure("HTTP " + std::to_string(reply.status), FailureKind::server_error,
                               true);
    if (reply.status != 200) return std::nullopt;
    const Json parsed = Json::parse(reply.body, nullptr, false);
    if (!reply_ok(parsed)) return std::nullopt;
    const auto size = parsed.find(proto::MEMBER_SIZE);
    const auto sha = parsed.find(proto::MEMBER_SHA256);
    if (size == parsed.end() || !size->is_number_integer() || sha == parsed.end() ||
        !sha->is_string())
        return std::nullopt;
    if (size->get<std::int64_t>() != static_cast<std::int64_t>(file_size) ||
        ascii_lower(sha->get<std::string>()) != file_hash)
        return std::nullopt;
    return filed_from(parsed);
}

std::chrono::duration<double> ProtocolClient::send_chunk(const ChunkRequest& chunk) {
    const std::string i_text = std::to_string(chunk.chunk_index);
    FilePart part;
    part.field_name = proto::FIELD_CHUNK;
    part.file_name = chunk.filename + ".part" + i_text;
    part.content_type = proto::CHUNK_CONTENT_TYPE;
    part.path = chunk.path;
    part.offset = chunk.offset;
    part.length = chunk.length;
    part.fd = chunk.fd;
    const auto sent_from = std::chrono::steady_clock::now();
    // A cancel aborts the chunk under way; the server drops a body cut short.
    const HttpReply reply = send([&] {
        return session_.post_multipart(
            base_url_ + proto::PATH_UPLOAD_CHUNK,
            {{proto::FIELD_UPLOAD_ID, chunk.upload_id},
             {proto::FIELD_FILENAME, chunk.filename},
             {proto::FIELD_TOTAL_CHUNKS, std::to_string(chunk.total_chunks)},
             {proto::FIELD_CHUNK_INDEX, i_text},
             {proto::FIELD_FILE_SIZE, std::to_string(chunk.file_size)},
             {proto::FIELD_FILE_SHA256, chunk.file_sha256}},
            part, _headers(chunk.upload_id), chunk_limits(part.length), cancelled_);
    });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - sent_from;
    Json parsed;
    const bool protocol = protocol_body(reply, parsed);
    if (foreign_reply(reply, protocol)) refuse_foreign(reply);
    if (parsed.is_discarded()) {
        refuse(reply,
               "Resposta invalida no chunk " + i_text + ": " + quoted_excerpt(reply.body) +
                   status_suffix(reply),
               reply.status >= 500 ? FailureKind::server_error : FailureKind::other);
    }
    if (reply.status != 200 || !reply_ok(parsed)) {
        refuse(reply,
               "Erro no chunk " + i_text + ": " + quoted_excerpt(compact_json(parsed)) +
                   status_suffix(reply),
               refusal_kind(reply, parsed));
    }
    return took;
}

FiledUpload ProtocolClient::finalize(const std::string& upload_id, const std::string& name,
                                     std::uint64_t file_size, const std::string& file_hash) {
    const HttpReply reply = send([&] {
        return session_.post_form(base_url_ + proto::PATH_FINALIZE_UPLOAD,
                                  {{proto::FIELD_UPLOAD_ID, upload_id}}, _headers(upload_id),
                                  FINALIZE_LIMITS);
    });
    Json result;
    const bool protocol = protocol_body(reply, result);
    if (foreign_reply(reply, protocol)) refuse_foreign(reply);
    if (result.is_discarded()) {
        refuse(reply,
               "Resposta invalida na finalizacao: " + quoted_excerpt(reply.body) +
                   status_suffix(reply),
               reply.status >= 500 ? FailureKind::server_error : FailureKind::other);
    }
    if (reply.status != 200 || !reply_ok(result)) {
        const std::string message = "Erro ao finalizar " + name + ": " +
                                    quoted_excerpt(compact_json(result)) + status_suffix(reply);
        if (reply.status == 400 && result.is_object() && result.contains(proto::MEMBER_ERROR) &&
            result[proto::MEMBER_ERROR].is_string()) {
            const std::string error = result[proto::MEMBER_ERROR].get<std::string>();
            const std::string prefix = proto::ERR_CHUNK_MISSING_PREFIX;
            if (error.rfind(prefix, 0) == 0) {
                const std::string digits = error.substr(prefix.size());
                if (!digits.empty() && digits.size() < 19 &&
                    digits.find_first_not_of("0123456789") == std::string::npos)
                    throw MissingChunk(message, std::stoull(digits));
            }
        }
        refuse(reply, message, refusal_kind(reply, result));
    }
    // "ok" for some other file is no success for this one.
    if (const std::string wrong = contradictions(result, file_size, file_hash); !wrong.empty()) {
        throw Failure("Erro ao finalizar " + name + ": " + wrong + ": " +
                      quoted_excerpt(compact_json(result)));
    }
    return filed_from(result);
}

}  // namespace velkaro
