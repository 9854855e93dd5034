// Times a queue run of one file through the client panel, offscreen, against a server that answers
// 404 to everything: the token check passes, the run hashes the file with the panel's progress
// callbacks (every block redrawn on the window's thread while the worker waits), journals it, then
// fails at its first chunk. The same run of
// `velkaro send` is timed by the benchmark driver; the plain in-process hash is printed too.
// Prints one JSON line: {"panel_seconds": ..., "plain_seconds": ...}.

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "client/client_state.h"
#include "common/sha256.h"
#include "gui/client_panel.h"
#include "gui/dialogs.h"

namespace {

class SilentDialogs : public velkaro::Dialogs {
  public:
    void information(QWidget*, const QString&, const QString&) override {}
    void warning(QWidget*, const QString&, const QString& text) override { last = text; }
    void error(QWidget*, const QString&, const QString& text) override { last = text; }
    QStringList pick_files(QWidget*) override { return {}; }
    QString pick_folder(QWidget*) override { return {}; }
    QString last;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "uso: panel_hash_bench ARQUIVO URL_QUE_RESPONDE_404\n");
        return 2;
    }
    const std::filesystem::path file = argv[1];
    const std::filesystem::path journal =
        std::filesystem::temp_directory_path() /
        ("panel-bench-" + std::to_string(QCoreApplication::applicationPid()) + ".json");

    auto state = std::make_shared<velkaro::ClientStateManager>(journal);
    SilentDialogs dialogs;
    velkaro::ClientPanel panel(state, dialogs);
    panel.resize(1100, 760);
    panel.show();
    panel.add_paths({QString::fromStdString(file.string())});
    panel.client_url_var->setText(QString::fromUtf8(argv[2]));

    const auto start = std::chrono::steady_clock::now();
    panel.start_upload();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (panel.active_workers() == 0) app.quit();
    });
    poll.start(1);
    app.exec();
    const double panel_seconds = seconds_since(start);
    std::filesystem::remove(journal);
    std::filesystem::remove(journal.string() + ".lock");
    if (!dialogs.last.startsWith("Falha na fila:")) {
        std::fprintf(stderr, "o envio nao terminou como esperado: %s\n",
                     dialogs.last.toUtf8().constData());
        return 1;
    }

    const auto plain_start = std::chrono::steady_clock::now();
    velkaro::compute_sha256(file);
    const double plain_seconds = seconds_since(plain_start);
    std::printf("{\"panel_seconds\": %.4f, \"plain_seconds\": %.4f}\n", panel_seconds,
                plain_seconds);
    return 0;
}
