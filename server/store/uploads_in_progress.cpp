// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/uploads_in_progress.h"

namespace velkaro {

void UploadsInProgress::chunk_stored(const std::string& upload_id, const std::string& file_name,
                                     std::int64_t index, std::int64_t total,
                                     Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first chunk of an ID creates its entry; later ones overwrite the name and total, so the
    // latest call wins.
    Upload& upload = uploads_[upload_id];
    upload.file_name = file_name;
    upload.total = total;
    // A set, so a chunk sent twice counts once: indexes 0, 1, 1 leave chunks_held at 2.
    upload.held.insert(index);
    upload.last_activity = now;
}

void UploadsInProgress::over(const std::string& upload_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing an unknown ID does nothing; a chunk stored afterwards starts a new entry with an
    // empty set.
    uploads_.erase(upload_id);
}

std::vector<UploadInProgress> UploadsInProgress::list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<UploadInProgress> out;
    out.reserve(uploads_.size());
    for (const auto& [id, upload] : uploads_)
        out.push_back({id, upload.file_name, static_cast<std::int64_t>(upload.held.size()),
                       upload.total, upload.last_activity});
    return out;
}

}  // namespace velkaro
