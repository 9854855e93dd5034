// SPDX-License-Identifier: GPL-3.0-or-later
// The client panel's frames and how they are laid out.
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
#include "gui/token_store.h"
#include "gui/ui_bridge.h"
#include "protocol/protocol.h"

namespace velkaro {

using namespace client_panel_detail;

namespace {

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

}  // namespace

QGroupBox* ClientPanel::build_config_frame() {
    auto* frame = new LabelledFrame(QStringLiteral("Configuracao do Cliente"), this);
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(CELL_SPACING, CELL_SPACING, CELL_SPACING, CELL_SPACING);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(CELL_SPACING);
    make_config_fields(frame);
    lay_out_config_fields(grid, frame);
    grid->addLayout(build_config_buttons(frame), 4, 0, 1, 4);
    // Spare width goes past the entries, which ask for their own width and give way below it.
    grid->setColumnStretch(3, 1);
    config_grid_ = grid;
    setTabOrder(client_token_var, remember_token_var);
    setTabOrder(remember_token_var, chunk_var);
    return frame;
}

void ClientPanel::make_config_fields(QWidget* frame) {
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
    token_note_var = new QLabel(frame);
    show_token_place(remember_token_var, token_note_var);
    connect(remember_token_var, &QCheckBox::toggled, this,
            [this] { show_token_place(remember_token_var, token_note_var); });
    parallel_var = new Entry(QStringLiteral("1"), frame);
    set_width_in_chars(parallel_var, 4);
    // Created here so that Tab reaches it right after the chunk field.
    tls_fields = new ClientTlsFields(dialogs_, frame);
    tooltip_follows_text(tls_fields->ca_var);
    tooltip_follows_text(tls_fields->pin_var);
    // Enter in any of the three starts the queue, as "Iniciar Fila" would.
    for (QLineEdit* entry : {client_url_var, client_token_var, chunk_var, parallel_var}) {
        connect(entry, &QLineEdit::returnPressed, this, [this] { start_upload(); });
    }
}

void ClientPanel::lay_out_config_fields(QGridLayout* grid, QWidget* frame) {
    const auto add_row = [&](int row, const QString& caption, QLineEdit* entry) {
        auto* label = new QLabel(caption, frame);
        label->setBuddy(entry);
        grid->addWidget(label, row, 0, Qt::AlignLeft);
        grid->addWidget(entry, row, 1, Qt::AlignLeft);
    };
    add_row(0, QStringLiteral("URL do servidor:"), client_url_var);
    add_row(1, QStringLiteral("Token:"), client_token_var);
    grid->addWidget(remember_token_var, 1, 2, Qt::AlignLeft);
    // Beside the chunk size: how many requests a run keeps in flight (1, the default, sends one
    // file after another as always).
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(chunk_var);
    auto* parallel_label = new QLabel(QStringLiteral("Envios simultaneos:"), frame);
    parallel_label->setBuddy(parallel_var);
    row->addWidget(parallel_label);
    row->addWidget(parallel_var);
    row->addStretch(1);
    // Under "Lembrar token", where the row has room to spare.
    row->addWidget(token_note_var);
    auto* chunk_label = new QLabel(QStringLiteral("Chunk (MB):"), frame);
    chunk_label->setBuddy(chunk_var);
    grid->addWidget(chunk_label, 2, 0, Qt::AlignLeft);
    grid->addLayout(row, 2, 1, 1, 3);
    // Which HTTPS servers to trust; left empty, the system's certificates decide.
    auto* tls_label = new QLabel(QStringLiteral("HTTPS:"), frame);
    tls_label->setBuddy(tls_fields->ca_var);
    grid->addWidget(tls_label, 3, 0, Qt::AlignLeft);
    grid->addWidget(tls_fields, 3, 1);
}

// The buttons and, to their right, the status line they change share one row.
QHBoxLayout* ClientPanel::build_config_buttons(QWidget* frame) {
    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 2, 0, 0);
    buttons->setSpacing(5);
    test_btn = new QPushButton(QStringLiteral("&Testar Conexao"), frame);
    // Mnemonics unique in the window: the server tab beside it has "&Iniciar Servidor" and
    // "&Parar Servidor".
    upload_btn = new QPushButton(QStringLiteral("Iniciar &Fila"), frame);
    cancel_btn = new QPushButton(QStringLiteral("&Cancelar"), frame);
    pause_btn = new QPushButton(QStringLiteral("Pau&sar"), frame);
    buttons->addWidget(test_btn);
    buttons->addWidget(upload_btn);
    buttons->addWidget(pause_btn);
    buttons->addWidget(cancel_btn);
    buttons->addSpacing(15);
    client_status_var = new QLabel(QStringLiteral("Status: aguardando"), frame);
    buttons->addWidget(client_status_var, 1);
    connect(test_btn, &QPushButton::clicked, this, [this] { test_connection(); });
    connect(upload_btn, &QPushButton::clicked, this, [this] { start_upload(); });
    connect(cancel_btn, &QPushButton::clicked, this, [this] { cancel_upload(); });
    connect(pause_btn, &QPushButton::clicked, this, [this] { pause_or_continue(); });
    return buttons;
}

QGroupBox* ClientPanel::build_queue_frame() {
    auto* frame = new LabelledFrame(QStringLiteral("Arquivos da Fila"), this);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(CELL_SPACING, CELL_SPACING, CELL_SPACING, CELL_SPACING);
    layout->setSpacing(CELL_SPACING);

    // The buttons stand in a column beside the table, which so keeps the frame's height.
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(CELL_SPACING);
    auto* buttons = new QVBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(CELL_SPACING);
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

    transfers = new TransferModel(this);
    files_listbox = new FileQueueList(transfers, frame);
    // Eight rows at the least; a taller window gives it more.
    show_keyboard_focus(files_listbox);
    files_listbox->set_rows(12, 8);
    files_listbox->on_drop = [this](const QStringList& paths) { add_paths(paths); };
    files_listbox->on_delete = [this] { remove_selected_files(); };
    row->addWidget(files_listbox, 1);
    row->addLayout(buttons);
    // Tab follows the layout: the table, then the column of buttons at its right.
    setTabOrder(files_listbox, add_btn);
    setTabOrder(add_btn, remove_btn);
    setTabOrder(remove_btn, clear_btn);
    setTabOrder(clear_btn, copy_path_btn);
    setTabOrder(copy_path_btn, clear_history_btn);
    layout->addLayout(row, 1);
    build_row_menu();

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
    // Both bars on one line, each between its caption and its text, so the frame stays low.
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(10, CELL_SPACING, 10, CELL_SPACING);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(CELL_SPACING);

    file_progress = new ProgressBar(100 * BAR_STEPS_PER_PERCENT, frame);
    overall_progress = new ProgressBar(100 * BAR_STEPS_PER_PERCENT, frame);
    file_progress_label = new ProgressText(QStringLiteral("Nenhum upload iniciado"), frame);
    overall_progress_label = new ProgressText(QStringLiteral("Fila vazia"), frame);
    grid->addWidget(new QLabel(QStringLiteral("Arquivo atual"), frame), 0, 0);
    grid->addWidget(file_progress, 0, 1);
    grid->addWidget(file_progress_label, 0, 2);
    grid->addWidget(new QLabel(QStringLiteral("Progresso geral"), frame), 0, 3);
    grid->addWidget(overall_progress, 0, 4);
    grid->addWidget(overall_progress_label, 0, 5);
    grid->setColumnStretch(1, 2);
    grid->setColumnStretch(2, 3);
    grid->setColumnStretch(4, 2);
    grid->setColumnStretch(5, 3);
    // The queue's totals: files done, failed and left, speed and time left.
    speed_label = new QLabel(frame);
    speed_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Blank between runs without the frame changing height.
    speed_label->setMinimumHeight(speed_label->fontMetrics().height());
    grid->addWidget(speed_label, 1, 0, 1, 6);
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
                                     std::function<QString()> running_server_pin,
                                     std::function<QString()> running_server_token) {
    if (local_server_btn != nullptr) return;
    local_server_btn = new QPushButton(QStringLiteral("&Usar Servidor Local"));
    config_grid_->addWidget(local_server_btn, 0, 2, Qt::AlignLeft);
    setTabOrder(client_url_var, local_server_btn);
    setTabOrder(local_server_btn, client_token_var);
    connect(
        local_server_btn, &QPushButton::clicked, this,
        [this, source = std::move(running_server_url), pin_source = std::move(running_server_pin),
         token_source = std::move(running_server_token)] {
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
            // The same token as the server, or the connection test that follows fails.
            if (token_source) {
                const QString token = token_source();
                if (!token.isEmpty()) client_token_var->setText(token);
            }
        });
    apply_controls();
}

}  // namespace velkaro
