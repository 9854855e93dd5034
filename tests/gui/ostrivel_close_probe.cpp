// The ostrivel window driven from inside: starts its server, starts an upload to it from the
// "Cliente" tab and closes the window as soon as the first chunk has gone, then leaves the way
// the program does. Run by the tests as a process; the exit must be clean.
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <cstdio>
#include <filesystem>

#include "apps/ostrivel/upload_app.h"
#include "gui/app_exit.h"
#include "gui/client_panel.h"
#include "gui/server_panel.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/temp_dir.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    velkaro::testing::RecordingDialogs dialogs;
    dialogs.on_box = [](const velkaro::testing::RecordingDialogs::Box& box) {
        std::printf("caixa: %s\n", box.text.toUtf8().constData());
    };
    // Closing during transfers asks first; the answer here is "Cancelar e sair".
    dialogs.answers_to_give = {1};
    velkaro::UploadApp window(dialogs);
    window.show();
    velkaro::quit_event_loop_on_termination_signals();

    velkaro::ServerPanel* server = window.server_tab();
    const int port = velkaro::testing::free_port();
    server->server_host_var->setText(QStringLiteral("127.0.0.1"));
    server->server_port_var->setText(QString::number(port));
    server->server_token_var->setText(QStringLiteral("segredo-de-teste"));
    server->start_server();
    if (!server->server_instance || !server->server_instance->running()) return 3;

    velkaro::ClientPanel* client = window.client_tab();
    const std::filesystem::path big = std::filesystem::current_path() / "grande.bin";
    velkaro::testing::write_file(big, velkaro::testing::pattern_bytes(8 * 1024 * 1024));
    client->add_paths({QString::fromStdString(big.string())});
    client->client_url_var->setText(QStringLiteral("http://127.0.0.1:%1").arg(port));
    client->chunk_var->setText(QStringLiteral("1"));
    client->client_token_var->setText(QStringLiteral("segredo-de-teste"));
    bool closing = false;
    QObject::connect(client->client_log, &QPlainTextEdit::textChanged, &window, [&] {
        if (!closing &&
            client->client_log->toPlainText().contains(QStringLiteral("chunk 1/8 enviado"))) {
            closing = true;
            std::printf("fechando durante o envio\n");
            window.close();
        }
    });
    QTimer::singleShot(0, &window, [client] { client->start_upload(); });
    velkaro::leave_process(app.exec());
}
