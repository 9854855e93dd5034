// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "common/failure.h"

namespace velkaro {

class MultiFileUploader;

// Raised through a run by whatever shows it when it can no longer show anything (its window is
// gone): the run ends without an outcome.
class RunInterrupted : public std::exception {};

// How a queue run ended, told the same way by every program that runs one.
struct RunOutcome {
    enum class Kind { success, cancelled, failed, paused };
    Kind kind = Kind::success;
    std::string message;                       // the failure's own words, for `failed`
    FailureKind failure = FailureKind::other;  // what went wrong, for `failed`

    // The last line of the run's log: none on success, "Upload pausado pelo usuario.",
    // "Upload cancelado pelo usuario." or
    // "ERRO: {message}".
    std::string closing_line() const;
};

// Runs the queue and sorts its end into the three outcomes; only the cancellation checks count as
// a cancellation, never a message that merely mentions the word. RunInterrupted passes through.
RunOutcome run_queue(MultiFileUploader& uploader, const std::vector<std::string>& paths);

}  // namespace velkaro
