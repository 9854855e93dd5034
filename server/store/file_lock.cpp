// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/failure.h"

namespace velkaro {

namespace fs = std::filesystem;

namespace {

// 0: taken; EAGAIN: held elsewhere; another number: the system refused.
int lock_whole(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;  // required for open-file-description locks
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EACCES ? EAGAIN : errno;
    }
}

bool still_named(int fd, const FolderHandle& dir, const std::string& name) {
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0) return false;
    if (!dir.stat(name, named)) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

bool is_lock_unsupported(int error_number) {
    return error_number == ENOLCK || error_number == EOPNOTSUPP || error_number == EINVAL ||
           error_number == ENOSYS;
}

std::optional<FileLock> FileLock::try_take(std::shared_ptr<const FolderHandle> dir,
                                           const std::string& name) {
    for (;;) {
        UniqueFd fd = dir->open_file(name, O_RDWR | O_CREAT);
        if (!fd) {
            // A link planted at the lock's name is not followed, and not taken for a lock.
            if (errno == ELOOP) throw LinkRefusal(*dir / name);
            throw system_failure(errno, (*dir / name).string());
        }
        const int rc = lock_whole(fd.get());
        if (rc == EAGAIN) return std::nullopt;
        if (rc != 0) throw system_failure(rc, (*dir / name).string());
        if (still_named(fd.get(), *dir, name)) return FileLock(std::move(fd), std::move(dir), name);
        // Removed by the holder we waited for: the lock that counts is the file now at the name.
    }
}

std::optional<FileLock> FileLock::take_within(std::shared_ptr<const FolderHandle> dir,
                                              const std::string& name,
                                              std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Short pauses first: a holder on this machine lets go within milliseconds; one on another
    // machine is seen 3-25 ms after it lets go on a shared file system.
    std::chrono::milliseconds pause{1};
    for (;;) {
        if (auto lock = try_take(dir, name)) return lock;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

bool FileLock::try_lock_fd(int fd) {
    const int rc = lock_whole(fd);
    if (rc == EAGAIN) return false;
    if (rc != 0) throw system_failure(rc, "/proc/self/fd/" + std::to_string(fd));
    return true;
}

void FileLock::remove_file() {
    if (fd_ && dir_ && still_named(fd_.get(), *dir_, name_)) dir_->unlink(name_);
}

void check_locks_work(const FolderHandle& dir, const fs::path& shown_dir) {
    const char* probe = ".teste-de-trava";
    UniqueFd fd = dir.open_file(probe, O_RDWR | O_CREAT);
    if (!fd) throw system_failure(errno, (dir / probe).string());
    const int rc = lock_whole(fd.get());
    // EAGAIN: another server probes at this moment, so locks work. The probe leaves nothing.
    if (rc == 0) dir.unlink(probe);
    if (rc == 0 || rc == EAGAIN) return;
    throw Failure("A pasta base '" + shown_dir.string() +
                  "' esta num sistema de arquivos que nao aceita travas de arquivo (" +
                  std::strerror(rc) +
                  "); varios servidores nao podem dividi-la com seguranca. Use uma pasta local "
                  "ou um sistema de arquivos compartilhado com travas coerentes (CephFS, NFSv4).");
}

}  // namespace velkaro
