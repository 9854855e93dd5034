#pragma once

#include <memory>

#include "server/folder_reaper.h"
#include "server/http_server.h"
#include "server/running_digests.h"
#include "server/upload_locks.h"

namespace velkaro {

// The request-routing application: GET /health, GET /upload_status, POST /upload_chunk,
// POST /finalize_upload and GET /upload_result, each reading SERVER_STATE at the moment of the
// request.
class ServerApp {
public:
    http::Router router;
    UploadLocks upload_locks;
    RunningDigests running_digests;
    FolderReaper folder_reaper;
};

std::unique_ptr<ServerApp> create_server_app();

}  // namespace velkaro
