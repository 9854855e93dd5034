// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/error_advice.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "client/client_state.h"
#include "client/interrupted_uploads.h"
#include "tests/support/temp_dir.h"

namespace velkaro::testing {
namespace {

// Each kind of failure and the first words of the advice it gets; the kinds whose own text
// already says what to do get none.
TEST(ErrorAdvice, NamesTheLikelyCauseOfEachKindOfFailure) {
    struct Case {
        FailureKind kind;
        std::string advice_start;  // empty: no advice
    };
    // Each row holds only the opening words, so the rest of a sentence can be reworded without
    // touching this table. A kind moved between having advice and having none needs its row
    // changed.
    const Case cases[] = {
        {FailureKind::connection_refused, "Conexao recusada: "},
        {FailureKind::host_not_found, "Servidor inacessivel: o nome do servidor"},
        {FailureKind::network_unreachable, "Servidor inacessivel: a rede nao chega"},
        {FailureKind::tls_not_trusted, "Certificado nao confiavel: "},
        {FailureKind::tls_failed, "Falha na conexao segura: "},
        {FailureKind::https_expected, "O servidor parece usar HTTPS: "},
        {FailureKind::token_refused, "Token recusado: "},
        {FailureKind::timeout, "Tempo esgotado: "},
        {FailureKind::connection_lost, "A conexao caiu "},
        {FailureKind::disk_full, "Sem espaco no servidor: "},
        {FailureKind::parts_conflict, "O servidor guarda partes "},
        {FailureKind::server_error, "O servidor teve um problema interno: "},
        {FailureKind::no_files, "Nenhum arquivo da fila existe mais: "},
        {FailureKind::file_missing, "Arquivo nao encontrado: "},
        {FailureKind::no_permission, "Sem permissao: "},
        {FailureKind::local_disk_full, "Sem espaco em disco neste computador: "},
        {FailureKind::not_velkaro_server, ""},
        {FailureKind::refused_with_reason, ""},
        {FailureKind::cancelled, ""},
        {FailureKind::other, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.advice_start);
        const std::string advice = error_advice(c.kind);
        // An empty expectation means exactly no text, not just any text. The row ends here because
        // back() below is undefined on an empty string.
        if (c.advice_start.empty()) {
            EXPECT_EQ(advice, "");
            continue;
        }
        // Searching backwards from position 0 can match only at index 0, so this is a prefix test:
        // a phrase found later in the text gives npos and fails.
        EXPECT_EQ(advice.rfind(c.advice_start, 0), 0u) << advice;
        // One sentence of the system's own, without diacritics.
        EXPECT_EQ(advice.back(), '.');
        // Taken as unsigned char because a byte such as 0xC3 is negative where plain char is
        // signed, and would then pass as less than 0x80.
        for (unsigned char ch : advice) EXPECT_LT(ch, 0x80);
    }
}

// Local failures get their kind from the system's error number, whichever way they are raised.
TEST(ErrorAdvice, LocalFailuresTakeTheirKindFromTheErrorNumber) {
    EXPECT_EQ(failure_kind(system_failure(ENOENT, "/x")), FailureKind::file_missing);
    EXPECT_EQ(failure_kind(system_failure(EACCES, "/x")), FailureKind::no_permission);
    EXPECT_EQ(failure_kind(system_failure(ENOSPC, "/x")), FailureKind::local_disk_full);
    // EIO has no kind of its own, so it falls through to the general one.
    EXPECT_EQ(failure_kind(system_failure(EIO, "/x")), FailureKind::other);
    std::error_code ec;
    // This overload reports through ec instead of throwing and returns -1 converted to unsigned.
    // The exception built below thus carries a real system code, while its text "x" gives no hint
    // of the kind.
    EXPECT_EQ(std::filesystem::file_size("/nao/existe/velkaro", ec),
              static_cast<std::uintmax_t>(-1));
    EXPECT_EQ(failure_kind(std::filesystem::filesystem_error("x", ec)), FailureKind::file_missing);
    EXPECT_EQ(failure_kind(Cancelled()), FailureKind::cancelled);
    EXPECT_EQ(failure_kind(std::runtime_error("x")), FailureKind::other);
}

TEST(InterruptedUploads, OffersUnfinishedRecordsWhoseFileIsStillTheSame) {
    TempDir dir;
    const auto path = [&](const char* name) { return (dir.path() / name).string(); };
    write_file(dir.path() / "sending.bin", std::string(100, 'a'));
    write_file(dir.path() / "prepared.bin", std::string(5, 'b'));
    write_file(dir.path() / "done.bin", std::string(5, 'c'));
    write_file(dir.path() / "changed.bin", std::string(7, 'd'));
    // The size is passed in rather than read from disk, so a record can disagree with its file.
    const auto record = [](const std::string& file, std::uint64_t size, const char* status) {
        return Json{{"file_path", file}, {"file_size", size}, {"status", status}};
    };
    Json journal = Json::object();
    journal["uploads"] = Json::object();
    journal["uploads"]["a"] = record(path("sending.bin"), 100, "enviando");
    // The file exists at its recorded size, so only the finished status can keep it out.
    journal["uploads"]["b"] = record(path("done.bin"), 5, "concluido");
    journal["uploads"]["c"] = record(path("prepared.bin"), 5, "preparado");
    // This file was never created above.
    journal["uploads"]["d"] = record(path("gone.bin"), 5, "enviando");
    // The file holds 7 bytes against the 5 recorded, so it no longer counts as the same file.
    journal["uploads"]["e"] = record(path("changed.bin"), 5, "enviando");
    // The same file under another chunk size: another record, one offer.
    journal["uploads"]["f"] = record(path("sending.bin"), 100, "preparado");
    journal["uploads"]["g"] = "not a record";
    journal["other"] = 1;

    // Only records a and c survive, in journal order: sorting by path would put prepared.bin
    // first. Record f repeats the path of a and adds nothing.
    const std::vector<std::string> expected{path("sending.bin"), path("prepared.bin")};
    EXPECT_EQ(interrupted_uploads(journal), expected);

    // Read from the journal file, as the windows do at start.
    write_file(dir.path() / "client_upload_state.json", journal.dump(2));
    // The file still contains record g, so reading through the manager must also get past an entry
    // that is not an object.
    ClientStateManager manager(dir.path() / "client_upload_state.json");
    EXPECT_EQ(interrupted_uploads(manager), expected);

    // Null, an array and an "uploads" that is a number each give an empty list rather than an
    // exception.
    for (const Json& odd : {Json(), Json::array(), Json{{"uploads", 3}}}) {
        EXPECT_TRUE(interrupted_uploads(odd).empty()) << odd.dump();
    }
}

}  // namespace
}  // namespace velkaro::testing
