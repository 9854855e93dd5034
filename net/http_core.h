// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One libcurl easy handle and what every request over it shares: libcurl's process setup, the
// connect, stall and overall deadlines, the cap on a reply, header lines handed to the caller and
// the kind of a request that failed on the way. Callers add their own options (authentication,
// TLS trust, a multipart form) and word their own failures.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/failure.h"

namespace velkaro::net {

// libcurl's process-wide setup, done once before any handle exists; fails (every time it is
// asked) when that setup failed.
void global_init();

// Most of a reply a request keeps, body and headers each; a longer reply fails the request, so a
// peer can neither fill the memory nor the screen.
inline constexpr std::size_t MAX_REPLY_BYTES = 1024 * 1024;

struct Limits {
    std::chrono::seconds connect{10};
    // Longest time without a byte moving either way, once the connection is made.
    std::chrono::seconds stall{10};
    // The whole request ends within this: a reply trickled a byte at a time cannot keep it alive.
    std::chrono::seconds total{30};
};

struct Reply {
    long status = 0;
    std::string body;
    std::string reason;        // the reason phrase of the status line, e.g. "Unauthorized"
    std::string location;      // the Location header, if the reply had one
    std::string content_type;  // the Content-Type header, if the reply had one
};

struct Request {
    std::string url;
    // "GET", "HEAD", "POST" and "PUT" send `body` or the reader's bytes as those methods do; any
    // other is sent as it is, without a body.
    std::string method = "GET";
    std::vector<std::string> headers;  // whole lines, "Name: value"
    const std::string* body = nullptr;
    // A PUT body read piece by piece: `length` bytes, each call filling at most `room`; what it
    // throws ends the request and is thrown again by perform().
    std::function<std::size_t(char* buffer, std::size_t room)> reader;
    std::uint64_t length = 0;
    Limits limits;
    std::size_t reply_cap = MAX_REPLY_BYTES;
    // Polled at least about once a second; true aborts the request.
    std::function<bool()> cancelled;
    // Each header line of the reply: its name in lower case and its value without blanks around
    // it. A new status line (the real one after a 100 Continue) comes as an empty name first.
    std::function<void(const std::string& name, const std::string& value)> on_header;
    // Options of the caller's own, set after the shared ones.
    std::function<void(CURL*)> configure;
};

struct Result {
    // Why the core itself stopped a request, when it did.
    enum class Stop { none, cancelled, stalled, past_deadline, too_large };
    CURLcode code = CURLE_OK;
    Stop stop = Stop::none;
    std::string error;  // libcurl's own words, when code is not CURLE_OK
    long os_error = 0;  // the system's error number of a failed connection
    Reply reply;        // when code is CURLE_OK
    bool ok() const { return code == CURLE_OK; }
};

// The kind of a request that failed on the way, from what stopped it, libcurl's code and the
// system's error number.
FailureKind failure_kind(const Result& result);

// Codes of a link that failed on the way, which the same request may pass if sent again;
// certificate, protocol and local errors are not among them.
bool is_connection_trouble(CURLcode code);

class Connection {
  public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One request; the connection stays open for the next. A reply of any status is a result
    // with ok(); what the reader threw is thrown again.
    Result perform(const Request& request);

    // The text percent-encoded for a URL.
    std::string escape(const std::string& text);

  private:
    CURL* curl_ = nullptr;
};

}  // namespace velkaro::net
