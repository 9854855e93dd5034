// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/log_text.h"

#include "common/format.h"

namespace velkaro {

namespace e = server_events;

namespace {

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
        if (!s.logged) return std::nullopt;
        std::string line = "Requisicao recusada: token invalido | origem=" +
                           (s.peer_address.empty() ? std::string("?") : s.peer_address) + " | " +
                           s.route;
        if (s.unlogged_before > 0)
            line += " | recusas nao registradas antes desta=" + std::to_string(s.unlogged_before);
        return line;
    }
    std::optional<std::string> operator()(const e::StorageFailed& s) const {
        return "ERRO " + s.what + ": " + s.error;
    }
    // For listeners only.
    std::optional<std::string> operator()(const e::LeftoverCleaned& c) const {
        return "Sobra removida: " + c.path;
    }
};

}  // namespace

std::optional<std::string> log_text(const ServerEvent& event) { return std::visit(Line{}, event); }

}  // namespace velkaro
