#pragma once

// The end of an upload: /finalize_upload assembles and publishes the file, /upload_status tells
// which chunks are held, /upload_result tells where a finished upload was filed; and what a
// process that was killed in the middle of a finalisation left behind is taken up again.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "server/http_server.h"
#include "server/upload_records.h"

namespace velkaro {

class ServerApp;
class FolderReaper;

http::Reply finalize_upload(ServerApp& app, http::Request& request);
http::Reply upload_status(http::Request& request);
http::Reply upload_result(ServerApp& app, http::Request& request);

// Publications into the bucket that a server killed in the middle left: completed ones are
// recorded (and their chunks dropped), the others' multipart uploads aborted and names given back.
// Failures are logged; the records stay for the next try.
void recover_bucket_publications(ServerApp& app, const std::filesystem::path& base_dir,
                                 const std::filesystem::path& temp_dir);

// A failure of the disk as a JSON reply, logged as "ERRO {what}: {error}": 507 when the disk is
// full, 500 "Erro interno: ..." otherwise. Nothing for failures that are not the system's.
std::optional<http::Reply> storage_failure_reply(const std::string& what,
                                                 std::exception_ptr failure);

// A chunk folder that holds the mark of a finalisation that never ended: when its file had been
// published already, the finalisation is completed (recorded, its hidden assembly removed) and
// its record returned, the chunk folder being the caller's to drop; otherwise the partial
// assembly and the mark are removed, and the chunks stay for the next finalisation.
std::optional<FinishedUpload> resume_finalisation(const std::filesystem::path& temp_dir,
                                                  const std::string& upload_id);
bool has_unfinished_finalisation(const std::filesystem::path& chunk_dir);

// Takes the chunk folder out of temp/ in one step (no request ever sees part of it), then removes
// it with everything in it. Errors are ignored: what cannot be removed stays under a hidden name,
// cleared at the next start.
void drop_chunk_folder(FolderReaper* reaper, const std::filesystem::path& base_dir,
                       const std::filesystem::path& temp_dir, const std::string& upload_id);

// Hidden names in temp/ that are never chunk folders: dropped folders on their way out.
inline constexpr const char* DROPPED_FOLDER_PREFIX = ".descartando-";

}  // namespace velkaro
