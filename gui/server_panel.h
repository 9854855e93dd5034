#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "server/embedded_server.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace velkaro {

class Dialogs;
class ServerTlsFields;

// The receiving server's settings, its start and stop buttons and its log, which is filled from
// SERVER_STATE's log queue on a 300 ms timer. Runs entirely on the window's thread.
class ServerPanel : public QWidget {
  public:
    explicit ServerPanel(Dialogs& dialogs, QWidget* parent = nullptr);
    ~ServerPanel() override;
    ServerPanel(const ServerPanel&) = delete;
    ServerPanel& operator=(const ServerPanel&) = delete;

    void choose_server_dir();
    void start_server();
    void stop_server();
    void append_server_log(const QString& text);
    // Moves the waiting log lines into the view and runs again 300 ms later.
    void _poll_server_logs();

    QLineEdit* server_host_var;
    QLineEdit* server_port_var;
    QLineEdit* server_token_var;
    QLineEdit* server_dir_var;
    QLabel* server_status_var;
    QPlainTextEdit* server_log;
    QPushButton* choose_btn;
    QPushButton* start_btn;
    QPushButton* stop_btn;
    // Certificate and key for HTTPS (both empty: plain HTTP).
    ServerTlsFields* tls_fields;
    // The server of the latest start that passed the field checks, started or not.
    std::unique_ptr<EmbeddedHttpServer> server_instance;

  private:
    QGroupBox* build_config_frame();
    QGroupBox* build_info_frame();
    QGroupBox* build_log_frame();
    void scroll_log_to_end();

    Dialogs& dialogs_;
    QTimer poll_timer_;
};

}  // namespace velkaro
