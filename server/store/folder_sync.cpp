// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/folder_sync.h"

#include <cerrno>
#include <optional>
#include <vector>

#include "common/failure.h"
#include "server/store/chunk_files.h"
#include "server/store/folder_handle.h"

namespace velkaro {

void FolderSyncs::sync(const std::filesystem::path& dir) { sync_group(dir, nullptr); }

void FolderSyncs::sync(const FolderHandle& dir) { sync_group(dir.path(), &dir); }

void FolderSyncs::sync_group(const std::filesystem::path& dir, const FolderHandle* handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::unique_ptr<Group>& slot = groups_[dir];
    if (!slot) slot = std::make_unique<Group>();
    Group& group = *slot;
    ++group.users;
    const std::uint64_t mine = ++group.made;
    const Group::Failed* failure = nullptr;
    for (;;) {
        // A failed sync fails every name it was to cover, even if a later one succeeds: what the
        // failed one lost is not known to be on disk.
        for (const Group::Failed& f : group.failed)
            if (mine >= f.from && mine <= f.to) failure = &f;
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
        std::optional<Group::Failed> error;
        try {
            if (handle)
                handle->sync();
            else
                sync_folder(dir);
        } catch (const SystemFailure& e) {
            error = Group::Failed{0, 0, e.error_number(), e.what()};
        } catch (const std::exception& e) {
            error = Group::Failed{0, 0, 0, e.what()};
        }
        lock.lock();
        group.running = false;
        if (error) {
            error->from = group.synced + 1;
            error->to = covers;
            group.failed.push_back(*error);
        } else {
            group.synced = covers;
        }
        group.changed.notify_all();
    }
    if (failure) {
        const int error_number = failure->error_number;
        const std::string message = failure->message;
        if (--group.users == 0) groups_.erase(dir);
        if (error_number != 0) throw SystemFailure(error_number, message);
        throw Failure(message);
    }
    if (--group.users == 0) groups_.erase(dir);
}

bool FolderSyncs::known_durable(const std::filesystem::path& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    return durable_.count(dir) != 0;
}

void FolderSyncs::mark_durable(const std::filesystem::path& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    durable_.insert(dir);
}

void FolderSyncs::make_durable(const std::filesystem::path& dir,
                               const std::filesystem::path& root) {
    const std::filesystem::path relative = dir.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") throw system_failure(EINVAL, dir.string());
    const FolderHandle top = FolderHandle::open_path(root);
    {
        // Known on disk, and still there: an operator may have moved a day folder away since.
        std::lock_guard<std::mutex> lock(mutex_);
        if (durable_.count(dir)) {
            if (top.open_relative(relative)) return;
            durable_.erase(dir);
        }
    }
    // Made one step below the other, each refused when a link.
    std::vector<FolderHandle> chain;
    for (const std::filesystem::path& step : relative)
        chain.push_back((chain.empty() ? top : chain.back()).make(step.string()));
    // Every parent on the way is synced, made now or not: another request may have made a folder
    // a moment ago and not synced its parent yet. Each sync is shared with whoever needs it.
    for (size_t i = chain.size(); i-- > 0;) sync(i == 0 ? top : chain[i - 1]);
    std::lock_guard<std::mutex> lock(mutex_);
    durable_.insert(dir);
}

}  // namespace velkaro
