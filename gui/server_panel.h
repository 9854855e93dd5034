#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "server/embedded_server.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace velkaro {

class Dialogs;
class ServerTlsFields;

// This machine's IPv4 addresses other than loopback, of interfaces that are up.
std::vector<std::string> machine_ipv4_addresses();
// The URLs a sender can use for a server bound to `host`: every given address for the wildcard
// 0.0.0.0 (loopback when there is none), the host itself otherwise.
std::vector<std::string> receiving_urls(const std::string& host, int port,
                                        const std::vector<std::string>& ipv4_addresses);
// The server's URL from this same machine (loopback for the wildcard addresses).
std::string url_for_this_machine(const std::string& host, int port);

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
    // "Abrir Pasta": the base folder's final/ in the file manager.
    void open_final_dir();
    bool server_running() const;
    // The running server's address as this machine reaches it, or an empty text.
    QString local_url() const;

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
    QPushButton* open_dir_btn;
    // The running server's URLs for senders, one a line, selectable.
    QLabel* server_urls_var;
    // The server of the latest start that passed the field checks, started or not.
    std::unique_ptr<EmbeddedHttpServer> server_instance;

  private:
    QGroupBox* build_config_frame();
    QGroupBox* build_info_frame();
    QGroupBox* build_log_frame();
    void scroll_log_to_end();
    void show_server_urls();

    Dialogs& dialogs_;
    QTimer poll_timer_;
};

}  // namespace velkaro
