/*
 * Checks a client's TLS settings before they are used and recognises https URLs. check_tls_trust
 * tests the pin list first and then the certificate file, skipping whichever is empty, and throws
 * a Failure at the first problem. Nothing is stored between calls.
 */
#include "client/tls_trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "common/failure.h"

namespace velkaro {

namespace {

constexpr const char* PIN_PREFIX = "sha256//";
// The base64 of 32 bytes: 43 characters and one '='.
constexpr size_t PIN_BASE64_SIZE = 44;

bool base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// libcurl would take anything else as the name of a key file; a pin is only ever the hash.
void check_pin(const std::string& pin) {
    // Each piece between semicolons must be 8 + 44 = 52 characters long. A trailing or doubled ';'
    // yields an empty piece, which is refused.
    size_t start = 0;
    for (;;) {
        const size_t end = pin.find(';', start);
        const std::string one =
            pin.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string prefix = PIN_PREFIX;
        bool ok = one.size() == prefix.size() + PIN_BASE64_SIZE &&
                  one.compare(0, prefix.size(), prefix) == 0 && one.back() == '=';
        // Stops before the last character, already known to be '='; an '=' anywhere earlier fails.
        for (size_t i = prefix.size(); ok && i + 1 < one.size(); ++i) ok = base64_char(one[i]);
        if (!ok) {
            throw Failure("Pin invalido: '" + one +
                          "' (esperado sha256// seguido do SHA-256 da chave publica em base64, 44 "
                          "caracteres)");
        }
        if (end == std::string::npos) return;
        start = end + 1;
    }
}

}  // namespace

bool is_https_url(const std::string& url) {
    static const std::string https = "https://";
    if (url.size() < https.size()) return false;
    // The cast is needed because tolower is undefined for negative char values.
    for (size_t i = 0; i < https.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != https[i]) return false;
    return true;
}

void check_tls_trust(const TlsTrust& trust) {
    if (!trust.pin.empty()) check_pin(trust.pin);
    if (!trust.ca_file.empty()) {
        // Opening proves only that the file can be read; its contents are not examined here.
        const int fd = ::open(trust.ca_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw Failure(std::string("Certificado confiavel: ") +
                          system_failure(errno, trust.ca_file).what());
        ::close(fd);
    }
}

}  // namespace velkaro
