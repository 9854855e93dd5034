// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velkaro {

class FolderHandle;

// Folder syncs shared by the requests that need them at the same moment (a group commit): a sync
// of a folder covers every name made in it before the sync began, so N finalisations that link
// their files into one day folder together wait for about one sync of it instead of N in turn.
// Each caller still returns only once a sync that began after its own name was made has ended.
class FolderSyncs {
  public:
    // Called right after a name was made (linked, created, removed) in `dir`: returns once `dir`
    // is on disk with it; fails with the system's text when the sync that was to cover it failed.
    void sync(const std::filesystem::path& dir);
    // The same for a folder held open: synced through its handle, shared with callers by path.
    void sync(const FolderHandle& dir);
    // Makes `dir` and its missing ancestors below `root`, and returns once the name of each folder
    // from `dir` up to `root` is on disk (its parent synced). A folder known to be on disk already
    // costs nothing, so a day folder is synced up once per process and day, not per file.
    void make_durable(const std::filesystem::path& dir, const std::filesystem::path& root);

    // Whether a folder's name is known to be on disk already (made durable, or marked so), and
    // the mark, for a folder whose parent the caller synced itself.
    bool known_durable(const std::filesystem::path& dir);
    void mark_durable(const std::filesystem::path& dir);

  private:
    void sync_group(const std::filesystem::path& dir, const FolderHandle* handle);

    struct Group {
        std::uint64_t made = 0;    // names made so far, numbered
        std::uint64_t synced = 0;  // every name up to this one is on disk
        bool running = false;
        struct Failed {
            std::uint64_t from, to;  // the names the failed sync was to cover
            // Each waiter throws its own copy: one exception object shared across threads is
            // released by one while another reads it.
            int error_number;
            std::string message;
        };
        std::vector<Failed> failed;  // kept while anyone waits
        int users = 0;
        std::condition_variable changed;
    };

    std::mutex mutex_;
    std::map<std::filesystem::path, std::unique_ptr<Group>> groups_;
    std::set<std::filesystem::path> durable_;  // folders whose names are known to be on disk
};

}  // namespace velkaro
