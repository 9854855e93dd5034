#pragma once

#include <chrono>
#include <memory>

#include "server/bucket_destination.h"
#include "server/folder_reaper.h"
#include "server/http_server.h"
#include "server/refusal_log.h"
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
    RefusalLog refusal_log;
    // How long a request waits for another request of its upload before it is answered 503.
    std::chrono::milliseconds lock_wait{std::chrono::seconds(20)};
    // Finished files go to this bucket instead of final/ when set (before the server starts).
    std::shared_ptr<BucketDestination> bucket;
};

std::unique_ptr<ServerApp> create_server_app();

}  // namespace velkaro
