// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>

#include "server/http/http_server.h"
#include "server/refusal_log.h"
#include "server/store/upload_store.h"
#include "server/token_backoff.h"

namespace velkaro {

class ServerState;

// The request-routing application: GET /health, GET /upload_status, POST /upload_chunk,
// POST /finalize_upload and GET /upload_result. The routes read the fields, call the store and
// build the reply; both read the state they were built with at the moment of each request.
class ServerApp {
  public:
    explicit ServerApp(ServerState& state) : state(state), store(state) {}

    ServerState& state;
    http::Router router;
    UploadStore store;
    RefusalLog refusal_log;
    TokenBackoff token_backoff;
};

// Bound to SERVER_STATE.
std::unique_ptr<ServerApp> create_server_app();
// Bound to another state: several servers, each with its own folders, token and log, in one
// process.
std::unique_ptr<ServerApp> create_server_app(ServerState& state);

}  // namespace velkaro
