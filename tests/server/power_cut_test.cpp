// What a power cut can leave on disk, made by hand, and what the server makes of it: each state
// heals (at the next start or at the request that finds it), no upload is filed twice and no run
// is stuck.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/unique_fd.h"
#include "server/server_state.h"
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

bool logged(const std::vector<std::string>& log, const std::string& text) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

// What a start makes of the base folder, as the server's start does it, and the lines it logged.
std::vector<std::string> start_on(const fs::path& base) {
    ServerState state;
    state.configure(base, "tok");
    UploadStore store(state);
    store.open();
    return state.log_queue.take_all();
}

class PowerCut : public CutUploadTest {
  protected:
    PowerCut() : CutUploadTest(5000, 7) {}

    fs::path record = base / "temp" / ".finalizados" / "cut.json";

    void receive(const std::vector<int>& indexes) {
        Served s(base);
        for (int i : indexes) ASSERT_EQ(s.send(u, i).status, 200) << i;
    }
    fs::path part(int i) const {
        char name[32];
        std::snprintf(name, sizeof name, "%08d.part", i);
        return chunks / name;
    }
    // The run after the cut: the chunks the server does not list, then the finalisation.
    void rerun(Served& s) {
        const HttpResult status = s.status(u.id);
        std::set<int> held;
        if (status.status == 200) {
            // Kept in a name: a range over a member of the temporary would outlive it.
            const auto body = status.json();
            for (const auto& i : body.at("chunk_indexes")) held.insert(i.get<int>());
        }
        for (int i = 0; i < u.total(); ++i) {
            if (!held.count(i)) {
                ASSERT_EQ(s.send(u, i).status, 200) << i;
            }
        }
        const HttpResult done = s.finalize(u.id);
        ASSERT_EQ(done.status, 200) << done.body;
    }
    // Filed once, byte for byte, and nothing hidden left in the day folder.
    void filed_once() {
        EXPECT_EQ(files_under(day), (std::set<std::string>{"cut.bin"}));
        EXPECT_EQ(read_file(day / "cut.bin"), u.bytes);
    }
};

// A chunk's name survived the cut, its data did not (or not all of it). Rewritten in place, so the
// file keeps what the server noted of it when it was stored.
struct ChunkDamage {
    const char* what;
    std::string bytes;
};
const ChunkDamage CHUNK_DAMAGES[] = {
    {"empty", ""},
    {"short", pattern_bytes(5000, 7).substr(2000, 400)},
    {"zero-filled", std::string(1000, '\0')},
    {"garbage", std::string(1000, 'x')},
};

void damage(const fs::path& path, const std::string& bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST_F(PowerCut, ADamagedChunkIsDroppedAndNotListedSoItAloneIsSentAgain) {
    for (const ChunkDamage& c : CHUNK_DAMAGES) {
        SCOPED_TRACE(c.what);
        fs::remove_all(base);
        ASSERT_NO_FATAL_FAILURE(receive({0, 1, 2, 3, 4}));
        ASSERT_NO_FATAL_FAILURE(damage(part(2), c.bytes));
        Served s(base);
        s.server.take_log();
        const HttpResult status = s.status(u.id);
        ASSERT_EQ(status.status, 200) << status.body;
        EXPECT_EQ(status.json()["chunk_indexes"], Json({0, 1, 3, 4}));
        EXPECT_EQ(status.json()["received_chunks"], 4);
        EXPECT_FALSE(fs::exists(part(2)));
        EXPECT_TRUE(logged(s.server.take_log(), "Chunk danificado removido: " + part(2).string()));
        ASSERT_NO_FATAL_FAILURE(rerun(s));
        filed_once();
    }
}

TEST_F(PowerCut, ADamagedChunkFoundAtFinalisationIsMissingAndTheOthersStay) {
    for (const ChunkDamage& c : CHUNK_DAMAGES) {
        SCOPED_TRACE(c.what);
        fs::remove_all(base);
        ASSERT_NO_FATAL_FAILURE(receive({0, 1, 2, 3, 4}));
        ASSERT_NO_FATAL_FAILURE(damage(part(3), c.bytes));
        Served s(base);
        const HttpResult refused = s.finalize(u.id);
        EXPECT_EQ(refused.status, 400) << refused.body;
        EXPECT_EQ(refused.json(), Json({{"ok", false}, {"error", "Chunk ausente: 3"}}));
        EXPECT_EQ(s.status(u.id).json()["chunk_indexes"], Json({0, 1, 2, 4}));
        ASSERT_EQ(s.send(u, 3).status, 200);
        const HttpResult done = s.finalize(u.id);
        ASSERT_EQ(done.status, 200) << done.body;
        filed_once();
    }
}

// meta.json is written once per upload; a cut can leave it empty or zero-filled.
TEST_F(PowerCut, ABlankMetaIsWrittenAgainByTheNextChunkAndOtherDamageKeepsItsAnswers) {
    const struct Case {
        const char* what;
        std::string bytes;
        int chunk_status;
    } cases[] = {
        {"empty", "", 200},
        {"zero-filled", std::string(180, '\0'), 200},
        {"unreadable", "{\"upload_id\": \"cu", 409},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(base);
        ASSERT_NO_FATAL_FAILURE(receive({0, 1}));
        write_file(chunks / "meta.json", c.bytes);
        Served s(base);
        s.server.take_log();
        if (c.chunk_status == 409) {
            EXPECT_EQ(s.send(u, 2).status, 409);
            const HttpResult refused = s.finalize(u.id);
            EXPECT_EQ(refused.status, 500) << refused.body;
            EXPECT_EQ(refused.json(), Json({{"ok", false}, {"error", "Metadados invalidos"}}));
            continue;
        }
        EXPECT_EQ(s.status(u.id).status, 404);
        ASSERT_EQ(s.send(u, 2).status, 200);
        EXPECT_TRUE(logged(s.server.take_log(), "meta.json vazio refeito"));
        EXPECT_EQ(Json::parse(read_file(chunks / "meta.json"))["upload_id"], "cut");
        EXPECT_EQ(s.status(u.id).json()["chunk_indexes"], Json({0, 1, 2}));
        ASSERT_NO_FATAL_FAILURE(rerun(s));
        filed_once();
    }
}

TEST_F(PowerCut, ADamagedRecordIsSetAsideWithALogLine) {
    {
        Served s(base);
        for (int i = 0; i < u.total(); ++i) ASSERT_EQ(s.send(u, i).status, 200);
        ASSERT_EQ(s.finalize(u.id).status, 200);
    }
    for (const std::string& bytes : {std::string(), std::string(90, '\0'), std::string("{\"up")}) {
        write_file(record, bytes);
        EXPECT_TRUE(logged(start_on(base), "Registro danificado: " + record.string()));
        Served s(base);
        EXPECT_FALSE(fs::exists(record));
        EXPECT_EQ(read_file(record.string() + ".danificado"), bytes);
        EXPECT_EQ(s.result(u.id).status, 404);
    }
}

// The file was linked under its name but neither the mark nor the record reached the disk.
TEST_F(PowerCut, APublishedFileWhoseMarkWasLostIsAdoptedNotFiledAgain) {
    ASSERT_NO_FATAL_FAILURE(receive({0, 1, 2, 3, 4}));
    const fs::path hidden = day / ".cut.bin.montando-cut";
    fs::create_directories(day);
    write_file(hidden, u.bytes);
    fs::create_hard_link(hidden, day / "cut.bin");

    EXPECT_TRUE(logged(start_on(base), "Upload recuperado sem marca | arquivo=cut.bin"));
    Served s(base);
    ASSERT_NO_FATAL_FAILURE(expect_filed_in_day(s));
    filed_once();
}

TEST_F(PowerCut, AnAssemblyWithoutItsMarkIsRemovedAndTheChunksStay) {
    ASSERT_NO_FATAL_FAILURE(receive({0, 1, 2, 3, 4}));
    const fs::path hidden = day / ".cut.bin.montando-cut";
    fs::create_directories(day);
    write_file(hidden, u.bytes.substr(0, 2100));

    EXPECT_TRUE(logged(start_on(base), "Sobra removida: " + hidden.string()));
    Served s(base);
    EXPECT_FALSE(fs::exists(hidden));
    EXPECT_EQ(s.status(u.id).json()["chunk_indexes"], Json({0, 1, 2, 3, 4}));
    ASSERT_NO_FATAL_FAILURE(rerun(s));
    filed_once();
    // Nothing hidden is left after a second start either.
    s.server.restart();
    EXPECT_EQ(files_under(base / "temp"), (std::set<std::string>{".finalizados/cut.json"}));
}

// The record is in place before the chunk folder leaves temp/: watched by one inotify queue,
// which keeps events of both folders in the order they happened.
TEST_F(PowerCut, TheRecordIsInPlaceBeforeTheChunkFolderGoes) {
    ASSERT_NO_FATAL_FAILURE(receive({0, 1, 2, 3, 4}));
    fs::create_directories(record.parent_path());
    UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch);
    const int temp = ::inotify_add_watch(watch.get(), (base / "temp").c_str(),
                                         IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR);
    const int records =
        ::inotify_add_watch(watch.get(), record.parent_path().c_str(), IN_MOVED_TO | IN_CREATE);
    ASSERT_GE(temp, 0);
    ASSERT_GE(records, 0);

    Served s(base);
    const HttpResult done = s.finalize(u.id);
    ASSERT_EQ(done.status, 200) << done.body;

    std::vector<std::string> order;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        pollfd p{watch.get(), POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            const std::string name = e->len ? e->name : "";
            if (e->wd == records && name == "cut.json") order.push_back("record");
            if (e->wd == temp && name == "cut") order.push_back("chunk folder gone");
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        if (order.size() >= 2) break;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"record", "chunk folder gone"}));
    filed_once();
}

}  // namespace
}  // namespace velkaro
