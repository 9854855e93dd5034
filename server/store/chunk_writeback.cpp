// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/chunk_writeback.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace velkaro {

namespace {

constexpr long XFS_MAGIC = 0x58465342;
constexpr long BTRFS_MAGIC = 0x9123683e;

std::int64_t read_number(const char* path) {
    std::ifstream in(path);
    std::int64_t value = 0;
    if (!(in >> value)) return 0;
    return value;
}

// Dirty bytes the kernel lets accumulate before its own background write-back starts: the
// setting in bytes, or its share of the memory (counted against all of it, a bound from above).
std::int64_t background_dirty_bytes() {
    const std::int64_t bytes = read_number("/proc/sys/vm/dirty_background_bytes");
    if (bytes > 0) return bytes;
    std::int64_t ratio = read_number("/proc/sys/vm/dirty_background_ratio");
    if (ratio <= 0) ratio = 10;
    const std::int64_t memory =
        static_cast<std::int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
    return memory / 100 * ratio;
}

}  // namespace

bool shares_extents(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    const long type = static_cast<long>(fs.f_type);
    return type == XFS_MAGIC || type == BTRFS_MAGIC;
}

bool write_back_on_arrival(bool extents_shared, std::int64_t total_chunks, std::int64_t file_size) {
    if (total_chunks <= 1) return false;
    static const std::int64_t dirty_limit = background_dirty_bytes();
    return extents_shared || file_size > dirty_limit;
}

}  // namespace velkaro
