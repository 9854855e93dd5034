// SPDX-License-Identifier: GPL-3.0-or-later
#include "s3/multipart_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "common/sha256.h"
#include "common/unique_fd.h"

namespace velkaro::s3 {

namespace fs = std::filesystem;

namespace {

// Turns a list of files into one object without joining them on disk first. write_object measures
// the files into segments with running offsets; worker threads then claim part numbers from a
// shared counter and stream each part through a RangeReader, while the calling thread hashes the
// same files in order. They share a stop flag, which makes the others quit early, the first
// failure, and one ETag slot per part. After the join, the upload is completed only if nothing
// failed and the caller did not refuse the digest; otherwise it is aborted.
struct Segment {
    fs::path path;
    std::uint64_t size = 0;
    std::uint64_t start = 0;  // offset of its first byte in the object
    int folder = -1;          // see WriteOptions::folder

    UniqueFd open() const {
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
        return UniqueFd(folder >= 0 ? ::openat(folder, path.filename().c_str(), flags)
                                    : ::open(path.c_str(), flags));
    }
};

// Reads bytes [from, from + length) of the object from the files that hold them.
class RangeReader {
  public:
    RangeReader(const std::vector<Segment>& segments, std::uint64_t from)
        : segments_(segments), at_(from) {}

    // Returns at most size bytes and moves the position on by what it got. A read ends where the
    // current file ends, so a short count is normal: with files of 10 and 20 bytes, asking for 16
    // at position 6 gives 4 bytes, and the next call starts at offset 0 of the second file.
    size_t read(char* buffer, size_t size) {
        while (true) {
            const Segment* seg = segment_at(at_);
            if (!seg) throw Failure("o arquivo terminou antes do esperado");
            // The descriptor is kept between calls and replaced only when the position enters
            // another segment. Comparing addresses works because the vector no longer changes once
            // readers exist.
            if (!fd_ || seg != open_) {
                fd_ = seg->open();
                if (!fd_) throw system_failure(errno, seg->path.string());
                open_ = seg;
            }
            const std::uint64_t offset = at_ - seg->start;
            const size_t want =
                static_cast<size_t>(std::min<std::uint64_t>(size, seg->size - offset));
            const ssize_t n = ::pread(fd_.get(), buffer, want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw system_failure(errno, seg->path.string());
            if (n == 0)
                throw Failure(seg->path.string() + ": o arquivo ficou menor durante o envio");
            at_ += static_cast<std::uint64_t>(n);
            return static_cast<size_t>(n);
        }
    }

  private:
    // Binary search finds the last segment that starts at or before the position, then the loop
    // steps past any that end there. With sizes 10, 0 and 20 the starts are 0, 10 and 10, so
    // position 10 lands in the third; null means the position is past the last byte.
    const Segment* segment_at(std::uint64_t at) const {
        auto it = std::upper_bound(segments_.begin(), segments_.end(), at,
                                   [](std::uint64_t v, const Segment& s) { return v < s.start; });
        if (it == segments_.begin()) return nullptr;
        --it;
        while (it != segments_.end() && at >= it->start + it->size) ++it;
        return it == segments_.end() ? nullptr : &*it;
    }

    const std::vector<Segment>& segments_;
    std::uint64_t at_;
    UniqueFd fd_;
    const Segment* open_ = nullptr;
};

// SHA-256 of the files in order, with the size found while reading; fails when a file changed
// size since it was measured.
Written hash_files(const std::vector<Segment>& segments, const std::atomic<bool>& stop) {
    Sha256 digest;
    std::vector<char> buffer(SHA256_BLOCK_SIZE);
    std::uint64_t total = 0;
    for (const Segment& seg : segments) {
        UniqueFd fd = seg.open();
        if (!fd) throw system_failure(errno, seg.path.string());
        std::uint64_t read_here = 0;
        for (;;) {
            // Checked at each block, so a failed worker does not have to wait for the whole input
            // to be hashed.
            if (stop.load()) throw Failure("interrompido");
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw system_failure(errno, seg.path.string());
            if (n == 0) break;
            digest.update(buffer.data(), static_cast<size_t>(n));
            read_here += static_cast<std::uint64_t>(n);
        }
        // Growth is caught here as well; the part readers stop at the measured size and would not
        // notice it.
        if (read_here != seg.size)
            throw Failure(seg.path.string() + ": o arquivo mudou de tamanho durante o envio");
        total += read_here;
    }
    return Written{total, digest.hex_digest()};
}

// The first failure of several threads, kept for the caller.
class FirstFailure {
  public:
    void set(std::exception_ptr failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = failure;
    }
    std::exception_ptr get() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

  private:
    std::mutex mutex_;
    std::exception_ptr failure_;
};

}  // namespace

std::uint64_t part_size_for(std::uint64_t size, std::uint64_t wanted) {
    std::uint64_t part = std::max(wanted, MIN_PART_SIZE);
    // Rounded up, then up again to a whole MiB. For 200,000,000,000 bytes and 16 MiB wanted,
    // 20,000,000 bytes per part are needed, which becomes 20 MiB and gives 9,537 parts.
    const std::uint64_t needed = (size + MAX_PARTS - 1) / MAX_PARTS;
    if (needed > part) {
        const std::uint64_t mib = 1ull << 20;
        part = (needed + mib - 1) / mib * mib;
    }
    return part;
}

Written write_object(const Settings& settings, const std::string& bucket, const std::string& key,
                     const std::vector<fs::path>& files, const WriteOptions& options,
                     const StartedUpload& started, const AcceptWritten& accept) {
    std::vector<Segment> segments;
    std::uint64_t total = 0;
    for (const fs::path& path : files) {
        Segment segment{path, 0, total, options.folder};
        // Measured through the same open() that later reads the file, so a link or an unreadable
        // file fails here, before any upload exists at the store.
        const UniqueFd fd = segment.open();
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) throw system_failure(errno, path.string());
        segment.size = static_cast<std::uint64_t>(st.st_size);
        segments.push_back(segment);
        total += static_cast<std::uint64_t>(st.st_size);
    }
    const std::uint64_t part_size = part_size_for(total, options.part_size);
    // An empty file is one empty part.
    const std::uint64_t parts = std::max<std::uint64_t>(1, (total + part_size - 1) / part_size);

    // Used by the calling thread alone, to start and to complete the upload; the workers make
    // their own clients.
    Client control(settings);
    const std::string upload_id = control.create_multipart_upload(bucket, key, options.upload_tag);
    std::atomic<bool> stop{false};
    const auto abort_upload = [&] {
        stop = true;
        try {
            // A fresh connection: the one in use may be what failed.
            Client fresh(settings);
            fresh.abort_multipart_upload(bucket, key, upload_id);
        } catch (...) {
            // Left for the caller's record: the next start or finalisation aborts it.
        }
    };
    try {
        if (started) started(upload_id);
    } catch (...) {
        abort_upload();
        throw;
    }

    // Sized before the threads start and never resized, so each worker can write its own slot
    // without a lock; the slots are read only after the join.
    std::vector<std::string> etags(parts);
    std::atomic<std::uint64_t> next_part{0};
    FirstFailure failure;
    std::optional<Written> hashed;

    const auto send_parts = [&] {
        try {
            // Made inside the try, so a client that cannot be set up counts as a failure of the
            // upload instead of escaping the thread, which would end the process.
            Client client(settings);
            client.set_stop_flag(&stop);
            for (;;) {
                if (stop.load()) return;
                // Taken in order, so the parts leave roughly as the file runs.
                const std::uint64_t index = next_part.fetch_add(1);
                if (index >= parts) return;
                const std::uint64_t from = index * part_size;
                // The last part takes what is left: 40 MiB in parts of 16 MiB go as 16, 16 and 8.
                const std::uint64_t length = std::min(part_size, total - from);
                RangeReader range(segments, from);
                const BodyReader reader = [&](char* buffer, size_t size) {
                    return range.read(buffer, size);
                };
                etags[index] = client.upload_part(bucket, key, upload_id,
                                                  static_cast<int>(index + 1), length, reader);
            }
        } catch (...) {
            // Recorded before the flag is raised: the hashing thread and the other workers fail as
            // interrupted once they see it, and must not get in first with that message.
            failure.set(std::current_exception());
            stop = true;
        }
    };
    // At least one worker even when parallel is zero or less, and no more than there are parts.
    const int threads = std::max(1, std::min<int>(options.parallel, static_cast<int>(parts)));
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(threads));
    // Nothing may leave this block by exception while threads are running, since destroying a
    // joinable std::thread terminates the process. This also covers a thread that could not be
    // started.
    try {
        for (int i = 0; i < threads; ++i) workers.emplace_back(send_parts);
        // The digest is taken here meanwhile, from the same files in order.
        hashed = hash_files(segments, stop);
    } catch (...) {
        failure.set(std::current_exception());
        stop = true;
    }
    // Joined before any abort, so no worker is still sending parts when the abort goes out.
    for (std::thread& worker : workers) worker.join();

    if (const auto first = failure.get()) {
        abort_upload();
        std::rethrow_exception(first);
    }
    if (hashed->size != total) {
        abort_upload();
        throw Failure("os arquivos mudaram de tamanho durante o envio");
    }
    try {
        if (accept) accept(*hashed);
        control.complete_multipart_upload(bucket, key, upload_id, etags);
    } catch (...) {
        abort_upload();
        throw;
    }
    return *hashed;
}

}  // namespace velkaro::s3
