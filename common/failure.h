#pragma once

#include <stdexcept>
#include <string>

namespace velkaro {

// Every failure of our own interfaces is an exception carrying one text for people.
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* CANCEL_MESSAGE = "Operacao cancelada pelo usuario";

// Raised only by the cancellation checks, so a cancellation is told from a failure by its type,
// never by words that a path or a server's reply may happen to contain.
class Cancelled : public Failure {
  public:
    Cancelled() : Failure(CANCEL_MESSAGE) {}
};

// A failure of a system call, in the system's own words, naming the path it concerned. The number
// stays with it, so a caller can tell a full disk from other storage failures.
class SystemFailure : public Failure {
  public:
    SystemFailure(int error_number, const std::string& text)
        : Failure(text), error_number_(error_number) {}
    int error_number() const { return error_number_; }

  private:
    int error_number_;
};

SystemFailure system_failure(int error_number, const std::string& path);

}  // namespace velkaro
