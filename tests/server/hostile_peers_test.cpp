// The server against peers that do not behave: names that do not fit the file system, bodies made
// to cost memory, slow connections, slow chunks, refused tokens.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/clock.h"
#include "server/server_state.h"
#include "tests/server/http_test_client.h"
#include "tests/server/upload_parts.h"
#include "tests/support/test_server.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using testing::HttpClient;
using testing::HttpResult;
using testing::Part;
using testing::pattern_bytes;
using testing::read_file;
using testing::TestServer;
using testing::Upload;
using testing::with;

void expect_error(const HttpResult& r, long code, const std::string& message) {
    EXPECT_EQ(r.status, code) << r.body;
    ASSERT_TRUE(r.is_json_object()) << r.body;
    EXPECT_EQ(r.json(), Json({{"ok", false}, {"error", message}}));
    EXPECT_EQ(r.content_type, "application/json");
}

class HostilePeers : public ::testing::Test {
protected:
    TestServer server;
    HttpClient http{server.url(), server.token()};

    fs::path final_day() const {
        const LocalDate d = local_date_today();
        return server.base_dir() / "final" / d.year / d.month / d.day;
    }
    HttpResult send(const Upload& u, int i) { return http.post_multipart("/upload_chunk", u.parts(i)); }
    HttpResult finalize(const std::string& id) { return http.post_form("/finalize_upload", {{"upload_id", id}}); }
    HttpResult status(const std::string& id) { return http.get("/upload_status?upload_id=" + http.escape(id)); }
};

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

}  // namespace
}  // namespace velkaro
