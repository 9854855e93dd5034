#include "server/http/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "common/failure.h"
#include "server/http/connection_deadlines.h"
#include "server/http/form_body.h"
#include "server/port_rule.h"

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

namespace {

void send_reply(MHD_Connection* connection, const Reply& reply) {
    MHD_Response* response = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return;
    if (!reply.content_type.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
    if (reply.close_connection)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_queue_response(connection, reply.status, response);
    MHD_destroy_response(response);
}

Reply internal_error() { return Reply::text(500, "Internal Server Error"); }

struct FramingHeaders {
    unsigned content_lengths = 0;
    unsigned transfer_encodings = 0;
    bool only_chunked = true;
};

MHD_Result count_framing(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto& seen = *static_cast<FramingHeaders*>(cls);
    if (!key) return MHD_YES;
    if (::strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) ++seen.content_lengths;
    if (::strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
        ++seen.transfer_encodings;
        if (!value || ::strcasecmp(value, "chunked") != 0) seen.only_chunked = false;
    }
    return MHD_YES;
}

// A body whose length two readers could take differently (a proxy in front and this server):
// several Content-Length headers, a length beside a transfer coding, or a coding other than
// plain chunked. Nothing of it reaches a handler, and the connection goes with the reply.
bool ambiguous_framing(MHD_Connection* connection) {
    FramingHeaders seen;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &count_framing, &seen);
    return seen.content_lengths > 1 || (seen.content_lengths > 0 && seen.transfer_encodings > 0) ||
           seen.transfer_encodings > 1 || !seen.only_chunked;
}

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
            if (ambiguous_framing(connection)) {
                Reply refused = Reply::text(400, "Requisicao com tamanho de corpo ambiguo");
                refused.close_connection = true;
                // Answered now: the body is not read at all, as its length is what is in doubt.
                state->discarding = true;
                state->early = refused;
                send_reply(connection, refused);
                return MHD_YES;
            }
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
                state->early = failure_reply(*state, std::current_exception());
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
    if (!is_port_or_any(options_.port))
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
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(options_.tls_priorities.c_str())},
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
