#include "server/store/folder_reaper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace velkaro {

namespace fs = std::filesystem;

namespace {

// How long a stopping reaper goes on removing what is queued.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(2);

// Removes `dir` and the empty folders below it, bottom up; anything that holds a file stays.
void remove_empty_tree(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind)) remove_empty_tree(it->path());
    }
    ::rmdir(dir.c_str());
}

}  // namespace

FolderReaper::FolderReaper()
    : own_prefix_(PARKED_PREFIX + std::to_string(::getpid())), thread_([this] { run(); }) {}

FolderReaper::~FolderReaper() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    for (const auto& [park, bin] : bins_) ::rmdir(bin.c_str());
}

void FolderReaper::remove(const fs::path& dir, const fs::path& park) {
    const fs::path parked = park / (own_prefix_ + "-" + std::to_string(counter_.fetch_add(1)));
    if (std::rename(dir.c_str(), parked.c_str()) != 0) {
        ::rmdir(dir.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (swept_.insert(park).second) {
            // What an earlier process left parked here goes too.
            std::error_code ec;
            for (fs::directory_iterator it(park, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (name.rfind(PARKED_PREFIX, 0) == 0 && name.rfind(own_prefix_, 0) != 0)
                    queue_.push_back(it->path());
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

fs::path FolderReaper::bin_of(const fs::path& park) {
    auto it = bins_.find(park);
    if (it == bins_.end()) {
        fs::path bin = park / own_prefix_;
        if (::mkdir(bin.c_str(), 0700) != 0 && errno != EEXIST) bin.clear();
        it = bins_.emplace(park, std::move(bin)).first;
    }
    return it->second;
}

void FolderReaper::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto deadline = std::chrono::steady_clock::time_point::max();
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_ && deadline == std::chrono::steady_clock::time_point::max())
            deadline = std::chrono::steady_clock::now() + DRAIN_LIMIT;
        if (queue_.empty() || std::chrono::steady_clock::now() > deadline) break;
        const fs::path parked = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        const fs::path bin = bin_of(parked.parent_path());
        const fs::path binned = bin.empty() ? fs::path() : bin / parked.filename();
        if (!binned.empty() && std::rename(parked.c_str(), binned.c_str()) == 0)
            remove_empty_tree(binned);
        else
            remove_empty_tree(parked);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
    busy_ = false;
    changed_.notify_all();
}

}  // namespace velkaro
