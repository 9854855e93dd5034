#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/embedded_server.h"
#include "server/server_events.h"
#include "server/store/uploads_in_progress.h"

class QCheckBox;
class QGridLayout;
class QHBoxLayout;
class QGroupBox;
class QSettings;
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
                                        const std::vector<std::string>& ipv4_addresses,
                                        const std::string& scheme = "http");
// The server's URL from this same machine (loopback for the wildcard addresses).
std::string url_for_this_machine(const std::string& host, int port,
                                 const std::string& scheme = "http");

// The receiving server's settings, its start and stop buttons and its log, which is filled from
// SERVER_STATE's log queue on a 300 ms timer. Runs entirely on the window's thread: the server's
// events reach it there, handed over by the request threads without waiting.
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
    // The running HTTPS server's key pin ("sha256//..."), or an empty text.
    QString running_pin() const;
    // The token the running server takes, or an empty text.
    QString running_token() const;
    // Whether senders were seen sending lately: an upload whose chunks arrived in the last
    // minute and that has not been finalised since, as the server's store knows it now.
    bool uploads_in_progress() const;
    // Those uploads: each one's file name, chunks held and total.
    std::vector<UploadInProgress> uploads_being_received() const;
    void copy_pin();

    // The settings kept between launches; the token only while "Lembrar token" is ticked.
    void load_settings(QSettings& settings);
    void save_settings(QSettings& settings) const;
    // Window thread: the server started with the fields as they are.
    std::function<void()> on_settings_used;
    // Window thread, before "Parar Servidor" stops a server that is receiving uploads: true to
    // go on stopping. Unset: stop without asking.
    std::function<bool()> confirm_stop;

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
    QCheckBox* remember_token_var;
    // Beside it while the token is kept in the settings file rather than a keyring.
    QLabel* token_note_var;
    // Beside the token: a new random token, and the token to the clipboard for the senders.
    QPushButton* gen_token_btn;
    QPushButton* copy_token_btn;
    // Shown while the token is the one every copy of the program ships with.
    QLabel* token_warning_var;
    // File names keep the letters of every script (NFC) instead of ASCII only.
    QCheckBox* unicode_names_var;
    // The HTTPS key's pin beside the status, and the button that copies it.
    QLabel* server_pin_var;
    QPushButton* copy_pin_btn;
    // The running server's URLs for senders, one a line, selectable.
    QLabel* server_urls_var;
    // The server of the latest start that passed the field checks, started or not.
    std::unique_ptr<EmbeddedHttpServer> server_instance;

  private:
    QString running_token_;
    QGroupBox* build_config_frame();
    void make_config_fields(QWidget* frame);
    void lay_out_config_fields(QGridLayout* grid, QWidget* frame);
    QHBoxLayout* build_token_row(QWidget* frame);
    QHBoxLayout* build_server_buttons(QWidget* frame);
    void build_status_rows(QGridLayout* grid, QWidget* frame);
    void set_config_tab_order();
    QGroupBox* build_info_frame();
    QGroupBox* build_log_frame();
    void scroll_log_to_end();
    void show_server_urls();
    void apply_controls();
    // Window thread: what the running server did.
    void on_server_event(const ServerEvent& event);
    // The uploads being received, on the status line's tooltip.
    void show_uploads_being_received();

    Dialogs& dialogs_;
    QTimer poll_timer_;
    ServerEvents::Subscription server_events_;
};

}  // namespace velkaro
