#include "server/store/chunk_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>

#include "common/sha256.h"
#include "server/store/folder_handle.h"
#include "server/store/folder_sync.h"
#include "server/store/hidden_names.h"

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

void save_durably(const FolderHandle& dir, const std::string& name, std::string_view text,
                  FolderSyncs* syncs) {
    static std::atomic<unsigned long> counter{0};
    const std::string tmp = name + hidden::TEMP_FILE_TAG + std::to_string(::getpid()) + "." +
                            std::to_string(counter.fetch_add(1));
    // The name is predictable: whatever stands there already (a link planted by someone who can
    // write in the folder, or a leftover) is taken away, never written through.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL;
    UniqueFd fd = dir.open_file(tmp, flags);
    if (!fd && errno == EEXIST && dir.unlink(tmp)) fd = dir.open_file(tmp, flags);
    if (!fd) throw system_failure(errno, (dir / tmp).string());
    try {
        write_all(fd.get(), text.data(), text.size(), dir / tmp);
        sync_file(fd.get(), dir / tmp);
        fd.close_checked(dir / tmp);
        dir.rename(tmp, dir, name);
    } catch (...) {
        dir.unlink(tmp);
        throw;
    }
    if (syncs) syncs->sync(dir);
}

namespace {

std::optional<std::string> read_whole(UniqueFd fd, const fs::path& path) {
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        if (errno == ELOOP) throw LinkRefusal(path);
        throw system_failure(errno, path.string());
    }
    std::string text;
    char block[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw system_failure(errno, path.string());
        if (n == 0) return text;
        text.append(block, static_cast<size_t>(n));
    }
}

}  // namespace

std::optional<std::string> read_small_file(const FolderHandle& dir, const std::string& name) {
    return read_whole(dir.open_file(name, O_RDONLY), dir / name);
}

std::optional<std::string> read_small_file(const fs::path& path) {
    return read_whole(UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), path);
}

bool is_blank_text(std::string_view text) {
    return text.find_first_not_of('\0') == std::string_view::npos;
}

nlohmann::ordered_json parse_json_text(const std::string& text,
                                       const nlohmann::ordered_json& fallback) {
    // Bytes that are not UTF-8 inside strings are refused by the parser too: a damaged file
    // always falls back.
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    return parsed.is_discarded() ? fallback : parsed;
}

namespace {

constexpr const char* PROOF_ATTRIBUTE = "user.velkaro.prova";
// Bytes read at each end of a chunk for its proof: enough to tell a zero-filled or foreign file,
// little enough to read for every chunk of a large upload.
constexpr off_t PROOF_SPAN = 16 * 1024;

// "{size} {sha256 of the first and last PROOF_SPAN bytes}"; nothing when the file cannot be read.
std::optional<std::string> chunk_proof(int fd, off_t size) {
    Sha256 digest;
    char block[PROOF_SPAN];
    const auto take = [&](off_t from, off_t length) {
        off_t done = 0;
        while (done < length) {
            const ssize_t n = ::pread(fd, block, static_cast<size_t>(length - done), from + done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            digest.update(block, static_cast<size_t>(n));
            done += n;
        }
        return true;
    };
    const off_t head = std::min(size, PROOF_SPAN);
    if (!take(0, head)) return std::nullopt;
    const off_t tail_from = std::max(head, size - PROOF_SPAN);
    if (!take(tail_from, size - tail_from)) return std::nullopt;
    return std::to_string(size) + " " + digest.hex_digest();
}

}  // namespace

bool keep_chunk_proof(int fd, const fs::path& path, struct stat* kept) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw system_failure(errno, path.string());
    if (kept) *kept = st;
    const auto proof = chunk_proof(fd, st.st_size);
    if (!proof) throw system_failure(EIO, path.string());
    if (::fsetxattr(fd, PROOF_ATTRIBUTE, proof->data(), proof->size(), 0) == 0) return true;
    if (errno == ENOTSUP || errno == EPERM || errno == ENOSPC || errno == EDQUOT || errno == E2BIG)
        return false;
    throw system_failure(errno, path.string());
}

namespace {

ChunkCheck check_open_chunk(const UniqueFd& fd, bool may_be_empty) {
    if (!fd) return errno == ENOENT ? ChunkCheck::broken : ChunkCheck::unproven;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return ChunkCheck::unproven;
    char kept[128];
    const ssize_t n = ::fgetxattr(fd.get(), PROOF_ATTRIBUTE, kept, sizeof kept);
    if (n < 0) {
        // No proof (a file system without extended attributes): its size alone tells.
        return st.st_size == 0 && !may_be_empty ? ChunkCheck::broken : ChunkCheck::unproven;
    }
    const auto now = chunk_proof(fd.get(), st.st_size);
    if (!now) return ChunkCheck::broken;
    return std::string_view(kept, static_cast<size_t>(n)) == *now ? ChunkCheck::whole
                                                                  : ChunkCheck::broken;
}

}  // namespace

ChunkCheck check_chunk(const fs::path& path, bool may_be_empty) {
    return check_open_chunk(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), may_be_empty);
}

ChunkCheck check_chunk(const FolderHandle& dir, const std::string& name, bool may_be_empty) {
    return check_open_chunk(dir.open_file(name, O_RDONLY), may_be_empty);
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
