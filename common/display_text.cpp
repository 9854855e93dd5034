#include "common/display_text.h"

#include <cstdint>
#include <cstdio>

namespace velkaro {

namespace {

// Length of the well-formed UTF-8 sequence at `i` and its code point, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::uint32_t& code) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    std::uint32_t min;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not text.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

bool needs_escape(std::uint32_t code) {
    if (code < 0x20 || code == 0x7F) return true;
    if (code >= 0x80 && code <= 0x9F) return true;  // C1 controls, CSI among them
    // Marks that reorder or hide what follows on the line.
    if (code == 0x061C || code == 0x200E || code == 0x200F) return true;
    if (code >= 0x202A && code <= 0x202E) return true;
    if (code >= 0x2066 && code <= 0x2069) return true;
    return false;
}

void append_escape(std::string& out, std::uint32_t code) {
    char buffer[16];
    switch (code) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    if (code < 0x80) {
        std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(code));
    } else {
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(code));
    }
    out += buffer;
}

}  // namespace

std::string printable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t code = 0;
        const std::size_t length = utf8_sequence(text, i, code);
        if (length == 0) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x",
                          static_cast<unsigned>(static_cast<unsigned char>(text[i])));
            out += buffer;
            ++i;
            continue;
        }
        if (needs_escape(code)) {
            append_escape(out, code);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string quoted_excerpt(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return printable_text(text);
    // Back up to the start of a character (at most three bytes) so the excerpt ends on whole text.
    std::size_t cut = limit;
    const std::size_t floor = limit >= 3 ? limit - 3 : 0;
    while (cut > floor && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return printable_text(text.substr(0, cut)) + " [... cortado: " + std::to_string(text.size()) +
           " bytes no total]";
}

}  // namespace velkaro
