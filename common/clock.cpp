/*
 * Formats the current local time for log stamps, ISO texts and dated folders, with local_now
 * reading the clock and format_tm laying out its parts.
 */
#include "common/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace velkaro {

namespace {

struct Now {
    std::tm tm;
    long micros;
};

Now local_now() {
    const auto now = std::chrono::system_clock::now();
    const auto since_epoch = now.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // What is left after the whole seconds: 5.000042 s gives 42, which iso_now pads to ".000042".
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs);
    const std::time_t t = static_cast<std::time_t>(secs.count());
    Now result{};
    // localtime_r fills the caller's own struct, so threads do not share a buffer as they would
    // with localtime.
    localtime_r(&t, &result.tm);
    result.micros = static_cast<long>(micros.count());
    return result;
}

std::string format_tm(const std::tm& tm, const char* pattern) {
    char buf[64];
    // strftime returns 0 when the text does not fit, which gives an empty string here.
    const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

}  // namespace

std::string now_str() { return format_tm(local_now().tm, "%d/%m/%Y %H:%M:%S"); }

std::string iso_now() {
    const Now now = local_now();
    std::string text = format_tm(now.tm, "%Y-%m-%dT%H:%M:%S");
    if (now.micros != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06ld", now.micros);
        text += frac;
    }
    return text;
}

LocalDate local_date_today() {
    // One reading serves all three parts, so a call around midnight cannot join the old day to the
    // new month.
    const Now now = local_now();
    return {format_tm(now.tm, "%Y"), format_tm(now.tm, "%m"), format_tm(now.tm, "%d")};
}

}  // namespace velkaro
