#pragma once

// A thin C++ layer over libmicrohttpd: a route table (method + path -> handler), a request view
// (headers, query, text form fields, file parts streamed to a sink), JSON replies, and plain-text
// replies of its own for what no handler answers. Nothing here knows the upload protocol.

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_file.h"

struct MHD_Connection;
struct MHD_Daemon;

namespace velkaro::http {

struct Reply {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    // The connection is closed once the reply is sent (a request whose framing cannot be trusted
    // leaves no boundary from which to read the next one).
    bool close_connection = false;

    static Reply json(unsigned status, const Json& body);
    static Reply text(unsigned status, std::string body);
};

// Where the bytes of one file part go while the body arrives. The destructor of a sink that was
// not kept by its handler removes whatever it wrote (refused, cut off or abandoned requests).
class FileSink {
  public:
    virtual ~FileSink() = default;
    virtual void write(const char* data, size_t size) = 0;
    // The part is complete (its closing boundary was seen, or the next part began).
    virtual void close() = 0;
};

struct FilePartInfo {
    std::string field;
    std::string filename;
    std::string content_type;
};

class Request {
  public:
    const std::string& method() const { return method_; }
    const std::string& path() const { return path_; }

    // The peer's address as text ("127.0.0.1", "::1"), or "" when unknown.
    std::string peer_address() const;
    // A request header (case-insensitive name), or "" when absent.
    std::string header(const char* name) const;
    // A query parameter (first of that name), or nothing when absent.
    std::optional<std::string> query(const char* name) const;
    // A text form field (first of that name; parts with a file name do not count).
    std::optional<std::string> field(const std::string& name) const;
    const std::map<std::string, std::string>& fields() const { return fields_; }
    // The sink of the first file part of that name, or nullptr when there was none.
    FileSink* file(const std::string& name) const;

    // Called by a file-part opener to answer now: the rest of the body is read and dropped, and
    // this reply is sent once it has been.
    void refuse(Reply reply) { refusal_ = std::move(reply); }
    const std::optional<Reply>& refusal() const { return refusal_; }

  private:
    friend struct RequestState;
    friend struct ServerAccess;
    MHD_Connection* connection_ = nullptr;
    std::string method_;
    std::string path_;
    std::map<std::string, std::string> fields_;
    std::map<std::string, std::unique_ptr<FileSink>> files_;
    std::optional<Reply> refusal_;
};

struct Route {
    std::string method;
    std::string path;
    // Runs once the headers are in, before any body is read; a reply (or a failure) refuses the
    // request.
    std::function<std::optional<Reply>(Request&)> check_headers;
    // Called when a file part begins (with the text fields that came before it); returns the sink
    // for its bytes, or nullptr to drop them (the opener may also call Request::refuse, or fail:
    // the rest of the body is dropped either way).
    std::function<std::unique_ptr<FileSink>(Request&, const FilePartInfo&)> open_file;
    // Runs once the whole body has been read and every file part closed.
    std::function<Reply(Request&)> handle;
    // Turns a failure that escaped the other three into a reply of the route's own (and may log
    // it); nothing leaves the layer's own plain 500.
    std::function<std::optional<Reply>(Request&, std::exception_ptr)> on_failure;
    // The text fields this route reads; others are counted against the limits but not kept.
    std::vector<std::string> text_fields = {};
};

class Router {
  public:
    void add(Route route);
    // The route for method and path; `path_known` tells a 405 from a 404.
    const Route* find(const std::string& method, const std::string& path, bool& path_known) const;

    // The reply to a request refused for its size (status 413 and a text); plain text unless set.
    void set_limit_reply(std::function<Reply(unsigned status, const std::string& message)> make) {
        limit_reply_ = std::move(make);
    }
    Reply limit_reply(unsigned status, const std::string& message) const {
        return limit_reply_ ? limit_reply_(status, message) : Reply::text(status, message);
    }

  private:
    std::vector<Route> routes_;
    std::function<Reply(unsigned, const std::string&)> limit_reply_;
};

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0 binds a free ephemeral port
    // Idle time only: a peer that sends a byte now and then is never idle.
    unsigned connection_timeout_s = 60;
    // Each connection has a thread; one address cannot take them all.
    unsigned connection_limit = 256;
    unsigned per_address_connection_limit = 16;
    // A request's headers must be complete this long after the connection opened or the previous
    // reply went out, and a body may wait this long for its next bytes; otherwise the connection
    // is closed (a peer trickling bytes would hold it forever).
    std::chrono::milliseconds header_deadline{std::chrono::seconds(30)};
    std::chrono::milliseconds body_stall_deadline{std::chrono::seconds(30)};
    // The library clears a connection's whole memory pool before each request on it: 1 MiB cost
    // 50-70 us per request here, 256 KiB a quarter of that, with the same throughput for large
    // bodies (the read buffer is half the pool).
    size_t connection_memory_limit = 256 * 1024;
    // The form parser's buffer, allocated and cleared per request; file data reaches the sink in
    // pieces of up to this size.
    size_t post_buffer_size = 64 * 1024;
    // All text fields of one request together, with every part's name and file name and a cost
    // for the part itself, so that a body of many empty parts is bounded too.
    size_t max_text_bytes = 1024 * 1024;
    size_t part_cost = 256;
    size_t max_parts = 64;
    // Both set: HTTPS with this certificate (chain) and private key, PEM; both empty: plain HTTP.
    std::string tls_cert_pem;
    std::string tls_key_pem;
    // TLS 1.2 and 1.3 with authenticated ciphers and forward secrecy only (GnuTLS priority text).
    std::string tls_priorities = DEFAULT_TLS_PRIORITIES;

    static constexpr const char* DEFAULT_TLS_PRIORITIES =
        "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
        "+CHACHA20-POLY1305:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:%SERVER_PRECEDENCE";
};

// A listening server: bound and serving once constructed (a failed bind throws a Failure with the
// system's text); stop() or the destructor closes the listening socket and every connection.
class ConnectionDeadlines;

class HttpServer {
  public:
    HttpServer(const Router& router, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void stop();
    int port() const { return bound_port_; }

  private:
    static void log_message(void* cls, const char* fmt, va_list ap);

    const Router& router_;
    ServerOptions options_;
    std::unique_ptr<ConnectionDeadlines> deadlines_;
    MHD_Daemon* daemon_ = nullptr;
    int bound_port_ = 0;
    std::mutex log_mutex_;
    bool capture_log_ = true;
    std::string start_log_;

    friend struct ServerAccess;
};

}  // namespace velkaro::http
