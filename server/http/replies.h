// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The JSON failure reply every route gives, so no route tells where the server keeps its files.

#include <filesystem>
#include <string>

#include "server/http/http_server.h"
#include "server/refusal.h"

namespace velkaro {

// {"ok": false, "error": message}; a path under an absolute `base_dir` is given relative to it
// (the log keeps the whole path, for the operator).
http::Reply fail(unsigned status, const std::string& message,
                 const std::filesystem::path& base_dir = {});
http::Reply fail(const Refusal& refusal, const std::filesystem::path& base_dir = {});

}  // namespace velkaro
