// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

#include "common/failure.h"

namespace velkaro {

// One sentence in Portuguese that says what most likely went wrong in a failed run or connection
// test and what the person can do about it. Empty for the kinds whose own text already says it
// all (a server's reason, a server that is not ours, anything else).
std::string error_advice(FailureKind kind);

}  // namespace velkaro
