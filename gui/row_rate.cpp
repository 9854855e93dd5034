// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/row_rate.h"

#include <algorithm>

namespace velkaro {

void RowRate::add(std::uint64_t bytes, double seconds, Clock::time_point at) {
    const auto took = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(0.0, seconds)));
    samples_.push_back({at - took, at, bytes});
    // The newest chunk always counts; older ones only while they ended within the window.
    while (samples_.size() > 1 && samples_.front().end < at - window_) samples_.pop_front();
}

double RowRate::bytes_per_second(Clock::time_point now) const {
    if (samples_.empty()) return 0.0;
    double bytes = 0;
    Clock::time_point first = samples_.front().start;
    for (const Sample& s : samples_) {
        bytes += static_cast<double>(s.bytes);
        first = std::min(first, s.start);
    }
    // Up to the last chunk's end while chunks keep coming; a pause since then slows the figure.
    const double span = std::chrono::duration<double>(now - first).count();
    return span > 0 ? bytes / span : 0.0;
}

}  // namespace velkaro
