// The server among other local users and over time: the modes of what it makes, its checks of
// declared sizes, abandoned uploads expiring, wrong tokens held back, and request framing that a
// proxy could read differently.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/clock.h"
#include "server/embedded_server.h"
#include "server/server_app.h"
#include "server/server_state.h"
#include "server/store/upload_expiry.h"
#include "server/token_backoff.h"
#include "tests/server/http_test_client.h"
#include "tests/server/upload_parts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the test helpers

constexpr const char* TOKEN = "security-test-token";

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

// Every folder and file under `base` (not `base` itself), by path relative to it.
std::map<std::string, unsigned> modes_under(const fs::path& base) {
    std::map<std::string, unsigned> out;
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
         ++it)
        out[fs::relative(it->path(), base).string()] = mode_of(it->path());
    return out;
}

std::string day_folder() {
    const LocalDate d = local_date_today();
    return d.year + "/" + d.month + "/" + d.day;
}

void expect_refused(const HttpResult& r, long status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    ASSERT_TRUE(r.is_json_object()) << r.body;
    EXPECT_EQ(r.json(), Json({{"ok", false}, {"error", message}}));
}

// Whether the `nobody` user can read the file (only checked when the test runs as root).
bool nobody_can_read(const fs::path& path) {
    const std::string command = "runuser -u nobody -- cat '" + path.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// ---- modes ----

struct ModesCase {
    const char* what;
    bool group_read;
    unsigned folder, finished_file;
};

// A real upload of two files (one of three chunks, one of a single chunk), a third left half
// sent: every folder and file the server made is its user's alone, or its group's too where the
// finished files are concerned when asked.
TEST(SecurityModes, EveryFolderAndFileTheServerMakes) {
    const std::vector<ModesCase> cases = {
        {"private", false, 0700, 0600},
        {"--group-read", true, 0750, 0640},
    };
    for (const ModesCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ServerState state;
        state.set_group_read(c.group_read);
        const fs::path base = dir / "base";
        EmbeddedHttpServer server(state, "127.0.0.1", 0, base.string(), TOKEN);
        server.start();
        HttpClient http("http://127.0.0.1:" + std::to_string(server.bound_port()), TOKEN);
        const Upload several{"several", "relatorio-secreto.pdf", pattern_bytes(3000, 3), 1024};
        const Upload single{"single", "um.bin", pattern_bytes(500, 4), 1024};
        const Upload half{"half", "metade.bin", pattern_bytes(3000, 5), 1024};
        for (const Upload* u : {&several, &single}) {
            for (int i = 0; i < u->total(); ++i)
                ASSERT_EQ(http.post_multipart("/upload_chunk", u->parts(i)).status, 200);
            ASSERT_EQ(http.post_form("/finalize_upload", {{"upload_id", u->id}}).status, 200);
        }
        ASSERT_EQ(http.post_multipart("/upload_chunk", half.parts(0)).status, 200);
        server.app().store.folder_reaper.wait_idle();

        const std::string day = "final/" + day_folder();
        const std::map<std::string, unsigned> modes = modes_under(base);
        // What must be there, and with which mode.
        const std::map<std::string, unsigned> expected = {
            {"temp", 0700},
            {"temp/half", 0700},
            {"temp/half/meta.json", 0600},
            {"temp/half/00000000.part", 0600},
            {"final", c.folder},
            {day, c.folder},
            {day + "/relatorio-secreto.pdf", c.finished_file},
            {day + "/um.bin", c.finished_file},
            {".travas", 0700},
            {".travas/half", 0600},
        };
        std::string table;
        for (const auto& [path, mode] : modes) table += octal(mode) + "  " + path + "\n";
        SCOPED_TRACE(table);
        for (const auto& [path, mode] : expected) {
            ASSERT_TRUE(modes.count(path)) << path;
            EXPECT_EQ(octal(modes.at(path)), octal(mode)) << path;
        }
        // And nothing else is open wider: folders under final/ as final/, every other folder
        // 0700, the finished files as said, every other file 0600.
        for (const auto& [path, mode] : modes) {
            const bool finished_side = path.rfind("final", 0) == 0;
            const bool folder = fs::is_directory(fs::symlink_status(base / path));
            const unsigned allowed = folder ? (finished_side ? c.folder : 0700u)
                                            : (finished_side ? c.finished_file : 0600u);
            EXPECT_EQ(octal(mode), octal(allowed)) << path;
        }
        if (::geteuid() == 0) {
            // Another local user reads nothing the server received, even knowing the path.
            fs::permissions(dir.path(), fs::perms::all);
            fs::permissions(base, fs::perms::owner_all | fs::perms::others_exec);
            EXPECT_FALSE(nobody_can_read(base / day / "relatorio-secreto.pdf"));
            EXPECT_FALSE(nobody_can_read(base / "temp" / "half" / "00000000.part"));
        }
        server.stop();
    }
}

// ---- declared sizes ----

struct SizeCase {
    const char* what;
    std::string file_size;
    std::string total_chunks;
    int chunk_index;
    size_t chunk_bytes;
    long status;  // 200 stored, else refused with `message`
    std::string message;
};

TEST(SecuritySizes, ChunksAndCountsMustFitTheDeclaredSize) {
    TempDir dir;
    TestServer server(dir / "base", TOKEN);
    server.state().set_max_upload_size(1 << 20);
    HttpClient http(server.url(), TOKEN);
    const std::string invalid = "Parametros invalidos";
    const std::string too_large = "Upload maior que o limite deste servidor";
    const std::vector<SizeCase> cases = {
        {"negative size", "-5", "1", 0, 3, 400, invalid},
        {"chunk larger than the whole file", "5", "1", 0, 100 * 1024, 400, invalid},
        {"the whole file in one chunk", "5", "1", 0, 5, 200, ""},
        {"more chunks than bytes", "5", "6", 0, 1, 400, invalid},
        {"a count no chunk size gives", "10", "6", 0, 2, 400, invalid},
        {"a count far beyond the size", "5", "4611686018427387904", 0, 1, 400, invalid},
        {"largest chunk of four", "10", "4", 0, 3, 200, ""},
        {"larger than any of four", "10", "4", 1, 4, 400, invalid},
        {"first of two, size 9", "10", "2", 0, 9, 200, ""},
        {"last of two, beyond its share", "10", "2", 1, 6, 400, invalid},
        {"last of two, its share", "10", "2", 1, 5, 200, ""},
        {"no size declared: no check", "0", "3", 1, 4000, 200, ""},
        {"declared beyond the cap", "2097152", "2", 0, 10, 413, too_large},
        {"no size declared, chunk beyond the cap", "0", "1", 0, (1 << 20) + 1, 413, too_large},
        {"exactly the cap", "1048576", "1", 0, 1 << 20, 200, ""},
    };
    int n = 0;
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "size" + std::to_string(n++);
        const std::vector<Part> parts = {Part::field("upload_id", id),
                                         Part::field("filename", "f.bin"),
                                         Part::field("total_chunks", c.total_chunks),
                                         Part::field("chunk_index", std::to_string(c.chunk_index)),
                                         Part::field("file_size", c.file_size),
                                         Part::field("file_sha256", ""),
                                         Part::file("chunk", pattern_bytes(c.chunk_bytes, 7))};
        const HttpResult r = http.post_multipart("/upload_chunk", parts);
        if (c.status == 200) {
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_TRUE(fs::exists(dir / "base" / "temp" / id));
        } else {
            expect_refused(r, c.status, c.message);
            // Refused before anything of the upload was kept, and no private file is left.
            EXPECT_FALSE(fs::exists(dir / "base" / "temp" / id));
        }
    }
    for (const auto& entry : fs::directory_iterator(dir / "base" / "temp")) {
        const std::string name = entry.path().filename().string();
        EXPECT_NE(name.rfind(".chunk-", 0), 0u) << name;
    }
}

// ---- expiry ----

void date_back(const fs::path& path, std::chrono::hours age) {
    const auto then = std::chrono::system_clock::now() - age;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch());
    const timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void date_back_folder(const fs::path& dir, std::chrono::hours age) {
    for (const auto& entry : fs::directory_iterator(dir)) date_back(entry.path(), age);
    date_back(dir, age);
}

// An upload no chunk came to for longer than the limit is removed at the start (and by the sweep
// a running server makes every hour), with a line; a younger one stays, and so does what the
// server remembers of a finished upload.
TEST(SecurityExpiry, AbandonedUploadsGoRememberedResultsStay) {
    TempDir dir;
    TestServer server(dir / "base", TOKEN);
    HttpClient http(server.url(), TOKEN);
    const Upload old_one{"abandonado", "a.bin", pattern_bytes(3000, 1), 1024};
    const Upload young{"recente", "b.bin", pattern_bytes(3000, 2), 1024};
    const Upload done{"terminado", "c.bin", pattern_bytes(100, 3), 1024};
    ASSERT_EQ(http.post_multipart("/upload_chunk", old_one.parts(0)).status, 200);
    ASSERT_EQ(http.post_multipart("/upload_chunk", young.parts(0)).status, 200);
    ASSERT_EQ(http.post_multipart("/upload_chunk", done.parts(0)).status, 200);
    ASSERT_EQ(http.post_form("/finalize_upload", {{"upload_id", done.id}}).status, 200);
    server.stop();

    const fs::path temp = dir / "base" / "temp";
    date_back_folder(temp / old_one.id, std::chrono::hours(24 * 7 + 1));
    date_back_folder(temp / young.id, std::chrono::hours(24 * 7 - 1));
    // (The lines of a start are dropped by the test server; the sweep's own line is looked at
    // below.)
    server.restart();
    EXPECT_FALSE(fs::exists(temp / old_one.id));
    EXPECT_FALSE(fs::exists(dir / "base" / ".travas" / old_one.id));
    EXPECT_TRUE(fs::exists(temp / young.id / "00000000.part"));
    EXPECT_EQ(http.get("/upload_status?upload_id=" + old_one.id).status, 404);
    EXPECT_EQ(http.get("/upload_status?upload_id=" + young.id).status, 200);
    EXPECT_EQ(http.get("/upload_result?upload_id=" + done.id).status, 200);

    // The hourly sweep of a running server: a day later the young one has expired too. The
    // upload may then begin again from its first chunk.
    const auto later = std::chrono::system_clock::now() + std::chrono::hours(24);
    server.take_log();
    EXPECT_EQ(expire_abandoned_uploads(server.server().app().store, later),
              std::vector<std::string>{young.id});
    const std::vector<std::string> log = server.take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Upload abandonado removido | upload_id=recente | sem chunks novos ha "
                          "191 h"),
              std::string::npos)
        << log[0];
    EXPECT_FALSE(fs::exists(temp / young.id));
    EXPECT_EQ(http.get("/upload_result?upload_id=" + done.id).status, 200);
    EXPECT_EQ(http.post_multipart("/upload_chunk", young.parts(0)).status, 200);

    // A limit of 0 never removes anything.
    server.state().set_expire_after(std::chrono::seconds(0));
    EXPECT_TRUE(
        expire_abandoned_uploads(server.server().app().store, later + std::chrono::hours(24 * 365))
            .empty());
}

// ---- wrong tokens ----

std::string status_request(const std::string& token) {
    return "GET /upload_status?upload_id=x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Token: " + token +
           "\r\nConnection: close\r\n\r\n";
}

long status_from(int port, const char* source, const std::string& token, std::string* body) {
    RawConnection c(port, source);
    c.send_all(status_request(token));
    const std::string reply = c.read_some();
    if (body) *body = RawConnection::body_of(reply);
    return RawConnection::status_of(reply);
}

// Thirty wrong or missing tokens from one address within a minute: that address is answered 429
// for a minute, the right token included, with one line in the log; another address is not.
TEST(SecurityTokens, WrongTokensHoldTheAddressBack) {
    TempDir dir;
    TestServer server(dir / "base", TOKEN);
    const int port = server.port();
    for (int i = 0; i < 30; ++i) {
        const std::string token = i % 3 == 0 ? "" : "guess-" + std::to_string(i);
        EXPECT_EQ(status_from(port, "127.0.0.2", token, nullptr), 401) << i;
    }
    for (int i = 0; i < 3; ++i) {
        std::string body;
        EXPECT_EQ(status_from(port, "127.0.0.2", TOKEN, &body), 429);
        EXPECT_EQ(Json::parse(body),
                  Json({{"ok", false},
                        {"error",
                         "Tokens invalidos demais desta origem; tente novamente em um minuto"}}));
    }
    EXPECT_EQ(status_from(port, "127.0.0.3", TOKEN, nullptr), 404);  // no such upload
    // /health needs no token and is never held back.
    RawConnection health(port, "127.0.0.2");
    health.send_all("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(RawConnection::status_of(health.read_some()), 200);

    int held_lines = 0;
    for (const std::string& line : server.take_log()) {
        if (line.find("Origem bloqueada") == std::string::npos) continue;
        ++held_lines;
        EXPECT_NE(line.find("Origem bloqueada por 60 s: 30 tokens invalidos em 60 s | "
                            "origem=127.0.0.2"),
                  std::string::npos)
            << line;
        EXPECT_EQ(line.find("guess"), std::string::npos) << line;
    }
    EXPECT_EQ(held_lines, 1);
}

// The minute of the window and of the hold, on a clock of the test's own.
TEST(SecurityTokens, HoldEndsAfterItsMinuteAndOldFailuresAreForgotten) {
    using Clock = TokenBackoff::Clock;
    using std::chrono::seconds;
    TokenBackoff backoff;
    const Clock::time_point t0{};
    // 29 failures, then a minute of quiet: the count starts again.
    for (int i = 0; i < 29; ++i) EXPECT_FALSE(backoff.failed("a", t0 + seconds(1)));
    EXPECT_FALSE(backoff.failed("a", t0 + seconds(62)));
    EXPECT_FALSE(backoff.held("a", t0 + seconds(62)));
    for (int i = 0; i < 28; ++i) EXPECT_FALSE(backoff.failed("a", t0 + seconds(63)));
    ASSERT_TRUE(backoff.failed("a", t0 + seconds(63)));  // the thirtieth in this minute
    EXPECT_TRUE(backoff.held("a", t0 + seconds(63)));
    EXPECT_TRUE(backoff.held("a", t0 + seconds(122)));
    EXPECT_FALSE(backoff.held("b", t0 + seconds(63)));
    EXPECT_FALSE(backoff.held("a", t0 + seconds(123)));
    // Free again with a count of its own.
    EXPECT_FALSE(backoff.failed("a", t0 + seconds(124)));
}

// ---- framing ----

// A body whose length two readers could take differently is refused before any handler runs
// (nothing is stored) and the connection is closed; plain framings are served as before.
TEST(SecurityFraming, AmbiguousBodyLengthsAreRefusedAndTheConnectionClosed) {
    TempDir dir;
    TestServer server(dir / "base", TOKEN);
    const Upload u{"framing", "f.bin", "hello", 1024};
    const std::string boundary = "XyZ";
    const std::string body = testing::multipart_body(u.parts(0), boundary);
    const std::string head = std::string("POST /upload_chunk HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                             "X-API-Token: " + TOKEN +
                             "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    auto chunked = [](const std::string& bytes) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        return std::string(size) + bytes + "\r\n0\r\n\r\n";
    };
    struct Case {
        const char* what;
        std::string request;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"two different lengths", head + length + "Content-Length: 5\r\n\r\n" + body, true},
        {"the same length twice", head + length + length + "\r\n" + body, true},
        {"length and chunked", head + length + "Transfer-Encoding: chunked\r\n\r\n" + body, true},
        {"chunked and length",
         head + "Transfer-Encoding: chunked\r\n" + length + "\r\n" + chunked(body), true},
        {"gzip", head + "Transfer-Encoding: gzip\r\n\r\n" + body, true},
        {"gzip, chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked(body), true},
        {"chunked twice",
         head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body),
         true},
        {"length alone", head + length + "\r\n" + body, false},
        {"chunked alone", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "base" / "temp" / u.id);
        RawConnection conn(server.port());
        conn.send_all(c.request);
        const std::string reply = conn.read_some();
        if (c.refused) {
            EXPECT_EQ(RawConnection::status_of(reply), 400) << reply;
            std::string lower = reply;
            for (char& ch : lower)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_NE(lower.find("connection: close"), std::string::npos) << reply;
            EXPECT_TRUE(conn.closed_by_peer() || conn.wait_closed(std::chrono::seconds(5)));
            EXPECT_FALSE(fs::exists(dir / "base" / "temp" / u.id));
        } else {
            EXPECT_EQ(RawConnection::status_of(reply), 200) << reply;
            EXPECT_TRUE(fs::exists(dir / "base" / "temp" / u.id / "00000000.part"));
        }
    }
}

}  // namespace
}  // namespace velkaro
