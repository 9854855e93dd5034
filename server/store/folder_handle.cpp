// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/folder_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace velkaro {

namespace fs = std::filesystem;

namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The server's own trees are two levels deep at most; anything deeper is not emptied by it.
constexpr int MAX_REMOVAL_DEPTH = 16;

bool remove_contents_of(int dir, int depth);

// `name` in `dir` removed: a file or a link by unlinkat, a folder (opened without following a
// link) emptied first.
bool remove_entry(int dir, const char* name, int depth) {
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    if (depth >= MAX_REMOVAL_DEPTH) return false;
    UniqueFd inner(::openat(dir, name, FOLDER_FLAGS));
    if (!inner) return errno == ENOENT;
    const bool emptied = remove_contents_of(inner.get(), depth + 1);
    if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return emptied;
    return false;
}

std::vector<std::string> names_in(int dir) {
    std::vector<std::string> out;
    const int listing = ::openat(dir, ".", FOLDER_FLAGS);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0) ::close(listing);
        return out;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(entries, ::closedir);
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    return out;
}

bool remove_contents_of(int dir, int depth) {
    bool all = true;
    for (const std::string& name : names_in(dir))
        if (!remove_entry(dir, name.c_str(), depth)) all = false;
    return all;
}

}  // namespace

LinkRefusal::LinkRefusal(const fs::path& path)
    : SystemFailure(ELOOP, "'" + path.string() +
                               "' nao e uma pasta de verdade (um link simbolico?); "
                               "o servidor nao o segue"),
      path_(path) {}

FolderHandle FolderHandle::open_path(const fs::path& path) {
    std::string text = path.string();
    // A trailing slash would make the kernel follow a symlink in the last step.
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    UniqueFd fd(::open(text.c_str(), FOLDER_FLAGS));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR) throw LinkRefusal(path);
        throw system_failure(errno, text);
    }
    return FolderHandle(std::move(fd), fs::path(text));
}

std::optional<FolderHandle> FolderHandle::open(const std::string& name) const {
    UniqueFd fd(::openat(fd_.get(), name.c_str(), FOLDER_FLAGS));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        // With O_DIRECTORY the kernel answers a symlink with ENOTDIR, as it does a file: lstat
        // tells them apart.
        const int err = errno;
        struct stat st {};
        if (err == ELOOP || (err == ENOTDIR && stat(name, st) && S_ISLNK(st.st_mode)))
            throw LinkRefusal(path_ / name);
        // A file in the folder's place: refused in the same words, not told as a link.
        if (err == ENOTDIR) throw SystemFailure(ELOOP, LinkRefusal(path_ / name).what());
        throw system_failure(err, (path_ / name).string());
    }
    return FolderHandle(std::move(fd), path_ / name);
}

FolderHandle FolderHandle::make(const std::string& name, bool* made) const {
    if (made) *made = false;
    if (auto found = open(name)) return std::move(*found);
    if (::mkdirat(fd_.get(), name.c_str(), 0700) == 0) {
        if (made) *made = true;
    } else if (errno != EEXIST) {
        throw system_failure(errno, (path_ / name).string());
    }
    // Made now, or by another request a moment ago: opened the same way, never followed.
    if (auto found = open(name)) return std::move(*found);
    throw system_failure(ENOENT, (path_ / name).string());
}

bool FolderHandle::stat(const std::string& name, struct stat& out) const {
    return ::fstatat(fd_.get(), name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0;
}

UniqueFd FolderHandle::open_file(const std::string& name, int flags, mode_t mode) const {
    return UniqueFd(::openat(fd_.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

void FolderHandle::rename(const std::string& from, const FolderHandle& to,
                          const std::string& to_name) const {
    if (::renameat(fd_.get(), from.c_str(), to.fd(), to_name.c_str()) != 0)
        throw system_failure(errno, (to.path() / to_name).string());
}

bool FolderHandle::unlink(const std::string& name) const {
    return ::unlinkat(fd_.get(), name.c_str(), 0) == 0;
}

void FolderHandle::sync() const {
    if (::fsync(fd_.get()) != 0) throw system_failure(errno, path_.string());
}

std::vector<std::string> FolderHandle::names() const { return names_in(fd_.get()); }

std::optional<FolderHandle> FolderHandle::open_relative(const fs::path& relative) const {
    std::optional<FolderHandle> at;
    for (const fs::path& step : relative) {
        const std::string name = step.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") throw LinkRefusal(path_ / relative);
        at = at ? at->open(name) : open(name);
        if (!at) return std::nullopt;
    }
    if (!at) return open(".");
    return at;
}

bool FolderHandle::remove_folder(const std::string& name) const {
    return ::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool FolderHandle::remove_contents() const { return remove_contents_of(fd_.get(), 0); }

bool FolderHandle::remove_tree(const std::string& name) const {
    return remove_entry(fd_.get(), name.c_str(), 0);
}

}  // namespace velkaro
