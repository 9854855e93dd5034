#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "server/store/folder_handle.h"
#include "server/store/hidden_names.h"

namespace velkaro {

// Removes emptied chunk folders off the request path. Removing a folder gives its block back to
// the disk, and with the disk driven the way this kind of machine drives it (no journal, a discard
// for every freed block) that takes from 0.1 up to 4 ms, all the while with the parent folder
// locked: every request that looks a name up in that parent waits. So a folder is first moved out
// of temp/ into a parking folder (the base folder) under a hidden name, by a rename that takes
// microseconds; the reaper's thread then moves it on into a hidden bin folder of its own there
// and removes it in the bin, whose lock nobody else needs. Only empty folders are ever removed.
// Parked folders and bins left by a process that ended are removed when the next one parks a
// folder in the same place.
class FolderReaper {
  public:
    static constexpr const char* PARKED_PREFIX = hidden::PARKED_PREFIX;

    FolderReaper();
    // Removes what is still queued (for at most a couple of seconds; the rest is left for the next
    // process), then its bins, then stops.
    ~FolderReaper();
    FolderReaper(const FolderReaper&) = delete;
    FolderReaper& operator=(const FolderReaper&) = delete;

    // The folder `name` is gone from `from` when this returns, parked in `park`: every step
    // relative to folders held open, never through a link. Errors are ignored, as for every
    // removal of a chunk folder; a folder that cannot be moved is removed in place.
    void remove(const FolderHandle& from, const std::string& name,
                std::shared_ptr<const FolderHandle> park);
    // Returns once every folder handed over before the call has been removed.
    void wait_idle();

  private:
    struct Parked {
        std::shared_ptr<const FolderHandle> park;
        std::string name;
    };
    void run();
    const FolderHandle* bin_of(const std::shared_ptr<const FolderHandle>& park);

    const std::string own_prefix_;  // PARKED_PREFIX + this process's id
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Parked> queue_;
    struct Bin {
        std::shared_ptr<const FolderHandle> park;
        std::optional<FolderHandle> folder;  // nothing when it could not be made
    };
    std::map<std::filesystem::path, Bin> bins_;  // parking folder -> its bin (reaper only)
    std::set<std::filesystem::path> swept_;      // parking folders cleared of leftovers
    std::atomic<unsigned long> counter_{0};
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velkaro
