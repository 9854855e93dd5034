#pragma once

#include <string>

namespace velkaro {

// Which HTTPS servers a client accepts. Empty: those whose certificate the system's store
// vouches for, with a matching name. Verification is never switched off without a pin.
struct TlsTrust {
    // A certificate (or bundle, PEM) trusted instead of the system's store.
    std::string ca_file;
    // "sha256//BASE64" (several joined by ';'): the server's public key must hash to one of them.
    // Alone it replaces the certificate and name checks, which is how a self-signed receiver is
    // trusted; beside ca_file both must hold.
    std::string pin;

    bool empty() const { return ca_file.empty() && pin.empty(); }
};

// Whether the URL's scheme is https (in any letter case).
bool is_https_url(const std::string& url);

// Fails with a Failure when the pin is not in the form above or the certificate file cannot be
// read; passes an empty trust.
void check_tls_trust(const TlsTrust& trust);

}  // namespace velkaro
