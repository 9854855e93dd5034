/*
 * Moves emptied folders aside by rename on the caller's thread and removes them on a background
 * one. remove() parks a folder under a per-process name and queues it; run() takes entries in
 * order, moves each into the bin from bin_of() and removes it there, or where it is parked if that
 * fails. The mutex guards the queue, the flags and the swept set, but is released during the disk
 * work.
 */
#include "server/store/folder_reaper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

namespace velkaro {

namespace fs = std::filesystem;

namespace {

// How long a stopping reaper goes on removing what is queued.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(2);

// Removes the folder `name` in `dir` and the empty folders below it, bottom up, never crossing a
// link; anything that holds a file stays.
void remove_empty_tree(const FolderHandle& dir, const std::string& name, int depth = 0) {
    std::optional<FolderHandle> inner;
    try {
        inner = dir.open(name);
    } catch (const std::exception&) {
        return;  // a link or a file: not a folder of ours to remove
    }
    if (!inner) return;
    // Past this depth nothing is listed, so a deeper tree stays, as its parents are then not
    // empty.
    if (depth < 16) {
        for (const std::string& entry : inner->names()) {
            struct stat st {};
            if (inner->stat(entry, st) && S_ISDIR(st.st_mode))
                remove_empty_tree(*inner, entry, depth + 1);
        }
    }
    inner.reset();
    // Removal succeeds only on an empty folder, which is what keeps any folder holding a file.
    dir.remove_folder(name);
}

}  // namespace

// The thread is the last member declared, so all that run() uses is built before it starts.
FolderReaper::FolderReaper()
    : own_prefix_(PARKED_PREFIX + std::to_string(::getpid())), thread_([this] { run(); }) {}

FolderReaper::~FolderReaper() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    // With the thread joined, the bins can be read without a lock.
    for (const auto& [path, bin] : bins_)
        if (bin.folder) bin.park->remove_folder(own_prefix_);
}

void FolderReaper::remove(const FolderHandle& from, const std::string& name,
                          std::shared_ptr<const FolderHandle> park) {
    // With process id 4211 the first name ends in "4211-0", while the bin ends in "4211", so the
    // two never clash.
    const std::string parked = own_prefix_ + "-" + std::to_string(counter_.fetch_add(1));
    if (::renameat(from.fd(), name.c_str(), park->fd(), parked.c_str()) != 0) {
        from.remove_folder(name);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // True only the first time this parking folder is seen, so leftovers are listed once.
        if (swept_.insert(park->path()).second) {
            // What an earlier process left parked here goes too.
            for (const std::string& other : park->names()) {
                if (other.rfind(PARKED_PREFIX, 0) == 0 && other.rfind(own_prefix_, 0) != 0)
                    queue_.push_back({park, other});
            }
        }
        queue_.push_back({std::move(park), parked});
    }
    changed_.notify_all();
}

void FolderReaper::wait_idle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // An entry leaves the queue before it is removed, so an empty queue alone does not mean idle.
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

const FolderHandle* FolderReaper::bin_of(const std::shared_ptr<const FolderHandle>& park) {
    auto it = bins_.find(park->path());
    if (it == bins_.end()) {
        Bin bin{park, std::nullopt};
        try {
            bin.folder = park->make(own_prefix_);
        } catch (const std::exception&) {
            // Removed where they are parked then.
        }
        // A failed bin is stored too, and not tried again.
        it = bins_.emplace(park->path(), std::move(bin)).first;
    }
    return it->second.folder ? &*it->second.folder : nullptr;
}

void FolderReaper::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto deadline = std::chrono::steady_clock::time_point::max();
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_ && deadline == std::chrono::steady_clock::time_point::max())
            deadline = std::chrono::steady_clock::now() + DRAIN_LIMIT;
        // Checked between entries only: a removal under way is finished even past the deadline.
        if (queue_.empty() || std::chrono::steady_clock::now() > deadline) break;
        const Parked parked = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        const FolderHandle* bin = bin_of(parked.park);
        if (bin &&
            ::renameat(parked.park->fd(), parked.name.c_str(), bin->fd(), parked.name.c_str()) == 0)
            remove_empty_tree(*bin, parked.name);
        else
            remove_empty_tree(*parked.park, parked.name);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
    busy_ = false;
    changed_.notify_all();
}

}  // namespace velkaro
