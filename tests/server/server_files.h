// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the server tests look at in a base folder (today's day folder, every file under a folder)
// and a server with a client that makes the protocol's calls.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/clock.h"
#include "tests/server/http_test_client.h"
#include "tests/server/upload_parts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace velkaro::testing {

inline std::filesystem::path day_folder(const std::filesystem::path& base) {
    const LocalDate d = local_date_today();
    return base / "final" / d.year / d.month / d.day;
}

// Every file under the folder (names relative to it), hidden ones included.
inline std::set<std::string> files_under(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) out.insert(fs::relative(e.path(), dir).string());
    return out;
}

// A refusal in the protocol's shape: this status and {"ok": false, "error": message} as JSON.
inline void expect_error(const HttpResult& r, long code, const std::string& message) {
    EXPECT_EQ(r.status, code) << r.body;
    ASSERT_TRUE(r.is_json_object()) << r.body;
    EXPECT_EQ(r.json(), Json({{"ok", false}, {"error", message}}));
    EXPECT_EQ(r.content_type, "application/json");
}

// A server of its own, started (and so recovering) on construction, with a client.
struct Served {
    Served() : http(server.url(), server.token()) {}
    explicit Served(const std::filesystem::path& base, const std::string& token = "tok")
        : server(base, token), http(server.url(), token) {}

    std::filesystem::path final_day() const { return day_folder(server.base_dir()); }

    HttpResult send(const Upload& u, int i) {
        return http.post_multipart("/upload_chunk", u.parts(i));
    }
    HttpResult finalize(const std::string& id) {
        return http.post_form("/finalize_upload", {{"upload_id", id}});
    }
    HttpResult status(const std::string& id) {
        return http.get("/upload_status?upload_id=" + http.escape(id));
    }
    HttpResult result(const std::string& id) {
        return http.get("/upload_result?upload_id=" + http.escape(id));
    }

    TestServer server;
    HttpClient http;
};

// A base folder of the test's own for the upload "cut" of `size` bytes, with the places a
// finalisation uses: its chunk folder and today's day folder.
class CutUploadTest : public ::testing::Test {
  protected:
    CutUploadTest(std::size_t size, unsigned seed)
        : u{"cut", "cut.bin", pattern_bytes(size, seed), 1000} {}

    // The upload is filed as day/cut.bin: its chunk folder gone, and its result says where.
    void expect_filed_in_day(Served& s) {
        EXPECT_FALSE(std::filesystem::exists(chunks));
        EXPECT_EQ(s.status(u.id).status, 404);
        const HttpResult r = s.result(u.id);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["saved_path"], (day / "cut.bin").string());
        EXPECT_EQ(r.json()["sha256"], u.sha());
    }

    TempDir dir;
    std::filesystem::path base = dir / "data";
    Upload u;
    std::filesystem::path chunks = base / "temp" / "cut";
    std::filesystem::path day = day_folder(base);
};

}  // namespace velkaro::testing
