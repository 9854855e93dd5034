// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/display_format.h"

#include <cmath>
#include <iterator>

namespace velkaro {

QString speed_text(double bytes_per_second) {
    static const char* const UNITS[] = {"B/s", "KB/s", "MB/s", "GB/s", "TB/s"};
    double speed = bytes_per_second > 0 ? bytes_per_second : 0;
    std::size_t unit = 0;
    // The loop also stops at the last unit, so a huge speed stays in TB/s. 1536 takes one step and
    // gives "1.5 KB/s".
    while (speed >= 1024.0 && unit + 1 < std::size(UNITS)) {
        speed /= 1024.0;
        ++unit;
    }
    return QString::number(speed, 'f', 1) + QLatin1Char(' ') + QString::fromLatin1(UNITS[unit]);
}

QString duration_text(double seconds) {
    // Written as a negated test so that NaN is turned away too; the upper bound keeps the cast in
    // range.
    if (!(seconds >= 0) || seconds >= 1e9) return QStringLiteral("--:--:--");
    // Rounded up, so 82.1 seconds left shows as "00:01:23".
    const auto total = static_cast<long long>(std::ceil(seconds));
    return QStringLiteral("%1:%2:%3")
        .arg(total / 3600, 2, 10, QLatin1Char('0'))
        .arg(total / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(total % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace velkaro
