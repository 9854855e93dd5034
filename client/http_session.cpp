/*
 * Sends GET, form and multipart requests over one `net::Connection` and turns whatever stops a
 * request into an exception. Each public call builds its request through `Impl::request`, which
 * checks the headers and the URL scheme, and hands it to `Impl::perform`. The stored TLS trust
 * reaches the curl handle through the request's `configure` callback. Multipart uploads stream a
 * byte range of a file through read and seek callbacks that share the `part_*` fields, so a
 * session can carry one request at a time. A read that fails in there is kept in `read_error`, and
 * `perform` throws it once libcurl has returned.
 */
#include "client/http_session.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/failure.h"
#include "common/unique_fd.h"
#include "net/http_core.h"

namespace velkaro {

namespace {

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

// The length 3 is needed: without it the string would end at its NUL and the search would miss
// that character. A NUL counts as a break because it would cut a C string short.
bool has_line_break(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// A header text carrying a line break would smuggle extra headers into the request.
std::vector<std::string> header_lines(const HttpFields& headers) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : headers) {
        // A colon inside the name would move the split: name "A:b" with value "c" would be read as
        // header "A" with value "b: c".
        if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos) {
            throw Failure("Nome de cabecalho HTTP invalido");
        }
        // The value is never shown: it may be the token.
        if (has_line_break(value)) {
            throw Failure("Valor invalido no cabecalho HTTP " + name + ": contem quebra de linha");
        }
        lines.push_back(name + ": " + value);
    }
    // An empty "Expect:" stops libcurl from waiting for a 100 Continue before the body.
    lines.push_back("Expect:");
    return lines;
}

// The values go in by position and all three are seconds, so a swapped pair would still compile.
// Their order has to follow the members of `net::Limits`.
net::Limits net_limits(HttpLimits limits) {
    return net::Limits{limits.connect, limits.reply, limits.total};
}

}  // namespace

// Its address goes to libcurl as the callback argument and into the `configure` lambda, so the
// object must not move while a request runs; the session keeps it on the heap.
struct HttpSession::Impl {
    net::Connection connection;
    TlsTrust tls_trust;

    // The file part being sent, if any.
    int part_fd = -1;
    // The range starts at `part_offset` in the file, and `part_pos` counts from the start of the
    // range, between 0 and `part_length`. With offset 1000, length 300 and position 200, the next
    // read starts at file byte 1200 and 100 bytes are left.
    std::uint64_t part_offset = 0;
    std::uint64_t part_length = 0;
    std::uint64_t part_pos = 0;
    std::string part_path;
    std::string read_error;
    FailureKind read_error_kind = FailureKind::other;

    // Uses pread, which takes its own offset and leaves the descriptor's file position alone, so a
    // descriptor lent by the caller is not disturbed.
    static size_t on_part_read(char* buffer, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        // Cannot wrap below zero: reads are capped at what is left, and the seek callback refuses
        // positions past the end.
        const std::uint64_t left = self->part_length - self->part_pos;
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(size * count, left));
        // Zero tells libcurl the part is complete. Leaving before the read also means that a zero
        // from pread below can only be the end of the file.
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
        // The file ended before the range did. The form was declared with the full length, so the
        // transfer is aborted instead of ending short.
        if (got == 0) {
            self->read_error = "O arquivo ficou menor durante o envio: '" + self->part_path + "'";
            self->read_error_kind = FailureKind::other;
            return CURL_READFUNC_ABORT;
        }
        // A short read is fine: only the bytes received are counted, and the next call goes on
        // from there.
        self->part_pos += static_cast<std::uint64_t>(got);
        return static_cast<size_t>(got);
    }

    // libcurl rewinds the body when it must send it again on a new connection.
    static int on_part_seek(void* self_ptr, curl_off_t offset, int origin) {
        auto* self = static_cast<Impl*>(self_ptr);
        // Offsets are relative to the range, not the file. One equal to `part_length` is accepted,
        // and the next read then reports the end.
        if (origin != SEEK_SET || offset < 0 ||
            static_cast<std::uint64_t>(offset) > self->part_length) {
            return CURL_SEEKFUNC_FAIL;
        }
        self->part_pos = static_cast<std::uint64_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    void apply_tls_trust(CURL* curl) const {
        if (tls_trust.empty()) return;
        if (!tls_trust.ca_file.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, tls_trust.ca_file.c_str());
            // Only the given file: no system folder of certificates beside it.
            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        }
        // With a CA file as well, the pin comes on top: the chain and name checks are left as they
        // were, and the server has to pass both.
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

    net::Request request(const std::string& url, const HttpFields& headers, HttpLimits limits,
                         const CancelCheck& cancelled) {
        // Whoever names a certificate or a pin expects an encrypted link: never send the token
        // in clear instead.
        if (!tls_trust.empty() && !is_https_url(url)) {
            throw Failure("Certificado ou pin informado, mas a URL nao usa https://: " + url);
        }
        net::Request r;
        r.url = url;
        r.headers = header_lines(headers);
        r.limits = net_limits(limits);
        r.cancelled = cancelled;
        r.configure = [this](CURL* curl) { apply_tls_trust(curl); };
        // A read failure left by an earlier upload would otherwise be reported as the cause of
        // this request's failure.
        read_error.clear();
        return r;
    }

    // The reply, or the failure in the client's words with its kind.
    HttpReply perform(const net::Request& request) {
        net::Result result = connection.perform(request);
        const std::string& url = request.url;
        if (result.ok()) {
            return std::move(result.reply);
        }
        using Stop = net::Result::Stop;
        const FailureKind kind = net::failure_kind(result);
        switch (result.stop) {
            case Stop::cancelled:
                throw Cancelled();
            case Stop::too_large:
                // Whole division rounds down: a cap of 8388608 bytes shows as 8 MiB, and one below
                // 1 MiB would show as 0.
                throw Failure("Resposta do servidor grande demais: mais de " +
                              std::to_string(request.reply_cap / (1024 * 1024)) +
                              " MiB; recebimento interrompido (" + url + ")");
            case Stop::past_deadline:
                throw ConnectionFailure("Tempo esgotado: a requisicao nao terminou em " +
                                            std::to_string(request.limits.total.count()) + " s (" +
                                            url + ")",
                                        kind);
            case Stop::stalled:
                throw ConnectionFailure("Tempo esgotado: nenhum dado trocado com o servidor em " +
                                            std::to_string(request.limits.stall.count()) + " s (" +
                                            url + ")",
                                        kind);
            case Stop::none:
                break;
        }
        // Comes before the libcurl texts, which would only say that a callback aborted. It is a
        // plain `Failure`, so code that resends on `ConnectionFailure` does not take a local file
        // problem for a network one.
        if (!read_error.empty()) throw Failure(read_error, read_error_kind);
        std::string text = result.error;
        // What a plain request to an HTTPS port gets: the server drops it without a word (or
        // with a reset, when it closes before reading it all).
        if ((result.code == CURLE_GOT_NOTHING || result.code == CURLE_RECV_ERROR) &&
            !is_https_url(url)) {
            text += " (o servidor pode estar usando HTTPS: use https:// na URL)";
            throw ConnectionFailure(text, FailureKind::https_expected);
        }
        if (net::is_connection_trouble(result.code)) throw ConnectionFailure(text, kind);
        throw Failure(text, kind);
    }

    // Serves both query strings and form bodies: {"a","1"}, {"b","2"} gives "a=1&b=2". Order and
    // repeated names are kept, and no fields give an empty string.
    std::string encode_fields(const HttpFields& fields) {
        std::string out;
        for (const auto& [name, value] : fields) {
            if (!out.empty()) out += '&';
            out += connection.escape(name) + "=" + connection.escape(value);
        }
        return out;
    }
};

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {}

// Defaulted here, where `Impl` is a complete type, because the unique_ptr needs that to delete it.
HttpSession::~HttpSession() = default;

void HttpSession::set_tls_trust(TlsTrust trust) {
    // Checked before it is stored, so a trust that is refused leaves the previous one in force.
    check_tls_trust(trust);
    impl_->tls_trust = std::move(trust);
}

HttpReply HttpSession::get(const std::string& url, const HttpFields& query,
                           const HttpFields& headers, HttpLimits limits,
                           const CancelCheck& cancelled) {
    std::string full_url = url;
    if (!query.empty()) {
        full_url += (url.find('?') == std::string::npos ? '?' : '&');
        full_url += impl_->encode_fields(query);
    }
    return impl_->perform(impl_->request(full_url, headers, limits, cancelled));
}

HttpReply HttpSession::post_form(const std::string& url, const HttpFields& fields,
                                 const HttpFields& headers, HttpLimits limits,
                                 const CancelCheck& cancelled) {
    // The request holds only a pointer to this string, so it has to live until `perform` returns.
    const std::string form = impl_->encode_fields(fields);
    net::Request request = impl_->request(url, headers, limits, cancelled);
    request.method = "POST";
    request.body = &form;
    return impl_->perform(request);
}

HttpReply HttpSession::post_multipart(const std::string& url, const HttpFields& fields,
                                      const FilePart& part, const HttpFields& headers,
                                      HttpLimits limits, const CancelCheck& cancelled) {
    net::Request request = impl_->request(url, headers, limits, cancelled);

    // Owns only a descriptor opened here. One passed in `part.fd` stays the caller's and is left
    // open.
    UniqueFd own_fd;
    int fd = part.fd;
    if (fd < 0) {
        own_fd.reset(::open(part.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!own_fd) throw system_failure(errno, part.path.string());
        fd = own_fd.get();
    }
    impl_->part_fd = fd;
    impl_->part_offset = part.offset;
    impl_->part_length = part.length;
    impl_->part_pos = 0;
    impl_->part_path = part.path.string();

    // Declared outside the lambda so that the form outlives the `configure` call and lasts through
    // the whole transfer.
    Mime mime;
    const auto build_form = [&](CURL* curl) {
        mime.reset(curl_mime_init(curl));
        if (!mime) throw Failure("Sem memoria para o formulario multipart");
        auto check = [](CURLcode code) {
            if (code != CURLE_OK) throw Failure(curl_easy_strerror(code));
        };
        for (const auto& [name, value] : fields) {
            curl_mimepart* field = curl_mime_addpart(mime.get());
            if (!field) throw Failure("Sem memoria para o formulario multipart");
            check(curl_mime_name(field, name.c_str()));
            // The explicit size lets a value contain NUL bytes; the field name is passed as a C
            // string and would end at one.
            check(curl_mime_data(field, value.data(), value.size()));
        }
        curl_mimepart* file = curl_mime_addpart(mime.get());
        if (!file) throw Failure("Sem memoria para o formulario multipart");
        check(curl_mime_name(file, part.field_name.c_str()));
        check(curl_mime_filename(file, part.file_name.c_str()));
        if (!part.content_type.empty()) check(curl_mime_type(file, part.content_type.c_str()));
        // The length given here is the one the read callback counts down from. The null argument
        // is the free callback: the form does not own `Impl`.
        check(curl_mime_data_cb(file, static_cast<curl_off_t>(part.length), &Impl::on_part_read,
                                &Impl::on_part_seek, nullptr, impl_.get()));
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
        // Larger pieces per read keep the chunk streaming at disk and loopback speed.
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    };
    // Copied before `configure` is replaced, because the new callback calls it; going through
    // `request.configure` would make it call itself.
    const auto trust = request.configure;
    request.configure = [&](CURL* curl) {
        trust(curl);
        build_form(curl);
    };

    // Clears the descriptor on return and on a throw alike. Being declared after `own_fd`, it is
    // destroyed first, so `Impl` never holds the number of a descriptor already closed here.
    struct Detach {
        Impl* impl;
        ~Detach() { impl->part_fd = -1; }
    } detach{impl_.get()};
    // The core resets the handle when the request ends, so it never points at this form after.
    return impl_->perform(request);
}

}  // namespace velkaro
