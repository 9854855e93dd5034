// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace velkaro {

// A request turned down, with the status and the text of its JSON reply. Whatever refuses a
// request throws this one type, from the token check to the deepest step of a finalisation; the
// server application turns it into {"ok": false, ...} in one place.
class Refusal : public std::exception {
  public:
    Refusal(unsigned status, std::string message) : status(status), message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }

    unsigned status;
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
