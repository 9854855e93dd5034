#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace velkaro {

// What went wrong, decided where the failure happens (a libcurl result, an HTTP status, a reply
// that is not the protocol's, a system call's error number), so whoever shows it never has to
// guess the cause from words.
enum class FailureKind {
    other,
    connection_refused,   // nothing listens at that address and port
    host_not_found,       // the name in the URL does not resolve
    network_unreachable,  // no route to that address
    tls_not_trusted,      // the certificate or the pin did not vouch for the server
    tls_failed,           // the secure link failed for another reason
    https_expected,       // a plain request to a port that speaks TLS
    token_refused,
    timeout,
    connection_lost,  // the link dropped in the middle of a request
    disk_full,        // the server's disk
    parts_conflict,   // the server holds parts of another file under this upload
    not_velkaro_server,
    server_error,
    refused_with_reason,  // the server refused with its own words
    cancelled,
    file_missing,     // a local file
    no_permission,    // a local file or folder
    local_disk_full,  // this machine's disk
    no_files,         // none of the queued files exists any more
};

// Every failure of our own interfaces is an exception carrying one text for people and its kind.
class Failure : public std::runtime_error {
  public:
    explicit Failure(const std::string& text, FailureKind kind = FailureKind::other)
        : std::runtime_error(text), kind_(kind) {}
    FailureKind kind() const { return kind_; }

  private:
    FailureKind kind_;
};

inline constexpr const char* CANCEL_MESSAGE = "Operacao cancelada pelo usuario";

// Raised only by the cancellation checks, so a cancellation is told from a failure by its type,
// never by words that a path or a server's reply may happen to contain.
class Cancelled : public Failure {
  public:
    Cancelled() : Failure(CANCEL_MESSAGE, FailureKind::cancelled) {}
};

// The kind of a local failure from the system's error number.
FailureKind kind_of_error_number(int error_number);

// A failure of a system call, in the system's own words, naming the path it concerned. The number
// stays with it, so a caller can tell a full disk from other storage failures.
class SystemFailure : public Failure {
  public:
    SystemFailure(int error_number, const std::string& text)
        : Failure(text, kind_of_error_number(error_number)), error_number_(error_number) {}
    int error_number() const { return error_number_; }

  private:
    int error_number_;
};

SystemFailure system_failure(int error_number, const std::string& path);

// The kind of any exception: a Failure's own, a system error's from its number, else other.
FailureKind failure_kind(const std::exception& e);

}  // namespace velkaro
