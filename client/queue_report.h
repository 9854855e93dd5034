// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "client/transfer_events.h"

namespace velkaro {

using LogCallback = std::function<void(const std::string& msg)>;
// What one of the two bars shows, as numbers: the programs around a run put it in words
// (progress_text gives the words the bars have always had).
struct Progress {
    enum class Stage {
        hashing,     // file bar: the digest pass of `name`
        resumed,     // file bar: chunk `part` of `parts` of `name` was on the server already
        sent,        // file bar: chunk `part` of `parts` of `name` went out
        finalising,  // file bar: `name` is being filed
        done,        // file bar: `name` is filed
        preparing,   // overall bar: file `part` of `parts` is being read through
        files,       // overall bar: file `part` of `parts` is under way
        files_done,  // overall bar: files up to `part` of `parts` are filed
    };
    Stage stage = Stage::hashing;
    double pct = 0;
    std::string name;
    std::uint64_t part = 0;  // from 1
    std::uint64_t parts = 0;
};
using ProgressCallback = std::function<void(const Progress&)>;

// "a.bin: enviado 2/3", "Geral: 1/2 arquivos": a bar's figures in the words people know.
std::string progress_text(const Progress& progress);

// After each chunk that went over the wire: its size, how long its request took, and the bytes of
// the queue that the server does not hold yet.
using TransferCallback =
    std::function<void(std::uint64_t chunk_bytes, double seconds, std::uint64_t bytes_left)>;

// Share of a file's part of the overall bar that its digest pass stands for, as on the file bar.
inline constexpr double HASH_SHARE = 0.15;

// Turns a run's events into the client log's lines and the two bars' figures and texts. With one
// transfer at a time these are the lines and figures operators have always seen; with several,
// the file bar follows the oldest file still under way and neither bar ever moves back.
class QueueReport {
  public:
    QueueReport(LogCallback log_cb, ProgressCallback file_progress_cb,
                ProgressCallback overall_progress_cb, TransferCallback transfer_cb = {});

    void operator()(const TransferEvent& event);
    void set_transfer_callback(TransferCallback cb) { transfer_cb_ = std::move(cb); }

  private:
    struct Active {
        std::uint64_t size = 0;
        double hashed = 0;       // bytes the digest pass covered, while it runs
        bool hashing = true;     // false once the digest is known
        std::uint64_t done = 0;  // bytes sent or found on the server
        double file_pct = 0;     // highest file figure shown, with several transfers
    };

    void on(const event::QueueStarted& e);
    void on(const event::FileQueued&) {}
    void on(const event::HashStarted& e);
    void on(const event::HashProgress& e);
    void on(const event::FileHashed& e);
    void on(const event::ServerChecked& e);
    void on(const event::ChunkSkipped& e);
    void on(const event::ChunkSent& e);
    void on(const event::Finalising& e);
    void on(const event::FileFinalised& e);
    void on(const event::FileSkipped& e);
    void on(const event::Retrying& e);
    void on(const event::FileFailed&) {}
    void on(const event::Cancelled& e);
    void on(const event::QueueFinished& e);

    void file_progress(const TransferFile& file, double pct, Progress::Stage stage,
                       std::uint64_t part = 0, std::uint64_t parts = 0);
    void overall_progress(Progress::Stage stage, const TransferFile& file);
    void finished(const TransferFile& file);
    std::string place(const TransferFile& file) const;

    LogCallback log_;
    ProgressCallback file_cb_;
    ProgressCallback overall_cb_;
    TransferCallback transfer_cb_;
    bool several_ = false;
    std::uint64_t total_bytes_ = 0;
    std::uint64_t done_base_ = 0;  // bytes of the files already finished
    std::map<std::size_t, Active> active_;
    double overall_shown_ = 0;
};

}  // namespace velkaro
