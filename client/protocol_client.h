// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "client/http_session.h"
#include "common/failure.h"
#include "common/json_file.h"

namespace velkaro {

// A request that may go through if sent again: the link failed on the way (ConnectionFailure) or
// the server answered 408, 429, 502, 503 or 504. The message is the one the failure would carry
// if it were not tried again.
class TransientFailure : public Failure {
  public:
    TransientFailure(const std::string& message, FailureKind kind, bool answered)
        : Failure(message, kind), answered_(answered) {}
    // The server answered (busy); false when the link failed on the way.
    bool answered() const { return answered_; }

  private:
    bool answered_;
};

// A finalisation refused for want of one chunk (400 "Chunk ausente: {i}"): the server dropped a
// chunk it found damaged, and that chunk alone is to be sent again.
class MissingChunk : public Failure {
  public:
    MissingChunk(const std::string& message, std::uint64_t index)
        : Failure(message, FailureKind::refused_with_reason), index_(index) {}
    std::uint64_t index() const { return index_; }

  private:
    std::uint64_t index_;
};

// What a reply that is not the protocol's (a web page, other JSON, a 404 page) is told as,
// followed by its status and content type, never its text.
inline constexpr const char* NOT_VELKARO_SERVER =
    "O endereco responde, mas nao e um servidor Velkaro: confira a porta e o caminho da URL";

// The upload ID the token check asks about: well formed, never one of a real file.
inline constexpr const char* PROBE_UPLOAD_ID = "0000000000000000000000000000000000000000";

struct HealthReply {
    bool ok = false;   // status 200 and "ok" true
    std::string body;  // the reply's text, as received
};

struct TokenCheck {
    enum class Verdict { accepted, refused, unexpected };
    Verdict verdict = Verdict::unexpected;
    long status = 0;
    std::string body;
};

struct UploadStatus {
    std::set<std::int64_t> chunk_indexes;  // as the server lists them, unchecked
    Json reply;
};

struct ChunkRequest {
    std::string upload_id;
    std::string filename;
    std::uint64_t total_chunks = 0;
    std::uint64_t chunk_index = 0;
    std::uint64_t file_size = 0;
    std::string file_sha256;
    std::filesystem::path path;
    int fd = -1;  // an open descriptor of `path`, or -1
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Where the server filed a file, from a finalisation or an earlier one.
struct FiledUpload {
    std::string saved_path;
    std::string size_text;  // "Tamanho final", bytes for people
    std::string sha256;
    Json reply;
};

// The protocol as typed calls over one HTTP session (one connection kept open): each call builds
// its request, sends it with its time limits, and judges the reply in one place: bounded,
// escaped, contradictions with what was sent refused. Failures are Failures with the texts the
// operator knows; those worth sending again are TransientFailures. One client serves one thread.
class ProtocolClient {
  public:
    ProtocolClient(std::string base_url, std::string token);

    // See HttpSession::set_tls_trust.
    void set_tls_trust(TlsTrust trust) { session_.set_tls_trust(std::move(trust)); }
    // Polled while a cancellable request runs (status and chunks); true aborts it with Cancelled.
    void set_cancel_check(CancelCheck check) { cancelled_ = std::move(check); }

    const std::string& base_url() const { return base_url_; }

    // GET /health, without the token. Fails when there is no reply, when it is a server error,
    // and when it is not the protocol's (NOT_VELKARO_SERVER).
    HealthReply health();
    // Whether the server takes the token: a guarded request about an upload nobody sent (a wrong
    // token gets 401, a right one the 404 of an unknown upload). Fails when there is no reply.
    TokenCheck check_token();
    // GET /upload_status: nothing when the server answers the protocol's 404; a reply that is not
    // the protocol's fails with NOT_VELKARO_SERVER.
    std::optional<UploadStatus> upload_status(const std::string& upload_id);
    // GET /upload_result: the earlier filing of exactly this file (this size and digest), or
    // nothing (not filed, another file, or a server without the route). Never fails on a reply.
    std::optional<FiledUpload> upload_result(const std::string& upload_id, std::uint64_t file_size,
                                             const std::string& file_hash);
    // POST /upload_chunk; how long the request took.
    std::chrono::duration<double> send_chunk(const ChunkRequest& chunk);
    // POST /finalize_upload for the file `name` of this size and digest.
    FiledUpload finalize(const std::string& upload_id, const std::string& name,
                         std::uint64_t file_size, const std::string& file_hash);

  private:
    // The token and the upload the request is about.
    HttpFields _headers(const std::string& upload_id) const;

    std::string base_url_;
    std::string token_;
    CancelCheck cancelled_;
    HttpSession session_;
};

// The URL with every trailing "/" removed.
std::string strip_trailing_slashes(std::string url);

}  // namespace velkaro
