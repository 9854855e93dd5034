// SPDX-License-Identifier: GPL-3.0-or-later
#include "s3/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/failure.h"
#include "common/private_file.h"
#include "common/unique_fd.h"

namespace velkaro::s3 {

namespace {

// Gets the store's key pair from one of two sources: a file named by the caller, or else these two
// environment variables. The file's text goes through parse_credentials, where a later line for
// the same name replaces an earlier one, and the environment is then not consulted at all. A file
// that lacks either half ends in a Failure, and so does an unset or empty variable.
constexpr const char* ENV_ACCESS = "AWS_ACCESS_KEY_ID";
constexpr const char* ENV_SECRET = "AWS_SECRET_ACCESS_KEY";

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Takes off one pair of quotes, only when both ends carry the same one; the size check keeps a
// lone quote from counting as both ends.
std::string unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

std::string read_private_file(const std::string& path) {
    return read_small_file(path, {"--s3-credentials", 64 * 1024, "o arquivo e grande demais"});
}

}  // namespace

Credentials parse_credentials(const std::string& text, const std::string& source) {
    Credentials out;
    size_t at = 0;
    // The bound is inclusive and end stops at the text's size, so a last line without a newline is
    // still read; at then becomes size + 1, which ends the loop.
    while (at <= text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        std::string line = trim(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
        if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
        // Only the first "=" splits the line, so a value may hold more of them: "export
        // aws_access_key_id = 'a=b'" gives AWS_ACCESS_KEY_ID and a=b.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = upper(trim(line.substr(0, eq)));
        const std::string value = unquote(trim(line.substr(eq + 1)));
        if (name == ENV_ACCESS) out.access_key = value;
        if (name == ENV_SECRET) out.secret_key = value;
    }
    if (out.access_key.empty()) throw Failure(source + ": falta " + std::string(ENV_ACCESS));
    if (out.secret_key.empty()) throw Failure(source + ": falta " + std::string(ENV_SECRET));
    return out;
}

Credentials read_credentials(const std::optional<std::string>& file) {
    if (file)
        return parse_credentials(read_private_file(*file), "--s3-credentials '" + *file + "'");
    const char* access = std::getenv(ENV_ACCESS);
    const char* secret = std::getenv(ENV_SECRET);
    if (!access || !*access || !secret || !*secret)
        throw Failure(
            "informe as credenciais do armazenamento de objetos pelas variaveis de ambiente "
            "AWS_ACCESS_KEY_ID e AWS_SECRET_ACCESS_KEY ou por --s3-credentials FILE (nunca pela "
            "linha de comando)");
    return Credentials{trim(access), trim(secret)};
}

}  // namespace velkaro::s3
