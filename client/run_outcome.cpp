// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/run_outcome.h"

#include "client/uploader.h"
#include "common/failure.h"

namespace velkaro {

std::string RunOutcome::closing_line() const {
    switch (kind) {
        case Kind::success:
            return "";
        case Kind::cancelled:
            return "Upload cancelado pelo usuario.";
        case Kind::paused:
            return "Upload pausado pelo usuario.";
        // Leaves the switch for the final return, which is the only line that uses message.
        case Kind::failed:
            break;
    }
    return "ERRO: " + message;
}

RunOutcome run_queue(MultiFileUploader& uploader, const std::vector<std::string>& paths) {
    // Starts as success, so a normal return from upload_files needs no further step.
    RunOutcome outcome;
    try {
        uploader.upload_files(paths);
    } catch (const RunInterrupted&) {
        throw;
    } catch (const Paused&) {
        outcome.kind = RunOutcome::Kind::paused;
    } catch (const Cancelled&) {
        outcome.kind = RunOutcome::Kind::cancelled;
    } catch (const std::exception& e) {
        outcome.kind = RunOutcome::Kind::failed;
        outcome.message = e.what();
        outcome.failure = failure_kind(e);
    } catch (...) {
        // There is no exception object to classify here, so failure keeps its default, other.
        outcome.kind = RunOutcome::Kind::failed;
        outcome.message = "Erro desconhecido";
    }
    return outcome;
}

}  // namespace velkaro
