#include "server/server_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "protocol/protocol.h"
#include "server/log_text.h"
#include "server/server_app.h"
#include "server/server_state.h"
#include "tests/server/http_test_client.h"
#include "tests/server/upload_parts.h"
#include "tests/support/test_server.h"

namespace velkaro {
namespace {

namespace e = server_events;
namespace fs = std::filesystem;
using testing::eventually;
using testing::HttpClient;
using testing::TempDir;
using testing::TestServer;
using testing::Upload;

// Every event a server tells, in the order it told them.
class Recorder {
  public:
    explicit Recorder(ServerEvents& events)
        : subscription_(events.listen([this](const ServerEvent& event) {
              std::lock_guard<std::mutex> lock(mutex_);
              events_.push_back(event);
          })) {}

    std::vector<ServerEvent> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(events_, {});
    }
    void stop() { subscription_.reset(); }

  private:
    std::mutex mutex_;
    std::vector<ServerEvent> events_;
    ServerEvents::Subscription subscription_;
};

template <typename Kind>
std::vector<Kind> only(const std::vector<ServerEvent>& events) {
    std::vector<Kind> out;
    for (const ServerEvent& event : events)
        if (const auto* one = std::get_if<Kind>(&event)) out.push_back(*one);
    return out;
}

std::vector<std::string> unstamped(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) out.push_back(line.substr(line.find("] ") + 2));
    return out;
}

class ServerEventsTest : public ::testing::Test {
  protected:
    TempDir dir;
    TestServer server{dir.path(), "segredo"};
    Recorder recorder{server.state().events};  // declared after the server: dropped before it
    HttpClient http{server.url(), server.token()};
};

// A file in three chunks: three chunk events then one finalisation, with what each carried, the
// uploads in progress read from the store along the way, and the log lines made from them.
TEST_F(ServerEventsTest, AnUploadTellsEachChunkThenItsFinalisation) {
    const Upload upload{std::string(40, 'c'), "relatorio.pdf", testing::pattern_bytes(2500, 7),
                        1000};
    UploadStore& store = server.server().app().store;
    for (int i : {0, 2, 1}) {
        ASSERT_EQ(http.post_multipart("/upload_chunk", upload.parts(i)).status, 200);
        if (i == 2) {
            const auto held = store.uploads_in_progress();
            ASSERT_EQ(held.size(), 1u);
            EXPECT_EQ(held[0].upload_id, upload.id);
            EXPECT_EQ(held[0].file_name, "relatorio.pdf");
            EXPECT_EQ(held[0].chunks_held, 2);
            EXPECT_EQ(held[0].total_chunks, 3);
            EXPECT_LE(std::chrono::steady_clock::now() - held[0].last_activity,
                      std::chrono::minutes(1));
        }
    }
    const auto reply = http.post_form("/finalize_upload", {{"upload_id", upload.id}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(store.uploads_in_progress().empty());

    const std::vector<ServerEvent> events = recorder.take();
    ASSERT_EQ(events.size(), 4u);
    const auto chunks = only<e::ChunkStored>(events);
    ASSERT_EQ(chunks.size(), 3u);
    const std::int64_t indexes[] = {0, 2, 1};
    const std::uint64_t sizes[] = {1000, 500, 1000};
    for (size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(chunks[n].upload_id, upload.id);
        EXPECT_EQ(chunks[n].file_name, "relatorio.pdf");
        EXPECT_EQ(chunks[n].index, indexes[n]);
        EXPECT_EQ(chunks[n].total, 3);
        EXPECT_EQ(chunks[n].bytes, sizes[n]);
    }
    const auto* done = std::get_if<e::UploadFinalised>(&events.back());
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->upload_id, upload.id);
    EXPECT_EQ(done->saved_as, reply.json()["saved_as"].get<std::string>());
    EXPECT_EQ(done->saved_path, reply.json()["saved_path"].get<std::string>());
    EXPECT_EQ(done->size, 2500);
    EXPECT_TRUE(fs::exists(done->saved_path));

    const std::string id = "upload_id=" + upload.id + " | arquivo=relatorio.pdf | parte=";
    EXPECT_EQ(unstamped(server.take_log()),
              (std::vector<std::string>{
                  "Chunk recebido | " + id + "1/3", "Chunk recebido | " + id + "3/3",
                  "Chunk recebido | " + id + "2/3",
                  "Upload finalizado | arquivo=relatorio.pdf | tamanho=" + format_bytes(2500) +
                      " | caminho=" + done->saved_path}));
}

// Refused requests of every kind are told with their route, status and message, exactly as the
// reply gives them; only a wrong token has a log line.
TEST_F(ServerEventsTest, RefusalsAreToldWithTheirRouteStatusAndMessage) {
    const Upload upload{std::string(40, 'd'), "a.bin", "abc", 10};
    HttpClient stranger{server.url(), "errado"};
    struct Case {
        std::string route;
        std::function<testing::HttpResult()> request;
        unsigned status;
        std::string message;
    };
    const Case cases[] = {
        {"GET /upload_status",
         [&] { return stranger.get("/upload_status?upload_id=" + upload.id); }, 401,
         protocol::ERR_UNAUTHORIZED},
        {"GET /upload_status", [&] { return http.get("/upload_status?upload_id=" + upload.id); },
         404, protocol::ERR_UPLOAD_NOT_FOUND},
        {"POST /upload_chunk",
         [&] {
             return http.post_multipart("/upload_chunk",
                                        testing::with(upload.parts(0), "chunk_index", "7"));
         },
         400, protocol::ERR_INVALID_CHUNK_INDEX},
        {"POST /finalize_upload",
         [&] {
             return http.post_form("/finalize_upload", {{"upload_id", upload.id}});
         },
         404, protocol::ERR_META_NOT_FOUND},
        {"GET /upload_result", [&] { return http.get("/upload_result?upload_id=" + upload.id); },
         404, protocol::ERR_RESULT_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route + " " + std::to_string(c.status));
        const auto reply = c.request();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.json(), Json({{"ok", false}, {"error", c.message}}));
        const auto events = recorder.take();
        ASSERT_EQ(events.size(), 1u);
        const auto* refused = std::get_if<e::Refused>(&events[0]);
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->route, c.route);
        EXPECT_EQ(refused->status, c.status);
        EXPECT_EQ(refused->message, c.message);
        EXPECT_EQ(refused->peer_address, "127.0.0.1");
        EXPECT_EQ(refused->logged, c.status == 401);
        const auto log = unstamped(server.take_log());
        if (c.status == 401)
            EXPECT_EQ(log, std::vector<std::string>{"Requisicao recusada: token invalido | "
                                                    "origem=127.0.0.1 | GET /upload_status"});
        else
            EXPECT_TRUE(log.empty());
    }
}

// Start and stop are told too; a listener that stopped listening is never called again.
TEST_F(ServerEventsTest, StopIsToldAndAListenerThatLeftHearsNothing) {
    Recorder late{server.state().events};
    server.stop();
    EXPECT_EQ(only<e::Stopped>(recorder.take()).size(), 1u);
    late.stop();
    server.restart();
    const auto events = recorder.take();
    const auto started = only<e::Started>(events);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].scheme, "http");
    EXPECT_EQ(started[0].host, "127.0.0.1");
    EXPECT_EQ(started[0].port, server.port());
    EXPECT_EQ(only<e::BaseFolder>(events).at(0).path, dir.path().string());
    EXPECT_EQ(only<e::Stopped>(late.take()).size(), 1u);  // the one before it left
}

// Many request threads tell at once while listeners come and go.
TEST(ServerEventsList, TellingAndListeningFromManyThreads) {
    ServerEvents events;
    std::atomic<int> heard{0};
    std::vector<std::thread> tellers;
    for (int t = 0; t < 4; ++t)
        tellers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) events.tell(e::Stopped{});
        });
    for (int i = 0; i < 200; ++i) {
        auto subscription = events.listen([&](const ServerEvent&) { ++heard; });
        std::this_thread::yield();
    }
    for (std::thread& t : tellers) t.join();
    const int before = heard.load();
    events.tell(e::Stopped{});
    EXPECT_EQ(heard.load(), before);
}

// The log's lines, event by event.
TEST(LogText, EachEventsLine) {
    struct Case {
        ServerEvent event;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {e::Started{"https", "0.0.0.0", 8443}, "Servidor iniciado em https://0.0.0.0:8443"},
        {e::TlsPin{"sha256//abc="}, "Pin da chave publica do certificado: sha256//abc="},
        {e::BaseFolder{"/srv/dados"}, "Pasta base: /srv/dados"},
        {e::FilesGoTo{"s3://balde/pasta"}, "Arquivos prontos em: s3://balde/pasta"},
        {e::Stopped{}, "Servidor parado"},
        {e::ChunkStored{"id1", "a b.txt", 4, 9, 12},
         "Chunk recebido | upload_id=id1 | "
         "arquivo=a b.txt | parte=5/9"},
        {e::UploadFinalised{"id1", "a b_1.txt", "/f/a b_1.txt", 2048},
         "Upload finalizado | arquivo=a b_1.txt | tamanho=" + format_bytes(2048) +
             " | caminho=/f/a b_1.txt"},
        {e::Refused{"POST /upload_chunk", 401, "x", "::1", true, 0},
         "Requisicao recusada: token invalido | origem=::1 | POST /upload_chunk"},
        {e::Refused{"GET /upload_status", 401, "x", "", true, 7},
         "Requisicao recusada: token invalido | origem=? | GET /upload_status | recusas nao "
         "registradas antes desta=7"},
        {e::Refused{"GET /upload_status", 401, "x", "10.0.0.1", false, 0}, std::nullopt},
        {e::Refused{"POST /finalize_upload", 404, "y", "10.0.0.1", false, 0}, std::nullopt},
        {e::StorageFailed{"gravando chunk", "sem espaco"}, "ERRO gravando chunk: sem espaco"},
        {e::StorageFailed{"recuperando travas", "falhou"}, "ERRO recuperando travas: falhou"},
        {e::LeftoverCleaned{"/srv/dados/temp/.chunk-abc"},
         std::optional<std::string>("Sobra removida: /srv/dados/temp/.chunk-abc")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.value_or("(none)"));
        EXPECT_EQ(log_text(c.event), c.line);
    }
}

}  // namespace
}  // namespace velkaro
