#include "client/client_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
    journal.flush();  // a change in the middle of a file waits for the next write
    const Json on_disk = load_json_file(file, nullptr);
    EXPECT_EQ(keys_of(on_disk["uploads"]["a"]),
              (std::vector<std::string>{"status", "file_size", "last_chunk"}));
    EXPECT_EQ(on_disk["uploads"]["a"]["status"], "enviando");
    EXPECT_EQ(read_file(file), json_file_text(journal.snapshot()));
    EXPECT_EQ(journal.get_upload("a")->at("last_chunk"), 0);

    journal.set_upload("a", Json{{"x", 1}});
    journal.flush();
    EXPECT_EQ(load_json_file(file, nullptr)["uploads"]["a"], (Json{{"x", 1}}));
    journal.remove_upload("a");
    journal.remove_upload("missing");  // no error, written all the same
    journal.flush();
    EXPECT_EQ(read_file(file), "{\n  \"uploads\": {}\n}");
}

// The journal names the files being sent and its lock sits beside it: both are the user's alone,
// whatever the umask, and a lock left open to others by an earlier version is narrowed.
TEST(ClientStateManager, JournalAndLockArePrivate) {
    TempDir dir;
    const fs::path file = dir / "client_upload_state.json";
    const mode_t before = ::umask(022);
    write_file(file.string() + ".lock", "");
    fs::permissions(file.string() + ".lock", fs::perms(0644));
    {
        ClientStateManager journal(file);
        journal.update_upload("a", {{"status", "preparado"}});
        struct stat st {};
        ASSERT_EQ(::stat((file.string() + ".changes").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    ::umask(before);
    for (const fs::path& path : {file, fs::path(file.string() + ".lock")}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
}

TEST(ClientStateManager, OtherTopLevelMembersStay) {
    TempDir dir;
    const fs::path file = dir / "client_upload_state.json";
    write_file(file, R"({"note": "kept", "uploads": {"old": {"status": "concluido"}}})");
    ClientStateManager journal(file);
    EXPECT_EQ(journal.get_upload("old")->at("status"), "concluido");
    journal.update_upload("new", {{"status", "preparado"}});
    journal.flush();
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
    first.flush();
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
    first.flush();
    second.flush();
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
        EXPECT_EQ(journal.take_notices(),
                  std::vector<std::string>{"Diario dos envios danificado guardado como " +
                                           file.string() + ".bad; um novo foi iniciado."});
        EXPECT_TRUE(journal.take_notices().empty());  // told once
        EXPECT_EQ(keys_of(load_json_file(file, nullptr)["uploads"]), c.records_after);

        // A second damaged file does not overwrite the first one kept aside.
        write_file(file, c.content);
        journal.update_upload("new", {{"status", "enviando"}});
        journal.flush();
        EXPECT_EQ(read_file(file.string() + ".bad.1"), c.content);
    }
}

TEST(ClientStateManager, TemporaryFilesOfAKilledWriterGoAtTheFirstUpdate) {
    TempDir dir;
    const fs::path file = dir / "client_upload_state.json";
    // A process that has ended (a child reaped at once), one still running (this one), and a
    // file that is no temporary of the journal.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const fs::path dead = file.string() + ".tmp." + std::to_string(gone) + ".j0";
    const fs::path alive = file.string() + ".tmp." + std::to_string(::getpid()) + ".other";
    const fs::path other = dir / "other.json.tmp.1.j0";
    for (const fs::path& p : {dead, alive, other}) write_file(p, "{");
    ClientStateManager journal(file);
    journal.update_upload("x", {{"status", "preparado"}});
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(alive));
    EXPECT_TRUE(fs::exists(other));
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
    journal.flush();
    const Json data = load_json_file(file, nullptr);
    EXPECT_EQ(keys_of(data["uploads"]), (std::vector<std::string>{"a", "b"}));
}

// Every update writes the whole file; the text is kept change by change, so it is checked
// against a full dump after each kind of change, on content that exercises the layout.
TEST(ClientStateManager, FileTextMatchesAFullDumpAfterEveryKindOfChange) {
    TempDir dir;
    const fs::path file = dir / "client_upload_state.json";
    write_file(file, R"({
        "antes": {"vazio": {}, "lista": [], "aninhado": [1, [2, {"x": null}], {"y": [true]}]},
        "uploads": {
            "r1": {"filename": "relatório ü 日本.bin", "file_size": 18446744073709551615,
                   "lado": -3, "fracao": 0.1, "texto": "linha\nquebra \"aspas\" \u0001 \\"},
            "r2": {},
            "r3": {"meta": {"chunks": [0, 1, 2], "vazio": {}, "nada": null}}
        },
        "depois": "fim", "numero": 1e300
    })");
    ClientStateManager journal(file);
    ClientStateManager other(file);
    const auto matches = [&](const char* step) {
        SCOPED_TRACE(step);
        journal.flush();
        const std::string text = read_file(file);
        EXPECT_EQ(text, json_file_text(journal.snapshot()));
        EXPECT_EQ(text, json_file_text(load_json_file(file, nullptr)));
    };

    journal.update_upload("r1", {{"status", "enviando"}});
    matches("first update");
    journal.update_upload("r2", {{"status", "preparado"}, {"novo", Json::array()}});
    matches("empty record grows in the middle");
    journal.update_upload("r1", {{"status", "concluido"}, {"saved_path", "/d/ç"}});
    matches("first record changes length");
    journal.update_upload("r4", {{"status", "preparado"}, {"file_size", 0}});
    matches("record added");
    journal.set_upload("r3", Json{{"substituto", Json::object({{"a", Json::array({1, "b"})}})}});
    matches("record replaced in place");
    journal.update_upload("r5", {{"nome", std::string("inv\xff\xfeutf8")}});
    matches("invalid UTF-8 written replaced");
    journal.remove_upload("r3");
    matches("middle record removed");
    journal.remove_upload("r1");
    matches("first record removed");
    journal.remove_upload("r5");
    matches("last record removed");
    journal.remove_upload("ausente");
    matches("missing record removed");
    other.update_upload("de-outro", {{"status", "preparado"}});
    journal.update_upload("r4", {{"status", "enviando"}});
    matches("after another program wrote");
    EXPECT_TRUE(journal.get_upload("de-outro").has_value());
    journal.remove_upload("r2");
    journal.remove_upload("r4");
    journal.remove_upload("de-outro");
    matches("every record removed");
    EXPECT_EQ(keys_of(load_json_file(file, nullptr)),
              (std::vector<std::string>{"antes", "uploads", "depois", "numero"}));
    journal.update_upload("r6", {{"status", "preparado"}});
    matches("first record after none");

    // A journal without "uploads" gets it as its last member.
    write_file(file, R"({"so": ["isto"]})");
    ClientStateManager fresh(file);
    fresh.update_upload("a", {{"status", "preparado"}});
    fresh.flush();
    EXPECT_EQ(read_file(file), json_file_text(fresh.snapshot()));
    EXPECT_EQ(keys_of(load_json_file(file, nullptr)), (std::vector<std::string>{"so", "uploads"}));
}

// A program that rewrites the journal in place, keeping its inode, its size and even its
// modification time, must still be seen: its change time moves.
TEST(ClientStateManager, FileRewrittenInPlaceIsReadAgain) {
    TempDir dir;
    const fs::path file = dir / "client_upload_state.json";
    ClientStateManager journal(file);
    journal.update_upload("aaaa", {{"status", "preparado"}});
    journal.flush();
    std::string text = read_file(file);
    text.replace(text.find("aaaa"), 4, "bbbb");

    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    struct stat after {};
    // Rewritten until the file system's clock has moved on, for clocks that tick coarsely.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
            after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    journal.update_upload("cccc", {{"status", "preparado"}});
    journal.flush();
    EXPECT_EQ(keys_of(load_json_file(file, nullptr)["uploads"]),
              (std::vector<std::string>{"bbbb", "cccc"}));
    EXPECT_FALSE(journal.get_upload("aaaa").has_value());
}

// A write that fails after earlier ones succeeded: the change stays in memory and goes out,
// with the next one, once writing works again.
TEST(ClientStateManager, WriteFailureBetweenGoodWritesLosesNothing) {
    TempDir dir;
    const fs::path file = dir / "client_upload_state.json";
    ClientStateManager journal(file);
    journal.update_upload("a", {{"status", "preparado"}});
    journal.update_upload("b", {{"status", "preparado"}});
    const std::string written = read_file(file);

    // A folder in place of the lock file: the lock cannot be taken.
    fs::remove(file.string() + ".lock");
    fs::create_directory(file.string() + ".lock");
    journal.update_upload("a", {{"status", "enviando"}, {"last_chunk", 0}});
    EXPECT_ANY_THROW(journal.flush());
    EXPECT_EQ(read_file(file), written);
    EXPECT_EQ(journal.get_upload("a")->at("status"), "enviando");

    fs::remove(file.string() + ".lock");
    journal.update_upload("b", {{"status", "enviando"}});
    journal.flush();
    const Json data = load_json_file(file, nullptr);
    EXPECT_EQ(data["uploads"]["a"]["status"], "enviando");
    EXPECT_EQ(data["uploads"]["a"]["last_chunk"], 0);
    EXPECT_EQ(data["uploads"]["b"]["status"], "enviando");
    EXPECT_EQ(read_file(file), json_file_text(journal.snapshot()));
}

// Chunk after chunk costs no write of its own: the side file follows at most every
// WRITE_INTERVAL, at each file's start, and at its end, when everything before is written too.
// The JSON file itself is left alone until the run's end folds the changes in.
TEST(ClientStateManager, ChangesBetweenAFilesStartAndEndShareFewWrites) {
    TempDir dir;
    const fs::path file = dir / "client_upload_state.json";
    const fs::path changes = file.string() + ".changes";
    const std::string before = R"({"uploads": {"old": {"status": "concluido"}}})";
    write_file(file, before);
    ClientStateManager journal(file);

    journal.update_upload("big", {{"status", "preparado"}, {"total_chunks", 2000}});
    EXPECT_EQ(journal.writes(), 1u);
    EXPECT_EQ(ClientStateManager(file).get_upload("big")->at("status"), "preparado");

    const auto from = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) {
        journal.update_upload("big", {{"status", "enviando"}, {"last_chunk", i}});
    }
    const auto took = std::chrono::steady_clock::now() - from;
    // However long the loop took, one write per interval passed at most.
    const auto intervals =
        static_cast<std::uint64_t>(took / ClientStateManager::WRITE_INTERVAL) + 1;
    const std::uint64_t middle = journal.writes() - 1;
    EXPECT_LE(middle, intervals);
    EXPECT_LT(middle, 2000u / 10);

    journal.update_upload("big", {{"status", "concluido"}, {"saved_path", "/x/big"}});
    EXPECT_EQ(journal.writes(), middle + 2);
    EXPECT_EQ(read_file(file), before);
    // Another reader sees the journal as this one does: the file, then the changes beside it.
    EXPECT_EQ(ClientStateManager(file).snapshot(), journal.snapshot());

    journal.flush();
    EXPECT_EQ(journal.writes(), middle + 3);
    EXPECT_FALSE(fs::exists(changes));
    const Json data = load_json_file(file, nullptr);
    EXPECT_EQ(data["uploads"]["big"]["last_chunk"], 1999);
    EXPECT_EQ(data["uploads"]["big"]["status"], "concluido");
    EXPECT_EQ(data["uploads"]["old"]["status"], "concluido");
    EXPECT_EQ(read_file(file), json_file_text(journal.snapshot()));

    // Nothing new: no write.
    journal.flush();
    EXPECT_EQ(journal.writes(), middle + 3);

    // A change left in memory reaches the file when the journal goes.
    {
        ClientStateManager other(file);
        other.update_upload("big", {{"status", "preparado"}});
        other.update_upload("big", {{"status", "enviando"}, {"last_chunk", 0}});
    }
    EXPECT_EQ(load_json_file(file, nullptr)["uploads"]["big"]["last_chunk"], 0);
    EXPECT_FALSE(fs::exists(changes));
}

// However long the history, a file's start and end write about as much as the file's own
// records: the side file is folded in once it outgrows the JSON file, not at every change.
TEST(ClientStateManager, WorkPerFileStaysBoundedWhateverTheHistory) {
    TempDir dir;
    const fs::path file = dir / "client_upload_state.json";
    const fs::path changes = file.string() + ".changes";
    ClientStateManager journal(file);
    std::uint64_t largest_side = 0;
    // Each fold makes the file grow: its size changes as often as it is rewritten.
    std::uintmax_t last_main = 0;
    int folds = 0;
    const int files = 3000;
    for (int i = 0; i < files; ++i) {
        // A file's start and a record replaced whole: both written at once, neither synced.
        const std::string id = "upload-" + std::to_string(i);
        const Json record{{"file_path", "/home/u/dados/arquivo-" + std::to_string(i)},
                          {"file_size", 4096},
                          {"status", "preparado"}};
        journal.update_upload(
            id, {{"file_path", record["file_path"]}, {"file_size", 4096}, {"status", "preparado"}});
        journal.set_upload(id, record);
        std::error_code ec;
        const auto side = fs::file_size(changes, ec);
        if (!ec) largest_side = std::max<std::uint64_t>(largest_side, side);
        const auto main = fs::file_size(file, ec);
        if (!ec && main != last_main) {
            ++folds;
            last_main = main;
        }
    }
    const std::uint64_t whole = fs::file_size(file);
    // Folded in a few times (each fold at least doubles what the file holds), never per file.
    EXPECT_GT(whole, ClientStateManager::COMPACT_FLOOR);
    EXPECT_LE(largest_side, whole + 1024);
    EXPECT_GE(folds, 1);
    EXPECT_LE(folds, 10);
    journal.flush();
    EXPECT_FALSE(fs::exists(changes));
    const Json data = load_json_file(file, nullptr);
    EXPECT_EQ(data["uploads"].size(), static_cast<std::size_t>(files));
    EXPECT_EQ(data["uploads"]["upload-2999"]["status"], "preparado");
}

// What a killed writer leaves: the file, and changes whose last line may be cut short. Every
// reader takes a line whole or not at all, the same way; the next writer starts on a line of its
// own.
TEST(ClientStateManager, ALineCutShortIsSkippedAndTheNextWriteStartsOnALineOfItsOwn) {
    struct Case {
        const char* name;
        std::string tail;
        bool b_seen;
    };
    for (const Case& c :
         {Case{"cut inside a line", R"({"id": "b", "set": {"status": "conc)", false},
          Case{"cut before its break", R"({"id": "b", "set": {"x": 1}})", true},
          Case{"zeros of a lost write", std::string(7, '\0'), false},
          Case{"not a change", "[1, 2]\n{\"id\": 5}\n", false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "client_upload_state.json";
        write_file(file, R"({"uploads": {"a": {"status": "preparado"}}})");
        write_file(file.string() + ".changes",
                   std::string(R"({"id": "a", "set": {"status": "enviando"}})") + "\n" +
                       R"({"id": "gone", "record": {}})" + "\n" +
                       R"({"id": "gone", "remove": true})" + "\n" + c.tail);
        ClientStateManager journal(file);
        EXPECT_EQ(journal.get_upload("a")->at("status"), "enviando");
        EXPECT_EQ(journal.get_upload("b").has_value(), c.b_seen);
        EXPECT_FALSE(journal.get_upload("gone").has_value());
        journal.update_upload("c", {{"status", "preparado"}});
        ClientStateManager reader(file);
        EXPECT_EQ(reader.get_upload("c")->at("status"), "preparado");
        EXPECT_EQ(reader.get_upload("b").has_value(), c.b_seen);
        journal.flush();
        EXPECT_EQ(load_json_file(file, nullptr), reader.snapshot());
    }
}

// A writer killed at any moment leaves a journal that reads whole: every file it was told had
// ended is there as ended, and the next run's end leaves the file alone beside its lock.
TEST(ClientStateManager, AWriterKilledAtAnyMomentLeavesAJournalThatReadsWhole) {
    TempDir dir;
    const fs::path file = dir / "client_upload_state.json";
    const fs::path changes = file.string() + ".changes";
    std::uint32_t seed = 20261218;
    int next = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            ClientStateManager journal(file);
            for (int i = next;; ++i) {
                const std::string id = "f" + std::to_string(i);
                journal.update_upload(id, {{"file_path", "/d/" + id}, {"status", "preparado"}});
                for (int chunk = 0; chunk < 20; ++chunk)
                    journal.update_upload(id, {{"status", "enviando"}, {"last_chunk", chunk}});
                journal.update_upload(id, {{"status", "concluido"}});
                if (::write(report[1], &i, sizeof i) != sizeof i) ::_exit(1);
                // Now and then a run ends and the changes are folded in.
                if (i % 7 == 6) journal.flush();
            }
        }
        ::close(report[1]);
        seed = seed * 1103515245u + 12345u;
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + (seed >> 8) % 40000));
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        std::vector<int> ended;
        int i = 0;
        while (::read(report[0], &i, sizeof i) == sizeof i) ended.push_back(i);
        ::close(report[0]);

        ClientStateManager reader(file);
        for (const int done : ended) {
            const auto record = reader.get_upload("f" + std::to_string(done));
            ASSERT_TRUE(record.has_value()) << done;
            EXPECT_EQ(record->at("status"), "concluido") << done;
        }
        EXPECT_TRUE(reader.take_notices().empty());
        next = ended.empty() ? next : ended.back() + 1;
    }
    {
        ClientStateManager last(file);
        last.update_upload("fim", {{"status", "preparado"}});
    }
    EXPECT_FALSE(fs::exists(changes));
    const Json data = load_json_file(file, nullptr);
    ASSERT_TRUE(data.is_object());
    EXPECT_TRUE(data["uploads"].contains("fim"));
    EXPECT_GE(data["uploads"].size(), static_cast<std::size_t>(next));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "client_upload_state.json" || name == "client_upload_state.json.lock")
            << name;
    }
}

// The journal names the user's files: it and its lock are for the user alone, even when an
// older version left them readable by others.
TEST(ClientStateManager, JournalAndLockAreTheUsersAlone) {
    TempDir dir;
    const fs::path file = dir / "client_upload_state.json";
    write_file(file, R"({"uploads": {}})");
    write_file(file.string() + ".lock", "");
    fs::permissions(file, fs::perms(0644));
    fs::permissions(file.string() + ".lock", fs::perms(0644));
    ClientStateManager journal(file);
    journal.update_upload("a", {{"status", "preparado"}});
    journal.flush();
    for (const fs::path& p : {file, fs::path(file.string() + ".lock")}) {
        SCOPED_TRACE(p.string());
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0600));
    }
}

}  // namespace
}  // namespace velkaro
