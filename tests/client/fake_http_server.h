#pragma once

// A tiny HTTP/1.1 server on a raw loopback socket, for replies the real server never gives
// (bodies that are not JSON, a server that never answers) and for holding a reply back while a
// test acts. Requests are read by their Content-Length; each connection has its own thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velkaro::testing {

struct FakeRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string head;    // request line and headers
    std::string body;
    std::string raw;  // everything, as received

    std::string path() const { return target.substr(0, target.find('?')); }
    bool has_header(const std::string& name) const {
        return head.find("\r\n" + name + ":") != std::string::npos;
    }
};

inline std::string http_response(int status, const std::string& reason, const std::string& body,
                                 const std::string& content_type = "text/plain") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string json_response(int status, const std::string& reason, const std::string& body) {
    return http_response(status, reason, body, "application/json");
}

inline bool send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads one HTTP message (headers, then a body of Content-Length bytes) from `fd`, keeping
// bytes of the next message in `pending`. Returns false when the peer closed first.
inline bool read_http_message(int fd, std::string& pending, std::string& head, std::string& body) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
    head = pending.substr(0, end + 2);
    size_t length = 0;
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\ncontent-length:");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
    while (pending.size() < end + 4 + length) {
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
    body = pending.substr(end + 4, length);
    pending.erase(0, end + 4 + length);
    return true;
}

inline int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect to 127.0.0.1 failed");
    }
    return fd;
}

// Sends a request's raw bytes to another server on loopback and returns its raw reply.
inline std::string forward_to(int port, const FakeRequest& request) {
    const int fd = connect_loopback(port);
    std::string pending, head, body;
    const bool ok = send_all(fd, request.raw) && read_http_message(fd, pending, head, body);
    ::close(fd);
    if (!ok) throw std::runtime_error("upstream closed the connection");
    return head + "\r\n" + body;
}

class FakeHttpServer {
  public:
    // The handler returns the raw reply, or nothing to leave the request unanswered until the
    // server is destroyed.
    using Handler = std::function<std::optional<std::string>(const FakeRequest&)>;

    // Writes its reply straight to the socket, for replies too long or too slow to hold as one
    // text; returns whether the connection may serve another request. A send that fails means
    // the client went away or the server is stopping.
    using Streamer = std::function<bool(const FakeRequest&, int fd)>;

    explicit FakeHttpServer(Handler handler) : FakeHttpServer(std::move(handler), Streamer()) {}
    explicit FakeHttpServer(Streamer streamer) : FakeHttpServer(Handler(), std::move(streamer)) {}

  private:
    FakeHttpServer(Handler handler, Streamer streamer)
        : handler_(std::move(handler)), streamer_(std::move(streamer)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = 0;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 16) != 0) {
            throw std::runtime_error("fake server: cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

  public:
    ~FakeHttpServer() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
            for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        stop_cv_.notify_all();
        ::shutdown(listen_fd_, SHUT_RDWR);
        accept_thread_.join();
        ::close(listen_fd_);
        for (std::thread& t : client_threads_) t.join();
    }

    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_.load(); }

    std::vector<FakeRequest> requests() {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }

  private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            ++connections_;
            client_fds_.push_back(fd);
            client_threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string pending;
        for (;;) {
            FakeRequest request;
            if (!read_http_message(fd, pending, request.head, request.body)) break;
            request.raw = request.head + "\r\n" + request.body;
            const size_t sp1 = request.head.find(' ');
            const size_t sp2 = request.head.find(' ', sp1 + 1);
            request.method = request.head.substr(0, sp1);
            request.target = request.head.substr(sp1 + 1, sp2 - sp1 - 1);
            {
                std::lock_guard<std::mutex> guard(mutex_);
                requests_.push_back(request);
            }
            if (streamer_) {
                if (!streamer_(request, fd)) break;
                continue;
            }
            const std::optional<std::string> reply = handler_(request);
            if (!reply) {
                std::unique_lock<std::mutex> lock(mutex_);
                stop_cv_.wait(lock, [this] { return stopping_; });
                break;
            }
            if (!send_all(fd, *reply)) break;
        }
        ::shutdown(fd, SHUT_RDWR);
        std::lock_guard<std::mutex> guard(mutex_);
        // The descriptor is closed here only; the destructor shuts down the ones still open.
        for (auto it = client_fds_.begin(); it != client_fds_.end(); ++it) {
            if (*it == fd) {
                client_fds_.erase(it);
                break;
            }
        }
        ::close(fd);
    }

    Handler handler_;
    Streamer streamer_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread accept_thread_;
    std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::vector<int> client_fds_;
    std::vector<std::thread> client_threads_;
    std::vector<FakeRequest> requests_;
    std::atomic<int> connections_{0};
};

// A one-shot gate: the thread that calls wait_open() blocks until open() is called; the test can
// wait until someone is held there.
class Gate {
  public:
    void wait_open() {
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    void wait_held() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return held_; });
    }
    void open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    bool open_ = false;
};

// A proxy in front of a real server on `upstream` that holds back the reply to each request
// `hold` picks until its gate opens; the gate opens at the latest when the proxy goes.
class HoldingProxy {
  public:
    HoldingProxy(int upstream, std::function<bool(const FakeRequest&)> hold)
        : server_([this, upstream, hold = std::move(hold)](
                      const FakeRequest& request) -> std::optional<std::string> {
              const std::string reply = forward_to(upstream, request);
              if (hold(request)) gate.wait_open();
              return reply;
          }) {}
    ~HoldingProxy() { gate.open(); }
    HoldingProxy(const HoldingProxy&) = delete;
    HoldingProxy& operator=(const HoldingProxy&) = delete;

    std::string url() const { return server_.url(); }

    Gate gate;

  private:
    FakeHttpServer server_;
};

}  // namespace velkaro::testing
