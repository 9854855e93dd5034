// The digest kept while chunks arrive: whatever happened to the chunks, a finalisation answers
// with the digest of the file it assembled, and with the bytes the chunk folder held at that time.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/clock.h"
#include "common/sha256.h"
#include "server/embedded_server.h"
#include "server/server_state.h"
#include "server/store/running_digests.h"
#include "tests/server/http_test_client.h"
#include "tests/server/server_files.h"
#include "tests/server/upload_parts.h"
#include "tests/support/test_server.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using testing::day_folder;
using testing::HttpClient;
using testing::HttpResult;
using testing::Part;
using testing::pattern_bytes;
using testing::read_file;
using testing::TempDir;
using testing::TestServer;
using testing::Upload;
using testing::with;
using testing::write_file;

// ---- the table of running digests ----

TEST(RunningDigests, ACopiedDigestGoesOnIndependently) {
    Sha256 ab;
    ab.update("a", 1);
    Sha256 abc(ab);
    abc.update("c", 1);
    ab.update("b", 1);
    EXPECT_EQ(ab.hex_digest(), sha256_hex("ab"));
    EXPECT_EQ(abc.hex_digest(), sha256_hex("ac"));
    // Reading the digest does not end the state.
    ab.update("c", 1);
    EXPECT_EQ(ab.hex_digest(), sha256_hex("abc"));
}

RunningDigest fed_up_to(std::int64_t next, const std::string& bytes) {
    RunningDigest state;
    state.digest = std::make_unique<Sha256>();
    state.digest->update(bytes.data(), bytes.size());
    state.next = next;
    state.bytes = bytes.size();
    return state;
}

TEST(RunningDigests, OnlyTheNextChunkGoesOnFromTheEntry) {
    RunningDigests table;
    EXPECT_FALSE(table.continue_with("u", 1));  // nothing fed yet
    auto first = table.continue_with("u", 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->next, 0);
    EXPECT_EQ(first->digest->hex_digest(), sha256_hex(""));

    table.store("u", fed_up_to(2, "0011"));
    EXPECT_FALSE(table.continue_with("u", 1));
    EXPECT_FALSE(table.continue_with("u", 3));
    auto next = table.continue_with("u", 2);
    ASSERT_TRUE(next);
    next->digest->update("22", 2);  // a copy: the entry stays as stored
    EXPECT_EQ(table.find("u")->digest->hex_digest(), sha256_hex("0011"));
    // Chunk 0 always starts the chain again, whatever the entry holds.
    EXPECT_EQ(table.continue_with("u", 0)->digest->hex_digest(), sha256_hex(""));
}

TEST(RunningDigests, AChunkStoredUnfedDropsAnEntryThatHadFedIt) {
    RunningDigests table;
    table.store("u", fed_up_to(3, "001122"));
    table.chunk_replaced("u", 3);  // not fed yet: the entry still holds
    table.chunk_replaced("u", 7);
    EXPECT_TRUE(table.find("u"));
    table.chunk_replaced("u", 1);
    EXPECT_FALSE(table.find("u"));
    table.store("v", fed_up_to(1, "00"));
    table.forget("v");
    EXPECT_EQ(table.size(), 0u);
}

TEST(RunningDigests, UploadsAbandonedForeverStayBounded) {
    RunningDigests table(8);
    for (int i = 0; i < 100; ++i) table.store("u" + std::to_string(i), fed_up_to(1, "x"));
    EXPECT_EQ(table.size(), 8u);
    EXPECT_TRUE(table.find("u99"));
    EXPECT_TRUE(table.find("u92"));
    EXPECT_FALSE(table.find("u91"));
    EXPECT_FALSE(table.find("u0"));
    // The least recently used goes first: looking an entry up keeps it.
    EXPECT_TRUE(table.find("u92"));
    table.store("new", fed_up_to(1, "x"));
    EXPECT_TRUE(table.find("u92"));
    EXPECT_FALSE(table.find("u93"));
}

// ---- finalisations after every kind of history ----

// One upload of 4 chunks (the last one short) whose meta announces no size and no digest, so
// that the reply's "sha256" shows which digest the server trusted; or announces the right ones,
// so that any other assembled content must be refused.
struct History {
    TestServer& server;
    HttpClient& http;
    Upload upload;
    bool announce_digest;

    fs::path chunk_path(int i) const {
        char name[32];
        std::snprintf(name, sizeof name, "%08d.part", i);
        return server.base_dir() / "temp" / upload.id / name;
    }
    std::vector<Part> parts(int i, const std::string& bytes, bool file_first = false) const {
        auto parts = with(upload.parts(i), "chunk", bytes);
        if (!announce_digest) parts = with(with(parts, "file_sha256", ""), "file_size", "0");
        if (file_first) std::rotate(parts.begin(), parts.end() - 1, parts.end());
        return parts;
    }
    void send(int i) { send(i, upload.chunk(i)); }
    void send(int i, const std::string& bytes, bool file_first = false) {
        const HttpResult r = http.post_multipart("/upload_chunk", parts(i, bytes, file_first));
        ASSERT_EQ(r.status, 200) << r.body;
    }
    void send_all() {
        for (int i = 0; i < upload.total(); ++i) send(i);
    }
    // The upload's bytes with chunk i made of other bytes of the same length.
    std::string other_chunk(int i) const {
        std::string bytes = upload.chunk(i);
        for (char& c : bytes) c = static_cast<char>(c ^ 0x5a);
        return bytes;
    }
    std::string with_chunk(int i, const std::string& bytes) const {
        std::string all;
        for (int k = 0; k < upload.total(); ++k) all += k == i ? bytes : upload.chunk(k);
        return all;
    }
};

struct Case {
    const char* name;
    // Runs the history; returns the bytes the chunk folder holds in the end.
    std::function<std::string(History&)> run;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> list = {
        {"in order",
         [](History& h) {
             h.send_all();
             return h.upload.bytes;
         }},
        {"out of order",
         [](History& h) {
             for (int i : {2, 0, 3, 1}) h.send(i);
             return h.upload.bytes;
         }},
        {"a chunk resent with other bytes after later chunks were hashed",
         [](History& h) {
             h.send_all();
             h.send(1, h.other_chunk(1));
             return h.with_chunk(1, h.other_chunk(1));
         }},
        {"chunk 0 resent with other bytes after the others",
         [](History& h) {
             h.send_all();
             h.send(0, h.other_chunk(0));
             return h.with_chunk(0, h.other_chunk(0));
         }},
        {"a chunk resent with other bytes before the later ones came",
         [](History& h) {
             h.send(0);
             h.send(1);
             h.send(1, h.other_chunk(1));
             h.send(2);
             h.send(3);
             return h.with_chunk(1, h.other_chunk(1));
         }},
        {"a chunk sent again with the same bytes",
         [](History& h) {
             h.send_all();
             h.send(2);
             return h.upload.bytes;
         }},
        {"a stored chunk rewritten in place between requests",
         [](History& h) {
             h.send_all();
             write_file(h.chunk_path(2), h.other_chunk(2));
             return h.with_chunk(2, h.other_chunk(2));
         }},
        {"a stored chunk rewritten before the later ones came",
         [](History& h) {
             h.send(0);
             h.send(1);
             write_file(h.chunk_path(0), h.other_chunk(0));
             h.send(2);
             h.send(3);
             return h.with_chunk(0, h.other_chunk(0));
         }},
        {"a stored chunk replaced by another file",
         [](History& h) {
             h.send_all();
             const fs::path other = h.chunk_path(1).string() + ".new";
             write_file(other, h.other_chunk(1));
             fs::rename(other, h.chunk_path(1));
             return h.with_chunk(1, h.other_chunk(1));
         }},
        {"the last chunk cut short on disk",
         [](History& h) {
             h.send_all();
             fs::resize_file(h.chunk_path(3), 10);
             return h.with_chunk(3, h.upload.chunk(3).substr(0, 10));
         }},
        {"the chunk folder removed, then the upload sent again",
         [](History& h) {
             h.send_all();
             fs::remove_all(h.chunk_path(0).parent_path());
             for (int i = 0; i < 4; ++i) h.send(i, i == 2 ? h.other_chunk(2) : h.upload.chunk(i));
             return h.with_chunk(2, h.other_chunk(2));
         }},
        {"a file part before its fields",
         [](History& h) {
             h.send(0);
             h.send(1, h.upload.chunk(1), true);
             h.send(2);
             h.send(3);
             return h.upload.bytes;
         }},
    };
    return list;
}

// The cases whose chunk is changed in place after it was stored, and which chunk.
const std::map<std::string, int> CHANGED_IN_PLACE = {
    {"a stored chunk rewritten in place between requests", 2},
    {"a stored chunk rewritten before the later ones came", 0},
    {"the last chunk cut short on disk", 3},
};

class Finalisation : public ::testing::TestWithParam<size_t> {
  protected:
    TestServer server;
    HttpClient http{server.url(), server.token()};

    void check(const Case& c, bool announce, const std::string& id, unsigned seed) {
        SCOPED_TRACE(std::string(c.name) +
                     (announce ? ", size and digest announced" : ", nothing announced"));
        const size_t chunk_size = GetParam();
        History h{server, http,
                  Upload{id, id + ".bin", pattern_bytes(chunk_size * 3 + chunk_size / 2, seed),
                         chunk_size},
                  announce};
        ASSERT_EQ(h.upload.total(), 4);
        std::string held;
        ASSERT_NO_FATAL_FAILURE(held = c.run(h));
        HttpResult r = http.post_form("/finalize_upload", {{"upload_id", id}});
        if (const auto damaged = CHANGED_IN_PLACE.find(c.name); damaged != CHANGED_IN_PLACE.end()) {
            // Changed on disk since it was stored (as a power cut leaves a chunk): the server no
            // longer vouches for it, announced or not. It alone is missing; sent again, it counts.
            const int i = damaged->second;
            ASSERT_EQ(r.status, 400) << r.body;
            EXPECT_EQ(r.json()["error"], "Chunk ausente: " + std::to_string(i));
            EXPECT_FALSE(fs::exists(h.chunk_path(i)));
            EXPECT_TRUE(fs::exists(h.chunk_path(i == 0 ? 1 : 0)));
            EXPECT_FALSE(fs::exists(day_folder(server.base_dir()) / h.upload.filename));
            ASSERT_NO_FATAL_FAILURE(h.send(i));
            held = h.with_chunk(i, h.upload.chunk(i));
            r = http.post_form("/finalize_upload", {{"upload_id", id}});
        }
        if (announce && held != h.upload.bytes) {
            // What the folder holds is not what was announced: refused, nothing filed, and the
            // chunks, which cannot be trusted, dropped so that they are sent again.
            ASSERT_EQ(r.status, 400) << r.body;
            const std::string expected =
                held.size() == h.upload.bytes.size()
                    ? "Hash SHA-256 divergente"
                    : "Tamanho divergente. Esperado=" + std::to_string(h.upload.bytes.size()) +
                          ", obtido=" + std::to_string(held.size());
            EXPECT_EQ(r.json()["error"], expected);
            EXPECT_FALSE(fs::exists(day_folder(server.base_dir()) / h.upload.filename));
            EXPECT_FALSE(fs::exists(h.chunk_path(0).parent_path()));
            return;
        }
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["sha256"], sha256_hex(held));
        EXPECT_EQ(r.json()["size"], held.size());
        EXPECT_TRUE(read_file(day_folder(server.base_dir()) / h.upload.filename) == held);
        EXPECT_FALSE(fs::exists(h.chunk_path(0).parent_path()));
    }
};

TEST_P(Finalisation, AnswersForTheBytesItAssembled) {
    unsigned n = 0;
    for (const Case& c : cases()) {
        for (bool announce : {false, true}) {
            ++n;
            check(c, announce, "hist" + std::to_string(n), n);
        }
    }
}

// Chunks smaller and larger than the blocks the server reads and copies in.
INSTANTIATE_TEST_SUITE_P(ChunkSizes, Finalisation,
                         ::testing::Values(size_t{1000}, size_t{(1 << 20) + 4096}));

TEST(SingleChunkFinalisation, BecomesTheFinalFileOrStaysWhereItWas) {
    TestServer server;
    HttpClient http(server.url(), server.token());
    const fs::path day = day_folder(server.base_dir());
    const Upload u{"one", "one.bin", pattern_bytes(5000, 3), 8000};
    const fs::path chunk = server.base_dir() / "temp" / u.id / "00000000.part";

    // Refused: nothing filed, and the chunk, which cannot be trusted, dropped.
    ASSERT_EQ(
        http.post_multipart("/upload_chunk", with(u.parts(0), "file_sha256", std::string(64, 'a')))
            .status,
        200);
    EXPECT_EQ(http.post_form("/finalize_upload", {{"upload_id", u.id}}).json()["error"],
              "Hash SHA-256 divergente");
    EXPECT_FALSE(fs::exists(chunk.parent_path()));
    EXPECT_TRUE(!fs::exists(day) || fs::is_empty(day));

    // Accepted: the file is there under its name, the chunk folder gone; twice gives a new name.
    for (const char* name : {"one.bin", "one_1.bin"}) {
        ASSERT_EQ(http.post_multipart("/upload_chunk", u.parts(0)).status, 200);
        const HttpResult r = http.post_form("/finalize_upload", {{"upload_id", u.id}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["saved_as"], name);
        EXPECT_EQ(read_file(day / name), u.bytes);
        EXPECT_FALSE(fs::exists(chunk.parent_path()));
    }

    // Rewritten on disk after it came (as a power cut leaves a chunk): missing, sent again.
    ASSERT_EQ(http.post_multipart("/upload_chunk", with(u.parts(0), "file_sha256", "")).status,
              200);
    write_file(chunk, pattern_bytes(5000, 4));
    const HttpResult missing = http.post_form("/finalize_upload", {{"upload_id", u.id}});
    ASSERT_EQ(missing.status, 400) << missing.body;
    EXPECT_EQ(missing.json()["error"], "Chunk ausente: 0");
    ASSERT_EQ(http.post_multipart("/upload_chunk", with(u.parts(0), "file_sha256", "")).status,
              200);
    const HttpResult r = http.post_form("/finalize_upload", {{"upload_id", u.id}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["sha256"], sha256_hex(u.bytes));
    EXPECT_EQ(read_file(day / "one_2.bin"), u.bytes);
}

TEST(RestartedServer, FinalisesWhatAnEarlierRunReceived) {
    TempDir dir;
    const std::string base = (dir / "data").string();
    const Upload u{"across", "across.bin", pattern_bytes(4500, 5), 1000};
    {
        EmbeddedHttpServer first("127.0.0.1", 0, base, "tok");
        first.start();
        HttpClient http("http://127.0.0.1:" + std::to_string(first.bound_port()), "tok");
        for (int i : {0, 1})
            ASSERT_EQ(http.post_multipart("/upload_chunk", u.parts(i)).status, 200);
        first.stop();
    }
    EmbeddedHttpServer second("127.0.0.1", 0, base, "tok");
    second.start();
    HttpClient http("http://127.0.0.1:" + std::to_string(second.bound_port()), "tok");
    for (int i : {2, 3, 4}) ASSERT_EQ(http.post_multipart("/upload_chunk", u.parts(i)).status, 200);
    const HttpResult r = http.post_form("/finalize_upload", {{"upload_id", u.id}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["sha256"], u.sha());
    EXPECT_EQ(read_file(day_folder(base) / "across.bin"), u.bytes);
    second.stop();
}

}  // namespace
}  // namespace velkaro
