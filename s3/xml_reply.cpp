// SPDX-License-Identifier: GPL-3.0-or-later
#include "s3/xml_reply.h"

#include <cstdint>
#include <cstdlib>

namespace velkaro::s3 {

namespace {

// Where the element `name` opens at or after `from` (the '<'), and where its content starts;
// an element that closes itself has `self_closing` set.
struct Opening {
    // Left at npos, this is the answer for "not found", so callers test `tag` before they use the
    // other two members.
    size_t tag = std::string_view::npos;
    size_t content = 0;
    bool self_closing = false;
};

// Walks from one '<' to the next and takes the first whose name matches in full. Searching "Key"
// in "<KeyCount>1</KeyCount><Key>a</Key>" skips the first tag because 'C' follows the name, skips
// "</KeyCount>" because '/' comes before it, and stops at the third.
Opening find_opening(std::string_view xml, std::string_view name, size_t from) {
    for (size_t at = xml.find('<', from); at != std::string_view::npos;
         at = xml.find('<', at + 1)) {
        if (xml.compare(at + 1, name.size(), name) != 0) continue;
        const size_t after = at + 1 + name.size();
        // The text ends right after the name or, below, before the '>': a tag cut short counts as
        // not found.
        if (after >= xml.size()) break;
        const char c = xml[after];
        if (c != '>' && c != '/' && c != ' ' && c != '\t' && c != '\r' && c != '\n') continue;
        const size_t close = xml.find('>', after);
        if (close == std::string_view::npos) break;
        // `close` is at or after the character behind the name, so `close - 1` is still inside the
        // tag. In "<Key/>" it is the slash.
        return {at, close + 1, xml[close - 1] == '/'};
    }
    return {};
}

// The lead byte tells the length and each following byte carries six bits: 0xE9 becomes 0xC0 | 3 =
// 0xC3 and 0x80 | 0x29 = 0xA9. The caller caps `cp` at 0x10FFFF, which keeps the last branch to
// four bytes.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::optional<std::string> xml_text(std::string_view xml, std::string_view name, size_t from) {
    const Opening open = find_opening(xml, name, from);
    if (open.tag == std::string_view::npos) return std::nullopt;
    if (open.self_closing) return std::string();
    const std::string closing = "</" + std::string(name) + ">";
    const size_t end = xml.find(closing, open.content);
    // An element that opens but never closes, as in a truncated reply, counts as absent rather
    // than giving partial text.
    if (end == std::string_view::npos) return std::nullopt;
    // Decoding comes after the cut, so an escaped "&lt;/Key&gt;" inside the content can't end the
    // element early.
    return xml_unescape(xml.substr(open.content, end - open.content));
}

// The blocks are views into `xml`, which must outlive them, and they are still escaped, so
// xml_text can search them without mistaking decoded text for tags.
std::vector<std::string_view> xml_blocks(std::string_view xml, std::string_view name) {
    std::vector<std::string_view> blocks;
    const std::string closing = "</" + std::string(name) + ">";
    size_t from = 0;
    for (;;) {
        const Opening open = find_opening(xml, name, from);
        if (open.tag == std::string_view::npos) break;
        if (open.self_closing) {
            // An empty view keeps the element's place in the result.
            blocks.emplace_back();
            from = open.content;
            continue;
        }
        const size_t end = xml.find(closing, open.content);
        if (end == std::string_view::npos) break;
        blocks.push_back(xml.substr(open.content, end - open.content));
        // The search resumes behind the closing tag, so elements inside a block are not looked at
        // again.
        from = end + closing.size();
    }
    return blocks;
}

std::string xml_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        const size_t semi = text.find(';', i);
        // Looks at most 12 characters ahead, enough for "&#1114111;" (distance 9). Beyond that the
        // '&' is plain text, and the loop copies what follows it one character at a time.
        if (semi == std::string_view::npos || semi - i > 12) {
            out.push_back('&');
            continue;
        }
        const std::string_view ref = text.substr(i + 1, semi - i - 1);
        if (ref == "lt") {
            out.push_back('<');
        } else if (ref == "gt") {
            out.push_back('>');
        } else if (ref == "amp") {
            out.push_back('&');
        } else if (ref == "quot") {
            out.push_back('"');
        } else if (ref == "apos") {
            out.push_back('\'');
        } else if (ref.size() > 1 && ref[0] == '#') {
            const bool hex = ref[1] == 'x' || ref[1] == 'X';
            const std::string digits(ref.substr(hex ? 2 : 1));
            char* end = nullptr;
            const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            // Refuses "&#x;" (no digits), "&#12a;" (strtoul stops at the 'a'), zero, and values
            // above the last code point.
            if (digits.empty() || *end != '\0' || cp == 0 || cp > 0x10FFFF) {
                out.push_back('&');
                continue;
            }
            append_utf8(out, static_cast<std::uint32_t>(cp));
        } else {
            out.push_back('&');
            continue;
        }
        // Jumps over the whole reference, so decoded output is not decoded again: "&amp;lt;" gives
        // "&lt;", not "<".
        i = semi;
    }
    return out;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input means the '&' of a reference just written is not escaped a second
    // time. "a<b" becomes "a&lt;b", which xml_unescape turns back.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace velkaro::s3
