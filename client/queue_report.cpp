// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/queue_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/display_text.h"
#include "common/format.h"

namespace velkaro {

namespace {

const std::string SEPARATOR(70, '-');

// A zero whole counts as complete, so an empty file, or a queue holding only empty files, shows
// 100 instead of dividing by zero.
double percent(double part, double whole) { return whole == 0 ? 100.0 : part / whole * 100.0; }

// "0.5", "1", "8": the delay as a person says it.
std::string seconds_text(double seconds) {
    // %g prints at most six significant digits and drops trailing zeros, so 8.0 becomes "8" and
    // the text fits well within the buffer.
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

std::string progress_text(const Progress& p) {
    const std::string part = std::to_string(p.part) + "/" + std::to_string(p.parts);
    switch (p.stage) {
        case Progress::Stage::hashing:
            return "Calculando hash: " + p.name;
        case Progress::Stage::resumed:
            return p.name + ": retomado " + part;
        case Progress::Stage::sent:
            return p.name + ": enviado " + part;
        case Progress::Stage::finalising:
            return p.name + ": finalizando no servidor...";
        case Progress::Stage::done:
            return p.name + ": concluido";
        case Progress::Stage::preparing:
            return "Geral: preparando " + part;
        case Progress::Stage::files:
            return "Geral: " + part + " arquivos";
        case Progress::Stage::files_done:
            return "Geral: " + part + " arquivos concluidos";
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can warn
    // when a new stage has no words here.
    return {};
}

// Empty log and bar callbacks become functions that do nothing, so they are called unchecked
// everywhere. The transfer callback stays empty if not given, and is tested before its one call.
QueueReport::QueueReport(LogCallback log_cb, ProgressCallback file_progress_cb,
                         ProgressCallback overall_progress_cb, TransferCallback transfer_cb)
    : log_(log_cb ? std::move(log_cb) : [](const std::string&) {}),
      file_cb_(file_progress_cb ? std::move(file_progress_cb) : [](const Progress&) {}),
      overall_cb_(overall_progress_cb ? std::move(overall_progress_cb) : [](const Progress&) {}),
      transfer_cb_(std::move(transfer_cb)) {}

void QueueReport::operator()(const TransferEvent& event) {
    // The overload of on() is chosen from the variant's type at compile time, so a new event type
    // needs its own overload, even an empty one, before this builds.
    std::visit([this](const auto& e) { on(e); }, event);
}

std::string QueueReport::place(const TransferFile& file) const {
    return std::to_string(file.index) + "/" + std::to_string(file.count);
}

void QueueReport::file_progress(const TransferFile& file, double pct, Progress::Stage stage,
                                std::uint64_t part, std::uint64_t parts) {
    // active_ is ordered by queue index, so its first entry is the oldest file. Events of younger
    // files are dropped here and leave their file_pct untouched; the next file takes the bar with
    // its first event after the older one is erased.
    if (several_) {
        // The bar shows the oldest file under way, and only forward.
        if (active_.empty() || active_.begin()->first != file.index) return;
        Active& active = active_.begin()->second;
        // Hashing ends at 15, while the first of ten equal chunks gives 10: with several transfers
        // the bar holds 15 until the chunks pass it, with one it shows 10.
        if (pct < active.file_pct) pct = active.file_pct;
        active.file_pct = pct;
    }
    file_cb_(Progress{stage, pct, file.name, part, parts});
}

// With 1000 bytes in the queue, 400 of them in finished files, and a hashed file of 600 bytes with
// 300 done, the sum is 400 + 0.15 * 600 + 0.85 * 300 = 745, shown as 74.5.
void QueueReport::overall_progress(Progress::Stage stage, const TransferFile& file) {
    // Summed as one file's figures always were: finished bytes, the digest's share, the sending.
    double bytes = static_cast<double>(done_base_);
    for (const auto& [index, active] : active_) {
        if (active.hashing) {
            bytes = bytes + HASH_SHARE * active.hashed;
        } else {
            bytes = bytes + HASH_SHARE * static_cast<double>(active.size);
            bytes = bytes + (1.0 - HASH_SHARE) * static_cast<double>(active.done);
        }
    }
    double pct = percent(bytes, static_cast<double>(total_bytes_));
    if (several_) {
        pct = std::max(pct, overall_shown_);
        overall_shown_ = pct;
    }
    // The name stays empty because the overall bar counts files: part and parts carry the file's
    // place and the number of files.
    overall_cb_(Progress{stage, pct, {}, file.index, file.count});
}

// Both steps belong together: a file left in active_ would be counted twice in the overall sum,
// and one missing from done_base_ would drop out of it.
void QueueReport::finished(const TransferFile& file) {
    active_.erase(file.index);
    done_base_ += file.size;
}

// Clears what an earlier run left, so one report can serve several runs; a leftover overall_shown_
// would hold the new run's bar up.
void QueueReport::on(const event::QueueStarted& e) {
    several_ = e.parallel > 1;
    total_bytes_ = e.total_bytes;
    done_base_ = 0;
    active_.clear();
    overall_shown_ = 0;
}

void QueueReport::on(const event::HashStarted& e) {
    // Creates the file's entry, with hashing still true. From here on the file can be the oldest
    // one, which file_progress needs before it shows anything with several transfers.
    active_[e.file.index].size = e.file.size;
    log_(SEPARATOR);
    log_("[" + place(e.file) + "] Preparando: " + e.file.name);
}

void QueueReport::on(const event::HashProgress& e) {
    const double fraction = static_cast<double>(e.done) / static_cast<double>(e.total);
    Active& active = active_[e.file.index];
    active.size = e.file.size;
    // The fraction read is applied to the file's size and cut to whole bytes: half of 1001 bytes
    // counts as 500.
    active.hashed = std::floor(fraction * static_cast<double>(e.file.size));
    // The digest pass fills only the first 15 points of the file bar, so half of it shows 7.5.
    file_progress(e.file, (fraction * 100.0) * HASH_SHARE, Progress::Stage::hashing);
    overall_progress(Progress::Stage::preparing, e.file);
}

void QueueReport::on(const event::FileHashed& e) {
    Active& active = active_[e.file.index];
    active.size = e.file.size;
    // Switches the overall sum to the full digest share plus the bytes done. It also covers a
    // digest known beforehand, where no HashProgress came to fill in hashed.
    active.hashing = false;
    log_("Arquivo: " + e.file.name);
    log_("Tamanho: " + format_bytes(static_cast<std::int64_t>(e.file.size)));
    log_("Hash: " + e.sha256);
    log_("Upload ID: " + e.upload_id);
    log_("Chunks: " + std::to_string(e.total_chunks));
}

void QueueReport::on(const event::ServerChecked& e) {
    if (e.resumed) {
        log_("Retomando upload. Chunks ja no servidor: " + std::to_string(e.chunks_held) + "/" +
             std::to_string(e.total_chunks));
    } else {
        log_("Upload novo. Nenhum chunk encontrado no servidor.");
    }
}

// Held chunks advance both bars just as sent ones do, but never reach the transfer callback, so
// they cannot inflate a speed figure.
void QueueReport::on(const event::ChunkSkipped& e) {
    Active& active = active_[e.file.index];
    active.done += e.bytes;
    file_progress(e.file,
                  percent(static_cast<double>(active.done), static_cast<double>(e.file.size)),
                  Progress::Stage::resumed, e.chunk_index + 1, e.total_chunks);
    overall_progress(Progress::Stage::files, e.file);
}

void QueueReport::on(const event::ChunkSent& e) {
    Active& active = active_[e.file.index];
    active.done += e.bytes;
    if (transfer_cb_) transfer_cb_(e.bytes, e.seconds, e.queue_bytes_left);
    // The percentage goes by bytes, so a short last chunk moves the bar less; chunk_index counts
    // from 0 and is shown from 1.
    file_progress(e.file,
                  percent(static_cast<double>(active.done), static_cast<double>(e.file.size)),
                  Progress::Stage::sent, e.chunk_index + 1, e.total_chunks);
    overall_progress(Progress::Stage::files, e.file);
    log_(e.file.name + ": chunk " + std::to_string(e.chunk_index + 1) + "/" +
         std::to_string(e.total_chunks) + " enviado");
}

void QueueReport::on(const event::Finalising& e) {
    // With one transfer the bar shows 99 until the server has filed the file. With several, a 100
    // already reached by the last chunk stays and only the stage changes.
    file_progress(e.file, 99, Progress::Stage::finalising);
    log_(e.file.name + ": finalizando upload no servidor...");
}

void QueueReport::on(const event::FileFinalised& e) {
    // The order matters: the file bar needs the entry that finished() erases, and the overall
    // figure must come after it to count the file in full.
    file_progress(e.file, 100, Progress::Stage::done);
    finished(e.file);
    overall_progress(Progress::Stage::files_done, e.file);
    log_("Upload concluido: " + e.file.name);
    log_("Salvo em: " + quoted_excerpt(e.saved_path));
    log_("Tamanho final: " + quoted_excerpt(e.size_text));
    log_("SHA-256 final: " + quoted_excerpt(e.sha256));
}

void QueueReport::on(const event::FileSkipped& e) {
    // Nothing was sent, so done is still 0; finished() credits the whole size, and a hashed file
    // of 600 bytes goes from 90 counted bytes to 600.
    file_progress(e.file, 100, Progress::Stage::done);
    finished(e.file);
    overall_progress(Progress::Stage::files_done, e.file);
    log_("Arquivo ja estava no servidor: " + e.file.name);
    log_("Salvo em: " + e.saved_path);
}

void QueueReport::on(const event::Retrying& e) {
    log_("Tentando novamente em " + seconds_text(e.delay_seconds) + " s (tentativa " +
         std::to_string(e.attempt) + " de " + std::to_string(e.attempts) + "): " + e.reason);
}

void QueueReport::on(const event::Cancelled& e) {
    if (e.announced) log_("Cancelado pelo usuario.");
}

void QueueReport::on(const event::QueueFinished&) {
    log_(SEPARATOR);
    log_("Fila concluida com sucesso.");
}

}  // namespace velkaro
