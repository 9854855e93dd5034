#include "apps/pelmora/pelmora_app.h"

#include "client/client_state.h"
#include "gui/app_setup.h"
#include "gui/client_panel.h"
#include "gui/window_fit.h"

namespace velkaro {

PelmoraApp::PelmoraApp(Dialogs& dialogs, const std::filesystem::path& journal_file) {
    setWindowTitle(QStringLiteral("Pelmora"));
    setWindowIcon(app_icon());
    fit_window_to_screen(this, QSize(1100, 760), QSize(1000, 700));
    client_state_ = std::make_shared<ClientStateManager>(journal_file);
    // The panel's frames, with their own spacing, are the whole window: no tabs.
    client_panel_ = new ClientPanel(client_state_, dialogs, this);
    setCentralWidget(client_panel_);
}

// The panel goes first (it is a child widget), then the window's share of the journal; a run
// still going keeps its own share until it ends.
PelmoraApp::~PelmoraApp() { delete takeCentralWidget(); }

}  // namespace velkaro
