#include "client/client_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json_file.h"
#include "tests/support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(ClientStateManager, UpdateKeepsMemberPlacesAndAppendsNewOnes) {
    TempDir dir;
    const fs::path file = dir / "client_upload_state.json";
    ClientStateManager journal(file);
    EXPECT_FALSE(fs::exists(file));  // nothing is written before the first update
    EXPECT_FALSE(journal.get_upload("a").has_value());

    journal.update_upload("a", {{"status", "preparado"}, {"file_size", 3}});
    journal.update_upload("a", {{"last_chunk", 0}, {"status", "enviando"}});
    const Json on_disk = load_json_file(file, nullptr);
    EXPECT_EQ(keys_of(on_disk["uploads"]["a"]),
              (std::vector<std::string>{"status", "file_size", "last_chunk"}));
    EXPECT_EQ(on_disk["uploads"]["a"]["status"], "enviando");
    EXPECT_EQ(read_file(file), json_file_text(journal.snapshot()));
    EXPECT_EQ(journal.get_upload("a")->at("last_chunk"), 0);

    journal.set_upload("a", Json{{"x", 1}});
    EXPECT_EQ(load_json_file(file, nullptr)["uploads"]["a"], (Json{{"x", 1}}));
    journal.remove_upload("a");
    journal.remove_upload("missing");  // no error, written all the same
    EXPECT_EQ(read_file(file), "{\n  \"uploads\": {}\n}");
}

TEST(ClientStateManager, OtherTopLevelMembersStay) {
    TempDir dir;
    const fs::path file = dir / "client_upload_state.json";
    write_file(file, R"({"note": "kept", "uploads": {"old": {"status": "concluido"}}})");
    ClientStateManager journal(file);
    EXPECT_EQ(journal.get_upload("old")->at("status"), "concluido");
    journal.update_upload("new", {{"status", "preparado"}});
    const Json data = load_json_file(file, nullptr);
    EXPECT_EQ(keys_of(data), (std::vector<std::string>{"note", "uploads"}));
    EXPECT_EQ(keys_of(data["uploads"]), (std::vector<std::string>{"old", "new"}));
    EXPECT_FALSE(fs::exists(file.string() + ".bad"));
}

// Two programs in one folder each hold a journal on the same file.
TEST(ClientStateManager, TwoJournalsOnOneFileKeepEachOthersRecords) {
    TempDir dir;
    const fs::path file = dir / "client_upload_state.json";
    ClientStateManager first(file);
    ClientStateManager second(file);
    first.update_upload("one", {{"status", "preparado"}});
    second.update_upload("two", {{"status", "preparado"}});
    first.update_upload("one", {{"status", "concluido"}});
    Json data = load_json_file(file, nullptr);
    EXPECT_EQ(data["uploads"]["one"]["status"], "concluido");
    EXPECT_EQ(data["uploads"]["two"]["status"], "preparado");

    // Many updates at once from both: none may be lost between one's read and write.
    auto writer = [](ClientStateManager& journal, const std::string& prefix) {
        for (int i = 0; i < 40; ++i) {
            journal.update_upload(prefix + std::to_string(i), {{"status", "enviando"}});
        }
    };
    std::thread a(writer, std::ref(first), "a");
    std::thread b(writer, std::ref(second), "b");
    a.join();
    b.join();
    data = load_json_file(file, nullptr);
    EXPECT_EQ(data["uploads"].size(), 82u);
    EXPECT_EQ(data["uploads"]["two"]["status"], "preparado");
}

TEST(ClientStateManager, DamagedJournalIsKeptAsideBeforeItIsReplaced) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> records_after;  // records of the rewritten journal, in order
    };
    const std::vector<Case> cases = {
        {"not json", "{\"uploads\": {\"x\": ", {"new"}},
        {"empty file", "", {"new"}},
        {"array", "[1, 2]", {"new"}},
        {"uploads not an object", R"({"uploads": [1]})", {"new"}},
        {"record not an object",
         R"({"uploads": {"bad": 5, "good": {"status": "concluido"}}})",
         {"good", "new"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "client_upload_state.json";
        write_file(file, c.content);
        ClientStateManager journal(file);
        journal.update_upload("new", {{"status", "preparado"}});
        EXPECT_EQ(read_file(file.string() + ".bad"), c.content);
        EXPECT_EQ(keys_of(load_json_file(file, nullptr)["uploads"]), c.records_after);

        // A second damaged file does not overwrite the first one kept aside.
        write_file(file, c.content);
        journal.update_upload("new", {{"status", "enviando"}});
        EXPECT_EQ(read_file(file.string() + ".bad.1"), c.content);
    }
}

TEST(ClientStateManager, FailedWriteReachesCallerAndIsWrittenLater) {
    TempDir dir;
    // The journal's folder is a plain file, so neither the folder nor the file can be made.
    const fs::path blocker = dir / "blocker";
    write_file(blocker, "x");
    const fs::path file = blocker / "client_upload_state.json";
    ClientStateManager journal(file);
    EXPECT_ANY_THROW(journal.update_upload("a", {{"status", "preparado"}}));
    EXPECT_EQ(journal.get_upload("a")->at("status"), "preparado");

    fs::remove(blocker);
    journal.update_upload("b", {{"status", "preparado"}});  // the lock was released
    const Json data = load_json_file(file, nullptr);
    EXPECT_EQ(keys_of(data["uploads"]), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace velkaro
