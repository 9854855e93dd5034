/*
 * Feeds TransferRate chunks with made-up clock times, so no test sleeps, and checks the averaged
 * speed and then the text that rate_text builds from a speed and the bytes left.
 */
#include "client/transfer_rate.h"

#include <gtest/gtest.h>

namespace velkaro {
namespace {

using namespace std::chrono_literals;

TEST(TransferRate, AveragesTheChunksOfTheLastFewSeconds) {
    TransferRate rate(5s);
    const auto t0 = TransferRate::Clock::time_point{} + 1000s;
    EXPECT_FALSE(rate.bytes_per_second());
    rate.add(10 * 1024 * 1024, 1.0, t0);  // a slow start, later out of the window
    rate.add(30 * 1024 * 1024, 0.5, t0 + 4s);
    // Bytes and seconds are summed apart: 40 MiB over 1.5 s is about 26.7 MiB/s, where a mean of
    // the two speeds (10 and 60) would give 35.
    EXPECT_DOUBLE_EQ(*rate.bytes_per_second(), 40.0 * 1024 * 1024 / 1.5);
    rate.add(30 * 1024 * 1024, 0.5, t0 + 6s);
    EXPECT_DOUBLE_EQ(*rate.bytes_per_second(), 60.0 * 1024 * 1024);
    // A single chunk that took longer than the window still counts.
    rate.add(1024, 20.0, t0 + 60s);
    EXPECT_DOUBLE_EQ(*rate.bytes_per_second(), 1024.0 / 20.0);
    rate.reset();
    EXPECT_FALSE(rate.bytes_per_second());
}

TEST(TransferRate, LineShowsSpeedAndTimeLeft) {
    struct Case {
        double speed;
        std::uint64_t left;
        const char* text;
    };
    // One byte beyond two hours' worth shows 02:00:01, so seconds round up. Zero speed gives
    // dashes.
    const Case cases[] = {
        {112.4 * 1024 * 1024, static_cast<std::uint64_t>(112.4 * 1024 * 1024 * 83),
         "Velocidade: 112.4 MB/s | Restante: 00:01:23"},
        {512, 0, "Velocidade: 512.0 B/s | Restante: 00:00:00"},
        {1536, 1536 * 3600 * 2 + 1, "Velocidade: 1.5 KB/s | Restante: 02:00:01"},
        {0, 100, "Velocidade: 0.0 B/s | Restante: --:--:--"},
    };
    for (const Case& c : cases) EXPECT_EQ(rate_text(c.speed, c.left), c.text);
}

}  // namespace
}  // namespace velkaro
