/*
 * Loads a PEM certificate and its private key, proves that they parse and belong together, and
 * derives the public key pin from the first certificate. The certificate is read and parsed before
 * the key is opened, then the pair is tried in temporary GnuTLS credentials, and the pin is
 * computed last. Problems surface as a thrown Failure, so a returned identity has passed all these
 * steps. The GnuTLS handles sit in small structs whose destructors release them on both the normal
 * and the throwing path.
 */
#include "server/http/tls_identity.h"

#include <fcntl.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/failure.h"
#include "common/private_file.h"

namespace velkaro {

namespace {

// Certificates and keys are a few kilobytes; a file far larger is not one.
constexpr size_t MAX_PEM_BYTES = 1024 * 1024;

std::string read_pem_file(const std::string& path, const std::string& what, bool private_file) {
    return read_small_file(
        path, {what, MAX_PEM_BYTES, "arquivo grande demais para um PEM: '" + path + "'",
               private_file, true});
}

// The result borrows the string's bytes, so the string must outlive it and stay unchanged. The
// const_cast is there only because the GnuTLS struct has a non-const pointer.
gnutls_datum_t datum(const std::string& text) {
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                          static_cast<unsigned int>(text.size())};
}

Failure tls_failure(const std::string& what, int code, const std::string& path) {
    return Failure(what + ": " + gnutls_strerror(code) + ": '" + path + "'");
}

// GnuTLS allocates both the array and the certificates in it, so each certificate is released
// before the array that holds its handle.
struct CertList {
    gnutls_x509_crt_t* certs = nullptr;
    unsigned int count = 0;
    ~CertList() {
        for (unsigned int i = 0; i < count; ++i) gnutls_x509_crt_deinit(certs[i]);
        gnutls_free(certs);
    }
};

struct PrivateKey {
    gnutls_x509_privkey_t key = nullptr;
    ~PrivateKey() {
        if (key) gnutls_x509_privkey_deinit(key);
    }
};

struct PublicKey {
    gnutls_pubkey_t key = nullptr;
    ~PublicKey() {
        if (key) gnutls_pubkey_deinit(key);
    }
};

struct Credentials {
    gnutls_certificate_credentials_t cred = nullptr;
    ~Credentials() {
        if (cred) gnutls_certificate_free_credentials(cred);
    }
};

// For buffers that GnuTLS allocates and the caller must release with gnutls_free; one that was
// never filled stays null, which is harmless to free.
struct Datum {
    gnutls_datum_t d{nullptr, 0};
    ~Datum() { gnutls_free(d.data); }
};

// Each step runs only while rc is not negative, so the first error skips the rest and reaches the
// single throw below. The 32 digest bytes become 44 base64 characters, which makes the pin 52
// characters long with its prefix.
std::string public_key_pin(gnutls_x509_crt_t cert) {
    PublicKey pub;
    int rc = gnutls_pubkey_init(&pub.key);
    if (rc >= 0) rc = gnutls_pubkey_import_x509(pub.key, cert, 0);
    Datum der;
    if (rc >= 0) rc = gnutls_pubkey_export2(pub.key, GNUTLS_X509_FMT_DER, &der.d);
    unsigned char digest[32];
    if (rc >= 0) rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, der.d.data, der.d.size, digest);
    Datum encoded;
    const gnutls_datum_t raw{digest, sizeof digest};
    if (rc >= 0) rc = gnutls_base64_encode2(&raw, &encoded.d);
    if (rc < 0) throw Failure(std::string("Pin da chave publica: ") + gnutls_strerror(rc));
    std::string text(reinterpret_cast<const char*>(encoded.d.data), encoded.d.size);
    // The pin is compared as exact text, so a trailing line break or NUL from the encoder must not
    // stay in it.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0'))
        text.pop_back();
    return "sha256//" + text;
}

}  // namespace

TlsIdentity load_tls_identity(const std::string& cert_file, const std::string& key_file) {
    TlsIdentity identity;
    identity.cert_pem = read_pem_file(cert_file, "Certificado TLS", false);
    const gnutls_datum_t cert_data = datum(identity.cert_pem);
    CertList certs;
    int rc = gnutls_x509_crt_list_import2(&certs.certs, &certs.count, &cert_data,
                                          GNUTLS_X509_FMT_PEM, 0);
    if (rc < 0) throw tls_failure("Certificado TLS invalido (esperado PEM)", rc, cert_file);
    // Checked apart from rc because certs[0] is read further down and needs at least one entry.
    if (certs.count == 0)
        throw Failure("Certificado TLS: nenhum certificado no arquivo: '" + cert_file + "'");

    identity.key_pem = read_pem_file(key_file, "Chave TLS", true);

    const gnutls_datum_t key_data = datum(identity.key_pem);
    PrivateKey key;
    rc = gnutls_x509_privkey_init(&key.key);
    if (rc >= 0)
        rc = gnutls_x509_privkey_import2(key.key, &key_data, GNUTLS_X509_FMT_PEM, nullptr, 0);
    // The key is parsed on its own first, so a malformed or password-protected key is reported
    // against the key file alone, not as a mismatch of the pair.
    if (rc < 0) throw tls_failure("Chave TLS invalida (esperada PEM, sem senha)", rc, key_file);

    // The same check the server makes when it loads the pair, so a mismatch is reported here
    // with both file names instead of as a failed start.
    Credentials credentials;
    rc = gnutls_certificate_allocate_credentials(&credentials.cred);
    if (rc >= 0)
        rc = gnutls_certificate_set_x509_key_mem2(credentials.cred, &cert_data, &key_data,
                                                  GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rc < 0) {
        throw Failure(std::string("Certificado e chave TLS: ") + gnutls_strerror(rc) + ": '" +
                      cert_file + "', '" + key_file + "'");
    }

    // The server's own certificate comes first in the file and any chain follows it, so the pin
    // covers the server's key and not an issuer's.
    identity.pin = public_key_pin(certs.certs[0]);
    return identity;
}

}  // namespace velkaro
