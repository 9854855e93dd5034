// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Names in a bucket that are never given twice. The gateway's completion of a multipart upload
// replaces whatever the key held (it ignores If-None-Match), so a name is reserved before its
// upload starts: a small reservation object under PREFIX/.velkaro-reservas/, created with
// If-None-Match: * (which the store honours atomically), then the name itself is checked to be
// free. Every server publishing into the bucket goes through the same reservation, so two of them
// never choose one name; a reservation lives until its object is complete (or given up) and is
// removed then, the object itself holding the name from that moment.

#include <cstdint>
#include <functional>
#include <string>

#include "s3/s3_client.h"

namespace velkaro::s3 {

inline constexpr const char* RESERVATIONS_FOLDER = ".velkaro-reservas";

// The name to try at attempt `n` (0: the name itself, then NAME_1, NAME_2, ...).
using NameCandidate = std::function<std::string(std::uint64_t n)>;

struct ReservedName {
    std::string key;          // the object's key, PREFIX/FOLDER/NAME
    std::string reservation;  // the reservation's key
    std::string name;         // NAME as chosen
};

// The reservation's key for an object key below the location's prefix ("FOLDER/NAME").
std::string reservation_key(const Location& location, const std::string& below_prefix);

// Reserves the first free name in `folder` (below the prefix, e.g. "2026/12/15"); `note` is kept
// in the reservation (who holds it, for people looking at the bucket).
ReservedName reserve_name(Client& client, const Location& location, const std::string& folder,
                          const NameCandidate& candidate, const std::string& note);

// Gives the reservation up; one that is gone already is no failure.
void release_name(Client& client, const Location& location, const ReservedName& name);

}  // namespace velkaro::s3
