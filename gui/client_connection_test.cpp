// SPDX-License-Identifier: GPL-3.0-or-later
// "Testar Conexao": the health check and the token check, on a worker.
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <QValidator>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include "client/client_state.h"
#include "client/error_advice.h"
#include "client/interrupted_uploads.h"
#include "client/protocol_client.h"
#include "client/run_outcome.h"
#include "client/transfer_events.h"
#include "common/chunk_size.h"
#include "common/clock.h"
#include "common/constants.h"
#include "common/display_text.h"
#include "common/failure.h"
#include "gui/client_panel.h"
#include "gui/client_panel_text.h"
#include "gui/dialogs.h"
#include "gui/display_format.h"
#include "gui/file_queue_list.h"
#include "gui/labelled_frame.h"
#include "gui/panel_widgets.h"
#include "gui/progress_bar.h"
#include "gui/progress_text.h"
#include "gui/tls_fields.h"
#include "gui/ui_bridge.h"
#include "protocol/protocol.h"

namespace velkaro {

using namespace client_panel_detail;

// The server answers; does it take the token? A token-guarded request that asks for an upload
// nobody sent: a wrong token gets 401, a right one the 404 of an unknown upload.
ClientPanel::TokenAnswer ClientPanel::check_token(const QString& url, const QString& token,
                                                  const TlsTrust& trust) {
    // The result has four parts, which run_connection_test places: line goes to the log, status to
    // the status label, box into the dialog, and accepted picks an information box over an error
    // box.
    TokenAnswer out;
    if (token.isEmpty()) {
        out.line = QStringLiteral("Token nao verificado: informe o token.");
        out.status = QStringLiteral("Status: conexao OK, token nao informado");
        out.box = out.line;
        out.accepted = true;  // nothing refused; the run itself asks for a token
        return out;
    }
    QString failure;
    FailureKind failure_kind_seen = FailureKind::other;
    TokenCheck check;
    // Errors are caught here rather than passed up, because the health check has already succeeded
    // and the user should still read that the server answered.
    try {
        ProtocolClient client(url.toStdString(), token.toStdString());
        client.set_tls_trust(trust);
        check = client.check_token();
    } catch (const std::exception& e) {
        failure = shown_text(e.what());
        // The kind is taken while the exception is at hand; afterwards only its text is left, and
        // advised() needs both.
        failure_kind_seen = failure_kind(e);
    }
    if (!failure.isEmpty()) {
        out.line = QStringLiteral("Erro ao verificar o token: ") + failure;
        out.status = QStringLiteral("Status: erro ao verificar o token");
        out.box = QStringLiteral("O servidor respondeu, mas o token nao pode ser verificado:\n") +
                  advised(failure_kind_seen, failure);
    } else if (check.verdict == TokenCheck::Verdict::refused) {
        out.line = QStringLiteral("Token recusado pelo servidor (HTTP 401).");
        out.status = QStringLiteral("Status: token recusado");
        out.box = QStringLiteral("O servidor respondeu, mas recusou o token.\n") +
                  advised(FailureKind::token_refused, QStringLiteral("HTTP 401"));
    } else if (check.verdict == TokenCheck::Verdict::accepted) {
        out.line = QStringLiteral("Token aceito pelo servidor.");
        out.status = QStringLiteral("Status: conexao OK, token aceito");
        out.box = out.line;
        out.accepted = true;
    } else {
        // Any other verdict is reported by its HTTP status. The body is put in by the last arg(),
        // so a "%1" inside the server's text stays as it is.
        const QString technical = QStringLiteral("HTTP %1 %2")
                                      .arg(check.status)
                                      .arg(shown_text(quoted_excerpt(check.body)));
        out.line = QStringLiteral("Erro ao verificar o token: ") + technical;
        out.status = QStringLiteral("Status: erro ao verificar o token");
        // A status of 500 or more gets the server-error advice: 503 does, while 404 arriving here
        // with neither verdict gets the general one.
        out.box = QStringLiteral("O servidor respondeu, mas o token nao pode ser verificado:\n") +
                  advised(check.status >= 500 ? FailureKind::server_error : FailureKind::other,
                          technical);
    }
    return out;
}

// On a connection-test worker: the health check, then the token check, each answer shown.
void ClientPanel::run_connection_test(UiBridge& bridge_ref, ClientPanel* self, const QString& url,
                                      const TlsTrust& trust, const QString& token) {
    // Widgets are touched only inside bridge calls. Several of the lambdas below capture locals of
    // this function by reference, so they rely on call() not returning before the lambda has run.
    UiBridge* bridge = &bridge_ref;
    bridge->call([self] { self->set_status(QStringLiteral("Status: testando conexao...")); });
    std::string failure;
    FailureKind kind = FailureKind::other;
    // Two flags keep three outcomes apart: failed means an exception and no usable reply, ok means
    // a healthy reply, and neither means the server replied but not as a healthy one.
    bool failed = false;
    bool ok = false;
    std::string body;
    try {
        // The health check goes out with an empty token, so a wrong token cannot be mistaken for a
        // connection problem; check_token() makes its own client with the real one.
        ProtocolClient client(url.toStdString(), "");
        client.set_tls_trust(trust);
        const HealthReply reply = client.health();
        body = reply.body;
        ok = reply.ok;
    } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
        kind = failure_kind(e);
    }
    if (failed) {
        const QString message = shown_text(failure);
        bridge->call([self, &message] {
            self->append_client_log(QStringLiteral("Erro de conexao: ") + message);
        });
        bridge->call([self] { self->set_status(QStringLiteral("Status: erro de conexao")); });
        // The dialog comes last, in a call of its own, so the log and the status label already
        // tell the outcome when it opens.
        bridge->call([self, &message, kind] {
            self->dialogs_.error(
                self, QStringLiteral("Erro"),
                QStringLiteral("Nao foi possivel conectar:\n") + advised(kind, message));
        });
    } else if (ok) {
        bridge->call(
            [self, &url] { self->append_client_log(QStringLiteral("Conexao OK com ") + url); });
        // One answer, given once the token is known to pass or not.
        const TokenAnswer token_check = check_token(url, token, trust);
        bridge->call([self, &token_check] {
            self->append_client_log(token_check.line);
            self->set_status(token_check.status);
        });
        bridge->call([self, &token_check] {
            // A missing token counts as accepted here, so the user gets the success box with the
            // reminder to enter a token beneath it.
            if (token_check.accepted) {
                self->dialogs_.information(
                    self, QStringLiteral("Conexao"),
                    QStringLiteral("Servidor respondeu com sucesso.\n") + token_check.box);
            } else {
                self->dialogs_.error(self, QStringLiteral("Erro"), token_check.box);
            }
        });
    } else {
        // The reply's body goes only to the log, as an excerpt; the dialog keeps to a fixed
        // sentence.
        const QString text = shown_text(quoted_excerpt(body));
        bridge->call([self, &text] {
            self->append_client_log(QStringLiteral("Falha de conexao: ") + text);
        });
        bridge->call([self] { self->set_status(QStringLiteral("Status: erro de conexao")); });
        bridge->call([self] {
            self->dialogs_.error(self, QStringLiteral("Erro"),
                                 QStringLiteral("Servidor nao respondeu corretamente."));
        });
    }
    // Every branch above ends here, giving back the count that test_connection() took and
    // refreshing the controls. It runs through the bridge because test_connection() reads and
    // changes the same counter on the panel's side.
    bridge->call([self] {
        --self->tests_running_;
        self->apply_controls();
    });
}

// Checks the input, copies what the test needs out of the widgets, and hands the rest to a worker.
// The worker must not read the fields itself, and edits made during a test do not affect it.
void ClientPanel::test_connection() {
    if (tests_running_ > 0) return;  // one answer at a time
    QString url = client_url_var->text().trimmed();
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    if (url.isEmpty()) {
        dialogs_.warning(this, QStringLiteral("Aviso"),
                         QStringLiteral("Informe a URL do servidor."));
        return;
    }
    const TlsTrust trust = tls_trust();
    const QString token = client_token_var->text().trimmed();
    auto bridge = bridge_;
    ClientPanel* self = this;
    // Everything is captured by value, since this function returns while the worker is still
    // running. PanelClosed ends the worker quietly, with no dialog, as there is no panel left to
    // report to.
    const auto worker = [bridge, self, url, trust, token] {
        try {
            run_connection_test(*bridge, self, url, trust, token);
        } catch (const PanelClosed&) {
        }
    };
    // Counted before the worker starts, so its closing decrement always has a matching increment
    // and a second click is turned away at once.
    ++tests_running_;
    apply_controls();
    if (on_settings_used) on_settings_used();
    try {
        spawn_worker(worker);
    } catch (const std::exception& e) {
        // The worker never started, so its own decrement will not come; without this one,
        // tests_running_ would stay above zero and each later test would return at the first line.
        --tests_running_;
        apply_controls();
        dialogs_.error(this, QStringLiteral("Erro"),
                       QStringLiteral("Nao foi possivel conectar:\n") + shown_text(e.what()));
    }
}

}  // namespace velkaro
