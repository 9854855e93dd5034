#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/tls_trust.h"
#include "common/failure.h"
#include "net/http_core.h"

namespace velkaro {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

using HttpReply = net::Reply;

// Most of a reply body a request keeps; a longer reply fails the request, so a peer can neither
// fill the memory nor the screen.
inline constexpr std::size_t MAX_REPLY_BYTES = net::MAX_REPLY_BYTES;

struct HttpLimits {
    std::chrono::seconds connect{10};
    std::chrono::seconds reply{10};  // longest wait for reply data once the request is sent
    // The whole request, body sent and reply received, ends within this: a reply trickled a
    // byte at a time cannot keep it alive past it.
    std::chrono::seconds total{30};
};

// A request that failed on the way, not by the server's answer: the connection could not be made
// or dropped, or a time limit ran out. The same request may go through if sent again.
class ConnectionFailure : public Failure {
  public:
    using Failure::Failure;
};

// Polled while a request runs (at least about once a second); true aborts the request with the
// cancellation message.
using CancelCheck = std::function<bool()>;

// A byte range of a local file sent as a multipart file part; read piece by piece while sending.
struct FilePart {
    std::string field_name;
    std::string file_name;
    std::string content_type;
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // An already open descriptor of `path` to read from; -1 opens `path` for this request only.
    int fd = -1;
};

// One connection of the network core: it stays open between requests. Failures (connection,
// time limits) throw a Failure with libcurl's own words; any HTTP status comes back as a reply.
// Redirects are not followed: a 3xx comes back as a reply too.
class HttpSession {
  public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Which HTTPS servers the following requests accept (checked here: a bad pin or an
    // unreadable certificate file fails at once). Given a trust, an http:// URL is refused.
    void set_tls_trust(TlsTrust trust);

    HttpReply get(const std::string& url, const HttpFields& query, const HttpFields& headers,
                  HttpLimits limits, const CancelCheck& cancelled = {});
    HttpReply post_form(const std::string& url, const HttpFields& fields, const HttpFields& headers,
                        HttpLimits limits, const CancelCheck& cancelled = {});
    HttpReply post_multipart(const std::string& url, const HttpFields& fields, const FilePart& part,
                             const HttpFields& headers, HttpLimits limits,
                             const CancelCheck& cancelled = {});

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velkaro
