#pragma once

// The JSON failure reply every route gives, so no route tells where the server keeps its files.

#include <string>

#include "server/http_server.h"

namespace velkaro {

// {"ok": false, "error": message}; a path under an absolute base folder is given relative to it
// (the log keeps the whole path, for the operator).
http::Reply fail(unsigned status, const std::string& message);

// Another request of the same upload held its lock for longer than a request waits.
http::Reply upload_busy();

}  // namespace velkaro
