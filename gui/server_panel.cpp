/*
 * Runs the embedded upload server from a panel with its settings, start and stop buttons,
 * addresses and log. start_server() checks the fields, builds the server, listens to its events
 * and starts it; apply_controls() then locks the settings until the server has stopped. Events are
 * queued to the window's thread, where they refresh the list of uploads in the status tooltip. Log
 * lines travel apart from them, through a queue that a timer empties into the log view. The
 * constructor builds the frames first, because the control states touch widgets from them.
 */
#include "gui/server_panel.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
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
#include <QScrollBar>
#include <QSettings>
#include <QVBoxLayout>
#include <algorithm>
#include <variant>

#include "common/constants.h"
#include "common/failure.h"
#include "common/whole_number.h"
#include "gui/control_state.h"
#include "gui/dialogs.h"
#include "gui/labelled_frame.h"
#include "gui/panel_widgets.h"
#include "gui/random_token.h"
#include "gui/settings_file.h"
#include "gui/tls_fields.h"
#include "gui/token_store.h"
#include "server/port_rule.h"
#include "server/server_app.h"
#include "server/server_state.h"

namespace velkaro {

namespace {

// The pause between the end of one log read and the start of the next.
constexpr int LOG_POLL_MS = 300;

constexpr const char* DEFAULT_TOKEN_WARNING =
    "AVISO: o servidor usa o token padrao, que qualquer copia do programa conhece. Troque-o por um "
    "token proprio e use o mesmo no cliente.";

QString local_text(const std::string& s) { return QString::fromStdString(s); }

// A colon in the host means IPv6, which a URL needs in brackets to tell it from the port: "::1"
// becomes "[::1]". The host must come without brackets.
std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

// The IPv4 addresses by which other machines may reach this one, without repeats and in the
// system's order. If the interfaces cannot be read the list is empty, and receiving_urls() copes
// with that.
std::vector<std::string> machine_ipv4_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before its family is
        // read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        // Interfaces that are down or loop back to this machine are of no use to a sender
        // elsewhere.
        if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text) == nullptr) continue;
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

// The wildcard host means listening on all interfaces and is no destination, so it becomes one URL
// for each address given; a definite host gives exactly one URL.
std::vector<std::string> receiving_urls(const std::string& host, int port,
                                        const std::vector<std::string>& ipv4_addresses,
                                        const std::string& scheme) {
    const std::string prefix = scheme + "://";
    const std::string suffix = ":" + std::to_string(port);
    std::vector<std::string> urls;
    if (host == "0.0.0.0" || host.empty()) {
        for (const std::string& address : ipv4_addresses) urls.push_back(prefix + address + suffix);
        // Without a network the server is still reachable from this machine.
        if (urls.empty()) urls.push_back(prefix + "127.0.0.1" + suffix);
    } else {
        urls.push_back(prefix + bracketed(host) + suffix);
    }
    return urls;
}

std::string url_for_this_machine(const std::string& host, int port, const std::string& scheme) {
    std::string reach = host;
    if (host == "0.0.0.0" || host.empty()) reach = "127.0.0.1";
    if (host == "::") reach = "::1";
    return scheme + "://" + bracketed(reach) + ":" + std::to_string(port);
}

ServerPanel::ServerPanel(Dialogs& dialogs, QWidget* parent) : QWidget(parent), dialogs_(dialogs) {
    // First and last frame 10 on every side, "Info" 5 above and below: 15 between frames.
    auto* layout = new QVBoxLayout(scrolling_content(this));
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(15);
    layout->addWidget(build_config_frame());
    layout->addWidget(build_info_frame());
    // The log takes the spare height; the two frames above keep to what they need.
    layout->addWidget(build_log_frame(), 1);

    // Single shot, rearmed by _poll_server_logs() when it is done, so a slow read never has the
    // next one waiting behind it. The timer is only prepared here: polling begins with the first
    // call of that method.
    poll_timer_.setSingleShot(true);
    poll_timer_.setInterval(LOG_POLL_MS);
    connect(&poll_timer_, &QTimer::timeout, this, [this] { _poll_server_logs(); });
    apply_controls();
}

// Sets the controls from whether the server runs at this moment, not from which button was
// pressed. It has to be called after each start or stop. The buttons for copying the token and
// opening the folder are not touched, so they work in both states.
void ServerPanel::apply_controls() {
    const ServerControls c =
        server_controls(server_running() ? ServerRun::running : ServerRun::stopped);
    start_btn->setEnabled(c.start);
    stop_btn->setEnabled(c.stop);
    for (QLineEdit* field : {server_host_var, server_port_var, server_token_var, server_dir_var,
                             tls_fields->cert_var, tls_fields->key_var}) {
        // Fields become read-only instead of disabled, so their text can still be selected; the
        // buttons and check boxes below are simply disabled.
        set_locked(field, !c.settings);
    }
    choose_btn->setEnabled(c.settings);
    tls_fields->cert_btn->setEnabled(c.settings);
    tls_fields->key_btn->setEnabled(c.settings);
    remember_token_var->setEnabled(c.settings);
    gen_token_btn->setEnabled(c.settings);
    unicode_names_var->setEnabled(c.settings);
    const QString pin = running_pin();
    // Cleared along with hiding, so the pin of an earlier run does not linger in the label.
    server_pin_var->setText(pin.isEmpty() ? QString() : QStringLiteral("Pin: ") + pin);
    server_pin_var->setToolTip(pin);
    server_pin_var->setVisible(!pin.isEmpty());
    copy_pin_btn->setVisible(!pin.isEmpty());
}

// The test for a running server also covers the time before the first start, when there is no
// server object to ask.
QString ServerPanel::running_pin() const {
    if (!server_running()) return {};
    return local_text(server_instance->tls_pin());
}

// The token is not wiped when the server stops, so the test here is what keeps an old one from
// being given out. It is the token the server was started with, whatever the field says now.
QString ServerPanel::running_token() const { return server_running() ? running_token_ : QString(); }

void ServerPanel::copy_pin() {
    const QString pin = running_pin();
    // Without a pin the clipboard keeps what it had.
    if (pin.isEmpty()) return;
    QGuiApplication::clipboard()->setText(pin);
    append_server_log(QStringLiteral("Pin copiado para a area de transferencia."));
}

namespace {
// These names are looked up in settings already saved, so renaming one loses the stored value.
constexpr const char* KEY_REMEMBER = "servidor/lembrar_token";
constexpr const char* KEY_TOKEN = "servidor/token";
constexpr const char* KEY_UNICODE_NAMES = "servidor/manter_acentos";
// One list for both loading and saving, so a field added here is kept in both directions. The
// token is left out because it is stored only under its own rule, through load_kept_token() and
// save_kept_token().
std::vector<TextSetting> kept_texts(const ServerPanel& panel) {
    return {{"servidor/host", panel.server_host_var},
            {"servidor/porta", panel.server_port_var},
            {"servidor/pasta_base", panel.server_dir_var},
            {"servidor/certificado", panel.tls_fields->cert_var},
            {"servidor/chave", panel.tls_fields->key_var}};
}
// Senders that sent nothing for this long are no longer counted as sending.
constexpr auto SENDER_QUIET = std::chrono::seconds(60);
}  // namespace

void ServerPanel::load_settings(QSettings& settings) {
    load_texts(settings, kept_texts(*this));
    load_kept_token(
        settings, {KEY_REMEMBER, KEY_TOKEN, remember_token_var, server_token_var, token_note_var});
    // Off when nothing was saved, which means ASCII names.
    unicode_names_var->setChecked(settings.value(settings_key(KEY_UNICODE_NAMES), false).toBool());
}

void ServerPanel::save_settings(QSettings& settings) const {
    save_texts(settings, kept_texts(*this));
    save_kept_token(
        settings, {KEY_REMEMBER, KEY_TOKEN, remember_token_var, server_token_var, token_note_var});
    settings.setValue(settings_key(KEY_UNICODE_NAMES), unicode_names_var->isChecked());
}

std::vector<UploadInProgress> ServerPanel::uploads_being_received() const {
    if (!server_running()) return {};
    std::vector<UploadInProgress> uploads = server_instance->app().store.uploads_in_progress();
    const auto now = std::chrono::steady_clock::now();
    // Filters the copy returned here, not the server's own store. An upload quiet for 59 seconds
    // still counts, one quiet for 60 does not.
    std::erase_if(uploads, [&](const UploadInProgress& upload) {
        return now - upload.last_activity >= SENDER_QUIET;
    });
    return uploads;
}

// Decides whether stop_server() asks first, so an upload abandoned for a minute does not hold up a
// stop.
bool ServerPanel::uploads_in_progress() const { return !uploads_being_received().empty(); }

// Runs on the window's thread, as start_server() queues the events to it, so widgets may be
// touched here. Only the kinds of event that change the list of uploads cause a redraw of the
// tooltip.
void ServerPanel::on_server_event(const ServerEvent& event) {
    if (std::holds_alternative<server_events::ChunkStored>(event) ||
        std::holds_alternative<server_events::UploadFinalised>(event) ||
        std::holds_alternative<server_events::Stopped>(event))
        show_uploads_being_received();
}

void ServerPanel::show_uploads_being_received() {
    QStringList lines;
    for (const UploadInProgress& upload : uploads_being_received())
        lines.append(QStringLiteral("Recebendo %1: %2 de %3 partes")
                         .arg(local_text(upload.file_name))
                         .arg(upload.chunks_held)
                         .arg(upload.total_chunks));
    // With no uploads, or once the server no longer runs, the text is empty and Qt shows no
    // tooltip.
    server_status_var->setToolTip(lines.join(QLatin1Char('\n')));
}

// Request threads stop calling in before the window goes.
ServerPanel::~ServerPanel() { server_events_.reset(); }

// The order of the calls matters. make_config_fields() creates widgets that the token row, the
// grid and the button row then place, the TLS fields must exist before the grid is laid out, and
// the tab order comes last because it needs them all.
QGroupBox* ServerPanel::build_config_frame() {
    auto* frame = new LabelledFrame(QStringLiteral("Configuracao do Servidor"), this);
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    make_config_fields(frame);
    // Under the addresses, so the rows above keep their width.
    grid->addLayout(build_token_row(frame), 7, 0, 1, 5);
    // Certificate and key for HTTPS; left empty, the server speaks plain HTTP as before.
    tls_fields = new ServerTlsFields(dialogs_, frame);
    lay_out_config_fields(grid, frame);
    grid->addLayout(build_server_buttons(frame), 4, 0, 1, 5);
    build_status_rows(grid, frame);
    // An otherwise empty column takes the spare width, so the fields stay together on the left.
    grid->setColumnStretch(4, 1);
    set_config_tab_order();
    // These paths can be longer than their fields, so the tooltip shows the whole text beneath the
    // field's purpose.
    for (QLineEdit* field : {server_dir_var, tls_fields->cert_var, tls_fields->key_var}) {
        // Read once, before the first update; read inside the handler it would already contain a
        // path, and the tooltip would grow with each change.
        const QString purpose = field->toolTip();
        const auto update = [field, purpose](const QString& text) {
            field->setToolTip(text.isEmpty() ? purpose
                                             : (purpose.isEmpty() ? text : purpose + "\n" + text));
        };
        // The field is its own context object, so the connection ends with it.
        connect(field, &QLineEdit::textChanged, field, update);
        // The text already in the field sent no signal to this handler, so it is run once by hand.
        update(field->text());
    }
    return frame;
}

// Creates the widgets without placing them; build_token_row(), lay_out_config_fields() and
// build_server_buttons() do that.
void ServerPanel::make_config_fields(QWidget* frame) {
    server_host_var = new Entry(QString::fromLatin1(DEFAULT_HOST), frame);
    set_width_in_chars(server_host_var, 20);
    server_port_var = new Entry(QString::number(DEFAULT_PORT), frame);
    set_width_in_chars(server_port_var, 10);
    server_token_var = new Entry(local_text(DEFAULT_TOKEN), frame);
    server_token_var->setEchoMode(QLineEdit::Password);
    set_width_in_chars(server_token_var, 50);
    remember_token_var = new QCheckBox(QStringLiteral("Lembrar token"), frame);
    token_note_var = new QLabel(frame);
    token_note_var->setWordWrap(true);
    // Called once here because the check box signals only changes, and the note must be right from
    // the start.
    show_token_place(remember_token_var, token_note_var);
    connect(remember_token_var, &QCheckBox::toggled, this,
            [this] { show_token_place(remember_token_var, token_note_var); });
    // Paths are bytes on disk and text in the field: decoded here, and encoded back the same way
    // in start_server().
    server_dir_var = new Entry(QFile::decodeName((APP_DIR / "ostrivel_data").c_str()), frame);
    set_width_in_chars(server_dir_var, 80);
    choose_btn = new QPushButton(QStringLiteral("&Escolher"), frame);
    unicode_names_var = new QCheckBox(QStringLiteral("Manter acentos nos nomes"), frame);
    unicode_names_var->setToolTip(
        QStringLiteral("Nomes de arquivo recebidos mantem letras acentuadas e de outras escritas; "
                       "sem esta opcao, so letras e digitos ASCII"));
    connect(choose_btn, &QPushButton::clicked, this, [this] { choose_server_dir(); });
}

void ServerPanel::lay_out_config_fields(QGridLayout* grid, QWidget* frame) {
    const auto label = [&](const QString& text, QLineEdit* buddy) {
        auto* l = new QLabel(text, frame);
        // Ties the label to its field, so that accessibility tools can name the field by it.
        l->setBuddy(buddy);
        return l;
    };
    grid->addWidget(label(QStringLiteral("Host:"), server_host_var), 0, 0, Qt::AlignLeft);
    grid->addWidget(server_host_var, 0, 1, Qt::AlignLeft);
    // Beside its entry: the column is widened by the folder field that spans it.
    grid->addWidget(label(QStringLiteral("Porta:"), server_port_var), 0, 2, Qt::AlignRight);
    grid->addWidget(server_port_var, 0, 3, Qt::AlignLeft);
    grid->addWidget(label(QStringLiteral("Token:"), server_token_var), 1, 0, Qt::AlignLeft);
    grid->addWidget(server_token_var, 1, 1, 1, 2, Qt::AlignLeft);
    grid->addWidget(remember_token_var, 1, 3, Qt::AlignLeft);
    grid->addWidget(label(QStringLiteral("Pasta base:"), server_dir_var), 2, 0, Qt::AlignLeft);
    grid->addWidget(server_dir_var, 2, 1, 1, 2, Qt::AlignLeft);
    grid->addWidget(choose_btn, 2, 3, Qt::AlignLeft);
    grid->addWidget(label(QStringLiteral("HTTPS:"), tls_fields->cert_var), 3, 0, Qt::AlignLeft);
    grid->addWidget(tls_fields, 3, 1, 1, 3);
}

// The token's own controls: the warning while the shipped token is in use, where a remembered
// token is kept, and the two buttons that make a new one and hand it to the senders.
QHBoxLayout* ServerPanel::build_token_row(QWidget* frame) {
    auto* token_row = new QHBoxLayout();
    token_row->setContentsMargins(0, 0, 0, 0);
    token_row->setSpacing(5);
    gen_token_btn = new QPushButton(QStringLiteral("&Gerar token"), frame);
    gen_token_btn->setToolTip(QStringLiteral("Troca o token por um novo, aleatorio"));
    copy_token_btn = new QPushButton(QStringLiteral("C&opiar token"), frame);
    copy_token_btn->setToolTip(QStringLiteral("Copia o token, para o campo Token de quem envia"));
    token_warning_var = new QLabel(QString::fromUtf8(DEFAULT_TOKEN_WARNING), frame);
    token_warning_var->setWordWrap(true);
    token_warning_var->setStyleSheet(QStringLiteral("QLabel { color: #b00020; }"));
    // The warning and the note share the free width equally; when the warning is hidden the note
    // gets it all.
    token_row->addWidget(token_warning_var, 1);
    token_row->addWidget(token_note_var, 1);
    token_row->addWidget(gen_token_btn);
    token_row->addWidget(copy_token_btn);
    // Compares the trimmed text, the form start_server() uses, so a stray space around the default
    // token does not hide the warning.
    const auto warn = [this] {
        token_warning_var->setVisible(server_token_var->text().trimmed().toStdString() ==
                                      DEFAULT_TOKEN);
    };
    connect(server_token_var, &QLineEdit::textChanged, this, warn);
    // Run once for the token the field was created with.
    warn();
    // Setting the text fires textChanged, so the warning is updated without a call here.
    connect(gen_token_btn, &QPushButton::clicked, this,
            [this] { server_token_var->setText(random_token()); });
    // Trimmed as in start_server(), so what is pasted at the sender matches what the server
    // compares with.
    connect(copy_token_btn, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(server_token_var->text().trimmed()); });
    return token_row;
}

// The letters marked with & (I, P and B) differ from those of the other buttons built here (E, G
// and O). A letter used twice would make the shortcut ambiguous, and Alt with it would move the
// focus without clicking.
QHBoxLayout* ServerPanel::build_server_buttons(QWidget* frame) {
    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 5, 0, 5);
    buttons->setSpacing(5);
    start_btn = new QPushButton(QStringLiteral("&Iniciar Servidor"), frame);
    stop_btn = new QPushButton(QStringLiteral("&Parar Servidor"), frame);
    open_dir_btn = new QPushButton(QStringLiteral("A&brir Pasta"), frame);
    buttons->addWidget(start_btn);
    buttons->addWidget(stop_btn);
    buttons->addWidget(open_dir_btn);
    buttons->addStretch(1);
    // On the button row: beside the folder the tab would not fit 1024 px, and a row of its own
    // would take a line from the log.
    buttons->addWidget(unicode_names_var);
    connect(start_btn, &QPushButton::clicked, this, [this] { start_server(); });
    connect(stop_btn, &QPushButton::clicked, this, [this] { stop_server(); });
    connect(open_dir_btn, &QPushButton::clicked, this, [this] { open_final_dir(); });
    return buttons;
}

// The status with, for an HTTPS server, its pin; then the URLs senders reach this server by.
void ServerPanel::build_status_rows(QGridLayout* grid, QWidget* frame) {
    server_status_var = new QLabel(QStringLiteral("Status: parado"), frame);
    auto* status_row = new QHBoxLayout();
    status_row->setSpacing(10);
    status_row->addWidget(server_status_var);
    server_pin_var = new QLabel(frame);
    // Plain text, so Qt never tries to read the content as markup.
    server_pin_var->setTextFormat(Qt::PlainText);
    server_pin_var->setTextInteractionFlags(Qt::TextSelectableByMouse);
    copy_pin_btn = new QPushButton(QStringLiteral("Copiar pin"), frame);
    copy_pin_btn->setToolTip(
        QStringLiteral("Copia o pin da chave do certificado, para o campo Pin do cliente"));
    status_row->addWidget(server_pin_var);
    status_row->addWidget(copy_pin_btn);
    status_row->addStretch(1);
    // Hidden until apply_controls() finds a running server that has a pin.
    server_pin_var->hide();
    copy_pin_btn->hide();
    grid->addLayout(status_row, 5, 0, 1, 5);
    connect(copy_pin_btn, &QPushButton::clicked, this, [this] { copy_pin(); });

    // One ready URL a line, to select and copy.
    auto* urls_caption = new QLabel(QStringLiteral("Enderecos:"), frame);
    grid->addWidget(urls_caption, 6, 0, Qt::AlignLeft | Qt::AlignTop);
    server_urls_var = new QLabel(frame);
    server_urls_var->setTextFormat(Qt::PlainText);
    server_urls_var->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                             Qt::TextSelectableByKeyboard);
    // Has to follow the interaction flags, because setting those changes the label's focus policy.
    // With this one, Tab reaches the addresses and they can be copied from the keyboard.
    server_urls_var->setFocusPolicy(Qt::StrongFocus);
    urls_caption->setBuddy(server_urls_var);
    grid->addWidget(server_urls_var, 6, 1, 1, 4, Qt::AlignLeft | Qt::AlignTop);
    // The server is not running yet, so this puts in the hint to start it.
    show_server_urls();
}

// Reading order for the keyboard: the folder row's button comes after its field, the token's
// buttons after the addresses, where they stand.
void ServerPanel::set_config_tab_order() {
    setTabOrder(server_host_var, server_port_var);
    setTabOrder(server_port_var, server_token_var);
    setTabOrder(server_token_var, server_dir_var);
    setTabOrder(server_dir_var, choose_btn);
    setTabOrder(choose_btn, unicode_names_var);
    // The TLS fields are a widget with several stops of its own: the chain enters at its first and
    // leaves from its last.
    setTabOrder(unicode_names_var, tls_fields->first_in_tab_order());
    setTabOrder(tls_fields->last_in_tab_order(), start_btn);
    setTabOrder(start_btn, stop_btn);
    setTabOrder(stop_btn, open_dir_btn);
    setTabOrder(open_dir_btn, server_urls_var);
    // Each call moves the second widget to just behind the first, so these two slip the check box
    // in between the token and the folder, which were joined above. Moved up before those calls,
    // they would be undone by them.
    setTabOrder(server_token_var, remember_token_var);
    setTabOrder(remember_token_var, server_dir_var);
    setTabOrder(server_urls_var, gen_token_btn);
    setTabOrder(gen_token_btn, copy_token_btn);
}

QGroupBox* ServerPanel::build_info_frame() {
    auto* frame = new LabelledFrame(QStringLiteral("Info"), this);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(10, 8, 10, 8);
    auto* text =
        new QLabel(QStringLiteral("A porta e configuravel. Se mudar no servidor, use a mesma "
                                  "porta na URL do cliente e libere no firewall."),
                   frame);
    // Without wrapping, this one sentence would set the least width of the whole panel.
    text->setWordWrap(true);
    layout->addWidget(text);
    return frame;
}

QGroupBox* ServerPanel::build_log_frame() {
    auto* frame = new LabelledFrame(QStringLiteral("Log do Servidor"), this);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    server_log = new QPlainTextEdit(frame);
    // No line limit is set, so the log grows for as long as the panel lives.
    setup_log_view(server_log);
    layout->addWidget(server_log);
    return frame;
}

void ServerPanel::choose_server_dir() {
    const QString folder = dialogs_.pick_folder(this);
    // An empty answer means nothing was chosen, and the field keeps its folder.
    if (!folder.isEmpty()) server_dir_var->setText(folder);
}

// Reads and checks the fields, then replaces the server object and starts it. A refused field and
// a failure of the server itself both arrive as exceptions at the one dialog below. Nothing is
// changed until the checks have passed.
void ServerPanel::start_server() {
    try {
        // The port is read first, so a bad port text is reported even beside an empty host.
        const QString host = server_host_var->text().trimmed();
        const std::string port_text = server_port_var->text().trimmed().toStdString();
        const WholeNumber port = read_whole_number(port_text);
        // Only text that is no number is refused this early; "abc" is reported here, while 70000
        // waits for the range check after the empty fields.
        if (port.kind == WholeNumber::Kind::not_a_number) {
            throw Failure(not_a_whole_number_message(port_text));
        }
        const QString token = server_token_var->text().trimmed();
        const QString base_dir = server_dir_var->text().trimmed();
        if (host.isEmpty()) throw Failure("Informe o host");
        if (token.isEmpty()) throw Failure("Informe o token");
        if (base_dir.isEmpty()) throw Failure("Informe a pasta base");
        // Catches 0 and 70000, and also a number that could not be given as a value at all. The
        // cast to int below relies on this check.
        if (port.kind != WholeNumber::Kind::value || !is_tcp_port(port.value)) {
            throw Failure("Porta fora do intervalo permitido (1 a 65535): " + port_text);
        }
        // A second server object would fight the running one over SERVER_STATE and the log.
        if (server_instance && server_instance->running()) {
            throw Failure(std::string("O servidor ja esta rodando em ") +
                          server_instance->scheme() + "://" + server_instance->host() + ":" +
                          std::to_string(server_instance->port()) +
                          ". Pare o servidor antes de inicia-lo novamente.");
        }
        // Set before the server starts, so the first file received already follows the rule.
        SERVER_STATE.set_name_rule(unicode_names_var->isChecked() ? NameRule::unicode
                                                                  : NameRule::ascii);
        // A stopped server's object stays until this point, which lets open_final_dir() still find
        // its folder.
        server_instance = std::make_unique<EmbeddedHttpServer>(
            host.toStdString(), static_cast<int>(port.value),
            QFile::encodeName(base_dir).toStdString(), token.toStdString(),
            TlsFiles{QFile::encodeName(tls_fields->cert_var->text().trimmed()).toStdString(),
                     QFile::encodeName(tls_fields->key_var->text().trimmed()).toStdString()});
        // Request threads hand each event to this window's thread and go on at once.
        server_events_ = server_instance->state().events.listen([this](const ServerEvent& event) {
            // The event is captured by copy because the queued call runs after the listener has
            // returned. With the panel as context, Qt drops calls still waiting when the panel is
            // destroyed.
            QMetaObject::invokeMethod(
                this, [this, event] { on_server_event(event); }, Qt::QueuedConnection);
        });
        server_instance->start();
        // Reached only when start() did not throw, as is all that follows, so a failed start
        // leaves the status line and the controls as they were.
        running_token_ = token;
        server_status_var->setText(
            QStringLiteral("Status: rodando em %1://%2:%3")
                .arg(QLatin1String(server_instance->scheme()), host, QString::number(port.value)));
        append_server_log(QStringLiteral("Servidor iniciado com sucesso."));
        apply_controls();
        // Reported only after a successful start, so settings that did not work are not passed on
        // as used.
        if (on_settings_used) on_settings_used();
        // The prefilled token is in every copy of the program: anyone can upload with it.
        if (token.toStdString() == DEFAULT_TOKEN)
            append_server_log(QString::fromUtf8(DEFAULT_TOKEN_WARNING));
        // The addresses depend on a running server, so they are filled in after the start.
        show_server_urls();
    } catch (const std::exception& e) {
        dialogs_.error(
            this, QStringLiteral("Erro"),
            QStringLiteral("Nao foi possivel iniciar o servidor:\n") + local_text(e.what()));
    }
}

void ServerPanel::stop_server() {
    if (!server_instance) return;
    // Asks only while somebody is sending and a confirm_stop callback is set; a no leaves the
    // server running. Without the callback the server stops at once.
    if (uploads_in_progress() && confirm_stop && !confirm_stop()) return;
    try {
        server_instance->stop();
    } catch (const std::exception& e) {
        dialogs_.error(
            this, QStringLiteral("Erro"),
            QStringLiteral("Nao foi possivel parar o servidor:\n") + local_text(e.what()));
        // A failed stop leaves the status, the addresses and the controls untouched, so the stop
        // button can be pressed again.
        return;
    }
    server_status_var->setText(QStringLiteral("Status: parado"));
    append_server_log(QStringLiteral("Servidor parado."));
    // This and apply_controls() ask the server whether it runs, so they come after the stop. The
    // server object itself is kept, not deleted.
    show_server_urls();
    apply_controls();
}

// False before the first start as well, so callers that pass this test may use server_instance
// without testing it for null.
bool ServerPanel::server_running() const { return server_instance && server_instance->running(); }

QString ServerPanel::local_url() const {
    // Empty while stopped, so callers need no separate test for a running server.
    if (!server_running()) return {};
    return local_text(url_for_this_machine(server_instance->host(), server_instance->port(),
                                           server_instance->scheme()));
}

// The machine's addresses are read anew at each call, which here means at start and stop: a
// network that changes during a run does not show until the next one.
void ServerPanel::show_server_urls() {
    if (!server_running()) {
        server_urls_var->setText(QStringLiteral("(inicie o servidor para ver os enderecos)"));
        return;
    }
    QStringList lines;
    for (const std::string& url :
         receiving_urls(server_instance->host(), server_instance->port(), machine_ipv4_addresses(),
                        server_instance->scheme()))
        lines.append(local_text(url));
    server_urls_var->setText(lines.join(QLatin1Char('\n')));
}

void ServerPanel::open_final_dir() {
    // The running server's folder; before any start, the one in the field.
    const QString base = server_instance ? QFile::decodeName(server_instance->base_dir().c_str())
                                         : server_dir_var->text().trimmed();
    const QString final_dir = QDir(base).filePath(QStringLiteral("final"));
    // An empty base is tested on its own, because QDir would take it for the current directory and
    // might find an unrelated "final" folder there.
    if (base.isEmpty() || !QFileInfo(final_dir).isDir()) {
        dialogs_.warning(this, QStringLiteral("Aviso"),
                         QStringLiteral("Nenhum arquivo recebido ainda em:\n") + final_dir);
        return;
    }
    if (!dialogs_.open_folder(this, final_dir)) {
        dialogs_.error(this, QStringLiteral("Erro"),
                       QStringLiteral("Nao foi possivel abrir a pasta:\n") + final_dir);
    }
}

// Call it after the text is appended, since the bar's maximum only then counts the new lines.
void ServerPanel::scroll_log_to_end() {
    QScrollBar* bar = server_log->verticalScrollBar();
    bar->setValue(bar->maximum());
}

// Writes straight to the view and bypasses the log queue, so a panel message can appear above
// server lines that were queued before it but not yet read.
void ServerPanel::append_server_log(const QString& text) {
    server_log->appendPlainText(text);
    scroll_log_to_end();
}

// Takes everything waiting in one go. The first call sets off the polling, and each call then
// arranges the next.
void ServerPanel::_poll_server_logs() {
    const std::vector<std::string> lines = SERVER_STATE.log_queue.take_all();
    for (const std::string& line : lines) server_log->appendPlainText(local_text(line));
    // Scrolls once for the whole batch, and not at all when nothing came, so a quiet poll does not
    // pull away someone reading further up.
    if (!lines.empty()) scroll_log_to_end();
    // Rearmed whether or not lines came, and also while the server is stopped, so its last lines
    // still reach the view.
    poll_timer_.start();
}

}  // namespace velkaro
