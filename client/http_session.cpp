#include "client/http_session.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "common/failure.h"
#include "common/unique_fd.h"

namespace velkaro {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global state must be set up once per process, before any handle exists.
void global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) throw Failure(curl_easy_strerror(result));
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

bool has_line_break(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// A header text carrying a line break would smuggle extra headers into the request.
Slist build_headers(const HttpFields& headers) {
    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) {
            curl_slist_free_all(list);
            throw Failure("Sem memoria para os cabecalhos HTTP");
        }
        list = next;
    };
    try {
        for (const auto& [name, value] : headers) {
            if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos) {
                throw Failure("Nome de cabecalho HTTP invalido");
            }
            // The value is never shown: it may be the token.
            if (has_line_break(value)) {
                throw Failure("Valor invalido no cabecalho HTTP " + name +
                              ": contem quebra de linha");
            }
            append(name + ": " + value);
        }
        // An empty "Expect:" stops libcurl from waiting for a 100 Continue before the body.
        append("Expect:");
    } catch (...) {
        curl_slist_free_all(list);
        throw;
    }
    return Slist(list);
}

// A header line's value after its name and colon, without the blanks around it.
std::string header_value(const std::string& line, std::size_t name_length) {
    std::string value = line.substr(name_length);
    const size_t first = value.find_first_not_of(" \t");
    value.erase(0, first == std::string::npos ? value.size() : first);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
        value.pop_back();
    }
    return value;
}

// Codes of a link that failed on the way; certificate, protocol and local errors are not among
// them, since sending again changes nothing there.
bool is_connection_trouble(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// The kind of a failed request from libcurl's code and, for a connection that could not be made,
// the system's error number.
FailureKind kind_of_curl_code(CURLcode code, int os_error) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return FailureKind::host_not_found;
        case CURLE_COULDNT_CONNECT:
            if (os_error == EHOSTUNREACH || os_error == ENETUNREACH)
                return FailureKind::network_unreachable;
            if (os_error == ETIMEDOUT) return FailureKind::timeout;
            return FailureKind::connection_refused;
        case CURLE_OPERATION_TIMEDOUT:
            return FailureKind::timeout;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return FailureKind::tls_not_trusted;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED:
            return FailureKind::tls_failed;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return FailureKind::connection_lost;
        default:
            return FailureKind::other;
    }
}

}  // namespace

struct HttpSession::Impl {
    CURL* curl = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    // State of the request in flight.
    std::string body;
    std::string reason;
    std::string location;
    std::string content_type;
    std::size_t header_bytes = 0;
    Clock::time_point started;
    Clock::time_point last_activity;
    std::chrono::seconds reply_limit{0};
    std::chrono::seconds total_limit{0};
    const CancelCheck* cancel_check = nullptr;
    bool armed = false;
    bool timed_out = false;
    bool past_deadline = false;
    bool too_large = false;
    bool cancelled = false;
    curl_off_t last_dlnow = 0;
    curl_off_t last_ulnow = 0;

    // The file part being sent, if any.
    int part_fd = -1;
    std::uint64_t part_offset = 0;
    std::uint64_t part_length = 0;
    std::uint64_t part_pos = 0;
    std::string part_path;
    std::string read_error;
    FailureKind read_error_kind = FailureKind::other;

    void touch() { last_activity = Clock::now(); }

    static size_t on_write(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        self->touch();
        // Anything short of the full count makes libcurl abort the transfer.
        if (size * count > MAX_REPLY_BYTES - self->body.size()) {
            self->too_large = true;
            return 0;
        }
        self->body.append(data, size * count);
        return size * count;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        self->touch();
        // An endless stream of header lines is as much a threat as an endless body.
        self->header_bytes += size * count;
        if (self->header_bytes > MAX_REPLY_BYTES) {
            self->too_large = true;
            return 0;
        }
        const std::string line(data, size * count);
        // "HTTP/1.1 401 Unauthorized\r\n": keep the words after the code. A 100 Continue
        // line is followed by the real status line, which replaces it.
        if (line.rfind("HTTP/", 0) == 0) {
            self->reason.clear();
            self->location.clear();
            self->content_type.clear();
            const size_t code_start = line.find(' ');
            if (code_start != std::string::npos) {
                const size_t reason_start = line.find(' ', code_start + 1);
                if (reason_start != std::string::npos) {
                    std::string reason = line.substr(reason_start + 1);
                    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
                        reason.pop_back();
                    }
                    self->reason = reason;
                }
            }
        } else if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
            self->location = header_value(line, 9);
        } else if (line.size() > 13 && strncasecmp(line.c_str(), "content-type:", 13) == 0) {
            self->content_type = header_value(line, 13);
        }
        return size * count;
    }

    // Called once the connection is made or reused, just before the request goes out: from
    // here on the reply-wait limit applies; before it, the connect limit does.
    static int on_prereq(void* self_ptr, char*, char*, int, int) {
        auto* self = static_cast<Impl*>(self_ptr);
        self->armed = true;
        self->touch();
        return CURL_PREREQFUNC_OK;
    }

    // libcurl calls this at least about once a second, also while nothing moves.
    static int on_progress(void* self_ptr, curl_off_t, curl_off_t dlnow, curl_off_t,
                           curl_off_t ulnow) {
        auto* self = static_cast<Impl*>(self_ptr);
        if (self->cancel_check && *self->cancel_check && (*self->cancel_check)()) {
            self->cancelled = true;
            return 1;
        }
        if (Clock::now() - self->started > self->total_limit) {
            self->past_deadline = true;
            return 1;
        }
        if (dlnow != self->last_dlnow || ulnow != self->last_ulnow) {
            self->last_dlnow = dlnow;
            self->last_ulnow = ulnow;
            self->touch();
        }
        if (self->armed && Clock::now() - self->last_activity > self->reply_limit) {
            self->timed_out = true;
            return 1;
        }
        return 0;
    }

    static size_t on_part_read(char* buffer, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        const std::uint64_t left = self->part_length - self->part_pos;
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(size * count, left));
        if (want == 0) return 0;
        ssize_t got;
        do {
            got = ::pread(self->part_fd, buffer, want,
                          static_cast<off_t>(self->part_offset + self->part_pos));
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            self->read_error = system_failure(errno, self->part_path).what();
            self->read_error_kind = kind_of_error_number(errno);
            return CURL_READFUNC_ABORT;
        }
        if (got == 0) {
            self->read_error = "O arquivo ficou menor durante o envio: '" + self->part_path + "'";
            self->read_error_kind = FailureKind::other;
            return CURL_READFUNC_ABORT;
        }
        self->part_pos += static_cast<std::uint64_t>(got);
        self->touch();
        return static_cast<size_t>(got);
    }

    // libcurl rewinds the body when it must send it again on a new connection.
    static int on_part_seek(void* self_ptr, curl_off_t offset, int origin) {
        auto* self = static_cast<Impl*>(self_ptr);
        if (origin != SEEK_SET || offset < 0 ||
            static_cast<std::uint64_t>(offset) > self->part_length) {
            return CURL_SEEKFUNC_FAIL;
        }
        self->part_pos = static_cast<std::uint64_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    // Options shared by every request; the easy handle keeps its connection across resets.
    void prepare(const std::string& url, const curl_slist* headers, HttpLimits limits,
                 const CancelCheck& cancel) {
        curl_easy_reset(curl);
        errbuf[0] = '\0';
        body.clear();
        reason.clear();
        location.clear();
        content_type.clear();
        header_bytes = 0;
        read_error.clear();
        armed = false;
        timed_out = false;
        past_deadline = false;
        too_large = false;
        cancelled = false;
        cancel_check = &cancel;
        last_dlnow = 0;
        last_ulnow = 0;
        reply_limit = limits.reply;
        total_limit = limits.total;
        started = Clock::now();
        touch();

        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(limits.connect.count() * 1000));
        // Our own check of the overall deadline speaks Portuguese; this one only backs it up.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                         static_cast<long>((limits.total.count() + 2) * 1000));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::on_write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Impl::on_prereq);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, this);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        apply_tls_trust(url);
    }

    TlsTrust tls_trust;

    void apply_tls_trust(const std::string& url) {
        if (tls_trust.empty()) return;
        // Whoever names a certificate or a pin expects an encrypted link: never send the token
        // in clear instead.
        if (!is_https_url(url)) {
            throw Failure("Certificado ou pin informado, mas a URL nao usa https://: " + url);
        }
        if (!tls_trust.ca_file.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, tls_trust.ca_file.c_str());
            // Only the given file: no system folder of certificates beside it.
            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        }
        if (!tls_trust.pin.empty()) {
            curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, tls_trust.pin.c_str());
            if (tls_trust.ca_file.empty()) {
                // The pin alone vouches for the server (a self-signed receiver has no authority
                // and often no name): the chain and name checks give way to it, never otherwise.
                curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
                curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
            }
        }
    }

    HttpReply perform(const std::string& url) {
        const CURLcode code = curl_easy_perform(curl);
        cancel_check = nullptr;
        if (code != CURLE_OK) {
            if (cancelled) throw Cancelled();
            if (too_large) {
                throw Failure("Resposta do servidor grande demais: mais de " +
                              std::to_string(MAX_REPLY_BYTES / (1024 * 1024)) +
                              " MiB; recebimento interrompido (" + url + ")");
            }
            if (past_deadline ||
                (code == CURLE_OPERATION_TIMEDOUT && Clock::now() - started >= total_limit)) {
                throw ConnectionFailure("Tempo esgotado: a requisicao nao terminou em " +
                                            std::to_string(total_limit.count()) + " s (" + url +
                                            ")",
                                        FailureKind::timeout);
            }
            if (timed_out) {
                throw ConnectionFailure("Tempo esgotado: nenhum dado trocado com o servidor em " +
                                            std::to_string(reply_limit.count()) + " s (" + url +
                                            ")",
                                        FailureKind::timeout);
            }
            if (!read_error.empty()) throw Failure(read_error, read_error_kind);
            std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
            long os_error = 0;
            curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error);
            FailureKind kind = kind_of_curl_code(code, static_cast<int>(os_error));
            // What a plain request to an HTTPS port gets: the server drops it without a word (or
            // with a reset, when it closes before reading it all).
            if ((code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR) && !is_https_url(url)) {
                text += " (o servidor pode estar usando HTTPS: use https:// na URL)";
                kind = FailureKind::https_expected;
            }
            if (is_connection_trouble(code)) throw ConnectionFailure(text, kind);
            throw Failure(text, kind);
        }
        HttpReply reply;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        reply.body = std::move(body);
        reply.reason = std::move(reason);
        reply.location = std::move(location);
        reply.content_type = std::move(content_type);
        body.clear();
        return reply;
    }

    std::string escape(const std::string& text) {
        char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
        if (!escaped) throw Failure("Sem memoria para codificar a URL");
        std::string out(escaped);
        curl_free(escaped);
        return out;
    }

    std::string encode_fields(const HttpFields& fields) {
        std::string out;
        for (const auto& [name, value] : fields) {
            if (!out.empty()) out += '&';
            out += escape(name) + "=" + escape(value);
        }
        return out;
    }
};

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->curl = curl_easy_init();
    if (!impl_->curl) throw Failure("Nao foi possivel criar a sessao HTTP");
}

HttpSession::~HttpSession() { curl_easy_cleanup(impl_->curl); }

void HttpSession::set_tls_trust(TlsTrust trust) {
    check_tls_trust(trust);
    impl_->tls_trust = std::move(trust);
}

HttpReply HttpSession::get(const std::string& url, const HttpFields& query,
                           const HttpFields& headers, HttpLimits limits,
                           const CancelCheck& cancelled) {
    const Slist header_list = build_headers(headers);
    std::string full_url = url;
    if (!query.empty()) {
        full_url += (url.find('?') == std::string::npos ? '?' : '&');
        full_url += impl_->encode_fields(query);
    }
    impl_->prepare(full_url, header_list.get(), limits, cancelled);
    curl_easy_setopt(impl_->curl, CURLOPT_HTTPGET, 1L);
    return impl_->perform(full_url);
}

HttpReply HttpSession::post_form(const std::string& url, const HttpFields& fields,
                                 const HttpFields& headers, HttpLimits limits,
                                 const CancelCheck& cancelled) {
    const Slist header_list = build_headers(headers);
    const std::string form = impl_->encode_fields(fields);
    impl_->prepare(url, header_list.get(), limits, cancelled);
    curl_easy_setopt(impl_->curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(impl_->curl, CURLOPT_COPYPOSTFIELDS, form.c_str());
    return impl_->perform(url);
}

HttpReply HttpSession::post_multipart(const std::string& url, const HttpFields& fields,
                                      const FilePart& part, const HttpFields& headers,
                                      HttpLimits limits, const CancelCheck& cancelled) {
    const Slist header_list = build_headers(headers);

    UniqueFd own_fd;
    int fd = part.fd;
    if (fd < 0) {
        own_fd.reset(::open(part.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!own_fd) throw system_failure(errno, part.path.string());
        fd = own_fd.get();
    }

    impl_->prepare(url, header_list.get(), limits, cancelled);
    impl_->part_fd = fd;
    impl_->part_offset = part.offset;
    impl_->part_length = part.length;
    impl_->part_pos = 0;
    impl_->part_path = part.path.string();

    Mime mime(curl_mime_init(impl_->curl));
    if (!mime) throw Failure("Sem memoria para o formulario multipart");
    auto check = [](CURLcode code) {
        if (code != CURLE_OK) throw Failure(curl_easy_strerror(code));
    };
    for (const auto& [name, value] : fields) {
        curl_mimepart* field = curl_mime_addpart(mime.get());
        if (!field) throw Failure("Sem memoria para o formulario multipart");
        check(curl_mime_name(field, name.c_str()));
        check(curl_mime_data(field, value.data(), value.size()));
    }
    curl_mimepart* file = curl_mime_addpart(mime.get());
    if (!file) throw Failure("Sem memoria para o formulario multipart");
    check(curl_mime_name(file, part.field_name.c_str()));
    check(curl_mime_filename(file, part.file_name.c_str()));
    if (!part.content_type.empty()) check(curl_mime_type(file, part.content_type.c_str()));
    check(curl_mime_data_cb(file, static_cast<curl_off_t>(part.length), &Impl::on_part_read,
                            &Impl::on_part_seek, nullptr, impl_.get()));
    curl_easy_setopt(impl_->curl, CURLOPT_MIMEPOST, mime.get());
    // Larger pieces per read keep the chunk streaming at disk and loopback speed.
    curl_easy_setopt(impl_->curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);

    struct Detach {
        Impl* impl;
        ~Detach() {
            // The form dies with this call; the handle must not point at it afterwards.
            curl_easy_setopt(impl->curl, CURLOPT_MIMEPOST, nullptr);
            impl->part_fd = -1;
        }
    } detach{impl_.get()};
    return impl_->perform(url);
}

}  // namespace velkaro
