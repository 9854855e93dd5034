#pragma once

// The files of an upload in progress: chunk names, whole writes, copies, renames and syncs.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "common/unique_fd.h"

namespace velkaro {

// Chunk files are read in blocks of this size when they are not copied inside the kernel.
inline constexpr size_t COPY_BLOCK_SIZE = 1024 * 1024;

// "{index}.part", the number zero-padded to 8 digits (more digits are written in full).
std::string chunk_file_name(std::int64_t index);

void write_all(int fd, const char* data, size_t size, const std::filesystem::path& path);

// The open file's data and size on disk.
void sync_file(int fd, const std::filesystem::path& path);
// The folder's entries (names just made, linked or removed) on disk.
void sync_folder(const std::filesystem::path& dir);
// Starts writing a range of the file back to disk now, without waiting for it, so that a later
// sync_file finds little left to do (length 0: to the end of the file).
void start_writeback(int fd, off_t offset, off_t length);
void rename_or_throw(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads the rest of `in` in blocks of COPY_BLOCK_SIZE (allocated on first use), passing each to
// `use(data, size)`.
template <typename Use>
void read_blocks(int in, const std::filesystem::path& in_path, std::unique_ptr<char[]>& block,
                 Use use) {
    if (!block) block.reset(new char[COPY_BLOCK_SIZE]);
    for (;;) {
        const ssize_t n = ::read(in, block.get(), COPY_BLOCK_SIZE);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw system_failure(errno, in_path.string());
        }
        if (n == 0) return;
        use(block.get(), static_cast<size_t>(n));
    }
}

// Copies the rest of `in` to `out` at its position: inside the kernel where the file systems
// allow it (no pass through this process's memory), through `block` otherwise. Returns the
// number of bytes copied.
std::int64_t copy_file_data(int in, const std::filesystem::path& in_path, int out,
                            const std::filesystem::path& out_path, std::unique_ptr<char[]>& block);

}  // namespace velkaro
