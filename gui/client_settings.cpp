// SPDX-License-Identifier: GPL-3.0-or-later
// The client panel's fields read and kept between launches, and the offer of interrupted uploads.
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
#include "client/parallel_count.h"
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
#include "gui/settings_file.h"
#include "gui/tls_fields.h"
#include "gui/token_store.h"
#include "gui/ui_bridge.h"
#include "protocol/protocol.h"

namespace velkaro {

using namespace client_panel_detail;

namespace {

// Restores the client panel's fields, splitter and history from QSettings and writes them back
// under the same keys, so what one launch saves the next can load. Two checks turn typed text into
// either a number or a warning to show, without touching the panel. The offer of interrupted
// uploads reads the client state, asks the operator and passes accepted paths to add_paths. It
// looks at the token field, which load_settings fills, so a kept token counts only if the settings
// were loaded first.
constexpr const char* KEY_FOLDER = "cliente/ultima_pasta";
constexpr const char* KEY_REMEMBER = "cliente/lembrar_token";
constexpr const char* KEY_TOKEN = "cliente/token";
constexpr const char* KEY_HISTORY = "cliente/historico";
constexpr const char* KEY_SPLITTER = "cliente/divisor";

// The fields kept as they were typed; counts without surrounding blanks.
std::vector<TextSetting> kept_texts(const ClientPanel& panel) {
    // Loading and saving both walk this list, so a field added here is both restored and kept.
    // Renaming a key leaves the value stored under the old name unread.
    return {{"cliente/url", panel.client_url_var},
            {"cliente/chunk_mb", panel.chunk_var, true},
            {"cliente/envios_simultaneos", panel.parallel_var, true},
            {"cliente/certificado_confiavel", panel.tls_fields->ca_var},
            {"cliente/pin", panel.tls_fields->pin_var}};
}

}  // namespace

// Sets either the warning or chunk_mb. Whatever is not one of the two named problems reaches the
// last branch and counts as valid, so a new Problem value needs its own branch here.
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
    // Zero is the mark of a refused text, so a zero count is never handed on as a valid one.
    const int value = read_parallel(text.trimmed().toStdString());
    if (value == 0) {
        out.warning = QString::fromStdString(parallel_range_message());
    } else {
        out.parallel = value;
    }
    return out;
}

void ClientPanel::load_settings(QSettings& settings) {
    load_texts(settings, kept_texts(*this));
    last_folder = settings.value(settings_key(KEY_FOLDER)).toString();
    load_kept_token(
        settings, {KEY_REMEMBER, KEY_TOKEN, remember_token_var, client_token_var, token_note_var});
    // With nothing stored, as on a first launch, the splitter keeps the sizes it was built with.
    if (settings.contains(settings_key(KEY_SPLITTER)))
        splitter->restoreState(settings.value(settings_key(KEY_SPLITTER)).toByteArray());
    const QString history = settings.value(settings_key(KEY_HISTORY)).toString();
    if (!history.isEmpty()) {
        // The false turns off parse exceptions: damaged text gives a discarded value, the history
        // is skipped and the panel still opens. Only the syntax is checked here; the shape of the
        // JSON is left to load_history.
        const Json parsed = Json::parse(history.toStdString(), nullptr, false);
        if (!parsed.is_discarded()) transfers->load_history(parsed);
    }
}

void ClientPanel::save_settings(QSettings& settings) const {
    save_texts(settings, kept_texts(*this));
    settings.setValue(settings_key(KEY_FOLDER), last_folder);
    // The same keys and widgets, in the same order, as in load_settings; a change to one list must
    // be made in the other.
    save_kept_token(
        settings, {KEY_REMEMBER, KEY_TOKEN, remember_token_var, client_token_var, token_note_var});
    settings.setValue(settings_key(KEY_SPLITTER), splitter->saveState());
    // The -1 writes compact JSON. The replace handler puts a substitute character where a string
    // is not valid UTF-8; the default handler would throw out of the save instead.
    settings.setValue(settings_key(KEY_HISTORY),
                      QString::fromStdString(transfers->history_json().dump(
                          -1, ' ', false, Json::error_handler_t::replace)));
}

// Returns how many paths were handed to add_paths, or 0 when a run is going on, nothing is left to
// offer or the operator declines.
int ClientPanel::offer_interrupted_uploads() {
    if (transfers_running()) return 0;
    QStringList paths;
    try {
        // Paths already pending in the table are left out, so accepting the offer does not queue
        // them twice. An exception partway also drops the paths gathered so far.
        for (const std::string& path : interrupted_uploads(*client_state_)) {
            const QString shown = QFile::decodeName(path.c_str());
            if (!listed(shown)) paths.append(shown);
        }
    } catch (const std::exception&) {
        return 0;  // an unreadable journal offers nothing; the next run reports it
    }
    if (paths.isEmpty()) return 0;
    // With 12 paths the question says 12, lists the first 10 and ends in "..."; with exactly 10
    // there is no ellipsis. The paths are filled in last, so a file name holding "%1" is not
    // expanded itself.
    const int answer =
        dialogs_.choose(this, QStringLiteral("Envios interrompidos"),
                        QStringLiteral("Retomar %1 envios interrompidos?\n\n%2")
                            .arg(paths.size())
                            .arg(paths.mid(0, 10).join(QLatin1Char('\n')) +
                                 (paths.size() > 10 ? QStringLiteral("\n...") : QString())),
                        {QStringLiteral("Retomar"), QStringLiteral("Agora nao")});
    // Only index 0, "Retomar", goes on; "Agora nao" (1) and a closed box (-1) both leave the queue
    // as it was.
    if (answer != 0) return 0;
    // The shipped token is everybody's: a server that takes it is rare, and a queue resumed with
    // it fails with "Token recusado". Ask for the real one first.
    if (client_token_var->text().trimmed().toStdString() == DEFAULT_TOKEN) {
        const QString token =
            dialogs_.ask_secret(this, QStringLiteral("Token"),
                                QStringLiteral("O campo Token tem o token padrao. Informe o "
                                               "token do servidor para retomar os envios:"));
        // An empty answer keeps the field as it is, and the files are still queued.
        if (!token.trimmed().isEmpty()) client_token_var->setText(token.trimmed());
    }
    add_paths(paths);
    append_client_log(
        QStringLiteral("%1 envio(s) interrompido(s) de volta na fila.").arg(paths.size()));
    return static_cast<int>(paths.size());
}

bool ClientPanel::listed(const QString& path) const {
    // Both sides are made absolute, so "a.bin" and "/data/a.bin" match when the working folder is
    // /data. Symbolic links are not resolved: a link and its target count as two files.
    const QString wanted = QFileInfo(path).absoluteFilePath();
    for (const QString& entry : transfers->pending_paths()) {
        if (QFileInfo(entry).absoluteFilePath() == wanted) return true;
    }
    return false;
}

}  // namespace velkaro
