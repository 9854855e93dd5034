// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <vector>

#include "client/transfer_rate.h"
#include "common/json_file.h"

namespace velkaro {

// Where one file of the table stands.
enum class TransferStatus {
    waiting,     // "aguardando"
    hashing,     // "calculando hash"
    sending,     // "enviando"
    finalizing,  // "finalizando"
    done,        // "concluido"
    failed,      // "falhou"
    cancelled,   // "cancelado"
    on_server,   // "ja estava no servidor"
    paused,      // "pausado": still queued, the server keeps what it holds
};

QString status_text(TransferStatus status);
// Finished for good: the row is history, not queue.
bool is_history(TransferStatus status);

// A row sending with no progress for this long is shown as stalled.
constexpr std::chrono::seconds STALL_AFTER{10};

struct TransferRow {
    QString path;      // local path
    qint64 size = -1;  // bytes, -1 when the file could not be read
    TransferStatus status = TransferStatus::waiting;
    double pct = 0.0;
    double bytes_per_second = 0.0;  // 0: not sending now
    QString saved_path;             // where the server filed it
    QString detail;                 // the failure's text, or when it finished
    bool in_run = false;
    std::uint64_t done_bytes = 0;  // sent or found on the server in the present run
    // What the server holds of the file, in chunks (total 0: not known yet).
    std::uint64_t chunks_held = 0;
    std::uint64_t chunks_total = 0;
    // While a failed request waits to be sent again: when, and which retry of how many.
    bool retrying = false;
    TransferRate::Clock::time_point retry_at{};
    int retry_attempt = 0;
    int retry_attempts = 0;
    // The last time the row moved; a sending row quiet for STALL_AFTER is stalled.
    TransferRate::Clock::time_point last_progress{};
    bool stalled = false;
    TransferRate rate;
};

// The queue and the history in one table: files waiting, the file being sent, and the files
// that finished (kept between launches until cleared). Runs on the window's thread.
class TransferModel : public QAbstractTableModel {
  public:
    enum Column { NAME, SIZE, STATUS, PROGRESS, SPEED, LEFT, SAVED, COLUMNS };
    // The value a column sorts by (numbers for sizes, shares, speeds and times).
    static constexpr int SORT_ROLE = Qt::UserRole + 1;

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Queues a file; false when it is already in the queue (finished rows do not count).
    bool add(const QString& path);
    // The files waiting to be sent (also those that failed or were cancelled), in order.
    QStringList pending_paths() const;
    std::vector<int> pending_rows() const;
    // Removes rows that no run is using.
    void remove_rows(std::vector<int> rows);
    void clear_pending();
    void clear_history();
    int history_count() const;

    const TransferRow& row(int r) const { return rows_[static_cast<size_t>(r)]; }
    int count() const { return static_cast<int>(rows_.size()); }

    void set_in_run(int r, bool in_run);
    void set_status(int r, TransferStatus status, const QString& detail = {});
    // Only what changed on screen is announced: the hashing path reports often.
    void set_progress(int r, double pct);
    void set_speed(int r, double bytes_per_second);
    void set_saved_path(int r, const QString& saved_path);
    void set_detail(int r, const QString& detail);
    void set_done_bytes(int r, std::uint64_t bytes) {
        rows_[static_cast<size_t>(r)].done_bytes = bytes;
    }
    void set_chunks(int r, std::uint64_t held, std::uint64_t total);
    // A chunk of the row reached the server (or was found there): progress, and its speed.
    void note_chunk(int r, std::uint64_t bytes, double seconds, bool sent,
                    TransferRate::Clock::time_point now);
    // A request of the row failed and is sent again after `delay_seconds`.
    void note_retry(int r, double delay_seconds, int attempt, int attempts,
                    TransferRate::Clock::time_point now);
    // The row moved (a new step of its transfer): no longer waiting or stalled.
    void note_progress(int r, TransferRate::Clock::time_point now);
    // Called every fraction of a second during a run: countdowns, stalls and speeds move on.
    void tick(TransferRate::Clock::time_point now);
    // What the status column says of a row at `now`.
    QString status_shown(int r, TransferRate::Clock::time_point now) const;
    // The speed of the row as shown (0 while waiting to retry, stalled or not sending).
    double shown_speed(int r) const;
    // Sum of the rows' shown speeds.
    double total_speed() const;

    // The finished rows, to keep between launches, and back.
    Json history_json() const;
    void load_history(const Json& history);

    // Where a new file goes: after the queue's last file, so the queue stands above the history.
    int insert_position() const;

  private:
    QVariant sort_key(int r, int column) const;
    // What a screen reader says for a cell: whole sentences, where the table shows a short form.
    QString spoken(int r, int column) const;
    QString spoken_description(int r, int column) const;
    void changed(int r, int first_column, int last_column);

    std::vector<TransferRow> rows_;
};

}  // namespace velkaro
