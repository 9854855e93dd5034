#include "apps/pelmora/pelmora_app.h"

#include <QCloseEvent>
#include <QSettings>

#include "client/client_state.h"
#include "gui/accessible_names.h"
#include "gui/app_setup.h"
#include "gui/client_panel.h"
#include "gui/window_fit.h"
#include "gui/window_keeper.h"

namespace velkaro {

PelmoraApp::PelmoraApp(Dialogs& dialogs, const std::filesystem::path& journal_file,
                       std::shared_ptr<QSettings> settings) {
    setWindowTitle(QStringLiteral("Pelmora"));
    setWindowIcon(app_icon());
    fit_window_to_screen(this, QSize(1100, 760), QSize(1000, 700));
    client_state_ = std::make_shared<ClientStateManager>(journal_file);
    // The panel's frames, with their own spacing, are the whole window: no tabs.
    client_panel_ = new ClientPanel(client_state_, dialogs, this);
    setCentralWidget(client_panel_);

    keeper_ = new WindowKeeper(this, dialogs, settings);
    if (settings) client_panel_->load_settings(*settings);
    keeper_->restore();
    keeper_->client_busy = [panel = client_panel_] { return panel->transfers_running(); };
    keeper_->client_unsent = [panel = client_panel_] {
        return panel->transfers_running() ? 0 : static_cast<int>(panel->unsent_files());
    };
    keeper_->cancel_transfers = [panel = client_panel_] { panel->cancel_upload(); };
    keeper_->save_panels = [panel = client_panel_](QSettings& s) { panel->save_settings(s); };
    client_panel_->on_settings_used = [keeper = keeper_] { keeper->remember(); };
    client_panel_->on_run_end = [keeper = keeper_](bool ok, const QString& text) {
        keeper->queue_ended(ok, text);
    };
    // Read aloud by screen readers: every control by its label, text or frame.
    name_controls(this);
}

// The panel goes first (it is a child widget), then the window's share of the journal; a run
// still going keeps its own share until it ends.
PelmoraApp::~PelmoraApp() { delete takeCentralWidget(); }

void PelmoraApp::closeEvent(QCloseEvent* event) { keeper_->handle_close(event); }

}  // namespace velkaro
