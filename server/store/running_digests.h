#pragma once

// The SHA-256 of an upload's chunks, fed while they arrive in order, so that a finalisation only
// hashes what was not fed then. The digest is only as good as the files it was fed from: each fed
// chunk leaves an identity (device, inode, size and times of its file) folded into one stamp, and
// a finalisation that finds another stamp on disk hashes every chunk again from its file (or, when
// a chunk changes while it is copied, the assembled file).

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/sha256.h"

namespace velkaro {

// One value for the identities of chunk files 0..n-1 in order: any change of a file's content,
// size, inode or change time gives another value.
std::uint64_t fold_chunk_identity(std::uint64_t stamp, std::int64_t index, const struct stat& st);

struct RunningDigest {
    std::unique_ptr<Sha256> digest;  // chunks 0..next-1, in order
    std::int64_t next = 0;           // chunks fed
    std::uint64_t bytes = 0;         // their total size
    std::uint64_t stamp = 0;         // fold_chunk_identity over their files

    RunningDigest copy() const;
};

// The running digests of the uploads in progress, keyed by chunk folder. Each upload's entry is
// only read or written under that upload's lock; the table has its own. At most `capacity`
// entries are kept, the least recently used going first, so uploads abandoned forever cost a
// bounded amount of memory (a dropped entry only means a finalisation that hashes everything).
class RunningDigests {
  public:
    static constexpr size_t DEFAULT_CAPACITY = 256;
    explicit RunningDigests(size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity) {}

    // Where chunk `index` can be fed from (a copy, the entry stays until a store): the entry when
    // that chunk is the next in order, a fresh state for chunk 0 (which starts the chain again),
    // nothing otherwise.
    std::optional<RunningDigest> continue_with(const std::string& key, std::int64_t index);
    // A chunk was fed and stored: its state becomes the entry.
    void store(const std::string& key, RunningDigest state);
    // A chunk was stored without being fed: an entry that had fed that chunk is worthless now.
    void chunk_replaced(const std::string& key, std::int64_t index);
    // A copy of the entry.
    std::optional<RunningDigest> find(const std::string& key);
    void forget(const std::string& key);
    size_t size() const;

  private:
    struct Entry {
        RunningDigest state;
        std::uint64_t last_use = 0;
    };

    const size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t clock_ = 0;
};

}  // namespace velkaro
