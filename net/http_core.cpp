// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/http_core.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>

namespace velkaro::net {

namespace {

using Clock = std::chrono::steady_clock;

// Frees the whole chain from its head, so a Slist must hold the head and not a later node.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Builds the list libcurl wants, which copies each string. No lines give a null list, which
// libcurl takes as no extra headers. On a failed append the old list is untouched and still owned,
// so the exception frees it.
Slist header_list(const std::vector<std::string>& lines) {
    Slist list;
    for (const std::string& line : lines) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) throw Failure("Sem memoria para os cabecalhos HTTP");
        // Appending to a non-empty list returns the same head. Resetting without releasing first
        // would free the list that is about to be stored again.
        list.release();
        list.reset(next);
    }
    return list;
}

// Strips blanks and line ends from both sides. For " a b\r\n" the first kept index is 1 and the
// last is 3, so 3 - 1 + 1 = 3 characters remain: "a b". Text made only of blanks gives an empty
// string.
std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The state of the request in flight, seen by libcurl's callbacks.
struct Transfer {
    // Borrowed from the caller of perform, and valid for as long as the transfer runs.
    const Request* request = nullptr;
    Reply reply;
    // Counts every header block of the transfer together; a new status line does not set it back
    // to zero.
    std::size_t header_bytes = 0;
    Clock::time_point started = Clock::now();
    Clock::time_point last_activity = started;
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    // False until the request is about to go out; the stall check is off until then.
    bool armed = false;
    // Why a callback ended the transfer. libcurl itself reports only a generic abort or write
    // error, so the precise reason has to be kept here.
    Result::Stop stop = Result::Stop::none;
    std::uint64_t left = 0;  // body bytes still to send
    // Offset of the next byte to send when the body is in memory; it grows by what left shrinks.
    std::size_t body_at = 0;
    // What the reader threw, held until libcurl has returned and it can be thrown again.
    std::exception_ptr reader_failure;

    // Restarts the stall clock; called whenever something is seen to move.
    void touch() { last_activity = Clock::now(); }

    // Collects the body up to reply_cap. The body never exceeds the cap, so the subtraction cannot
    // wrap: with a cap of 100 and 90 bytes held, a piece of 10 still fits and one of 11 stops the
    // transfer.
    static size_t on_write(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        t->touch();
        // Anything short of the full count makes libcurl abort the transfer.
        if (size * count > t->request->reply_cap - t->reply.body.size()) {
            t->stop = Result::Stop::too_large;
            return 0;
        }
        t->reply.body.append(data, size * count);
        return size * count;
    }

    // libcurl hands over one complete header line per call, including status lines and the blank
    // line that ends a block. Returning less than the full size aborts the transfer.
    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        t->touch();
        // An endless stream of header lines is as much a threat as an endless body.
        t->header_bytes += size * count;
        if (t->header_bytes > t->request->reply_cap) {
            t->stop = Result::Stop::too_large;
            return 0;
        }
        const std::string line(data, size * count);
        const auto& hook = t->request->on_header;
        // "HTTP/1.1 401 Unauthorized\r\n": keep the words after the code. A 100 Continue line
        // is followed by the real status line, which replaces it.
        if (line.rfind("HTTP/", 0) == 0) {
            // Fields from an earlier response must not leak into this one, so they are cleared
            // along with the reason.
            t->reply.reason.clear();
            t->reply.location.clear();
            t->reply.content_type.clear();
            // In "HTTP/1.1 401 Unauthorized" the spaces are at 8 and 12, so the reason starts at
            // 13. A status line with no second space, as HTTP/2 may give, leaves the reason empty.
            const size_t code_start = line.find(' ');
            const size_t reason_start =
                code_start == std::string::npos ? code_start : line.find(' ', code_start + 1);
            if (reason_start != std::string::npos)
                t->reply.reason = trimmed(line.substr(reason_start + 1));
            // Two empty strings tell the hook that a new header block begins, so it can drop what
            // it gathered from the previous one.
            if (hook) hook("", "");
            return size * count;
        }
        const size_t colon = line.find(':');
        // The blank line closing the block has no colon and passes through here.
        if (colon == std::string::npos) return size * count;
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive, so they are compared and handed to the hook in lower
        // case. The cast to unsigned char is needed because tolower is undefined for negative
        // values.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Only the first colon separates, so a value may contain more of them. When a header is
        // repeated, the last value is the one kept.
        const std::string value = trimmed(line.substr(colon + 1));
        if (name == "location") t->reply.location = value;
        if (name == "content-type") t->reply.content_type = value;
        if (hook) hook(name, value);
        return size * count;
    }

    // Called once the connection is made or reused, just before the request goes out: from
    // here on the stall limit applies; before it, the connect limit does.
    static int on_prereq(void* self, char*, char*, int, int) {
        auto* t = static_cast<Transfer*>(self);
        t->armed = true;
        // Without this, the time spent connecting would count as silence: after 8 seconds of
        // connecting, a stall limit of 5 would end the request at the next progress call.
        t->touch();
        return CURL_PREREQFUNC_OK;
    }

    // libcurl calls this at least about once a second, also while nothing moves.
    static int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* t = static_cast<Transfer*>(self);
        const Request& r = *t->request;
        // Checked first, so a cancelled request is reported as cancelled even when a time limit
        // has passed as well. Any nonzero return makes libcurl abort.
        if (r.cancelled && r.cancelled()) {
            t->stop = Result::Stop::cancelled;
            return 1;
        }
        const auto now = Clock::now();
        // Counted from the creation of the Transfer, so name lookup and connecting use up this
        // limit too.
        if (now - t->started > r.limits.total) {
            t->stop = Result::Stop::past_deadline;
            return 1;
        }
        // Upload progress shows up only in these counters once the data has left the read
        // callback, so a slow but moving upload is kept from looking stalled.
        if (down != t->last_down || up != t->last_up) {
            t->last_down = down;
            t->last_up = up;
            t->touch();
        }
        if (t->armed && now - t->last_activity > r.limits.stall) {
            t->stop = Result::Stop::stalled;
            return 1;
        }
        return 0;
    }

    // Feeds a PUT body from memory or from the caller's reader. Returning 0 means the end of the
    // body, which is correct only when nothing is left to send.
    static size_t on_read(char* buffer, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        // Never offers more than the announced length: with 1000 bytes left and room for 65536,
        // 1000 are asked for.
        const size_t room = static_cast<size_t>(std::min<std::uint64_t>(size * count, t->left));
        if (room == 0) return 0;
        if (t->request->body) {
            std::copy_n(t->request->body->data() + t->body_at, room, buffer);
            t->body_at += room;
            t->left -= room;
            return room;
        }
        try {
            const size_t n = t->request->reader(buffer, room);
            // Bytes are still owed here, so a reader giving none has run out early. More than the
            // room would make the unsigned count of remaining bytes wrap.
            if (n == 0 || n > room) throw Failure("o arquivo terminou antes do esperado");
            t->left -= n;
            return n;
        } catch (...) {
            // An exception must not unwind through libcurl's C frames, so it is stored and the
            // transfer aborted; perform throws it again.
            t->reader_failure = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }
};

}  // namespace

// The setup runs once for the process, and threads arriving meanwhile wait for it. Its result is
// kept, so after a failure each later call throws too instead of trying again.
void global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) throw Failure(curl_easy_strerror(result));
}

// True for failures of the connection itself, including timeouts found by libcurl. Name lookup and
// TLS errors give false, and so do stops made by our own callbacks, which arrive as an abort or
// write error.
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

// Our own stop reason is looked at first because the code that goes with it says only that a
// callback ended the transfer. The libcurl code decides only when no callback did.
FailureKind failure_kind(const Result& result) {
    switch (result.stop) {
        case Result::Stop::cancelled:
            return FailureKind::cancelled;
        case Result::Stop::stalled:
        case Result::Stop::past_deadline:
            return FailureKind::timeout;
        case Result::Stop::too_large:
            return FailureKind::other;
        case Result::Stop::none:
            break;
    }
    switch (result.code) {
        case CURLE_OK:
            return FailureKind::other;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return FailureKind::host_not_found;
        // One libcurl code covers several causes, so the system's errno tells them apart. With any
        // other value, zero included, the connection counts as refused.
        case CURLE_COULDNT_CONNECT:
            if (result.os_error == EHOSTUNREACH || result.os_error == ENETUNREACH)
                return FailureKind::network_unreachable;
            if (result.os_error == ETIMEDOUT) return FailureKind::timeout;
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

// The global setup must come before the handle is created. If either step fails the constructor
// throws, and no destructor runs on a null handle.
Connection::Connection() {
    global_init();
    curl_ = curl_easy_init();
    if (!curl_) throw Failure("Nao foi possivel criar a sessao HTTP");
}

Connection::~Connection() { curl_easy_cleanup(curl_); }

// The result is copied into a string because the buffer belongs to libcurl and has to be released
// with curl_free.
std::string Connection::escape(const std::string& text) {
    char* escaped = curl_easy_escape(curl_, text.data(), static_cast<int>(text.size()));
    if (!escaped) throw Failure("Sem memoria para codificar a URL");
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

// Runs one request on the reused handle and blocks until it ends. A response with any HTTP status,
// 404 or 500 as well, counts as success and fills the reply; a transport failure fills the code,
// stop reason, error text and errno instead. Exceptions from the reader come out unchanged.
Result Connection::perform(const Request& request) {
    curl_easy_reset(curl_);  // keeps the open connection
    // The options point at this call's buffers, lists and the caller's form: none survives it.
    struct ResetAfter {
        CURL* curl;
        ~ResetAfter() { curl_easy_reset(curl); }
    };
    // Creating this starts the clock for the overall limit.
    Transfer t;
    t.request = &request;
    const Slist headers = header_list(request.headers);
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl_, CURLOPT_URL, request.url.c_str());
    // Keeps a URL with another scheme, such as file, from being opened.
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_text);
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.limits.connect.count() * 1000));
    // Our own check of the overall deadline comes first; this one only backs it up.
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS,
                     static_cast<long>((request.limits.total.count() + 2) * 1000));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl_, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
    curl_easy_setopt(curl_, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &t);
    // libcurl calls the progress function only with this set to 0; cancelling, the deadline and
    // the stall limit all depend on it.
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);

    static const char empty[] = "";
    if (request.method == "GET") {
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(curl_, CURLOPT_POST, 1L);
        // libcurl does not copy this data, so the request has to outlive the call. Without a body
        // a non-null pointer is still passed, because a null one would make libcurl ask a read
        // callback for the data.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body ? request.body->data() : empty);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body ? request.body->size() : 0));
    } else if (request.method == "PUT") {
        // Both the announced size and the countdown in on_read start from this value, so they
        // cannot disagree.
        t.left = request.body ? request.body->size() : request.length;
        curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.left));
        curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &Transfer::on_read);
        curl_easy_setopt(curl_, CURLOPT_READDATA, &t);
        // Bodies are large; reading them in bigger pieces costs fewer wake-ups.
        curl_easy_setopt(curl_, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    } else {
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // Declared after the transfer, the headers and the error buffer, so it is destroyed before
    // them and the handle forgets their addresses while they still exist. It also covers an
    // exception from configure or the reader.
    const ResetAfter reset_after{curl_};
    // Runs last, so the caller's options override the ones set above.
    if (request.configure) request.configure(curl_);

    Result result;
    result.code = curl_easy_perform(curl_);
    // Comes before the code is examined: the caller should see the reader's own error, not the
    // abort it caused.
    if (t.reader_failure) std::rethrow_exception(t.reader_failure);
    if (result.code == CURLE_OK) {
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &result.reply.status);
        result.reply.body = std::move(t.reply.body);
        result.reply.reason = std::move(t.reply.reason);
        result.reply.location = std::move(t.reply.location);
        result.reply.content_type = std::move(t.reply.content_type);
        return result;
    }
    result.stop = t.stop;
    // libcurl uses the same code for its connect timeout and its overall one, so the elapsed time
    // decides. With a total of 30 the backup fires at 32, which is past the deadline; a connect
    // timeout after 10 leaves the stop reason as none.
    if (result.stop == Result::Stop::none && result.code == CURLE_OPERATION_TIMEDOUT &&
        Clock::now() - t.started >= request.limits.total) {
        result.stop = Result::Stop::past_deadline;
    }
    // The buffer holds the more detailed message but may be left empty; the general text for the
    // code then stands in. Either way it is copied, since the buffer ends with this call.
    result.error =
        error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(result.code);
    // Read before the handle is reset on return; failure_kind uses it to tell connect failures
    // apart.
    curl_easy_getinfo(curl_, CURLINFO_OS_ERRNO, &result.os_error);
    return result;
}

}  // namespace velkaro::net
