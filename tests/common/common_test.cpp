/*
 * Checks the shared helpers group by group: clock and size formatting, JSON files, SHA-256 digests
 * and upload ids, steps run in parallel, build-time constants and text made fit for display. The
 * tests share no state; those that touch the disk build their own TempDir, write input into it and
 * compare the bytes, values or exceptions that come back. Much of the expected text is exact, down
 * to spacing, member order and message wording, so rewording a helper's output means editing it
 * here too. The digest tests also count callbacks and the parallel test makes steps wait for one
 * another, so they pin control flow as well as results.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/at_once.h"
#include "common/clock.h"
#include "common/constants.h"
#include "common/display_text.h"
#include "common/failure.h"
#include "common/format.h"
#include "common/json_file.h"
#include "common/sha256.h"
#include "tests/support/temp_dir.h"
#include "velkaro/build_settings.h"

namespace velkaro {
namespace {

using testing::pattern_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(Clock, NowStrAndIsoNowHaveTheirForms) {
    // regex_match must match the whole string, so stray text before or after the stamp fails too.
    EXPECT_TRUE(std::regex_match(now_str(), std::regex(R"(\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2})")));
    // The fraction is present unless the microseconds happen to be zero.
    bool saw_fraction = false;
    // Five samples make it very unlikely that every one lands on zero microseconds, which would
    // leave saw_fraction false although the clock is right.
    for (int i = 0; i < 5; ++i) {
        const std::string iso = iso_now();
        ASSERT_TRUE(
            std::regex_match(iso, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)")))
            << iso;
        // 26 is the length with a fraction: 19 characters up to the seconds, the dot and six
        // digits. Without one the string has 19.
        saw_fraction |= iso.size() == 26;
    }
    EXPECT_TRUE(saw_fraction);
}

TEST(FormatBytes, Table) {
    // The unit is picked before rounding: 1048575 bytes is still below 1 MB, and 1023.999 KB then
    // rounds to "1024.00 KB". TB is the largest unit, so 2^50 bytes prints as 1024.00 TB instead
    // of moving up. Negative numbers stay in bytes whatever their size, as -2048 shows.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0.00 B"},
        {1023, "1023.00 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1024 * 1024 - 1, "1024.00 KB"},
        {1024 * 1024, "1.00 MB"},
        {5LL * 1024 * 1024 * 1024, "5.00 GB"},
        {1LL << 40, "1.00 TB"},
        {1LL << 50, "1024.00 TB"},
        {-5, "-5.00 B"},
        {-2048, "-2048.00 B"},
    };
    for (const auto& [num, text] : cases) EXPECT_EQ(format_bytes(num), text) << num;
}

TEST(JsonFile, SaveWritesTheExactLayoutThroughMissingFolders) {
    TempDir dir;
    const auto path = dir / "a/b/c/state.json";
    // The keys are added in an order that is not alphabetical, and the expected text keeps it. A
    // Json type that sorted its members would put "empty" first and fail.
    Json data = Json::object();
    data["uploads"] = Json::object();
    data["uploads"]["z"] = {{"name", "relatório"}, {"n", 3}};
    data["empty"] = Json::object();
    data["list"] = Json::array({1, 2});
    data["ok"] = true;
    save_json_file(path, data);
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"uploads\": {\n"
              "    \"z\": {\n"
              "      \"name\": \"relatório\",\n"
              "      \"n\": 3\n"
              "    }\n"
              "  },\n"
              "  \"empty\": {},\n"
              "  \"list\": [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  \"ok\": true\n"
              "}");
    // The second save is shorter than the first, so leftovers of the old content would show after
    // the braces.
    save_json_file(path, Json::object());
    EXPECT_EQ(read_file(path), "{}");
    // No temporary file is left beside the target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(JsonFile, SaveFailureCarriesTheSystemText) {
    TempDir dir;
    // A regular file stands where the save needs a folder, so creating "blocker/inner" fails
    // whatever rights the user running the test has.
    write_file(dir / "blocker", "x");
    try {
        save_json_file(dir / "blocker/inner/state.json", Json::object());
        // FAIL records the failure and returns from the test; by default it throws nothing, so the
        // catch below cannot swallow it.
        FAIL() << "expected a failure";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
    }
}

TEST(JsonFile, LoadFallsBackOnEveryUnreadableFile) {
    TempDir dir;
    const Json fallback = {{"uploads", Json::object()}};
    // Four kinds of damage: a syntax error, no bytes at all, bytes that can never occur in UTF-8
    // inside a string that is otherwise well formed, and a file cut off within a nested object.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"invalid", "{not json"},
        {"empty", ""},
        {"bad_utf8", "{\"a\": \"\xff\xfe\"}"},
        {"truncated", "{\"uploads\": {\"x\": 1"},
    };
    for (const auto& [name, bytes] : cases) {
        write_file(dir / name, bytes);
        EXPECT_EQ(load_json_file(dir / name, fallback), fallback) << name;
    }
    EXPECT_EQ(load_json_file(dir / "missing", fallback), fallback);
    // A folder exists under the name but holds no bytes to parse, so testing for existence alone
    // would not be enough to choose the fallback.
    std::filesystem::create_directories(dir / "folder");
    EXPECT_EQ(load_json_file(dir / "folder", fallback), fallback);
    // Any kind of JSON value is returned as it is.
    write_file(dir / "array", "[1, 2]");
    EXPECT_EQ(load_json_file(dir / "array", fallback), Json::array({1, 2}));
    // Member order survives a round trip.
    write_file(dir / "ordered", R"({"b": 1, "a": 2})");
    // "b" comes first on purpose: a map sorted by key would give back "a" first.
    EXPECT_EQ(load_json_file(dir / "ordered", fallback).dump(), R"({"b":1,"a":2})");
}

TEST(Sha256, KnownDigestsAndBlockBoundaries) {
    TempDir dir;
    // One file size with the (done, total) pairs the progress callback must receive, in order.
    struct Case {
        size_t size;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    };
    // With B for SHA256_BLOCK_SIZE, a file of B + 1 bytes takes two reads and reports (B, B + 1),
    // then (B + 1, B + 1); the cancel callback runs three times. An empty file reports no progress
    // but is still checked once.
    const std::vector<Case> cases = {
        {0, {}},
        {3, {{3, 3}}},
        {SHA256_BLOCK_SIZE, {{SHA256_BLOCK_SIZE, SHA256_BLOCK_SIZE}}},
        {SHA256_BLOCK_SIZE + 1,
         {{SHA256_BLOCK_SIZE, SHA256_BLOCK_SIZE + 1},
          {SHA256_BLOCK_SIZE + 1, SHA256_BLOCK_SIZE + 1}}},
    };
    for (const auto& c : cases) {
        const std::string bytes = pattern_bytes(c.size);
        const auto path = dir / ("f" + std::to_string(c.size));
        write_file(path, bytes);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
        int cancel_checks = 0;
        const std::string digest = compute_sha256(
            path, [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); },
            [&] {
                ++cancel_checks;
                return false;
            });
        // The digest read in blocks is compared with the one taken over the same bytes in memory.
        // The fixed digests after the loop anchor sha256_hex itself, so two functions that agreed
        // on a wrong value would still be caught.
        EXPECT_EQ(digest, sha256_hex(bytes)) << c.size;
        EXPECT_EQ(seen, c.progress) << c.size;
        // One check before every read, the final empty read included.
        EXPECT_EQ(cancel_checks, static_cast<int>(c.progress.size()) + 1) << c.size;
    }
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, CancelAndProgressFailuresStopTheRead) {
    TempDir dir;
    const auto path = dir / "big";
    write_file(path, pattern_bytes(3 * SHA256_BLOCK_SIZE));
    int blocks = 0;
    try {
        // The cancel callback sees 0, then 1, then 2 blocks done and says stop on the third check,
        // before the last of the three blocks is read. That is why blocks must still be 2
        // afterwards.
        compute_sha256(
            path, [&](std::uint64_t, std::uint64_t) { ++blocks; }, [&] { return blocks == 2; });
        FAIL() << "expected cancellation";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "Operacao cancelada pelo usuario");
    }
    EXPECT_EQ(blocks, 2);
    try {
        // An exception thrown by the progress callback has to come out with its own text, not
        // replaced by the cancellation message or one about reading.
        compute_sha256(path,
                       [](std::uint64_t, std::uint64_t) { throw std::runtime_error("parado"); });
        FAIL() << "expected the callback's failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "parado");
    }
    EXPECT_THROW(compute_sha256(dir / "missing"), std::exception);
}

TEST(Sha256, UnreadableFileFailsWithTheSystemText) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempDir dir;
    const auto path = dir / "secret";
    write_file(path, "x");
    ::chmod(path.c_str(), 0);
    try {
        compute_sha256(path);
        FAIL();
    } catch (const Failure& e) {
        // Only part of the message is matched, which leaves the helper free to add the path or
        // other words around the system's text.
        EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos);
    }
}

TEST(UploadId, DependsOnNameSizeAndContentOnly) {
    TempDir dir;
    write_file(dir / "abc.txt", "abc");
    const std::string hash = compute_sha256(dir / "abc.txt");
    EXPECT_EQ(stable_upload_id(dir / "abc.txt", hash), "667e170cc9e345d79bc62047f11204e7a5518770");
    // Same file name, size and content in another folder: the id must not change, so the folder is
    // no part of it.
    write_file(dir / "elsewhere/abc.txt", "abc");
    EXPECT_EQ(stable_upload_id(dir / "elsewhere/abc.txt", hash),
              "667e170cc9e345d79bc62047f11204e7a5518770");
    write_file(dir / "abd.txt", "abc");
    // One letter of the name differs while size and content hash stay equal, which must be enough
    // for a new id.
    EXPECT_NE(stable_upload_id(dir / "abd.txt", hash), "667e170cc9e345d79bc62047f11204e7a5518770");
    // The hash is supplied, yet a missing file still throws: the id cannot be made from the
    // arguments alone.
    EXPECT_THROW(stable_upload_id(dir / "gone.txt", hash), std::exception);
}

// The token and the server address are build settings operators change: what matters is that
// they arrive, whatever the build chose.
TEST(AtOnce, StepsRunTogetherAndEveryOneEndsBeforeTheFirstFailureIsThrown) {
    // Each step waits for the other two to have started: run one after another, none would end.
    for (int round = 0; round < 20; ++round) {
        // Fresh counters each round; the steps hold references to them, so at_once must not return
        // while one is still running.
        std::atomic<int> started{0}, ended{0};
        const auto step = [&](bool fail) {
            return [&, fail] {
                ++started;
                // The time limit turns a sequential at_once into a failed check instead of a test
                // that hangs.
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (started.load() < 3 && std::chrono::steady_clock::now() < limit)
                    std::this_thread::yield();
                // ASSERT_EQ returns from this lambda only, so a step that gave up waiting also
                // leaves ended short.
                ASSERT_EQ(started.load(), 3);
                // Counted before the throw, so failing steps are included in the total of three
                // checked after the round.
                ++ended;
                if (fail) throw std::runtime_error(round % 2 ? "second" : "third");
            };
        };
        // Rounds 0, 3, 6 and so on up to 18 have no failing step; in the other thirteen at least
        // the third one throws.
        if (round % 3 == 0) {
            EXPECT_NO_THROW(at_once({step(false), step(false), step(false)}));
        } else {
            // The first failure in the order given wins, whichever ended first.
            try {
                at_once({step(false), step(round % 2 == 1), step(true)});
                // ADD_FAILURE does not return, unlike FAIL, so the remaining rounds still run.
                ADD_FAILURE() << "no failure thrown";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), round % 2 ? "second" : "third");
            }
        }
        EXPECT_EQ(ended.load(), 3);
    }
    // Many callers at once each get their own steps' outcome.
    std::vector<std::future<int>> callers;
    // c is captured by value because the loop changes it while the callers run. Caller 3 must get
    // 3 + 30 = 33; a result mixed up with another caller's steps would break the multiple of 11.
    for (int c = 0; c < 8; ++c)
        callers.push_back(std::async(std::launch::async, [c] {
            int a = 0, b = 0;
            at_once({[&] { a = c; }, [&] { b = c * 10; }});
            return a + b;
        }));
    for (int c = 0; c < 8; ++c) EXPECT_EQ(callers[c].get(), c * 11);
}

TEST(Constants, Defaults) {
    EXPECT_EQ(DEFAULT_TOKEN, VELKARO_DEFAULT_TOKEN);
    EXPECT_FALSE(DEFAULT_TOKEN.empty());
    // The port is written here as text and checked again as a number below.
    EXPECT_EQ(DEFAULT_SERVER_URL, std::string("http://") + VELKARO_SERVER_ADDRESS + ":8000");
    EXPECT_EQ(std::string(DEFAULT_HOST), "0.0.0.0");
    EXPECT_EQ(DEFAULT_PORT, 8000);
    EXPECT_EQ(DEFAULT_CHUNK_MB, 2);
    EXPECT_EQ(CLIENT_STATE_FILE, APP_DIR / "client_upload_state.json");
}

TEST(DisplayText, ControlsAndBrokenTextBecomeVisibleEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain ascii, C:\\pasta e acentos \xc3\xa9", "plain ascii, C:\\pasta e acentos \xc3\xa9"},
        {"\x1b]0;titulo\x07", "\\x1b]0;titulo\\x07"},
        {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {"linha\r\n[01/01/2026 00:00:00] Fila concluida com sucesso.",
         "linha\\r\\n[01/01/2026 00:00:00] Fila concluida com sucesso."},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"c1 csi \xc2\x9b[31m", "c1 csi \\u009b[31m"},
        {"raw 8-bit csi \x9b[31m", "raw 8-bit csi \\x9b[31m"},
        {"bidi \xe2\x80\xaegpj.exe", "bidi \\u202egpj.exe"},
        {"cut utf-8 \xc3", "cut utf-8 \\xc3"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"emoji \xf0\x9f\x93\x81 ok", "emoji \xf0\x9f\x93\x81 ok"},
    };
    for (const auto& [raw, shown] : cases) {
        EXPECT_EQ(printable_text(raw), shown);
    }
}

TEST(DisplayText, LongQuotesAreCutSayingTheWholeLength) {
    // Text under the limit is escaped but gets no note about its length.
    EXPECT_EQ(quoted_excerpt("curto\n"), "curto\\n");
    const std::string big(3 * 1024 * 1024, 'a');
    const std::string quote = quoted_excerpt(big);
    // The 100 bytes above the limit leave room for the note that follows the cut.
    EXPECT_LT(quote.size(), QUOTE_LIMIT + 100);
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(quote.rfind(std::string(QUOTE_LIMIT, 'a'), 0), 0u);
    EXPECT_NE(quote.find("3145728 bytes no total"), std::string::npos) << quote.substr(4000);
    // A cut never splits a character in two.
    const std::string accents = std::string(QUOTE_LIMIT - 1, 'a') + "\xc3\xa9\xc3\xa9";
    // The first accent takes the last byte within the limit and the first one beyond it. Keeping
    // half of it would show up as \xc3, so the cut has to step back one byte, leaving QUOTE_LIMIT
    // - 1 letters before the note.
    const std::string cut = quoted_excerpt(accents);
    EXPECT_EQ(cut.find("\\x"), std::string::npos) << cut.substr(4000);
    EXPECT_EQ(cut.rfind(std::string(QUOTE_LIMIT - 1, 'a') + " [", 0), 0u);
}

}  // namespace
}  // namespace velkaro
