// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace velkaro {

// One way to write a speed and one to write a time left, wherever the windows show them.
// "30.1 MB/s": 1024 per step, as byte counts for people are.
QString speed_text(double bytes_per_second);
// "00:01:23"; "--:--:--" when it cannot be known.
QString duration_text(double seconds);

}  // namespace velkaro
