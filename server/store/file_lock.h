// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Locks that hold across processes and machines: an open-file-description lock (fcntl
// F_OFD_SETLK) on a lock file, coherent on a local folder and on shared file systems with
// coherent locks (CephFS, NFSv4). Two opens of one file in one process exclude each other too.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/unique_fd.h"
#include "server/store/folder_handle.h"

namespace velkaro {

class FileLock {
  public:
    FileLock() = default;
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

    // Creates the file if needed and locks it at once; nothing when another holder has it. A lock
    // file removed or replaced by its holder while this one waited is opened again, so a lock is
    // only ever taken on the file that the path names. Fails with the system's text for any other
    // error (a file system that refuses locks among them).
    // The file `name` in the folder `dir` (held open; never through a symlink).
    static std::optional<FileLock> try_take(std::shared_ptr<const FolderHandle> dir,
                                            const std::string& name);
    // The same, trying again for at most `limit`.
    static std::optional<FileLock> take_within(std::shared_ptr<const FolderHandle> dir,
                                               const std::string& name,
                                               std::chrono::milliseconds limit);

    // Locks an open file (one that its creator is about to fill); false when another holds it.
    static bool try_lock_fd(int fd);

    bool held() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    // While held: removes the lock file if its path still names it. Whoever waits on it opens the
    // path again.
    void remove_file();
    // Lets the lock go (closing the file releases it).
    void release() { fd_.reset(); }

  private:
    FileLock(UniqueFd fd, std::shared_ptr<const FolderHandle> dir, std::string name)
        : fd_(std::move(fd)), dir_(std::move(dir)), name_(std::move(name)) {}
    UniqueFd fd_;
    std::shared_ptr<const FolderHandle> dir_;
    std::string name_;
};

// True for the errors of a file system that does not offer the locks this server relies on.
bool is_lock_unsupported(int error_number);

// Takes and drops a lock on a probe file in `dir`: fails with a message naming the folder when its
// file system refuses locks, so a server never starts on a folder it cannot share safely.
void check_locks_work(const FolderHandle& dir, const std::filesystem::path& shown_dir);

}  // namespace velkaro
