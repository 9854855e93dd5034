#include "gui/client_panel.h"

#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "client/client_state.h"
#include "client/protocol_client.h"
#include "client/run_outcome.h"
#include "client/transfer_events.h"
#include "client/transfer_rate.h"
#include "common/chunk_size.h"
#include "common/clock.h"
#include "common/constants.h"
#include "common/display_text.h"
#include "common/failure.h"
#include "gui/dialogs.h"
#include "gui/file_queue_list.h"
#include "gui/labelled_frame.h"
#include "gui/panel_widgets.h"
#include "gui/progress_bar.h"
#include "gui/progress_text.h"
#include "gui/tls_fields.h"
#include "gui/ui_bridge.h"
#include "protocol/protocol.h"

namespace velkaro {

namespace {

constexpr int BAR_STEPS_PER_PERCENT = 10;
// The speed line is redrawn at most this often: a figure that changes with every chunk is
// unreadable.
constexpr auto SPEED_REDRAW = std::chrono::milliseconds(500);

QString local_text(const std::string& s) { return QString::fromStdString(s); }

// Texts of the run and of the server reach people only with their control characters escaped.
QString shown_text(const std::string& s) { return QString::fromStdString(printable_text(s)); }

std::string path_bytes(const QString& path) { return QFile::encodeName(path).toStdString(); }

}  // namespace

ChunkSizeCheck check_chunk_text(const QString& text) {
    ChunkSizeCheck out;
    const ChunkMbText chunk = read_chunk_mb(text.trimmed().toStdString());
    if (chunk.problem == ChunkMbText::Problem::not_positive) {
        out.warning = QString::fromUtf8(CHUNK_NOT_POSITIVE_MESSAGE);
    } else if (chunk.problem == ChunkMbText::Problem::too_large) {
        out.warning = QStringLiteral(
                          "Chunk grande demais: o tamanho em bytes precisa caber em 64 bits "
                          "(maximo %1 MB).")
                          .arg(MAX_CHUNK_MB);
    } else {
        out.chunk_mb = chunk.chunk_mb;
    }
    return out;
}

ParallelCheck check_parallel_text(const QString& text) {
    ParallelCheck out;
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok || value < 1 || value > MAX_PARALLEL) {
        out.warning =
            QStringLiteral("Envios simultaneos deve ser inteiro entre 1 e %1.").arg(MAX_PARALLEL);
    } else {
        out.parallel = value;
    }
    return out;
}

ClientPanel::ClientPanel(std::shared_ptr<ClientStateManager> client_state, Dialogs& dialogs,
                         QWidget* parent)
    : QWidget(parent),
      client_state_(std::move(client_state)),
      dialogs_(dialogs),
      bridge_(std::make_shared<UiBridge>(this)),
      workers_(std::make_shared<std::atomic<int>>(0)) {
    // Each frame keeps 10 pixels on every side, so neighbouring frames stand 20 apart.
    auto* layout = new QVBoxLayout(scrolling_content(this));
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(20);
    layout->addWidget(build_config_frame());
    layout->addWidget(build_queue_frame());
    layout->addWidget(build_progress_frame());
    layout->addWidget(build_log_frame(), 1);
}

ClientPanel::~ClientPanel() {
    // Workers may outlive the panel; from now on their calls fail instead of reaching it.
    bridge_->detach();
}

QGroupBox* ClientPanel::build_config_frame() {
    auto* frame = new LabelledFrame(QStringLiteral("Configuracao do Cliente"), this);
    auto* grid = new QGridLayout(frame);
    // Cells keep 5 pixels on every side: 5 at the frame's edge, 10 between cells.
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);

    client_url_var = new Entry(local_text(DEFAULT_SERVER_URL), frame);
    set_width_in_chars(client_url_var, 50);
    client_token_var = new Entry(local_text(DEFAULT_TOKEN), frame);
    client_token_var->setEchoMode(QLineEdit::Password);
    set_width_in_chars(client_token_var, 50);
    chunk_var = new Entry(QString::number(DEFAULT_CHUNK_MB), frame);
    set_width_in_chars(chunk_var, 10);
    parallel_var = new Entry(QStringLiteral("1"), frame);
    set_width_in_chars(parallel_var, 4);
    // Created here so that Tab reaches it right after the chunk field.
    tls_fields = new ClientTlsFields(dialogs_, frame);
    // Enter in any of the three starts the queue, as "Iniciar Fila" would.
    for (QLineEdit* entry : {client_url_var, client_token_var, chunk_var, parallel_var}) {
        connect(entry, &QLineEdit::returnPressed, this, [this] { start_upload(); });
    }

    const auto add_row = [&](int row, const QString& caption, QLineEdit* entry) {
        auto* label = new QLabel(caption, frame);
        label->setBuddy(entry);
        grid->addWidget(label, row, 0, Qt::AlignLeft);
        grid->addWidget(entry, row, 1, Qt::AlignLeft);
    };
    add_row(0, QStringLiteral("URL do servidor:"), client_url_var);
    add_row(1, QStringLiteral("Token:"), client_token_var);
    add_row(2, QStringLiteral("Chunk (MB):"), chunk_var);
    // Beside the chunk size: how many requests a run keeps in flight (1, the default, sends one
    // file after another as always).
    {
        grid->removeWidget(chunk_var);
        auto* row = new QHBoxLayout();
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        row->addWidget(chunk_var);
        auto* label = new QLabel(QStringLiteral("Envios simultaneos:"), frame);
        label->setBuddy(parallel_var);
        row->addWidget(label);
        row->addWidget(parallel_var);
        row->addStretch(1);
        grid->addLayout(row, 2, 1);
    }
    // Which HTTPS servers to trust; left empty, the system's certificates decide.
    auto* tls_label = new QLabel(QStringLiteral("HTTPS:"), frame);
    tls_label->setBuddy(tls_fields->ca_var);
    grid->addWidget(tls_label, 3, 0, Qt::AlignLeft);
    grid->addWidget(tls_fields, 3, 1);

    // The button row keeps 10 above and below instead of the cells' 5.
    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 5, 0, 5);
    buttons->setSpacing(5);
    test_btn = new QPushButton(QStringLiteral("&Testar Conexao"), frame);
    upload_btn = new QPushButton(QStringLiteral("&Iniciar Fila"), frame);
    cancel_btn = new QPushButton(QStringLiteral("&Cancelar"), frame);
    buttons->addWidget(test_btn);
    buttons->addWidget(upload_btn);
    buttons->addWidget(cancel_btn);
    buttons->addStretch(1);
    grid->addLayout(buttons, 4, 0, 1, 4);

    client_status_var = new QLabel(QStringLiteral("Status: aguardando"), frame);
    grid->addWidget(client_status_var, 5, 0, 1, 4);
    // Spare width goes past the entries, which ask for their own width and give way below it.
    grid->setColumnStretch(3, 1);
    config_grid_ = grid;

    connect(test_btn, &QPushButton::clicked, this, [this] { test_connection(); });
    connect(upload_btn, &QPushButton::clicked, this, [this] { start_upload(); });
    connect(cancel_btn, &QPushButton::clicked, this, [this] { cancel_upload(); });
    return frame;
}

QGroupBox* ClientPanel::build_queue_frame() {
    auto* frame = new LabelledFrame(QStringLiteral("Arquivos da Fila"), this);
    // Never taller than its content; shorter when the window is short (the list gives way).
    frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(10);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(5);
    add_btn = new QPushButton(QStringLiteral("&Adicionar Arquivos"), frame);
    remove_btn = new QPushButton(QStringLiteral("&Remover Selecionado"), frame);
    clear_btn = new QPushButton(QStringLiteral("&Limpar Lista"), frame);
    buttons->addWidget(add_btn);
    buttons->addWidget(remove_btn);
    buttons->addWidget(clear_btn);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    files_listbox = new FileQueueList(frame);
    // Eight lines high where the window has room, three at the least.
    show_keyboard_focus(files_listbox);
    files_listbox->set_rows(8, 3);
    files_listbox->on_drop = [this](const QStringList& paths) { add_paths(paths); };
    files_listbox->on_delete = [this] { remove_selected_files(); };
    layout->addWidget(files_listbox);

    connect(add_btn, &QPushButton::clicked, this, [this] { add_files(); });
    connect(remove_btn, &QPushButton::clicked, this, [this] { remove_selected_files(); });
    connect(clear_btn, &QPushButton::clicked, this, [this] { clear_files(); });
    return frame;
}

QGroupBox* ClientPanel::build_progress_frame() {
    auto* frame = new LabelledFrame(QStringLiteral("Progresso"), this);
    progress_frame_ = frame;
    auto* layout = new QVBoxLayout(frame);
    // Items keep their own space above and below; two neighbours' spaces add up.
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(0);

    file_progress = new ProgressBar(100 * BAR_STEPS_PER_PERCENT, frame);
    overall_progress = new ProgressBar(100 * BAR_STEPS_PER_PERCENT, frame);
    file_progress_label = new ProgressText(QStringLiteral("Nenhum upload iniciado"), frame);
    overall_progress_label = new ProgressText(QStringLiteral("Fila vazia"), frame);

    layout->addWidget(new QLabel(QStringLiteral("Arquivo atual"), frame));  // 10 above, 2 below
    layout->addSpacing(2 + 4);
    layout->addWidget(file_progress);  // 4 above and below
    layout->addSpacing(4 + 2);
    layout->addWidget(file_progress_label);  // 2 above and below
    layout->addSpacing(2 + 10);
    layout->addWidget(new QLabel(QStringLiteral("Progresso geral"), frame));
    layout->addSpacing(2 + 4);
    layout->addWidget(overall_progress);
    layout->addSpacing(4 + 2);
    layout->addWidget(overall_progress_label);  // 2 above, 10 below
    speed_label = new QLabel(frame);
    speed_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Blank between runs without the frame changing height.
    speed_label->setMinimumHeight(speed_label->fontMetrics().height());
    layout->addSpacing(2);
    layout->addWidget(speed_label);
    return frame;
}

QGroupBox* ClientPanel::build_log_frame() {
    auto* frame = new LabelledFrame(QStringLiteral("Log do Cliente"), this);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    client_log = new QPlainTextEdit(frame);
    setup_log_view(client_log);
    layout->addWidget(client_log);
    return frame;
}

void ClientPanel::offer_local_server(std::function<QString()> running_server_url) {
    if (local_server_btn != nullptr) return;
    local_server_btn = new QPushButton(QStringLiteral("&Usar Servidor Local"));
    config_grid_->addWidget(local_server_btn, 0, 2, Qt::AlignLeft);
    setTabOrder(client_url_var, local_server_btn);
    setTabOrder(local_server_btn, client_token_var);
    connect(local_server_btn, &QPushButton::clicked, this,
            [this, source = std::move(running_server_url)] {
                const QString url = source();
                if (url.isEmpty()) {
                    dialogs_.warning(this, QStringLiteral("Aviso"),
                                     QStringLiteral("O servidor desta janela nao esta rodando. "
                                                    "Inicie-o na aba Servidor."));
                    return;
                }
                client_url_var->setText(url);
            });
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

void ClientPanel::add_files() { add_paths(dialogs_.pick_files(this)); }

void ClientPanel::add_paths(const QStringList& paths) {
    for (const QString& path : paths) files_listbox->addItem(path);
}

void ClientPanel::remove_selected_files() {
    std::vector<int> rows;
    for (const QModelIndex& index : files_listbox->selectionModel()->selectedIndexes()) {
        rows.push_back(index.row());
    }
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    for (int row : rows) delete files_listbox->takeItem(row);
}

void ClientPanel::clear_files() { files_listbox->clear(); }

QStringList ClientPanel::get_file_list() const {
    QStringList out;
    for (int row = 0; row < files_listbox->count(); ++row)
        out.append(files_listbox->item(row)->text());
    return out;
}

LogCallback ClientPanel::log_callback() {
    return [bridge = bridge_, self = this](const std::string& msg) {
        const QString text = shown_text(msg);
        bridge->call([self, &text] { self->append_client_log(text); });
    };
}

ProgressCallback ClientPanel::file_progress_callback() {
    return [bridge = bridge_, self = this](double pct, const std::string& msg) {
        const QString text = shown_text(msg);
        bridge->call([self, pct, &text] { self->set_file_progress(pct, text); });
    };
}

ProgressCallback ClientPanel::overall_progress_callback() {
    return [bridge = bridge_, self = this](double pct, const std::string& msg) {
        const QString text = shown_text(msg);
        bridge->call([self, pct, &text] { self->set_overall_progress(pct, text); });
    };
}

void ClientPanel::spawn_worker(std::function<void()> body) {
    auto workers = workers_;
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
        workers->fetch_sub(1);
        throw;
    }
}

// The server answers; does it take the token?
void ClientPanel::check_token(const std::shared_ptr<UiBridge>& bridge, ClientPanel* self,
                              const QString& url, const QString& token, const TlsTrust& trust) {
    const auto report = [&](const QString& line, const QString& status) {
        bridge->call([self, &line] { self->append_client_log(line); });
        bridge->call([self, &status] { self->set_status(status); });
    };
    if (token.isEmpty()) {
        report(QStringLiteral("Token nao verificado: informe o token."),
               QStringLiteral("Status: conexao OK, token nao informado"));
        return;
    }
    QString failure;
    TokenCheck check;
    try {
        ProtocolClient client(url.toStdString(), token.toStdString());
        client.set_tls_trust(trust);
        check = client.check_token();
    } catch (const std::exception& e) {
        failure = local_text(e.what());
    }
    if (!failure.isEmpty()) {
        report(QStringLiteral("Erro ao verificar o token: ") + failure,
               QStringLiteral("Status: erro ao verificar o token"));
    } else if (check.verdict == TokenCheck::Verdict::refused) {
        report(QStringLiteral("Token recusado pelo servidor (HTTP 401)."),
               QStringLiteral("Status: token recusado"));
    } else if (check.verdict == TokenCheck::Verdict::accepted) {
        report(QStringLiteral("Token aceito pelo servidor."),
               QStringLiteral("Status: conexao OK, token aceito"));
    } else {
        report(QStringLiteral("Erro ao verificar o token: HTTP %1 %2")
                   .arg(check.status)
                   .arg(local_text(check.body)),
               QStringLiteral("Status: erro ao verificar o token"));
    }
}

void ClientPanel::test_connection() {
    QString url = client_url_var->text().trimmed();
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    if (url.isEmpty()) {
        dialogs_.warning(this, QStringLiteral("Aviso"),
                         QStringLiteral("Informe a URL do servidor."));
        return;
    }
    const TlsTrust trust = tls_trust();
    const QString token = client_token_var->text().trimmed();
    auto bridge = bridge_;
    ClientPanel* self = this;
    const auto worker = [bridge, self, url, trust, token] {
        try {
            bridge->call(
                [self] { self->set_status(QStringLiteral("Status: testando conexao...")); });
            std::string failure;
            bool failed = false;
            bool ok = false;
            std::string body;
            try {
                ProtocolClient client(url.toStdString(), "");
                client.set_tls_trust(trust);
                const HealthReply reply = client.health();
                body = reply.body;
                ok = reply.ok;
            } catch (const std::exception& e) {
                failed = true;
                failure = e.what();
            }
            if (failed) {
                const QString message = shown_text(failure);
                bridge->call([self, &message] {
                    self->append_client_log(QStringLiteral("Erro de conexao: ") + message);
                });
                bridge->call(
                    [self] { self->set_status(QStringLiteral("Status: erro de conexao")); });
                bridge->call([self, &message] {
                    self->dialogs_.error(self, QStringLiteral("Erro"),
                                         QStringLiteral("Nao foi possivel conectar:\n") + message);
                });
            } else if (ok) {
                bridge->call([self, &url] {
                    self->append_client_log(QStringLiteral("Conexao OK com ") + url);
                });
                bridge->call([self] { self->set_status(QStringLiteral("Status: conexao OK")); });
                bridge->call([self] {
                    self->dialogs_.information(self, QStringLiteral("Conexao"),
                                               QStringLiteral("Servidor respondeu com sucesso."));
                });
                check_token(bridge, self, url, token, trust);
            } else {
                const QString text = shown_text(quoted_excerpt(body));
                bridge->call([self, &text] {
                    self->append_client_log(QStringLiteral("Falha de conexao: ") + text);
                });
                bridge->call(
                    [self] { self->set_status(QStringLiteral("Status: erro de conexao")); });
                bridge->call([self] {
                    self->dialogs_.error(self, QStringLiteral("Erro"),
                                         QStringLiteral("Servidor nao respondeu corretamente."));
                });
            }
        } catch (const PanelClosed&) {
        }
    };
    try {
        spawn_worker(worker);
    } catch (const std::exception& e) {
        dialogs_.error(this, QStringLiteral("Erro"),
                       QStringLiteral("Nao foi possivel conectar:\n") + shown_text(e.what()));
    }
}

void ClientPanel::start_upload() {
    if (!upload_btn->isEnabled()) return;  // a run is going on; one at a time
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

    upload_btn->setEnabled(false);
    set_status(QStringLiteral("Status: enviando fila..."));
    append_client_log(QStringLiteral("Iniciando fila com %1 arquivo(s).").arg(files.size()));

    std::vector<std::string> paths;
    paths.reserve(static_cast<size_t>(files.size()));
    for (const QString& file : files) paths.push_back(path_bytes(file));

    try {
        uploader = std::make_shared<MultiFileUploader>(
            url.toStdString(), token.toStdString(), chunk.chunk_mb, client_state_, log_callback(),
            file_progress_callback(), overall_progress_callback());
        uploader->set_tls_trust(tls_trust());
        uploader->set_parallel(parallel.parallel);
        auto bridge = bridge_;
        ClientPanel* self = this;
        speed_label->clear();
        // Worker-side: the figure is worked out there, and only a redraw now and then crosses.
        auto rate = std::make_shared<TransferRate>();
        auto last_redraw = std::make_shared<TransferRate::Clock::time_point>();
        uploader->set_event_callback([bridge, self, rate, last_redraw](const TransferEvent& e) {
            const auto* sent = std::get_if<event::ChunkSent>(&e);
            if (sent == nullptr) return;
            rate->add(sent->bytes, sent->seconds);
            const auto now = TransferRate::Clock::now();
            const std::optional<double> speed = rate->bytes_per_second();
            const std::uint64_t left = sent->queue_bytes_left;
            if (!speed || (now - *last_redraw < SPEED_REDRAW && left > 0)) return;
            *last_redraw = now;
            const QString text = local_text(rate_text(*speed, left));
            bridge->call([self, &text] { self->speed_label->setText(text); });
        });
        spawn_worker([bridge, self, run = uploader, paths] {
            try {
                const RunOutcome outcome = run_queue(*run, paths);
                bridge->call([self] { self->speed_label->clear(); });
                const QString closing = shown_text(outcome.closing_line());
                const QString message = shown_text(outcome.message);
                switch (outcome.kind) {
                    case RunOutcome::Kind::success:
                        bridge->call(
                            [self] { self->set_status(QStringLiteral("Status: fila concluida")); });
                        bridge->call([self] {
                            self->dialogs_.information(
                                self, QStringLiteral("Sucesso"),
                                QStringLiteral("Fila concluida com sucesso."));
                        });
                        break;
                    case RunOutcome::Kind::cancelled:
                        bridge->call([self, &closing] { self->append_client_log(closing); });
                        bridge->call(
                            [self] { self->set_status(QStringLiteral("Status: cancelado")); });
                        bridge->call([self] {
                            self->set_file_progress(0.0, QStringLiteral("Upload cancelado"));
                        });
                        break;
                    case RunOutcome::Kind::failed:
                        bridge->call([self, &closing] { self->append_client_log(closing); });
                        bridge->call(
                            [self] { self->set_status(QStringLiteral("Status: erro na fila")); });
                        bridge->call([self, &message] {
                            self->dialogs_.error(self, QStringLiteral("Erro"),
                                                 QStringLiteral("Falha na fila:\n") + message);
                        });
                        break;
                }
                bridge->call([self] { self->upload_btn->setEnabled(true); });
            } catch (const PanelClosed&) {
            }
        });
    } catch (const std::exception& e) {
        // The run could not even begin (no HTTP session, no thread): report it as a failed run.
        const QString message = shown_text(e.what());
        append_client_log(QStringLiteral("ERRO: ") + message);
        set_status(QStringLiteral("Status: erro na fila"));
        dialogs_.error(this, QStringLiteral("Erro"), QStringLiteral("Falha na fila:\n") + message);
        upload_btn->setEnabled(true);
    }
}

TlsTrust ClientPanel::tls_trust() const {
    return TlsTrust{path_bytes(tls_fields->ca_var->text().trimmed()),
                    tls_fields->pin_var->text().trimmed().toStdString()};
}

void ClientPanel::cancel_upload() {
    if (!uploader) return;
    uploader->cancel();
    set_status(QStringLiteral("Status: cancelando..."));
    append_client_log(QStringLiteral("Cancelamento solicitado."));
    set_file_progress(0.0, QStringLiteral("Cancelando..."));
    set_overall_progress(overall_pct_, QStringLiteral("Cancelando fila..."));
}

}  // namespace velkaro
