/*
 * Declares a main window whose central widget is a single client panel, with a shared journal
 * behind it. Closing goes through the keeper, and the accessors lend pointers that end with the
 * window.
 */
#pragma once

#include <QMainWindow>
#include <filesystem>
#include <memory>

class QCloseEvent;
class QSettings;

#include "common/constants.h"

namespace velkaro {

class ClientPanel;
class ClientStateManager;
class Dialogs;
class WindowKeeper;

// The client-only window: the journal and one client panel filling the window.
class PelmoraApp : public QMainWindow {
  public:
    // With null settings the panel's saved values are not loaded.
    explicit PelmoraApp(Dialogs& dialogs,
                        const std::filesystem::path& journal_file = CLIENT_STATE_FILE,
                        std::shared_ptr<QSettings> settings = nullptr);
    ~PelmoraApp() override;

    ClientStateManager& client_state() { return *client_state_; }
    // Gives the caller its own share, which keeps the journal alive after the window is destroyed.
    std::shared_ptr<ClientStateManager> shared_client_state() const { return client_state_; }
    ClientPanel* client_panel() const { return client_panel_; }

    WindowKeeper* keeper() const { return keeper_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    WindowKeeper* keeper_ = nullptr;
    std::shared_ptr<ClientStateManager> client_state_;
    ClientPanel* client_panel_ = nullptr;
};

}  // namespace velkaro
