#pragma once

// What the server keeps about the uploads it finished, outside their chunk folders: a client that
// lost the finalisation reply, or runs an interrupted queue again, learns where its file already is
// instead of sending it again. One small JSON file per upload ID in temp/.finalizados/ (cleaned
// IDs never start with a dot, so that folder is never taken for a chunk folder).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "server/destination/destination.h"
#include "server/store/folder_handle.h"

namespace velkaro {

struct FinishedUpload {
    std::string upload_id;
    std::string relative_path;  // where its destination put it: final/YYYY/MM/DD/name below the
                                // base folder for day folders
    std::int64_t size = 0;
    std::string sha256;
    std::string meta_created_at;  // the "created_at" of the chunk folder it was assembled from
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    struct timespec recorded_at {};  // when the record was written (as the file system tells it)

    std::string saved_as() const;
    std::filesystem::path saved_path(const std::filesystem::path& base_dir) const;
    // As its destination knows it, and back.
    PublishedFile published() const;
    static FinishedUpload of(const std::string& upload_id, const PublishedFile& published,
                             const std::string& sha256, const std::string& meta_created_at);
};

std::filesystem::path records_dir(const std::filesystem::path& temp_dir);

class FolderSyncs;
class FolderHandle;
// Each takes temp/ held open: the records folder and the records in it are reached relative to
// it, never through a link.
// Written whole (a reader never sees half of it) and on disk, with its name, when this returns;
// replaces an older record of the ID.
void remember_upload(const FolderHandle& temp, const FinishedUpload& upload, FolderSyncs& syncs);
// The same in two steps: the record written and synced under a private name, no reader sees it
// yet; keep() gives it its name and puts that on disk. One not kept is removed when it goes.
class PendingRecord {
  public:
    PendingRecord(const FolderHandle& temp, const FinishedUpload& upload, FolderSyncs& syncs);
    ~PendingRecord();
    PendingRecord(const PendingRecord&) = delete;
    PendingRecord& operator=(const PendingRecord&) = delete;
    void keep();

  private:
    FolderSyncs& syncs_;
    std::string upload_id_;
    FolderHandle dir_;  // the records folder, while the record is pending
    std::string name_;
};
// The record of the ID; nothing when there is none or it cannot be read.
std::optional<FinishedUpload> recall_upload(const FolderHandle& temp, const std::string& upload_id);
// A record is there that cannot be read (cut by a power loss, or foreign).
bool record_is_damaged(const FolderHandle& temp, const std::string& upload_id);
// Moves the record to "{id}.json.danificado" beside it, for the operator; returns that path.
std::filesystem::path set_aside_record(const FolderHandle& temp, const std::string& upload_id);
void forget_upload(const FolderHandle& temp, const std::string& upload_id);

}  // namespace velkaro
