// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/transfer_model.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "gui/display_format.h"

namespace velkaro {

namespace {

// Finished rows kept between launches; the oldest go first.
constexpr int HISTORY_LIMIT = 1000;

// A negative size means unknown; add() and load_history() store -1 for it.
QString bytes_text(qint64 bytes) {
    return bytes < 0 ? QStringLiteral("?") : QString::fromStdString(format_bytes(bytes));
}

// Indexed by the numeric value of TransferStatus, so the order must follow the enum. The texts
// also go into the saved history, where load_history() compares against them: rewording the one
// for on_server makes rows saved earlier load as done.
const char* const STATUS_TEXTS[] = {
    "aguardando", "calculando hash",       "enviando", "finalizando", "concluido", "falhou",
    "cancelado",  "ja estava no servidor", "pausado"};

// "1 hora 2 minutos 5 segundos": a time as it is said, not as the table shows it.
QString spoken_duration(double seconds) {
    // Written as a negated comparison so that NaN is caught too; the upper bound keeps infinity
    // and huge values out of the integer cast below.
    if (!(seconds >= 0) || seconds >= 1e9) return QStringLiteral("tempo desconhecido");
    const auto total = static_cast<long long>(std::ceil(seconds));
    const auto part = [](long long n, const char* one, const char* many) {
        return QStringLiteral("%1 %2").arg(n).arg(QString::fromLatin1(n == 1 ? one : many));
    };
    QStringList parts;
    if (total >= 3600) parts.append(part(total / 3600, "hora", "horas"));
    // Zero parts are left out: 3725 gives "1 hora 2 minutos 5 segundos" (3725 % 3600 = 125, and 62
    // % 60 = 2), while 3600 gives just "1 hora". A total of 0 still says "0 segundos", through the
    // isEmpty() test on the next line.
    if (total % 3600 >= 60) parts.append(part(total / 60 % 60, "minuto", "minutos"));
    if (total % 60 != 0 || parts.isEmpty()) parts.append(part(total % 60, "segundo", "segundos"));
    return parts.join(QLatin1Char(' '));
}

}  // namespace

QString status_text(TransferStatus status) {
    return QString::fromLatin1(STATUS_TEXTS[static_cast<int>(status)]);
}

// Failed, cancelled and paused rows are not history: they stay in the queue and pending_rows()
// returns them again.
bool is_history(TransferStatus status) {
    return status == TransferStatus::done || status == TransferStatus::on_server;
}

// The table is flat, so a valid parent, which is a cell, has no children.
int TransferModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

int TransferModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMNS;
}

QVariant TransferModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const titles[] = {"Arquivo",    "Tamanho",  "Status", "Progresso",
                                         "Velocidade", "Restante", "Destino"};
    return section >= 0 && section < COLUMNS ? QString::fromLatin1(titles[section]) : QVariant();
}

QVariant TransferModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count()) return {};
    const TransferRow& r = row(index.row());
    if (role == Qt::UserRole) return r.pct;  // the bar's value
    if (role == Qt::ToolTipRole) {
        switch (index.column()) {
            case NAME:
                return r.path;
            case STATUS:
                // An invalid variant rather than an empty string tells the view that there is no
                // tooltip.
                return r.detail.isEmpty() ? QVariant() : r.detail;
            case SAVED:
                return r.saved_path.isEmpty() ? QVariant() : r.saved_path;
            default:
                return {};
        }
    }
    if (role == Qt::TextAlignmentRole) {
        if (index.column() == SIZE || index.column() == SPEED || index.column() == LEFT)
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    }
    // Sorting gets raw values instead of the cell text, which would put "10" before "9".
    if (role == SORT_ROLE) return sort_key(index.row(), index.column());
    if (role == Qt::AccessibleTextRole) return spoken(index.row(), index.column());
    if (role == Qt::AccessibleDescriptionRole) {
        const QString text = spoken_description(index.row(), index.column());
        return text.isEmpty() ? QVariant() : text;
    }
    if (role != Qt::DisplayRole) return {};
    const double speed = shown_speed(index.row());
    switch (index.column()) {
        case NAME:
            return QFileInfo(r.path).fileName();
        case SIZE:
            return bytes_text(r.size);
        case STATUS:
            return status_shown(index.row(), TransferRate::Clock::now());
        case PROGRESS:
            return QString::number(r.pct, 'f', 1) + QLatin1Char('%');
        case SPEED:
            return speed > 0 ? speed_text(speed) : QString();
        case LEFT: {
            if (speed <= 0 || r.size < 0) return QString();
            // What is left comes from the percentage, not from done_bytes: 200 MB at 75% leaves 50
            // MB, and at 5 MB/s that is 10 seconds. Unknown size or zero speed has already
            // returned an empty cell, which also avoids dividing by zero.
            const double left = static_cast<double>(r.size) * (100.0 - r.pct) / 100.0;
            return duration_text(std::max(0.0, left) / speed);
        }
        case SAVED:
            return r.saved_path;
        default:
            return {};
    }
}

QString TransferModel::spoken(int r, int column) const {
    const TransferRow& row = rows_[static_cast<size_t>(r)];
    const double speed = shown_speed(r);
    switch (column) {
        case NAME:
            return QFileInfo(row.path).fileName();
        case SIZE:
            return row.size < 0 ? QStringLiteral("tamanho desconhecido") : bytes_text(row.size);
        case STATUS: {
            const QString status = status_shown(r, TransferRate::Clock::now());
            // The failure's whole text, which the table leaves to a tooltip.
            if (row.detail.isEmpty() || status.contains(row.detail)) return status;
            // Keeps the status from being said twice: with status "concluido" and detail
            // "Concluido em ..." the detail is enough. Otherwise both are joined, as in "falhou:
            // disco cheio".
            if (row.detail.startsWith(status, Qt::CaseInsensitive)) return row.detail;
            return status + QStringLiteral(": ") + row.detail;
        }
        case PROGRESS: {
            QString share = QString::number(row.pct, 'f', 1);
            // A whole number is read without its decimal: 42.0 becomes "42 por cento", while 42.5
            // stays as it is.
            if (share.endsWith(QStringLiteral(".0"))) share.chop(2);
            return share + QStringLiteral(" por cento");
        }
        case SPEED:
            return speed > 0 ? speed_text(speed) : QStringLiteral("sem envio agora");
        case LEFT: {
            if (speed <= 0 || row.size < 0) return QStringLiteral("tempo restante desconhecido");
            const double left = static_cast<double>(row.size) * (100.0 - row.pct) / 100.0;
            return QStringLiteral("faltam ") + spoken_duration(std::max(0.0, left) / speed);
        }
        case SAVED:
            return row.saved_path.isEmpty() ? QStringLiteral("ainda nao salvo no servidor")
                                            : QStringLiteral("salvo em ") + row.saved_path;
        default:
            return {};
    }
}

QString TransferModel::spoken_description(int r, int column) const {
    const TransferRow& row = rows_[static_cast<size_t>(r)];
    if (column == NAME) return row.path;
    if (column == STATUS) return row.detail;
    return {};
}

QVariant TransferModel::sort_key(int r, int column) const {
    const TransferRow& row = rows_[static_cast<size_t>(r)];
    switch (column) {
        case NAME:
            return QFileInfo(row.path).fileName().toLower();
        case SIZE:
            return static_cast<qlonglong>(row.size);
        case STATUS:
            // Sorts by the enum's order, not alphabetically by the text shown.
            return static_cast<int>(row.status);
        case PROGRESS:
            return row.pct;
        case SPEED:
            return shown_speed(r);
        case LEFT: {
            const double speed = shown_speed(r);
            // An unknown time sorts after real estimates in ascending order instead of looking
            // like zero seconds left.
            if (speed <= 0 || row.size < 0) return 1e300;
            return static_cast<double>(row.size) * (100.0 - row.pct) / 100.0 / speed;
        }
        case SAVED:
            return row.saved_path.toLower();
        default:
            return {};
    }
}

QString TransferModel::status_shown(int r, TransferRate::Clock::time_point now) const {
    const TransferRow& row = rows_[static_cast<size_t>(r)];
    // A waiting retry takes precedence over a stall, and both over the plain status. They apply to
    // active rows alone, so a flag left on a paused or failed row cannot hide its status.
    const bool active = row.status == TransferStatus::sending ||
                        row.status == TransferStatus::hashing ||
                        row.status == TransferStatus::finalizing;
    // The time is checked as well as the flag, so the countdown disappears once retry_at passes,
    // even if tick() has not cleared `retrying` yet.
    if (active && row.retrying && now < row.retry_at) {
        // Rounded up when printed: 0.2 seconds left reads as 1, so the countdown does not show 0
        // while still waiting.
        const auto left = std::chrono::duration<double>(row.retry_at - now).count();
        return QStringLiteral("tentando novamente em %1 s, tentativa %2 de %3")
            .arg(static_cast<long long>(std::ceil(left)))
            .arg(row.retry_attempt)
            .arg(row.retry_attempts);
    }
    if (active && row.stalled) {
        const auto quiet =
            std::chrono::duration_cast<std::chrono::seconds>(now - row.last_progress);
        return QStringLiteral("parado: sem progresso ha %1 s").arg(quiet.count());
    }
    return status_text(row.status);
}

// The one gate for speed: cells, sorting and total_speed() go through it. bytes_per_second may
// still hold its last figure while a row is stalled, and that figure must not count.
double TransferModel::shown_speed(int r) const {
    const TransferRow& row = rows_[static_cast<size_t>(r)];
    if (row.status != TransferStatus::sending || row.retrying || row.stalled) return 0.0;
    return row.bytes_per_second;
}

double TransferModel::total_speed() const {
    double total = 0;
    for (int r = 0; r < count(); ++r) total += shown_speed(r);
    return total;
}

// Sends no dataChanged, since no column's text is made from these counts.
void TransferModel::set_chunks(int r, std::uint64_t held, std::uint64_t total) {
    TransferRow& row = rows_[static_cast<size_t>(r)];
    row.chunks_held = held;
    row.chunks_total = total;
}

// Counts one chunk into the row. With `sent` false its bytes advance the progress but stay out of
// the rate, so the speed reflects what was actually timed as sent.
void TransferModel::note_chunk(int r, std::uint64_t bytes, double seconds, bool sent,
                               TransferRate::Clock::time_point now) {
    TransferRow& row = rows_[static_cast<size_t>(r)];
    row.done_bytes += bytes;
    // A total of 0 means no chunk count is known, and the held count stops at the total.
    if (row.chunks_total > 0 && row.chunks_held < row.chunks_total) ++row.chunks_held;
    if (sent) {
        row.rate.add(bytes, seconds, now);
        row.bytes_per_second = row.rate.wall_bytes_per_second(now);
    }
    note_progress(r, now);
    const double size = std::max<double>(1.0, static_cast<double>(row.size));
    // An empty file is complete at once; otherwise 25 of 200 bytes gives 12.5. set_progress()
    // clamps the result.
    set_progress(r, row.size == 0 ? 100.0 : static_cast<double>(row.done_bytes) / size * 100.0);
    // Needed even after set_progress(), which stays silent when the tenth shown is the same
    // although speed and time left may have moved.
    changed(r, STATUS, LEFT);
}

void TransferModel::note_retry(int r, double delay_seconds, int attempt, int attempts,
                               TransferRate::Clock::time_point now) {
    TransferRow& row = rows_[static_cast<size_t>(r)];
    row.retrying = true;
    // A negative delay counts as no wait, so retry_at is never before `now`.
    row.retry_at = now + std::chrono::duration_cast<TransferRate::Clock::duration>(
                             std::chrono::duration<double>(std::max(0.0, delay_seconds)));
    row.retry_attempt = attempt;
    row.retry_attempts = attempts;
    // The wait is not the link's speed; the figure starts over with the next chunk.
    row.rate.reset();
    row.bytes_per_second = 0.0;
    changed(r, STATUS, LEFT);
}

// Progress ends both a retry wait and a stall. The view is told here just when one of them was
// set; note_chunk() sends its own update afterwards.
void TransferModel::note_progress(int r, TransferRate::Clock::time_point now) {
    TransferRow& row = rows_[static_cast<size_t>(r)];
    const bool was = row.retrying || row.stalled;
    row.last_progress = now;
    row.retrying = false;
    row.stalled = false;
    if (was) changed(r, STATUS, LEFT);
}

// Moves the time-based states forward and is meant to be called repeatedly while transfers run.
// Rows outside the run are skipped, as are those neither sending nor retrying.
void TransferModel::tick(TransferRate::Clock::time_point now) {
    for (int r = 0; r < count(); ++r) {
        TransferRow& row = rows_[static_cast<size_t>(r)];
        const bool sending = row.status == TransferStatus::sending;
        if (!row.in_run || (!sending && !row.retrying)) continue;
        // The retry has gone out: from then on the row is judged by its progress again.
        if (row.retrying && now >= row.retry_at) {
            row.retrying = false;
            // The silence is measured from the retry, not from before the wait. With last progress
            // at 10 s and the retry due at 40 s, a tick at 41 s sees 1 second of silence instead
            // of 31, which could otherwise mark the row stalled at once.
            row.last_progress = std::max(row.last_progress, row.retry_at);
        }
        // Worked out afresh on each tick; a row waiting for its retry is not stalled, because its
        // silence is expected.
        row.stalled = sending && !row.retrying && now - row.last_progress >= STALL_AFTER;
        if (sending && !row.retrying && !row.stalled)
            row.bytes_per_second = row.rate.wall_bytes_per_second(now);
        // Sent without comparing, since the countdown and the seconds of silence change with time
        // alone.
        changed(r, STATUS, LEFT);
    }
}

// Scans from the bottom: with two queued rows followed by one finished row it returns 2.
int TransferModel::insert_position() const {
    // Right after the last file of the queue: in the order queued, and above the history that
    // follows it (at the top when the queue is empty).
    for (int r = count() - 1; r >= 0; --r) {
        if (!is_history(rows_[static_cast<size_t>(r)].status)) return r + 1;
    }
    return 0;
}

// Returns false if the file is already queued. Absolute paths are compared, so a relative and a
// full path to one file match, but symbolic links are not resolved. History rows are ignored,
// which lets a finished file be queued again. A path that is not a regular file is still added,
// with unknown size.
bool TransferModel::add(const QString& path) {
    const QString wanted = QFileInfo(path).absoluteFilePath();
    for (const TransferRow& r : rows_) {
        if (!is_history(r.status) && QFileInfo(r.path).absoluteFilePath() == wanted) return false;
    }
    TransferRow r;
    r.path = path;
    const QFileInfo info(path);
    r.size = info.isFile() ? info.size() : -1;
    // The queue in the order it came, above the history.
    const int at = insert_position();
    // The position must be final before this call, and the vector may change only between the
    // begin and end calls, or views and selections lose track of their rows.
    beginInsertRows({}, at, at);
    rows_.insert(rows_.begin() + at, std::move(r));
    endInsertRows();
    return true;
}

std::vector<int> TransferModel::pending_rows() const {
    std::vector<int> out;
    for (int r = 0; r < count(); ++r) {
        if (!is_history(rows_[static_cast<size_t>(r)].status)) out.push_back(r);
    }
    return out;
}

QStringList TransferModel::pending_paths() const {
    QStringList out;
    for (int r : pending_rows()) out.append(row(r).path);
    return out;
}

void TransferModel::remove_rows(std::vector<int> rows) {
    // Highest row first, so an erase does not shift the indexes still to come: removing 1 before 3
    // would make 3 point at what was row 4. Duplicates are dropped next, since a repeated index
    // would take out a neighbour as well.
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (int r : rows) {
        // Rows of the current run are kept, so clear_pending() does not empty the queue completely
        // during one.
        if (r < 0 || r >= count() || row(r).in_run) continue;
        beginRemoveRows({}, r, r);
        rows_.erase(rows_.begin() + r);
        endRemoveRows();
    }
}

void TransferModel::clear_pending() { remove_rows(pending_rows()); }

void TransferModel::clear_history() {
    std::vector<int> rows;
    for (int r = 0; r < count(); ++r) {
        if (is_history(row(r).status)) rows.push_back(r);
    }
    remove_rows(rows);
}

int TransferModel::history_count() const {
    return static_cast<int>(std::count_if(
        rows_.begin(), rows_.end(), [](const TransferRow& r) { return is_history(r.status); }));
}

void TransferModel::changed(int r, int first_column, int last_column) {
    emit dataChanged(index(r, first_column), index(r, last_column));
}

void TransferModel::set_in_run(int r, bool in_run) {
    rows_[static_cast<size_t>(r)].in_run = in_run;
}

// Changes the state together with what depends on it: detail, percentage, speed, stall clock and
// retry flag. Callers set the status here so that none of these is left over from the previous
// state.
void TransferModel::set_status(int r, TransferStatus status, const QString& detail) {
    TransferRow& row = rows_[static_cast<size_t>(r)];
    row.status = status;
    // Outside history an empty detail is stored too, which clears an earlier failure's text when
    // the file is tried again.
    if (!detail.isEmpty() || !is_history(status)) row.detail = detail;
    if (is_history(status)) {
        row.detail = QStringLiteral("Concluido em ") +
                     QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
        row.pct = 100.0;
    }
    if (status != TransferStatus::sending) row.bytes_per_second = 0.0;
    if (status == TransferStatus::sending || status == TransferStatus::hashing) {
        // Restarts the stall clock; otherwise a row that had long been idle would look stalled at
        // the first tick.
        row.last_progress = TransferRate::Clock::now();
        row.stalled = false;
    }
    if (status != TransferStatus::sending) row.retrying = false;
    changed(r, STATUS, COLUMNS - 1);
}

void TransferModel::set_progress(int r, double pct) {
    TransferRow& row = rows_[static_cast<size_t>(r)];
    // Negated so that NaN becomes 0 as well.
    if (!(pct >= 0.0)) pct = 0.0;
    if (pct > 100.0) pct = 100.0;
    // The text shows tenths: below that nothing on screen moves.
    const bool visible = std::lround(pct * 10) != std::lround(row.pct * 10);
    // Stored even when nothing is repainted, so small steps add up: 12.31 to 12.34 is silent (both
    // round to 123 tenths), and 12.36 then repaints as 12.4.
    row.pct = pct;
    if (visible) changed(r, PROGRESS, LEFT);
}

// For a sending row of the run this lasts until the next tick(), which replaces it with the
// measured rate unless the row is retrying or stalled.
void TransferModel::set_speed(int r, double bytes_per_second) {
    rows_[static_cast<size_t>(r)].bytes_per_second = bytes_per_second;
    changed(r, SPEED, LEFT);
}

void TransferModel::set_saved_path(int r, const QString& saved_path) {
    rows_[static_cast<size_t>(r)].saved_path = saved_path;
    changed(r, SAVED, SAVED);
}

void TransferModel::set_detail(int r, const QString& detail) {
    rows_[static_cast<size_t>(r)].detail = detail;
    changed(r, STATUS, STATUS);
}

// Saves finished rows in table order, without the queue. Beyond the limit entries are dropped from
// the front: of 1003 rows the first 3 go.
Json TransferModel::history_json() const {
    Json out = Json::array();
    for (const TransferRow& r : rows_) {
        if (!is_history(r.status)) continue;
        out.push_back({{"file_path", r.path.toStdString()},
                       {"file_size", r.size},
                       {"status", status_text(r.status).toStdString()},
                       {"saved_path", r.saved_path.toStdString()},
                       {"detail", r.detail.toStdString()}});
    }
    while (static_cast<int>(out.size()) > HISTORY_LIMIT) out.erase(out.begin());
    return out;
}

// Tolerates a damaged file: anything but an array is ignored, as are items that are not objects or
// have no path, and a text of the wrong type reads as empty. Rows are appended below those
// present, which keeps history under the queue as insert_position() expects; a second call would
// add them again.
void TransferModel::load_history(const Json& history) {
    if (!history.is_array()) return;
    const auto text = [](const Json& item, const char* name) {
        const auto it = item.find(name);
        return it != item.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                   : QString();
    };
    for (const Json& item : history) {
        if (!item.is_object()) continue;
        TransferRow r;
        r.path = text(item, "file_path");
        if (r.path.isEmpty()) continue;
        const auto size = item.find("file_size");
        // A missing or non-integer size becomes unknown instead of making the conversion throw.
        r.size = size != item.end() && size->is_number_integer() ? size->get<qint64>() : -1;
        // A missing or unfamiliar status loads as done, so a loaded row is in history whatever the
        // file says.
        r.status = text(item, "status") == status_text(TransferStatus::on_server)
                       ? TransferStatus::on_server
                       : TransferStatus::done;
        r.pct = 100.0;
        r.saved_path = text(item, "saved_path");
        r.detail = text(item, "detail");
        beginInsertRows({}, count(), count());
        rows_.push_back(std::move(r));
        endInsertRows();
    }
}

}  // namespace velkaro
