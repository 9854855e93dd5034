// Finalisations that are cut off, repeated, watched or starved of disk: nothing is lost,
// duplicated or shown half-made.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "common/clock.h"
#include "tests/server/http_test_client.h"
#include "tests/server/server_files.h"
#include "tests/server/upload_parts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the test helpers

TEST(UploadResult, TellsWhereAFinishedUploadIsWhileItsFileIsThere) {
    TempDir dir;
    Served s(dir / "data");
    const Upload u{"res", "res.bin", pattern_bytes(2500, 1), 1000};
    HttpClient anonymous("http://127.0.0.1:" + std::to_string(s.server.port()), "wrong");
    EXPECT_EQ(anonymous.get("/upload_result?upload_id=res").status, 401);
    EXPECT_EQ(s.http.get("/upload_result").status, 400);
    EXPECT_EQ(s.result(u.id).status, 404);
    EXPECT_EQ(s.result(u.id).json(), Json({{"ok", false}, {"error", "Resultado nao encontrado"}}));

    for (int i = 0; i < 3; ++i) ASSERT_EQ(s.send(u, i).status, 200);
    // In progress: the chunk folder answers, the result does not exist yet.
    EXPECT_EQ(s.result(u.id).status, 404);
    const HttpResult done = s.finalize(u.id);
    ASSERT_EQ(done.status, 200) << done.body;

    // The four routes keep their replies; the result is read through its own route.
    EXPECT_EQ(s.status(u.id).status, 404);
    EXPECT_EQ(s.finalize(u.id).json(),
              Json({{"ok", false}, {"error", "Metadados nao encontrados"}}));
    const HttpResult r = s.result(u.id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), Json({{"ok", true},
                              {"saved_as", "res.bin"},
                              {"saved_path", done.json()["saved_path"]},
                              {"size", 2500},
                              {"sha256", u.sha()}}));

    // Moved away, or replaced by a file of another size: the ID is new again.
    const fs::path saved = done.json()["saved_path"].get<std::string>();
    fs::rename(saved, dir / "moved.bin");
    EXPECT_EQ(s.result(u.id).status, 404);
    write_file(saved, "other");
    EXPECT_EQ(s.result(u.id).status, 404);
    fs::rename(dir / "moved.bin", saved);
    EXPECT_EQ(s.result(u.id).status, 200);

    // A chunk folder for the ID takes precedence: the upload goes on and is filed again.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s.send(u, i).status, 200);
    const HttpResult again = s.finalize(u.id);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["saved_as"], "res_1.bin");
    EXPECT_EQ(s.result(u.id).json()["saved_as"], "res_1.bin");
}

TEST(StatusDuringAssembly, NeverShowsAFolderBeingRemovedAndASecondFinalisationGetsTheResult) {
    TempDir dir;
    Served s(dir / "data");
    // Many chunks, so that the assembly takes a while.
    const Upload u{"busy", "busy.bin", pattern_bytes(48 << 20, 2), 256 << 10};
    for (int i = 0; i < u.total(); ++i) ASSERT_EQ(s.send(u, i).status, 200) << i;
    std::vector<int> all(static_cast<size_t>(u.total()));
    for (int i = 0; i < u.total(); ++i) all[static_cast<size_t>(i)] = i;

    std::atomic<bool> finished{false};
    HttpResult first, second;
    std::thread finaliser([&] {
        first = s.finalize(u.id);
        finished = true;
    });
    std::thread repeat([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        HttpClient own("http://127.0.0.1:" + std::to_string(s.server.port()), "tok");
        second = own.post_form("/finalize_upload", {{"upload_id", u.id}});
    });
    HttpClient watcher("http://127.0.0.1:" + std::to_string(s.server.port()), "tok");
    int looks = 0;
    while (!finished || looks == 0) {
        const HttpResult r = watcher.get("/upload_status?upload_id=" + u.id);
        ++looks;
        if (r.status == 404) continue;
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["chunk_indexes"], Json(all));
    }
    finaliser.join();
    repeat.join();
    ASSERT_EQ(first.status, 200) << first.body;
    // Arrived while the first ran: it waited and got the same result.
    if (second.status == 200)
        EXPECT_EQ(second.json(), first.json());
    else
        EXPECT_EQ(second.json()["error"], "Metadados nao encontrados");
    EXPECT_EQ(files_under(dir / "data" / "final").size(), 1u);
    EXPECT_EQ(watcher.get("/upload_status?upload_id=" + u.id).status, 404);
}

// What a server killed in the middle of a finalisation leaves, made by hand, and the next start.
class KilledFinalisation : public CutUploadTest {
  protected:
    KilledFinalisation() : CutUploadTest(3500, 3) {}

    fs::path hidden = day / ".cut.bin.montando-cut";

    void receive_chunks() {
        Served s(base);
        for (int i = 0; i < u.total(); ++i) ASSERT_EQ(s.send(u, i).status, 200);
    }
    void mark(const fs::path& assembly) {
        write_file(chunks / ".montagem.json",
                   Json({{"assembly", assembly.string()},
                         {"day", day.string()},
                         {"relative_day", fs::relative(day, base).string()},
                         {"size", u.bytes.size()},
                         {"sha256", u.sha()}})
                       .dump());
    }
};

TEST_F(KilledFinalisation, APartialAssemblyIsRemovedAndTheChunksStay) {
    ASSERT_NO_FATAL_FAILURE(receive_chunks());
    mark(hidden);
    write_file(hidden, u.bytes.substr(0, 1500));
    // Other leftovers of killed work: a chunk half-written, temporary meta and private files.
    write_file(chunks / "00000001.part.uploading", "half");
    write_file(chunks / "meta.json.tmp.99.0", "{");
    write_file(base / "temp" / ".chunk-Ab12Cd", "private");
    write_file(base / "temp" / ".descartando-old-99-0" / "00000000.part", "gone");
    write_file(base / "temp" / ".finalizados" / ".x.tmp-99-0", "{");

    Served s(base);
    EXPECT_TRUE(files_under(base / "final").empty());
    EXPECT_EQ(files_under(base / "temp"),
              (std::set<std::string>{"cut/meta.json", "cut/00000000.part", "cut/00000001.part",
                                     "cut/00000002.part", "cut/00000003.part"}));
    EXPECT_EQ(s.status(u.id).json()["chunk_indexes"], Json({0, 1, 2, 3}));
    const HttpResult r = s.finalize(u.id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(files_under(base / "final"),
              (std::set<std::string>{fs::relative(day / "cut.bin", base / "final")}));
    EXPECT_EQ(read_file(day / "cut.bin"), u.bytes);
}

TEST_F(KilledFinalisation, APublishedFileIsRecordedOnceAndNotFiledAgain) {
    ASSERT_NO_FATAL_FAILURE(receive_chunks());
    mark(hidden);
    write_file(hidden, u.bytes);
    fs::create_hard_link(hidden, day / "cut.bin");

    Served s(base);
    EXPECT_EQ(files_under(base / "final"),
              (std::set<std::string>{fs::relative(day / "cut.bin", base / "final")}));
    ASSERT_NO_FATAL_FAILURE(expect_filed_in_day(s));
}

TEST_F(KilledFinalisation, ARecordedUploadWhoseFolderStayedIsNotFiledAgain) {
    ASSERT_NO_FATAL_FAILURE(receive_chunks());
    // Killed after the record, before its chunk folder went: the next finalisation completes it.
    {
        Served s(base);
        const HttpResult r = s.finalize(u.id);
        ASSERT_EQ(r.status, 200) << r.body;
    }
    ASSERT_NO_FATAL_FAILURE(receive_chunks());
    const std::string created =
        Json::parse(read_file(base / "temp" / ".finalizados" / "cut.json"))["meta_created_at"];
    Json meta = Json::parse(read_file(chunks / "meta.json"));
    meta["created_at"] = created;
    write_file(chunks / "meta.json", meta.dump());
    mark(hidden);

    Served s(base);
    EXPECT_FALSE(fs::exists(chunks));
    EXPECT_EQ(files_under(base / "final").size(), 1u);
    EXPECT_EQ(s.result(u.id).json()["saved_as"], "cut.bin");
}

TEST(StorageFailures, AreJsonRepliesAndLogged) {
    TempDir dir;
    Served s(dir / "data");
    const Upload u{"blocked", "b.bin", pattern_bytes(100, 4), 1000};
    // The chunk folder's place taken by a file: the folder cannot be made.
    write_file(dir / "data" / "temp" / "blocked", "x");
    const HttpResult r = s.send(u, 0);
    EXPECT_EQ(r.status, 500) << r.body;
    ASSERT_TRUE(r.is_json_object()) << r.body;
    EXPECT_EQ(r.json()["ok"], false);
    const std::string error = r.json()["error"];
    EXPECT_EQ(error.rfind("Erro interno: ", 0), 0u) << error;
    const auto log = s.server.take_log();
    ASSERT_EQ(log.size(), 1u);
    // The reply names the path relative to the base folder; the operator's log in full.
    const std::string base = (dir / "data").string() + "/";
    EXPECT_EQ(error.find(base), std::string::npos) << error;
    std::string logged = log[0].substr(22);
    for (size_t at = logged.find(base); at != std::string::npos; at = logged.find(base, at))
        logged.erase(at, base.size());
    EXPECT_EQ(logged, "ERRO gravando chunk: " + error.substr(14));
}

// A base folder on a small file system of its own (root only; skipped otherwise).
class FullDisk : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path base = dir / "small";
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "precisa de root para montar um tmpfs";
        fs::create_directories(base);
        if (::mount("velkaro-test", base.c_str(), "tmpfs", 0, "size=3m,mode=0700") != 0)
            GTEST_SKIP() << "tmpfs indisponivel: " << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        if (mounted) ::umount2(base.c_str(), MNT_DETACH);
    }
    bool mounted = false;
};

TEST_F(FullDisk, IsToldAs507AndNeverCostsAnAcceptedChunk) {
    Served s(base);
    // Fits as chunks, but not twice: the assembly runs out of room.
    const Upload u{"full", "full.bin", pattern_bytes(1800 << 10, 5), 600 << 10};
    for (int i = 0; i < u.total(); ++i) ASSERT_EQ(s.send(u, i).status, 200) << i;
    s.server.take_log();
    HttpResult r = s.finalize(u.id);
    EXPECT_EQ(r.status, 507) << r.body;
    ASSERT_TRUE(r.is_json_object()) << r.body;
    EXPECT_EQ(r.json()["error"].get<std::string>().rfind("Sem espaco em disco no servidor: ", 0),
              0u)
        << r.body;
    auto log = s.server.take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("ERRO finalizando upload: "), std::string::npos);
    // Nothing half-made anywhere, every accepted chunk still there.
    EXPECT_TRUE(files_under(base / "final").empty());
    for (int i = 0; i < u.total(); ++i)
        EXPECT_EQ(read_file(base / "temp" / "full" / ("0000000" + std::to_string(i) + ".part")),
                  u.chunk(i));

    // A chunk that does not fit either.
    const Upload big{"big", "big.bin", pattern_bytes(2 << 20, 6), 2 << 20};
    r = s.send(big, 0);
    EXPECT_EQ(r.status, 507) << r.body;
    ASSERT_TRUE(r.is_json_object()) << r.body;
    log = s.server.take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("ERRO gravando chunk: "), std::string::npos);

    // With room made, the same upload finishes from the chunks it kept.
    ASSERT_EQ(::mount("velkaro-test", base.c_str(), "tmpfs", MS_REMOUNT, "size=8m"), 0)
        << std::strerror(errno);
    r = s.finalize(u.id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(read_file(r.json()["saved_path"].get<std::string>()), u.bytes);
}

}  // namespace
}  // namespace velkaro
