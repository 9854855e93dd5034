#include "server/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "common/failure.h"

namespace velkaro::http {

namespace {

constexpr const char* TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";
constexpr const char* JSON_CONTENT_TYPE = "application/json";

}  // namespace

Reply Reply::json(unsigned status, const Json& body) {
    return Reply{status, JSON_CONTENT_TYPE, compact_json(body)};
}

Reply Reply::text(unsigned status, std::string body) {
    return Reply{status, TEXT_CONTENT_TYPE, std::move(body)};
}

// Deadlines the library does not keep: complete headers within a time of the connection's start
// (or of the previous reply), and a body that keeps moving. A watcher thread shuts the socket of
// a late connection down, which makes the connection's own thread close it. The library reports a
// connection closed before it closes its socket, so a descriptor is never touched once it may
// belong to another connection.
class ConnectionDeadlines {
  public:
    using Clock = std::chrono::steady_clock;
    struct Watch {
        int fd = -1;
        bool waiting = true;  // false while the server itself works on a request or its reply
        Clock::time_point deadline;
        bool cut = false;
    };

    ConnectionDeadlines(std::chrono::milliseconds headers, std::chrono::milliseconds body)
        : headers_(headers), body_(body), thread_([this] { run(); }) {}
    ~ConnectionDeadlines() {
        stop();
        for (Watch* w : watches_) delete w;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    Watch* opened(int fd) {
        auto* w = new Watch{fd, true, Clock::now() + headers_, false};
        std::lock_guard<std::mutex> lock(mutex_);
        watches_.insert(w);
        return w;
    }
    void closed(Watch* w) {
        if (!w) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            watches_.erase(w);
        }
        delete w;
    }
    // The connection waits for the headers of its next request.
    void awaiting_headers(Watch* w) { set(w, true, headers_); }
    // The headers are complete, or a piece of the body has just been handled.
    void body_moving(Watch* w) { set(w, true, body_); }
    // The request is the server's to answer; no deadline of the peer's runs.
    void working(Watch* w) { set(w, false, {}); }

  private:
    void set(Watch* w, bool waiting, std::chrono::milliseconds limit) {
        if (!w) return;
        std::lock_guard<std::mutex> lock(mutex_);
        w->waiting = waiting;
        w->deadline = Clock::now() + limit;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, std::chrono::milliseconds(200));
            const Clock::time_point now = Clock::now();
            for (Watch* w : watches_) {
                if (!w->waiting || w->cut || now < w->deadline || w->fd < 0) continue;
                ::shutdown(w->fd, SHUT_RDWR);
                w->cut = true;
            }
        }
    }

    const std::chrono::milliseconds headers_;
    const std::chrono::milliseconds body_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::unordered_set<Watch*> watches_;
    std::thread thread_;
};

std::string Request::peer_address() const {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection_, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return "";
    char text[INET6_ADDRSTRLEN] = "";
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
    else if (address->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                    sizeof text);
    return text;
}

std::string Request::header(const char* name) const {
    const char* value = MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, name);
    return value ? value : "";
}

std::optional<std::string> Request::query(const char* name) const {
    const char* value = nullptr;
    size_t size = 0;
    if (MHD_lookup_connection_value_n(connection_, MHD_GET_ARGUMENT_KIND, name, std::strlen(name),
                                      &value, &size) != MHD_YES)
        return std::nullopt;
    return value ? std::string(value, size) : std::string();
}

std::optional<std::string> Request::field(const std::string& name) const {
    const auto it = fields_.find(name);
    if (it == fields_.end()) return std::nullopt;
    return it->second;
}

FileSink* Request::file(const std::string& name) const {
    const auto it = files_.find(name);
    return it == files_.end() ? nullptr : it->second.get();
}

void Router::add(Route route) { routes_.push_back(std::move(route)); }

const Route* Router::find(const std::string& method, const std::string& path,
                          bool& path_known) const {
    // HEAD is answered like GET; libmicrohttpd leaves the body out.
    const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
    path_known = false;
    for (const Route& route : routes_) {
        if (route.path != path) continue;
        path_known = true;
        if (route.method == wanted) return &route;
    }
    return nullptr;
}

// Everything one request carries between the calls of the access handler.
struct RequestState {
    const Route* route = nullptr;
    const Router* router = nullptr;
    Request request;
    MHD_PostProcessor* post = nullptr;
    std::optional<Reply> early;  // decided before the body: 404, 405, a refused token
    bool discarding = false;     // the rest of the body is read and dropped
    bool failed = false;         // an uncaught failure: 500 once the body is read
    std::exception_ptr failure;  // what it was
    bool body_invalid = false;   // the form parser gave up

    // The part being received.
    bool in_part = false;
    std::string part_key;
    bool part_is_file = false;
    bool part_has_data = false;
    FileSink* sink = nullptr;
    std::string* text = nullptr;
    size_t text_bytes = 0;
    size_t parts = 0;
    const ServerOptions* limits = nullptr;

    ~RequestState() {
        // The parser may still deliver pieces while it is destroyed; they are dropped.
        discarding = true;
        sink = nullptr;
        if (post) MHD_destroy_post_processor(post);
    }

    void end_part() {
        if (sink) sink->close();
        sink = nullptr;
        text = nullptr;
        in_part = false;
    }

    // Counts text against the request's limits; false (and the request refused) beyond them.
    bool count_text(size_t bytes) {
        text_bytes += bytes;
        if (text_bytes <= limits->max_text_bytes) return true;
        request.refuse(route_limit_reply("Campos de texto grandes demais"));
        return false;
    }
    Reply route_limit_reply(const char* message) const { return router->limit_reply(413, message); }

    bool begin_part(const char* key, const char* filename, const char* content_type) {
        end_part();
        in_part = true;
        part_key = key ? key : "";
        part_is_file = filename != nullptr;
        part_has_data = false;
        if (++parts > limits->max_parts) {
            request.refuse(route_limit_reply("Partes demais no formulario"));
            return false;
        }
        if (!count_text(limits->part_cost + part_key.size() +
                        (filename ? std::strlen(filename) : 0) +
                        (content_type ? std::strlen(content_type) : 0)))
            return false;
        if (part_is_file) {
            // Only the first file part of a name is kept; later ones are dropped.
            if (!route->open_file || request.files_.count(part_key)) return true;
            FilePartInfo info{part_key, filename, content_type ? content_type : ""};
            std::unique_ptr<FileSink> opened = route->open_file(request, info);
            if (!opened) return true;
            sink = opened.get();
            request.files_.emplace(part_key, std::move(opened));
        } else {
            // The first text field of a name wins, as a form reader's get() would give.
            const auto& wanted = route->text_fields;
            if (request.fields_.count(part_key) ||
                std::find(wanted.begin(), wanted.end(), part_key) == wanted.end())
                return true;
            text = &request.fields_[part_key];
        }
        return true;
    }

    bool same_part(const char* key, const char* filename, uint64_t off) const {
        if (!in_part) return false;
        if (off > 0) return true;
        // A part may be announced by an empty piece first; a new one starts at offset 0 again.
        return !part_has_data && part_key == (key ? key : "") &&
               part_is_file == (filename != nullptr);
    }
};

namespace {

MHD_Result iterate_post(void* cls, MHD_ValueKind, const char* key, const char* filename,
                        const char* content_type, const char*, const char* data, uint64_t off,
                        size_t size) {
    auto* state = static_cast<RequestState*>(cls);
    if (state->discarding) return MHD_NO;
    try {
        if (!state->same_part(key, filename, off)) state->begin_part(key, filename, content_type);
        // A refusal, from the limits or from a file-part opener.
        if (state->request.refusal()) {
            state->discarding = true;
            return MHD_NO;
        }
        if (size == 0) return MHD_YES;
        state->part_has_data = true;
        if (state->sink) {
            state->sink->write(data, size);
        } else if (!state->part_is_file) {
            if (!state->count_text(size)) {
                state->discarding = true;
                return MHD_NO;
            }
            if (state->text) state->text->append(data, size);
        }
        return MHD_YES;
    } catch (...) {
        state->failed = true;
        state->failure = std::current_exception();
        state->discarding = true;
        return MHD_NO;
    }
}

void send_reply(MHD_Connection* connection, const Reply& reply) {
    MHD_Response* response = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return;
    if (!reply.content_type.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
    MHD_queue_response(connection, reply.status, response);
    MHD_destroy_response(response);
}

Reply internal_error() { return Reply::text(500, "Internal Server Error"); }

// The route's own reply for a failure, when it has one.
Reply failure_reply(RequestState& state, std::exception_ptr failure) {
    if (state.route && state.route->on_failure && failure) {
        try {
            if (auto reply = state.route->on_failure(state.request, failure))
                return std::move(*reply);
        } catch (...) {
        }
    }
    return internal_error();
}

// The whole body has been read: decide the reply.
Reply finish_request(RequestState& state) {
    if (state.early) return *state.early;
    bool body_complete = true;
    if (state.post) {
        // Destroying the parser delivers what it still holds and tells whether the body ended
        // properly: a multipart body without its closing boundary must not be accepted.
        body_complete = MHD_destroy_post_processor(state.post) == MHD_YES;
        state.post = nullptr;
    }
    if (state.failed) return failure_reply(state, state.failure);
    if (state.request.refusal()) return *state.request.refusal();
    if (state.body_invalid || !body_complete)
        return Reply::text(400, "Corpo da requisicao incompleto ou invalido");
    try {
        state.end_part();
        return state.route->handle(state.request);
    } catch (...) {
        return failure_reply(state, std::current_exception());
    }
}

}  // namespace

struct ServerAccess {
    static ConnectionDeadlines::Watch* watch_of(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<ConnectionDeadlines::Watch*>(info->socket_context) : nullptr;
    }

    static void connection_event(void* cls, MHD_Connection* connection, void** socket_context,
                                 MHD_ConnectionNotificationCode code) {
        ConnectionDeadlines& deadlines = *static_cast<HttpServer*>(cls)->deadlines_;
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            *socket_context = deadlines.opened(info ? info->connect_fd : -1);
        } else {
            deadlines.closed(static_cast<ConnectionDeadlines::Watch*>(*socket_context));
            *socket_context = nullptr;
        }
    }

    static MHD_Result access(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char* version, const char* upload_data,
                             size_t* upload_data_size, void** con_cls) {
        auto* server = static_cast<HttpServer*>(cls);
        ConnectionDeadlines::Watch* watch = watch_of(connection);
        if (!*con_cls) server->deadlines_->body_moving(watch);
        if (*con_cls && *upload_data_size > 0) {
            // The time spent here on the piece is the server's, not the peer's.
            server->deadlines_->working(watch);
            const MHD_Result result = handle(server, connection, url, method, version, upload_data,
                                             upload_data_size, con_cls);
            server->deadlines_->body_moving(watch);
            return result;
        }
        if (*con_cls) server->deadlines_->working(watch);
        return handle(server, connection, url, method, version, upload_data, upload_data_size,
                      con_cls);
    }

    static MHD_Result handle(HttpServer* server, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char* upload_data,
                             size_t* upload_data_size, void** con_cls) {
        auto* state = static_cast<RequestState*>(*con_cls);
        if (!state) {
            state = new RequestState();
            *con_cls = state;
            state->request.connection_ = connection;
            state->request.method_ = method;
            state->request.path_ = url;
            state->limits = &server->options_;
            state->router = &server->router_;
            bool path_known = false;
            state->route = server->router_.find(method, url, path_known);
            if (!state->route) {
                state->early = path_known ? Reply::text(405, "Method Not Allowed")
                                          : Reply::text(404, "Not Found");
                state->discarding = true;
                return MHD_YES;
            }
            try {
                if (state->route->check_headers) {
                    if (auto refused = state->route->check_headers(state->request)) {
                        // Refused before any body byte is read; the body is drained, then answered.
                        state->early = std::move(*refused);
                        state->discarding = true;
                        return MHD_YES;
                    }
                }
            } catch (...) {
                state->early = internal_error();
                state->discarding = true;
                return MHD_YES;
            }
            // Not a form body (or none): no parser, the body is dropped and the fields are empty.
            state->post = MHD_create_post_processor(connection, server->options_.post_buffer_size,
                                                    iterate_post, state);
            return MHD_YES;
        }
        state->request.connection_ = connection;
        if (*upload_data_size > 0) {
            if (!state->discarding && state->post) {
                if (MHD_post_process(state->post, upload_data, *upload_data_size) != MHD_YES) {
                    if (!state->failed && !state->request.refusal()) state->body_invalid = true;
                    state->discarding = true;
                }
            }
            *upload_data_size = 0;
            return MHD_YES;
        }
        const Reply reply = finish_request(*state);
        // Whatever the handler did not keep goes before the client sees the reply (and any
        // lock a sink holds is released), not later when the connection is done with.
        state->request.files_.clear();
        send_reply(connection, reply);
        return MHD_YES;
    }

    static void completed(void* cls, MHD_Connection* connection, void** con_cls,
                          MHD_RequestTerminationCode) {
        // Also reached when the client vanished mid-body: dropping the state removes any
        // half-written file through its sink.
        delete static_cast<RequestState*>(*con_cls);
        *con_cls = nullptr;
        // A kept-alive connection now waits for its next request's headers.
        static_cast<HttpServer*>(cls)->deadlines_->awaiting_headers(watch_of(connection));
    }
};

void HttpServer::log_message(void* cls, const char* fmt, va_list ap) {
    auto* server = static_cast<HttpServer*>(cls);
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> lock(server->log_mutex_);
    if (!server->capture_log_) return;
    std::string line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return;
    if (!server->start_log_.empty()) server->start_log_ += "; ";
    server->start_log_ += line;
}

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : router_(router), options_(std::move(options)) {
    if (options_.port < 0 || options_.port > 65535)
        throw Failure("Porta invalida: " + std::to_string(options_.port));

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(options_.host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found)
        throw Failure("Endereco invalido: '" + options_.host + "': " + ::gai_strerror(rc));
    // Prefer an IPv4 address when a name has both.
    const addrinfo* chosen = found;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            chosen = a;
            break;
        }
    }
    sockaddr_storage address{};
    std::memcpy(&address, chosen->ai_addr, chosen->ai_addrlen);
    const bool ipv6 = chosen->ai_family == AF_INET6;
    ::freeaddrinfo(found);
    const auto port = htons(static_cast<uint16_t>(options_.port));
    if (ipv6)
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = port;
    else
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = port;

    // One thread per connection: handlers may block (a finalisation copies gigabytes, a request
    // waits for another one of the same upload), which would stall a shared polling thread.
    // No MHD_OPTION_LISTENING_ADDRESS_REUSE: on Linux it means SO_REUSEPORT (two servers on one
    // port); left out, the library sets plain SO_REUSEADDR, so a restart binds despite TIME_WAIT.
    unsigned int flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                         MHD_USE_POLL | MHD_USE_ERROR_LOG;
    if (ipv6) flags |= MHD_USE_IPv6;
    deadlines_ = std::make_unique<ConnectionDeadlines>(options_.header_deadline,
                                                       options_.body_stall_deadline);
    // TLS (GnuTLS inside the library) is switched on by its options; the library copies neither
    // text, so they live in options_ as long as the daemon.
    const bool tls = !options_.tls_cert_pem.empty() || !options_.tls_key_pem.empty();
    if (tls) flags |= MHD_USE_TLS;
    MHD_OptionItem tls_options[] = {
        {tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0,
         const_cast<char*>(options_.tls_cert_pem.c_str())},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(options_.tls_key_pem.c_str())},
        {MHD_OPTION_END, 0, nullptr},
    };
    daemon_ = MHD_start_daemon(
        flags, static_cast<uint16_t>(options_.port), nullptr, nullptr, &ServerAccess::access, this,
        // First, so that no message goes to the library's own logger on stderr.
        MHD_OPTION_EXTERNAL_LOGGER, &HttpServer::log_message, this, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<const sockaddr*>(&address), MHD_OPTION_NOTIFY_COMPLETED,
        &ServerAccess::completed, this, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        static_cast<size_t>(options_.connection_memory_limit), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned int>(options_.connection_timeout_s), MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned int>(options_.connection_limit), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned int>(options_.per_address_connection_limit),
        MHD_OPTION_NOTIFY_CONNECTION, &ServerAccess::connection_event, this, MHD_OPTION_ARRAY,
        tls_options, MHD_OPTION_END);
    {
        std::lock_guard<std::mutex> lock(log_mutex_);
        capture_log_ = false;
        if (!daemon_) {
            const std::string text =
                start_log_.empty() ? "Falha ao iniciar o servidor HTTP" : start_log_;
            throw Failure(text);
        }
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    bound_port_ = info ? info->port : options_.port;
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
    if (!daemon_) return;
    // Closes the listening socket and every connection, joins the threads, frees the port.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    deadlines_->stop();
}

}  // namespace velkaro::http
