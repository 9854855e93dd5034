/*
 * Reads text into a WholeNumber without arithmetic that can overflow. One sign is stripped, the
 * digits build up a total at or below zero, and the sign then decides whether that total fits.
 */
#include "common/whole_number.h"

#include <limits>

namespace velkaro {

WholeNumber read_whole_number(std::string_view text) {
    WholeNumber out;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return out;
    // Accumulate as a negative number: its range reaches one further, so INT64_MIN reads too.
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    std::int64_t acc = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') return out;
        const int digit = c - '0';
        // Later characters are still checked, so a stray letter after an overflow gives
        // not_a_number, not too_large.
        if (overflow) continue;
        // Division truncates toward zero: with acc at -922337203685477580, digit 8 passes and
        // gives exactly MIN, while digit 9 makes the bound -922337203685477579 and overflows.
        if (acc < (MIN + digit) / 10) {
            overflow = true;
            continue;
        }
        acc = acc * 10 - digit;
    }
    out.negative = negative;
    if (overflow || (!negative && acc == MIN)) {
        out.kind = WholeNumber::Kind::too_large;
        return out;
    }
    out.kind = WholeNumber::Kind::value;
    out.value = negative ? acc : -acc;
    return out;
}

std::string not_a_whole_number_message(std::string_view text) {
    return "Numero inteiro invalido: '" + std::string(text) + "'";
}

}  // namespace velkaro
