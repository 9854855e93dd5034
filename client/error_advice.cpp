// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/error_advice.h"

namespace velkaro {

// Each case returns a fixed sentence, so the result depends on nothing but `kind`. The switch has
// no default, which lets a compiler that warns about unhandled enumerators point out a kind added
// later without a case here.
std::string error_advice(FailureKind kind) {
    switch (kind) {
        case FailureKind::https_expected:
            return "O servidor parece usar HTTPS: troque http:// por https:// na URL.";
        case FailureKind::tls_not_trusted:
            return "Certificado nao confiavel: o servidor nao provou ser quem a URL diz; confira "
                   "o pin ou o certificado confiavel e o endereco usado na URL.";
        case FailureKind::host_not_found:
            return "Servidor inacessivel: o nome do servidor na URL nao foi encontrado; confira o "
                   "endereco.";
        case FailureKind::network_unreachable:
            return "Servidor inacessivel: a rede nao chega ate ele; confira a conexao de rede e o "
                   "endereco.";
        case FailureKind::connection_refused:
            return "Conexao recusada: nada responde neste endereco e porta; confira a URL e se o "
                   "servidor esta rodando.";
        // This sentence, like those for disk_full and connection_lost, promises that a new try
        // resumes the upload. It holds only while the upload code keeps resuming, so a change
        // there has to reach these texts too.
        case FailureKind::timeout:
            return "Tempo esgotado: o servidor demorou demais para responder; confira a rede e "
                   "tente de novo, o envio continua de onde parou.";
        case FailureKind::token_refused:
            return "Token recusado: o servidor nao aceitou o token; use o mesmo token configurado "
                   "no servidor.";
        // The full disk here is the receiver's; local_disk_full below is the sender's own.
        // Swapping the two would have the person free space on the wrong machine.
        case FailureKind::disk_full:
            return "Sem espaco no servidor: libere espaco no disco do servidor e tente de novo, o "
                   "envio continua de onde parou.";
        // Two causes share this kind, so the text gives two remedies: go back to the first chunk
        // size, or send again if the file itself changed.
        case FailureKind::parts_conflict:
            return "O servidor guarda partes deste arquivo que nao combinam com ele (outro "
                   "tamanho de chunk ou arquivo alterado); use o tamanho de chunk da primeira vez "
                   "ou envie de novo.";
        case FailureKind::tls_failed:
            return "Falha na conexao segura: confira se o servidor usa HTTPS e se o certificado e "
                   "o pin estao certos.";
        // no_files is about the whole queue, while file_missing below is about a single file.
        case FailureKind::no_files:
            return "Nenhum arquivo da fila existe mais: adicione os arquivos de novo.";
        case FailureKind::file_missing:
            return "Arquivo nao encontrado: ele foi movido ou apagado depois de entrar na fila.";
        case FailureKind::no_permission:
            return "Sem permissao: confira as permissoes do arquivo ou da pasta indicada.";
        case FailureKind::local_disk_full:
            return "Sem espaco em disco neste computador: libere espaco e tente de novo.";
        case FailureKind::connection_lost:
            return "A conexao caiu no meio da conversa: confira a rede e tente de novo, o envio "
                   "continua de onde parou.";
        case FailureKind::server_error:
            return "O servidor teve um problema interno: veja o log do servidor e tente de novo.";
        // Their own text says it: the server's reason, or the sentence about the address.
        case FailureKind::not_velkaro_server:
        case FailureKind::refused_with_reason:
        case FailureKind::cancelled:
        case FailureKind::other:
            break;
    }
    // Reached by the kinds grouped just above and by a value outside the listed cases. Callers
    // have to test for an empty string before showing it.
    return {};
}

}  // namespace velkaro
