#pragma once

#include <string>

namespace velkaro {

// The certificate and private key a receiving server presents over HTTPS, read and checked
// before the server binds, and the pin a sender can trust it by.
struct TlsIdentity {
    std::string cert_pem;  // the certificate (and any chain after it), PEM
    std::string key_pem;   // its private key, PEM
    // "sha256//" + base64 of the SHA-256 of the certificate's public key (SubjectPublicKeyInfo),
    // the form libcurl's public key pinning takes.
    std::string pin;
};

// Fails with a Failure saying which file is missing, unreadable or not what it should be (in
// the TLS library's own words), or that the key does not belong to the certificate.
TlsIdentity load_tls_identity(const std::string& cert_file, const std::string& key_file);

}  // namespace velkaro
