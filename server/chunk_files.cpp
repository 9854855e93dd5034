/*
 * Moves an upload's bytes between its numbered chunk files and the final file, in both directions.
 * Appending copies the next chunk at the final file's current position, records its size and then
 * removes the chunk file; undoing walks the recorded sizes backwards and cuts each chunk off the
 * tail again. Those sizes tie the two directions together: their count gives a chunk's number and
 * their total its offset, so chunks are numbered from 0 without gaps. Copies try copy_file_range
 * first and fall back to a memory block.
 */
#include "server/chunk_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace velkaro {

namespace fs = std::filesystem;

namespace {

// How much one in-kernel copy call may move; it stops early at the end of the file.
constexpr size_t COPY_RANGE_SIZE = 1u << 30;

bool cannot_copy_in_kernel(int err) { return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL; }

}  // namespace

// Index 7 gives "00000007.part"; the buffer has room for any 64-bit number.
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
        // A write may take fewer bytes than asked, so the loop goes on from the first byte not yet
        // written.
        data += n;
        size -= static_cast<size_t>(n);
    }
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
            // The fallback is taken only before any byte has moved; a later error of the same kind
            // is thrown.
            if (written == 0 && cannot_copy_in_kernel(errno)) break;
            // One errno covers both files: no space, quota and file size limit concern the target,
            // the rest is reported against the source.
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

// Sizes 5, 5, 3 become the runs (5, 2) and (3, 1), with total 13 and count 3.
void ChunkSizes::push(std::int64_t size) {
    if (!runs_.empty() && runs_.back().first == size)
        ++runs_.back().second;
    else
        runs_.emplace_back(size, 1);
    total_ += size;
    ++count_;
}

// Needs at least one recorded size: back() on an empty vector is undefined.
std::int64_t ChunkSizes::pop() {
    const std::int64_t size = runs_.back().first;
    if (--runs_.back().second == 0) runs_.pop_back();
    total_ -= size;
    --count_;
    return size;
}

ChunkAssembly::ChunkAssembly(fs::path dir, fs::path final_path, int out)
    : dir_(std::move(dir)), path_(std::move(final_path)), out_(out) {}

struct stat ChunkAssembly::append_next() {
    const fs::path part = dir_ / chunk_file_name(sizes_.count());
    UniqueFd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) throw system_failure(errno, part.string());
    const std::int64_t size = copy_file_data(in.get(), part, out_, path_, block_);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw system_failure(errno, part.string());
    // Counted only once copied and examined, so a failure above leaves the chunk file in place and
    // unrecorded.
    sizes_.push(size);
    ::unlink(part.c_str());
    return st;
}

void ChunkAssembly::put_chunks_back() {
    if (sizes_.count() == 0) return;
    // The final file may be open for writing only.
    UniqueFd source(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) throw system_failure(errno, path_.string());
    while (sizes_.count() > 0) {
        const fs::path part = dir_ / chunk_file_name(sizes_.count() - 1);
        std::int64_t left = sizes_.pop();
        // With the size popped, the total is where this chunk starts: for 5, 5, 3 the last one is
        // read from offset 10.
        off_t from = static_cast<off_t>(sizes_.total());
        const fs::path temp = part.string() + ".uploading";
        UniqueFd chunk(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!chunk) throw system_failure(errno, temp.string());
        bool in_kernel = true;
        while (left > 0) {
            ssize_t n = -1;
            if (in_kernel) {
                // The kernel advances `from` itself, so a switch to pread resumes at the right
                // byte.
                n = ::copy_file_range(source.get(), &from, chunk.get(), nullptr,
                                      static_cast<size_t>(left), 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && cannot_copy_in_kernel(errno)) {
                    in_kernel = false;
                    continue;
                }
            } else {
                if (!block_) block_.reset(new char[COPY_BLOCK_SIZE]);
                n = ::pread(source.get(), block_.get(),
                            static_cast<size_t>(std::min<std::int64_t>(left, COPY_BLOCK_SIZE)),
                            from);
                if (n < 0 && errno == EINTR) continue;
                if (n > 0) {
                    write_all(chunk.get(), block_.get(), static_cast<size_t>(n), temp);
                    from += n;
                }
            }
            if (n < 0) throw system_failure(errno, temp.string());
            if (n == 0) throw Failure("fim inesperado de " + path_.string());
            left -= n;
        }
        chunk.close_checked(temp);
        rename_or_throw(temp, part);
        // Cut only after the rename: until the chunk has its name back, its bytes stay in the
        // final file.
        if (::ftruncate(out_, static_cast<off_t>(sizes_.total())) != 0) throw system_failure(errno, path_.string());
    }
}

}  // namespace velkaro
