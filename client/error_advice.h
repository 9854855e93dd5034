// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace velkaro {

// One sentence in Portuguese that says what most likely went wrong in a failed run or connection
// test and what the person can do about it, read from the failure's own text (the HTTP client's,
// the server's reply, the file system's). Empty when the text suggests nothing in particular.
std::string error_advice(const std::string& technical);

// The advice, a line end and the technical text; the technical text alone when there is no
// advice.
std::string advised_error(const std::string& technical);

}  // namespace velkaro
