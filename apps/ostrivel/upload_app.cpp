/*
 * Builds a window with a server tab and a client tab and joins them with callbacks. The panels
 * never call each other: the client reads the server's address, pin and token through getters, and
 * the keeper asks both panels about running work through the hooks set in the constructor. Closing
 * the window is left to the keeper. Dropped files reach the client's queue only while its run
 * state is idle.
 */
#include "apps/ostrivel/upload_app.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QSettings>
#include <QTabWidget>
#include <QVBoxLayout>

#include "client/client_state.h"
#include "gui/accessible_names.h"
#include "gui/app_setup.h"
#include "gui/client_panel.h"
#include "gui/file_queue_list.h"
#include "gui/server_panel.h"
#include "gui/window_fit.h"
#include "gui/window_keeper.h"

namespace velkaro {

UploadApp::UploadApp(Dialogs& dialogs, const std::filesystem::path& journal_file,
                     std::shared_ptr<QSettings> settings) {
    setWindowTitle(QStringLiteral("Velkaro - Servidor e Cliente"));
    setWindowIcon(app_icon());
    fit_window_to_screen(this, QSize(1100, 760), QSize(1000, 700));

    // Made before the client panel, which takes a share of it in its constructor.
    client_state_ = std::make_shared<ClientStateManager>(journal_file);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(10, 10, 10, 10);
    notebook_ = new QTabWidget(central);
    server_tab_ = new ServerPanel(dialogs, notebook_);
    client_tab_ = new ClientPanel(client_state_, dialogs, notebook_);
    notebook_->addTab(server_tab_, QStringLiteral("Servidor"));
    notebook_->addTab(client_tab_, QStringLiteral("Cliente"));
    notebook_->setCurrentIndex(0);
    // Getters instead of values: the client asks for the address, pin and token when it needs
    // them, so it sees the server's state at that moment and not the one at construction.
    client_tab_->offer_local_server([server = server_tab_] { return server->local_url(); },
                                    [server = server_tab_] { return server->running_pin(); },
                                    [server = server_tab_] { return server->running_token(); });
    layout->addWidget(notebook_);
    setCentralWidget(central);
    // Files dropped on the server tab go to the client's queue as well.
    setAcceptDrops(true);

    keeper_ = new WindowKeeper(this, dialogs, settings);
    // Without a settings object the panels keep their initial values.
    if (settings) {
        server_tab_->load_settings(*settings);
        client_tab_->load_settings(*settings);
    }
    keeper_->restore();
    // The hooks below copy raw panel pointers, so they may run only while the central widget still
    // exists.
    keeper_->client_busy = [panel = client_tab_] { return panel->transfers_running(); };
    // A running queue counts as 0 unsent files because client_busy already reports it; with 3
    // files waiting and no run, this gives 3.
    keeper_->client_unsent = [panel = client_tab_] {
        return panel->transfers_running() ? 0 : static_cast<int>(panel->unsent_files());
    };
    keeper_->server_busy = [panel = server_tab_] { return panel->uploads_in_progress(); };
    keeper_->server_running = [panel = server_tab_] { return panel->server_running(); };
    keeper_->cancel_transfers = [panel = client_tab_] { panel->cancel_upload(); };
    keeper_->save_panels = [server = server_tab_, client = client_tab_](QSettings& s) {
        server->save_settings(s);
        client->save_settings(s);
    };
    // Set after load_settings and restore, so loading saved values cannot call remember() through
    // these hooks.
    client_tab_->on_settings_used = [keeper = keeper_] { keeper->remember(); };
    server_tab_->on_settings_used = [keeper = keeper_] { keeper->remember(); };
    server_tab_->confirm_stop = [keeper = keeper_] { return keeper->confirm_stop_server(); };
    client_tab_->on_run_end = [keeper = keeper_](bool ok, const QString& text) {
        keeper->queue_ended(ok, text);
    };

    server_tab_->_poll_server_logs();
    // Read aloud by screen readers: every control by its label, text or frame.
    name_controls(this);
}

// The panels go first (they are child widgets), then the window's share of the journal; a run
// still going keeps its own share until it ends.
UploadApp::~UploadApp() { delete takeCentralWidget(); }

void UploadApp::closeEvent(QCloseEvent* event) { keeper_->handle_close(event); }

void UploadApp::dragEnterEvent(QDragEnterEvent* event) {
    // Accepting here is what lets Qt deliver the drop; a drag without local files, or during a
    // run, is turned away.
    if (client_tab_->run_state() == ClientRun::idle && !local_paths(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void UploadApp::dropEvent(QDropEvent* event) {
    const QStringList paths = local_paths(event->mimeData());
    // Tested again because a run may have started between the drag entering and the drop.
    if (client_tab_->run_state() != ClientRun::idle || paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    client_tab_->add_paths(paths);
    // Shows the queue that just grew, even when the files landed on the server tab.
    notebook_->setCurrentWidget(client_tab_);
}

}  // namespace velkaro
