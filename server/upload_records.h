#pragma once

// What the server keeps about the uploads it finished, outside their chunk folders: a client that
// lost the finalisation reply, or runs an interrupted queue again, learns where its file already is
// instead of sending it again. One small JSON file per upload ID in temp/.finalizados/ (cleaned
// IDs never start with a dot, so that folder is never taken for a chunk folder).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velkaro {

struct FinishedUpload {
    std::string upload_id;
    std::string relative_path;  // below the base folder: final/YYYY/MM/DD/name (or the object key)
    std::string object_url;     // s3://BUCKET/KEY when the file went to a bucket
    std::int64_t size = 0;
    std::string sha256;
    std::string meta_created_at;  // the "created_at" of the chunk folder it was assembled from
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    struct timespec recorded_at {};  // when the record was written (as the file system tells it)

    std::string saved_as() const;
    std::filesystem::path saved_path(const std::filesystem::path& base_dir) const;
};

std::filesystem::path records_dir(const std::filesystem::path& temp_dir);

// Written whole (a reader never sees half of it); replaces an older record of the ID.
void remember_upload(const std::filesystem::path& temp_dir, const FinishedUpload& upload);
// The record of the ID; nothing when there is none or it cannot be read.
std::optional<FinishedUpload> recall_upload(const std::filesystem::path& temp_dir,
                                            const std::string& upload_id);
void forget_upload(const std::filesystem::path& temp_dir, const std::string& upload_id);
// Whether a record's object is still in its bucket with its size.
using ObjectCheck = std::function<bool(const FinishedUpload&)>;

// The record, only while its file is still at its place with its size: a file the operator moved
// or removed makes the ID new again. A record of an object asks `object_exists` (none: the object
// cannot be vouched for, so there is no record).
std::optional<FinishedUpload> saved_upload(const std::filesystem::path& base_dir,
                                           const std::filesystem::path& temp_dir,
                                           const std::string& upload_id,
                                           const ObjectCheck& object_exists = {});

}  // namespace velkaro
