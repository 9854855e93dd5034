#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace velkaro {

// Removes emptied chunk folders off the request path. Removing a folder gives its block back to
// the disk, and with the disk driven the way this kind of machine drives it (no journal, a discard
// for every freed block) that takes 2-4 ms, during which the parent folder is locked: every
// request that looks a name up in temp/ would wait for it. So the folder is first moved, with a
// rename that takes microseconds, out of temp/ into a parking folder (the base folder) under a
// hidden name, and removed there on a thread of its own. A folder left parked by a process that
// ended is removed when the next one parks a folder in the same place.
class FolderReaper {
public:
    static constexpr const char* PARKED_PREFIX = ".removendo-";

    FolderReaper();
    // Removes what is still queued (for at most a couple of seconds; the rest is left for the next
    // process), then stops.
    ~FolderReaper();
    FolderReaper(const FolderReaper&) = delete;
    FolderReaper& operator=(const FolderReaper&) = delete;

    // `dir` is gone from its parent when this returns. Errors are ignored, as for every removal of
    // a chunk folder; a folder that cannot be moved is removed in place.
    void remove(const std::filesystem::path& dir, const std::filesystem::path& park);
    // Returns once every folder handed over before the call has been removed.
    void wait_idle();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::filesystem::path> queue_;
    std::set<std::filesystem::path> swept_;  // parking folders already cleared of old leftovers
    std::atomic<unsigned long> counter_{0};
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velkaro
