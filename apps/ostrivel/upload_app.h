/*
 * Declares a main window that shares ownership of the client journal and keeps plain pointers to
 * the widgets built in its constructor. The accessors hand those pointers out without giving up
 * ownership, so callers must not delete them or use them after the window is gone.
 */
#pragma once

#include <QMainWindow>
#include <filesystem>
#include <memory>

class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QSettings;

#include "common/constants.h"

class QTabWidget;

namespace velkaro {

class ClientPanel;
class ClientStateManager;
class Dialogs;
class WindowKeeper;
class ServerPanel;

// The combined window: the server panel on the "Servidor" tab, the client panel on "Cliente".
class UploadApp : public QMainWindow {
  public:
    // A null settings pointer skips loading the panels' saved values.
    explicit UploadApp(Dialogs& dialogs,
                       const std::filesystem::path& journal_file = CLIENT_STATE_FILE,
                       std::shared_ptr<QSettings> settings = nullptr);
    ~UploadApp() override;

    // The reference is valid only while some share of the journal exists; take
    // shared_client_state() to outlive the window.
    ClientStateManager& client_state() { return *client_state_; }
    std::shared_ptr<ClientStateManager> shared_client_state() const { return client_state_; }
    QTabWidget* notebook() const { return notebook_; }
    ServerPanel* server_tab() const { return server_tab_; }
    ClientPanel* client_tab() const { return client_tab_; }

    WindowKeeper* keeper() const { return keeper_; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    WindowKeeper* keeper_ = nullptr;
    std::shared_ptr<ClientStateManager> client_state_;
    QTabWidget* notebook_ = nullptr;
    ServerPanel* server_tab_ = nullptr;
    ClientPanel* client_tab_ = nullptr;
};

}  // namespace velkaro
