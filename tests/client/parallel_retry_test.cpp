// SPDX-License-Identifier: GPL-3.0-or-later
// Several transfers at once against the real server, and retries through a proxy in front of it
// that drops connections, answers 503 or loses a finalisation's reply.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client_state.h"
#include "client/http_session.h"
#include "client/run_outcome.h"
#include "client/uploader.h"
#include "common/chunk_size.h"
#include "common/sha256.h"
#include "tests/client/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the test helpers

// Everything a run reported, safe to read while it runs.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> logs;
    std::map<std::string, std::vector<double>> file_bar;  // by the file the text names
    std::vector<double> overall;
    std::vector<TransferEvent> events;

    void log(const std::string& line) {
        std::lock_guard<std::mutex> guard(mutex);
        logs.push_back(line);
        changed.notify_all();
    }
    bool logged(const std::string& line) {
        std::lock_guard<std::mutex> guard(mutex);
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
    size_t count_starting(const std::string& start) {
        std::lock_guard<std::mutex> guard(mutex);
        return static_cast<size_t>(std::count_if(
            logs.begin(), logs.end(), [&](const auto& l) { return l.rfind(start, 0) == 0; }));
    }
    size_t count_containing(const std::string& part) {
        std::lock_guard<std::mutex> guard(mutex);
        return static_cast<size_t>(std::count_if(logs.begin(), logs.end(), [&](const auto& l) {
            return l.find(part) != std::string::npos;
        }));
    }
    void wait_for_start(const std::string& start) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] {
            return std::any_of(logs.begin(), logs.end(),
                               [&](const auto& l) { return l.rfind(start, 0) == 0; });
        });
    }
};

class ParallelRetryTest : public ::testing::Test {
  protected:
    fs::path make_file(const std::string& name, size_t size, unsigned seed) {
        const fs::path path = work_ / name;
        testing::write_file(path, testing::pattern_bytes(size, seed));
        return path;
    }

    std::string id_of(const fs::path& path) { return stable_upload_id(path, compute_sha256(path)); }

    Json record_of(const fs::path& path) {
        return load_json_file(journal_file_, nullptr)["uploads"][id_of(path)];
    }

    // Every file filed on the server, byte for byte, and journalled as done.
    void expect_filed(const std::vector<fs::path>& files) {
        for (const fs::path& path : files) {
            SCOPED_TRACE(path.filename().string());
            const Json rec = record_of(path);
            ASSERT_TRUE(rec.is_object());
            EXPECT_EQ(rec["status"], "concluido");
            const std::string saved = rec["saved_path"].get<std::string>();
            ASSERT_TRUE(fs::exists(saved)) << saved;
            EXPECT_TRUE(testing::read_file(saved) == testing::read_file(path));
        }
    }

    size_t filed_count() {
        size_t n = 0;
        const fs::path final_dir = server_.base_dir() / "final";
        if (!fs::exists(final_dir)) return 0;
        for (const auto& entry : fs::recursive_directory_iterator(final_dir)) {
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') ++n;
        }
        return n;
    }

    RunOutcome run(MultiFileUploader& uploader, const std::vector<fs::path>& files) {
        std::vector<std::string> paths;
        for (const fs::path& path : files) paths.push_back(path.string());
        return run_queue(uploader, paths);
    }

    std::unique_ptr<MultiFileUploader> make_uploader(const std::string& url, int parallel,
                                                     Recorder& rec, long long chunk_mb = 1) {
        auto uploader = std::make_unique<MultiFileUploader>(
            url, server_.token(), chunk_mb, journal_,
            [&rec](const std::string& line) { rec.log(line); },
            [&rec](const Progress& p) {
                std::lock_guard<std::mutex> guard(rec.mutex);
                rec.file_bar[p.name].push_back(p.pct);
            },
            [&rec](const Progress& p) {
                std::lock_guard<std::mutex> guard(rec.mutex);
                rec.overall.push_back(p.pct);
            });
        uploader->set_parallel(parallel);
        uploader->set_event_callback([&rec](const TransferEvent& e) {
            std::lock_guard<std::mutex> guard(rec.mutex);
            rec.events.push_back(e);
        });
        return uploader;
    }

    void several_files_at_once(int parallel);

    TempDir work_;
    TestServer server_;
    fs::path journal_file_ = work_ / "client_upload_state.json";
    ClientStateManager journal_{journal_file_};
};

// Many small files and a few larger ones, four requests at a time: every file arrives whole, the
// journal holds each as done, each file's lines keep their texts and the bars never move back.
TEST_F(ParallelRetryTest, SeveralFilesAtOnceArriveWholeAndJournalled) {
    for (const int parallel : {4, MAX_PARALLEL}) {
        SCOPED_TRACE("parallel " + std::to_string(parallel));
        several_files_at_once(parallel);
    }
}

// As many connections as transfers, never one more: the server takes 16 from one address.
void ParallelRetryTest::several_files_at_once(int parallel) {
    std::vector<fs::path> files;
    for (int i = 0; i < 12; ++i) {
        const size_t size =
            i == 0 ? 0 : (i % 4 == 0 ? 3 * MIB + 17 : 4096 + static_cast<size_t>(i));
        files.push_back(make_file(std::to_string(parallel) + "-f" + std::to_string(i) + ".bin",
                                  size, 10 + i + 100 * static_cast<unsigned>(parallel)));
    }
    Recorder rec;
    auto uploader = make_uploader(server_.url(), parallel, rec);
    const RunOutcome outcome = run(*uploader, files);
    ASSERT_EQ(outcome.kind, RunOutcome::Kind::success) << outcome.message;
    expect_filed(files);
    EXPECT_EQ(rec.count_starting("["), files.size());
    for (const fs::path& path : files) {
        const std::string name = path.filename().string();
        EXPECT_TRUE(rec.logged("Upload concluido: " + name)) << name;
        const auto& bar = rec.file_bar[name];
        EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << name;
    }
    EXPECT_TRUE(rec.logged(std::to_string(parallel) + "-f4.bin: chunk 4/4 enviado"));
    EXPECT_TRUE(std::is_sorted(rec.overall.begin(), rec.overall.end()));
    EXPECT_EQ(rec.overall.back(), 100.0);
    EXPECT_EQ(rec.logs.back(), "Fila concluida com sucesso.");
    // Hashing runs ahead of the transfers, but never by more than twice their number of files.
    size_t under_way = 0;
    size_t most = 0;
    for (const TransferEvent& e : rec.events) {
        if (std::holds_alternative<event::HashStarted>(e)) most = std::max(most, ++under_way);
        if (std::holds_alternative<event::FileFinalised>(e) ||
            std::holds_alternative<event::FileSkipped>(e))
            --under_way;
    }
    EXPECT_EQ(under_way, 0u);
    EXPECT_LE(most, 2u * static_cast<size_t>(parallel));
}

// One big file whose chunks 2 and 5 the server holds already: the other six go four at a time,
// each once, and the file is whole; the journal's last chunk is one this run sent.
TEST_F(ParallelRetryTest, OneBigFileSendsItsMissingChunksSeveralAtATime) {
    const fs::path big = make_file("big.bin", 8 * MIB - 5, 7);
    const std::string hash = compute_sha256(big);
    for (const std::uint64_t index : {2u, 5u}) {
        HttpSession session;
        FilePart part{"chunk",
                      "big.bin.part" + std::to_string(index),
                      "application/octet-stream",
                      big,
                      index * MIB,
                      MIB};
        const HttpReply reply =
            session.post_multipart(server_.url() + "/upload_chunk",
                                   {{"upload_id", stable_upload_id(big, hash)},
                                    {"filename", "big.bin"},
                                    {"total_chunks", "8"},
                                    {"chunk_index", std::to_string(index)},
                                    {"file_size", std::to_string(fs::file_size(big))},
                                    {"file_sha256", hash}},
                                   part, {{"X-API-Token", server_.token()}}, HttpLimits{});
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    std::atomic<int> chunk_requests{0};
    const int upstream = server_.port();
    FakeHttpServer proxy([&](const FakeRequest& request) -> std::optional<std::string> {
        if (request.path() == "/upload_chunk") ++chunk_requests;
        return testing::forward_to(upstream, request);
    });
    Recorder rec;
    auto uploader = make_uploader(proxy.url(), 4, rec);
    const RunOutcome outcome = run(*uploader, {big});
    ASSERT_EQ(outcome.kind, RunOutcome::Kind::success) << outcome.message;
    expect_filed({big});
    EXPECT_EQ(chunk_requests.load(), 6);
    EXPECT_TRUE(rec.logged("Retomando upload. Chunks ja no servidor: 2/8"));
    for (int i = 1; i <= 8; ++i) {
        const bool held = i == 3 || i == 6;
        EXPECT_EQ(rec.logged("big.bin: chunk " + std::to_string(i) + "/8 enviado"), !held) << i;
    }
    const Json last = record_of(big)["last_chunk"];
    EXPECT_TRUE(last != 2 && last != 5 && last >= 0 && last < 8) << last;
    const auto& bar = rec.file_bar["big.bin"];
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
    EXPECT_TRUE(std::is_sorted(rec.overall.begin(), rec.overall.end()));
}

// A proxy that drops every third request (closing its connection, either before any reply or
// halfway through one) and answers the first two chunk requests with 503: the queue completes,
// saying each time it tries again.
TEST_F(ParallelRetryTest, DroppedConnectionsAndBusyRepliesAreTriedAgain) {
    for (const int parallel : {1, 3}) {
        SCOPED_TRACE("parallel " + std::to_string(parallel));
        const std::string tag = std::to_string(parallel);
        const std::vector<fs::path> files = {
            make_file("a" + tag + ".bin", 2 * MIB + 3, 1 + parallel),
            make_file("b" + tag + ".bin", 100, 20 + parallel)};
        std::mutex mutex;
        int requests = 0;
        int busy = 0;
        const int upstream = server_.port();
        FakeHttpServer proxy(FakeHttpServer::Streamer([&](const FakeRequest& request, int fd) {
            int number = 0;
            bool answer_busy = false;
            {
                std::lock_guard<std::mutex> guard(mutex);
                number = ++requests;
                if (number % 3 != 0 && request.path() == "/upload_chunk" && busy < 2) {
                    ++busy;
                    answer_busy = true;
                }
            }
            if (number % 3 == 0) {
                if (number % 2 == 0) return false;  // closed before any reply
                testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"ok\"");
                return false;  // closed halfway through the reply
            }
            if (answer_busy) {
                return testing::send_all(
                    fd, testing::json_response(503, "Service Unavailable",
                                               R"({"ok": false, "error": "ocupado"})"));
            }
            return testing::send_all(fd, testing::forward_to(upstream, request));
        }));
        Recorder rec;
        auto uploader = make_uploader(proxy.url(), parallel, rec);
        const RunOutcome outcome = run(*uploader, files);
        ASSERT_EQ(outcome.kind, RunOutcome::Kind::success) << outcome.message;
        expect_filed(files);
        // The two busy replies, each tried again, and the connections cut.
        EXPECT_EQ(rec.count_containing(" de 5): Erro no chunk "), 2u);
        EXPECT_GE(rec.count_starting("Tentando novamente em "), 3u);
        EXPECT_TRUE(rec.logged("Fila concluida com sucesso."));
    }
}

// Every kind of request goes through the run's one retry loop: the first check of the server, a
// file's status, its result, a chunk and the finalisation, each met once by a busy server, is
// sent again after the first wait and the file is filed once; one worker or two alike.
TEST_F(ParallelRetryTest, EachKindOfRequestIsTriedAgainWhenTheServerIsBusy) {
    // A new file of two chunks: two status requests, one result, two chunks, one finalisation.
    const struct {
        const char* path;
        int busy_at;  // which request to that path meets the busy server, from 1
        long sent;    // how many requests to that path a run without it makes
    } cases[] = {
        {"/upload_status", 1, 2},  // the check before any digest
        {"/upload_status", 2, 2},  // the file's own
        {"/upload_result", 1, 1}, {"/upload_chunk", 1, 2}, {"/finalize_upload", 1, 1},
    };
    int seed = 40;
    for (const auto& c : cases) {
        for (const int parallel : {1, 2}) {
            const std::string label = std::string(c.path) + " #" + std::to_string(c.busy_at) +
                                      " parallel " + std::to_string(parallel);
            SCOPED_TRACE(label);
            const fs::path a = make_file("k" + std::to_string(seed) + ".bin", MIB + 5, seed);
            ++seed;
            std::mutex mutex;
            std::vector<std::string> paths;
            const int upstream = server_.port();
            FakeHttpServer proxy([&](const FakeRequest& request) -> std::optional<std::string> {
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    paths.push_back(request.path());
                    if (request.path() == c.path &&
                        std::count(paths.begin(), paths.end(), c.path) == c.busy_at)
                        return testing::json_response(503, "Service Unavailable",
                                                      R"({"ok": false, "error": "ocupado"})");
                }
                return testing::forward_to(upstream, request);
            });
            const size_t filed_before = filed_count();
            Recorder rec;
            auto uploader = make_uploader(proxy.url(), parallel, rec);
            RetryPolicy quick;
            quick.delays.assign(5, std::chrono::milliseconds(20));
            uploader->set_retry_policy(quick);
            const RunOutcome outcome = run(*uploader, {a});
            ASSERT_EQ(outcome.kind, RunOutcome::Kind::success) << outcome.message;
            expect_filed({a});
            EXPECT_EQ(filed_count(), filed_before + 1);
            std::vector<event::Retrying> retries;
            for (const TransferEvent& e : rec.events) {
                if (const auto* r = std::get_if<event::Retrying>(&e)) retries.push_back(*r);
            }
            ASSERT_EQ(retries.size(), 1u);
            EXPECT_EQ(retries[0].attempt, 1);
            EXPECT_EQ(retries[0].attempts, 5);
            EXPECT_DOUBLE_EQ(retries[0].delay_seconds, 0.02);
            EXPECT_EQ(rec.count_starting("Tentando novamente em 0.02 s (tentativa 1 de 5): "), 1u);
            // The busy request went once more, and nothing else did.
            EXPECT_EQ(std::count(paths.begin(), paths.end(), c.path), c.sent + 1);
            EXPECT_EQ(paths.size(), 6u + 1u);
        }
    }
}

// The finalisation goes through but its reply is lost, cut halfway or never sent: the client asks
// /upload_result and takes the file as filed, once.
TEST_F(ParallelRetryTest, LostFinalisationReplyIsAskedFor) {
    for (const bool halfway : {true, false}) {
        SCOPED_TRACE(halfway ? "cut halfway" : "no reply");
        const std::string name = halfway ? "a.bin" : "b.bin";
        const fs::path a = make_file(name, MIB + 9, halfway ? 4 : 5);
        std::mutex mutex;
        std::vector<std::string> paths;
        bool lost = false;
        const int upstream = server_.port();
        FakeHttpServer proxy(FakeHttpServer::Streamer([&](const FakeRequest& request, int fd) {
            const std::string reply = testing::forward_to(upstream, request);
            std::lock_guard<std::mutex> guard(mutex);
            paths.push_back(request.path());
            if (request.path() == "/finalize_upload" && !lost) {
                lost = true;  // filed on the server; the reply does not reach the client
                if (halfway) testing::send_all(fd, reply.substr(0, reply.size() / 2));
                return false;
            }
            return testing::send_all(fd, reply);
        }));
        const size_t filed_before = filed_count();
        Recorder rec;
        auto uploader = make_uploader(proxy.url(), 1, rec);
        const RunOutcome outcome = run(*uploader, {a});
        ASSERT_EQ(outcome.kind, RunOutcome::Kind::success) << outcome.message;
        expect_filed({a});
        EXPECT_EQ(filed_count(), filed_before + 1);
        ASSERT_FALSE(paths.empty());
        EXPECT_EQ(paths.back(), "/upload_result");
        if (halfway) {
            // Told apart from a refusal: the client waited, then asked before finalising again.
            EXPECT_EQ(std::count(paths.begin(), paths.end(), "/finalize_upload"), 1);
            EXPECT_EQ(rec.count_starting("Tentando novamente em 0.5 s (tentativa 1 de 5): "), 1u);
        }
        EXPECT_TRUE(rec.logged("Upload concluido: " + name));
    }
}

// A server that is always busy, and waits of ten minutes between tries: a cancel made while the
// run waits ends it at once (the test's own time limit is far shorter than one wait).
TEST_F(ParallelRetryTest, CancelEndsAWaitBeforeARetry) {
    const fs::path a = make_file("a.bin", 10, 4);
    const int upstream = server_.port();
    FakeHttpServer proxy([&](const FakeRequest& request) -> std::optional<std::string> {
        if (request.path() == "/upload_chunk")
            return testing::json_response(503, "Service Unavailable", R"({"ok": false})");
        return testing::forward_to(upstream, request);
    });
    for (const int parallel : {1, 2}) {
        SCOPED_TRACE("parallel " + std::to_string(parallel));
        Recorder rec;
        auto uploader = make_uploader(proxy.url(), parallel, rec);
        uploader->set_retry_policy(
            RetryPolicy{{std::chrono::minutes(10), std::chrono::minutes(10)}});
        RunOutcome outcome;
        std::thread runner([&] { outcome = run(*uploader, {a}); });
        rec.wait_for_start("Tentando novamente em 600 s (tentativa 1 de 2): Erro no chunk 0: ");
        uploader->cancel();
        runner.join();
        EXPECT_EQ(outcome.kind, RunOutcome::Kind::cancelled) << outcome.message;
        EXPECT_EQ(rec.logs.back(), "Cancelado pelo usuario.");
        EXPECT_EQ(rec.count_starting("Tentando novamente"), 1u);
        fs::remove(journal_file_);
    }
}

// Failures that sending again cannot mend fail at once, without a retry line; a server that
// stays busy fails the file after the last retry with the reply's own message.
TEST_F(ParallelRetryTest, OtherRefusalsAreNotTriedAgain) {
    const fs::path a = make_file("a.bin", 10, 4);
    struct Case {
        int status;
        size_t retries;
    };
    for (const Case& c : std::vector<Case>{{400, 0}, {404, 0}, {409, 0}, {500, 0}, {504, 2}}) {
        const int upstream = server_.port();
        FakeHttpServer proxy([&](const FakeRequest& request) -> std::optional<std::string> {
            if (request.path() == "/upload_chunk")
                return testing::json_response(c.status, "X", R"({"ok": false, "error": "nao"})");
            return testing::forward_to(upstream, request);
        });
        for (const int parallel : {1, 2}) {
            SCOPED_TRACE(std::to_string(c.status) + ", parallel " + std::to_string(parallel));
            Recorder rec;
            auto uploader = make_uploader(proxy.url(), parallel, rec);
            uploader->set_retry_policy(
                RetryPolicy{{std::chrono::milliseconds(1), std::chrono::milliseconds(2)}});
            const RunOutcome outcome = run(*uploader, {a});
            EXPECT_EQ(outcome.kind, RunOutcome::Kind::failed);
            EXPECT_EQ(outcome.message, "Erro no chunk 0: {\"ok\":false,\"error\":\"nao\"} (HTTP " +
                                           std::to_string(c.status) + " X)");
            EXPECT_EQ(rec.count_starting("Tentando novamente"), c.retries);
            // The failure names its file, for a view of the queue.
            const auto failed = std::find_if(
                rec.events.begin(), rec.events.end(),
                [](const auto& e) { return std::holds_alternative<event::FileFailed>(e); });
            ASSERT_NE(failed, rec.events.end());
            EXPECT_EQ(std::get<event::FileFailed>(*failed).file.name, "a.bin");
            EXPECT_EQ(std::get<event::FileFailed>(*failed).message, outcome.message);
            fs::remove(journal_file_);
        }
    }
}

// A URL where nothing listens fails before any file is read.
TEST_F(ParallelRetryTest, NoServerFailsBeforeHashing) {
    const fs::path a = make_file("a.bin", 10, 4);
    int port;
    {
        FakeHttpServer gone([](const FakeRequest&) { return std::optional<std::string>(); });
        port = gone.port();
    }
    Recorder rec;
    auto uploader = make_uploader("http://127.0.0.1:" + std::to_string(port), 2, rec);
    const RunOutcome outcome = run(*uploader, {a});
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::failed);
    EXPECT_NE(outcome.message.find("onnect"), std::string::npos) << outcome.message;
    EXPECT_TRUE(rec.logs.empty());
    EXPECT_FALSE(fs::exists(journal_file_));
}

}  // namespace
}  // namespace velkaro
