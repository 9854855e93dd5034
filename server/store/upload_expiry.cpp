// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/upload_expiry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "common/failure.h"
#include "common/unique_fd.h"
#include "server/names.h"
#include "server/server_state.h"
#include "server/store/finalization.h"
#include "server/store/folder_handle.h"
#include "server/store/upload_store.h"

namespace velkaro {

namespace fs = std::filesystem;

namespace {

// Seconds and nanoseconds are added before the cast, so the fraction survives as far as the
// clock's own tick allows.
std::chrono::system_clock::time_point modified(const struct stat& st) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The last time anything was written in the folder: the folder itself (a chunk renamed into it)
// and each of its entries. Nothing when it is no folder of ours (a symlink, a file).
std::optional<std::chrono::system_clock::time_point> last_written(const FolderHandle& temp,
                                                                  const std::string& name) {
    // O_DIRECTORY makes the open fail on a plain file. The later looks go through this descriptor,
    // so they concern one and the same folder even if its name is reused.
    UniqueFd folder(temp.open_file(name, O_RDONLY | O_DIRECTORY));
    if (!folder) return std::nullopt;
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return std::nullopt;
    auto newest = modified(st);
    // closedir also closes the descriptor under the stream, so the listing gets a duplicate and
    // folder stays open for fstatat. When fdopendir fails, the duplicate still has to be closed by
    // hand.
    const int listing = ::dup(folder.get());
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0) ::close(listing);
        return std::nullopt;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(entries, ::closedir);
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat one {};
        // An entry that vanished after being listed is skipped, and a link counts with its own
        // time, not its target's.
        if (::fstatat(folder.get(), entry->d_name, &one, AT_SYMLINK_NOFOLLOW) == 0)
            newest = std::max(newest, modified(one));
    }
    return newest;
}

// A name the sanitiser would alter or refuse is no upload ID, so such a folder never becomes a
// candidate for removal.
bool is_upload_id(const std::string& name) {
    try {
        return sanitize_upload_id(name) == name;
    } catch (const Failure&) {
        return false;
    }
}

}  // namespace

// Works in two passes: the first collects idle folders without locking, the second locks each
// candidate and measures it again before removing it. Both measure against the same now.
std::vector<std::string> expire_abandoned_uploads(UploadStore& store,
                                                  std::chrono::system_clock::time_point now) {
    std::vector<std::string> removed;
    ServerState& state = store.state();
    const std::chrono::seconds limit = state.expire_after();
    // A limit of zero or less turns expiry off.
    if (limit.count() <= 0) return removed;
    const UploadStore::Folders folders = store.folders();
    const FolderHandle& temp = *folders.temp;
    std::vector<std::string> candidates;
    for (const std::string& name : temp.names()) {
        // Hidden names are the server's own (records, private chunk files, dropped folders).
        if (name.empty() || name[0] == '.' || !is_upload_id(name)) continue;
        struct stat st {};
        if (!temp.stat(name, st) || S_ISLNK(st.st_mode)) continue;
        const auto written = last_written(temp, name);
        // A folder idle for exactly the limit expires; one with a time ahead of now has a negative
        // age and stays.
        if (written && now - *written >= limit) candidates.push_back(name);
    }
    for (const std::string& id : candidates) {
        auto lease = store.try_lock(id);
        if (!lease) continue;  // a request is at it right now
        const fs::path dir = temp / id;
        // Looked at again under the lock: a chunk may have come in the meantime.
        const auto written = last_written(temp, id);
        if (!written || now - *written < limit) continue;
        const auto idle = std::chrono::duration_cast<std::chrono::hours>(now - *written);
        // The digest table is keyed by folder path, so a stale entry could otherwise be continued
        // by a later upload with the same ID. The lock file goes last, while the lease is still
        // held.
        store.running_digests.forget(dir.string());
        drop_chunk_folder(&store.folder_reaper, folders.base, temp, id);
        lease->remove_lock_file();
        state.tell(server_events::UploadExpired{id, static_cast<long long>(idle.count())});
        removed.push_back(id);
    }
    return removed;
}

PeriodicTask::PeriodicTask(std::chrono::milliseconds period, std::function<void()> task)
    : thread_([this, period, task = std::move(task)] {
          std::unique_lock<std::mutex> lock(mutex_);
          for (;;) {
              // The wait comes first, so the task first runs one period after construction, and
              // each further period counts from the end of the previous run. The predicate absorbs
              // spurious wake-ups.
              if (wake_.wait_for(lock, period, [this] { return stopping_; })) return;
              // The task runs unlocked, so the destructor can set stopping_ meanwhile.
              lock.unlock();
              try {
                  // An exception leaving the thread's function would end the whole process.
                  task();
              } catch (...) {
                  // The next round tries again.
              }
              lock.lock();
          }
      }) {}

// Setting the flag under the mutex keeps the wake-up from falling between the thread's check and
// its wait. join then waits for a running task to finish, so the object must not be destroyed from
// within its own task.
PeriodicTask::~PeriodicTask() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

}  // namespace velkaro
