// The base folder is used only when it is the server's alone: one that another user owns, that
// others may write to, or a symlink, is refused at start with the command that mends it; links
// planted where the server keeps its own folders are refused and what they point to is left as
// it was.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/failure.h"
#include "server/embedded_server.h"
#include "server/server_events.h"
#include "server/server_state.h"
#include "tests/server/http_test_client.h"
#include "tests/server/upload_parts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the test helpers

constexpr const char* TOKEN = "base-trust-test-token";

// Every entry under `dir` with its mode and, for files, its contents: what a refused start must
// leave exactly as it was.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    struct stat top {};
    if (::lstat(dir.c_str(), &top) == 0) out["."] = std::to_string(top.st_mode);
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string text = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(entry.path(), std::ios::binary);
            text += ":" + std::string(std::istreambuf_iterator<char>(in), {});
        }
        out[fs::relative(entry.path(), dir).string()] = text;
    }
    return out;
}

// The links the server told it refused, as paths relative to `base`.
class RefusedLinks {
  public:
    RefusedLinks(ServerEvents& events, fs::path base)
        : base_(std::move(base)), subscription_(events.listen([this](const ServerEvent& event) {
              if (const auto* refused = std::get_if<server_events::LinkRefused>(&event)) {
                  std::lock_guard<std::mutex> lock(mutex_);
                  paths_.insert(fs::path(refused->path).lexically_relative(base_).string());
              }
          })) {}
    std::set<std::string> paths() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_;
    }

  private:
    const fs::path base_;
    mutable std::mutex mutex_;
    std::set<std::string> paths_;
    ServerEvents::Subscription subscription_;
};

// Starts a server on `base` and returns the refusal, or "" when it started; `links` gets the
// links it told it refused.
std::string start_refusal(const fs::path& base, std::set<std::string>* links = nullptr) {
    ServerState state;
    RefusedLinks refused(state.events, base);
    EmbeddedHttpServer server(state, "127.0.0.1", 0, base.string(), TOKEN);
    struct Told {
        RefusedLinks& refused;
        std::set<std::string>* links;
        ~Told() {
            if (links) *links = refused.paths();
        }
    } told{refused, links};
    try {
        server.start();
    } catch (const Failure& e) {
        return e.what();
    }
    server.stop();
    return "";
}

// An outside folder with a file and a dot-file that no server step may touch.
fs::path make_outside(const TempDir& dir) {
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "do not touch";
    std::ofstream(outside / ".hidden") << "nor this";
    ::chmod(outside.c_str(), 0755);
    return outside;
}

struct BaseCase {
    const char* what;
    // Prepares the base folder (given the outside folder); returns false when it cannot here.
    bool (*prepare)(const fs::path& base, const fs::path& outside);
    // "" when the start goes ahead, else a piece of the refusal.
    std::vector<std::string> refusal;
};

TEST(BaseTrust, OnlyAFolderOfOurOwnIsUsed) {
    const std::vector<BaseCase> cases = {
        {"missing: made by the server", [](const fs::path&, const fs::path&) { return true; }, {}},
        {"ours, 0755",
         [](const fs::path& base, const fs::path&) {
             fs::create_directories(base);
             return ::chmod(base.c_str(), 0755) == 0;
         },
         {}},
        {"writable by others",
         [](const fs::path& base, const fs::path&) {
             fs::create_directories(base);
             return ::chmod(base.c_str(), 0777) == 0;
         },
         {"pode ser alterada por outros usuarios (modo 0777)", "use chmod go-w '"}},
        {"writable by the group",
         [](const fs::path& base, const fs::path&) {
             fs::create_directories(base);
             return ::chmod(base.c_str(), 0770) == 0;
         },
         {"(modo 0770)", "chmod go-w"}},
        {"owned by another user",
         [](const fs::path& base, const fs::path&) {
             if (::geteuid() != 0) return false;
             fs::create_directories(base);
             return ::chmod(base.c_str(), 0755) == 0 && ::chown(base.c_str(), 65534, 65534) == 0;
         },
         {"pertence a outro usuario", "use chown "}},
        {"a symlink to a folder",
         [](const fs::path& base, const fs::path& outside) {
             fs::create_directory_symlink(outside, base);
             return true;
         },
         {"e um link simbolico"}},
        {"a symlink given with a trailing slash",
         [](const fs::path& base, const fs::path& outside) {
             fs::create_directory_symlink(outside, base);
             return true;
         },
         {"e um link simbolico"}},
        {"temp/ a symlink to another folder",
         [](const fs::path& base, const fs::path& outside) {
             fs::create_directories(base);
             ::chmod(base.c_str(), 0700);
             fs::create_directory_symlink(outside, base / "temp");
             return true;
         },
         {"temp' nao e uma pasta de verdade"}},
        {"final/ a symlink to another folder",
         [](const fs::path& base, const fs::path& outside) {
             fs::create_directories(base);
             ::chmod(base.c_str(), 0700);
             fs::create_directory_symlink(outside, base / "final");
             return true;
         },
         {"final' nao e uma pasta de verdade"}},
    };
    for (const BaseCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path outside = make_outside(dir);
        const fs::path base = dir / "base";
        if (!c.prepare(base, outside)) {
            std::printf("  (skipped here: %s needs root)\n", c.what);
            continue;
        }
        const auto before = snapshot(outside);
        const bool trailing = std::string(c.what).find("trailing") != std::string::npos;
        const std::string refusal = start_refusal(trailing ? fs::path(base.string() + "/") : base);
        if (c.refusal.empty()) {
            EXPECT_EQ(refusal, "");
            struct stat st {};
            ASSERT_EQ(::lstat((base / "temp").c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        } else {
            EXPECT_NE(refusal, "");
            for (const std::string& piece : c.refusal)
                EXPECT_NE(refusal.find(piece), std::string::npos) << refusal;
        }
        EXPECT_EQ(snapshot(outside), before) << "the outside folder was changed";
    }
}

// A refused folder leaves the server's previous folder in place.
TEST(BaseTrust, ARefusedFolderChangesNothing) {
    TempDir dir;
    ServerState state;
    const fs::path good = dir / "good";
    state.configure(good, TOKEN);
    const fs::path open_to_all = dir / "open";
    fs::create_directories(open_to_all);
    ::chmod(open_to_all.c_str(), 0777);
    EXPECT_THROW(state.configure(open_to_all, "other-token-of-16"), Failure);
    EXPECT_EQ(state.base_dir(), good);
    EXPECT_FALSE(fs::exists(open_to_all / "temp"));
}

// Links planted by someone who can write where the server keeps its own files: a start that
// would list or clean through them is refused, a request that would write through them gets the
// 500 of a storage failure, and what they point to stays exactly as it was.
struct PlantCase {
    const char* what;
    bool before_start;
    void (*plant)(const fs::path& base, const fs::path& outside, const std::string& id);
    // 0: the start is refused; else the reply to the upload (planted before the start: the start
    // goes ahead and this is the reply to another upload)
    long status;
    // The link the server tells it refused (relative to the base folder), if any.
    std::string told = "";
    // Planted by another local user (root only: CI runs as root), into a base folder an operator
    // opened to everyone while the server runs.
    bool by_other_user = false;
    // The upload sent after the planting; a one-chunk upload when not given.
    HttpResult (*send)(const TestServer& server, const std::string& id) = nullptr;
    // A piece of the reply to it.
    const char* reply = "";
    // The reply to an upload of another ID afterwards.
    long another = 200;
};

// As `nobody`: `ln -s target link`. False when the link is not there afterwards.
bool link_as_nobody(const fs::path& target, const fs::path& link) {
    const std::string command = "runuser -u nobody -- ln -s '" + target.string() + "' '" +
                                link.string() + "' >/dev/null 2>&1";
    struct stat st {};
    return std::system(command.c_str()) == 0 && ::lstat(link.c_str(), &st) == 0 &&
           S_ISLNK(st.st_mode) && st.st_uid != 0;
}

// The base folder and `inner` opened to everyone (the operator's mistake the other user needs),
// and the test's own folder that holds them made passable. Nothing above that folder is touched:
// it is the machine's (/tmp), shared with every other test and program.
void open_to_everyone(const fs::path& base, const fs::path& inner) {
    ::chmod(base.parent_path().c_str(), 0755);
    ::chmod(base.c_str(), 0777);
    ::chmod(inner.c_str(), 0777);
}

HttpResult send_one_chunk(const std::string& url, const std::string& id) {
    HttpClient http(url, TOKEN);
    return http.post_multipart("/upload_chunk",
                               {Part::field("upload_id", id), Part::field("filename", "f.bin"),
                                Part::field("total_chunks", "1"), Part::field("chunk_index", "0"),
                                Part::field("file_size", "5"), Part::field("file_sha256", ""),
                                Part::file("chunk", pattern_bytes(5, 3))});
}

HttpResult send_one_chunk(const TestServer& server, const std::string& id) {
    return send_one_chunk(server.url(), id);
}

// Today's day folder, relative to the base folder: where finished files go.
std::string today_folder() {
    const LocalDate today = local_date_today();
    return (fs::path("final") / today.year / today.month / today.day).string();
}

HttpResult send_one_chunk_and_finalise(const TestServer& server, const std::string& id) {
    const HttpResult chunk = send_one_chunk(server, id);
    if (chunk.status != 200) return chunk;
    return HttpClient(server.url(), TOKEN).post_form("/finalize_upload", {{"upload_id", id}});
}

// Chunk 1 of 2, then the finalisation asked for: chunk 0 is whatever stands at its name.
HttpResult send_second_chunk_and_finalise(const TestServer& server, const std::string& id) {
    HttpClient http(server.url(), TOKEN);
    const HttpResult chunk = http.post_multipart(
        "/upload_chunk", {Part::field("upload_id", id), Part::field("filename", "f.bin"),
                          Part::field("total_chunks", "2"), Part::field("chunk_index", "1"),
                          Part::field("file_size", "10"), Part::field("file_sha256", ""),
                          Part::file("chunk", pattern_bytes(5, 4))});
    if (chunk.status != 200) return chunk;
    return http.post_form("/finalize_upload", {{"upload_id", id}});
}

TEST(BaseTrust, PlantedLinksAreNeverFollowed) {
    const std::string day = today_folder();
    const std::vector<PlantCase> cases = {
        {"temp/.finalizados -> outside", true,
         [](const fs::path& base, const fs::path& outside, const std::string&) {
             fs::create_directories(base / "temp");
             fs::create_directory_symlink(outside, base / "temp" / ".finalizados");
         },
         0, "temp/.finalizados"},
        {".travas -> outside", true,
         [](const fs::path& base, const fs::path& outside, const std::string&) {
             fs::create_directory_symlink(outside, base / ".travas");
         },
         0, ".travas"},
        {"temp/ID -> outside", false,
         [](const fs::path& base, const fs::path& outside, const std::string& id) {
             fs::create_directory_symlink(outside, base / "temp" / id);
         },
         500, "temp/planted"},
        {".travas/ID -> a file outside", false,
         [](const fs::path& base, const fs::path& outside, const std::string& id) {
             fs::create_symlink(outside / "keep.txt", base / ".travas" / id);
         },
         500, ".travas/planted"},
        {"temp/ID -> outside, planted by another user", false,
         [](const fs::path& base, const fs::path& outside, const std::string& id) {
             open_to_everyone(base, base / "temp");
             ASSERT_TRUE(link_as_nobody(outside, base / "temp" / id));
         },
         500, "temp/planted", true},
        {".travas/ID -> a file outside, planted by another user", false,
         [](const fs::path& base, const fs::path& outside, const std::string& id) {
             open_to_everyone(base, base / ".travas");
             ASSERT_TRUE(link_as_nobody(outside / "keep.txt", base / ".travas" / id));
         },
         500, ".travas/planted", true},
        {"the temporary names of meta.json and the mark -> a file outside", false,
         [](const fs::path& base, const fs::path& outside, const std::string& id) {
             const fs::path dir = base / "temp" / id;
             fs::create_directories(dir);
             const std::string pid = std::to_string(::getpid());
             for (int n = 0; n < 2000; ++n) {
                 const std::string tail = ".json.tmp." + pid + "." + std::to_string(n);
                 fs::create_symlink(outside / "keep.txt", dir / ("meta" + tail));
                 fs::create_symlink(outside / "keep.txt", dir / (".montagem" + tail));
             }
         },
         200},
        {"today's day folder final/YYYY/MM/DD -> outside", false,
         [](const fs::path& base, const fs::path& outside, const std::string&) {
             const fs::path day = base / today_folder();
             fs::create_directories(day.parent_path());
             fs::create_directory_symlink(outside, day);
         },
         500, day, false, send_one_chunk_and_finalise, "nao e uma pasta de verdade"},
        {"a chunk in the chunk folder -> a file outside", false,
         [](const fs::path& base, const fs::path& outside, const std::string& id) {
             fs::create_directories(base / "temp" / id);
             fs::create_symlink(outside / "keep.txt", base / "temp" / id / "00000000.part");
         },
         400, "temp/planted/00000000.part", false, send_second_chunk_and_finalise,
         "Chunk ausente: 0"},
        {"temp/ a link named like a dropped folder -> outside", true,
         [](const fs::path& base, const fs::path& outside, const std::string& id) {
             fs::create_directories(base / "temp");
             fs::create_directory_symlink(outside,
                                          base / "temp" / (".descartando-" + id + ".1-2-3"));
         },
         200, "temp/.descartando-planted.1-2-3"},
        {"temp/.finalizados/ a record -> a file outside", true,
         [](const fs::path& base, const fs::path& outside, const std::string& id) {
             const fs::path records = base / "temp" / ".finalizados";
             fs::create_directories(records);
             fs::create_symlink(outside / "keep.txt", records / (id + ".json"));
         },
         200, "temp/.finalizados/planted.json"},
        {"temp/.finalizados/ a record being written -> a file outside", true,
         [](const fs::path& base, const fs::path& outside, const std::string& id) {
             const fs::path records = base / "temp" / ".finalizados";
             fs::create_directories(records);
             fs::create_symlink(outside / ".hidden", records / ("." + id + ".tmp-1"));
         },
         200, "temp/.finalizados/.planted.tmp-1"},
        {"a folder parked for removal -> outside", true,
         [](const fs::path& base, const fs::path& outside, const std::string&) {
             fs::create_directories(base / ".removendo-1" / "inner");
             fs::create_directory_symlink(outside, base / ".removendo-1" / "inner" / "link");
             fs::create_directory_symlink(outside, base / ".removendo-2");
         },
         200},
    };
    for (const PlantCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.by_other_user && ::geteuid() != 0) continue;  // no other user to act as
        TempDir dir;
        const fs::path outside = make_outside(dir);
        const fs::path base = dir / "base";
        const std::string id = "planted";
        fs::create_directories(base);
        ::chmod(base.c_str(), 0700);
        const auto before = snapshot(outside);
        struct stat shared_before {};
        ASSERT_EQ(::stat(dir.path().parent_path().c_str(), &shared_before), 0);
        if (c.before_start && c.status != 0) {
            // The start goes ahead, leaves the link alone, and serves.
            c.plant(base, outside, id);
            ServerState state;
            RefusedLinks refused(state.events, base);
            EmbeddedHttpServer server(state, "127.0.0.1", 0, base.string(), TOKEN);
            ASSERT_NO_THROW(server.start());
            EXPECT_EQ(refused.paths(),
                      c.told.empty() ? std::set<std::string>{} : std::set<std::string>{c.told});
            const std::string url = "http://127.0.0.1:" + std::to_string(server.bound_port());
            EXPECT_EQ(send_one_chunk(url, "another").status, c.status);
            server.stop();
        } else if (c.before_start) {
            c.plant(base, outside, id);
            std::set<std::string> told;
            const std::string refusal = start_refusal(base, &told);
            EXPECT_NE(refusal.find("nao e uma pasta de verdade"), std::string::npos) << refusal;
            EXPECT_EQ(told, std::set<std::string>{c.told});
        } else {
            TestServer server(base, TOKEN);
            RefusedLinks refused(server.state().events, base);
            c.plant(base, outside, id);
            const HttpResult r = c.send ? c.send(server, id) : send_one_chunk(server, id);
            EXPECT_EQ(r.status, c.status) << r.body;
            if (c.status == 500) {
                EXPECT_NE(r.body.find("Erro interno"), std::string::npos) << r.body;
            }
            EXPECT_NE(r.body.find(c.reply), std::string::npos) << r.body;
            EXPECT_EQ(refused.paths(),
                      c.told.empty() ? std::set<std::string>{} : std::set<std::string>{c.told});
            // Still serving, and another upload goes through (unless the link stands in its way
            // too).
            EXPECT_EQ(HttpClient(server.url(), TOKEN).get("/health").status, 200);
            EXPECT_EQ(send_one_chunk(server, "another").status, c.another);
            server.stop();
        }
        EXPECT_EQ(snapshot(outside), before) << "the outside folder was changed";
        struct stat shared {};
        ASSERT_EQ(::stat(dir.path().parent_path().c_str(), &shared), 0);
        EXPECT_EQ(shared.st_mode, shared_before.st_mode)
            << "the machine's temporary folder changed";
        // A later start cleans up without reaching through the link either.
        if (!c.before_start) {
            // The operator's mistake undone, or the base folder is refused as it should be.
            ::chmod(base.c_str(), 0700);
            TestServer again(base, TOKEN);
            again.stop();
            EXPECT_EQ(snapshot(outside), before) << "changed by the next start";
        }
    }
}

}  // namespace
}  // namespace velkaro
