// The server against peers that do not behave: names that do not fit the file system, bodies made
// to cost memory, slow connections, slow chunks, refused tokens.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.h"
#include "server/http/http_server.h"
#include "server/server_app.h"
#include "server/server_state.h"
#include "tests/server/http_test_client.h"
#include "tests/server/server_files.h"
#include "tests/server/upload_parts.h"
#include "tests/support/test_server.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the test helpers

class HostilePeers : public ::testing::Test, public testing::Served {};

TEST_F(HostilePeers, UploadIdsLongerThan128AreInvalid) {
    const std::string longest(128, 'a');
    const std::string too_long(129, 'a');
    expect_error(status(longest), 404, "Upload nao encontrado");
    for (const std::string& id : {too_long, std::string(300, 'b')}) {
        expect_error(status(id), 400, "upload_id invalido");
        expect_error(finalize(id), 400, "upload_id invalido");
        const Upload u{id, "x.bin", pattern_bytes(10), 100};
        // The chunk route answers every failed field check alike.
        expect_error(send(u, 0), 400, "Parametros invalidos");
    }
    EXPECT_TRUE(fs::is_empty(server.base_dir() / "temp"));
    const Upload ok{longest, "x.bin", pattern_bytes(10), 100};
    ASSERT_EQ(send(ok, 0).status, 200);
    EXPECT_EQ(finalize(longest).status, 200);
}

TEST_F(HostilePeers, LongFileNamesAreShortenedAndFinalise) {
    const std::string name = std::string(296, 'n') + ".mp4";
    const Upload u{"long-name", name, pattern_bytes(250), 100};
    for (const char* expected_suffix : {".mp4", "_1.mp4"}) {
        for (int i = 0; i < u.total(); ++i) ASSERT_EQ(send(u, i).status, 200);
        const HttpResult r = finalize(u.id);
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string saved = r.json()["saved_as"];
        EXPECT_LE(saved.size(), 255u);
        EXPECT_EQ(saved, std::string(196, 'n') + expected_suffix);
        EXPECT_EQ(read_file(final_day() / saved), u.bytes);
    }
}

TEST_F(HostilePeers, FormBodiesAreBoundedAndAnsweredInJson) {
    const Upload u{"bounded", "b.bin", pattern_bytes(10), 100};
    auto with_extra = [&](int count, size_t name_bytes, size_t value_bytes) {
        std::vector<Part> parts = u.parts(0);
        for (int i = 0; i < count; ++i) {
            std::string name = std::to_string(i);
            name.resize(name_bytes, 'k');
            parts.insert(parts.begin(), Part::field(name, std::string(value_bytes, 'v')));
        }
        return parts;
    };
    struct Case {
        const char* what;
        std::vector<Part> parts;
        const char* error;
    };
    const std::vector<Case> refused = {
        {"one text field over the limit", with(u.parts(0), "filename", std::string(2 << 20, 'n')),
         "Campos de texto grandes demais"},
        {"empty fields with long names", with_extra(40, 30 * 1024, 0),
         "Campos de texto grandes demais"},
        {"many empty parts", with_extra(100, 3, 0), "Partes demais no formulario"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        expect_error(http.post_multipart("/upload_chunk", c.parts), 413, c.error);
        EXPECT_TRUE(fs::is_empty(server.base_dir() / "temp"));
    }
    // Fields the route does not read cost their bytes but do not stop a request under the limits.
    const HttpResult r = http.post_multipart("/upload_chunk", with_extra(8, 1000, 50 * 1024));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(finalize(u.id).status, 200);
}

// A server of the real application with short deadlines for slow peers.
class SlowPeers : public ::testing::Test {
  protected:
    static constexpr std::chrono::milliseconds DEADLINE{1500};
    TempDir base;
    std::unique_ptr<ServerApp> app = create_server_app();
    std::unique_ptr<http::HttpServer> server;

    void SetUp() override {
        SERVER_STATE.configure(base.path(), "slow-token");
        http::ServerOptions options;
        options.header_deadline = DEADLINE;
        options.body_stall_deadline = DEADLINE;
        server = std::make_unique<http::HttpServer>(app->router, options);
        app->store.lock_wait = std::chrono::milliseconds(300);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
};

TEST_F(SlowPeers, AreDroppedWhileANormalUploadIsServed) {
    const http::ServerOptions defaults;
    const Upload u{"normal", "n.bin", pattern_bytes(5000), 1000};
    const std::string boundary = "slowslowslow";
    // Another upload: this is about connections, not about the upload's lock.
    const Upload other{"other", "o.bin", pattern_bytes(5000, 2), 1000};
    const std::string body = testing::multipart_body(other.parts(0), boundary);
    // From each of four other addresses, as many connections as one address may hold: half send
    // their headers a byte at a time, half stop in the middle of their body.
    std::vector<std::unique_ptr<RawConnection>> trickling, stalled;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (unsigned i = 0; i < defaults.per_address_connection_limit; ++i) {
            auto c = std::make_unique<RawConnection>(server->port(), from);
            if (i % 2 == 0) {
                c->send_all("POST /upload_chunk HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
                trickling.push_back(std::move(c));
            } else {
                c->send_all(
                    testing::post_head("/upload_chunk", "slow-token", boundary, body.size()) +
                    body.substr(0, body.size() / 2));
                stalled.push_back(std::move(c));
            }
        }
    }
    // One more from an address that holds its share is closed at once.
    RawConnection extra(server->port(), "127.0.0.2");
    EXPECT_TRUE(extra.wait_closed(std::chrono::milliseconds(1000)));

    std::atomic<bool> done{false};
    std::jthread trickle([&] {
        while (!done) {
            for (auto& c : trickling) c->try_send("a");
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    HttpClient http(url(), "slow-token");
    try {
        for (int i = 0; i < u.total(); ++i)
            EXPECT_EQ(http.post_multipart("/upload_chunk", u.parts(i)).status, 200);
        const HttpResult r = http.post_form("/finalize_upload", {{"upload_id", u.id}});
        EXPECT_EQ(r.status, 200) << r.body;
    } catch (const std::exception& e) {
        done = true;
        FAIL() << "the normal upload was not served: " << e.what();
    }

    // Every slow connection is closed by the server soon after its deadline.
    const auto limit = DEADLINE + std::chrono::milliseconds(2500);
    size_t closed = 0;
    for (auto* list : {&trickling, &stalled})
        for (auto& c : *list) closed += c->wait_closed(limit) ? 1 : 0;
    done = true;
    EXPECT_EQ(closed, trickling.size() + stalled.size());
    EXPECT_EQ(http.get("/health").status, 200);
}

TEST_F(SlowPeers, ASlowChunkHoldsNoLockAndLockWaitsAreBounded) {
    const Upload u{"slow-chunk", "s.bin", pattern_bytes(3000), 1000};
    const std::string boundary = "chunkboundary";
    const std::string body = testing::multipart_body(u.parts(0), boundary);
    RawConnection slow(server->port());
    // The fields and the start of the chunk, then nothing for a while.
    const size_t sent = body.size() - 600;
    slow.send_all(testing::post_head("/upload_chunk", "slow-token", boundary, body.size()) +
                  body.substr(0, sent));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    HttpClient http(url(), "slow-token");
    EXPECT_EQ(http.post_multipart("/upload_chunk", u.parts(1)).status, 200);
    EXPECT_EQ(http.get("/upload_status?upload_id=" + u.id).json()["chunk_indexes"],
              Json::array({1}));
    // The slow chunk was still under way meanwhile, and it is stored when its body ends.
    slow.send_all(body.substr(sent));
    const std::string reply = slow.read_some();
    EXPECT_EQ(RawConnection::status_of(reply), 200) << reply;
    EXPECT_EQ(http.post_multipart("/upload_chunk", u.parts(2)).status, 200);

    // While another request holds the upload (a long finalisation, say), a request waits a
    // bounded time and gets a reply it can act on.
    {
        auto held = app->store.lock(u.id, std::chrono::seconds(5));
        ASSERT_TRUE(held);
        expect_error(http.post_multipart("/upload_chunk", u.parts(2)), 503,
                     "Upload ocupado por outra requisicao; tente novamente");
        expect_error(http.post_form("/finalize_upload", {{"upload_id", u.id}}), 503,
                     "Upload ocupado por outra requisicao; tente novamente");
    }
    const HttpResult done = http.post_form("/finalize_upload", {{"upload_id", u.id}});
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json()["sha256"], u.sha());
}

TEST_F(SlowPeers, RefusalsAreLoggedByAddressAndRateLimited) {
    app->refusal_log.configure(std::chrono::milliseconds(700), 20);
    SERVER_STATE.log_queue.take_all();
    auto refuse = [&](const char* from, int times) {
        for (int i = 0; i < times; ++i) {
            RawConnection c(server->port(), from);
            c.send_all(
                "GET /upload_status?upload_id=x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Token: "
                "guess-" +
                std::to_string(i) + "\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(RawConnection::status_of(c.read_some()), 401);
        }
    };
    refuse("127.0.0.2", 5);
    refuse("127.0.0.3", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    refuse("127.0.0.2", 1);
    const std::vector<std::string> expected = {
        "Requisicao recusada: token invalido | origem=127.0.0.2 | GET /upload_status",
        "Requisicao recusada: token invalido | origem=127.0.0.3 | GET /upload_status",
        "Requisicao recusada: token invalido | origem=127.0.0.2 | GET /upload_status | recusas nao "
        "registradas "
        "antes desta=4",
    };
    const std::vector<std::string> log = SERVER_STATE.log_queue.take_all();
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < log.size(); ++i) {
        // "[dd/mm/YYYY HH:MM:SS] " first.
        EXPECT_EQ(log[i].substr(22), expected[i]);
        EXPECT_EQ(log[i].find("guess"), std::string::npos);
        EXPECT_EQ(log[i].find("slow-token"), std::string::npos);
    }
}

}  // namespace
}  // namespace velkaro
