#include "gui/client_panel.h"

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

ClientPanel::ClientPanel(std::shared_ptr<ClientStateManager> client_state, Dialogs& dialogs,
                         QWidget* parent)
    : QWidget(parent),
      client_state_(std::move(client_state)),
      dialogs_(dialogs),
      bridge_(std::make_shared<UiBridge>(this)),
      workers_(std::make_shared<std::atomic<int>>(0)) {
    // The table and the log take what the window has to spare, with a divider between them;
    // the settings and the bars keep only the height they need.
    auto* layout = new QVBoxLayout(scrolling_content(this));
    layout->setContentsMargins(FRAME_MARGIN, FRAME_MARGIN, FRAME_MARGIN, FRAME_MARGIN);
    layout->setSpacing(FRAME_MARGIN);
    layout->addWidget(build_config_frame());
    splitter = new QSplitter(Qt::Vertical, this);
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(build_queue_frame());
    auto* lower = new QWidget(splitter);
    auto* lower_layout = new QVBoxLayout(lower);
    lower_layout->setContentsMargins(0, 0, 0, 0);
    lower_layout->setSpacing(FRAME_MARGIN);
    lower_layout->addWidget(build_progress_frame());
    lower_layout->addWidget(build_log_frame(), 1);
    splitter->addWidget(lower);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);
    layout->addWidget(splitter, 1);
    tick_timer_ = new QTimer(this);
    tick_timer_->setInterval(TICK);
    connect(tick_timer_, &QTimer::timeout, this, [this] {
        transfers->tick(TransferRate::Clock::now());
        refresh_totals();
    });
    setAcceptDrops(true);
    apply_controls();
}

ClientPanel::~ClientPanel() {
    // Workers may outlive the panel; from now on their calls fail instead of reaching it.
    bridge_->detach();
}

void ClientPanel::apply_controls() {
    const ClientControls c = client_controls(run_state_, tests_running_ > 0);
    test_btn->setEnabled(c.test);
    upload_btn->setEnabled(c.start);
    cancel_btn->setEnabled(c.cancel);
    // Pausing takes what cancelling takes; going on, what starting takes.
    const bool resume = paused_ && run_state_ == ClientRun::idle;
    pause_btn->setText(resume ? QStringLiteral("Co&ntinuar") : QStringLiteral("Pau&sar"));
    pause_btn->setAccessibleName(resume ? QStringLiteral("Continuar") : QStringLiteral("Pausar"));
    pause_btn->setEnabled(resume ? c.start : c.cancel);
    for (QLineEdit* field : {client_url_var, client_token_var, chunk_var, parallel_var,
                             tls_fields->ca_var, tls_fields->pin_var}) {
        set_locked(field, !c.settings);
    }
    tls_fields->ca_btn->setEnabled(c.settings);
    remember_token_var->setEnabled(c.settings);
    if (local_server_btn != nullptr) local_server_btn->setEnabled(c.settings);
    add_btn->setEnabled(c.queue);
    remove_btn->setEnabled(c.queue);
    clear_btn->setEnabled(c.queue);
    clear_history_btn->setEnabled(c.queue);
    files_listbox->set_locked(!c.queue);
}

void ClientPanel::set_run_state(ClientRun run) {
    run_state_ = run;
    apply_controls();
}

void ClientPanel::dragEnterEvent(QDragEnterEvent* event) {
    if (run_state_ == ClientRun::idle && !local_paths(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void ClientPanel::dragMoveEvent(QDragMoveEvent* event) {
    if (run_state_ == ClientRun::idle && !local_paths(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void ClientPanel::dropEvent(QDropEvent* event) {
    const QStringList paths = local_paths(event->mimeData());
    if (run_state_ != ClientRun::idle || paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    add_paths(paths);
}

void ClientPanel::append_client_log(const QString& text) {
    client_log->appendPlainText(QStringLiteral("[%1] %2").arg(local_text(now_str()), text));
    QScrollBar* bar = client_log->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void ClientPanel::set_status(const QString& text) { client_status_var->setText(text); }

void ClientPanel::show_progress(ProgressBar* bar, ProgressText* label, double& stored, double pct,
                                const QString& text) {
    if (!(pct >= 0.0)) pct = 0.0;  // NaN too
    if (pct > 100.0) pct = 100.0;
    stored = pct;
    // Every step is to be seen as it happens: what changed is painted before returning, in
    // one pass, and only what changed, so that a step costs little next to a hashed block.
    QRegion changed;
    const QRect strip = bar->set_value(static_cast<int>(std::lround(pct * BAR_STEPS_PER_PERCENT)));
    if (!strip.isEmpty()) changed += strip.translated(bar->pos());
    const QRect words = label->set_text(
        text, QStringLiteral(" | ") + QString::number(pct, 'f', 2) + QLatin1Char('%'));
    if (!words.isEmpty()) changed += words.translated(label->pos());
    if (!changed.isEmpty()) progress_frame_->repaint(changed);
}

void ClientPanel::set_file_progress(double pct, const QString& text) {
    show_progress(file_progress, file_progress_label, file_pct_, pct, text);
}

void ClientPanel::set_overall_progress(double pct, const QString& text) {
    show_progress(overall_progress, overall_progress_label, overall_pct_, pct, text);
}

void ClientPanel::add_files() {
    if (run_state_ != ClientRun::idle) return;
    const QStringList picked = dialogs_.pick_files(this, last_folder);
    if (!picked.isEmpty()) last_folder = QFileInfo(picked.first()).absolutePath();
    add_paths(picked);
}

void ClientPanel::add_paths(const QStringList& paths) {
    // The queue is the run's while it runs: a file added now would not be sent.
    if (run_state_ != ClientRun::idle) return;
    for (const QString& path : paths) {
        // A file queued twice would only be hashed twice to be found on the server.
        if (!transfers->add(path)) {
            append_client_log(QStringLiteral("Arquivo ja esta na fila: ") + path);
        }
    }
}

void ClientPanel::remove_selected_files() {
    if (run_state_ != ClientRun::idle) return;
    transfers->remove_rows(files_listbox->selected_rows());
}

void ClientPanel::clear_files() {
    if (run_state_ != ClientRun::idle) return;
    // The queue only: finished transfers stay as history until "Limpar Historico".
    transfers->clear_pending();
}

QStringList ClientPanel::get_file_list() const { return transfers->pending_paths(); }

int ClientPanel::unsent_files() const {
    int count = 0;
    for (int row : transfers->pending_rows()) {
        const TransferRow& r = transfers->row(row);
        // A pause leaves the files it never reached "pausado", with nothing on the server.
        if (r.status == TransferStatus::waiting ||
            (r.status == TransferStatus::paused && r.chunks_held == 0))
            ++count;
    }
    return count;
}

}  // namespace velkaro
