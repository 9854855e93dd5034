#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace velkaro {

// Speed over the last few seconds, from the chunks that went over the wire. Hashing, chunks the
// server already held and pauses between runs do not count, so the figure is the link's and does
// not jump when a run resumes. Two readings of the same chunks: a run's link speed sums the
// chunks' request times; one file's speed goes by the wall clock, since several chunks of one file
// in flight at once have request times that overlap and summing them would understate it.
class TransferRate {
  public:
    using Clock = std::chrono::steady_clock;

    explicit TransferRate(std::chrono::milliseconds window = std::chrono::seconds(5))
        : window_(window) {}

    // A chunk of `bytes` whose request took `seconds` ended at `at`.
    void add(std::uint64_t bytes, double seconds, Clock::time_point at = Clock::now());
    void reset() { samples_.clear(); }
    // Bytes over the requests' times, or nothing before the first timed chunk.
    std::optional<double> bytes_per_second() const;
    // Bytes over the time since the first chunk's request left, at `now`; 0 before any chunk.
    double wall_bytes_per_second(Clock::time_point now) const;

  private:
    struct Sample {
        Clock::time_point start;
        Clock::time_point end;
        std::uint64_t bytes;
        double seconds;
    };
    std::chrono::milliseconds window_;
    std::deque<Sample> samples_;
};

// "Velocidade: 112.4 MB/s | Restante: 00:01:23", 1024 per step as in byte counts for people.
std::string rate_text(double bytes_per_second, std::uint64_t bytes_left);

}  // namespace velkaro
