#include "server/names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/failure.h"
#include "common/whole_number.h"
#include "protocol/protocol.h"

namespace velkaro {

namespace fs = std::filesystem;

namespace {

// Decodes the UTF-8 sequence that starts at text[i]; false for bytes that are not UTF-8.
bool decode_utf8(std::string_view text, size_t i, char32_t& cp, size_t& len) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        len = 1;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        cp = b0 & 0x1F;
        len = 2;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        cp = b0 & 0x0F;
        len = 3;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        cp = b0 & 0x07;
        len = 4;
        min = 0x10000;
    } else {
        return false;
    }
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// The characters with the Unicode White_Space property.
bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

bool allowed_name_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '(' || c == ')' || c == '-' || c == ' ' || c == '[' || c == ']';
}

// The candidate names in order: the name itself, then stem_1.suffix, stem_2.suffix, ...
class Candidates {
  public:
    explicit Candidates(const std::string& filename) : filename_(filename) {
        size_t first = 0;
        while (first < filename.size() && filename[first] == '.') ++first;
        const size_t dot = filename.rfind('.');
        if (first < filename.size() && dot != std::string::npos && dot >= first) {
            stem_ = filename.substr(0, dot);
            suffix_ = filename.substr(dot);
        } else {
            stem_ = filename;
        }
    }
    std::string operator()(std::uint64_t n) const {
        return n == 0 ? filename_ : stem_ + "_" + std::to_string(n) + suffix_;
    }

  private:
    std::string filename_, stem_, suffix_;
};

}  // namespace

std::string trim_unicode_space(std::string_view text) {
    size_t begin = 0;
    char32_t cp;
    size_t len;
    while (begin < text.size() && decode_utf8(text, begin, cp, len) && is_unicode_space(cp))
        begin += len;
    size_t end = text.size();
    while (end > begin) {
        // Step back to the first byte of the last character.
        size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        if (!decode_utf8(text, start, cp, len) || start + len != end || !is_unicode_space(cp))
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

namespace {

// The name after the characters are chosen: never a bare dot name, cut to MAX_FILENAME_BYTES
// keeping a short extension. `boundary(i)` says whether byte i starts a character.
template <class Boundary>
std::string finish_name(std::string out, Boundary boundary) {
    if (out.empty() || out == "." || out == "..") return "arquivo_sem_nome";
    if (out.size() > MAX_FILENAME_BYTES) {
        // The extension stays when it is a short one after a real stem; the cut never leaves a
        // name of dots alone.
        constexpr size_t MAX_KEPT_EXTENSION = 32;
        const size_t dot = out.rfind('.');
        std::string extension;
        if (dot != std::string::npos && dot > 0 && out.size() - dot <= MAX_KEPT_EXTENSION)
            extension = out.substr(dot);
        size_t keep = MAX_FILENAME_BYTES - extension.size();
        while (keep > 0 && !boundary(out, keep)) --keep;
        out = out.substr(0, keep);
        // Cleaned again, the name stays as it is: no blank left at its end.
        if (extension.empty())
            while (!out.empty() && out.back() == ' ') out.pop_back();
        if (out.find_first_not_of('.') == std::string::npos) out = "arquivo_sem_nome";
        out += extension;
    }
    return out;
}

std::string ascii_filename(std::string_view name) {
    const std::string trimmed = trim_unicode_space(name);
    // Every byte of a multi-byte character is outside the allowed set, so a run of disallowed
    // characters is exactly a run of disallowed bytes.
    std::string out;
    out.reserve(trimmed.size());
    bool in_run = false;
    for (char ch : trimmed) {
        if (ch == '/' || ch == '\\') ch = '_';
        if (allowed_name_char(static_cast<unsigned char>(ch))) {
            out.push_back(ch);
            in_run = false;
        } else if (!in_run) {
            out.push_back('_');
            in_run = true;
        }
    }
    // Only ASCII is left, so any byte is a place to cut.
    return finish_name(std::move(out), [](const std::string&, size_t) { return true; });
}

// Letters, digits and marks of any script, by the Unicode tables.
bool kept_unicode_char(utf8proc_int32_t cp) {
    if (cp < 0x80) return allowed_name_char(static_cast<unsigned char>(cp));
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

// The text as NFC. Bytes that are not UTF-8 become U+FFFD first, which no rule keeps, so the
// normaliser only ever sees valid text.
std::string nfc(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t len;
        if (decode_utf8(text, i, cp, len)) {
            valid.append(text.substr(i, len));
            i += len;
        } else {
            valid += "\xEF\xBF\xBD";
            ++i;
        }
    }
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                     static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0) {
        std::free(mapped);
        return valid;
    }
    std::string out(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
    std::free(mapped);
    return out;
}

std::string unicode_filename(std::string_view name) {
    const std::string text = nfc(trim_unicode_space(name));
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t len;
        // nfc() left valid UTF-8 only.
        if (!decode_utf8(text, i, cp, len)) {
            len = 1;
            cp = 0xFFFD;
        }
        if (cp == '/' || cp == '\\') {
            out.push_back('_');
            in_run = false;
        } else if (kept_unicode_char(static_cast<utf8proc_int32_t>(cp))) {
            out.append(text, i, len);
            in_run = false;
        } else if (!in_run) {
            out.push_back('_');
            in_run = true;
        }
        i += len;
    }
    return finish_name(std::move(out), [](const std::string& s, size_t i) {
        return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    });
}

}  // namespace

std::string sanitize_filename(std::string_view name, NameRule rule) {
    return rule == NameRule::unicode ? unicode_filename(name) : ascii_filename(name);
}

std::string sanitize_upload_id(std::string_view upload_id) {
    std::string out;
    for (char c : upload_id) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-')
            out.push_back(c);
    }
    // Longer IDs would make folder names the file system refuses.
    if (out.empty() || out.size() > MAX_UPLOAD_ID_CHARS)
        throw Failure(protocol::ERR_INVALID_UPLOAD_ID);
    return out;
}

std::string link_to_unique_name(int from_dir, const std::string& from, int to_dir,
                                const fs::path& to_path, const std::string& filename) {
    const Candidates candidates(filename);
    for (std::uint64_t n = 0;; ++n) {
        std::string name = candidates(n);
        if (::linkat(from_dir, from.c_str(), to_dir, name.c_str(), 0) == 0) return name;
        if (errno != EEXIST) throw system_failure(errno, (to_path / name).string());
    }
}

std::optional<std::int64_t> parse_decimal(std::string_view text) {
    const WholeNumber number = read_whole_number(trim_unicode_space(text));
    if (number.kind != WholeNumber::Kind::value) return std::nullopt;
    return number.value;
}

std::int64_t json_as_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw Failure("numero grande demais: " + std::to_string(u));
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18)
            throw Failure("numero invalido: " + compact_json(value));
        return static_cast<std::int64_t>(d);
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_string()) {
        if (auto parsed = parse_decimal(value.get<std::string>())) return *parsed;
    }
    throw Failure("valor nao inteiro: " + compact_json(value));
}

}  // namespace velkaro
