#pragma once

// The files of an upload in progress: chunk names, whole writes, copies, renames and syncs.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/failure.h"
#include "common/unique_fd.h"

namespace velkaro {

// Chunk files are read in blocks of this size when they are not copied inside the kernel.
inline constexpr size_t COPY_BLOCK_SIZE = 1024 * 1024;

// "{index}.part", the number zero-padded to 8 digits (more digits are written in full).
std::string chunk_file_name(std::int64_t index);

// The open file's data and size on disk.
void sync_file(int fd, const std::filesystem::path& path);
// The folder's entries (names just made, linked or removed) on disk.
void sync_folder(const std::filesystem::path& dir);
// Starts writing a range of the file back to disk now, without waiting for it, so that a later
// sync_file finds little left to do (length 0: to the end of the file).
void start_writeback(int fd, off_t offset, off_t length);

class FolderSyncs;

class FolderHandle;
// Writes `text` under a private name beside `name` in `dir` ("{name}.tmp.{pid}.{n}"), every step
// relative to the folder held open and never through a link, puts its data on disk, renames it
// over `name`, and returns once the folder holds the new name on disk (a sync of `syncs`, shared
// with whoever needs one at the same moment). A reader sees the old file or the new one; after a
// power cut, the new one or none. Without `syncs` the folder is not synced: after a cut the name
// holds the new file whole, or the old one, or nothing.
void save_durably(const FolderHandle& dir, const std::string& name, std::string_view text,
                  FolderSyncs* syncs);

// The whole of a small file `name` in `dir` (never through a link); nothing when it is not there.
// Fails with the system's text when it cannot be read.
std::optional<std::string> read_small_file(const FolderHandle& dir, const std::string& name);
// The same by path (its last step never followed).
std::optional<std::string> read_small_file(const std::filesystem::path& path);
// Empty, or nothing but zero bytes: what a power cut leaves of a small file written shortly
// before it.
bool is_blank_text(std::string_view text);
// The JSON in `text`, or `fallback` when it is not JSON.
nlohmann::ordered_json parse_json_text(const std::string& text,
                                       const nlohmann::ordered_json& fallback);

// What proves a chunk file whole: its size and a digest of its first and last bytes, kept with
// the file (an extended attribute) when it is written and checked before the server vouches for
// it. A power cut can leave a chunk's name on disk without its data (empty, cut short or
// zero-filled).
enum class ChunkCheck { whole, broken, unproven };
// Keeps the proof of the file open at `fd` as it is now; false where the file system keeps no
// extended attributes (the chunk is then checked by size only).
// `kept`, when given, receives the file's status as the proof saw it.
bool keep_chunk_proof(int fd, const std::filesystem::path& path, struct stat* kept = nullptr);
// `may_be_empty`: the upload is of an empty file (every other chunk holds a byte at least).
ChunkCheck check_chunk(const std::filesystem::path& path, bool may_be_empty);
// The same for `name` in a folder held open (never through a link).
ChunkCheck check_chunk(const FolderHandle& dir, const std::string& name, bool may_be_empty);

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
