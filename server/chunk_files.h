#pragma once

// The files of an upload in progress: chunk names, whole writes and renames, and the assembly of
// the final file from the chunk files.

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
void rename_or_throw(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads the rest of `in` in blocks of COPY_BLOCK_SIZE (allocated on first use), passing each to
// `use(data, size)`.
template <typename Use>
void read_blocks(int in, const std::filesystem::path& in_path, std::unique_ptr<char[]>& block, Use use) {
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

// Sizes of consecutive chunks, kept as runs of equal sizes (every chunk but the last has the
// client's chunk size), so that any number of chunks costs a few bytes.
class ChunkSizes {
public:
    void push(std::int64_t size);
    std::int64_t pop();  // the last one
    std::int64_t count() const { return count_; }
    std::int64_t total() const { return total_; }

private:
    std::vector<std::pair<std::int64_t, std::int64_t>> runs_;  // (size, how many)
    std::int64_t total_ = 0;
    std::int64_t count_ = 0;
};

// The final file built from the chunk files of `dir` in order, each chunk file released (removed)
// as soon as its bytes are in the final file: the upload never takes its room twice, and the
// final file reuses the memory the chunks leave. put_chunks_back() undoes it, last chunk first,
// so that a finalisation that fails leaves the chunk folder as it found it.
class ChunkAssembly {
public:
    ChunkAssembly(std::filesystem::path dir, std::filesystem::path final_path, int out);

    // Appends the next chunk and releases its file; returns what that file was (looked at after
    // the copy, so a write that reached the copied bytes shows in it).
    struct stat append_next();
    std::int64_t chunks() const { return sizes_.count(); }
    std::int64_t size() const { return sizes_.total(); }

    // Gives every released chunk its file back, from the final file, which ends up empty.
    void put_chunks_back();

private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
    int out_;
    ChunkSizes sizes_;
    std::unique_ptr<char[]> block_;
};

}  // namespace velkaro
