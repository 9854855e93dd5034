// Uploads over HTTPS to a real server with a certificate made here: what is trusted arrives
// identical, what fails verification fails in the TLS library's words before any chunk is sent.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/client_state.h"
#include "client/uploader.h"
#include "common/chunk_size.h"
#include "common/failure.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate.h"
#include "tests/support/test_server.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestCertificate;
using testing::TestServer;

// Runs one upload of `file` and returns the failure text, if any.
std::optional<std::string> upload(const std::string& url, const std::string& token,
                                  const TlsTrust& trust, const fs::path& journal_file,
                                  const fs::path& file) {
    ClientStateManager journal(journal_file);
    MultiFileUploader uploader(url, token, 1, journal);
    try {
        uploader.set_tls_trust(trust);
        uploader.upload_files({file.string()});
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// Every file under the server's folder for unfinished uploads, finished ones aside.
std::vector<fs::path> received_files(const fs::path& base) {
    std::vector<fs::path> out;
    if (!fs::exists(base)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(base))
        if (entry.is_regular_file()) out.push_back(entry.path());
    return out;
}

class TlsUpload : public ::testing::Test {
  protected:
    void SetUp() override {
        cert = testing::make_test_certificate(dir / "certs");
        // Issued to another name and signed by nobody the client knows.
        stranger = testing::make_test_certificate(dir / "certs", "outra-maquina");
        source = dir / "fonte.bin";
        testing::write_file(source, testing::pattern_bytes(2 * MIB + 12345, 7));
    }
    TempDir dir;
    TestCertificate cert;
    TestCertificate stranger;
    fs::path source;
};

TEST_F(TlsUpload, TrustedServersReceiveTheFileIdentical) {
    struct Case {
        std::string name;
        bool stranger_cert;  // the server presents the certificate for another name
        TlsTrust trust;
    };
    const std::vector<Case> cases = {
        {"certificado dado", false, {cert.cert.string(), ""}},
        {"pin", false, {"", cert.pin}},
        // A pin alone stands in for the name and authority checks a self-signed receiver fails.
        {"pin de certificado com outro nome", true, {"", stranger.pin}},
        {"certificado e pin", false, {cert.cert.string(), cert.pin}},
        {"pin entre outros", false, {"", stranger.pin + ";" + cert.pin}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestCertificate& presented = c.stranger_cert ? stranger : cert;
        TestServer server("tok", TlsFiles{presented.cert.string(), presented.key.string()});
        ASSERT_EQ(server.url().rfind("https://", 0), 0u);
        const auto failure = upload(server.url(), "tok", c.trust, dir / (c.name + ".json"), source);
        ASSERT_FALSE(failure) << *failure;
        std::vector<fs::path> finished = received_files(server.base_dir() / "final");
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(testing::read_file(finished[0]), testing::read_file(source));
    }
}

TEST_F(TlsUpload, UntrustedServersFailClearlyAndReceiveNoChunk) {
    struct Case {
        std::string name;
        bool stranger_cert;
        bool plain_url;  // http:// to the TLS server
        TlsTrust trust;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // No store vouches for a self-signed certificate.
        {"sem confianca", false, false, {}, "SSL certificate problem: self-signed certificate"},
        {"pin errado",
         false,
         false,
         {"", stranger.pin},
         "SSL: public key does not match pinned public key"},
        {"outro certificado",
         false,
         false,
         {stranger.cert.string(), ""},
         "SSL certificate problem"},
        // The right authority is not enough when the certificate names another machine.
        {"nome errado",
         true,
         false,
         {stranger.cert.string(), ""},
         "SSL: no alternative certificate subject name"},
        // Given a CA, a right pin does not lift the other checks.
        {"certificado dado e pin certo, nome errado",
         true,
         false,
         {stranger.cert.string(), stranger.pin},
         "SSL: no alternative certificate subject name"},
        {"certificado certo, pin errado",
         false,
         false,
         {cert.cert.string(), stranger.pin},
         "SSL: public key does not match pinned public key"},
        // Never a silent switch to clear text.
        {"pin com http",
         false,
         true,
         {"", cert.pin},
         "Certificado ou pin informado, mas a URL nao usa https://"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestCertificate& presented = c.stranger_cert ? stranger : cert;
        TestServer server("tok", TlsFiles{presented.cert.string(), presented.key.string()});
        std::string url = server.url();
        if (c.plain_url) url.replace(0, 5, "http");
        const auto failure = upload(url, "tok", c.trust, dir / (c.name + ".json"), source);
        ASSERT_TRUE(failure);
        EXPECT_NE(failure->find(c.expected), std::string::npos) << *failure;
        EXPECT_TRUE(received_files(server.base_dir()).empty());
        for (const std::string& line : server.take_log())
            EXPECT_EQ(line.find("Chunk recebido"), std::string::npos);
    }
}

TEST_F(TlsUpload, PlainClientAgainstTlsServerFailsAndSendsNothing) {
    TestServer server("tok", TlsFiles{cert.cert.string(), cert.key.string()});
    std::string url = server.url();
    url.replace(0, 5, "http");
    const auto failure = upload(url, "tok", {}, dir / "j.json", source);
    ASSERT_TRUE(failure);
    const std::string hint = " (o servidor pode estar usando HTTPS: use https:// na URL)";
    ASSERT_GT(failure->size(), hint.size());
    EXPECT_EQ(failure->substr(failure->size() - hint.size()), hint) << *failure;
    EXPECT_TRUE(received_files(server.base_dir()).empty());
}

TEST(TlsTrustCheck, MalformedPinsAndUnreadableCertificatesAreRefusedAtOnce) {
    const std::string good = "sha256//" + std::string(43, 'A') + "=";
    EXPECT_NO_THROW(check_tls_trust({}));
    EXPECT_NO_THROW(check_tls_trust({"", good}));
    EXPECT_NO_THROW(check_tls_trust({"", good + ";" + good}));
    for (const std::string& pin : {std::string("sha256//abc="), std::string("/etc/ssl/certs/x.pem"),
                                   "sha1//" + std::string(43, 'A') + "=", good + ";",
                                   "sha256//" + std::string(43, '*') + "="}) {
        SCOPED_TRACE(pin);
        EXPECT_THROW(check_tls_trust({"", pin}), Failure);
    }
    try {
        check_tls_trust({"/nao/existe.pem", ""});
        ADD_FAILURE();
    } catch (const Failure& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Certificado confiavel: No such file or directory: '/nao/existe.pem'");
    }
}

}  // namespace
}  // namespace velkaro
