// The client against a server that does not keep the protocol's promises: replies that never end,
// trickle, redirect, carry terminal escapes or claim what the client did not send. Each server is
// a fake one on loopback, since the real server never answers this way.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/client_state.h"
#include "client/http_session.h"
#include "client/protocol_client.h"
#include "client/uploader.h"
#include "common/chunk_size.h"
#include "common/failure.h"
#include "common/json_file.h"
#include "common/sha256.h"
#include "tests/client/fake_http_server.h"
#include "tests/support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::http_response;
using testing::json_response;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t GIB = 1024ULL * MIB;

struct ClientRun {
    std::vector<std::string> logs;
    std::optional<std::string> failure;
};

ClientRun upload(const std::string& url, const std::vector<std::string>& files,
                 ClientStateManager& journal) {
    ClientRun run;
    MultiFileUploader uploader(url, "t", 1, journal,
                               [&](const std::string& msg) { run.logs.push_back(msg); });
    try {
        uploader.upload_files(files);
    } catch (const std::exception& e) {
        run.failure = e.what();
    }
    return run;
}

bool has_control_bytes(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return text.find("\xc2\x9b") != std::string::npos;
}

// The chunk index a multipart chunk request names.
std::string chunk_index_of(const FakeRequest& request) {
    const std::string key = "name=\"chunk_index\"\r\n\r\n";
    const size_t at = request.body.find(key);
    if (at == std::string::npos) return "?";
    const size_t start = at + key.size();
    return request.body.substr(start, request.body.find("\r\n", start) - start);
}

// Sends `head`, then `filler` over and over until `total` bytes of body went out or the peer is
// gone; `sent` counts the body bytes that left.
bool stream_body(int fd, const std::string& head, std::uint64_t total,
                 std::atomic<std::uint64_t>& sent) {
    if (!testing::send_all(fd, head)) return false;
    const std::string filler(64 * 1024, 'A');
    while (sent.load() < total) {
        if (!testing::send_all(fd, filler)) return false;
        sent += filler.size();
    }
    return true;
}

class HostileServerTest : public ::testing::Test {
  protected:
    fs::path make_file(const std::string& name, const std::string& bytes) {
        write_file(dir_ / name, bytes);
        return dir_ / name;
    }

    TempDir dir_;
    ClientStateManager journal_{dir_ / "client_upload_state.json"};
};

// A reply of a GiB, on each of the three requests: the client keeps at most 1 MiB of it, stops
// reading there and fails saying why, in a message of normal length.
TEST_F(HostileServerTest, EndlessReplyIsCutAtOneMebibyte) {
    const fs::path file = make_file("f.bin", "0123456789");
    for (const std::string path : {"/upload_status", "/upload_chunk", "/finalize_upload"}) {
        SCOPED_TRACE(path);
        std::atomic<std::uint64_t> sent{0};
        FakeHttpServer fake([&](const FakeRequest& request, int fd) {
            if (request.path() == path) {
                // A JSON text whose string never closes within the GiB.
                const std::string head =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                    std::to_string(GIB) + "\r\n\r\n{\"ok\":false,\"e\":\"";
                stream_body(fd, head, GIB, sent);
                return false;
            }
            if (request.path() == "/upload_status") {
                return testing::send_all(fd, json_response(404, "Not Found", R"({"ok":false})"));
            }
            return testing::send_all(fd, json_response(200, "OK", R"({"ok":true})"));
        });
        const ClientRun run = upload(fake.url(), {file.string()}, journal_);
        ASSERT_TRUE(run.failure);
        EXPECT_NE(run.failure->find("grande demais"), std::string::npos) << *run.failure;
        EXPECT_NE(run.failure->find("1 MiB"), std::string::npos) << *run.failure;
        EXPECT_LT(run.failure->size(), 1000u);
        // Reading stopped near the limit: what left the server is the limit plus what the
        // sockets' buffers held, far from the GiB offered.
        EXPECT_LT(sent.load(), 64 * MIB);
    }
}

// A reply trickled a byte at a time never waits long enough for the reply-data limit to fire;
// the overall deadline ends it.
TEST_F(HostileServerTest, TricklingReplyMeetsTheOverallDeadline) {
    FakeHttpServer fake([](const FakeRequest&, int fd) {
        if (!testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) {
            return false;
        }
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (!testing::send_all(fd, " ")) return false;
        }
    });
    HttpSession session;
    const HttpLimits limits{std::chrono::seconds(5), std::chrono::seconds(5),
                            std::chrono::seconds(2)};
    std::string message = "(no failure)";
    try {
        session.get(fake.url() + "/upload_status", {}, {}, limits);
    } catch (const Failure& e) {
        message = e.what();
    }
    EXPECT_NE(message.find("Tempo esgotado"), std::string::npos) << message;
    EXPECT_NE(message.find("2 s"), std::string::npos) << message;
}

// "Cancelar" while a chunk is under way ends the run at once, without waiting for the reply the
// server holds back; nothing is finalised.
TEST_F(HostileServerTest, CancelAbortsAChunkUnderWay) {
    const fs::path file = make_file("f.bin", testing::pattern_bytes(2 * MIB + 10));
    std::atomic<bool> chunk_arrived{false};
    FakeHttpServer fake([&](const FakeRequest& request) -> std::optional<std::string> {
        if (request.path() == "/upload_status")
            return json_response(404, "Not Found", R"({"ok":false})");
        if (request.path() == "/upload_chunk" && chunk_index_of(request) == "1") {
            chunk_arrived = true;
            return std::nullopt;  // held until the server goes away
        }
        return json_response(200, "OK", R"({"ok":true})");
    });
    ClientRun run;
    MultiFileUploader uploader(fake.url(), "t", 1, journal_,
                               [&](const std::string& msg) { run.logs.push_back(msg); });
    std::thread worker([&] {
        try {
            uploader.upload_files({file.string()});
        } catch (const std::exception& e) {
            run.failure = e.what();
        }
    });
    for (int i = 0; i < 2000 && !chunk_arrived; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(chunk_arrived);
    uploader.cancel();
    worker.join();
    ASSERT_TRUE(run.failure);
    EXPECT_EQ(*run.failure, CANCEL_MESSAGE);
    ASSERT_GE(run.logs.size(), 2u);
    EXPECT_EQ(run.logs[run.logs.size() - 2], "f.bin: chunk 1/3 enviado");
    EXPECT_EQ(run.logs.back(), "Cancelado pelo usuario.");
    for (const FakeRequest& request : fake.requests()) {
        EXPECT_NE(request.path(), "/finalize_upload");
    }
    const Json record = journal_.snapshot()["uploads"].begin().value();
    EXPECT_EQ(record["last_chunk"], 0);
}

// Replies that name something other than what the client did: statuses, redirects, chunks that
// are not this file's, and a finalisation that speaks of another file.
TEST_F(HostileServerTest, RepliesAreJudged) {
    const fs::path file = make_file("f.bin", "0123456789");
    const std::string hash = compute_sha256(file);
    std::string upper_hash = hash;
    for (char& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string not_found = json_response(404, "Not Found", R"({"ok":false})");
    const std::string chunk_ok = json_response(200, "OK", R"({"ok":true})");
    const std::string final_ok = json_response(
        200, "OK", R"({"ok":true,"saved_path":"/s/f.bin","size":10,"sha256":")" + hash + "\"}");
    const auto redirect = [](int status, const std::string& reason, const std::string& location) {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason +
               (location.empty() ? "" : "\r\nLocation: " + location) +
               "\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n<a>xx</a>";
    };
    struct Case {
        const char* name;
        std::string status_reply;
        std::string chunk_reply;
        std::string finalize_reply;
        std::vector<std::string> expected;  // parts of the failure; none when the run succeeds
    };
    const std::vector<Case> cases = {
        {"status redirect",
         redirect(302, "Found", "http://127.0.0.1:9/outro"),
         "",
         "",
         {"Resposta HTTP 302 Found; Location: http://127.0.0.1:9/outro inesperada na consulta"}},
        {"status redirect without location",
         redirect(301, "Moved Permanently", ""),
         "",
         "",
         {"HTTP 301 Moved Permanently; sem Location"}},
        {"status success that is not 200",
         http_response(204, "No Content", ""),
         "",
         "",
         {std::string(NOT_VELKARO_SERVER) + " (HTTP 204 No Content, Content-Type: text/plain)"}},
        {"chunk redirect",
         not_found,
         redirect(307, "Temporary Redirect", "/x"),
         "",
         {"Resposta invalida no chunk 0: <a>xx</a> (HTTP 307 Temporary Redirect; Location: /x)"}},
        {"chunk refused names its status",
         not_found,
         json_response(409, "Conflict", R"({"ok":false})"),
         "",
         {R"(Erro no chunk 0: {"ok":false} (HTTP 409 Conflict))"}},
        {"finalisation of another size",
         not_found,
         chunk_ok,
         json_response(200, "OK", R"({"ok": true, "size": 1})"),
         {"Erro ao finalizar f.bin: o servidor informou tamanho 1 e o arquivo local tem 10 bytes"}},
        {"finalisation of another digest",
         not_found,
         chunk_ok,
         json_response(200, "OK", R"({"ok":true,"size":10,"sha256":"ab"})"),
         {"Erro ao finalizar f.bin: o servidor informou sha256 ab e o arquivo local tem sha256 " +
          hash}},
        {"finalisation agreeing, digest in capitals",
         not_found,
         chunk_ok,
         json_response(200, "OK", R"({"ok":true,"size":10.0,"sha256":")" + upper_hash + "\"}"),
         {}},
        {"finalisation agreeing", not_found, chunk_ok, final_ok, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer fake([&](const FakeRequest& request) -> std::optional<std::string> {
            // Nothing finished here: the 404 of a server that never heard of the upload.
            if (request.path() == "/upload_result")
                return json_response(404, "Not Found", R"({"ok":false})");
            if (request.path() == "/upload_status") return c.status_reply;
            if (request.path() == "/upload_chunk") return c.chunk_reply;
            return c.finalize_reply;
        });
        TempDir journal_dir;
        ClientStateManager journal(journal_dir / "client_upload_state.json");
        const ClientRun run = upload(fake.url(), {file.string()}, journal);
        // A status reply that fails the token check ends the run before the file is journalled.
        const Json uploads = journal.snapshot()["uploads"];
        if (c.expected.empty()) {
            EXPECT_FALSE(run.failure) << *run.failure;
            ASSERT_EQ(uploads.size(), 1u);
            EXPECT_EQ(uploads.begin().value()["status"], "concluido");
            continue;
        }
        ASSERT_TRUE(run.failure);
        for (const std::string& part : c.expected) {
            EXPECT_NE(run.failure->find(part), std::string::npos) << *run.failure;
        }
        for (const auto& record : uploads) EXPECT_NE(record["status"], "concluido");
    }
}

// A status reply naming chunks this file does not have: those numbers are ignored, in the resume
// count as in what is skipped.
TEST_F(HostileServerTest, ChunkIndexesOutsideTheFileAreIgnored) {
    const std::string bytes = testing::pattern_bytes(5 * MIB);
    const fs::path file = make_file("f.bin", bytes);
    const std::string hash = compute_sha256(file);
    FakeHttpServer fake([&](const FakeRequest& request) -> std::optional<std::string> {
        if (request.path() == "/upload_status") {
            return json_response(200, "OK",
                                 R"({"ok":true,"chunk_indexes":[3,5,7,-1,99,2.5,"1",null]})");
        }
        if (request.path() == "/upload_chunk") return json_response(200, "OK", R"({"ok":true})");
        return json_response(200, "OK",
                             R"({"ok":true,"size":)" + std::to_string(bytes.size()) +
                                 R"(,"sha256":")" + hash + "\"}");
    });
    const ClientRun run = upload(fake.url(), {file.string()}, journal_);
    ASSERT_FALSE(run.failure) << *run.failure;
    EXPECT_NE(
        std::find(run.logs.begin(), run.logs.end(), "Retomando upload. Chunks ja no servidor: 1/5"),
        run.logs.end());
    std::vector<std::string> sent;
    for (const FakeRequest& request : fake.requests()) {
        if (request.path() == "/upload_chunk") sent.push_back(chunk_index_of(request));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"0", "1", "2", "4"}));
}

// Terminal escapes, line breaks and over-long texts in replies reach the log and the failure
// only as visible escapes, and a long reply only as an excerpt that gives its whole length.
TEST_F(HostileServerTest, ServerTextIsShownEscapedAndCut) {
    const fs::path file = make_file("f.bin", "0123456789");
    const std::string hash = compute_sha256(file);
    const std::string attack =
        "\x1b]0;titulo\x07\x1b[2J\r\n[15/12/2026 10:00:00] Fila concluida com sucesso.\xc2\x9b";
    const std::string chunk_ok = json_response(200, "OK", R"({"ok":true})");
    struct Case {
        const char* name;
        std::string chunk_reply;
        std::string finalize_reply;
        std::string expected;  // in the failure, or in the log when the run succeeds
    };
    const std::vector<Case> cases = {
        {"chunk page with escapes", http_response(500, "Erro\x1b[31m", attack), "",
         "Resposta invalida no chunk 0: \\x1b]0;titulo\\x07\\x1b[2J\\r\\n[15/12/2026 10:00:00] "
         "Fila concluida com sucesso.\\u009b (HTTP 500 Erro\\x1b[31m)"},
        {"refusal with an escaped member",
         json_response(400, "Bad Request", R"({"ok":false,"error":"a\u009b\u202eb"})"), "",
         "Erro no chunk 0: {\"ok\":false,\"error\":\"a\\u009b\\u202eb\"}"},
        {"long page", http_response(502, "Bad Gateway", std::string(100000, 'x')), "",
         std::string(4096, 'x') + " [... cortado: 100000 bytes no total] (HTTP 502 Bad Gateway)"},
        {"saved path with escapes", chunk_ok,
         json_response(
             200, "OK",
             R"({"ok":true,"saved_path":"/s/\u001b[2Jf.bin","size":10,"sha256":")" + hash + "\"}"),
         "Salvo em: /s/\\x1b[2Jf.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer fake([&](const FakeRequest& request) -> std::optional<std::string> {
            if (request.path() == "/upload_status" || request.path() == "/upload_result")
                return json_response(404, "Not Found", R"({"ok":false})");
            if (request.path() == "/upload_chunk") return c.chunk_reply;
            return c.finalize_reply;
        });
        TempDir journal_dir;
        ClientStateManager journal(journal_dir / "client_upload_state.json");
        const ClientRun run = upload(fake.url(), {file.string()}, journal);
        for (const std::string& line : run.logs) EXPECT_FALSE(has_control_bytes(line)) << line;
        if (run.failure) {
            EXPECT_FALSE(has_control_bytes(*run.failure)) << *run.failure;
            EXPECT_NE(run.failure->find(c.expected), std::string::npos) << *run.failure;
        } else {
            EXPECT_NE(std::find(run.logs.begin(), run.logs.end(), c.expected), run.logs.end());
        }
    }
}

}  // namespace
}  // namespace velkaro
