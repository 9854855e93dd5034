// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/folder_sync.h"

#include "server/chunk_files.h"

namespace velkaro {

void FolderSyncs::sync(const std::filesystem::path& dir) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::unique_ptr<Group>& slot = groups_[dir];
    if (!slot) slot = std::make_unique<Group>();
    Group& group = *slot;
    ++group.users;
    const std::uint64_t mine = ++group.made;
    std::exception_ptr failure;
    for (;;) {
        // A failed sync fails every name it was to cover, even if a later one succeeds: what the
        // failed one lost is not known to be on disk.
        for (const Group::Failed& f : group.failed)
            if (mine >= f.from && mine <= f.to) failure = f.failure;
        if (failure) break;
        if (group.synced >= mine) break;
        if (group.running) {
            group.changed.wait(lock);
            continue;
        }
        // This one syncs, for itself and for every name made before it starts.
        group.running = true;
        const std::uint64_t covers = group.made;
        lock.unlock();
        std::exception_ptr error;
        try {
            sync_folder(dir);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        group.running = false;
        if (error) {
            group.failed.push_back({group.synced + 1, covers, error});
        } else {
            group.synced = covers;
        }
        group.changed.notify_all();
    }
    if (--group.users == 0) groups_.erase(dir);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace velkaro
