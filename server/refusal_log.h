#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace velkaro {

// Lines for refused requests, few enough that a flood of them cannot flood the log: one line per
// peer address per window, and at most `max_lines` lines per window from all addresses together.
// A line tells how many refusals from its address went unlogged before it. Nothing the peer sent
// goes into a line, the token least of all.
class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;

    void configure(std::chrono::milliseconds window, unsigned max_lines);

    // The line to log for a refusal of `what` (a fixed text, such as the route) from `address`,
    // or nothing when this one is only counted.
    std::optional<std::string> refused(const std::string& address, const std::string& what,
                                       Clock::time_point now = Clock::now());

  private:
    struct Peer {
        Clock::time_point last_line;
        std::uint64_t unlogged = 0;
    };

    std::mutex mutex_;
    std::chrono::milliseconds window_{std::chrono::seconds(60)};
    unsigned max_lines_ = 20;
    Clock::time_point window_start_{};
    unsigned lines_in_window_ = 0;
    std::unordered_map<std::string, Peer> peers_;
};

}  // namespace velkaro
