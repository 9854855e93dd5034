/*
 * Keeps recent chunk timings and turns them into a speed and a line of text. add() stores samples
 * and drops old ones, and both readings work on what is left, so the window moves only when a
 * chunk arrives. rate_text is independent of the samples and formats whatever figures it is given.
 */
#include "client/transfer_rate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velkaro {

void TransferRate::add(std::uint64_t bytes, double seconds, Clock::time_point at) {
    // A negative duration would put the sample's start after its end and lower the summed time.
    seconds = std::max(0.0, seconds);
    const auto took =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    samples_.push_back({at - took, at, bytes, seconds});
    // The newest chunk always counts, however long it took; older ones only while they ended
    // within the window.
    while (samples_.size() > 1 && samples_.front().end < at - window_) samples_.pop_front();
}

std::optional<double> TransferRate::bytes_per_second() const {
    double bytes = 0;
    double seconds = 0;
    for (const Sample& s : samples_) {
        bytes += static_cast<double>(s.bytes);
        seconds += s.seconds;
    }
    // Samples that all took zero seconds give no speed rather than a division by zero.
    if (samples_.empty() || seconds <= 0) return std::nullopt;
    return bytes / seconds;
}

// Two 10 MB chunks sent over the same 2 seconds give 20 / 2 = 10 MB/s here, but 20 / 4 = 5 from
// bytes_per_second.
double TransferRate::wall_bytes_per_second(Clock::time_point now) const {
    if (samples_.empty()) return 0.0;
    double bytes = 0;
    Clock::time_point first = samples_.front().start;
    for (const Sample& s : samples_) {
        bytes += static_cast<double>(s.bytes);
        // Samples are stored as they are added, so a slow chunk added later may have started
        // first.
        first = std::min(first, s.start);
    }
    // Up to the last chunk's end while chunks keep coming; a pause since then slows the figure.
    const double span = std::chrono::duration<double>(now - first).count();
    return span > 0 ? bytes / span : 0.0;
}

std::string rate_text(double bytes_per_second, std::uint64_t bytes_left) {
    static const char* const UNITS[] = {"B/s", "KB/s", "MB/s", "GB/s", "TB/s"};
    double speed = bytes_per_second > 0 ? bytes_per_second : 0;
    size_t unit = 0;
    // Stops at the last unit, however large the speed; 1536 becomes "1.5 KB/s".
    while (speed >= 1024.0 && unit + 1 < std::size(UNITS)) {
        speed /= 1024.0;
        ++unit;
    }
    char speed_text[64];
    std::snprintf(speed_text, sizeof speed_text, "%.1f %s", speed, UNITS[unit]);
    std::string left = "--:--:--";
    if (bytes_per_second > 0) {
        const double secs = std::ceil(static_cast<double>(bytes_left) / bytes_per_second);
        // Keeps huge or infinite values away from the integer cast; the dashes stay instead.
        if (secs < 1e9) {
            const auto total = static_cast<long long>(secs);
            char buf[64];
            std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                          total % 60);
            left = buf;
        }
    }
    return std::string("Velocidade: ") + speed_text + " | Restante: " + left;
}

}  // namespace velkaro
