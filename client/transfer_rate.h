#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace velkaro {

// Speed of a run over its last few seconds, from the chunks that went over the wire: their bytes
// over the time their requests took. Hashing, chunks the server already held and pauses between
// runs do not count, so the figure is the link's and does not jump when a run resumes.
class TransferRate {
  public:
    using Clock = std::chrono::steady_clock;

    explicit TransferRate(std::chrono::milliseconds window = std::chrono::seconds(5))
        : window_(window) {}

    void add(std::uint64_t bytes, double seconds, Clock::time_point at = Clock::now());
    void reset() { samples_.clear(); }
    // Bytes per second, or nothing before the first timed chunk.
    std::optional<double> bytes_per_second() const;

  private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t bytes;
        double seconds;
    };
    std::chrono::milliseconds window_;
    std::deque<Sample> samples_;
};

// "Velocidade: 112.4 MB/s | Restante: 00:01:23", 1024 per step as in byte counts for people.
std::string rate_text(double bytes_per_second, std::uint64_t bytes_left);

}  // namespace velkaro
