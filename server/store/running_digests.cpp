/*
 * Keeps a resumable SHA-256 for each upload key, so that chunks arriving in order are hashed as
 * they come. A caller takes its own copy from continue_with, can feed it without holding the
 * table's lock, and hands it back through store; chunk_replaced and forget drop state that no
 * longer holds. One mutex guards the map and the use counter, whose rising values decide which
 * entry is evicted.
 */
#include "server/store/running_digests.h"

#include <algorithm>

namespace velkaro {

namespace {

std::uint64_t mix(std::uint64_t x) {
    // splitmix64's finaliser: every input bit reaches every output bit.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Whole nanoseconds, so times within one second stay distinct: 2 s and 5 ns give 2000000005.
std::uint64_t ns(const struct timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ULL +
           static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

std::uint64_t fold_chunk_identity(std::uint64_t stamp, std::int64_t index, const struct stat& st) {
    // The change time moves with every write, truncation or replacement of the file, and the
    // kernel makes it fine-grained once someone has looked at it (as the stamp's own stat does).
    const std::uint64_t fields[] = {static_cast<std::uint64_t>(index),
                                    static_cast<std::uint64_t>(st.st_dev),
                                    static_cast<std::uint64_t>(st.st_ino),
                                    static_cast<std::uint64_t>(st.st_mode),
                                    static_cast<std::uint64_t>(st.st_size),
                                    ns(st.st_mtim),
                                    ns(st.st_ctim)};
    // Each step builds on the stamp so far, so order counts: chunks must be folded 0, 1, 2 and so
    // on to reach the same value again.
    for (std::uint64_t f : fields) stamp = mix(stamp ^ mix(f));
    return stamp;
}

// The unique_ptr member makes the struct move-only, so the hasher is cloned here by hand. digest
// must not be null.
RunningDigest RunningDigest::copy() const {
    RunningDigest out;
    out.digest = std::make_unique<Sha256>(*digest);
    out.next = next;
    out.bytes = bytes;
    out.stamp = stamp;
    return out;
}

std::optional<RunningDigest> RunningDigests::continue_with(const std::string& key,
                                                           std::int64_t index) {
    if (index == 0) {
        RunningDigest fresh;
        fresh.digest = std::make_unique<Sha256>();
        return fresh;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(key);
    // An entry with next at 3 serves chunk 3 alone: chunk 2 is already in the hash and chunk 4
    // would leave a gap.
    if (it == entries_.end() || it->second.state.next != index) return std::nullopt;
    it->second.last_use = ++clock_;
    return it->second.state.copy();
}

void RunningDigests::store(const std::string& key, RunningDigest state) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        // Only a new key makes room; an update evicts nothing. The capacity_ test also keeps an
        // empty map from reaching erase with its end iterator.
        if (entries_.size() >= capacity_ && capacity_ > 0) {
            const auto oldest = std::min_element(
                entries_.begin(), entries_.end(),
                [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
            entries_.erase(oldest);
        }
        if (capacity_ == 0) return;
        it = entries_.emplace(key, Entry{}).first;
    }
    it->second.state = std::move(state);
    it->second.last_use = ++clock_;
}

void RunningDigests::chunk_replaced(const std::string& key, std::int64_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(key);
    // With next at 3, replacing chunk 2 spoils the digest, while chunk 3 has not been hashed yet.
    if (it != entries_.end() && index < it->second.state.next) entries_.erase(it);
}

std::optional<RunningDigest> RunningDigests::find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    it->second.last_use = ++clock_;
    return it->second.state.copy();
}

void RunningDigests::forget(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(key);
}

size_t RunningDigests::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace velkaro
