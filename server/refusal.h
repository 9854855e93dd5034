// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace velkaro {

// A request turned down, with the status and the text of its JSON reply. Every route refuses with
// this one type: checks return it or throw it, and the route turns it into {"ok": false, ...}.
struct Refusal {
    unsigned status = 400;
    std::string message;
};

// Another request of the same upload (on this server or another sharing the folder) held its lock
// for longer than a request waits.
inline constexpr const char* ERR_UPLOAD_BUSY =
    "Upload ocupado por outra requisicao; tente novamente";

}  // namespace velkaro
