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
        {"empty fields with long names", with_extra(40, 30 * 1024, 0), "Campos de texto grandes demais"},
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

}  // namespace
}  // namespace velkaro
