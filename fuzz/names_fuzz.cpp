// libFuzzer target: the names the server makes of a peer's text (file names, upload IDs) and the
// numbers and trimmed texts it reads. Any broken property aborts, which the fuzzer reports.

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "server/names.h"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

bool allowed_in_filename(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '(' || c == ')' || c == '-' || c == ' ' || c == '[' || c == ']';
}

bool allowed_in_upload_id(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velkaro;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // A file name is safe in one folder, fits with any suffix, and stays as it is when cleaned
    // again.
    const std::string name = sanitize_filename(text);
    require(!name.empty() && name != "." && name != ".." && name.size() <= MAX_FILENAME_BYTES);
    for (char c : name) require(allowed_in_filename(c));
    require(sanitize_filename(name) == name);

    // With accents kept: the same promises, valid UTF-8, as NFC, and only ASCII of the allowed
    // set, letters, digits and marks beside it (so never a control or format character).
    const std::string wide = sanitize_filename(text, NameRule::unicode);
    require(!wide.empty() && wide != "." && wide != ".." && wide.size() <= MAX_FILENAME_BYTES);
    require(sanitize_filename(wide, NameRule::unicode) == wide);
    utf8proc_uint8_t* normal =
        utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(wide.c_str()));
    require(normal != nullptr && wide == reinterpret_cast<const char*>(normal));
    std::free(normal);
    for (size_t i = 0; i < wide.size();) {
        utf8proc_int32_t cp = -1;
        const utf8proc_ssize_t len =
            utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(wide.data() + i),
                             static_cast<utf8proc_ssize_t>(wide.size() - i), &cp);
        require(len > 0 && cp >= 0);
        if (cp < 0x80) {
            require(allowed_in_filename(static_cast<char>(cp)));
        } else {
            const utf8proc_category_t category = utf8proc_category(cp);
            require(category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_NO);
        }
        i += static_cast<size_t>(len);
    }
    // An ASCII name the first rule made is kept as it is.
    require(sanitize_filename(name, NameRule::unicode) == name);

    try {
        const std::string id = sanitize_upload_id(text);
        require(!id.empty() && id.size() <= MAX_UPLOAD_ID_CHARS);
        for (char c : id) require(allowed_in_upload_id(c));
        require(sanitize_upload_id(id) == id);
    } catch (const Failure&) {
        // "upload_id invalido": nothing usable, or too long.
    }

    const std::string trimmed = trim_unicode_space(text);
    require(text.find(trimmed) != std::string_view::npos);
    require(trim_unicode_space(trimmed) == trimmed);

    if (const auto value = parse_decimal(text))
        require(parse_decimal(std::to_string(*value)) == value);
    return 0;
}
