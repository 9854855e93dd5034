// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A folder held open, and every step below it taken relative to it, never through a symlink:
// once the base folder is open, a link planted at one of the server's own names (by whoever could
// write there, or left by a restore) makes the step fail instead of sending the server's files,
// or their clean-up, to another folder. The path is kept for messages and as the folder's name
// for shared syncs.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/unique_fd.h"

namespace velkaro {

// A symlink (or another kind of file) found where the server keeps a folder or a file of its own.
// A storage failure (its number ELOOP) that names the path, so that whoever catches it can tell it.
class LinkRefusal : public SystemFailure {
  public:
    explicit LinkRefusal(const std::filesystem::path& path);
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

class FolderHandle {
  public:
    FolderHandle() = default;

    // The folder at `path`, refused when its last step is a symlink.
    static FolderHandle open_path(const std::filesystem::path& path);
    // The folder `name` below this one; nothing when missing, refused when a symlink or a file.
    std::optional<FolderHandle> open(const std::string& name) const;
    // The same, made (mode 0700 under the umask) when missing; `made` tells whether it was.
    FolderHandle make(const std::string& name, bool* made = nullptr) const;

    explicit operator bool() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // lstat of `name`; false when it is not there (or cannot be seen).
    bool stat(const std::string& name, struct stat& out) const;
    // `name` opened with O_NOFOLLOW added; an invalid fd with errno set when it fails.
    UniqueFd open_file(const std::string& name, int flags, mode_t mode = 0600) const;
    void rename(const std::string& from, const FolderHandle& to, const std::string& to_name) const;
    // False (errno set) when it was not removed.
    bool unlink(const std::string& name) const;
    // The folder's entries on disk.
    void sync() const;

    // The names in the folder ("." and ".." left out); empty when it cannot be listed.
    std::vector<std::string> names() const;
    // The folder a relative path leads to, one step at a time, each refused when a link.
    std::optional<FolderHandle> open_relative(const std::filesystem::path& relative) const;
    // The empty folder `name` removed; false (errno set) when it was not.
    bool remove_folder(const std::string& name) const;
    // Everything in this folder removed, never crossing a symlink: a link goes by itself and
    // what it points to stays. False when something could not be removed.
    bool remove_contents() const;
    // `name` removed with everything in it the same way; a link or a file goes by itself.
    // False when something stayed (nothing there counts as removed).
    bool remove_tree(const std::string& name) const;

  private:
    FolderHandle(UniqueFd fd, std::filesystem::path path)
        : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::filesystem::path path_;
};

}  // namespace velkaro
