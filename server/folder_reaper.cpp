/*
 * Renames a folder aside on the caller's thread and leaves its rmdir to one worker. Callers queue
 * parked paths, which the worker takes in order. One mutex guards the queue, flags and swept set;
 * one condition variable signals both new and finished work.
 */
#include "server/folder_reaper.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace velkaro {

namespace fs = std::filesystem;

namespace {
// How long a stopping reaper goes on removing what is queued.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(2);
}  // namespace

// thread_ is declared last, so the mutex, queue and flags exist before run() touches them.
FolderReaper::FolderReaper() : thread_([this] { run(); }) {}

FolderReaper::~FolderReaper() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void FolderReaper::remove(const fs::path& dir, const fs::path& park) {
    // In process 812 the first call gives ".removendo-812-0", the next "-1", so concurrent callers
    // never share a name.
    const fs::path parked =
        park / (PARKED_PREFIX + std::to_string(::getpid()) + "-" + std::to_string(counter_.fetch_add(1)));
    if (std::rename(dir.c_str(), parked.c_str()) != 0) {
        ::rmdir(dir.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (swept_.insert(park).second) {
            // Leftovers of an earlier process that parked folders here.
            std::error_code ec;
            for (fs::directory_iterator it(park, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                // The folder just parked is skipped because it is queued below.
                if (name.rfind(PARKED_PREFIX, 0) == 0 && it->path() != parked) queue_.push_back(it->path());
            }
        }
        queue_.push_back(parked);
    }
    changed_.notify_all();
}

void FolderReaper::wait_idle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void FolderReaper::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // max() means not yet set, so the limit runs once from the stop instead of restarting with
        // each folder.
        if (stopping_ && deadline == std::chrono::steady_clock::time_point::max())
            deadline = std::chrono::steady_clock::now() + DRAIN_LIMIT;
        if (queue_.empty() || std::chrono::steady_clock::now() > deadline) break;
        const fs::path dir = std::move(queue_.front());
        queue_.pop_front();
        // Set before unlocking: the queue may already be empty during the rmdir, and wait_idle()
        // would return too early.
        busy_ = true;
        lock.unlock();
        ::rmdir(dir.c_str());
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
    busy_ = false;
    changed_.notify_all();
}

}  // namespace velkaro
