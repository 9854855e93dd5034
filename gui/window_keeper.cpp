// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/window_keeper.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMainWindow>
#include <QMenu>
#include <QSettings>
#include <QSystemTrayIcon>

#include "gui/app_setup.h"
#include "gui/dialogs.h"
#include "gui/settings_file.h"
#include "gui/window_fit.h"

namespace velkaro {

// Decides what happens when the main window closes and keeps its settings and tray icon. The
// window's close event reaches handle_close, which saves first, then either asks through
// confirm_idle_close when nothing is moving or offers to wait, cancel or go on in the background.
// The background choice sets in_background_, which show_window clears and queue_ended reads to
// decide whether the end of the queue also ends the program. tray_ stays null on desktops without
// a tray, and the offers, texts and notifications depend on it. The std::function hooks may be
// unset, so each is tested before it is called.
QString WindowKeeper::wait_answer() { return QStringLiteral("Aguardar"); }
QString WindowKeeper::cancel_answer() { return QStringLiteral("Cancelar e sair"); }
QString WindowKeeper::background_answer() { return QStringLiteral("Continuar em segundo plano"); }
QString WindowKeeper::stay_answer() { return QStringLiteral("Voltar"); }
QString WindowKeeper::leave_answer() { return QStringLiteral("Sair"); }

// The window is the QObject parent, so the keeper and its connections go away with it. The quit
// connection comes before the tray check because settings must be saved on desktops without a tray
// too.
WindowKeeper::WindowKeeper(QMainWindow* window, Dialogs& dialogs,
                           std::shared_ptr<QSettings> settings)
    : QObject(window), window_(window), dialogs_(dialogs), settings_(std::move(settings)) {
    // Ended by a signal or from the tray, the program keeps its settings as a closed window does.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { remember(); });
    // Leaving here keeps tray_ null, which the other methods read as "no way back from the
    // background".
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    tray_ = new QSystemTrayIcon(app_icon(), this);
    tray_->setToolTip(window_->windowTitle());
    // setContextMenu does not take ownership of the menu, so the window is made its parent to have
    // it deleted.
    auto* menu = new QMenu(window_);
    menu->addAction(QStringLiteral("Mostrar janela"), this, [this] { show_window(); });
    menu->addAction(QStringLiteral("Sair"), this, [this] {
        // Leaving from the tray asks the same question as closing the window.
        show_window();
        window_->close();
    });
    tray_->setContextMenu(menu);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // Other activation reasons, such as the right click that opens the menu, must not bring
        // the window up.
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) show_window();
    });
    tray_->show();
}

// The position check runs even without settings, so a window at its default geometry is also
// brought inside the screen.
void WindowKeeper::restore() {
    if (settings_) restore_geometry(*settings_, *window_);
    keep_window_on_screen(window_);
}

// Runs at each close request and again when the application quits, so it must stand being
// repeated. The file is written last, once the panels and the geometry have both put their values
// in.
void WindowKeeper::remember() {
    if (!settings_) return;
    if (save_panels) save_panels(*settings_);
    save_geometry(*settings_, *window_);
    write_private(*settings_);
}

// Clearing the flag first matters: with it still set and no tray, the end of the queue would quit
// the program under a window the user has just reopened.
void WindowKeeper::show_window() {
    in_background_ = false;
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

// Accepting the event lets the window close, ignoring it keeps the window alive. Each path below
// does exactly one of the two as its final word on the event.
void WindowKeeper::handle_close(QCloseEvent* event) {
    const bool client = client_busy && client_busy();
    const bool server = server_busy && server_busy();
    // Saved before any question, so the settings are kept whichever answer follows, even when the
    // close is refused.
    remember();
    if (!client && !server) {
        if (confirm_idle_close()) {
            event->accept();
        } else {
            event->ignore();
        }
        return;
    }
    QStringList what;
    if (client) what.append(QStringLiteral("a fila do cliente esta enviando arquivos"));
    if (server) what.append(QStringLiteral("o servidor esta recebendo arquivos"));
    // In the background the queue ends by itself; the server needs the tray to be reached again.
    const bool background = tray_ != nullptr || !server;
    // The answers are told apart below by position: 0 waits, 1 cancels, 2 goes to the background.
    // The optional one must stay last, or the other two would shift.
    QStringList answers{wait_answer(), cancel_answer()};
    // Without a tray and with the server receiving, only two answers are offered, so the
    // background branch is not among the choices.
    if (background) answers.append(background_answer());
    QString text = QStringLiteral("Transferencias em andamento: %1.\n\n").arg(what.join(" e "));
    text += QStringLiteral(
        "Aguardar mantem a janela aberta. Cancelar e sair interrompe agora; "
        "o que ja chegou ao servidor continua la e um novo envio do mesmo "
        "arquivo retoma de onde parou.");
    if (background) {
        text += tray_ != nullptr ? QStringLiteral(
                                       " Em segundo plano, a janela some e o programa "
                                       "continua no icone da bandeja.")
                                 : QStringLiteral(
                                       " Em segundo plano, a janela some e o programa "
                                       "termina quando a fila acabar.");
    }
    const int answer =
        dialogs_.choose(window_, QStringLiteral("Transferencias em andamento"), text, answers);
    // Transfers are told to stop before the close is accepted, while the window is still there.
    if (answer == 1) {
        if (cancel_transfers) cancel_transfers();
        event->accept();
        return;
    }
    // Waiting and going to the background both refuse the close; the second hides the window
    // instead, so the transfers keep the objects they work with.
    event->ignore();
    if (answer == 2) {
        in_background_ = true;
        // Closing a box later must not end the program while it works unseen.
        QApplication::setQuitOnLastWindowClosed(false);
        window_->hide();
        if (tray_ != nullptr) {
            notify(window_->windowTitle(),
                   QStringLiteral("Continua em segundo plano. Clique no icone para abrir."));
        }
    }
}

// Notifies only when the user is probably not looking: the window is inactive or in the
// background.
void WindowKeeper::queue_ended(bool ok, const QString& text) {
    if (!window_->isActiveWindow() || in_background_) {
        notify(ok ? QStringLiteral("Fila concluida") : QStringLiteral("Falha na fila"), text);
    }
    // Gone to the background for the queue alone, without a tray to come back by: done.
    const bool server = server_running && server_running();
    // An explicit quit is needed because going to the background turned off quitting with the last
    // window. A running server keeps the program alive, and so does a tray icon, from which the
    // window can be reopened.
    if (in_background_ && tray_ == nullptr && !server) QApplication::quit();
}

// Unset hooks count as nothing unsent and no server. With nothing to lose it returns true without
// showing a box.
bool WindowKeeper::confirm_idle_close() {
    const int unsent = client_unsent ? client_unsent() : 0;
    const bool serving = server_running && server_running();
    if (unsent == 0 && !serving) return true;
    QStringList what;
    if (unsent > 0) {
        what.append(QStringLiteral("%1 arquivo(s) na fila ainda nao foram enviados e saem da "
                                   "fila ao fechar")
                        .arg(unsent));
    }
    if (serving) {
        what.append(QStringLiteral(
            "o servidor desta janela esta rodando e para ao fechar; quem envia para ele nao o "
            "alcanca mais"));
    }
    const int answer =
        dialogs_.choose(window_, QStringLiteral("Fechar a janela?"),
                        QStringLiteral("Ao fechar: %1.").arg(what.join(QStringLiteral("; "))),
                        {stay_answer(), leave_answer()});
    // Position 1 is the answer that leaves; any other result keeps the window open.
    return answer == 1;
}

bool WindowKeeper::confirm_stop_server() {
    const int answer = dialogs_.choose(
        window_, QStringLiteral("Transferencias em andamento"),
        QStringLiteral("Transferencias em andamento: o servidor esta recebendo arquivos.\n\n"
                       "Parar o servidor interrompe os envios; quem envia pode retomar depois "
                       "de onde parou."),
        {wait_answer(), QStringLiteral("Parar o servidor")});
    // Only position 1, the explicit choice to stop, counts as consent; any other result leaves the
    // server running.
    return answer == 1;
}

// Does nothing without a visible tray icon, so callers need not check for one.
void WindowKeeper::notify(const QString& title, const QString& text) {
    if (tray_ != nullptr && tray_->isVisible()) tray_->showMessage(title, text, tray_->icon());
}

}  // namespace velkaro
