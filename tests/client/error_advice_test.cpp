// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/error_advice.h"

#include <gtest/gtest.h>

#include <string>

#include "client/client_state.h"
#include "client/interrupted_uploads.h"
#include "tests/support/temp_dir.h"

namespace velkaro::testing {
namespace {

// Texts as the HTTP client, the uploader and the server give them, and the first words of the
// advice each should get.
TEST(ErrorAdvice, NamesTheLikelyCauseOfEachKindOfFailure) {
    struct Case {
        std::string technical;
        std::string advice_start;  // empty: no advice
    };
    const Case cases[] = {
        {"Couldn't connect to server", "Conexao recusada: "},
        {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused",
         "Conexao recusada: "},
        {"Could not resolve host: servidor.invalido", "Servidor inacessivel: "},
        {"Failed to connect to 10.0.0.1 port 8000 after 3 ms: No route to host",
         "Servidor inacessivel: "},
        {"No route to host", "Servidor inacessivel: "},
        {"SSL certificate problem: self-signed certificate", "Certificado nao confiavel: "},
        {"SSL: public key does not match pinned public key", "Certificado nao confiavel: "},
        {"Erro HTTP 401 \"Unauthorized\" na consulta http://h/upload_status?upload_id=ab",
         "Token recusado: "},
        {"Erro no chunk 0: {\"ok\":false,\"error\":\"Nao autorizado\"}", "Token recusado: "},
        {"Tempo esgotado: nenhum dado trocado com o servidor em 10 s (http://h/x)",
         "Tempo esgotado: "},
        {"Connection timed out after 10001 milliseconds", "Tempo esgotado: "},
        {"Erro no chunk 3: {\"ok\":false,\"error\":\"Sem espaco em disco no servidor: x\"}",
         "Sem espaco no servidor: "},
        {"Erro ao finalizar a.bin: {\"ok\":false,\"error\":\"Hash SHA-256 divergente\"}",
         "O servidor guarda partes "},
        {"Empty reply from server (o servidor pode estar usando HTTPS: use https:// na URL)",
         "O servidor parece usar HTTPS: "},
        {"Nenhum arquivo valido selecionado", "Nenhum arquivo da fila existe mais: "},
        {"/home/u/a.bin: No such file or directory", "Arquivo nao encontrado: "},
        {"Recv failure: Connection reset by peer", "A conexao caiu "},
        {"Resposta invalida no chunk 2: <html>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.technical);
        const std::string advice = error_advice(c.technical);
        if (c.advice_start.empty()) {
            EXPECT_EQ(advice, "");
            EXPECT_EQ(advised_error(c.technical), c.technical);
            continue;
        }
        EXPECT_EQ(advice.rfind(c.advice_start, 0), 0u) << advice;
        // One sentence of the system's own, without diacritics, then the technical text.
        EXPECT_EQ(advice.back(), '.');
        for (unsigned char ch : advice) EXPECT_LT(ch, 0x80);
        EXPECT_EQ(advised_error(c.technical), advice + "\n" + c.technical);
    }
}

TEST(InterruptedUploads, OffersUnfinishedRecordsWhoseFileIsStillTheSame) {
    TempDir dir;
    const auto path = [&](const char* name) { return (dir.path() / name).string(); };
    write_file(dir.path() / "sending.bin", std::string(100, 'a'));
    write_file(dir.path() / "prepared.bin", std::string(5, 'b'));
    write_file(dir.path() / "done.bin", std::string(5, 'c'));
    write_file(dir.path() / "changed.bin", std::string(7, 'd'));
    const auto record = [](const std::string& file, std::uint64_t size, const char* status) {
        return Json{{"file_path", file}, {"file_size", size}, {"status", status}};
    };
    Json journal = Json::object();
    journal["uploads"] = Json::object();
    journal["uploads"]["a"] = record(path("sending.bin"), 100, "enviando");
    journal["uploads"]["b"] = record(path("done.bin"), 5, "concluido");
    journal["uploads"]["c"] = record(path("prepared.bin"), 5, "preparado");
    journal["uploads"]["d"] = record(path("gone.bin"), 5, "enviando");
    journal["uploads"]["e"] = record(path("changed.bin"), 5, "enviando");
    // The same file under another chunk size: another record, one offer.
    journal["uploads"]["f"] = record(path("sending.bin"), 100, "preparado");
    journal["uploads"]["g"] = "not a record";
    journal["other"] = 1;

    const std::vector<std::string> expected{path("sending.bin"), path("prepared.bin")};
    EXPECT_EQ(interrupted_uploads(journal), expected);

    // Read from the journal file, as the windows do at start.
    write_file(dir.path() / "client_upload_state.json", journal.dump(2));
    ClientStateManager manager(dir.path() / "client_upload_state.json");
    EXPECT_EQ(interrupted_uploads(manager), expected);

    for (const Json& odd : {Json(), Json::array(), Json{{"uploads", 3}}}) {
        EXPECT_TRUE(interrupted_uploads(odd).empty()) << odd.dump();
    }
}

}  // namespace
}  // namespace velkaro::testing
