// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/journal_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velkaro {
namespace {

using Apply = std::function<void(Json& uploads)>;

struct Step {
    const char* what;
    std::string upload_id;
    Apply apply;
    bool patched;  // the text follows without being built anew
};

Apply set_member(const std::string& id, const std::string& name, Json value) {
    return [=](Json& uploads) { uploads[id][name] = value; };
}
Apply erase(const std::string& id) {
    return [=](Json& uploads) { uploads.erase(id); };
}

// After every change the text is exactly the file's layout of the data, and the changes an
// upload makes (a member changed or added, a record added at the end, one removed) patch the
// text in place instead of building it again.
TEST(JournalTextTest, FollowsEveryChangeExactly) {
    Json data = Json::parse(R"({"outro": [1, {"a": "b"}], "uploads": {"r1": {"status": "x"}}})");
    JournalText text;
    text.rebuild(data);
    ASSERT_EQ(text.text(), json_file_text(data));

    const std::vector<Step> steps = {
        {"member changed", "r1", set_member("r1", "status", "enviando"), true},
        {"member added", "r1", set_member("r1", "last_chunk", 3), true},
        {"record added", "r2", set_member("r2", "file_path", "/a/\"b\"\n.bin"), true},
        {"nested value", "r2", set_member("r2", "lista", Json::parse(R"([1, {"x": [2]}])")), true},
        {"record added", "r3", set_member("r3", "status", "preparado"), true},
        {"middle removed", "r2", erase("r2"), true},
        {"first removed", "r1", erase("r1"), true},
        {"unknown removed", "nada", erase("nada"), true},
        {"text with unicode", "r3", set_member("r3", "filename", "\xc3\xa7\xc3\xa3o.bin"), true},
        {"last removed", "r3", erase("r3"), false},
        {"first of none", "r4", set_member("r4", "status", "preparado"), false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        text.apply(data, step.upload_id, step.apply);
        EXPECT_EQ(text.ready(), step.patched);
        if (!text.ready()) text.rebuild(data);
        EXPECT_EQ(text.text(), json_file_text(data));
    }
}

// "uploads" is made when missing, and the text then built anew.
TEST(JournalTextTest, MakesUploadsWhenMissing) {
    Json data = Json::object();
    JournalText text;
    text.rebuild(data);
    text.apply(data, "a", set_member("a", "status", "preparado"));
    ASSERT_TRUE(data.contains("uploads"));
    if (!text.ready()) text.rebuild(data);
    EXPECT_EQ(text.text(), json_file_text(data));
}

}  // namespace
}  // namespace velkaro
