// The receiving server over HTTPS: the certificate and key it refuses, the pin it announces, and
// requests in and out of TLS.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/failure.h"
#include "server/embedded_server.h"
#include "server/server_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestCertificate;
using testing::write_file;

// A failed transfer leaves `status` at 0 and puts curl's message in `error`, so checks can tell no
// answer from a refusal by the server.
struct CurlResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string error;
};

// Write callback for libcurl: `out` is the string given as CURLOPT_WRITEDATA. A body may come in
// several pieces, so each is appended, and returning any count but the one received would make
// curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One GET; `ca_file` is the only certificate trusted (none: no verification at all is wanted by
// the caller, who only asks what a plain client sees).
CurlResult fetch(const std::string& url, const std::string& ca_file) {
    CurlResult result;
    CURL* curl = curl_easy_init();
    // curl writes its message here during the transfer, so the buffer has to outlive the perform
    // call; it starts zeroed so that a transfer without a message gives an empty `error`.
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // The option is variadic and reads a long, hence the L. Ten seconds bound a request that the
    // server leaves unanswered.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    result.code = curl_easy_perform(curl);
    // Read after failures too: it gives 0 when no HTTP response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    result.error = errbuf;
    curl_easy_cleanup(curl);
    return result;
}

bool contains(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

class Tls : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log queue is shared by the whole process; lines left by an earlier test would
        // otherwise be taken for this one's.
        SERVER_STATE.log_queue.take_all();
        cert = testing::make_test_certificate(dir / "certs");
        other = testing::make_test_certificate(dir / "certs", "outra-maquina");
    }
    TempDir dir;
    TestCertificate cert;
    TestCertificate other;
};

TEST_F(Tls, ServesHttpsAndAnnouncesThePinOfItsKey) {
    // Port 0 lets the system pick a free port, so the real one is known from bound_port() only
    // after start().
    EmbeddedHttpServer server("127.0.0.1", 0, (dir / "base").string(), "tok",
                              TlsFiles{cert.cert.string(), cert.key.string()});
    server.start();
    EXPECT_TRUE(server.tls());
    EXPECT_EQ(server.tls_pin(), cert.pin);  // the same hash openssl gives
    const std::string address = "127.0.0.1:" + std::to_string(server.bound_port());
    // Taken once and kept, because both checks below search the same lines.
    const std::vector<std::string> log = SERVER_STATE.log_queue.take_all();
    EXPECT_TRUE(contains(log, "Servidor iniciado em https://" + address));
    EXPECT_TRUE(contains(log, "Pin da chave publica do certificado: " + cert.pin));

    // The certificate is self-signed, so it acts as its own authority here, and its IP
    // subjectAltName matches the address in the URL.
    const CurlResult ok = fetch("https://" + address + "/health", cert.cert.string());
    ASSERT_EQ(ok.code, CURLE_OK) << ok.error;
    EXPECT_EQ(ok.status, 200);
    EXPECT_NE(ok.body.find("\"ok\":true"), std::string::npos) << ok.body;

    // Plain HTTP on the TLS port gets no reply at all, and certainly no plain answer.
    const CurlResult plain = fetch("http://" + address + "/health", "");
    EXPECT_NE(plain.code, CURLE_OK);
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(plain.body.empty());
    server.stop();
}

TEST_F(Tls, WithoutCertificateItStaysPlainHttp) {
    EmbeddedHttpServer server("127.0.0.1", 0, (dir / "base").string(), "tok");
    server.start();
    EXPECT_FALSE(server.tls());
    EXPECT_TRUE(server.tls_pin().empty());
    const std::vector<std::string> log = SERVER_STATE.log_queue.take_all();
    EXPECT_TRUE(contains(log, "Servidor iniciado em http://127.0.0.1:"));
    EXPECT_FALSE(contains(log, "Pin"));
    const CurlResult ok =
        fetch("http://127.0.0.1:" + std::to_string(server.bound_port()) + "/health", "");
    EXPECT_EQ(ok.status, 200) << ok.error;
}

TEST_F(Tls, BadCertificateOrKeyRefusesToStart) {
    const std::string missing = (dir / "nao-existe.pem").string();
    const std::string folder = (dir / "certs").string();
    const std::string junk = (dir / "lixo.pem").string();
    write_file(junk, "isto nao e um PEM\n");
    // Without this the usual umask could leave the file readable by others, and as a key it could
    // be refused for its mode instead of its contents.
    fs::permissions(junk, fs::perms::owner_read | fs::perms::owner_write);
    const std::string crt = cert.cert.string();
    const std::string key = cert.key.string();
    struct Case {
        std::string cert_file;
        std::string key_file;
        std::vector<std::string> expected;  // parts of the message
    };
    // Each row has one fault to find, except the swapped pair, where the certificate is expected
    // to be reported first. `other.key` is a sound key, so only the mismatch can be the cause. An
    // empty path means the file was not given, and one without the other is refused.
    const std::vector<Case> cases = {
        {missing, key, {"Certificado TLS: No such file or directory: '" + missing + "'"}},
        {crt, missing, {"Chave TLS: No such file or directory: '" + missing + "'"}},
        {folder, key, {"Certificado TLS: Is a directory: '" + folder + "'"}},
        {junk, key, {"Certificado TLS invalido", "'" + junk + "'"}},
        {crt, junk, {"Chave TLS invalida", "'" + junk + "'"}},
        {key, crt, {"Certificado TLS invalido", "'" + key + "'"}},
        {crt,
         other.key.string(),
         {"Certificado e chave TLS: The certificate and the given key do not match."}},
        {crt, "", {"Informe tambem a chave TLS"}},
        {"", key, {"Informe tambem o certificado TLS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert_file + " + " + c.key_file);
        // Built outside the try block: the refusal has to come from start(), not from the
        // constructor.
        EmbeddedHttpServer server("127.0.0.1", 0, (dir / "base").string(), "tok",
                                  TlsFiles{c.cert_file, c.key_file});
        try {
            server.start();
            // Non-fatal, so the remaining cases still run.
            ADD_FAILURE() << "started";
        } catch (const Failure& e) {
            for (const std::string& part : c.expected)
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        }
        // A refused start must leave nothing behind: not running, no port, no log line.
        EXPECT_FALSE(server.running());
        EXPECT_EQ(server.bound_port(), 0);
        EXPECT_TRUE(SERVER_STATE.log_queue.take_all().empty());
    }
}

// A key that other local users could read (or replace) is refused as the token file is, with the
// chmod that mends it; the same key made private is taken.
TEST_F(Tls, KeyOpenToOtherUsersIsRefused) {
    const fs::path key = cert.key;
    // One extra bit at a time, giving 0604, 0640 and 0602, so each has to be enough for a refusal
    // by itself.
    for (const fs::perms open_to :
         {fs::perms::others_read, fs::perms::group_read, fs::perms::others_write}) {
        // This replaces the whole mode, so the bit of the previous round does not linger.
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | open_to);
        char mode[8];
        // The mode is read back from the file and printed as four octal digits, such as 0640, the
        // form the message is expected to quote.
        std::snprintf(mode, sizeof mode, "%04o",
                      static_cast<unsigned>(fs::status(key).permissions() & fs::perms::mask));
        SCOPED_TRACE(mode);
        EmbeddedHttpServer server("127.0.0.1", 0, (dir / "base").string(), "tok",
                                  TlsFiles{cert.cert.string(), key.string()});
        try {
            server.start();
            ADD_FAILURE() << "started";
        } catch (const Failure& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Chave TLS: '" + key.string() +
                          "' pode ser lida ou alterada por outros usuarios (permissoes " + mode +
                          "); proteja-a com: chmod 600 '" + key.string() + "'");
        }
        EXPECT_FALSE(server.running());
    }
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    EmbeddedHttpServer server("127.0.0.1", 0, (dir / "base").string(), "tok",
                              TlsFiles{cert.cert.string(), key.string()});
    server.start();
    EXPECT_TRUE(server.running());
    server.stop();
    SERVER_STATE.log_queue.take_all();
}

// What a handshake with the openssl command line gives: its exit code and what it printed. The
// client's own floor is lowered so that the server alone decides what is refused.
struct Handshake {
    // Stays -1 when the command could not be run or printed no exit code.
    int code = -1;
    std::string output;
};

// `echo` feeds one line and then end of input, so s_client quits after the handshake instead of
// waiting. `timeout` ends a stuck one with a non-zero code. The shell then prints the code of that
// pipeline as a last line, such as "rc=1".
Handshake openssl_handshake(int port, const std::string& options) {
    const std::string command =
        "echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
        options + " 2>&1; echo \"rc=$?\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    Handshake out;
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.output.append(buf, n);
    ::pclose(pipe);
    // The last "rc=" is the shell's, whatever s_client printed before; skipping its 3 characters
    // leaves "1" for atoi.
    const size_t at = out.output.rfind("rc=");
    if (at != std::string::npos) out.code = std::atoi(out.output.c_str() + at + 3);
    return out;
}

// TLS 1.2 and 1.3 only, and in 1.2 only authenticated ciphers with forward secrecy: the old
// versions and the CBC suites are refused in the handshake.
TEST_F(Tls, OnlyTls12And13WithAeadSuitesAreNegotiated) {
    EmbeddedHttpServer server("127.0.0.1", 0, (dir / "base").string(), "tok",
                              TlsFiles{cert.cert.string(), cert.key.string()});
    server.start();
    const int port = server.bound_port();
    struct Case {
        const char* what;
        std::string options;
        bool agreed;
        std::string cipher;  // the suite agreed on, when it is
    };
    const std::string low = "-cipher 'ALL:@SECLEVEL=0' ";
    // The TLS 1.2 rows name ECDSA suites because the test key is an EC key; RSA ones would fail
    // whatever the server allowed. TLS 1.3 suite names start with "TLS_", so that row leaves the
    // choice open. The agreed rows come last, which also shows that refused handshakes do not stop
    // the server.
    const std::vector<Case> cases = {
        {"TLS 1.0", low + "-tls1", false, ""},
        {"TLS 1.1", low + "-tls1_1", false, ""},
        {"TLS 1.2 CBC SHA-1", low + "-tls1_2 -cipher 'ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0'", false,
         ""},
        {"TLS 1.2 CBC SHA-256", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", false, ""},
        {"TLS 1.2 GCM", "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true,
         "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLS 1.2 ChaCha20", "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true,
         "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"TLS 1.3", "-tls1_3", true, "TLS_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Handshake h = openssl_handshake(port, c.options);
        if (c.agreed) {
            EXPECT_EQ(h.code, 0) << h.output;
            EXPECT_NE(h.output.find("Cipher is " + c.cipher), std::string::npos) << h.output;
        } else {
            EXPECT_NE(h.code, 0) << h.output;
            EXPECT_EQ(h.output.find("Cipher is ECDHE"), std::string::npos) << h.output;
        }
    }
    server.stop();
    SERVER_STATE.log_queue.take_all();
}

}  // namespace
}  // namespace velkaro
