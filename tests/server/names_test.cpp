#include "server/names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "common/failure.h"
#include "common/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Names, SanitizeFilenameTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"relatório final.pdf", "relat_rio final.pdf"},
        {"a/b\\c.txt", "a_b_c.txt"},
        {"ab$$cd", "ab_cd"},
        {"...", "..."},
        {"", "arquivo_sem_nome"},
        {".", "arquivo_sem_nome"},
        {"..", "arquivo_sem_nome"},
        {"   ", "arquivo_sem_nome"},
        {"../..", ".._.."},
        {"/", "_"},
        {"(x)[y]-z_w.v 1", "(x)[y]-z_w.v 1"},
        {"a\tb", "a_b"},
        {"日本語.txt", "_.txt"},
        {"a\xff\xfe"
         "b",
         "a_b"},           // bytes that are not UTF-8 form one run
        {"a/$b", "a__b"},  // "/" becomes an allowed "_" before runs are merged
        // Every Unicode white space goes at both ends: no-break space, ideographic space, em
        // space, line separator, next line, tab, vertical tab.
        {"\u00a0\u3000 name.txt\u2003\u2028\u0085\t\v", "name.txt"},
        {"\u200bname", "_name"},     // a zero-width space is not white space
        {"\xc2name\xc2", "_name_"},  // a cut sequence is not white space either
        {" in side ", "in side"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_filename(in), out) << in;
}

TEST(Names, LongFileNamesAreCutKeepingTheirExtension) {
    const std::string a300(300, 'a');
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {a300 + ".tar.gz", std::string(MAX_FILENAME_BYTES - 3, 'a') + ".gz"},
        {a300, std::string(MAX_FILENAME_BYTES, 'a')},
        // An extension too long to be one is cut like the rest.
        {"x." + a300, "x." + std::string(MAX_FILENAME_BYTES - 2, 'a')},
        // Multi-byte characters become one "_" each run before the length counts.
        {std::string(150, 'b') + "ééé" + std::string(49, 'c') + ".mp4",
         std::string(150, 'b') + "_" + std::string(45, 'c') + ".mp4"},
        {std::string(MAX_FILENAME_BYTES, 'd'), std::string(MAX_FILENAME_BYTES, 'd')},
        // A cut never leaves a blank at the end, which a second cleaning would take away.
        {std::string(199, 'e') + "  f", std::string(199, 'e')},
        // A cut that would leave only dots before the extension.
        {std::string(300, '.') + "x", "arquivo_sem_nome.x"},
    };
    for (const Case& c : cases) {
        const std::string out = sanitize_filename(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        // The largest suffix a taken name can get still fits a file system name.
        EXPECT_LE(out.size() + std::string("_18446744073709551615").size(), 255u);
    }
}

// With accents kept: letters, digits and marks of every script stay (as NFC); control and format
// characters, symbols and bytes that are not UTF-8 go as the ASCII rule makes them go.
TEST(Names, UnicodeRuleTable) {
    const std::string e_acute = "\xc3\xa9";        // U+00E9
    const std::string e_decomposed = "e\xcc\x81";  // e + U+0301
    const std::string rlo = "\xe2\x80\xae";        // U+202E right-to-left override
    const std::string cyrillic = "\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82";  // отчёт
    const std::string chinese = "\xe6\x8a\xa5\xe5\x91\x8a";                   // 报告
    const std::string emoji = "\xf0\x9f\x98\x80";                             // U+1F600
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"relatório ção.pdf", "relatório ção.pdf"},
        {"caf" + e_decomposed + ".txt", "caf" + e_acute + ".txt"},  // NFC: one character
        {cyrillic + ".doc", cyrillic + ".doc"},
        {chinese + ".txt", chinese + ".txt"},
        {"foto " + emoji + emoji + ".jpg", "foto _.jpg"},
        {"fatura" + rlo + "fdp.exe", "fatura_fdp.exe"},  // the override that disguises a name
        {"a\x01\x1f\x7f"
         "b\tc\n.txt",
         "a_b_c_.txt"},
        {"a/b\\c.txt", "a_b_c.txt"},
        {"a\xff\xfe"
         "b",
         "a_b"},
        {"\u00a0\u3000 nome.txt\u2003", "nome.txt"},
        {"ab$$cd €.txt", "ab_cd _.txt"},
        {"\u200bnome", "_nome"},  // zero width space: a format character
        {"", "arquivo_sem_nome"},
        {"..", "arquivo_sem_nome"},
        {"१२३ ٤٥.txt", "१२३ ٤٥.txt"},  // digits of other scripts
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitize_filename(c.in, NameRule::unicode), c.out) << c.in;
        EXPECT_EQ(sanitize_filename(c.out, NameRule::unicode), c.out) << c.in;
    }
    // Without the option nothing changes.
    EXPECT_EQ(sanitize_filename("relatório ção.pdf"), "relat_rio _o.pdf");
}

// Long names of multi-byte characters are cut on a character boundary, keeping the extension,
// to the same length as ASCII names.
TEST(Names, UnicodeRuleCutsOnCharacterBoundaries) {
    const std::string a_acute = "\xc3\xa1";  // 2 bytes
    const std::string han = "\xe6\x96\x87";  // 3 bytes
    std::string accents, hans;
    for (int i = 0; i < 150; ++i) accents += a_acute;  // 300 bytes
    for (int i = 0; i < 100; ++i) hans += han;         // 300 bytes
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {accents + ".pdf", accents.substr(0, 196) + ".pdf"},
        {accents, accents.substr(0, MAX_FILENAME_BYTES)},
        // 196 bytes is not a boundary of 3-byte characters: 195 are kept.
        {hans + ".txt", hans.substr(0, 195) + ".txt"},
        {"x" + hans, "x" + hans.substr(0, 198)},
    };
    for (const Case& c : cases) {
        const std::string out = sanitize_filename(c.in, NameRule::unicode);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_LE(out.size(), MAX_FILENAME_BYTES);
        EXPECT_EQ(sanitize_filename(out, NameRule::unicode), out);
    }
}

TEST(Names, SanitizeUploadId) {
    EXPECT_EQ(sanitize_upload_id("abc-DEF_123"), "abc-DEF_123");
    EXPECT_EQ(sanitize_upload_id("a b/c..d"), "abcd");
    EXPECT_EQ(sanitize_upload_id(" 667e170cc9e345d79bc62047f11204e7a5518770\n"),
              "667e170cc9e345d79bc62047f11204e7a5518770");
    EXPECT_EQ(sanitize_upload_id(std::string(128, 'k') + "/.."), std::string(128, 'k'));
    const std::string too_long(129, 'k');
    for (const char* bad : {"", "../..", "日本", " ./ ", too_long.c_str()}) {
        try {
            sanitize_upload_id(bad);
            ADD_FAILURE() << bad;
        } catch (const Failure& e) {
            EXPECT_STREQ(e.what(), "upload_id invalido");
        }
    }
}

// A file given a second name in `out` under the first free variation of `name`, as publication
// does: the folders held open, the name chosen together with the link.
fs::path link_unique(const fs::path& out, const std::string& name, const std::string& content) {
    const fs::path sources = out.parent_path() / "src";
    fs::create_directories(sources);
    const std::string source = "f" + std::to_string(::gettid()) + "-" + content;
    testing::write_file(sources / source, content);
    const UniqueFd from(::open(sources.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd to(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string given = link_to_unique_name(from.get(), source, to.get(), out, name);
    fs::remove(sources / source);
    return out / given;
}

TEST(Names, UniqueNameSuffixes) {
    TempDir dir;
    fs::create_directories(dir / "out");
    const fs::path out = dir / "out";
    int made = 0;
    const auto give = [&](const std::string& name) {
        return link_unique(out, name, std::to_string(++made));
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "report_1.pdf"},
        {"archive.tar.gz", "archive.tar_1.gz"},
        {".profile", ".profile_1"},
        {"name.", "name_1."},
        {"...", "..._1"},
        {"..a.b", "..a_1.b"},
        {"plain", "plain_1"},
    };
    for (const auto& [name, next] : cases) {
        EXPECT_EQ(give(name), out / name);
        EXPECT_EQ(give(name), out / next) << name;
    }
    const fs::path third = give("report.pdf");
    EXPECT_EQ(third, out / "report_2.pdf");
    EXPECT_EQ(testing::read_file(third), std::to_string(made));  // the file it was given to
    // A folder and a dangling link count as taken too, and the link is not followed.
    fs::create_directories(out / "folder.bin");
    EXPECT_EQ(give("folder.bin"), out / "folder_1.bin");
    fs::create_symlink(dir / "nowhere", out / "link.bin");
    EXPECT_EQ(give("link.bin"), out / "link_1.bin");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(Names, UniqueNamesAreNeverHandedOutTwice) {
    TempDir dir;
    fs::create_directories(dir / "out");
    constexpr int threads = 8, per_thread = 25;
    std::vector<std::vector<fs::path>> got(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const std::string content = std::to_string(t) + "-" + std::to_string(i);
                got[t].push_back(link_unique(dir / "out", "same.bin", content));
                EXPECT_EQ(testing::read_file(got[t].back()), content);
            }
        });
    }
    for (auto& th : pool) th.join();
    std::set<fs::path> all;
    for (const auto& list : got) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(threads * per_thread));
    EXPECT_TRUE(all.count(dir / "out" / "same.bin"));
    EXPECT_TRUE(
        all.count(dir / "out" / ("same_" + std::to_string(threads * per_thread - 1) + ".bin")));
}

TEST(Names, ParseDecimal) {
    EXPECT_EQ(parse_decimal("0"), 0);
    EXPECT_EQ(parse_decimal(" 12 "), 12);
    EXPECT_EQ(parse_decimal("+7"), 7);
    EXPECT_EQ(parse_decimal("-3"), -3);
    EXPECT_EQ(parse_decimal("\u00a0"
                            "5\n"),
              5);
    EXPECT_EQ(parse_decimal("00000003"), 3);
    EXPECT_EQ(parse_decimal("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parse_decimal("-9223372036854775808"), INT64_MIN);
    for (const char* bad :
         {"", " ", "+", "1.5", "1e3", "abc", "1 2", "--1", "9223372036854775808", "0x10"})
        EXPECT_FALSE(parse_decimal(bad).has_value()) << bad;
}

TEST(Names, JsonAsInteger) {
    EXPECT_EQ(json_as_integer(Json(3)), 3);
    EXPECT_EQ(json_as_integer(Json(-2)), -2);
    EXPECT_EQ(json_as_integer(Json(3.9)), 3);
    EXPECT_EQ(json_as_integer(Json(true)), 1);
    EXPECT_EQ(json_as_integer(Json(" 42 ")), 42);
    for (const Json& bad : {Json(nullptr), Json("x"), Json::array(), Json::object(), Json("1.5")})
        EXPECT_THROW(json_as_integer(bad), Failure) << bad.dump();
}

}  // namespace
}  // namespace velkaro
