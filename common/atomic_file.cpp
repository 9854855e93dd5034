/*
 * Replaces a whole file by writing the text to a new file beside it and renaming that over the old
 * one. Both public calls go through write_and_rename, which keeps a fixed order: create, write,
 * optional data sync, close, rename, optional folder sync. A failed write, sync, close or rename
 * removes the temporary file and leaves the target alone. The folder sync comes after the rename,
 * so its failure is reported with the new text already in place.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "common/failure.h"

namespace velkaro {

namespace fs = std::filesystem;

void write_all(int fd, const char* data, size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw system_failure(errno, path.string());
        }
        // write may take fewer bytes than asked: with 10 bytes and a return of 4, the next pass
        // starts 4 further on with 6 left.
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void sync_folder_of(const fs::path& path) {
    // A bare name such as "a.json" has no parent path, and an empty path cannot be opened, so the
    // current folder stands in.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw system_failure(errno, folder.string());
    if (::fsync(dir.get()) != 0) throw system_failure(errno, folder.string());
}

namespace {

UniqueFd write_and_rename(const fs::path& path, std::string_view text, bool keep,
                          const ReplaceOptions& options) {
    // A private name per writer keeps two writers of one file from sharing a temporary file.
    static std::atomic<unsigned long> counter{0};
    const fs::path tmp = path.string() + ".tmp." + std::to_string(::getpid()) + "." +
                         std::to_string(counter.fetch_add(1));
    // O_EXCL makes an existing file of that name an error rather than something to write into.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode));
    if (!fd) throw system_failure(errno, tmp.string());
    const auto fail = [&tmp](int err, const fs::path& named) {
        ::unlink(tmp.c_str());
        return system_failure(err, named.string());
    };
    try {
        write_all(fd.get(), text.data(), text.size(), tmp);
    } catch (const SystemFailure& e) {
        fd.reset();
        throw fail(e.error_number(), tmp);
    }
    if (options.sync_data && ::fsync(fd.get()) != 0) {
        // Saved first, because the close inside reset may overwrite errno.
        const int err = errno;
        fd.reset();
        throw fail(err, tmp);
    }
    // A second descriptor outlives the close, whose own failure (a late write error on some
    // file systems) must still keep the new text from replacing the file.
    UniqueFd kept(keep ? ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
    if (::close(fd.release()) != 0) throw fail(errno, tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw fail(errno, path);
    if (options.sync_folder) sync_folder_of(path);
    return kept;
}

}  // namespace

void replace_file(const fs::path& path, std::string_view text) {
    write_and_rename(path, text, false, ReplaceOptions{});
}

UniqueFd replace_file_keeping(const fs::path& path, std::string_view text, ReplaceOptions options) {
    return write_and_rename(path, text, true, options);
}

}  // namespace velkaro
