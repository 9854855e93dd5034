/*
 * Runs whole uploads through MultiFileUploader and compares what comes out: log lines, both
 * progress bars, the journal on disk and the files the server saved. The fixture supplies a fresh
 * folder, a local server and a journal; seed_chunk plants chunks as a broken-off run would, and
 * run empties the server log before run_upload starts the uploader. Hooks act from inside a
 * callback, so a cancellation or a damaged chunk lands at an exact step. FakeHttpServer supplies
 * the odd replies, and the pause test follows events through run_queue.
 */
#include "client/uploader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/client_state.h"
#include "client/parallel_count.h"
#include "client/protocol_client.h"
#include "client/run_outcome.h"
#include "common/chunk_size.h"
#include "common/failure.h"
#include "common/format.h"
#include "common/sha256.h"
#include "protocol/protocol.h"
#include "tests/client/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the test helpers

// Logged before each file of the queue and once more before the closing line of a run that
// succeeds.
const std::string SEPARATOR(70, '-');

// A percentage and the text progress_text made from the same report, kept together so that a test
// can check both at one index.
struct BarFigure {
    double pct;
    std::string text;
};

// One run of the uploader and everything it reported.
struct UploadRun {
    std::vector<std::string> logs;
    std::vector<BarFigure> file;
    std::vector<BarFigure> overall;
    // The what() text of the exception that ended the run; empty when upload_files returned
    // normally.
    std::optional<std::string> failure;
    bool cancelled = false;  // the failure was of the cancellation type

    // Matches a whole line, unlike count_containing, which looks for a part of one. A line that
    // carries more text than expected fails here.
    bool logged(const std::string& line) const {
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
    size_t count_containing(const std::string& part) const {
        return static_cast<size_t>(std::count_if(logs.begin(), logs.end(), [&](const auto& l) {
            return l.find(part) != std::string::npos;
        }));
    }
    // Drops the percentages, so that a sequence of reports can be compared as plain text.
    std::vector<std::string> file_texts() const {
        std::vector<std::string> texts;
        for (const BarFigure& p : file) texts.push_back(p.text);
        return texts;
    }
};

// Hooks see every report and may cancel the run.
struct Hooks {
    // Called after the report has been recorded, so a line or figure that triggers a cancellation
    // is itself still found in the run's results.
    std::function<void(MultiFileUploader&, const std::string&)> on_log;
    std::function<void(MultiFileUploader&, const std::string&)> on_file_progress;
};

// Builds an uploader for this one run and turns an exception into data, so a test can look at the
// logs and bars of a run that failed.
UploadRun run_upload(const std::string& url, const std::string& token, long long chunk_mb,
                     ClientStateManager& journal, const std::vector<std::string>& files,
                     const Hooks& hooks = {}) {
    UploadRun run;
    // The callbacks are handed to the constructor, before there is a finished uploader to pass to
    // the hooks. They reach it through this pointer, which is set before upload_files; a hook
    // called earlier would dereference null.
    MultiFileUploader* self = nullptr;
    MultiFileUploader uploader(
        url, token, chunk_mb, journal,
        [&](const std::string& msg) {
            run.logs.push_back(msg);
            if (hooks.on_log) hooks.on_log(*self, msg);
        },
        [&](const Progress& p) {
            run.file.push_back({p.pct, progress_text(p)});
            if (hooks.on_file_progress) hooks.on_file_progress(*self, progress_text(p));
        },
        [&](const Progress& p) {
            run.overall.push_back({p.pct, progress_text(p)});
        });
    self = &uploader;
    // Handlers are tried in order, so the narrower Cancelled stands first. Behind the
    // std::exception one, a cancellation could be taken for an ordinary failure and leave the
    // cancelled flag false.
    try {
        uploader.upload_files(files);
    } catch (const Cancelled& e) {
        run.failure = e.what();
        run.cancelled = true;
    } catch (const std::exception& e) {
        run.failure = e.what();
    }
    return run;
}

// Lists the keys in iteration order, so comparing the result with a fixed list checks the order of
// the members as well as their names.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The members of a record after a run that sent at least one chunk. When the server already holds
// them all, last_chunk is not set and the record is one member shorter.
const std::vector<std::string> FULL_RECORD = {"file_path",   "filename",     "file_size",
                                              "file_sha256", "total_chunks", "status",
                                              "updated_at",  "last_chunk",   "saved_path"};

// Member order matters here: journal_file_ is built from work_, and journal_ from journal_file_.
// Destruction runs the other way, so the journal and the server are gone before the temporary
// folder.
class UploaderTest : public ::testing::Test {
  protected:
    // Writing to a name in use replaces the file. Another seed gives other bytes and with them
    // another digest, which is how a test makes the same name count as a new upload.
    fs::path make_file(const std::string& name, size_t size, unsigned seed = 1) {
        const fs::path path = work_ / name;
        write_file(path, testing::pattern_bytes(size, seed));
        return path;
    }

    // The digest is taken afresh on each call, so the file must still exist, and after a rewrite
    // the result is the ID of the new bytes, not of those sent before.
    std::string id_of(const fs::path& path) { return stable_upload_id(path, compute_sha256(path)); }

    // Puts chunk `index` of `path`, cut at `chunk_size`, on the server as an earlier run would.
    void seed_chunk(const fs::path& path, std::uint64_t chunk_size, std::uint64_t index) {
        const std::uint64_t size = fs::file_size(path);
        // Rounds up, so 2 MiB + 100 bytes at 1 MiB make 3 chunks. An empty file would come to 0
        // and is raised to 1, the count the client uses for it too.
        const std::uint64_t total =
            std::max<std::uint64_t>(1, (size + chunk_size - 1) / chunk_size);
        const std::uint64_t offset = index * chunk_size;
        // The last chunk is cut short: chunk 2 of a file of 2 MiB + 100 starts at 2 MiB and takes
        // min(1 MiB, 100) = 100 bytes. The index must lie within the file, since size - offset is
        // unsigned and would wrap around.
        FilePart part{"chunk",
                      path.filename().string() + ".part" + std::to_string(index),
                      "application/octet-stream",
                      path,
                      offset,
                      std::min(chunk_size, size - offset)};
        HttpSession session;
        const HttpReply reply =
            session.post_multipart(server_.url() + "/upload_chunk",
                                   {{"upload_id", id_of(path)},
                                    {"filename", path.filename().string()},
                                    {"total_chunks", std::to_string(total)},
                                    {"chunk_index", std::to_string(index)},
                                    {"file_size", std::to_string(size)},
                                    {"file_sha256", compute_sha256(path)}},
                                   part, {{"X-API-Token", server_.token()}}, HttpLimits{});
        // A fatal assertion leaves only the function it stands in: the test is marked as failed,
        // but its body goes on after this helper returns.
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // Asks the server itself, with the right token, what it holds for the file. A 404 means it
    // knows no such upload and gives an empty result; any other body is parsed as JSON.
    std::optional<Json> server_status(const fs::path& path) {
        HttpSession session;
        const HttpReply reply =
            session.get(server_.url() + "/upload_status", {{"upload_id", id_of(path)}},
                        {{"X-API-Token", server_.token()}}, HttpLimits{});
        if (reply.status == 404) return std::nullopt;
        return Json::parse(reply.body);
    }

    // Reads the journal file from disk and not through journal_, so the tests see what a later
    // start of the client would find. The ID comes from the file's present bytes, so the source
    // must be unchanged since the run.
    Json record_of(const fs::path& path) {
        return load_json_file(journal_file_, nullptr)["uploads"][id_of(path)];
    }

    UploadRun run(const std::vector<std::string>& files, long long chunk_mb = 1,
                  const Hooks& hooks = {}) {
        // Throws away the lines left by seed_chunk and by earlier runs, so that a later take_log
        // counts this run's requests alone.
        server_.take_log();
        // The added slash checks that a server URL ending in one works; the tests that call
        // run_upload directly pass it without.
        return run_upload(server_.url() + "/", server_.token(), chunk_mb, journal_, files, hooks);
    }

    TempDir work_;
    TestServer server_;
    fs::path journal_file_ = work_ / "client_upload_state.json";
    ClientStateManager journal_{journal_file_};
};

// The count of transfers in flight, as the command line and the window both read it: whole
// numbers from 1 to MAX_PARALLEL, anything else 0.
TEST(ReadParallel, AcceptsWholeNumbersFromOneToTheMost) {
    // 0 is the answer for a refusal, which is free because it is no valid count. A plus sign and
    // leading zeros are accepted, a leading space is not, and a number too long for an int must
    // come back as 0 and not as an exception.
    const std::vector<std::pair<std::string, int>> cases = {
        {"1", 1},
        {"8", 8},
        {"16", 16},
        {"+3", 3},
        {"04", 4},
        {"0", 0},
        {"17", 0},
        {"-1", 0},
        {"", 0},
        {"dois", 0},
        {"1.5", 0},
        {" 2", 0},
        {"99999999999999999999", 0},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(read_parallel(text), expected) << "'" << text << "'";
    }
}

// A chunk the server finds damaged at the finalisation (what a power cut on its side leaves) is
// refused as missing: the client sends that chunk alone again and finalises, in the same run.
TEST_F(UploaderTest, AChunkMissingAtFinalisationIsSentAgainInTheSameRun) {
    const fs::path a = make_file("a.bin", 2 * MIB + MIB / 2, 5);
    // The server numbers chunk files from zero in eight digits, while the log counts from one:
    // 00000001.part is the chunk logged as 2/3.
    const fs::path held = server_.base_dir() / "temp" / id_of(a) / "00000001.part";
    Hooks hooks;
    // The hook runs inside the log callback, when the three chunks are sent and the finalisation
    // is announced. Cutting the stored chunk to 100 bytes at that point leaves the damage for the
    // finalisation to find.
    hooks.on_log = [&](MultiFileUploader&, const std::string& line) {
        if (line == "a.bin: finalizando upload no servidor...") fs::resize_file(held, 100);
    };
    const UploadRun r = run({a.string()}, 1, hooks);
    ASSERT_FALSE(r.failure) << *r.failure;
    // Four sends in all: the damaged chunk twice and its neighbours once. Sending the whole file
    // again would make each count two.
    EXPECT_EQ(r.count_containing("a.bin: chunk 2/3 enviado"), 2u);
    EXPECT_EQ(r.count_containing("a.bin: chunk 1/3 enviado"), 1u);
    EXPECT_EQ(r.count_containing("a.bin: chunk 3/3 enviado"), 1u);
    EXPECT_TRUE(r.logged("Upload concluido: a.bin"));
    EXPECT_EQ(read_file(record_of(a)["saved_path"].get<std::string>()), read_file(a));
}

TEST_F(UploaderTest, NewUploadSendsEveryFileAndJournalsIt) {
    // Two full chunks and half a one, next to a file with no bytes that must still travel as one
    // chunk.
    const fs::path a = make_file("a.bin", 2 * MIB + MIB / 2);
    const fs::path empty = make_file("empty.bin", 0);
    const UploadRun r = run({a.string(), empty.string()});
    ASSERT_FALSE(r.failure) << *r.failure;

    // The records are read before the expected log is put together, because the log quotes the
    // saved path and that is chosen by the server.
    const Json rec_a = record_of(a);
    const Json rec_e = record_of(empty);
    const std::string hash_a = compute_sha256(a);
    const std::string hash_e = compute_sha256(empty);
    // The log is compared whole, so a line added, lost or moved fails the test. Changing any text
    // the uploader logs means changing it here and in the hooks that wait for certain lines.
    const std::vector<std::string> expected = {
        SEPARATOR,
        "[1/2] Preparando: a.bin",
        "Arquivo: a.bin",
        "Tamanho: 2.50 MB",
        "Hash: " + hash_a,
        "Upload ID: " + id_of(a),
        "Chunks: 3",
        "Upload novo. Nenhum chunk encontrado no servidor.",
        "a.bin: chunk 1/3 enviado",
        "a.bin: chunk 2/3 enviado",
        "a.bin: chunk 3/3 enviado",
        "a.bin: finalizando upload no servidor...",
        "Upload concluido: a.bin",
        "Salvo em: " + rec_a["saved_path"].get<std::string>(),
        "Tamanho final: 2.50 MB",
        "SHA-256 final: " + hash_a,
        SEPARATOR,
        "[2/2] Preparando: empty.bin",
        "Arquivo: empty.bin",
        "Tamanho: 0.00 B",
        "Hash: " + hash_e,
        "Upload ID: " + id_of(empty),
        "Chunks: 1",
        "Upload novo. Nenhum chunk encontrado no servidor.",
        "empty.bin: chunk 1/1 enviado",
        "empty.bin: finalizando upload no servidor...",
        "Upload concluido: empty.bin",
        "Salvo em: " + rec_e["saved_path"].get<std::string>(),
        "Tamanho final: 0.00 B",
        "SHA-256 final: " + hash_e,
        SEPARATOR,
        "Fila concluida com sucesso.",
    };
    EXPECT_EQ(r.logs, expected);

    // The server holds both files, byte for byte.
    EXPECT_EQ(read_file(rec_a["saved_path"].get<std::string>()), read_file(a));
    // Checked before the size, because file_size throws for a missing file. An upload without
    // bytes must still leave a file behind.
    EXPECT_TRUE(fs::is_regular_file(rec_e["saved_path"].get<std::string>()));
    EXPECT_EQ(fs::file_size(rec_e["saved_path"].get<std::string>()), 0u);

    // The journal: one record per file, members in the order they were first set.
    EXPECT_EQ(keys_of(rec_a), FULL_RECORD);
    EXPECT_EQ(keys_of(rec_e), FULL_RECORD);
    EXPECT_EQ(rec_a["file_path"], a.string());
    EXPECT_EQ(rec_a["filename"], "a.bin");
    EXPECT_EQ(rec_a["file_size"], 2 * MIB + MIB / 2);
    EXPECT_EQ(rec_a["file_sha256"], hash_a);
    EXPECT_EQ(rec_a["total_chunks"], 3);
    EXPECT_EQ(rec_a["status"], "concluido");
    // The journal counts chunks from zero: 2 is the chunk logged as 3/3, and 0 below is the single
    // chunk of the empty file.
    EXPECT_EQ(rec_a["last_chunk"], 2);
    EXPECT_EQ(rec_e["total_chunks"], 1);
    EXPECT_EQ(rec_e["last_chunk"], 0);

    // File bar: 15 % while hashing (five 512 KiB blocks), then the bytes sent, 99, 100.
    const auto texts = r.file_texts();
    // Stops the test if reports are missing, since the checks below read up to index 10: ten
    // reports for a.bin and the first one of empty.bin.
    ASSERT_GE(texts.size(), 11u);
    std::vector<std::string> texts_a(texts.begin(), texts.begin() + 10);
    EXPECT_EQ(texts_a,
              (std::vector<std::string>{"Calculando hash: a.bin", "Calculando hash: a.bin",
                                        "Calculando hash: a.bin", "Calculando hash: a.bin",
                                        "Calculando hash: a.bin", "a.bin: enviado 1/3",
                                        "a.bin: enviado 2/3", "a.bin: enviado 3/3",
                                        "a.bin: finalizando no servidor...", "a.bin: concluido"}));
    // Five blocks at 3 % each make the 15. Sending then shows bytes sent over file size, not added
    // on top: 1, 2 and 2.5 of 2.5 MiB are 40, 80 and 100. Finalising goes back to 99, so this bar,
    // unlike the overall one, may step back.
    const std::vector<double> pcts = {3, 6, 9, 12, 15, 40, 80, 100, 99, 100};
    for (size_t i = 0; i < pcts.size(); ++i) EXPECT_NEAR(r.file[i].pct, pcts[i], 1e-9) << i;
    // Empty file: no hashing report, one chunk at 100 %.
    EXPECT_EQ(r.file[10].text, "empty.bin: enviado 1/1");
    EXPECT_EQ(r.file[10].pct, 100);

    // Overall bar: a file's digest pass stands for 15 % of its bytes, as on the file bar, and
    // sending for the rest. 2.5 MiB in all: the first block hashed is 3 %, the first chunk sent
    // (0.15 x 2.5 + 0.85 x 1 MiB) 49 %.
    EXPECT_NEAR(r.overall[0].pct, 3, 1e-9);
    EXPECT_EQ(r.overall[0].text, "Geral: preparando 1/2");
    EXPECT_NEAR(r.overall[5].pct, 49, 1e-9);
    EXPECT_EQ(r.overall[5].text, "Geral: 1/2 arquivos");
    // Index 8 follows five hashed blocks and three chunks, so the overall bar has no report of its
    // own for the finalisation. The file bar does, and is one entry longer by then. Before this,
    // "1/2 arquivos" names the file in progress, not a finished one.
    EXPECT_EQ(r.overall[8].text, "Geral: 1/2 arquivos concluidos");
    EXPECT_EQ(r.overall.back().pct, 100);
    EXPECT_EQ(r.overall.back().text, "Geral: 2/2 arquivos concluidos");
}

TEST_F(UploaderTest, ResumeSendsOnlyTheMissingChunk) {
    const fs::path a = make_file("a.bin", 2 * MIB + 100);
    // The gap is in the middle, so the client has to go by the indexes the server lists. Going by
    // their number, 2, it would send chunk 2 again and leave chunk 1 missing.
    seed_chunk(a, MIB, 0);
    seed_chunk(a, MIB, 2);
    const UploadRun r = run({a.string()});
    ASSERT_FALSE(r.failure) << *r.failure;

    EXPECT_TRUE(r.logged("Retomando upload. Chunks ja no servidor: 2/3"));
    EXPECT_EQ(r.count_containing("enviado"), 1u);
    EXPECT_TRUE(r.logged("a.bin: chunk 2/3 enviado"));
    const auto texts = r.file_texts();
    // The first five texts are the hashing reports: 2 MiB + 100 bytes are read as four blocks of
    // 512 KiB and one of 100 bytes. Chunks already held are reported in their place among the sent
    // ones.
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 5, texts.begin() + 8),
              (std::vector<std::string>{"a.bin: retomado 1/3", "a.bin: enviado 2/3",
                                        "a.bin: retomado 3/3"}));
    const auto server_log = server_.take_log();
    EXPECT_EQ(std::count_if(server_log.begin(), server_log.end(),
                            [](const std::string& l) {
                                return l.find("Chunk recebido") != std::string::npos;
                            }),
              1);

    const Json rec = record_of(a);
    // The last chunk sent by this run, counted from zero, although the server also holds the
    // higher index 2.
    EXPECT_EQ(rec["last_chunk"], 1);
    EXPECT_EQ(read_file(rec["saved_path"].get<std::string>()), read_file(a));
}

TEST_F(UploaderTest, EveryChunkOnTheServerGoesStraightToFinalisation) {
    const fs::path a = make_file("a.bin", 2 * MIB + 100);
    // Three chunks are the complete file, so no chunk request is left to make, and yet nothing has
    // been finalised.
    for (int i = 0; i < 3; ++i) seed_chunk(a, MIB, i);
    const UploadRun r = run({a.string()});
    ASSERT_FALSE(r.failure) << *r.failure;
    EXPECT_TRUE(r.logged("Retomando upload. Chunks ja no servidor: 3/3"));
    EXPECT_EQ(r.count_containing("enviado"), 0u);
    const Json rec = record_of(a);
    // The full record without last_chunk: that member is set when a chunk is sent, and here none
    // was.
    EXPECT_EQ(keys_of(rec),
              (std::vector<std::string>{"file_path", "filename", "file_size", "file_sha256",
                                        "total_chunks", "status", "updated_at", "saved_path"}));
    EXPECT_EQ(rec["status"], "concluido");
    EXPECT_EQ(read_file(rec["saved_path"].get<std::string>()), read_file(a));
}

// The token is checked before any file is read through: a wrong one fails the run at once,
// with nothing hashed, journalled or stored.
TEST_F(UploaderTest, WrongTokenFailsBeforeHashing) {
    const fs::path a = make_file("a.bin", MIB + 1);
    // This test calls run_upload itself, because run passes the right token, so it has to empty
    // the server log on its own.
    server_.take_log();
    const UploadRun r = run_upload(server_.url(), "wrong-token", 1, journal_, {a.string()});
    ASSERT_TRUE(r.failure);
    EXPECT_NE(r.failure->find("HTTP 401"), std::string::npos) << *r.failure;
    EXPECT_TRUE(r.logs.empty()) << r.logs.front();
    EXPECT_TRUE(r.file.empty());
    EXPECT_FALSE(journal_.get_upload(id_of(a)));
    // The server logged the refusal and stored nothing.
    const std::vector<std::string> log = server_.take_log();
    // Exactly one line: the client gives up after the first refusal and neither repeats the
    // request nor goes on to another.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Requisicao recusada: token invalido | origem=127.0.0.1 |"),
              std::string::npos)
        << log[0];
    EXPECT_FALSE(server_status(a));
}

TEST_F(UploaderTest, PathsThatAreNoRegularFilesAreLeftOut) {
    const fs::path missing = work_ / "missing.bin";
    fs::create_directory(work_ / "folder");
    UploadRun r = run({missing.string(), (work_ / "folder").string()});
    // An optional compared with a text is equal only if it holds one, so this also proves that the
    // run failed.
    EXPECT_EQ(r.failure, "Nenhum arquivo valido selecionado");
    EXPECT_TRUE(r.logs.empty());
    EXPECT_FALSE(fs::exists(journal_file_));

    const fs::path ok = make_file("ok.bin", 10);
    r = run({missing.string(), ok.string()});
    ASSERT_FALSE(r.failure) << *r.failure;
    // The numbering counts the files left after the filter, hence 1/1 for a list of two paths.
    // Index 0 is the separator line.
    EXPECT_EQ(r.logs[1], "[1/1] Preparando: ok.bin");
}

TEST_F(UploaderTest, QueueStopsAtTheFileThatFails) {
    const fs::path first = make_file("first.bin", MIB + 10, 1);
    const fs::path second = make_file("second.bin", 2 * MIB + 10, 2);
    // An earlier run of the second file at 2 MiB chunks: 2 chunks there, 3 now.
    seed_chunk(second, 2 * MIB, 0);
    const UploadRun r = run({first.string(), second.string()});
    ASSERT_TRUE(r.failure);
    // Chunk 0 of the old size counts as present, so the first chunk sent is chunk 1.
    EXPECT_TRUE(r.logged("Retomando upload. Chunks ja no servidor: 1/3"));
    // The server remembers 2 chunks for this ID and is now told 3, which it refuses with a 409.
    // The chunk number in the message counts from zero, so chunk 1 is the second of the three.
    EXPECT_EQ(*r.failure,
              "Erro no chunk 1: " +
                  compact_json(Json{{"ok", false}, {"error", protocol::ERR_META_CONFLICT}}) +
                  " (HTTP 409 Conflict)");

    const Json rec = record_of(first);
    EXPECT_EQ(rec["status"], "concluido");
    EXPECT_EQ(read_file(rec["saved_path"].get<std::string>()), read_file(first));
    // The record is written before sending starts, and the status moves on only when a chunk has
    // been accepted. The refused one was the first to be sent, so the status stays as it was.
    EXPECT_EQ(record_of(second)["status"], "preparado");
}

TEST_F(UploaderTest, OtherChunkSizeWithTheSameCountFailsOnceThenGoesThrough) {
    // 5 MiB gives 2 chunks at both 3 and 4 MiB.
    const fs::path big = make_file("big.bin", 5 * MIB);
    seed_chunk(big, 3 * MIB, 0);
    // The equal count hides the change of size from the check on the metadata. The seeded chunk 0
    // holds 3 MiB, the client adds chunk 1 as the last 1 MiB of a 4 MiB cut, and the sum is 4 MiB
    // = 4194304 bytes against the expected 5242880. It shows only at the finalisation.
    const UploadRun first = run({big.string()}, 4);
    ASSERT_TRUE(first.failure);
    // A search backwards from position 0 can match at the very start only, which makes this a test
    // for a prefix. The server's reply follows the brace.
    EXPECT_EQ(first.failure->rfind("Erro ao finalizar big.bin: {", 0), 0u) << *first.failure;
    EXPECT_NE(first.failure->find("Tamanho divergente. Esperado=5242880, obtido=4194304"),
              std::string::npos)
        << *first.failure;
    // The server dropped the chunks it could not trust: the next run sends them all again.
    const UploadRun second = run({big.string()}, 4);
    ASSERT_FALSE(second.failure) << *second.failure;
    EXPECT_TRUE(second.logged("Upload novo. Nenhum chunk encontrado no servidor."));
    EXPECT_EQ(read_file(record_of(big)["saved_path"].get<std::string>()), read_file(big));
}

TEST_F(UploaderTest, AFileAlreadyOnTheServerIsNeitherSentNorFiledAgain) {
    const fs::path a = make_file("a.bin", 2 * MIB + 100, 7);
    const fs::path b = make_file("b.bin", 100, 8);
    // a.bin finalised by a run whose reply was lost: the journal never heard of it.
    for (int i = 0; i < 3; ++i) seed_chunk(a, MIB, i);
    // Finalises by hand, past the uploader and so past journal_. The server has the file and its
    // saved path, the client has no record of either.
    HttpSession session;
    const HttpReply done =
        session.post_form(server_.url() + "/finalize_upload", {{"upload_id", id_of(a)}},
                          {{"X-API-Token", server_.token()}}, HttpLimits{});
    ASSERT_EQ(done.status, 200) << done.body;
    const std::string saved = Json::parse(done.body)["saved_path"];

    const UploadRun r = run({a.string(), b.string()});
    ASSERT_FALSE(r.failure) << *r.failure;
    EXPECT_TRUE(r.logged("Arquivo ja estava no servidor: a.bin"));
    EXPECT_TRUE(r.logged("Salvo em: " + saved));
    EXPECT_FALSE(r.logged("a.bin: finalizando upload no servidor..."));
    EXPECT_EQ(r.count_containing("a.bin: chunk"), 0u);
    EXPECT_TRUE(r.logged("Upload concluido: b.bin"));
    EXPECT_EQ(record_of(a)["status"], "concluido");
    EXPECT_EQ(record_of(a)["saved_path"], saved);
    // The bytes of a.bin were not sent in this run but still count as done; otherwise the bar
    // would end far short, as b.bin has just 100 bytes.
    EXPECT_EQ(r.overall.back().pct, 100.0);
    const auto server_log = server_.take_log();
    // No line of the server's log names a.bin: it received no chunk of it and did not file it a
    // second time.
    EXPECT_EQ(
        std::count_if(server_log.begin(), server_log.end(),
                      [](const std::string& l) { return l.find("a.bin") != std::string::npos; }),
        0);

    // Moved away by the operator: the ID is new again, and the file is sent and filed anew.
    fs::rename(saved, work_ / "moved.bin");
    // The source is unchanged and so is its ID. What differs is that the saved file is gone, which
    // is enough for the server to treat the upload as new.
    const UploadRun again = run({a.string()});
    ASSERT_FALSE(again.failure) << *again.failure;
    EXPECT_TRUE(again.logged("Upload novo. Nenhum chunk encontrado no servidor."));
    EXPECT_EQ(again.count_containing("a.bin: chunk"), 3u);
    EXPECT_EQ(read_file(record_of(a)["saved_path"].get<std::string>()), read_file(a));
}

// Over a queue with a resumed file, an empty one and files of unlike sizes, the overall bar
// never steps back, whatever phase each file is in.
TEST_F(UploaderTest, OverallBarOnlyMovesForward) {
    // With b.bin's first two chunks already there, the queue mixes bytes sent, bytes found on the
    // server and a file that adds no bytes at all.
    const fs::path a = make_file("a.bin", 2 * MIB, 1);
    const fs::path b = make_file("b.bin", 7 * MIB + 3, 2);
    const fs::path c = make_file("c.bin", 0, 3);
    const fs::path d = make_file("d.bin", MIB / 3, 4);
    seed_chunk(b, MIB, 0);
    seed_chunk(b, MIB, 1);
    const UploadRun r = run({a.string(), b.string(), c.string(), d.string()});
    ASSERT_FALSE(r.failure) << *r.failure;
    ASSERT_FALSE(r.overall.empty());
    // Equal neighbours are allowed: a report may repeat the figure before it, as the empty file
    // adds nothing to the total.
    for (size_t i = 1; i < r.overall.size(); ++i) {
        EXPECT_GE(r.overall[i].pct, r.overall[i - 1].pct)
            << i << ": " << r.overall[i - 1].text << " -> " << r.overall[i].text;
    }
    EXPECT_EQ(r.overall.back().pct, 100);
    // While the first file is hashed the bar stays within that file's digest share.
    const double total = 9.0 * MIB + 3 + MIB / 3;
    // The limit is 15 % of 2 MiB out of about 9.33 MiB, or roughly 3.2 %. The small margin absorbs
    // rounding in the division.
    for (const BarFigure& p : r.overall) {
        if (p.text != "Geral: preparando 1/4") continue;
        EXPECT_LE(p.pct, 0.15 * 2 * MIB / total * 100 + 1e-9);
    }
}

TEST_F(UploaderTest, CancelWhileHashingStopsBeforeAnythingIsJournalled) {
    const fs::path a = make_file("a.bin", 2 * MIB);
    Hooks hooks;
    // Cancels at the first report, when one 512 KiB block out of four has been hashed.
    hooks.on_file_progress = [](MultiFileUploader& u, const std::string&) { u.cancel(); };
    const UploadRun r = run({a.string()}, 1, hooks);
    EXPECT_EQ(r.failure, CANCEL_MESSAGE);
    EXPECT_TRUE(r.cancelled);
    // The closing line about the cancellation is not logged at this stage, unlike in a
    // cancellation between chunks; the exception alone carries the news.
    EXPECT_EQ(r.logs, (std::vector<std::string>{SEPARATOR, "[1/1] Preparando: a.bin"}));
    // A single report shows that hashing stopped at once and did not read on through the three
    // blocks left.
    EXPECT_EQ(r.file.size(), 1u);
    EXPECT_FALSE(fs::exists(journal_file_));
}

TEST_F(UploaderTest, CancelBetweenChunksKeepsWhatWasSent) {
    const fs::path a = make_file("a.bin", 3 * MIB);
    Hooks hooks;
    hooks.on_log = [](MultiFileUploader& u, const std::string& line) {
        // The line is logged once the server has accepted the chunk, so the cancellation falls
        // between two requests.
        if (line == "a.bin: chunk 1/3 enviado") u.cancel();
    };
    const UploadRun r = run({a.string()}, 1, hooks);
    EXPECT_EQ(r.failure, CANCEL_MESSAGE);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.logs.back(), "Cancelado pelo usuario.");
    const Json rec = record_of(a);
    EXPECT_EQ(rec["status"], "enviando");
    // Journal and server agree on chunk 0 as the one that arrived, and the status still says
    // sending. A later run has two chunks left to send.
    EXPECT_EQ(rec["last_chunk"], 0);
    EXPECT_EQ(server_status(a)->at("chunk_indexes"), Json::array({0}));
}

TEST_F(UploaderTest, CancelDuringFinalisationIsSeenOnlyAtTheNextFile) {
    const fs::path a = make_file("a.bin", 100, 1);
    const fs::path b = make_file("b.bin", 100, 2);
    Hooks hooks;
    // Sets the cancellation when the finalisation is announced. The file in hand is completed all
    // the same, and the request is noticed when the next file is due.
    hooks.on_log = [](MultiFileUploader& u, const std::string& line) {
        if (line == "a.bin: finalizando upload no servidor...") u.cancel();
    };
    // The last file of its queue: the run ends in success.
    UploadRun r = run({a.string()}, 1, hooks);
    EXPECT_FALSE(r.failure);
    EXPECT_EQ(r.logs.back(), "Fila concluida com sucesso.");

    // With a file after it: that file is not started. (Other bytes, or a.bin would be found
    // already on the server and not finalised again.)
    make_file("a.bin", 100, 3);
    r = run({a.string(), b.string()}, 1, hooks);
    EXPECT_EQ(r.failure, CANCEL_MESSAGE);
    EXPECT_TRUE(r.logged("Upload concluido: a.bin"));
    EXPECT_EQ(r.logs.back(), "Cancelado pelo usuario.");
    EXPECT_EQ(record_of(a)["status"], "concluido");
    // The file test comes first so that the journal is loaded only if it exists. Either way b.bin
    // must have no record, which shows that it was not even prepared.
    EXPECT_FALSE(fs::exists(journal_file_) &&
                 load_json_file(journal_file_, nullptr)["uploads"].contains(id_of(b)));
}

// Replies the real server does not give, from a fake one that answers each path as told.
TEST(UploaderReplies, RepliesThatAreNotWhatTheProtocolPromises) {
    // The replies are complete HTTP responses, one for each kind of request. An empty one marks a
    // step the case should not reach, because the run fails before it.
    struct Case {
        const char* name;
        std::string status_reply;
        std::string chunk_reply;
        std::string finalize_reply;
        std::string expected_failure;  // a prefix; empty when the run must succeed
    };
    using testing::http_response;
    using testing::json_response;
    // For the status request a 404 means an upload the server does not know yet, so cases that
    // start with it get as far as sending the chunk.
    const std::string not_found = json_response(404, "Not Found", R"({"ok":false})");
    const std::string chunk_ok = json_response(200, "OK", R"({"ok":true})");
    // Size and digest of the file every case sends, "0123456789".
    const std::string final_ok =
        json_response(200, "OK",
                      R"({"ok":true,"saved_path":"/srv/f.bin","size":10,"sha256":)"
                      R"("84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882"})");
    // The cases follow the order of the requests: status, chunk, finalisation. After the status
    // step, a body that is no JSON is quoted as an invalid reply, JSON that is no object means a
    // foreign server, and an object is an error unless both its ok member and the HTTP status
    // report success: a 500 with ok true is still refused.
    const std::vector<Case> cases = {
        // Another web server: told at the first request, without its page or the parser's words.
        {"status page not json", http_response(200, "OK", "<html>oi</html>"), "", "",
         std::string(NOT_VELKARO_SERVER) + " (HTTP 200 OK, Content-Type: text/plain)"},
        {"status failure other than 404", http_response(500, "Internal Server Error", "boom"), "",
         "", "Erro HTTP 500 Internal Server Error"},
        {"status not ok", json_response(200, "OK", R"({"ok":false,"error":"x"})"), "", "",
         R"({"ok":false,"error":"x"})"},
        {"status json but no object", json_response(200, "OK", "[1,2]"), "", "",
         NOT_VELKARO_SERVER},
        {"chunk page not json", not_found,
         http_response(500, "Internal Server Error", "Internal Server Error"), "",
         "Resposta invalida no chunk 0: Internal Server Error"},
        {"chunk empty body", not_found, http_response(502, "Bad Gateway", ""), "",
         "Resposta invalida no chunk 0: "},
        {"chunk refused", not_found, json_response(400, "Bad Request", R"({"ok":false,"e":1})"), "",
         R"(Erro no chunk 0: {"ok":false,"e":1})"},
        {"chunk ok member with failure status", not_found,
         json_response(500, "Internal Server Error", R"({"ok":true})"), "",
         R"(Erro no chunk 0: {"ok":true})"},
        {"chunk json but no object", not_found, json_response(200, "OK", "[1]"), "",
         NOT_VELKARO_SERVER},
        {"finalize page not json", not_found, chunk_ok,
         http_response(502, "Bad Gateway", "<h1>Bad Gateway</h1>"),
         "Resposta invalida na finalizacao: <h1>Bad Gateway</h1>"},
        {"finalize refused", not_found, chunk_ok,
         json_response(400, "Bad Request", R"({"ok":false,"error":"Hash SHA-256 divergente"})"),
         R"(Erro ao finalizar f.bin: {"ok":false,"error":"Hash SHA-256 divergente"})"},
        {"finalize ok", not_found, chunk_ok, final_ok, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer fake([&](const FakeRequest& request) -> std::optional<std::string> {
            if (request.path() == "/upload_status") return c.status_reply;
            // As a server of the first protocol answers a path it does not have.
            if (request.path() == "/upload_result")
                return http_response(404, "Not Found", "Not Found");
            if (request.path() == "/upload_chunk") return c.chunk_reply;
            return c.finalize_reply;
        });
        // A folder and a journal of its own for each case, so no record of an earlier one can
        // influence the next.
        TempDir dir;
        write_file(dir / "f.bin", "0123456789");
        ClientStateManager journal(dir / "client_upload_state.json");
        const UploadRun r = run_upload(fake.url(), "t", 1, journal, {(dir / "f.bin").string()});
        // The empty text needs this branch of its own: as a prefix it would match any failure and
        // let a broken run pass.
        if (c.expected_failure.empty()) {
            EXPECT_FALSE(r.failure) << *r.failure;
        } else {
            ASSERT_TRUE(r.failure);
            EXPECT_EQ(r.failure->rfind(c.expected_failure, 0), 0u) << *r.failure;
        }
    }
}

TEST(UploaderReplies, FinalisationReplyWithMissingOrOddMembers) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> last_logs;
        std::string journal_saved_path;
    };
    // A finalisation that says ok counts as done even if its details are lacking. Missing or null
    // text is shown as empty and a missing size as 0, while a size of the wrong type is shown as
    // the JSON it came as, quotes included.
    const std::vector<Case> cases = {
        {"lacking every member",
         R"({"ok":true})",
         {"Upload concluido: f.bin", "Salvo em: ", "Tamanho final: 0.00 B", "SHA-256 final: "},
         ""},
        {"size that is no whole number",
         R"({"ok":true,"saved_path":"/s/f.bin","size":"dez",)"
         R"("sha256":null})",
         {"Upload concluido: f.bin", "Salvo em: /s/f.bin", "Tamanho final: \"dez\"",
          "SHA-256 final: "},
         "/s/f.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Accepts the upload as new and the chunk as sent; any other path gets the body under
        // test.
        FakeHttpServer fake([&](const FakeRequest& request) -> std::optional<std::string> {
            if (request.path() == "/upload_status") {
                return testing::json_response(404, "Not Found", R"({"ok":false})");
            }
            if (request.path() == "/upload_chunk") {
                return testing::json_response(200, "OK", R"({"ok":true})");
            }
            return testing::json_response(200, "OK", c.body);
        });
        TempDir dir;
        write_file(dir / "f.bin", "0123456789");
        ClientStateManager journal(dir / "client_upload_state.json");
        const UploadRun r = run_upload(fake.url(), "t", 1, journal, {(dir / "f.bin").string()});
        ASSERT_FALSE(r.failure) << *r.failure;
        ASSERT_GE(r.logs.size(), 6u);
        // The last six lines are the four about the finished file, then the separator and the
        // closing line of the queue, which are left out here. The check above makes sure that six
        // exist.
        EXPECT_EQ(std::vector<std::string>(r.logs.end() - 6, r.logs.end() - 2), c.last_logs);
        // The journal is new and one file was sent, so the first record is the right one and its
        // ID need not be worked out.
        const Json record = journal.snapshot()["uploads"].begin().value();
        EXPECT_EQ(record["status"], "concluido");
        EXPECT_EQ(record["saved_path"], c.journal_saved_path);
    }
}

// Pause mid-queue, then a new run of the same queue: every file filed once and byte for byte, no
// chunk sent twice, no file read through twice for its digest. Run one after another and with
// several transfers at once.
TEST_F(UploaderTest, PauseThenContinueSendsNothingTwiceAndHashesNothingTwice) {
    for (const int parallel : {1, 3}) {
        SCOPED_TRACE("parallel " + std::to_string(parallel));
        // Both rounds share the fixture's server and journal. The tag in the name and the seeds
        // (10 to 12, then 30 to 32) give each round files of its own, or the second would find its
        // uploads already filed.
        const std::string tag = std::to_string(parallel);
        std::vector<std::string> files;
        for (unsigned i = 0; i < 3; ++i)
            files.push_back(make_file("p" + tag + "_" + std::to_string(i) + ".bin", 3 * MIB,
                                      10 * static_cast<unsigned>(parallel) + i)
                                .string());
        // Shared by the two uploaders of a round. It carries the digests from the paused run to
        // the next one, which would otherwise have to read the files again.
        auto memo = std::make_shared<DigestMemo>();
        // These maps live outside run_once and add up over both runs, so a count of 1 at the end
        // means once in the two together.
        std::map<std::string, int> hashed;
        std::map<std::string, int> sent;  // "name/chunk"
        std::map<std::string, int> filed;
        std::map<std::string, std::string> saved;
        // Each run gets a new uploader, so the pause does not carry over. What the second run
        // knows comes from the server, the journal and the memo.
        const auto run_once = [&](bool pause_midway) {
            MultiFileUploader uploader(server_.url(), server_.token(), 1, journal_);
            uploader.set_parallel(parallel);
            uploader.set_digest_memo(memo);
            // The maps are written without a lock, so with three transfers at once this relies on
            // the events being delivered one at a time.
            uploader.set_event_callback([&](const TransferEvent& e) {
                const auto* h = std::get_if<event::HashStarted>(&e);
                // The event also comes for a file whose digest is already known, and then nothing
                // is read. Only the others count as a pass over the file.
                if (h != nullptr && !h->digest_known) ++hashed[h->file.name];
                if (const auto* c = std::get_if<event::ChunkSent>(&e)) {
                    ++sent[c->file.name + "/" + std::to_string(c->chunk_index)];
                    // Files are numbered from 1, so this pauses at a chunk of the last one. Run
                    // one after another, two files are filed by then and the third has its first
                    // chunk on the server.
                    if (pause_midway && c->file.index == 3) uploader.pause();
                }
                if (const auto* f = std::get_if<event::FileFinalised>(&e)) {
                    ++filed[f->file.name];
                    saved[f->file.name] = f->saved_path;
                }
            });
            return run_queue(uploader, files);
        };
        const RunOutcome first = run_once(true);
        EXPECT_EQ(first.kind, RunOutcome::Kind::paused) << first.message;
        EXPECT_EQ(first.closing_line(), "Upload pausado pelo usuario.");
        // The pause has to leave at least one file unfiled, or the second run would have nothing
        // to continue and the counts below would prove nothing.
        EXPECT_LT(filed.size(), files.size());
        const RunOutcome second = run_once(false);
        EXPECT_EQ(second.kind, RunOutcome::Kind::success) << second.message;
        for (const std::string& path : files) {
            const std::string name = fs::path(path).filename().string();
            // A name that was not seen is created with a count of 0 by the lookup, so a file
            // skipped in both runs fails here just as one handled twice does.
            EXPECT_EQ(hashed[name], 1) << name;
            EXPECT_EQ(filed[name], 1) << name;
            for (int chunk = 0; chunk < 3; ++chunk)
                EXPECT_EQ(sent[name + "/" + std::to_string(chunk)], 1) << name << " " << chunk;
            EXPECT_EQ(read_file(saved[name]), read_file(path)) << name;
        }
    }
}

// A file changed since its digest was taken is read through again.
TEST_F(UploaderTest, ADigestIsReusedOnlyWhileTheFileIsUnchanged) {
    const fs::path a = make_file("memo.bin", 1000, 3);
    DigestMemo memo;
    EXPECT_FALSE(memo.find(a));
    memo.keep(a, compute_sha256(a));
    EXPECT_EQ(memo.find(a), compute_sha256(a));
    // The seed is the same but the file is one byte longer, so the change does not rest on the
    // time stamp alone, which a quick rewrite might leave as it was.
    write_file(a, testing::pattern_bytes(1001, 3));
    EXPECT_FALSE(memo.find(a));
}

}  // namespace
}  // namespace velkaro
