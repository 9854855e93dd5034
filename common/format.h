#pragma once

#include <cstdint>
#include <string>

namespace velkaro {

// Byte count for people: "0.00 B", "1.50 KB", ... "TB", two decimals, 1024 per step.
std::string format_bytes(std::int64_t num);

// The text with ASCII letters in lower case (hex digests are compared this way); other bytes kept.
std::string ascii_lower(std::string text);

}  // namespace velkaro
