// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace velkaro {

// Characters of a generated token: safe in a URL, a header and a shell, without quoting.
constexpr int RANDOM_TOKEN_LENGTH = 32;

// A fresh token from the system's cryptographic random source: RANDOM_TOKEN_LENGTH characters of
// A-Z, a-z, 0-9, '-' and '_' (192 bits).
QString random_token();

}  // namespace velkaro
