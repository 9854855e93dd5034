// SPDX-License-Identifier: GPL-3.0-or-later
// A run of the queue: its worker, the rows following its events, its end, and cancelling.
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <QValidator>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include "client/client_state.h"
#include "client/error_advice.h"
#include "client/interrupted_uploads.h"
#include "client/protocol_client.h"
#include "client/run_outcome.h"
#include "client/transfer_events.h"
#include "common/chunk_size.h"
#include "common/clock.h"
#include "common/constants.h"
#include "common/display_text.h"
#include "common/failure.h"
#include "gui/client_panel.h"
#include "gui/client_panel_text.h"
#include "gui/dialogs.h"
#include "gui/display_format.h"
#include "gui/file_queue_list.h"
#include "gui/labelled_frame.h"
#include "gui/panel_widgets.h"
#include "gui/progress_bar.h"
#include "gui/progress_text.h"
#include "gui/tls_fields.h"
#include "gui/ui_bridge.h"
#include "protocol/protocol.h"

namespace velkaro {

using namespace client_panel_detail;

// The returned function holds a share of the bridge, so it can still be called after the panel is
// gone: the destructor detaches the bridge and the call then fails before self is touched. The raw
// self pointer is therefore used only inside bridge->call. The text is built on the calling thread
// and captured by reference, which works because call() returns only once the window's thread has
// run the lambda.
LogCallback ClientPanel::log_callback() {
    return [bridge = bridge_, self = this](const std::string& msg) {
        const QString text = shown_text(msg);
        bridge->call([self, &text] { self->append_client_log(text); });
    };
}

// Same scheme as log_callback(): the words are formatted on the caller's thread, and only the
// painting in set_file_progress() takes the window's time. The percentage goes in unclamped;
// show_progress() limits it to 0 to 100 and turns NaN into 0.
ProgressCallback ClientPanel::file_progress_callback() {
    return [bridge = bridge_, self = this](const Progress& progress) {
        const QString text = shown_text(progress_text(progress));
        const double pct = progress.pct;
        bridge->call([self, pct, &text] { self->set_file_progress(pct, text); });
    };
}

ProgressCallback ClientPanel::overall_progress_callback() {
    return [bridge = bridge_, self = this](const Progress& progress) {
        const QString text = shown_text(progress_text(progress));
        const double pct = progress.pct;
        bridge->call([self, pct, &text] { self->set_overall_progress(pct, text); });
    };
}

// The counter is held through its own shared pointer, because a detached worker can finish after
// the panel, and its last step still writes to the count.
void ClientPanel::spawn_worker(std::function<void()> body) {
    auto workers = workers_;
    // Counted before the thread exists, so active_workers() is never behind a worker that has
    // already begun.
    workers->fetch_add(1);
    try {
        // Detached: closing the window ends the process without waiting for the worker.
        std::thread([workers, body = std::move(body)] {
            try {
                body();
            } catch (...) {
                // A worker never takes the process down; its outcome was shown or the panel is
                // gone.
            }
            workers->fetch_sub(1);
        }).detach();
    } catch (...) {
        // No thread was started, so nobody else will take this count back. The exception goes on
        // to the caller; start_upload() turns it into a failed run.
        workers->fetch_sub(1);
        throw;
    }
}

// Checks the fields, ties table rows to the run, resets the run's counters, then hands a
// configured uploader to a worker. Every check comes before the first change, so a refused start
// leaves the queue, the paused flag and the rows as they were. It also serves as "Continuar",
// through pause_or_continue().
void ClientPanel::start_upload() {
    if (run_state_ != ClientRun::idle) return;  // a run is going on; one at a time
    const QStringList files = get_file_list();
    const QString url = client_url_var->text().trimmed();
    const QString token = client_token_var->text().trimmed();
    const auto warn = [this](const QString& text) {
        dialogs_.warning(this, QStringLiteral("Aviso"), text);
    };
    if (files.isEmpty()) return warn(QStringLiteral("Adicione um ou mais arquivos."));
    if (url.isEmpty()) return warn(QStringLiteral("Informe a URL do servidor."));
    if (token.isEmpty()) return warn(QStringLiteral("Informe o token."));
    const ChunkSizeCheck chunk = check_chunk_text(chunk_var->text());
    if (!chunk.warning.isEmpty()) return warn(chunk.warning);
    const ParallelCheck parallel = check_parallel_text(parallel_var->text());
    if (!parallel.warning.isEmpty()) return warn(parallel.warning);

    // The rows this run sends, in its order: the uploader leaves out files that are not there.
    run_rows_.clear();
    run_files_.clear();
    current_row_ = -1;
    // A row is flagged as in the run before its file is looked for, and a missing file takes the
    // flag off again. Such a row is not in run_rows_, so it counts neither in the totals nor among
    // the rows that end_run_rows() settles.
    for (int row : transfers->pending_rows()) {
        transfers->set_in_run(row, true);
        // A paused row goes back to waiting, so that it reads like the rest of the queue until its
        // first event arrives.
        if (transfers->row(row).status == TransferStatus::paused)
            transfers->set_status(row, TransferStatus::waiting);
        if (QFileInfo(transfers->row(row).path).isFile()) {
            run_rows_.push_back(row);
        } else {
            transfers->set_status(row, TransferStatus::failed,
                                  QStringLiteral("Arquivo nao encontrado"));
            transfers->set_in_run(row, false);
        }
    }
    // Cleared only now that the run is certain to be attempted; it is set again only if this run
    // also ends paused.
    paused_ = false;
    set_run_state(ClientRun::running);
    failed_in_run_ = 0;
    done_in_run_ = 0;
    queue_bytes_left_ = 0;
    ended_row_ = -1;
    tick_timer_->start();
    // Shows the totals at once rather than at the first tick: with three files present it starts
    // at 0 done, 0 failed, 3 left.
    refresh_totals();
    if (on_settings_used) on_settings_used();
    set_status(QStringLiteral("Status: enviando fila..."));
    append_client_log(QStringLiteral("Iniciando fila com %1 arquivo(s).").arg(files.size()));

    std::vector<std::string> paths;
    paths.reserve(static_cast<size_t>(files.size()));
    // Encoded with path_bytes(), the same conversion note_event() applies to the rows when it
    // matches them with the paths the run reports.
    for (const QString& file : files) paths.push_back(path_bytes(file));

    try {
        // Trust, parallelism, digest memo and event callback are all set before the worker starts,
        // so the run sees them from its first step. Sharing digests_ between uploaders is what
        // lets a continued run reuse digests taken by an earlier one.
        uploader = std::make_shared<MultiFileUploader>(
            url.toStdString(), token.toStdString(), chunk.chunk_mb, client_state_, log_callback(),
            file_progress_callback(), overall_progress_callback());
        uploader->set_tls_trust(tls_trust());
        uploader->set_parallel(parallel.parallel);
        uploader->set_digest_memo(digests_);
        auto bridge = bridge_;
        ClientPanel* self = this;
        // Captures the bridge and a plain pointer instead of using members, since this function
        // runs on threads that may outlive the panel.
        uploader->set_event_callback([bridge, self](const TransferEvent& e) {
            // The digest pass reports every block: the bars follow it, the table need not.
            if (std::holds_alternative<event::HashProgress>(e)) return;
            bridge->call([self, &e] { self->note_event(e); });
        });
        // The worker takes its own share of the uploader, so replacing the member for a later run
        // cannot destroy the one in use.
        spawn_worker([bridge, self, run = uploader, paths] {
            try {
                const RunOutcome outcome = run_queue(*run, paths);
                report_run_end(*bridge, self, outcome);
                // The state returns to idle only after report_run_end() has finished all its
                // calls, the closing box included. Until then start_upload() refuses a second run
                // and the queue stays locked.
                bridge->call([self] { self->set_run_state(ClientRun::idle); });
            } catch (const PanelClosed&) {
            }
        });
    } catch (const std::exception& e) {
        // The run could not even begin (no HTTP session, no thread): report it as a failed run.
        const QString message = shown_text(e.what());
        append_client_log(QStringLiteral("ERRO: ") + message);
        set_status(QStringLiteral("Status: erro na fila"));
        dialogs_.error(this, QStringLiteral("Erro"), QStringLiteral("Falha na fila:\n") + message);
        // If no event has arrived yet, current_row_ is -1 and no row is marked failed: the files
        // stay waiting and can be started again.
        end_run_rows(TransferStatus::failed, message);
        set_run_state(ClientRun::idle);
    }
}

// On the run's worker: how the run ended, in the log, the status, the rows, the bars and a box.
void ClientPanel::report_run_end(UiBridge& bridge_ref, ClientPanel* self,
                                 const RunOutcome& outcome) {
    UiBridge* bridge = &bridge_ref;
    // These texts live until the function returns, and each bridge call waits for its lambda, so
    // the lambdas below may capture them by reference.
    const QString closing = shown_text(outcome.closing_line());
    const QString message = shown_text(outcome.message);
    // Each outcome is a series of separate calls in a fixed order, with any box last, so that
    // rows, bars and status are already right while the box is shown. If the panel closes between
    // two calls, the next one throws PanelClosed and the rest is skipped.
    switch (outcome.kind) {
        case RunOutcome::Kind::success:
            bridge->call([self] { self->set_status(QStringLiteral("Status: fila concluida")); });
            bridge->call([self] {
                // Finished rows keep their status; a row the run left unfinished goes back to
                // waiting.
                self->end_run_rows(TransferStatus::waiting, {});
                if (self->on_run_end)
                    self->on_run_end(true, QStringLiteral("Fila concluida com sucesso."));
            });
            bridge->call([self] {
                self->dialogs_.information(self, QStringLiteral("Sucesso"),
                                           QStringLiteral("Fila concluida com sucesso."));
            });
            break;
        case RunOutcome::Kind::cancelled:
            bridge->call([self, &closing] { self->append_client_log(closing); });
            bridge->call([self] { self->set_status(QStringLiteral("Status: cancelado")); });
            // What the server holds stays there for the next run: the bar says so.
            bridge->call([self] {
                // Has to come before show_held_share(), which reads the ended_row_ that
                // end_run_rows() records.
                self->end_run_rows(TransferStatus::cancelled,
                                   QStringLiteral("Cancelado pelo usuario"));
                self->show_held_share(QStringLiteral("Upload cancelado"));
            });
            break;
        case RunOutcome::Kind::paused:
            bridge->call([self, &closing] { self->append_client_log(closing); });
            bridge->call([self] { self->set_status(QStringLiteral("Status: pausado")); });
            // Nothing is marked cancelled or failed: the queue waits for "Continuar".
            bridge->call([self] {
                // Set before the worker's later switch to idle, because apply_controls() looks at
                // both to decide whether the button reads "Continuar".
                self->paused_ = true;
                self->end_run_rows(TransferStatus::paused, {});
                self->show_held_share(QStringLiteral("Upload pausado"));
                // Passing the stored percentage back changes the words and leaves the bar where it
                // stood.
                self->set_overall_progress(self->overall_pct_,
                                           QStringLiteral("Geral: fila pausada"));
            });
            break;
        case RunOutcome::Kind::failed: {
            // What to do about it first; the technical text in the closing line.
            const QString advice = shown_text(error_advice(outcome.failure));
            bridge->call([self, &closing, &advice] {
                // Some failures have no advice; without this test they would add an empty line to
                // the log.
                if (!advice.isEmpty()) self->append_client_log(advice);
                self->append_client_log(closing);
            });
            bridge->call([self] { self->set_status(QStringLiteral("Status: erro na fila")); });
            // The bar keeps what the server holds of the file that failed.
            bridge->call([self, &message] {
                self->end_run_rows(TransferStatus::failed, message);
                self->show_held_share(QStringLiteral("Falha no envio"));
                self->set_overall_progress(self->overall_pct_,
                                           QStringLiteral("Geral: fila interrompida"));
                if (self->on_run_end) self->on_run_end(false, QStringLiteral("Falha na fila"));
            });
            bridge->call([self, &message, &outcome] {
                self->dialogs_.error(
                    self, QStringLiteral("Erro"),
                    QStringLiteral("Falha na fila:\n") + advised(outcome.failure, message));
            });
            break;
        }
    }
}

// Gives -1 for an index that no FileQueued event has tied to a row; note_event() then drops the
// event instead of touching a wrong row.
int ClientPanel::row_of_file(std::size_t index) const {
    const auto it = run_files_.find(index);
    return it == run_files_.end() ? -1 : it->second;
}

// Runs on the window's thread. FileQueued events build the index-to-row map; each later event
// finds its row through that map and updates it. A FileQueued event must therefore come before the
// other events of its file.
void ClientPanel::note_event(const TransferEvent& e) {
    // The run names its files once, in order, with their paths: that ties each to its row.
    if (const auto* queued = std::get_if<event::FileQueued>(&e)) {
        for (int row : run_rows_) {
            if (path_bytes(transfers->row(row).path) != queued->file.path) continue;
            bool taken = false;
            // A row already tied to another index is passed over. If index 1 holds row 4 and index
            // 2 brings the same path, the search goes on past row 4.
            for (const auto& [index, used] : run_files_) taken = taken || used == row;
            if (taken) continue;
            run_files_[queued->file.index] = row;
            break;
        }
        return;
    }
    // Picks out the file member of whichever event type this is, and null for types without one,
    // which concern no single row. The pointer refers into e, so it is good only during this call.
    const TransferFile* file = std::visit(
        [](const auto& ev) -> const TransferFile* {
            if constexpr (requires { ev.file; }) {
                return &ev.file;
            } else {
                return nullptr;
            }
        },
        e);
    if (file == nullptr) return;
    const int row = row_of_file(file->index);
    if (row < 0) return;
    // Remembers the last row an event touched. end_run_rows() gives this row the run's ending and
    // keeps it as ended_row_.
    current_row_ = row;
    const auto now = TransferRate::Clock::now();
    std::visit(
        [this, row, now](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, event::HashStarted>) {
                // With a known digest there is no hashing to show, so the status stays; the counts
                // are cleared in both cases.
                if (!ev.digest_known) transfers->set_status(row, TransferStatus::hashing);
                transfers->set_progress(row, 0.0);
                transfers->set_done_bytes(row, 0);
                transfers->set_chunks(row, 0, 0);
            } else if constexpr (std::is_same_v<T, event::ServerChecked>) {
                // The held chunks are counted again from here on (a digest reused after a
                // pause starts no digest pass that would have cleared the row).
                transfers->set_progress(row, 0.0);
                transfers->set_done_bytes(row, 0);
                transfers->set_chunks(row, 0, ev.total_chunks);
                transfers->set_status(row, TransferStatus::sending);
                transfers->note_progress(row, now);
            } else if constexpr (std::is_same_v<T, event::ChunkSent>) {
                // The flag tells bytes really sent from chunks the server already had. Skipped
                // chunks pass false and zero seconds, and leave queue_bytes_left_ alone, so the
                // remaining time is worked out from the last chunk sent.
                transfers->note_chunk(row, ev.bytes, ev.seconds, true, now);
                queue_bytes_left_ = ev.queue_bytes_left;
            } else if constexpr (std::is_same_v<T, event::ChunkSkipped>) {
                transfers->note_chunk(row, ev.bytes, 0.0, false, now);
            } else if constexpr (std::is_same_v<T, event::Finalising>) {
                transfers->set_status(row, TransferStatus::finalizing);
            } else if constexpr (std::is_same_v<T, event::FileFinalised>) {
                transfers->set_saved_path(row, shown_text(ev.saved_path));
                transfers->set_status(row, TransferStatus::done);
                ++done_in_run_;
            } else if constexpr (std::is_same_v<T, event::FileSkipped>) {
                transfers->set_saved_path(row, shown_text(ev.saved_path));
                transfers->set_status(row, TransferStatus::on_server);
                ++done_in_run_;
            } else if constexpr (std::is_same_v<T, event::FileFailed>) {
                // The share the server holds stays on the row.
                transfers->set_status(row, TransferStatus::failed, shown_text(ev.message));
                ++failed_in_run_;
            } else if constexpr (std::is_same_v<T, event::Cancelled>) {
                transfers->set_status(row, TransferStatus::cancelled,
                                      QStringLiteral("Cancelado pelo usuario"));
            } else if constexpr (std::is_same_v<T, event::Retrying>) {
                transfers->note_retry(row, ev.delay_seconds, ev.attempt, ev.attempts, now);
                // The reason is filled in last, so a percent sign followed by a digit in it is not
                // taken for a placeholder.
                transfers->set_detail(row, QStringLiteral("Nova tentativa %1 de %2: %3")
                                               .arg(ev.attempt)
                                               .arg(ev.attempts)
                                               .arg(shown_text(ev.reason)));
            }
        },
        e);
    files_listbox->follow_row(row);
}

// Settles the rows and then clears the run's bookkeeping. Say a run has row 0 done, row 1 sending
// as the current row and row 2 waiting: after a cancel, row 0 stays done, row 1 becomes cancelled
// and row 2 stays waiting. After a pause, rows 1 and 2 both become paused.
void ClientPanel::end_run_rows(TransferStatus ended, const QString& detail) {
    for (int row : run_rows_) {
        transfers->set_in_run(row, false);
        const TransferStatus now = transfers->row(row).status;
        // Rows the run's events already settled keep what they say.
        if (is_history(now) || now == TransferStatus::failed || now == TransferStatus::cancelled)
            continue;
        if (row == current_row_ || ended == TransferStatus::paused) {
            transfers->set_status(row, ended, detail);
        } else if (now != TransferStatus::waiting) {
            // A row that had begun but is not the current one, for example one left hashing,
            // returns to waiting without the run's detail text.
            transfers->set_status(row, TransferStatus::waiting);
        }
    }
    // Saved before current_row_ is reset, for the file bar's closing text.
    ended_row_ = current_row_;
    run_rows_.clear();
    run_files_.clear();
    current_row_ = -1;
    tick_timer_->stop();
    // With run_rows_ now empty, this blanks the line of totals.
    refresh_totals();
}

void ClientPanel::refresh_totals() {
    if (run_rows_.empty()) {
        speed_label->clear();
        return;
    }
    const int total = static_cast<int>(run_rows_.size());
    // Five rows with two done and one failed leave two. The floor at zero keeps a negative number
    // off the screen should the counts exceed the rows.
    const int left = std::max(0, total - done_in_run_ - failed_in_run_);
    QString text = QStringLiteral("Arquivos: %1 concluidos, %2 com falha, %3 restantes")
                       .arg(done_in_run_)
                       .arg(failed_in_run_)
                       .arg(left);
    const double speed = transfers->total_speed();
    text += QStringLiteral(" | Velocidade: ") + speed_text(speed);
    // Bytes left divided by speed: 50,000,000 bytes at 5,000,000 per second give 10 seconds.
    // Without a positive speed, -1 is passed instead, which also avoids dividing by zero.
    text += QStringLiteral(" | Restante: ") +
            duration_text(speed > 0 ? static_cast<double>(queue_bytes_left_) / speed : -1.0);
    speed_label->setText(text);
}

// Call after end_run_rows(). Three of eight chunks held put the bar at 37.5 percent.
void ClientPanel::show_held_share(const QString& what) {
    const int row = ended_row_;
    // The row must exist in the table and have a known chunk count; a file that stopped before
    // ServerChecked has a total of 0, which would be the divisor. Otherwise the bar goes to zero
    // with the plain text.
    if (row >= 0 && row < transfers->count() && transfers->row(row).chunks_total > 0) {
        const TransferRow& r = transfers->row(row);
        set_file_progress(
            100.0 * static_cast<double>(r.chunks_held) / static_cast<double>(r.chunks_total),
            what + QStringLiteral(": %1 de %2 chunks no servidor")
                       .arg(r.chunks_held)
                       .arg(r.chunks_total));
    } else {
        set_file_progress(0.0, what);
    }
}

// The certificate path is encoded as a file name, while the pin stays text; an empty field is
// passed on as an empty string.
TlsTrust ClientPanel::tls_trust() const {
    return TlsTrust{path_bytes(tls_fields->ca_var->text().trimmed()),
                    tls_fields->pin_var->text().trimmed().toStdString()};
}

void ClientPanel::pause_or_continue() {
    if (run_state_ == ClientRun::idle) {
        // Continuing is a full start that reads the fields again. If a check there refuses it,
        // paused_ is still true and the button still offers to continue.
        if (paused_) start_upload();
        return;
    }
    // A run that is already pausing or cancelling takes no further pause request.
    if (!uploader || run_state_ != ClientRun::running) return;
    uploader->pause();
    set_run_state(ClientRun::pausing);
    set_status(QStringLiteral("Status: pausando..."));
    append_client_log(QStringLiteral("Pausa solicitada."));
}

// Only asks the run to stop; the rows and the final status change when the worker reports the end.
void ClientPanel::cancel_upload() {
    if (!uploader) return;
    uploader->cancel();
    // A run that was already pausing keeps that state; either way the worker sets idle at the end.
    if (run_state_ == ClientRun::running) set_run_state(ClientRun::cancelling);
    set_status(QStringLiteral("Status: cancelando..."));
    append_client_log(QStringLiteral("Cancelamento solicitado."));
    // A temporary text: for a run that ends cancelled, show_held_share() replaces it with the
    // share the server holds.
    set_file_progress(0.0, QStringLiteral("Cancelando..."));
    set_overall_progress(overall_pct_, QStringLiteral("Cancelando fila..."));
}

}  // namespace velkaro
