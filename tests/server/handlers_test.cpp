/*
 * Drives the upload server over HTTP and checks three things for each behaviour: the reply, the
 * files left on disk and the log lines. An upload goes through the same stages throughout: chunk
 * posts fill a folder under temp/ with meta.json and numbered .part files, and a finalise request
 * joins these into one file in the day's final folder. Several tests edit temp/ by hand between
 * requests to reach states a client cannot produce. Taking the log also empties it, so tests that
 * provoke failures take it first to drop the lines of the setup chunks. The last part covers
 * bodies cut short and requests racing from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <regex>
#include <set>
#include <thread>

#include "common/clock.h"
#include "common/format.h"
#include "common/sha256.h"
#include "server/server_state.h"
#include "tests/server/http_test_client.h"
#include "tests/server/server_files.h"
#include "tests/server/upload_parts.h"
#include "tests/support/test_server.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the test helpers

// The helpers read the server's folders directly, so a test can compare what a reply claims with
// what is really on disk.
class Handlers : public ::testing::Test, public testing::Served {
  protected:
    fs::path temp() const { return server.base_dir() / "temp"; }

    // For replies that are not the JSON error object that expect_error looks for: unknown routes,
    // wrong methods and unforeseen failures. The body is printed on a mismatch, because the status
    // alone rarely explains one.
    static void expect_plain(const HttpResult& r, long code) {
        EXPECT_EQ(r.status, code) << r.body;
        EXPECT_FALSE(r.is_json_object()) << r.body;
    }
    // Everything under temp/ (names relative to it).
    std::set<std::string> temp_entries() const {
        // Each attempt fills a new set, so names from an interrupted listing are never mixed into
        // the next one. temp/ itself must exist: a missing folder raises the same exception as an
        // entry that vanished, and the listing is then tried again.
        for (;;) {
            // The server may remove entries while they are listed: list again then.
            try {
                std::set<std::string> out;
                // The walk is recursive and reports folders as well as files, so an empty folder
                // left behind by a refused request also shows up in the comparisons.
                for (const auto& e : fs::recursive_directory_iterator(temp()))
                    out.insert(fs::relative(e.path(), temp()).string());
                return out;
            } catch (const fs::filesystem_error&) {
            }
        }
    }
};

TEST_F(Handlers, HealthNeedsNoToken) {
    // No token at all and a wrong one must both get the full reply, so the route cannot be
    // depending on the token in either form.
    for (std::optional<std::string> token :
         {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
        http.set_token(token);
        const HttpResult r = http.get("/health");
        ASSERT_EQ(r.status, 200);
        const Json j = r.json();
        EXPECT_EQ(j["ok"], true);
        EXPECT_EQ(j["status"], "online");
        // The time is given without a zone; its fraction is either absent or exactly six digits
        // long.
        EXPECT_TRUE(
            std::regex_match(j["server_time"].get<std::string>(),
                             std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)")));
    }
    // A wrong token sent here is not a refusal, so it must not write the line that the upload
    // routes write for one.
    EXPECT_TRUE(server.take_log().empty());
}

TEST_F(Handlers, TokenIsRequiredExactly) {
    const Upload u{"id1", "a.bin", "abc", 2};
    // Near misses of the right token: absent, empty, other case, one character too many and one
    // too few. They rule out a comparison that ignores case, trims, or stops at the shorter
    // length. Five values times three requests give the fifteen refusals counted below.
    for (std::optional<std::string> token :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("TEST-TOKEN"), std::optional<std::string>("test-token "),
          std::optional<std::string>("test-toke")}) {
        http.set_token(token);
        // This request goes first, which is why the single log line names GET /upload_status and
        // not one of the two posts.
        expect_error(status("id1"), 401, "Nao autorizado");
        expect_error(send(u, 0), 401, "Nao autorizado");
        expect_error(finalize("id1"), 401, "Nao autorizado");
    }
    EXPECT_TRUE(temp_entries().empty());
    // Fifteen refusals from one address make one line, which names the address and no token.
    const auto log = server.take_log();
    // Asserted rather than expected, since log[0] is read next and must exist.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(
        log[0].find("Requisicao recusada: token invalido | origem=127.0.0.1 | GET /upload_status"),
        std::string::npos)
        << log[0];
    // Eight-character beginnings of the values sent, so a token that was logged cut short would be
    // found too.
    for (const char* secret : {"test-tok", "TEST-TOK"})
        EXPECT_EQ(log[0].find(secret), std::string::npos) << log[0];
}

// A known path with the wrong method gives 405 and an unknown path 404; both replies come without
// the JSON error object.
TEST_F(Handlers, UnknownPathsAndMethodsGetPlainReplies) {
    expect_plain(http.get("/nope"), 404);
    expect_plain(http.post_form("/health", {}), 405);
    expect_plain(http.post_form("/upload_status", {{"upload_id", "x"}}), 405);
    expect_plain(http.get("/upload_chunk"), 405);
    expect_plain(http.get("/finalize_upload"), 405);
}

TEST_F(Handlers, StatusRefusals) {
    expect_error(http.get("/upload_status"), 400, "upload_id invalido");
    // An id made only of dots and slashes has nothing usable in it, so it is invalid (400),
    // whereas a well-formed id that was never used is merely not found (404).
    expect_error(status("../.."), 400, "upload_id invalido");
    expect_error(status("never-seen"), 404, "Upload nao encontrado");
    // A folder without meta.json is not an upload.
    fs::create_directories(temp() / "bare");
    // The folder exists, yet the answer is the same as for an unknown id: meta.json is what makes
    // an upload, not its folder.
    expect_error(status("bare"), 404, "Upload nao encontrado");
}

// Goes through the refusals of the chunk route one field at a time, starting from a valid request
// and changing only the field under test. Nothing may be written for any of them, which is checked
// once at the end for the whole series.
TEST_F(Handlers, ChunkRefusalsLeaveNothing) {
    // Ten bytes in chunks of four make three chunks (4, 4 and 2 bytes), so the valid indexes are 0
    // to 2 and the index 3 used below is the first one out of range.
    const Upload u{"id2", "a.bin", pattern_bytes(10), 4};
    const auto p = u.parts(1);
    expect_error(http.post_multipart("/upload_chunk", without(p, "upload_id")), 400,
                 "Parametros invalidos");
    expect_error(http.post_multipart("/upload_chunk", with(p, "upload_id", "$%&")), 400,
                 "Parametros invalidos");
    for (const char* field : {"total_chunks", "chunk_index", "file_size"}) {
        // None of these is a whole decimal number: letters, a fraction, an empty value and
        // hexadecimal. All three numeric fields must share one reply for them, unlike the
        // per-field messages for numbers that parse but are out of range.
        for (const char* bad : {"abc", "1.5", "", "0x1"})
            expect_error(http.post_multipart("/upload_chunk", with(p, field, bad)), 400,
                         "Parametros invalidos");
    }
    // Absent (nullptr) or out of range: each field's own refusal.
    const struct {
        const char* field;
        // nullptr means the field is left out of the request altogether, which is not the same
        // case as sending it empty: an empty value gets "Parametros invalidos" above.
        const char* value;
        const char* error;
    } out_of_range[] = {
        {"total_chunks", nullptr, "total_chunks invalido"},
        {"total_chunks", "0", "total_chunks invalido"},
        {"total_chunks", "-2", "total_chunks invalido"},
        {"chunk_index", nullptr, "chunk_index invalido"},
        {"chunk_index", "-1", "chunk_index invalido"},
        {"chunk_index", "3", "chunk_index invalido"},
    };
    for (const auto& c : out_of_range) {
        // Names the case in a failure message, since all rows fail on the same source line.
        SCOPED_TRACE(std::string(c.field) + "=" + (c.value ? c.value : "(absent)"));
        expect_error(http.post_multipart("/upload_chunk",
                                         c.value ? with(p, c.field, c.value) : without(p, c.field)),
                     400, c.error);
    }
    expect_error(http.post_multipart("/upload_chunk", without(p, "chunk")), 400,
                 "chunk nao enviado");
    // A text field named "chunk" is no file part; nor is a file part of another name.
    auto as_text = without(p, "chunk");
    as_text.push_back(Part::field("chunk", "bytes"));
    expect_error(http.post_multipart("/upload_chunk", as_text), 400, "chunk nao enviado");
    auto other = without(p, "chunk");
    other.push_back(Part::file("data", "bytes"));
    expect_error(http.post_multipart("/upload_chunk", other), 400, "chunk nao enviado");
    // The same refusals with the file part first, where the fields arrive after the bytes.
    auto file_first = with(p, "chunk_index", "9");
    // Moves the last part to the front. This relies on Upload::parts putting the file part last,
    // which another test below asserts.
    std::rotate(file_first.begin(), file_first.end() - 1, file_first.end());
    expect_error(http.post_multipart("/upload_chunk", file_first), 400, "chunk_index invalido");
    // Compares whole sets, so a failure prints the names that were left behind.
    EXPECT_EQ(temp_entries(), std::set<std::string>{});
    // Badly formed requests are not logged, in contrast to refused tokens.
    EXPECT_TRUE(server.take_log().empty());
}

TEST_F(Handlers, FullUploadOutOfOrderWithResentChunk) {
    // 10247 bytes in chunks of 4096 make 4096 + 4096 + 2055, so the last chunk is a short one. The
    // accented letter in the name tests the cleaning: it takes two bytes in UTF-8 but becomes a
    // single underscore, "relat_rio".
    const Upload u{"0123abcd", "relatório final.pdf", pattern_bytes(10 * 1024 + 7), 4096};
    ASSERT_EQ(u.total(), 3);
    // The last chunk arrives first and is then sent again; the repeat must be accepted, not
    // refused as a duplicate.
    for (int i : {2, 0, 2}) ASSERT_EQ(send(u, i).status, 200);
    HttpResult r = send(u, 1);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), Json({{"ok", true},
                              {"message", "Chunk recebido"},
                              {"upload_id", u.id},
                              {"chunk_index", 1}}));

    // The on-disk layout and meta.json's exact text.
    EXPECT_EQ(temp_entries(),
              (std::set<std::string>{u.id, u.id + "/meta.json", u.id + "/00000000.part",
                                     u.id + "/00000001.part", u.id + "/00000002.part"}));
    const std::string meta_text = read_file(temp() / u.id / "meta.json");
    const Json meta = Json::parse(meta_text);
    // Fixes key order, two-space indent and the missing final newline. Only created_at is taken
    // from the file itself, as the test cannot know the moment in advance.
    EXPECT_EQ(meta_text,
              "{\n  \"upload_id\": \"0123abcd\",\n  \"filename\": \"relat_rio final.pdf\",\n"
              "  \"total_chunks\": 3,\n  \"file_size\": 10247,\n  \"file_sha256\": \"" +
                  u.sha() + "\",\n  \"created_at\": \"" + meta["created_at"].get<std::string>() +
                  "\"\n}");
    EXPECT_EQ(read_file(temp() / u.id / "00000001.part"), u.chunk(1));

    r = status(u.id);
    ASSERT_EQ(r.status, 200);
    // The chunks arrived as 2, 0, 2, 1, yet the indexes are listed in ascending order and the
    // resent one counts once.
    EXPECT_EQ(r.json(), Json({{"ok", true},
                              {"upload_id", u.id},
                              {"meta", meta},
                              {"received_chunks", 3},
                              {"chunk_indexes", {0, 1, 2}}}));

    r = finalize(u.id);
    ASSERT_EQ(r.status, 200) << r.body;
    const fs::path saved = final_day() / "relat_rio final.pdf";
    EXPECT_EQ(r.json(), Json({{"ok", true},
                              {"message", "Upload finalizado com sucesso"},
                              {"saved_as", "relat_rio final.pdf"},
                              {"saved_path", saved.string()},
                              {"size", u.bytes.size()},
                              {"sha256", u.sha()}}));
    // The out-of-order arrival must not show in the result: the file is joined by index, not by
    // time of arrival.
    EXPECT_EQ(read_file(saved), u.bytes);
    // Only the record of the finished upload stays under temp/.
    EXPECT_EQ(temp_entries(),
              (std::set<std::string>{".finalizados", ".finalizados/" + u.id + ".json"}));
    // The folder's removal finishes off the request path; meanwhile nothing but hidden folders
    // on their way out shows in the base folder, beside the folder of upload locks, which the
    // finished upload's lock has left.
    EXPECT_TRUE(fs::is_empty(server.base_dir() / ".travas"));
    for (const auto& e : fs::directory_iterator(server.base_dir())) {
        const std::string name = e.path().filename().string();
        if (name == "temp" || name == "final" || name == ".travas") continue;
        // rfind with position 0 can match only at the very start, so this tests for a prefix.
        EXPECT_EQ(name.rfind(".removendo-", 0), 0u) << name;
        EXPECT_TRUE(e.is_directory()) << name;
    }
    // After finalising, both routes answer as they do for an id that was never used, each with its
    // own message. The record kept under temp/ does not make the upload visible again.
    expect_error(status(u.id), 404, "Upload nao encontrado");
    expect_error(finalize(u.id), 404, "Metadados nao encontrados");

    const auto log = server.take_log();
    // Four chunk posts, the resent one included, and one finalisation. The status requests add no
    // line.
    ASSERT_EQ(log.size(), 5u);
    const std::string stamp = R"(\[\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}\] )";
    for (int i = 0; i < 4; ++i) {
        // The log counts parts from one, so the indexes sent, 2, 0, 2, 1, read as 3, 1, 3, 2.
        const int part = std::vector<int>{3, 1, 3, 2}[i];
        EXPECT_TRUE(std::regex_match(log[i], std::regex(stamp +
                                                        "Chunk recebido \\| upload_id=0123abcd \\| "
                                                        "arquivo=relat_rio final.pdf \\| parte=" +
                                                        std::to_string(part) + "/3")))
            << log[i];
    }
    // The stamp "[dd/mm/yyyy hh:mm:ss] " is 22 characters long: 19 for date, space and time, two
    // brackets and a space. Plain comparison is used here because the path could hold characters
    // that mean something in a regex.
    EXPECT_EQ(log[4].substr(22), "Upload finalizado | arquivo=relat_rio final.pdf | tamanho=" +
                                     format_bytes(10247) + " | caminho=" + saved.string());
    for (const auto& line : log) EXPECT_EQ(line.find(server.token()), std::string::npos);
}

TEST_F(Handlers, FieldsAfterTheFilePartAndEmptyFile) {
    // An empty file still travels as one chunk of zero bytes; without it there would be no
    // meta.json to finalise.
    Upload u{"late-fields", "empty.txt", "", 4};
    auto parts = u.parts(0);
    std::rotate(parts.begin(), parts.end() - 1, parts.end());  // the file part first
    ASSERT_EQ(parts.front().name, "chunk");
    ASSERT_EQ(http.post_multipart("/upload_chunk", parts).status, 200);
    EXPECT_EQ(temp_entries(),
              (std::set<std::string>{u.id, u.id + "/meta.json", u.id + "/00000000.part"}));
    const HttpResult r = finalize(u.id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["size"], 0);
    // The digest of no bytes at all is still computed and returned, as for any other file.
    EXPECT_EQ(r.json()["sha256"], sha256_hex(""));
    EXPECT_EQ(fs::file_size(final_day() / "empty.txt"), 0u);
}

// The upload_id may come as a multipart field as well as in a form-encoded body. 100 bytes at 64
// per chunk also makes the joined file span two chunks.
TEST_F(Handlers, FinalizeAcceptsAMultipartBody) {
    const Upload u{"multi", "m.bin", pattern_bytes(100), 64};
    for (int i = 0; i < u.total(); ++i) ASSERT_EQ(send(u, i).status, 200);
    const HttpResult r = http.post_multipart("/finalize_upload", {Part::field("upload_id", u.id)});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(read_file(final_day() / "m.bin"), u.bytes);
}

// The first chunk to arrive fixes the upload's name, chunk count and digest; later chunks must
// repeat them or get 409. Checked with the fields before the bytes and after them.
TEST_F(Handlers, ConflictingMetadataIsRefused) {
    const Upload u{"conflict", "c.bin", pattern_bytes(100), 40};
    ASSERT_EQ(send(u, 0).status, 200);
    const auto p = u.parts(1);
    expect_error(http.post_multipart("/upload_chunk", with(p, "filename", "d.bin")), 409,
                 "upload_id ja existe com metadados diferentes");
    // The index is 1 so that it stays valid for a total of 2; otherwise the range check could
    // answer with 400 before the metadata is compared.
    expect_error(http.post_multipart("/upload_chunk",
                                     with(with(p, "total_chunks", "2"), "chunk_index", "1")),
                 409, "upload_id ja existe com metadados diferentes");
    expect_error(http.post_multipart("/upload_chunk", with(p, "file_sha256", std::string(64, 'a'))),
                 409, "upload_id ja existe com metadados diferentes");
    // The size takes no part (as long as the chunk fits it); a cleaned name equal to the stored
    // one matches.
    EXPECT_EQ(http.post_multipart("/upload_chunk", with(p, "file_size", "120")).status, 200);
    // Surrounding spaces, including the ideographic space U+3000, are stripped before the
    // comparison, so this name equals the stored "c.bin".
    EXPECT_EQ(http.post_multipart("/upload_chunk", with(p, "filename", "  c.bin\u3000")).status,
              200);
    // Here the bytes arrive before the server can see the conflicting name, so the refusal also
    // has to discard what it has already received: chunk 2 must be missing from the indexes below.
    auto file_first = with(u.parts(2), "filename", "x.bin");
    std::rotate(file_first.begin(), file_first.end() - 1, file_first.end());
    expect_error(http.post_multipart("/upload_chunk", file_first), 409,
                 "upload_id ja existe com metadados diferentes");
    EXPECT_EQ(status(u.id).json()["chunk_indexes"], Json({0, 1}));
    // The accepted chunk that announced 120 did not rewrite the metadata; the size sent by the
    // first chunk stays.
    EXPECT_EQ(Json::parse(read_file(temp() / u.id / "meta.json"))["file_size"], 100);
}

// A meta.json that does not parse is treated as an empty object. Each route then reacts in its own
// way: status still lists the chunks, a new chunk finds that nothing matches and gets 409, and
// finalising has no metadata to work with.
TEST_F(Handlers, UnreadableMetaReadsAsEmpty) {
    const Upload u{"broken", "b.bin", pattern_bytes(100), 40};
    ASSERT_EQ(send(u, 0).status, 200);
    write_file(temp() / u.id / "meta.json", "{not json");
    HttpResult r = status(u.id);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["meta"], Json::object());
    EXPECT_EQ(r.json()["chunk_indexes"], Json({0}));
    expect_error(send(u, 1), 409, "upload_id ja existe com metadados diferentes");
    expect_error(finalize(u.id), 500, "Metadados invalidos");
    EXPECT_TRUE(server.take_log().size() == 1);  // the first chunk only
}

// Here the file is valid JSON, but not an object or with values of the wrong type. Unlike text
// that does not parse, this ends in a plain 500 instead of a JSON error.
TEST_F(Handlers, MetaOfTheWrongShapeIsAnUnforeseenFailure) {
    const Upload u{"shape", "s.bin", pattern_bytes(100), 40};
    ASSERT_EQ(send(u, 0).status, 200);
    // Drops the line of the setup chunk, so that the empty log expected at the end speaks for the
    // failures alone.
    server.take_log();
    write_file(temp() / u.id / "meta.json", "[1, 2]");
    expect_plain(send(u, 1), 500);
    expect_plain(finalize(u.id), 500);
    // Status hands the parsed value on without looking inside it, so the array comes back as it
    // is.
    EXPECT_EQ(status(u.id).json()["meta"], Json({1, 2}));
    write_file(temp() / u.id / "meta.json", R"({"filename": "s.bin", "total_chunks": "many"})");
    expect_plain(send(u, 1), 500);
    expect_plain(finalize(u.id), 500);
    write_file(temp() / u.id / "meta.json", R"({"filename": 5, "total_chunks": 3})");
    expect_plain(finalize(u.id), 500);
    EXPECT_TRUE(server.take_log().empty());
    // The server goes on serving.
    EXPECT_EQ(http.get("/health").status, 200);
    // The day's folder may or may not have been created by the failed attempts; what counts is
    // that no file was put in it.
    EXPECT_FALSE(fs::exists(final_day()) && !fs::is_empty(final_day()));
}

TEST_F(Handlers, FinalizeRefusals) {
    expect_error(http.post_form("/finalize_upload", {}), 400, "upload_id invalido");
    expect_error(finalize("!!"), 400, "upload_id invalido");
    expect_error(finalize("nothing"), 404, "Metadados nao encontrados");
    // Written by hand, since the chunk route refuses a total of 0 and such metadata could not come
    // from a request.
    write_file(temp() / "zero" / "meta.json", R"({"filename": "z.bin", "total_chunks": 0})");
    expect_error(finalize("zero"), 500, "Metadados invalidos");
    write_file(temp() / "none" / "meta.json", R"({})");
    expect_error(finalize("none"), 500, "Metadados invalidos");
}

// Two kinds of failure with opposite outcomes. A missing chunk leaves the upload open, because the
// client can still send it. A wrong size or digest does not tell which chunk is bad, so the whole
// upload is dropped and must start over.
TEST_F(Handlers, FailedFinalisationsKeepTheUploadOpenUntilItsChunksCannotBeTrusted) {
    const Upload u{"keep", "k.bin", pattern_bytes(300), 100};
    ASSERT_EQ(send(u, 0).status, 200);
    ASSERT_EQ(send(u, 2).status, 200);
    // Run twice to show that a failed attempt changes nothing: the second gets the same answer,
    // with both chunks still there.
    for (int attempt = 0; attempt < 2; ++attempt)
        expect_error(finalize(u.id), 400, "Chunk ausente: 1");
    EXPECT_EQ(status(u.id).json()["received_chunks"], 2);

    // Chunks that do not add up to what was announced (a chunk torn by a power loss looks like
    // this): refused, and all of them go, so that the next run sends them again and succeeds.
    std::string wrong = u.chunk(1);
    // Flips one bit and keeps the length, so the size check passes and only the digest can catch
    // it.
    wrong[0] ^= 1;
    // With chunks 0 and 2 at 100 bytes each, a middle chunk of 101 bytes gives 301, and an empty
    // one gives 200. Both also change the digest, so the expected message shows that the size is
    // compared first.
    for (const auto& [chunk1, error] :
         {std::pair{u.chunk(1) + "x", std::string("Tamanho divergente. Esperado=300, obtido=301")},
          std::pair{std::string(), std::string("Tamanho divergente. Esperado=300, obtido=200")},
          std::pair{wrong, std::string("Hash SHA-256 divergente")}}) {
        SCOPED_TRACE(error);
        // Needed on every round, since the failed finalisation of the round before removed these
        // chunks too.
        for (int i : {0, 2}) ASSERT_EQ(send(u, i).status, 200);
        ASSERT_EQ(http.post_multipart("/upload_chunk", with(u.parts(1), "chunk", chunk1)).status,
                  200);
        expect_error(finalize(u.id), 400, error);
        EXPECT_TRUE(!fs::exists(final_day()) || fs::is_empty(final_day()));
        expect_error(status(u.id), 404, "Upload nao encontrado");
        expect_error(finalize(u.id), 404, "Metadados nao encontrados");
    }

    // Sent again right, it goes through.
    for (int i : {0, 1, 2}) ASSERT_EQ(send(u, i).status, 200);
    EXPECT_EQ(finalize(u.id).status, 200);
}

TEST_F(Handlers, SizeAndDigestChecksAreSkippedWhenNotAnnounced) {
    const Upload u{"skip", "skip.bin", pattern_bytes(50), 100};
    // A size of 0 and a digest of nothing but spaces count as not announced. The 50 real bytes
    // would otherwise be refused, both on arrival and when finalising.
    auto parts = with(with(u.parts(0), "file_size", "0"), "file_sha256", "   ");
    ASSERT_EQ(http.post_multipart("/upload_chunk", parts).status, 200);
    EXPECT_EQ(Json::parse(read_file(temp() / u.id / "meta.json"))["file_sha256"], "");
    EXPECT_EQ(finalize(u.id).status, 200);
}

TEST_F(Handlers, UpperCaseDigestPassesAndIsKeptAsSent) {
    const Upload u{"upper", "u.bin", pattern_bytes(50), 100};
    std::string upper = u.sha();
    // The cast matters because toupper is undefined for negative values, which a plain char may
    // hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(http.post_multipart("/upload_chunk", with(u.parts(0), "file_sha256", upper)).status,
              200);
    // The digest is compared without regard to case but stored as the client sent it; the finalise
    // reply gives the server's own lower-case form.
    EXPECT_EQ(Json::parse(read_file(temp() / u.id / "meta.json"))["file_sha256"], upper);
    const HttpResult r = finalize(u.id);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["sha256"], u.sha());
}

TEST_F(Handlers, AssemblyFailureIsReportedAndLogged) {
    const Upload u{"dirchunk", "d.bin", pattern_bytes(50), 100};
    ASSERT_EQ(send(u, 0).status, 200);
    server.take_log();
    // A chunk that cannot be read: a folder under the chunk's name.
    fs::remove(temp() / u.id / "00000000.part");
    // The file had to be removed first, as a folder cannot be created where a file of that name
    // exists. The name is still present afterwards, so this is a failed read and not an absent
    // chunk, which would give 400.
    fs::create_directories(temp() / u.id / "00000000.part");
    const HttpResult r = finalize(u.id);
    ASSERT_EQ(r.status, 500) << r.body;
    const std::string error = r.json()["error"];
    EXPECT_EQ(error.rfind("Erro interno: ", 0), 0u) << error;
    // The reply names the chunk relative to the base folder; the operator's log in full.
    const std::string base = server.base_dir().string() + "/";
    EXPECT_EQ(error.find(base), std::string::npos) << error;
    EXPECT_NE(error.find("temp/dirchunk/00000000.part"), std::string::npos) << error;
    const auto log = server.take_log();
    ASSERT_EQ(log.size(), 1u);
    std::string logged = log[0].substr(22);
    // Cuts the base folder out of the logged line wherever it occurs, leaving the relative form
    // used in the reply. The search resumes at the same position because erasing moves the rest of
    // the line there.
    for (size_t at = logged.find(base); at != std::string::npos; at = logged.find(base, at))
        logged.erase(at, base.size());
    // "Erro interno: " is 14 characters long; what follows it must be the same text as in the log.
    EXPECT_EQ(logged, "ERRO finalizando upload: " + error.substr(14));
    EXPECT_TRUE(!fs::exists(final_day()) || fs::is_empty(final_day()));
    // The upload survives the failure, so finalising can be tried again once the cause is gone.
    EXPECT_TRUE(fs::exists(temp() / u.id / "meta.json"));
}

TEST_F(Handlers, SameFileTwiceGetsANewName) {
    const Upload u{"twice", "report.pdf", pattern_bytes(30), 100};
    // The same upload id is used on each round, so the record of a finished upload must not block
    // a new one. The number goes before the extension, and earlier files are not overwritten.
    for (const char* expected : {"report.pdf", "report_1.pdf", "report_2.pdf"}) {
        ASSERT_EQ(send(u, 0).status, 200);
        const HttpResult r = finalize(u.id);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.json()["saved_as"], expected);
        EXPECT_EQ(read_file(final_day() / expected), u.bytes);
    }
}

TEST_F(Handlers, NamesNeverLeaveTheBaseFolder) {
    // Ids and file names are cleaned differently. The id loses its dots and slashes and becomes
    // "escape"; the name keeps its dots, but each slash becomes an underscore, giving
    // ".._.._.._etc_evil", a single name that cannot climb out of a folder.
    const Upload u{"../../escape", "../../../etc/evil", pattern_bytes(20), 100};
    ASSERT_EQ(send(u, 0).status, 200);
    EXPECT_TRUE(fs::exists(temp() / "escape" / "meta.json"));
    const HttpResult r = finalize("escape");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["saved_as"], ".._.._.._etc_evil");
    EXPECT_TRUE(fs::exists(final_day() / ".._.._.._etc_evil"));
}

TEST_F(Handlers, TextFieldsArriveInPiecesAndHaveALimit) {
    // Longer than the form parser's buffer, so the value comes in several pieces.
    const Upload u{"long-field", "l.bin", pattern_bytes(10), 100};
    // 600 KiB of text, far from the length of a real digest: the chunk route stores it without
    // checking its form. A piece lost or put in the wrong order would show in the status reply.
    const std::string digest(600 * 1024, 'f');
    ASSERT_EQ(http.post_multipart("/upload_chunk", with(u.parts(0), "file_sha256", digest)).status,
              200);
    EXPECT_EQ(status(u.id).json()["meta"]["file_sha256"], digest);
    // Text beyond what a request may carry is refused before anything is stored.
    const Upload v{"too-long", "t.bin", pattern_bytes(10), 100};
    expect_error(http.post_multipart("/upload_chunk",
                                     with(v.parts(0), "filename", std::string(2 << 20, 'n'))),
                 413, "Campos de texto grandes demais");
    EXPECT_FALSE(fs::exists(temp() / v.id));
}

TEST_F(Handlers, FirstValueOfARepeatedFieldCounts) {
    const Upload u{"repeat", "first.bin", pattern_bytes(10), 100};
    auto parts = u.parts(0);
    // Inserted just before the file part, so it comes after the original filename, while the
    // second chunk part goes to the very end. For text and file parts alike, the later one must be
    // ignored.
    parts.insert(parts.end() - 1, Part::field("filename", "second.bin"));
    parts.push_back(Part::file("chunk", "other bytes"));
    ASSERT_EQ(http.post_multipart("/upload_chunk", parts).status, 200);
    const HttpResult r = finalize(u.id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["saved_as"], "first.bin");
    EXPECT_EQ(read_file(final_day() / "first.bin"), u.bytes);
}

// ---- bodies that do not arrive whole ----

TEST_F(Handlers, BodyWithoutClosingBoundaryStoresNothing) {
    const Upload u{"cut", "cut.bin", pattern_bytes(5000), 10000};
    // In one order the server knows all the fields before the bytes begin, in the other only
    // afterwards; neither may leave anything behind.
    for (bool file_first : {false, true}) {
        auto parts = u.parts(0);
        if (file_first) std::rotate(parts.begin(), parts.end() - 1, parts.end());
        // The last argument leaves out the closing line. The head still announces this shorter
        // body's exact size, so the server receives everything it was promised, and only the
        // missing end marks the body as incomplete.
        const std::string body = testing::multipart_body(parts, "XyZzY", false);
        RawConnection c(server.port());
        c.send_all(testing::post_head("/upload_chunk", server.token(), "XyZzY", body.size()) +
                   body);
        const std::string reply = c.read_some();
        EXPECT_EQ(RawConnection::status_of(reply), 400) << reply;
        EXPECT_EQ(temp_entries(), std::set<std::string>{});
    }
    // The same body with its closing line is stored.
    const std::string body = testing::multipart_body(u.parts(0), "XyZzY", true);
    RawConnection c(server.port());
    c.send_all(testing::post_head("/upload_chunk", server.token(), "XyZzY", body.size()) + body);
    EXPECT_EQ(RawConnection::status_of(c.read_some()), 200);
    EXPECT_EQ(read_file(temp() / u.id / "00000000.part"), u.bytes);
    // Only the complete body is logged; the two refused ones add nothing.
    EXPECT_EQ(server.take_log().size(), 1u);
}

TEST_F(Handlers, ClientGoneMidChunkLeavesNoPart) {
    const Upload existing{"gone", "g.bin", pattern_bytes(3 << 20), 1 << 20};
    ASSERT_EQ(send(existing, 0).status, 200);  // an open upload: the next chunk streams in place
    // The open upload's folder, meta.json and first chunk. Each interrupted request must bring
    // temp/ back to exactly this, neither leaving something new nor taking away what was already
    // stored.
    const std::set<std::string> before = temp_entries();
    // One upload already has its folder, the other would need a new one. With both part orders
    // this makes four interrupted requests.
    for (const Upload& u :
         {existing, Upload{"gone-new", "n.bin", pattern_bytes(3 << 20), 1 << 20}}) {
        for (bool file_first : {false, true}) {
            auto parts = u.parts(1);
            if (file_first) std::rotate(parts.begin(), parts.end() - 1, parts.end());
            const std::string body = testing::multipart_body(parts, "BoUnD", true);
            RawConnection c(server.port());
            // The head announces the full size but only half the body follows, so the server keeps
            // waiting for the rest.
            c.send_all(testing::post_head("/upload_chunk", server.token(), "BoUnD", body.size()) +
                       body.substr(0, body.size() / 2));
            // The half-written file exists while the request is open...
            ASSERT_TRUE(eventually([&] {
                // Either marker counts as the half-written file; the test does not tie a name to a
                // case.
                for (const auto& name : temp_entries())
                    if (name.find(".uploading") != std::string::npos ||
                        name.find(".chunk-") != std::string::npos)
                        return true;
                return false;
            }));
            // Closed only once the file has been seen. Otherwise the check that follows could pass
            // simply because the server had not written anything yet.
            c.close();
            // ...and is gone, with any folder the request made, once the client is.
            EXPECT_TRUE(eventually([&] { return temp_entries() == before; }));
        }
    }
    EXPECT_EQ(status(existing.id).json()["chunk_indexes"], Json({0}));
    EXPECT_EQ(server.take_log().size(), 1u);
}

TEST_F(Handlers, RefusedTokenReadsTheBodyThenAnswers) {
    // 4 MiB in one chunk, as the chunk size is 8 MiB: large enough that the body is still arriving
    // when the token can already be judged.
    const Upload u{"big", "b.bin", pattern_bytes(4 << 20), 8 << 20};
    http.set_token("wrong");
    expect_error(send(u, 0), 401, "Nao autorizado");
    EXPECT_TRUE(temp_entries().empty());
    // The connection stays usable after the refused body.
    http.set_token(server.token());
    EXPECT_EQ(send(u, 0).status, 200);
}

// ---- requests at the same time ----

TEST_F(Handlers, ManyFirstChunksOfOneNewUploadAtOnce) {
    constexpr int chunks = 8;
    // Each round uses a new id, because only the first chunks of an upload race to create its
    // folder and metadata.
    for (int round = 0; round < 5; ++round) {
        const Upload u{"race" + std::to_string(round), "r.bin",
                       pattern_bytes(chunks * 1000, round + 1), 1000};
        u.sha();  // its digest is cached on first use: not from eight threads at once
        std::barrier start(chunks);
        // Each thread writes only its own element, and the values are read after the joins, so no
        // lock is needed.
        std::vector<long> codes(chunks);
        std::vector<std::thread> senders;
        for (int i = 0; i < chunks; ++i) {
            senders.emplace_back([&, i] {
                HttpClient client(server.url(), server.token());
                // Holds every thread until all eight have a client ready, so that the requests
                // really overlap.
                start.arrive_and_wait();
                codes[i] = client.post_multipart("/upload_chunk", u.parts(i)).status;
            });
        }
        for (auto& t : senders) t.join();
        for (int i = 0; i < chunks; ++i) EXPECT_EQ(codes[i], 200) << i;
        // Parsing succeeds only if the file is whole, so this would catch metadata garbled by
        // several writers.
        const Json meta = Json::parse(read_file(temp() / u.id / "meta.json"));
        EXPECT_EQ(meta["total_chunks"], chunks);
        EXPECT_EQ(status(u.id).json()["received_chunks"], chunks);
        const HttpResult r = finalize(u.id);
        ASSERT_EQ(r.status, 200) << r.body;
    }
}

TEST_F(Handlers, SameNameFinalisationsAtOnceNeverShareAFile) {
    constexpr int uploads = 6;
    std::vector<Upload> list;
    for (int k = 0; k < uploads; ++k) {
        // A different seed for each upload gives each its own content, so a mix-up between two
        // files cannot go unnoticed.
        list.push_back(
            Upload{"same" + std::to_string(k), "same.dat", pattern_bytes(300000, k + 7), 100000});
        for (int i = 0; i < list.back().total(); ++i) ASSERT_EQ(send(list.back(), i).status, 200);
    }
    std::barrier start(uploads);
    std::vector<HttpResult> results(uploads);
    std::vector<std::thread> threads;
    for (int k = 0; k < uploads; ++k) {
        threads.emplace_back([&, k] {
            HttpClient client(server.url(), server.token());
            start.arrive_and_wait();
            results[k] = client.post_form("/finalize_upload", {{"upload_id", list[k].id}});
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> names;
    for (int k = 0; k < uploads; ++k) {
        ASSERT_EQ(results[k].status, 200) << results[k].body;
        const std::string saved = results[k].json()["saved_as"];
        names.insert(saved);
        // Which upload gets which name depends on timing, so the content is looked up under the
        // name its own reply reported.
        EXPECT_EQ(read_file(final_day() / saved), list[k].bytes) << saved;
    }
    // Six distinct names with no gap in the numbering: nobody shared a name, and none was used up
    // without a file.
    EXPECT_EQ(names, (std::set<std::string>{"same.dat", "same_1.dat", "same_2.dat", "same_3.dat",
                                            "same_4.dat", "same_5.dat"}));
}

}  // namespace
}  // namespace velkaro
