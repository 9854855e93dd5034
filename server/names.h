#pragma once

// Names that come from the network, made safe to use on disk, and numbers read as the protocol
// reads them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_file.h"

namespace velkaro {

// The text without the Unicode white space at either end (a real UTF-8 decode: U+00A0, U+3000,
// ... count; bytes that are not UTF-8 are kept as they are).
std::string trim_unicode_space(std::string_view text);

// Longest cleaned file name, in bytes. A file system name holds 255 bytes; the rest leaves room
// for the "_{n}" of a taken name (any 64-bit n) and for a work name made from the final one.
inline constexpr size_t MAX_FILENAME_BYTES = 200;

// Which characters a cleaned file name keeps besides ASCII letters and digits, ".", "_", "(",
// ")", "-", blank, "[" and "]": nothing more, or also the letters, digits and marks of every
// script (a receiver whose people write with accents asks for it).
enum class NameRule { ascii, unicode };

// A safe file name: trimmed, "/" and "\" made "_", every run of characters the rule does not keep
// made one "_"; never empty, "." or ".." ("arquivo_sem_nome" instead); cut to MAX_FILENAME_BYTES,
// keeping a short extension. With NameRule::unicode the name is first normalised to NFC (a name
// written with decomposed letters lands the same), bytes that are not UTF-8, control and format
// characters (the bidirectional overrides among them) are never kept, and the cut falls on a
// character boundary.
std::string sanitize_filename(std::string_view name, NameRule rule = NameRule::ascii);

// Longest upload ID kept, in characters (the client's are 40).
inline constexpr size_t MAX_UPLOAD_ID_CHARS = 128;

// Only ASCII letters, digits, "_" and "-" kept; fails with "upload_id invalido" when none is left
// or more than MAX_UPLOAD_ID_CHARS are.
std::string sanitize_upload_id(std::string_view upload_id);

// A second name in `to_dir` for `from` in `from_dir` (folders held open, neither followed if a
// link): `filename` if nothing (file, folder or link) is there, else the first free
// stem_1.suffix, stem_2.suffix, ..., chosen together with the link so two callers never get one
// name; nothing is ever replaced. Returns the name given; `to_path` names `to_dir` in messages.
std::string link_to_unique_name(int from_dir, const std::string& from, int to_dir,
                                const std::filesystem::path& to_path, const std::string& filename);

// A decimal integer with optional surrounding white space and one leading sign; nothing when the
// text is anything else or does not fit in 64 bits.
std::optional<std::int64_t> parse_decimal(std::string_view text);

// A stored JSON value read as an integer: numbers (fractions cut off), booleans and decimal texts;
// fails for anything else.
std::int64_t json_as_integer(const Json& value);

}  // namespace velkaro
