// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/error_advice.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "protocol/protocol.h"

namespace velkaro {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool has_any(const std::string& text, std::initializer_list<const char*> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](const char* needle) {
        return text.find(lower(needle)) != std::string::npos;
    });
}

struct Rule {
    std::initializer_list<const char*> clues;
    const char* advice;
};

}  // namespace

std::string error_advice(const std::string& technical) {
    const std::string text = lower(technical);
    // First match wins: the more particular clues come before the general ones.
    static const Rule rules[] = {
        {{"o servidor pode estar usando https"},
         "O servidor parece usar HTTPS: troque http:// por https:// na URL."},
        {{"pinned public key", "ssl certificate problem", "certificate subject name",
          "certificate verify failed", "peer certificate", "unable to get local issuer"},
         "Certificado nao confiavel: o servidor nao provou ser quem a URL diz; confira o pin ou "
         "o certificado confiavel e o endereco usado na URL."},
        {{"could not resolve host", "couldn't resolve host", "resolve host name"},
         "Servidor inacessivel: o nome do servidor na URL nao foi encontrado; confira o "
         "endereco."},
        {{"no route to host", "network is unreachable", "host is unreachable"},
         "Servidor inacessivel: a rede nao chega ate ele; confira a conexao de rede e o "
         "endereco."},
        {{"connection refused", "couldn't connect to server", "failed to connect"},
         "Conexao recusada: nada responde neste endereco e porta; confira a URL e se o servidor "
         "esta rodando."},
        {{"tempo esgotado", "timed out", "timeout was reached"},
         "Tempo esgotado: o servidor demorou demais para responder; confira a rede e tente de "
         "novo, o envio continua de onde parou."},
        {{"http 401", protocol::ERR_UNAUTHORIZED},
         "Token recusado: o servidor nao aceitou o token; use o mesmo token configurado no "
         "servidor."},
        {{protocol::ERR_NO_SPACE_PREFIX, "http 507"},
         "Sem espaco no servidor: libere espaco no disco do servidor e tente de novo, o envio "
         "continua de onde parou."},
        {{protocol::ERR_META_CONFLICT, protocol::ERR_SIZE_MISMATCH_PREFIX,
          protocol::ERR_HASH_MISMATCH},
         "O servidor guarda partes deste arquivo que nao combinam com ele (outro tamanho de "
         "chunk ou arquivo alterado); use o tamanho de chunk da primeira vez ou envie de novo."},
        {{"ssl", "tls"},
         "Falha na conexao segura: confira se o servidor usa HTTPS e se o certificado e o pin "
         "estao certos."},
        {{"nenhum arquivo valido selecionado"},
         "Nenhum arquivo da fila existe mais: adicione os arquivos de novo."},
        {{"no such file or directory"},
         "Arquivo nao encontrado: ele foi movido ou apagado depois de entrar na fila."},
        {{"permission denied"},
         "Sem permissao: confira as permissoes do arquivo ou da pasta indicada."},
        {{"no space left on device"},
         "Sem espaco em disco neste computador: libere espaco e tente de novo."},
        {{"got nothing", "empty reply", "connection reset", "recv failure", "send failure"},
         "A conexao caiu no meio da conversa: confira a rede e tente de novo, o envio continua "
         "de onde parou."},
        {{"http 5", protocol::ERR_INTERNAL_PREFIX},
         "O servidor teve um problema interno: veja o log do servidor e tente de novo."},
    };
    for (const Rule& rule : rules) {
        if (has_any(text, rule.clues)) return rule.advice;
    }
    return {};
}

std::string advised_error(const std::string& technical) {
    const std::string advice = error_advice(technical);
    return advice.empty() ? technical : advice + "\n" + technical;
}

}  // namespace velkaro
