// SPDX-License-Identifier: GPL-3.0-or-later
// Failures against real listeners on loopback: each carries the kind decided where it happened,
// the advice follows from the kind, and no page text or parser words reach the person. Both
// roads a person takes are run: the connection test's health request and a queue run.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "client/client_state.h"
#include "client/error_advice.h"
#include "client/protocol_client.h"
#include "client/run_outcome.h"
#include "client/uploader.h"
#include "common/failure.h"
#include "tests/client/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate.h"
#include "tests/support/test_server.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the test helpers

// A loopback port nothing listens on: bound, then closed again.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct Seen {
    std::optional<FailureKind> kind;  // none: no failure
    std::string text;
};

Seen health_of(const std::string& url) {
    try {
        ProtocolClient client(url, "");
        client.health();
    } catch (const std::exception& e) {
        return {failure_kind(e), e.what()};
    }
    return {};
}

// A queue run of one file, as `velkaro send` and the window start it; whether any hashing began.
Seen run_of(const std::string& url, const std::string& token, const fs::path& dir, bool& hashed) {
    testing::write_file(dir / "a.bin", "0123456789");
    ClientStateManager journal(dir / "client_upload_state.json");
    MultiFileUploader uploader(url, token, 1, journal);
    uploader.set_event_callback([&hashed](const TransferEvent& e) {
        if (std::holds_alternative<event::HashStarted>(e)) hashed = true;
    });
    const RunOutcome outcome = run_queue(uploader, {(dir / "a.bin").string()});
    if (outcome.kind == RunOutcome::Kind::success) return {};
    return {outcome.failure, outcome.message};
}

TEST(FailureKinds, RealListenersGiveTheirKindAndItsAdvice) {
    TempDir dir;
    const auto certificate = testing::make_test_certificate(dir / "certs", "outra-maquina");
    const auto page = [](int status, const std::string& reason, const std::string& type,
                         const std::string& body) {
        return [=](const FakeRequest&) -> std::optional<std::string> {
            return testing::http_response(status, reason, body, type);
        };
    };
    const std::string html = "<!DOCTYPE HTML>\n<html lang=\"pt\"><body>Bem-vindo</body></html>";
    FakeHttpServer web_page(page(200, "OK", "text/html; charset=utf-8", html));
    FakeHttpServer missing_page(page(404, "Not Found", "text/html", html));
    FakeHttpServer other_json(page(200, "OK", "application/json", R"({"status":"up"})"));
    // Takes the request and never answers.
    FakeHttpServer silent([](const FakeRequest&) -> std::optional<std::string> { return {}; });
    testing::TestServer ours("tok");
    testing::TestServer stranger("tok",
                                 TlsFiles{certificate.cert.string(), certificate.key.string()});
    const std::string not_ours = NOT_VELKARO_SERVER;

    struct Case {
        const char* name;
        std::string url;
        std::string token;
        std::optional<FailureKind> health;  // none: the health request passes
        FailureKind run;
        std::string text;  // a part of both failures' texts
    };
    const Case cases[] = {
        {"porta fechada", "http://127.0.0.1:" + std::to_string(closed_port()), "tok",
         FailureKind::connection_refused, FailureKind::connection_refused, ""},
        {"pagina de outro servidor", web_page.url(), "tok", FailureKind::not_velkaro_server,
         FailureKind::not_velkaro_server,
         not_ours + " (HTTP 200 OK, Content-Type: text/html; charset=utf-8)"},
        {"pagina 404 de outro servidor", missing_page.url(), "tok", FailureKind::not_velkaro_server,
         FailureKind::not_velkaro_server,
         not_ours + " (HTTP 404 Not Found, Content-Type: text/html)"},
        {"outro JSON", other_json.url(), "tok", FailureKind::not_velkaro_server,
         FailureKind::not_velkaro_server,
         not_ours + " (HTTP 200 OK, Content-Type: application/json)"},
        {"certificado desconhecido", stranger.url(), "tok", FailureKind::tls_not_trusted,
         FailureKind::tls_not_trusted, ""},
        {"http para porta https", "http" + stranger.url().substr(5), "tok",
         FailureKind::https_expected, FailureKind::https_expected, ""},
        {"token errado", ours.url(), "outro", std::nullopt, FailureKind::token_refused, ""},
        {"servidor que para de responder", silent.url(), "tok", FailureKind::timeout,
         FailureKind::timeout, "Tempo esgotado: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Seen health = health_of(c.url);
        EXPECT_EQ(health.kind, c.health) << health.text;
        TempDir run_dir;
        bool hashed = false;
        const Seen run = run_of(c.url, c.token, run_dir.path(), hashed);
        ASSERT_TRUE(run.kind.has_value());
        EXPECT_EQ(*run.kind, c.run) << run.text;
        // The first request tells; no file is read through for a server that cannot take it.
        EXPECT_FALSE(hashed);
        for (const Seen* seen : {&health, &run}) {
            if (!seen->kind) continue;
            EXPECT_EQ(seen->text.find("json.exception"), std::string::npos) << seen->text;
            EXPECT_EQ(seen->text.find("<html"), std::string::npos) << seen->text;
            EXPECT_EQ(seen->text.find("Bem-vindo"), std::string::npos) << seen->text;
            if (!c.text.empty()) {
                EXPECT_NE(seen->text.find(c.text), std::string::npos) << seen->text;
            }
        }
        // Every kind a listener gives here comes with advice, but the one whose text says it.
        if (c.run != FailureKind::not_velkaro_server) {
            EXPECT_FALSE(error_advice(c.run).empty());
        }
    }
}

}  // namespace
}  // namespace velkaro
