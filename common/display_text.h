#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkaro {

// Text that came from elsewhere (a server's reply, a file name), made safe to put on a terminal or
// in a log view: control characters, invalid UTF-8 and the Unicode marks that reorder text are
// written as visible escapes ("\n", "\x1b", "\u202e"), so a reply can neither move the cursor,
// retitle the window nor fake a line of its own. Printable text, backslashes included, is kept.
std::string printable_text(std::string_view text);

// How much of a reply a message quotes.
inline constexpr std::size_t QUOTE_LIMIT = 4096;

// `text` made printable and cut to about `limit` bytes on a character boundary; a cut text ends
// saying how long the whole was, so nobody mistakes the excerpt for the reply.
std::string quoted_excerpt(std::string_view text, std::size_t limit = QUOTE_LIMIT);

}  // namespace velkaro
