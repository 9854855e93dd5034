// Several servers on one base folder, as several receiving machines behind a load balancer: one
// publication per upload whichever server finalises, a start that leaves alone what a live server
// holds, unique names in a shared day folder.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "common/clock.h"
#include "common/json_file.h"
#include "server/server_app.h"
#include "server/store/upload_store.h"
#include "tests/server/http_test_client.h"
#include "tests/server/server_files.h"
#include "tests/server/upload_parts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the test helpers

// Two servers on one folder, each with its own state, log and client.
struct TwoServers {
    TempDir dir;
    TestServer a{dir.path(), "tok"};
    TestServer b{dir.path(), "tok"};
    HttpClient to_a{a.url(), "tok"};
    HttpClient to_b{b.url(), "tok"};

    HttpClient& via(int n) { return n % 2 == 0 ? to_a : to_b; }
    // Chunk i goes to server a or b in turn, as round robin would send it.
    void send_spread(const Upload& u) {
        for (int i = 0; i < u.total(); ++i) {
            const HttpResult r = via(i).post_multipart("/upload_chunk", u.parts(i));
            ASSERT_EQ(r.status, 200) << r.body;
        }
    }
    static HttpResult finalize(HttpClient& http, const std::string& id) {
        return http.post_form("/finalize_upload", {{"upload_id", id}});
    }
    // Both servers finalise the upload at once, each through a connection of its own. So that
    // both requests find the upload in progress however loaded the machine is, a third party (a
    // store of its own on the same folder, as a third server would have) holds the upload until
    // both have had time to arrive and wait for it.
    std::pair<HttpResult, HttpResult> finalize_on_both(const std::string& id) {
        ServerState third_state;
        third_state.configure(dir.path(), "tok");
        UploadStore third(third_state);
        auto held = third.lock(id, std::chrono::seconds(5));
        EXPECT_TRUE(held);
        HttpClient first(a.url(), "tok"), second(b.url(), "tok");
        auto on_a = std::async(std::launch::async, [&] { return finalize(first, id); });
        auto on_b = std::async(std::launch::async, [&] { return finalize(second, id); });
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        held.reset();
        return {on_a.get(), on_b.get()};
    }
};

TEST(SharedFolder, OneUploadFinalisedOnTwoServersAtOnceIsPublishedOnce) {
    TwoServers s;
    // One chunk (published as it is) and several (built, then published), twice each.
    for (int round = 0; round < 4; ++round) {
        const size_t size = round % 2 == 0 ? 700 : 5000;
        const Upload u{"same" + std::to_string(round), "same.bin",
                       pattern_bytes(size, static_cast<unsigned>(round + 1)), 1000};
        s.send_spread(u);
        const auto [ra, rb] = s.finalize_on_both(u.id);
        ASSERT_EQ(ra.status, 200) << ra.body;
        ASSERT_EQ(rb.status, 200) << rb.body;
        EXPECT_EQ(ra.json(), rb.json());
        const fs::path saved = ra.json()["saved_path"].get<std::string>();
        EXPECT_EQ(read_file(saved), u.bytes);
    }
    // Four uploads, four files: no second copy of any.
    const std::set<std::string> filed = files_under(day_folder(s.dir.path()));
    EXPECT_EQ(filed.size(), 4u);
    for (const std::string& name : filed) EXPECT_NE(name.front(), '.') << name;
    EXPECT_EQ(files_under(s.dir / "temp"), std::set<std::string>({
                                               ".finalizados/same0.json",
                                               ".finalizados/same1.json",
                                               ".finalizados/same2.json",
                                               ".finalizados/same3.json",
                                           }));
    EXPECT_TRUE(fs::is_empty(s.dir / ".travas"));
    // Later, the upload is over on both: the protocol's 404, and the result on either.
    const HttpResult later = TwoServers::finalize(s.to_b, "same1");
    EXPECT_EQ(later.status, 404);
    EXPECT_EQ(later.json()["error"], "Metadados nao encontrados");
    EXPECT_EQ(s.to_a.get("/upload_result?upload_id=same1").status, 200);
    EXPECT_EQ(s.to_b.get("/upload_result?upload_id=same1").status, 200);
    // Exactly one "Upload finalizado" line per upload over both logs.
    size_t finished = 0;
    for (TestServer* server : {&s.a, &s.b})
        for (const std::string& line : server->take_log())
            finished += line.find("Upload finalizado") != std::string::npos;
    EXPECT_EQ(finished, 4u);
}

TEST(SharedFolder, NamesStayUniqueWhenServersPublishIntoOneDayFolderAtOnce) {
    TwoServers s;
    constexpr int COUNT = 8;
    std::vector<Upload> uploads;
    for (int i = 0; i < COUNT; ++i)
        uploads.push_back(Upload{"u" + std::to_string(i), "report.pdf",
                                 pattern_bytes(3000 + i, static_cast<unsigned>(i + 10)), 1000});
    for (const Upload& u : uploads) s.send_spread(u);
    std::vector<std::future<HttpResult>> replies;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    for (int i = 0; i < COUNT; ++i) {
        const std::string url = i % 2 == 0 ? s.a.url() : s.b.url();
        const std::string id = uploads[static_cast<size_t>(i)].id;
        replies.push_back(std::async(std::launch::async, [url, id, start] {
            HttpClient http(url, "tok");
            start.wait();
            return TwoServers::finalize(http, id);
        }));
    }
    go.set_value();
    std::set<std::string> names;
    for (int i = 0; i < COUNT; ++i) {
        const HttpResult r = replies[static_cast<size_t>(i)].get();
        ASSERT_EQ(r.status, 200) << r.body;
        names.insert(r.json()["saved_as"].get<std::string>());
        EXPECT_EQ(read_file(r.json()["saved_path"].get<std::string>()),
                  uploads[static_cast<size_t>(i)].bytes);
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(COUNT));
    EXPECT_EQ(files_under(day_folder(s.dir.path())), names);
}

// Another server starts while this one holds an upload in the middle of its work (a
// finalisation building its file, a chunk still arriving): it leaves all of it alone, and clears
// only what nobody holds. Once the holder is gone, the next start clears the rest and the upload
// still finalises whole.
TEST(SharedFolder, AStartingServerLeavesAloneWhatALiveServerHolds) {
    TempDir dir;
    TestServer a(dir.path(), "tok");
    HttpClient to_a(a.url(), "tok");
    const Upload u{"busy", "busy.bin", pattern_bytes(3500, 3), 1000};
    for (int i = 0; i < u.total(); ++i)
        ASSERT_EQ(to_a.post_multipart("/upload_chunk", u.parts(i)).status, 200);

    UploadStore& store = a.server().app().store;
    auto held = store.lock(u.id, std::chrono::seconds(5));
    ASSERT_TRUE(held);
    // What a finalisation in the middle of building its file has on disk.
    const fs::path chunks = dir / "temp" / u.id;
    const fs::path day = day_folder(dir.path());
    const fs::path build = day / (".busy.bin.montando-" + u.id);
    write_file(build, u.bytes.substr(0, 1200));
    Json mark = Json::object();
    mark["day"] = day.string();
    mark["relative_day"] = fs::relative(day, dir.path()).string();
    mark["assembly"] = build.string();
    mark["size"] = u.bytes.size();
    mark["sha256"] = u.sha();
    save_json_file(chunks / ".montagem.json", mark);
    write_file(chunks / "00000003.part.uploading", "half");
    // A chunk arriving at server a, and one whose request died with its server long ago.
    std::unique_ptr<ChunkSink> arriving = store.open_chunk(nullptr);
    arriving->write("abc", 3);
    write_file(dir / "temp" / ".chunk-dead01", "old");

    const std::set<std::string> before = files_under(dir / "temp");
    {
        TestServer b(dir.path(), "tok");
        std::set<std::string> expected = before;
        expected.erase(".chunk-dead01");
        EXPECT_EQ(files_under(dir / "temp"), expected);
        EXPECT_TRUE(fs::exists(build));
        // Meanwhile b waits for the upload like any request, and is answered in time.
        HttpClient to_b(b.url(), "tok");
        b.server().app().store.lock_wait = std::chrono::milliseconds(200);
        EXPECT_EQ(to_b.post_form("/finalize_upload", {{"upload_id", u.id}}).status, 503);
    }

    // Server a is gone (its lock and its open chunk with it): the next start clears what it left.
    arriving.reset();
    held.reset();
    a.stop();
    TestServer c(dir.path(), "tok");
    EXPECT_FALSE(fs::exists(build));
    EXPECT_EQ(
        files_under(dir / "temp"),
        std::set<std::string>({"busy/00000000.part", "busy/00000001.part", "busy/00000002.part",
                               "busy/00000003.part", "busy/meta.json"}));
    HttpClient to_c(c.url(), "tok");
    const HttpResult done = to_c.post_form("/finalize_upload", {{"upload_id", u.id}});
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(read_file(done.json()["saved_path"].get<std::string>()), u.bytes);
}

// The same with real timing: a server restarted again and again while the other assembles a
// large upload never costs that upload its reply or its file.
TEST(SharedFolder, RestartsDuringAnotherServersAssemblyCostItNothing) {
    TempDir dir;
    TestServer a(dir.path(), "tok");
    TestServer b(dir.path(), "tok");
    HttpClient to_a(a.url(), "tok");
    const Upload u{"large", "large.bin", pattern_bytes(48u << 20, 5), 1u << 20};
    // Out of order, so the finalisation hashes every chunk and takes its time.
    for (int i = u.total() - 1; i >= 0; --i)
        ASSERT_EQ(to_a.post_multipart("/upload_chunk", u.parts(i)).status, 200);

    std::atomic<bool> done{false};
    auto reply = std::async(std::launch::async, [&] {
        HttpClient http(a.url(), "tok");
        HttpResult r = TwoServers::finalize(http, u.id);
        done = true;
        return r;
    });
    int restarts = 0;
    while (!done && restarts < 200) {
        b.restart();
        ++restarts;
    }
    const HttpResult r = reply.get();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["sha256"], u.sha());
    EXPECT_EQ(read_file(r.json()["saved_path"].get<std::string>()), u.bytes);
    EXPECT_EQ(files_under(day_folder(dir.path())), std::set<std::string>({"large.bin"}));
    EXPECT_EQ(files_under(dir / "temp"), std::set<std::string>({".finalizados/large.json"}));
    EXPECT_GT(restarts, 0);
}

}  // namespace
}  // namespace velkaro
