#pragma once

#include <string>
#include <string_view>

namespace velkaro {

// A typed count of transfers in flight (already trimmed): the value when it is a whole number from
// 1 to MAX_PARALLEL (client/uploader.h), otherwise 0. The command line and the window read it
// alike.
int read_parallel(std::string_view text);

// The complaint about a count outside 1..MAX_PARALLEL, in the window's words.
std::string parallel_range_message();

}  // namespace velkaro
