// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>

#include "server/destination/destination.h"
#include "server/store/folder_handle.h"
#include "server/store/folder_sync.h"

namespace velkaro {

class ServerState;

// Finished files in day folders: {base}/final/YYYY/MM/DD/{name}. A file is built under a hidden
// name in its day folder (never a finished file's name, one per upload), then given its name by a
// link that never replaces anything, and the day folder is put on disk. The folders are read from
// the state at each call.
class FolderDestination : public Destination {
  public:
    explicit FolderDestination(const ServerState& state) : state_(state) {}

    PublicationPlan plan(const std::string& upload_id, const std::string& filename) override;
    PublishedFile publish(const PublicationPlan& plan, const BuiltFile& file,
                          const AlongPublication& along) override;
    void unpublish(const PublishedFile& published) override;
    bool still_exists(const PublishedFile& published) override;
    bool still_same(const PublishedFile& published) override;
    std::optional<PublishedFile> find_published(const Json& notes,
                                                const std::filesystem::path& built) override;
    bool build_exists(const std::filesystem::path& built) override;
    void discard_build(const std::filesystem::path& built) override;
    std::string saved_path(const PublishedFile& published) override;

  private:
    // The folder that holds `path`: the day folder held, or reached from the base folder one
    // step at a time (never through a link); nothing when missing.
    std::shared_ptr<const FolderHandle> folder_of(const std::filesystem::path& path) const;
    // The day folder at `day_path` when it is the one held and still the folder at that name.
    std::shared_ptr<const FolderHandle> held_day(const std::filesystem::path& day_path) const;
    void hold_day(const std::filesystem::path& day_path,
                  const std::shared_ptr<const FolderHandle>& day) const;

    struct HeldDay {
        std::filesystem::path path;
        std::shared_ptr<const FolderHandle> folder;
        dev_t device = 0;
        ino_t inode = 0;
    };

    const ServerState& state_;
    FolderSyncs syncs_;  // day folders synced once for every file published into them meanwhile
    mutable std::mutex held_mutex_;
    mutable HeldDay held_;  // the last day folder walked to
};

// The hidden name an upload's file is built under in its day folder.
std::string assembly_name(const std::string& filename, const std::string& upload_id);

}  // namespace velkaro
