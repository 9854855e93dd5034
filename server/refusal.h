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

// An address that sent too many wrong tokens, held back for a while.
inline constexpr const char* ERR_TOO_MANY_WRONG_TOKENS =
    "Tokens invalidos demais desta origem; tente novamente em um minuto";

// An upload larger than the server takes (its --max-upload-size).
inline constexpr const char* ERR_UPLOAD_TOO_LARGE = "Upload maior que o limite deste servidor";

}  // namespace velkaro
