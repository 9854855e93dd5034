// SPDX-License-Identifier: GPL-3.0-or-later
#include "s3/object_names.h"

namespace velkaro::s3 {

namespace {

// unique_target_path tries names without limit; a bucket that holds this many copies of one
// name on one day is more likely a loop gone wrong.
constexpr std::uint64_t MAX_ATTEMPTS = 1000000;

}  // namespace

std::string reservation_key(const Location& location, const std::string& below_prefix) {
    return location.key(std::string(RESERVATIONS_FOLDER) + "/" + below_prefix);
}

ReservedName reserve_name(Client& client, const Location& location, const std::string& folder,
                          const NameCandidate& candidate, const std::string& note) {
    for (std::uint64_t n = 0; n < MAX_ATTEMPTS; ++n) {
        const std::string name = candidate(n);
        const std::string below = folder.empty() ? name : folder + "/" + name;
        ReservedName reserved{location.key(below), reservation_key(location, below), name};
        if (!client.put_if_absent(location.bucket, reserved.reservation, note)) continue;
        // Reserved: now the name is ours unless an object already holds it (published before,
        // or put there by someone else).
        try {
            if (!client.head_object(location.bucket, reserved.key)) return reserved;
        } catch (...) {
            release_name(client, location, reserved);
            throw;
        }
        release_name(client, location, reserved);
    }
    throw Failure("nenhum nome livre para '" + candidate(0) + "' em " + location.url());
}

void release_name(Client& client, const Location& location, const ReservedName& name) {
    client.delete_object(location.bucket, name.reservation);
}

}  // namespace velkaro::s3
