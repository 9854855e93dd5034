#include "server/store/chunk_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace velkaro {

namespace fs = std::filesystem;

namespace {

// How much one in-kernel copy call may move; it stops early at the end of the file.
constexpr size_t COPY_RANGE_SIZE = 1u << 30;

bool cannot_copy_in_kernel(int err) {
    return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL;
}

}  // namespace

std::string chunk_file_name(std::int64_t index) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08lld.part", static_cast<long long>(index));
    return buf;
}

void write_all(int fd, const char* data, size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw system_failure(errno, path.string());
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void sync_file(int fd, const fs::path& path) {
    if (::fsync(fd) != 0) throw system_failure(errno, path.string());
}

void sync_folder(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw system_failure(errno, dir.string());
    sync_file(fd.get(), dir);
}

void start_writeback(int fd, off_t offset, off_t length) {
    // Advice only: a file system without it writes back later, at the sync.
    ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

void rename_or_throw(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw system_failure(errno, to.string());
}

std::int64_t copy_file_data(int in, const fs::path& in_path, int out, const fs::path& out_path,
                            std::unique_ptr<char[]>& block) {
    std::int64_t written = 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, COPY_RANGE_SIZE, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (written == 0 && cannot_copy_in_kernel(errno)) break;
            const bool target_side = errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
            throw system_failure(errno, (target_side ? out_path : in_path).string());
        }
        if (n == 0) return written;
        written += n;
    }
    read_blocks(in, in_path, block, [&](const char* data, size_t size) {
        write_all(out, data, size, out_path);
        written += static_cast<std::int64_t>(size);
    });
    return written;
}

}  // namespace velkaro
