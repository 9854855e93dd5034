#include "apps/ostrivel/upload_app.h"

#include <QTabWidget>
#include <QVBoxLayout>

#include "client/client_state.h"
#include "gui/app_setup.h"
#include "gui/client_panel.h"
#include "gui/server_panel.h"
#include "gui/window_fit.h"

namespace velkaro {

UploadApp::UploadApp(Dialogs& dialogs, const std::filesystem::path& journal_file) {
    setWindowTitle(QStringLiteral("Velkaro - Servidor e Cliente"));
    setWindowIcon(app_icon());
    fit_window_to_screen(this, QSize(1100, 760), QSize(1000, 700));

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
    client_tab_->offer_local_server([server = server_tab_] { return server->local_url(); });
    layout->addWidget(notebook_);
    setCentralWidget(central);

    server_tab_->_poll_server_logs();
}

// The panels go first (they are child widgets), then the window's share of the journal; a run
// still going keeps its own share until it ends.
UploadApp::~UploadApp() { delete takeCentralWidget(); }

}  // namespace velkaro
