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
// A line tells how many refusals from its address went unlogged before it; its text is made
// with the other log lines.
class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;

    void configure(std::chrono::milliseconds window, unsigned max_lines);

    // For a refusal from `address`: how many went unlogged before it when this one gets a line,
    // or nothing when this one is only counted.
    std::optional<std::uint64_t> refused(const std::string& address,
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
