#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velkaro {

// A field text read as an optional sign followed by decimal digits (ASCII only, no blanks: the
// caller trims). Values beyond 64 bits are reported as such rather than wrapped, so range checks
// stay correct for any length of text.
struct WholeNumber {
    enum class Kind { value, not_a_number, too_large };
    Kind kind = Kind::not_a_number;
    bool negative = false;   // a leading '-' was read
    std::int64_t value = 0;  // meaningful for Kind::value
};

WholeNumber read_whole_number(std::string_view text);

// The reader's complaint about a text that is no whole number, quoting the text.
std::string not_a_whole_number_message(std::string_view text);

}  // namespace velkaro
