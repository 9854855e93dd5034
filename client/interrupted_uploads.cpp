// SPDX-License-Identifier: GPL-3.0-or-later
#include "client/interrupted_uploads.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "client/client_state.h"

namespace velkaro {

namespace fs = std::filesystem;

// Tests each record's status, path and then its file on disk; a record that fails is skipped
// without an error. A journal of another shape gives an empty list. The second overload filters a
// snapshot.
std::vector<std::string> interrupted_uploads(const Json& journal) {
    std::vector<std::string> out;
    if (!journal.is_object() || !journal.contains("uploads") || !journal["uploads"].is_object())
        return out;
    for (const auto& [id, record] : journal["uploads"].items()) {
        (void)id;
        if (!record.is_object()) continue;
        const auto status = record.find("status");
        const auto path = record.find("file_path");
        // Optional: a record without an unsigned size is kept on the file's existence alone.
        const auto size = record.find("file_size");
        if (status == record.end() || !status->is_string() || *status == "concluido") continue;
        if (path == record.end() || !path->is_string()) continue;
        const std::string local = path->get<std::string>();
        std::error_code ec;
        if (!fs::is_regular_file(local, ec)) continue;
        // A file that changed since is another upload; queueing it would start from nothing.
        if (size != record.end() && size->is_number_unsigned() &&
            fs::file_size(local, ec) != size->get<std::uint64_t>())
            continue;
        // A failed file_size returns the largest value, which a recorded size could equal, so the
        // error is tested as well.
        if (ec) continue;
        // Two records may name the same path.
        if (std::find(out.begin(), out.end(), local) == out.end()) out.push_back(local);
    }
    return out;
}

std::vector<std::string> interrupted_uploads(ClientStateManager& journal) {
    return interrupted_uploads(journal.snapshot());
}

}  // namespace velkaro
