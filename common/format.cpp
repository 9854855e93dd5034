/*
 * Scales byte counts for people and folds letters to lower case.
 */
#include "common/format.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace velkaro {

std::string format_bytes(std::int64_t num) {
    static constexpr std::array<const char*, 5> units = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(num);
    for (size_t i = 0; i < units.size(); ++i) {
        // The unit is chosen before rounding, so 1 MiB - 1 shows as 1024.00 KB.
        if (value < 1024.0 || i + 1 == units.size()) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.2f %s", value, units[i]);
            return buf;
        }
        // 1536 becomes 1.5 here and prints as "1.50 KB" on the next pass; TB is the last unit, so
        // 2048 TB stays "2048.00 TB".
        value /= 1024.0;
    }
    return {};
}

std::string ascii_lower(std::string text) {
    // tolower takes EOF or unsigned char values, so a char that may be negative is cast first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace velkaro
