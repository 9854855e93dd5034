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

// A failure's text, already made printable, with one sentence of advice above it, for boxes.
QString advised(FailureKind kind, const QString& technical) {
    const std::string advice = error_advice(kind);
    return advice.empty() ? technical
                          : QString::fromStdString(advice) + QLatin1Char('\n') + technical;
}

// The chunk field takes whole numbers from 1 up to the largest chunk the run can use; blanks
// around the number and a leading plus sign are read as before.
class ChunkValidator : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override {
        static const QRegularExpression form(QStringLiteral(R"(^\s*\+?(\d*)\s*$)"));
        const QRegularExpressionMatch m = form.match(input);
        if (!m.hasMatch()) return Invalid;
        const QString digits = m.captured(1);
        if (digits.isEmpty()) return Intermediate;
        bool ok = false;
        const qulonglong value = digits.toULongLong(&ok);
        if (!ok || value > static_cast<qulonglong>(MAX_CHUNK_MB)) return Invalid;
        return value == 0 ? Intermediate : Acceptable;
    }
};

// The full text of a field that may be too long to show, in its tooltip beside what it is for.
void tooltip_follows_text(QLineEdit* field) {
    const QString purpose = field->toolTip();
    const auto update = [field, purpose](const QString& text) {
        if (text.isEmpty()) {
            field->setToolTip(purpose);
        } else if (purpose.isEmpty()) {
            field->setToolTip(text);
        } else {
            field->setToolTip(purpose + QLatin1Char('\n') + text);
        }
    };
    QObject::connect(field, &QLineEdit::textChanged, field, update);
    update(field->text());
}

constexpr const char* KEY_URL = "cliente/url";
constexpr const char* KEY_CHUNK = "cliente/chunk_mb";
constexpr const char* KEY_CA = "cliente/certificado_confiavel";
constexpr const char* KEY_PIN = "cliente/pin";
constexpr const char* KEY_FOLDER = "cliente/ultima_pasta";
constexpr const char* KEY_REMEMBER = "cliente/lembrar_token";
constexpr const char* KEY_TOKEN = "cliente/token";
constexpr const char* KEY_HISTORY = "cliente/historico";
constexpr const char* KEY_PARALLEL = "cliente/envios_simultaneos";

QString key(const char* k) { return QString::fromLatin1(k); }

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
    setAcceptDrops(true);
    apply_controls();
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
    chunk_var->setValidator(new ChunkValidator(chunk_var));
    chunk_var->setToolTip(
        QStringLiteral("Tamanho de cada parte enviada, em MiB: um numero inteiro maior que zero"));
    client_url_var->setToolTip(QStringLiteral("Endereco do servidor, como http://HOST:8000"));
    tooltip_follows_text(client_url_var);
    remember_token_var = new QCheckBox(QStringLiteral("Lembrar token"), frame);
    remember_token_var->setToolTip(
        QStringLiteral("Guardar o token neste computador, num arquivo que so o seu usuario le"));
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
    grid->addWidget(remember_token_var, 1, 2, Qt::AlignLeft);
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
    tooltip_follows_text(tls_fields->ca_var);
    tooltip_follows_text(tls_fields->pin_var);
    setTabOrder(client_token_var, remember_token_var);
    setTabOrder(remember_token_var, chunk_var);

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
    clear_btn->setToolTip(QStringLiteral("Tira da fila os arquivos ainda nao enviados"));
    copy_path_btn = new QPushButton(QStringLiteral("Copiar caminho"), frame);
    copy_path_btn->setToolTip(
        QStringLiteral("Copia onde os arquivos selecionados foram salvos no servidor"));
    clear_history_btn = new QPushButton(QStringLiteral("Limpar Historico"), frame);
    clear_history_btn->setToolTip(QStringLiteral("Tira da lista os envios ja concluidos"));
    buttons->addWidget(add_btn);
    buttons->addWidget(remove_btn);
    buttons->addWidget(clear_btn);
    buttons->addStretch(1);
    buttons->addWidget(copy_path_btn);
    buttons->addWidget(clear_history_btn);
    layout->addLayout(buttons);

    transfers = new TransferModel(this);
    files_listbox = new FileQueueList(transfers, frame);
    // Eight lines high where the window has room, three at the least.
    show_keyboard_focus(files_listbox);
    files_listbox->set_rows(8, 3);
    files_listbox->on_drop = [this](const QStringList& paths) { add_paths(paths); };
    files_listbox->on_delete = [this] { remove_selected_files(); };
    layout->addWidget(files_listbox);

    connect(add_btn, &QPushButton::clicked, this, [this] { add_files(); });
    connect(remove_btn, &QPushButton::clicked, this, [this] { remove_selected_files(); });
    connect(clear_btn, &QPushButton::clicked, this, [this] { clear_files(); });
    connect(copy_path_btn, &QPushButton::clicked, this, [this] { copy_saved_paths(); });
    connect(clear_history_btn, &QPushButton::clicked, this, [this] { clear_history(); });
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

void ClientPanel::offer_local_server(std::function<QString()> running_server_url,
                                     std::function<QString()> running_server_pin) {
    if (local_server_btn != nullptr) return;
    local_server_btn = new QPushButton(QStringLiteral("&Usar Servidor Local"));
    config_grid_->addWidget(local_server_btn, 0, 2, Qt::AlignLeft);
    setTabOrder(client_url_var, local_server_btn);
    setTabOrder(local_server_btn, client_token_var);
    connect(
        local_server_btn, &QPushButton::clicked, this,
        [this, source = std::move(running_server_url), pin_source = std::move(running_server_pin)] {
            const QString url = source();
            if (url.isEmpty()) {
                dialogs_.warning(this, QStringLiteral("Aviso"),
                                 QStringLiteral("O servidor desta janela nao esta rodando. "
                                                "Inicie-o na aba Servidor."));
                return;
            }
            client_url_var->setText(url);
            // An HTTPS server of this window is trusted by its own key; a plain one needs no
            // pin, and a pin with an http:// URL is refused.
            if (pin_source) tls_fields->pin_var->setText(pin_source());
        });
    apply_controls();
}

void ClientPanel::apply_controls() {
    const ClientControls c = client_controls(run_state_, tests_running_ > 0);
    test_btn->setEnabled(c.test);
    upload_btn->setEnabled(c.start);
    cancel_btn->setEnabled(c.cancel);
    for (QLineEdit* field : {client_url_var, client_token_var, chunk_var, parallel_var,
                             tls_fields->ca_var, tls_fields->pin_var}) {
        field->setReadOnly(!c.settings);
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

void ClientPanel::load_settings(const QSettings& settings) {
    const auto text = [&settings](const char* k, QLineEdit* field) {
        if (settings.contains(key(k))) field->setText(settings.value(key(k)).toString());
    };
    text(KEY_URL, client_url_var);
    text(KEY_CHUNK, chunk_var);
    text(KEY_PARALLEL, parallel_var);
    text(KEY_CA, tls_fields->ca_var);
    text(KEY_PIN, tls_fields->pin_var);
    last_folder = settings.value(key(KEY_FOLDER)).toString();
    const bool remember = settings.value(key(KEY_REMEMBER), false).toBool();
    remember_token_var->setChecked(remember);
    if (remember) text(KEY_TOKEN, client_token_var);
    const QString history = settings.value(key(KEY_HISTORY)).toString();
    if (!history.isEmpty()) {
        const Json parsed = Json::parse(history.toStdString(), nullptr, false);
        if (!parsed.is_discarded()) transfers->load_history(parsed);
    }
}

void ClientPanel::save_settings(QSettings& settings) const {
    settings.setValue(key(KEY_URL), client_url_var->text());
    settings.setValue(key(KEY_CHUNK), chunk_var->text().trimmed());
    settings.setValue(key(KEY_PARALLEL), parallel_var->text().trimmed());
    settings.setValue(key(KEY_CA), tls_fields->ca_var->text());
    settings.setValue(key(KEY_PIN), tls_fields->pin_var->text());
    settings.setValue(key(KEY_FOLDER), last_folder);
    const bool remember = remember_token_var->isChecked();
    settings.setValue(key(KEY_REMEMBER), remember);
    if (remember) {
        settings.setValue(key(KEY_TOKEN), client_token_var->text());
    } else {
        // Unticking forgets a token kept before.
        settings.remove(key(KEY_TOKEN));
    }
    settings.setValue(key(KEY_HISTORY), QString::fromStdString(transfers->history_json().dump(
                                            -1, ' ', false, Json::error_handler_t::replace)));
}

int ClientPanel::offer_interrupted_uploads() {
    if (transfers_running()) return 0;
    QStringList paths;
    try {
        for (const std::string& path : interrupted_uploads(*client_state_)) {
            const QString shown = QFile::decodeName(path.c_str());
            if (!listed(shown)) paths.append(shown);
        }
    } catch (const std::exception&) {
        return 0;  // an unreadable journal offers nothing; the next run reports it
    }
    if (paths.isEmpty()) return 0;
    const int answer =
        dialogs_.choose(this, QStringLiteral("Envios interrompidos"),
                        QStringLiteral("Retomar %1 envios interrompidos?\n\n%2")
                            .arg(paths.size())
                            .arg(paths.mid(0, 10).join(QLatin1Char('\n')) +
                                 (paths.size() > 10 ? QStringLiteral("\n...") : QString())),
                        {QStringLiteral("Retomar"), QStringLiteral("Agora nao")});
    if (answer != 0) return 0;
    add_paths(paths);
    append_client_log(
        QStringLiteral("%1 envio(s) interrompido(s) de volta na fila.").arg(paths.size()));
    return static_cast<int>(paths.size());
}

bool ClientPanel::listed(const QString& path) const {
    const QString wanted = QFileInfo(path).absoluteFilePath();
    for (const QString& entry : transfers->pending_paths()) {
        if (QFileInfo(entry).absoluteFilePath() == wanted) return true;
    }
    return false;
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

void ClientPanel::clear_history() { transfers->clear_history(); }

void ClientPanel::copy_saved_paths() {
    QStringList paths;
    std::vector<int> rows = files_listbox->selected_rows();
    std::reverse(rows.begin(), rows.end());
    for (int row : rows) {
        if (!transfers->row(row).saved_path.isEmpty()) paths.append(transfers->row(row).saved_path);
    }
    if (paths.isEmpty()) {
        dialogs_.warning(this, QStringLiteral("Aviso"),
                         QStringLiteral("Selecione um ou mais arquivos ja enviados."));
        return;
    }
    QGuiApplication::clipboard()->setText(paths.join(QLatin1Char('\n')));
}

void ClientPanel::clear_files() {
    if (run_state_ != ClientRun::idle) return;
    // The queue only: finished transfers stay as history until "Limpar Historico".
    transfers->clear_pending();
}

QStringList ClientPanel::get_file_list() const { return transfers->pending_paths(); }

LogCallback ClientPanel::log_callback() {
    return [bridge = bridge_, self = this](const std::string& msg) {
        const QString text = shown_text(msg);
        bridge->call([self, &text] { self->append_client_log(text); });
    };
}

ProgressCallback ClientPanel::file_progress_callback() {
    return [bridge = bridge_, self = this](double pct, const std::string& msg) {
        const QString text = shown_text(msg);
        bridge->call([self, pct, &text] {
            self->note_file_progress(text);
            self->set_file_progress(pct, text);
        });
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

// The server answers; does it take the token? A token-guarded request that asks for an upload
// nobody sent: a wrong token gets 401, a right one the 404 of an unknown upload.
ClientPanel::TokenAnswer ClientPanel::check_token(const QString& url, const QString& token,
                                                  const TlsTrust& trust) {
    TokenAnswer out;
    if (token.isEmpty()) {
        out.line = QStringLiteral("Token nao verificado: informe o token.");
        out.status = QStringLiteral("Status: conexao OK, token nao informado");
        out.box = out.line;
        out.accepted = true;  // nothing refused; the run itself asks for a token
        return out;
    }
    QString failure;
    FailureKind failure_kind_seen = FailureKind::other;
    TokenCheck check;
    try {
        ProtocolClient client(url.toStdString(), token.toStdString());
        client.set_tls_trust(trust);
        check = client.check_token();
    } catch (const std::exception& e) {
        failure = shown_text(e.what());
        failure_kind_seen = failure_kind(e);
    }
    if (!failure.isEmpty()) {
        out.line = QStringLiteral("Erro ao verificar o token: ") + failure;
        out.status = QStringLiteral("Status: erro ao verificar o token");
        out.box = QStringLiteral("O servidor respondeu, mas o token nao pode ser verificado:\n") +
                  advised(failure_kind_seen, failure);
    } else if (check.verdict == TokenCheck::Verdict::refused) {
        out.line = QStringLiteral("Token recusado pelo servidor (HTTP 401).");
        out.status = QStringLiteral("Status: token recusado");
        out.box = QStringLiteral("O servidor respondeu, mas recusou o token.\n") +
                  advised(FailureKind::token_refused, QStringLiteral("HTTP 401"));
    } else if (check.verdict == TokenCheck::Verdict::accepted) {
        out.line = QStringLiteral("Token aceito pelo servidor.");
        out.status = QStringLiteral("Status: conexao OK, token aceito");
        out.box = out.line;
        out.accepted = true;
    } else {
        const QString technical = QStringLiteral("HTTP %1 %2")
                                      .arg(check.status)
                                      .arg(shown_text(quoted_excerpt(check.body)));
        out.line = QStringLiteral("Erro ao verificar o token: ") + technical;
        out.status = QStringLiteral("Status: erro ao verificar o token");
        out.box = QStringLiteral("O servidor respondeu, mas o token nao pode ser verificado:\n") +
                  advised(check.status >= 500 ? FailureKind::server_error : FailureKind::other,
                          technical);
    }
    return out;
}

void ClientPanel::test_connection() {
    if (tests_running_ > 0) return;  // one answer at a time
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
            FailureKind kind = FailureKind::other;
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
                kind = failure_kind(e);
            }
            if (failed) {
                const QString message = shown_text(failure);
                bridge->call([self, &message] {
                    self->append_client_log(QStringLiteral("Erro de conexao: ") + message);
                });
                bridge->call(
                    [self] { self->set_status(QStringLiteral("Status: erro de conexao")); });
                bridge->call([self, &message, kind] {
                    self->dialogs_.error(
                        self, QStringLiteral("Erro"),
                        QStringLiteral("Nao foi possivel conectar:\n") + advised(kind, message));
                });
            } else if (ok) {
                bridge->call([self, &url] {
                    self->append_client_log(QStringLiteral("Conexao OK com ") + url);
                });
                // One answer, given once the token is known to pass or not.
                const TokenAnswer token_check = check_token(url, token, trust);
                bridge->call([self, &token_check] {
                    self->append_client_log(token_check.line);
                    self->set_status(token_check.status);
                });
                bridge->call([self, &token_check] {
                    if (token_check.accepted) {
                        self->dialogs_.information(
                            self, QStringLiteral("Conexao"),
                            QStringLiteral("Servidor respondeu com sucesso.\n") + token_check.box);
                    } else {
                        self->dialogs_.error(self, QStringLiteral("Erro"), token_check.box);
                    }
                });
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
            bridge->call([self] {
                --self->tests_running_;
                self->apply_controls();
            });
        } catch (const PanelClosed&) {
        }
    };
    ++tests_running_;
    apply_controls();
    if (on_settings_used) on_settings_used();
    try {
        spawn_worker(worker);
    } catch (const std::exception& e) {
        --tests_running_;
        apply_controls();
        dialogs_.error(this, QStringLiteral("Erro"),
                       QStringLiteral("Nao foi possivel conectar:\n") + shown_text(e.what()));
    }
}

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
    for (int row : transfers->pending_rows()) {
        transfers->set_in_run(row, true);
        if (QFileInfo(transfers->row(row).path).isFile()) {
            run_rows_.push_back(row);
        } else {
            transfers->set_status(row, TransferStatus::failed,
                                  QStringLiteral("Arquivo nao encontrado"));
            transfers->set_in_run(row, false);
        }
    }
    set_run_state(ClientRun::running);
    held_total_ = 0;
    if (on_settings_used) on_settings_used();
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
            // The digest pass reports every block: the bars follow it, the table need not.
            if (std::holds_alternative<event::HashProgress>(e)) return;
            // Everything else is about one file: its row follows, on the window's thread.
            if (!std::holds_alternative<event::QueueStarted>(e) &&
                !std::holds_alternative<event::QueueFinished>(e)) {
                bridge->call([self, &e] { self->note_event(e); });
            }
            const auto* sent = std::get_if<event::ChunkSent>(&e);
            if (sent == nullptr) return;
            rate->add(sent->bytes, sent->seconds);
            const auto now = TransferRate::Clock::now();
            const std::optional<double> speed = rate->bytes_per_second();
            const std::uint64_t left = sent->queue_bytes_left;
            if (!speed || (now - *last_redraw < SPEED_REDRAW && left > 0)) return;
            *last_redraw = now;
            const QString text = local_text(rate_text(*speed, left));
            const double per_second = *speed;
            const std::size_t index = sent->file.index;
            bridge->call([self, &text, per_second, index] {
                self->speed_label->setText(text);
                const int row = self->row_of_file(index);
                if (row >= 0) self->transfers->set_speed(row, per_second);
            });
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
                            self->end_run_rows(TransferStatus::waiting, {});
                            if (self->on_run_end)
                                self->on_run_end(true,
                                                 QStringLiteral("Fila concluida com sucesso."));
                        });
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
                        // What the server holds stays there for the next run: the bar says so.
                        bridge->call([self] {
                            self->end_run_rows(TransferStatus::cancelled,
                                               QStringLiteral("Cancelado pelo usuario"));
                            if (self->held_total_ > 0) {
                                self->set_file_progress(
                                    100.0 * self->held_chunks_ / self->held_total_,
                                    QStringLiteral("Upload cancelado: ") +
                                        self->held_chunks_text());
                            } else {
                                self->set_file_progress(0.0, QStringLiteral("Upload cancelado"));
                            }
                        });
                        break;
                    case RunOutcome::Kind::failed: {
                        // What to do about it first; the technical text in the closing line.
                        const QString advice = shown_text(error_advice(outcome.failure));
                        bridge->call([self, &closing, &advice] {
                            if (!advice.isEmpty()) self->append_client_log(advice);
                            self->append_client_log(closing);
                        });
                        bridge->call(
                            [self] { self->set_status(QStringLiteral("Status: erro na fila")); });
                        // No bar stays at a step the run never finished.
                        bridge->call([self, &message] {
                            self->end_run_rows(TransferStatus::failed, message);
                            self->set_file_progress(0.0, QStringLiteral("Falha no envio"));
                            self->set_overall_progress(self->overall_pct_,
                                                       QStringLiteral("Geral: fila interrompida"));
                            if (self->on_run_end)
                                self->on_run_end(false, QStringLiteral("Falha na fila"));
                        });
                        bridge->call([self, &message, &outcome] {
                            self->dialogs_.error(self, QStringLiteral("Erro"),
                                                 QStringLiteral("Falha na fila:\n") +
                                                     advised(outcome.failure, message));
                        });
                        break;
                    }
                }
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
        end_run_rows(TransferStatus::failed, message);
        set_run_state(ClientRun::idle);
    }
}

void ClientPanel::note_file_progress(const QString& text) {
    // Every hashed block comes through here: one cheap test for them, and nothing else.
    if (text.startsWith(QLatin1String("Calculando hash"))) {
        held_total_ = 0;
        return;
    }
    // "{name}: enviado {i}/{n}" and "{name}: retomado {i}/{n}": chunks 1 to i are on the server.
    if (!text.contains(QLatin1String(": enviado ")) && !text.contains(QLatin1String(": retomado ")))
        return;
    const qsizetype space = text.lastIndexOf(QLatin1Char(' '));
    const qsizetype slash = text.lastIndexOf(QLatin1Char('/'));
    if (space < 0 || slash < space) return;
    bool ok_i = false;
    bool ok_n = false;
    const int i = text.mid(space + 1, slash - space - 1).toInt(&ok_i);
    const int n = text.mid(slash + 1).toInt(&ok_n);
    if (!ok_i || !ok_n || n <= 0) return;
    held_chunks_ = i;
    held_total_ = n;
}

int ClientPanel::row_of_file(std::size_t index) const {
    const auto it = run_files_.find(index);
    return it == run_files_.end() ? -1 : it->second;
}

void ClientPanel::note_event(const TransferEvent& e) {
    // The run names its files once, in order, with their paths: that ties each to its row.
    if (const auto* queued = std::get_if<event::FileQueued>(&e)) {
        for (int row : run_rows_) {
            if (path_bytes(transfers->row(row).path) != queued->file.path) continue;
            bool taken = false;
            for (const auto& [index, used] : run_files_) taken = taken || used == row;
            if (taken) continue;
            run_files_[queued->file.index] = row;
            break;
        }
        return;
    }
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
    current_row_ = row;
    const double size = std::max<double>(1.0, static_cast<double>(file->size));
    std::visit(
        [this, row, size](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, event::HashStarted>) {
                transfers->set_status(row, TransferStatus::hashing);
                transfers->set_progress(row, 0.0);
                transfers->set_done_bytes(row, 0);
            } else if constexpr (std::is_same_v<T, event::ServerChecked>) {
                transfers->set_status(row, TransferStatus::sending);
            } else if constexpr (std::is_same_v<T, event::ChunkSent> ||
                                 std::is_same_v<T, event::ChunkSkipped>) {
                const std::uint64_t done = transfers->row(row).done_bytes + ev.bytes;
                transfers->set_done_bytes(row, done);
                transfers->set_progress(row, ev.file.size == 0 ? 100.0 : done / size * 100.0);
            } else if constexpr (std::is_same_v<T, event::Finalising>) {
                transfers->set_status(row, TransferStatus::finalizing);
            } else if constexpr (std::is_same_v<T, event::FileFinalised>) {
                transfers->set_saved_path(row, shown_text(ev.saved_path));
                transfers->set_status(row, TransferStatus::done);
            } else if constexpr (std::is_same_v<T, event::FileSkipped>) {
                transfers->set_saved_path(row, shown_text(ev.saved_path));
                transfers->set_status(row, TransferStatus::on_server);
            } else if constexpr (std::is_same_v<T, event::FileFailed>) {
                transfers->set_status(row, TransferStatus::failed, shown_text(ev.message));
            } else if constexpr (std::is_same_v<T, event::Cancelled>) {
                transfers->set_status(row, TransferStatus::cancelled,
                                      QStringLiteral("Cancelado pelo usuario"));
            } else if constexpr (std::is_same_v<T, event::Retrying>) {
                transfers->set_detail(row, QStringLiteral("Nova tentativa %1 de %2: %3")
                                               .arg(ev.attempt)
                                               .arg(ev.attempts)
                                               .arg(shown_text(ev.reason)));
            }
        },
        e);
}

void ClientPanel::end_run_rows(TransferStatus ended, const QString& detail) {
    for (int row : run_rows_) {
        transfers->set_in_run(row, false);
        const TransferStatus now = transfers->row(row).status;
        // Rows the run's events already settled keep what they say.
        if (is_history(now) || now == TransferStatus::failed || now == TransferStatus::cancelled)
            continue;
        if (row == current_row_) {
            transfers->set_status(row, ended, detail);
        } else if (now != TransferStatus::waiting) {
            transfers->set_status(row, TransferStatus::waiting);
        }
    }
    run_rows_.clear();
    run_files_.clear();
    current_row_ = -1;
}

QString ClientPanel::held_chunks_text() const {
    return QStringLiteral("%1 de %2 chunks no servidor").arg(held_chunks_).arg(held_total_);
}

TlsTrust ClientPanel::tls_trust() const {
    return TlsTrust{path_bytes(tls_fields->ca_var->text().trimmed()),
                    tls_fields->pin_var->text().trimmed().toStdString()};
}

void ClientPanel::cancel_upload() {
    if (!uploader) return;
    uploader->cancel();
    if (run_state_ == ClientRun::running) set_run_state(ClientRun::cancelling);
    set_status(QStringLiteral("Status: cancelando..."));
    append_client_log(QStringLiteral("Cancelamento solicitado."));
    set_file_progress(0.0, QStringLiteral("Cancelando..."));
    set_overall_progress(overall_pct_, QStringLiteral("Cancelando fila..."));
}

}  // namespace velkaro
