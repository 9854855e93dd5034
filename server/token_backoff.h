#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/server_events.h"

namespace velkaro {

// Holds back an address that keeps sending wrong tokens: after `max_failures` wrong or missing
// tokens within `window`, its requests are refused unread for `hold` (they are not compared with
// the token at all, so guessing goes no faster than that). One log line per hold.
class TokenBackoff {
  public:
    using Clock = std::chrono::steady_clock;

    void configure(unsigned max_failures, std::chrono::milliseconds window,
                   std::chrono::milliseconds hold);

    // Whether requests from `address` are held back now.
    bool held(const std::string& address, Clock::time_point now = Clock::now());
    // A wrong or missing token from `address`; what to tell when this one starts a hold.
    std::optional<server_events::AddressHeld> failed(const std::string& address,
                                                     Clock::time_point now = Clock::now());

  private:
    struct Peer {
        Clock::time_point window_start;
        unsigned failures = 0;
        Clock::time_point held_until;
    };

    std::mutex mutex_;
    unsigned max_failures_ = 30;
    std::chrono::milliseconds window_{std::chrono::minutes(1)};
    std::chrono::milliseconds hold_{std::chrono::minutes(1)};
    std::unordered_map<std::string, Peer> peers_;
};

}  // namespace velkaro
