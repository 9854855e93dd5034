// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The few members the store's XML replies carry that we read (codes, messages, upload IDs). The
// replies are small, flat and bounded; only the text of named elements is taken, with XML's
// character references decoded.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkaro::s3 {

// The text of the first <name>...</name> at or after `from`; nothing when absent. An empty
// element (<name/> or <name></name>) gives an empty text.
std::optional<std::string> xml_text(std::string_view xml, std::string_view name, size_t from = 0);

// Each <name>...</name> block's inner XML, in order.
std::vector<std::string_view> xml_blocks(std::string_view xml, std::string_view name);

// &lt; &gt; &amp; &quot; &apos; and numeric references decoded; anything else kept as it is.
std::string xml_unescape(std::string_view text);

// The text with &, <, >, " and ' written as references.
std::string xml_escape(std::string_view text);

}  // namespace velkaro::s3
