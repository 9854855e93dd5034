// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The end of an upload: its chunks assembled, checked and handed to the store's destination, its
// record kept, its chunk folder dropped; and what a finalisation that was cut off (a process
// killed in the middle of one, here or on another server sharing the folder) left behind, taken
// up again.

#include <time.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "server/store/hidden_names.h"
#include "server/store/upload_records.h"
#include "server/store/upload_store.h"

namespace velkaro {

class FolderReaper;

// What a finalisation found when it arrived, before it waited for the upload's lock.
struct Arrival {
    struct timespec time {};
    std::string meta_created_at;  // of the upload then in temp/, empty when there was none
};

// With the upload's lock held. Refusals as the protocol gives them; a stored meta.json that is
// not an object, or has members of the wrong kinds, is a failure left to the caller.
FinishedUpload finalise_upload(UploadStore& store, UploadStore::Lease& lease,
                               const std::string& upload_id, const Arrival& arrival);

// With the upload's lock held, for a chunk folder that holds the mark of a finalisation that
// never ended: when its file had been published already, the finalisation is completed (recorded,
// its build removed) and its record returned, the chunk folder being the caller's to drop;
// otherwise the partial build and the mark are removed, and the chunks stay for the next one.
std::optional<FinishedUpload> resume_finalisation(UploadStore& store, const std::string& upload_id);
bool has_unfinished_finalisation(const FolderHandle& chunk_dir);

// Takes the chunk folder out of temp/ in one step (no request ever sees part of it), then removes
// it with everything in it. Errors are ignored: what cannot be removed stays under a hidden name,
// cleared at the next start.
void drop_chunk_folder(FolderReaper* reaper, const std::shared_ptr<const FolderHandle>& base,
                       const FolderHandle& temp, const std::string& upload_id);

// Hidden names in temp/ that are never chunk folders: dropped folders on their way out, named
// {prefix}{upload_id}.{unique} (an upload ID never holds a dot).
inline constexpr const char* DROPPED_FOLDER_PREFIX = hidden::DROPPED_FOLDER_PREFIX;

}  // namespace velkaro
