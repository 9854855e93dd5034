/*
 * Two ways to talk to a server under test. The libcurl client turns a form, a multipart list or a
 * bare GET into one shared request routine and returns status, body and content type; only a
 * failed transfer throws, not an HTTP error status. The raw socket sends exact bytes, so a test
 * can stop in the middle of a body, watch for the peer closing, and pick apart the reply text with
 * static helpers. The two free functions at the end build a head and a multipart body for it as
 * separate strings.
 */
#pragma once

// Requests for the server tests: libcurl for well-formed ones, a raw socket for the bodies no
// well-behaved client sends (cut off, abandoned).

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_file.h"

namespace velkaro::testing {

struct HttpResult {
    long status = 0;
    std::string body;
    std::string content_type;
    // Throws when the body is not JSON; is_json_object below turns exceptions off and gets a
    // discarded value instead, so it can be asked of any reply.
    Json json() const { return Json::parse(body); }
    bool is_json_object() const {
        const Json parsed = Json::parse(body, nullptr, false);
        return !parsed.is_discarded() && parsed.is_object();
    }
};

// One multipart part: a text field, or a file part (with a file name) from bytes or a file.
struct Part {
    std::string name;
    std::string value;  // text, or the bytes of a file part
    // Its presence, not that of `path`, is what makes a part go out with a file name and a content
    // type.
    std::optional<std::string> filename;
    // Read by post_multipart only; multipart_body writes `value`, so parts for it must carry their
    // bytes.
    std::optional<std::filesystem::path> path;  // file part read from disk

    static Part field(std::string name, std::string value) {
        return {std::move(name), std::move(value), {}, {}};
    }
    static Part file(std::string name, std::string bytes, std::string filename = "blob.part0") {
        return {std::move(name), std::move(bytes), std::move(filename), {}};
    }
    static Part file_at(std::string name, std::filesystem::path path,
                        std::string filename = "blob.part0") {
        return {std::move(name), {}, std::move(filename), std::move(path)};
    }
};

// Owns one easy handle and reuses it for each request, so an instance must not be used by two
// threads at once. The base URL and the path are simply joined: the base ends without a slash and
// the path starts with one.
class HttpClient {
  public:
    explicit HttpClient(std::string base_url, std::string token = "")
        : base_(std::move(base_url)), token_(std::move(token)), curl_(curl_easy_init()) {
        if (!curl_) throw std::runtime_error("curl_easy_init");
    }
    ~HttpClient() { curl_easy_cleanup(curl_); }
    // A copy would hold the same handle and clean it up a second time.
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // nullopt makes later requests go out with no token header at all.
    void set_token(std::optional<std::string> token) { token_ = std::move(token); }

    HttpResult get(const std::string& path) { return perform("GET", path, nullptr, nullptr); }

    HttpResult post_form(const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
        std::string body;
        for (const auto& [k, v] : fields) {
            // Each pair adds at least "=", so an empty body marks the first pair even when its key
            // is empty. The pairs ("a b", "1") and ("c", "&") give "a%20b=1&c=%26".
            if (!body.empty()) body += "&";
            body += escape(k) + "=" + escape(v);
        }
        return perform("POST", path, &body, nullptr);
    }

    HttpResult post_multipart(const std::string& path, const std::vector<Part>& parts) {
        curl_mime* mime = curl_mime_init(curl_);
        for (const Part& p : parts) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, p.name.c_str());
            if (p.path) {
                // libcurl also sets the part's file name to the base name of this path, so the
                // chosen name must be set after this call to replace it.
                curl_mime_filedata(part, p.path->c_str());
            } else {
                // Passing the size keeps NUL bytes in the value; libcurl makes its own copy.
                curl_mime_data(part, p.value.data(), p.value.size());
            }
            if (p.filename) {
                curl_mime_filename(part, p.filename->c_str());
                curl_mime_type(part, "application/octet-stream");
            }
        }
        HttpResult result = perform("POST", path, nullptr, mime);
        // The transfer reads from the mime tree, so it is freed only once perform has returned.
        curl_mime_free(mime);
        return result;
    }

    std::string escape(const std::string& text) {
        // A length of 0 makes libcurl measure the text with strlen, which gives 0 again for an
        // empty string. The result belongs to libcurl and goes back through curl_free.
        char* e = curl_easy_escape(curl_, text.data(), static_cast<int>(text.size()));
        std::string out(e);
        curl_free(e);
        return out;
    }

  private:
    // Static because libcurl takes a plain function pointer. It may be called many times for one
    // body, hence the append, and returning anything but the full byte count would abort the
    // transfer.
    static size_t on_body(char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }

    HttpResult perform(const char* method, const std::string& path, const std::string* form,
                       curl_mime* mime) {
        // Drops the options of the previous request, among them pointers to its form, mime tree
        // and result, but keeps live connections open for reuse.
        curl_easy_reset(curl_);
        HttpResult result;
        const std::string url = base_ + path;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &result.body);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
        // Keeps libcurl from using signals for its timeouts, which would be a hazard in a process
        // with several threads.
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_slist* headers = nullptr;
        std::string token_header;
        if (token_) {
            token_header = "X-API-Token: " + *token_;
            headers = curl_slist_append(headers, token_header.c_str());
        }
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        if (mime) {
            curl_easy_setopt(curl_, CURLOPT_MIMEPOST, mime);
        } else if (form) {
            // libcurl does not copy these bytes, so the caller's string must live until the
            // transfer ends. The explicit size also makes an empty form a POST with a zero-length
            // body.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, form->c_str());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
        }
        // Changes only the method word; whether a body is sent was settled by the options above.
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
        const CURLcode rc = curl_easy_perform(curl_);
        // Freed before the result is checked, so the throwing path releases the list too.
        curl_slist_free_all(headers);
        if (rc != CURLE_OK)
            throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc));
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &result.status);
        char* type = nullptr;
        // The string belongs to the handle and is null when the reply had no such header, so it is
        // copied only when present.
        curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &type);
        if (type) result.content_type = type;
        return result;
    }

    std::string base_;
    std::optional<std::string> token_;
    CURL* curl_;
};

// A plain TCP connection to 127.0.0.1:port, from another loopback address when given one.
class RawConnection {
  public:
    explicit RawConnection(int port, const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            // Binding before connect fixes the source address; the port left at zero lets the
            // system choose one.
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
                throw std::runtime_error("bind failed");
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
    }
    ~RawConnection() { close(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send_all(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed connection into an error here instead of a SIGPIPE that ends the test
            // process.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<size_t>(n);
        }
    }
    // Reads until the peer closes, or until nothing more comes within `idle`.
    std::string read_some(std::chrono::milliseconds idle = std::chrono::milliseconds(2000)) {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd pfd{fd_, POLLIN, 0};
            // `idle` limits each wait, not the whole read. Running out of time keeps what has
            // arrived and leaves closed_by_peer_ false.
            if (::poll(&pfd, 1, static_cast<int>(idle.count())) <= 0) break;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative value an error such as a reset; both count
            // as closed.
            if (n <= 0) {
                closed_by_peer_ = true;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
            // Without this a keep-alive connection would cost the full idle wait after every
            // reply.
            if (reply_complete(out)) break;
        }
        return out;
    }
    // True once the peer has closed the connection (waits up to `limit`).
    bool wait_closed(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fd_, POLLIN, 0};
            // Short waits let the loop look at the deadline again about every 50 ms.
            if (::poll(&pfd, 1, 50) <= 0) continue;
            // Bytes still queued are read and thrown away, because the end of the stream shows
            // only after them.
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
        return false;
    }
    // Sends what it can without waiting; false once the peer has closed or reset the connection.
    bool try_send(const std::string& bytes) {
        // A full send buffer gives EAGAIN and means the connection is still open. Taking only part
        // of the bytes also counts as success.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 ||
               errno == EAGAIN;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Marks the socket as closed, so the destructor can follow an explicit close without
        // closing a descriptor twice.
        fd_ = -1;
    }
    bool closed_by_peer() const { return closed_by_peer_; }

    static long status_of(const std::string& reply) {
        // In "HTTP/1.1 200 OK" the code takes positions 9 to 11, so 12 characters are needed;
        // anything else, an empty reply included, gives 0.
        if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 0;
        return std::stol(reply.substr(9, 3));
    }
    static std::string body_of(const std::string& reply) {
        const size_t at = reply.find("\r\n\r\n");
        return at == std::string::npos ? "" : reply.substr(at + 4);
    }

  private:
    // A reply whose body has arrived in full (by its Content-Length).
    static bool reply_complete(const std::string& reply) {
        const size_t at = reply.find("\r\n\r\n");
        if (at == std::string::npos) return false;
        std::string head = reply.substr(0, at);
        // Header names ignore case, so the head is lowered before the search.
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t cl = head.find("content-length:");
        // With no length to go by, read_some carries on until the peer closes or goes quiet.
        if (cl == std::string::npos) return false;
        // 15 is the length of "content-length:", and stoul skips the blank after it. With `at` 40
        // and a length of 5, the reply is complete at 49 bytes: 49 - 40 - 4 = 5.
        return reply.size() - at - 4 >= std::stoul(head.substr(cl + 15));
    }

    int fd_ = -1;
    bool closed_by_peer_ = false;
};

// The bytes of a multipart/form-data body with the given boundary; `closing` false leaves out the
// final boundary line.
inline std::string multipart_body(const std::vector<Part>& parts, const std::string& boundary,
                                  bool closing = true) {
    std::string body;
    for (const Part& p : parts) {
        // A field a=1 with boundary B gives "--B", its disposition line, an empty line, "1" and
        // then "--B--", each ended by CRLF.
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename)
            body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + p.value + "\r\n";
    }
    if (closing) body += "--" + boundary + "--\r\n";
    return body;
}

// The length is taken as given and not checked against a body, so a test can announce more than it
// sends.
inline std::string post_head(const std::string& path, const std::string& token,
                             const std::string& boundary, size_t content_length) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Token: " + token +
           "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

}  // namespace velkaro::testing
