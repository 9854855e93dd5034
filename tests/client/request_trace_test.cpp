// SPDX-License-Identifier: GPL-3.0-or-later
// With one transfer at a time, a queue run asks the server the same things in the same order and
// reports the same texts and figures as it always has: the trace below was recorded from the
// uploader before it was rebuilt on the protocol client, and any change to it is a change of
// behaviour for operators and for servers that speak only the first protocol.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/client_state.h"
#include "client/http_session.h"
#include "client/uploader.h"
#include "common/chunk_size.h"
#include "common/failure.h"
#include "common/sha256.h"
#include "tests/client/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the test helpers

// Recorded from the uploader as it was; see the test at the end.
const std::string EXPECTED =
    R"trace(log ----------------------------------------------------------------------
log [1/2] Preparando: a.bin
file 3.0000 Calculando hash: a.bin
overall 3.0000 Geral: preparando 1/2
file 6.0000 Calculando hash: a.bin
overall 6.0000 Geral: preparando 1/2
file 9.0000 Calculando hash: a.bin
overall 9.0000 Geral: preparando 1/2
file 12.0000 Calculando hash: a.bin
overall 12.0000 Geral: preparando 1/2
file 15.0000 Calculando hash: a.bin
overall 15.0000 Geral: preparando 1/2
log Arquivo: a.bin
log Tamanho: 2.50 MB
log Hash: 6733c19cceae6df0ebc15303c726263c089297e6ffd10410b811204bacd1a752
log Upload ID: {id:a.bin}
log Chunks: 3
> GET /upload_status?upload_id={id:a.bin}
log Retomando upload. Chunks ja no servidor: 1/3
> POST /upload_chunk chunk_index=0 total_chunks=3
file 40.0000 a.bin: enviado 1/3
overall 49.0000 Geral: 1/2 arquivos
log a.bin: chunk 1/3 enviado
file 80.0000 a.bin: retomado 2/3
overall 83.0000 Geral: 1/2 arquivos
> POST /upload_chunk chunk_index=2 total_chunks=3
file 100.0000 a.bin: enviado 3/3
overall 100.0000 Geral: 1/2 arquivos
log a.bin: chunk 3/3 enviado
file 99.0000 a.bin: finalizando no servidor...
log a.bin: finalizando upload no servidor...
> POST /finalize_upload upload_id={id:a.bin}
file 100.0000 a.bin: concluido
overall 100.0000 Geral: 1/2 arquivos concluidos
log Upload concluido: a.bin
log Salvo em: {base}/final/{day}/a.bin
log Tamanho final: 2.50 MB
log SHA-256 final: 6733c19cceae6df0ebc15303c726263c089297e6ffd10410b811204bacd1a752
log ----------------------------------------------------------------------
log [2/2] Preparando: empty.bin
log Arquivo: empty.bin
log Tamanho: 0.00 B
log Hash: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
log Upload ID: {id:empty.bin}
log Chunks: 1
> GET /upload_status?upload_id={id:empty.bin}
> GET /upload_result?upload_id={id:empty.bin}
log Upload novo. Nenhum chunk encontrado no servidor.
> POST /upload_chunk chunk_index=0 total_chunks=1
file 100.0000 empty.bin: enviado 1/1
overall 100.0000 Geral: 2/2 arquivos
log empty.bin: chunk 1/1 enviado
file 99.0000 empty.bin: finalizando no servidor...
log empty.bin: finalizando upload no servidor...
> POST /finalize_upload upload_id={id:empty.bin}
file 100.0000 empty.bin: concluido
overall 100.0000 Geral: 2/2 arquivos concluidos
log Upload concluido: empty.bin
log Salvo em: {base}/final/{day}/empty.bin
log Tamanho final: 0.00 B
log SHA-256 final: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
log ----------------------------------------------------------------------
log Fila concluida com sucesso.
= ok
log ----------------------------------------------------------------------
log [1/1] Preparando: empty.bin
log Arquivo: empty.bin
log Tamanho: 0.00 B
log Hash: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
log Upload ID: {id:empty.bin}
log Chunks: 1
> GET /upload_status?upload_id={id:empty.bin}
> GET /upload_result?upload_id={id:empty.bin}
file 100.0000 empty.bin: concluido
overall 100.0000 Geral: 1/1 arquivos concluidos
log Arquivo ja estava no servidor: empty.bin
log Salvo em: {base}/final/{day}/empty.bin
log ----------------------------------------------------------------------
log Fila concluida com sucesso.
= ok
log ----------------------------------------------------------------------
log [1/1] Preparando: a.bin
file 3.0000 Calculando hash: a.bin
overall 3.0000 Geral: preparando 1/1
file 6.0000 Calculando hash: a.bin
overall 6.0000 Geral: preparando 1/1
file 9.0000 Calculando hash: a.bin
overall 9.0000 Geral: preparando 1/1
file 12.0000 Calculando hash: a.bin
overall 12.0000 Geral: preparando 1/1
file 15.0000 Calculando hash: a.bin
overall 15.0000 Geral: preparando 1/1
log Arquivo: a.bin
log Tamanho: 2.50 MB
log Hash: 6733c19cceae6df0ebc15303c726263c089297e6ffd10410b811204bacd1a752
log Upload ID: {id:a.bin}
log Chunks: 3
> GET /upload_status?upload_id={id:a.bin}
= failed Erro HTTP 401 Unauthorized na consulta {url}/upload_status?upload_id={id:a.bin}
)trace";

// The one change since the recording: every run first checks the server and the token with one
// request, so the run with the wrong token ends there, before its file is read.
std::string expected_now() {
    // Held without the "> " mark so that it serves twice: with the mark it is a request line of
    // the trace, and cut by the five characters of "GET /" it is the end of the URL in the 401
    // text.
    const std::string probe =
        "GET /upload_status?upload_id=0000000000000000000000000000000000000000";
    std::string out;
    // Lines gather here until the run's outcome is known, because the outcome decides whether they
    // are kept and the probe has to stand in front of them.
    std::string run;
    size_t from = 0;
    // Takes in lines that end in a newline, so the recording must close with one: a last line
    // without it would be left out.
    for (size_t end = EXPECTED.find('\n'); end != std::string::npos;
         from = end + 1, end = EXPECTED.find('\n', from)) {
        const std::string line = EXPECTED.substr(from, end - from);
        run += line + "\n";
        // A line starting with "= " closes a run. The recording has three of them, so the probe is
        // put in three times.
        if (line.rfind("= ", 0) != 0) continue;
        if (line.rfind("= failed Erro HTTP 401", 0) == 0) {
            // Replaces all the lines gathered for this run, its hash progress included, since the
            // refusal now comes from the probe and not from the query for a.bin.
            run = "= failed Erro HTTP 401 Unauthorized na consulta {url}/" + probe.substr(5) + "\n";
        }
        out += "> " + probe + "\n" + run;
        run.clear();
    }
    return out;
}

// Replaces from left to right and resumes after the inserted text, so a replacement that contains
// the search text is not matched again: "a" to "aa" turns "aba" into "aabaa" and ends.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // An empty search text is found at every position, so without this return the loop would go on
    // inserting.
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The value of a multipart text field, as the server reads it.
std::string form_field(const std::string& body, const std::string& name) {
    // Matches just a part whose name is directly followed by the blank line. A part with a
    // filename or a further header after its name is not found.
    const std::string marker = "name=\"" + name + "\"\r\n\r\n";
    const size_t at = body.find(marker);
    // A missing field shows as "?" in the trace, so the comparison fails with a readable line
    // instead of an exception.
    if (at == std::string::npos) return "?";
    const size_t from = at + marker.size();
    // The value ends at the next line break. If there is none, the count is far too large and
    // substr cuts it to the rest of the body.
    return body.substr(from, body.find("\r\n", from) - from);
}

// The uploader talks to proxy_, which notes each request and passes it on to server_. The requests
// and the uploader's own texts go into one list, so their order relative to each other is tested
// too.
class RequestTraceTest : public ::testing::Test {
  protected:
    RequestTraceTest()
        : proxy_([this](const FakeRequest& request) -> std::optional<std::string> {
              std::string line = request.method + " " + request.target;
              if (request.path() == "/upload_chunk") {
                  // A chunk's body is multipart with file bytes in it, so just the two numbers
                  // that identify the chunk are noted. Other POST bodies are noted whole.
                  line += " chunk_index=" + form_field(request.body, "chunk_index") +
                          " total_chunks=" + form_field(request.body, "total_chunks");
              } else if (request.method == "POST") {
                  line += " " + request.body;
              }
              {
                  // The lock covers just the append and is released before forwarding, so add()
                  // need not wait for the server's reply. Noting the request first also puts it
                  // ahead of the texts its reply leads to.
                  std::lock_guard<std::mutex> guard(mutex_);
                  trace_.push_back("> " + line);
              }
              return testing::forward_to(server_.port(), request);
          }) {}

    fs::path make_file(const std::string& name, size_t size, unsigned seed) {
        const fs::path path = work_ / name;
        testing::write_file(path, testing::pattern_bytes(size, seed));
        // The ID depends on the path, which lies in a temporary folder, and so differs from run to
        // run. It is paired here with the name that text() puts in its place, such as {id:a.bin}.
        names_.push_back({stable_upload_id(path, compute_sha256(path)), "{id:" + name + "}"});
        return path;
    }

    void add(const std::string& line) {
        // The same mutex as in the proxy's handler, because requests and texts end up in the same
        // list.
        std::lock_guard<std::mutex> guard(mutex_);
        trace_.push_back(line);
    }

    // Appends one whole queue run to the trace. The three runs of the test share journal_ and
    // server_, so what an earlier run left behind is seen by the later ones.
    void run(const std::string& token, const std::vector<std::string>& files) {
        char pct[32];
        // The 1 is the number of transfers at a time. With more, the order of requests and texts
        // could vary and no fixed trace would match.
        MultiFileUploader uploader(
            proxy_.url(), token, 1, journal_, [&](const std::string& msg) { add("log " + msg); },
            [&](const Progress& p) {
                std::snprintf(pct, sizeof pct, "%.4f", p.pct);
                add(std::string("file ") + pct + " " + progress_text(p));
            },
            [&](const Progress& p) {
                std::snprintf(pct, sizeof pct, "%.4f", p.pct);
                add(std::string("overall ") + pct + " " + progress_text(p));
            });
        // Each way out adds one line starting with "= ", the mark by which expected_now() tells
        // where a run ends. Exceptions go no further, so a failed run becomes part of the trace
        // and the next one can start.
        try {
            uploader.upload_files(files);
            add("= ok");
        } catch (const Cancelled& e) {
            add(std::string("= cancelled ") + e.what());
        } catch (const std::exception& e) {
            add(std::string("= failed ") + e.what());
        }
    }

    // The trace with what changes from run to run (port, folders, IDs) named instead.
    std::string text() {
        // Call it after run() has returned, since trace_ is read here without the mutex.
        std::string out;
        for (const std::string& line : trace_) out += line + "\n";
        out = replace_all(out, proxy_.url(), "{url}");
        // Has to come before the search for the day folder below, which looks for the text {base}
        // put in here.
        out = replace_all(out, server_.base_dir().string(), "{base}");
        for (const auto& [id, name] : names_) out = replace_all(out, id, name);
        // The day folder of the saved path.
        for (size_t at = out.find("{base}/final/"); at != std::string::npos;
             at = out.find("{base}/final/", at + 1)) {
            // "{base}/final/" is 13 characters long (6 for {base}, 7 for /final/), and the folder
            // name after it takes 10. A day folder of another width would leave a remainder or eat
            // into the file name.
            out.replace(at + 13, 10, "{day}");
        }
        return out;
    }

    // Declared before journal_, whose path is built from it: members are initialised in this
    // order.
    TempDir work_;
    TestServer server_;
    ClientStateManager journal_{work_ / "client_upload_state.json"};
    std::mutex mutex_;
    std::vector<std::string> trace_;
    std::vector<std::pair<std::string, std::string>> names_;
    // Declared last so that it is destroyed first: its handler uses server_, mutex_ and trace_,
    // which have to outlive it.
    FakeHttpServer proxy_;
};

// Chunk 1 of a.bin already on the server (resumed), an empty file (new), the empty file again
// (already filed), then a wrong token.
TEST_F(RequestTraceTest, OneTransferAtATimeKeepsItsRequestsAndTexts) {
    // 2.5 MiB gives two full chunks and one half. The first chunk is 40% of the file, and as
    // hashing ends at 15%, the overall figure is then 15 + 0.40 * 85 = 49. With the resumed chunk
    // it is 15 + 0.80 * 85 = 83.
    const fs::path a = make_file("a.bin", 2 * MIB + MIB / 2, 3);
    // No bytes at all, yet the trace shows one chunk for it, so the usual chunk and finalise
    // requests are still made.
    const fs::path empty = make_file("empty.bin", 0, 1);
    {
        HttpSession session;
        const std::string hash = compute_sha256(a);
        // Chunk index 1 covers the second MiB, from 1 MiB up to 2 MiB. Leaving index 0 out makes
        // the run send a chunk, skip one and send again.
        FilePart part{"chunk", "a.bin.part1", "application/octet-stream", a, MIB, MIB};
        // Goes straight to server_ and not through proxy_, so this preparation leaves no line in
        // the trace. The ID is computed as in make_file(), which lets the uploader find the chunk
        // as its own.
        const HttpReply reply =
            session.post_multipart(server_.url() + "/upload_chunk",
                                   {{"upload_id", stable_upload_id(a, hash)},
                                    {"filename", "a.bin"},
                                    {"total_chunks", "3"},
                                    {"chunk_index", "1"},
                                    {"file_size", std::to_string(fs::file_size(a))},
                                    {"file_sha256", hash}},
                                   part, {{"X-API-Token", server_.token()}}, HttpLimits{});
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    // The order matters: this run files empty.bin, which the second run then has to find on the
    // server without sending it.
    run(server_.token(), {a.string(), empty.string()});
    run(server_.token(), {empty.string()});
    run("wrong-token", {a.string()});

    const std::string recorded = text();
    // Prints the trace with its placeholders already in, the same text that is compared below.
    if (std::getenv("VELKARO_PRINT_TRACE")) std::fputs(recorded.c_str(), stdout);
    EXPECT_EQ(recorded, expected_now());
}

}  // namespace
}  // namespace velkaro
