// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace velkaro {

// One file's speed over the last few seconds, by the clock on the wall: the bytes of its chunks
// that arrived over the time since the first of them left. With several chunks of one file in
// flight at once their request times overlap, so summing them would understate the speed.
class RowRate {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RowRate(std::chrono::milliseconds window = std::chrono::seconds(5))
        : window_(window) {}

    // A chunk of `bytes` whose request took `seconds` ended at `at`.
    void add(std::uint64_t bytes, double seconds, Clock::time_point at);
    void reset() { samples_.clear(); }
    // Bytes per second at `now`; 0 before the first chunk.
    double bytes_per_second(Clock::time_point now) const;

  private:
    struct Sample {
        Clock::time_point start;
        Clock::time_point end;
        std::uint64_t bytes;
    };
    std::chrono::milliseconds window_;
    std::deque<Sample> samples_;
};

}  // namespace velkaro
