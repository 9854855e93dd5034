// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/log_text.h"

#include "common/format.h"

namespace velkaro {

namespace e = server_events;

namespace {

// Turns a server event into one line of log text, or into nothing when the event is not to be
// logged. std::visit picks the overload for the alternative the event holds, and that overload
// builds the text from the event's fields alone, with no state kept between calls. There is no
// catch-all overload, so a new event alternative that none of these accepts stops the build
// instead of passing silently.
struct Line {
    std::optional<std::string> operator()(const e::Started& s) const {
        return "Servidor iniciado em " + s.scheme + "://" + s.host + ":" + std::to_string(s.port);
    }
    std::optional<std::string> operator()(const e::TlsPin& s) const {
        return "Pin da chave publica do certificado: " + s.pin;
    }
    std::optional<std::string> operator()(const e::BaseFolder& s) const {
        return "Pasta base: " + s.path;
    }
    std::optional<std::string> operator()(const e::FilesGoTo& s) const {
        return "Arquivos prontos em: " + s.url;
    }
    std::optional<std::string> operator()(const e::Stopped&) const {
        return std::string("Servidor parado");
    }
    // The index counts from zero while the log counts from one: index 0 of a total of 5 prints as
    // "parte=1/5".
    std::optional<std::string> operator()(const e::ChunkStored& s) const {
        return "Chunk recebido | upload_id=" + s.upload_id + " | arquivo=" + s.file_name +
               " | parte=" + std::to_string(s.index + 1) + "/" + std::to_string(s.total);
    }
    std::optional<std::string> operator()(const e::UploadFinalised& s) const {
        return "Upload finalizado | arquivo=" + s.saved_as + " | tamanho=" + format_bytes(s.size) +
               " | caminho=" + s.saved_path;
    }
    // Nothing the peer sent goes into the line, the token least of all: the route is one the
    // server knows, and the address is the connection's.
    std::optional<std::string> operator()(const e::Refused& s) const {
        // An empty optional tells the caller to write no line at all, which differs from an empty
        // line.
        if (!s.logged) return std::nullopt;
        std::string line = "Requisicao recusada: token invalido | origem=" +
                           (s.peer_address.empty() ? std::string("?") : s.peer_address) + " | " +
                           s.route;
        // The count of refusals left out earlier is carried by the next one that is logged: with
        // 12 before it, the line ends in "antes desta=12". At zero the suffix is omitted.
        if (s.unlogged_before > 0)
            line += " | recusas nao registradas antes desta=" + std::to_string(s.unlogged_before);
        return line;
    }
    std::optional<std::string> operator()(const e::StorageFailed& s) const {
        return "ERRO " + s.what + ": " + s.error;
    }
    std::optional<std::string> operator()(const e::LeftoverCleaned& c) const {
        return "Sobra removida: " + c.path;
    }
    std::optional<std::string> operator()(const e::Healed& h) const {
        // Any kind other than meta_rewritten gets the damaged chunk wording, so a further kind
        // would need its own branch here.
        return (h.kind == e::Healed::Kind::meta_rewritten ? "meta.json vazio refeito: "
                                                          : "Chunk danificado removido: ") +
               h.path;
    }
    std::optional<std::string> operator()(const e::RecordSetAside& r) const {
        return "Registro danificado: " + r.record + " | movido para " + r.kept_as;
    }
    std::optional<std::string> operator()(const e::UploadAdopted& a) const {
        return "Upload recuperado sem marca | arquivo=" + a.saved_as + " | caminho=" + a.saved_path;
    }
    std::optional<std::string> operator()(const e::UploadExpired& x) const {
        return "Upload abandonado removido | upload_id=" + x.upload_id + " | sem chunks novos ha " +
               std::to_string(x.idle_hours) + " h";
    }
    std::optional<std::string> operator()(const e::LinkRefused& l) const {
        return "Link simbolico recusado (nao seguido): " + l.path;
    }
    // With a hold of 60, 10 failures, a window of 30 and no address, this gives "Origem bloqueada
    // por 60 s: 10 tokens invalidos em 30 s | origem=?".
    std::optional<std::string> operator()(const e::AddressHeld& h) const {
        return "Origem bloqueada por " + std::to_string(h.hold_seconds) +
               " s: " + std::to_string(h.failures) + " tokens invalidos em " +
               std::to_string(h.window_seconds) +
               " s | origem=" + (h.peer_address.empty() ? "?" : h.peer_address);
    }
};

}  // namespace

// The returned text owns its characters, so it stays valid after the event is gone.
std::optional<std::string> log_text(const ServerEvent& event) { return std::visit(Line{}, event); }

}  // namespace velkaro
