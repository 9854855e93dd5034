#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "client/transfer_events.h"
#include "client/uploader.h"
#include "gui/control_state.h"
#include "gui/transfer_model.h"

class QAction;
class QCheckBox;
class QGridLayout;
class QHBoxLayout;
class QSettings;
class QSplitter;
class QTimer;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace velkaro {

class ClientStateManager;
class ClientTlsFields;
class Dialogs;
class FileQueueList;
class ProgressBar;
class ProgressText;
class TransferModel;
class UiBridge;
struct RunOutcome;

// The sending client: connection settings, the queue of files, two progress bars and the log.
// Runs the queue and the connection test on detached worker threads whose every call into the
// panel is carried out on the window's thread while the worker waits.
class ClientPanel : public QWidget {
  public:
    // The panel shares the window's journal with the runs it starts, which may outlive it.
    ClientPanel(std::shared_ptr<ClientStateManager> client_state, Dialogs& dialogs,
                QWidget* parent = nullptr);
    ~ClientPanel() override;
    ClientPanel(const ClientPanel&) = delete;
    ClientPanel& operator=(const ClientPanel&) = delete;

    void append_client_log(const QString& text);
    void set_file_progress(double pct, const QString& text);
    void set_overall_progress(double pct, const QString& text);
    void add_files();
    void add_paths(const QStringList& paths);
    void remove_selected_files();
    void clear_files();
    QStringList get_file_list() const;
    // Queued files never sent, not even in part (failed and cancelled ones resume later).
    int unsent_files() const;
    void test_connection();
    void start_upload();
    void cancel_upload();
    // "Pausar" while a run goes: it stops after the requests in flight and keeps the queue;
    // "Continuar" after such a stop: the rest of the queue goes, from what the server holds.
    void pause_or_continue();
    // The last run ended paused and nothing was run since.
    bool paused() const { return paused_; }
    // Adds the button that fills the URL from the server of the same window: `running_server_url`
    // gives that server's address, or an empty text when it is not running; `running_server_pin`,
    // when given, the pin of its HTTPS key (empty for plain HTTP), which the pin field takes.
    // `running_server_token`, when given, the token that server takes, which the token field
    // takes too.
    void offer_local_server(std::function<QString()> running_server_url,
                            std::function<QString()> running_server_pin = {},
                            std::function<QString()> running_server_token = {});

    // The settings kept between launches; the token only while "Lembrar token" is ticked.
    void load_settings(QSettings& settings);
    void save_settings(QSettings& settings) const;
    // Offers to queue again the files whose uploads the journal holds as unfinished and that are
    // still there unchanged; returns how many were queued.
    int offer_interrupted_uploads();

    ClientRun run_state() const { return run_state_; }
    bool transfers_running() const { return run_state_ != ClientRun::idle; }
    // Window thread: a run ended (true on success) with this text for a notification.
    std::function<void(bool ok, const QString& text)> on_run_end;
    // Window thread: a run or a connection test started with the fields as they are.
    std::function<void()> on_settings_used;

    // The uploader's callbacks: callable from any thread, carried out on the window's thread.
    LogCallback log_callback();
    ProgressCallback file_progress_callback();
    ProgressCallback overall_progress_callback();

    double file_progress_value() const { return file_pct_; }
    double overall_progress_value() const { return overall_pct_; }
    // Workers (queue runs and connection tests) that have not ended yet.
    int active_workers() const { return workers_->load(); }

    // The panel's parts, named as the operator's fields and views.
    QLineEdit* client_url_var;
    QLineEdit* client_token_var;
    QLineEdit* chunk_var;
    // "Envios simultaneos": requests a run keeps in flight, 1 to MAX_PARALLEL.
    QLineEdit* parallel_var;
    QLabel* client_status_var;
    // The queue and the history of transfers, and the table that shows them.
    TransferModel* transfers;
    FileQueueList* files_listbox;
    ProgressBar* file_progress;
    ProgressText* file_progress_label;
    ProgressBar* overall_progress;
    ProgressText* overall_progress_label;
    // The queue's totals under the bars: files done, failed and left, speed and time left;
    // blank when no run sends.
    QLabel* speed_label;
    QPlainTextEdit* client_log;
    // Between the table and the log (with the bars); where it stands is remembered.
    QSplitter* splitter;
    QPushButton* test_btn;
    QPushButton* upload_btn;
    QPushButton* cancel_btn;
    QPushButton* pause_btn;  // "Pausar", or "Continuar" after a pause
    QPushButton* add_btn;
    QPushButton* remove_btn;
    QPushButton* clear_btn;
    QPushButton* clear_history_btn;
    QPushButton* copy_path_btn;
    // The certificate and pin HTTPS servers are trusted by (empty: the system's store).
    ClientTlsFields* tls_fields;
    QPushButton* local_server_btn = nullptr;  // only where the window has a server
    QCheckBox* remember_token_var;
    // Beside it while the token is kept in the settings file rather than a keyring.
    QLabel* token_note_var;
    // Where the file picker opens: the folder of the last files picked.
    QString last_folder;
    // The table's row menu, in its order: "Tentar novamente", "Remover", "Abrir pasta",
    // "Copiar caminho", "Mostrar erro"; enabled for the selected rows by update_row_actions().
    QAction* retry_action;
    QAction* remove_action;
    QAction* open_folder_action;
    QAction* copy_path_action;
    QAction* show_error_action;
    void update_row_actions();
    // The row menu's steps, also reached by keys: Enter opens (the error of a failed row, else
    // the folder), Delete removes, Ctrl+C copies where the files landed.
    void retry_selected();
    void open_selected_folder();
    void show_selected_error();
    void open_selected();
    // The uploader of the latest run; a worker keeps its own share until the run ends.
    std::shared_ptr<MultiFileUploader> uploader;

  protected:
    // Files dropped anywhere on the panel join the queue.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    QGroupBox* build_config_frame();
    void make_config_fields(QWidget* frame);
    void lay_out_config_fields(QGridLayout* grid, QWidget* frame);
    QHBoxLayout* build_config_buttons(QWidget* frame);
    // Enables and locks the controls as the run and the connection test stand.
    void apply_controls();
    void set_run_state(ClientRun run);
    // The file bar at the end of a run: what the server holds of the file the run ended on.
    void show_held_share(const QString& what);
    // The line of totals under the bars: files done, failed and left, speed, time left.
    void refresh_totals();
    // Whether the queue already holds this file (by absolute path).
    bool listed(const QString& path) const;
    // "Copiar caminho": where the selected finished files landed on the server.
    void copy_saved_paths();
    void clear_history();
    // Follows the run's events into the table.
    void note_event(const TransferEvent& e);
    // The table row of the run's file with this index (from 1), or -1.
    int row_of_file(std::size_t index) const;
    // The run is over: rows it did not finish say how it ended.
    void end_run_rows(TransferStatus ended, const QString& detail);
    QGroupBox* build_queue_frame();
    void build_row_menu();
    QGroupBox* build_progress_frame();
    QGroupBox* build_log_frame();
    void set_status(const QString& text);
    TlsTrust tls_trust() const;
    // On a connection-test worker, after the server answered its health check.
    struct TokenAnswer {
        QString line;    // for the log
        QString status;  // for the status line
        QString box;     // what the one answer of the test says about the token
        bool accepted = false;
    };
    static TokenAnswer check_token(const QString& url, const QString& token, const TlsTrust& trust);
    void show_progress(ProgressBar* bar, ProgressText* label, double& stored, double pct,
                       const QString& text);
    static void run_connection_test(UiBridge& bridge, ClientPanel* self, const QString& url,
                                    const TlsTrust& trust, const QString& token);
    static void report_run_end(UiBridge& bridge, ClientPanel* self, const RunOutcome& outcome);
    // Runs `body` on a detached thread, counted in active_workers().
    void spawn_worker(std::function<void()> body);

    std::shared_ptr<ClientStateManager> client_state_;
    Dialogs& dialogs_;
    QGroupBox* progress_frame_ = nullptr;
    QGridLayout* config_grid_ = nullptr;
    double file_pct_ = 0.0;
    double overall_pct_ = 0.0;
    ClientRun run_state_ = ClientRun::idle;
    int tests_running_ = 0;
    // Counted from the run's events, for the line of totals.
    int done_in_run_ = 0;
    int failed_in_run_ = 0;
    std::uint64_t queue_bytes_left_ = 0;
    // The row the last run ended on, for the file bar's closing text.
    int ended_row_ = -1;
    // Moves countdowns, stalls and speeds on while a run goes.
    QTimer* tick_timer_ = nullptr;
    // Rows of the table the present run sends, in the run's order, and the one it is on.
    std::vector<int> run_rows_;
    // The run's files (by their index in the run, from 1) and their rows.
    std::map<std::size_t, int> run_files_;
    int current_row_ = -1;
    bool paused_ = false;
    // Digests the runs of this panel took, so going on after a pause reads no file through again.
    std::shared_ptr<DigestMemo> digests_ = std::make_shared<DigestMemo>();
    std::shared_ptr<UiBridge> bridge_;
    std::shared_ptr<std::atomic<int>> workers_;
};

// The chunk field's reading: the size in MiB, or the warning to show. Bounded only by the byte
// size having to fit a 64-bit integer.
struct ChunkSizeCheck {
    long long chunk_mb = 0;
    QString warning;  // empty when chunk_mb is usable
};
ChunkSizeCheck check_chunk_text(const QString& text);

// The "Envios simultaneos" field's reading: 1 to MAX_PARALLEL, or the warning to show.
struct ParallelCheck {
    int parallel = 1;
    QString warning;  // empty when parallel is usable
};
ParallelCheck check_parallel_text(const QString& text);

}  // namespace velkaro
