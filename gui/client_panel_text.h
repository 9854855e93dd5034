// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the parts of the client panel (gui/client_*.cpp) share: spacing, and how texts of the run
// are made fit to show.

#include <QFile>
#include <QString>
#include <chrono>
#include <string>

#include "client/error_advice.h"
#include "common/display_text.h"

namespace velkaro::client_panel_detail {

inline constexpr int BAR_STEPS_PER_PERCENT = 10;
// Space around and between the frames: tight, so that small screens keep their height for the
// table and the log.
inline constexpr int FRAME_MARGIN = 6;
inline constexpr int CELL_SPACING = 4;
// Countdowns, stalls and the totals move on this often during a run.
inline constexpr auto TICK = std::chrono::milliseconds(500);

inline QString local_text(const std::string& s) { return QString::fromStdString(s); }

// Texts of the run and of the server reach people only with their control characters escaped.
inline QString shown_text(const std::string& s) {
    return QString::fromStdString(printable_text(s));
}

inline std::string path_bytes(const QString& path) { return QFile::encodeName(path).toStdString(); }

// A failure's text, already made printable, with one sentence of advice above it, for boxes.
inline QString advised(FailureKind kind, const QString& technical) {
    const std::string advice = error_advice(kind);
    return advice.empty() ? technical
                          : QString::fromStdString(advice) + QLatin1Char('\n') + technical;
}

}  // namespace velkaro::client_panel_detail
