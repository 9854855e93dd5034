#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/journal_text.h"
#include "common/json_file.h"

namespace velkaro {

// The client's journal of uploads, keyed by upload ID, in one JSON file. Changes land in memory at
// once; the file follows at most every WRITE_INTERVAL, at each file's start (a record set to
// "preparado") and at each file's end (a record set to "concluido"), which is on disk before the
// update returns. Each write takes an advisory lock on the file, re-reads it unless it is still the
// file this object wrote last, applies the changes not yet written and writes the whole file back,
// so two programs sharing one journal keep each other's records. Changes still in memory when the
// object goes are written then.
class ClientStateManager {
  public:
    // Shortest time between two writes of the file made for changes in the middle of a file.
    static constexpr std::chrono::milliseconds WRITE_INTERVAL{250};

    explicit ClientStateManager(std::filesystem::path state_file);
    ~ClientStateManager();
    ClientStateManager(const ClientStateManager&) = delete;
    ClientStateManager& operator=(const ClientStateManager&) = delete;

    std::optional<Json> get_upload(const std::string& upload_id);
    void set_upload(const std::string& upload_id, const Json& payload);
    // Sets each member in the order given: existing members keep their place, new ones go last.
    void update_upload(const std::string& upload_id,
                       const std::vector<std::pair<std::string, Json>>& members);
    void remove_upload(const std::string& upload_id);
    // Writes the changes not yet in the file, if any.
    void flush();
    // What happened to the journal file that its user should be told (a damaged file kept
    // aside), oldest first; each is handed out once.
    std::vector<std::string> take_notices();
    // How many times this object has written the file.
    std::uint64_t writes() const { return writes_.load(); }

    const std::filesystem::path& state_file() const { return state_file_; }
    Json snapshot();

  private:
    // One change: the record it touches and what it does to the "uploads" object.
    struct Change {
        std::string upload_id;
        std::function<void(Json& uploads)> apply;
    };

    // What identifies one version of the journal file: a rewrite by anyone gives a new inode
    // or, written in place, a new change time.
    struct FileStamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t mtime_s = 0;
        std::int64_t mtime_ns = 0;
        std::int64_t ctime_s = 0;
        std::int64_t ctime_ns = 0;
        bool operator==(const FileStamp&) const = default;
    };

    // The journal file this object wrote last, kept open so that no other file can take its
    // inode number while its stamp is known here.
    struct WrittenFile {
        int fd = -1;
        FileStamp stamp;
        WrittenFile() = default;
        WrittenFile(const WrittenFile&) = delete;
        WrittenFile& operator=(const WrittenFile&) = delete;
        ~WrittenFile() { forget(); }
        void forget();
    };

    enum class Write { when_due, now, durable };

    // Applies `change` here and, as `how` asks, to the file as it is now; a change that could
    // not be written stays queued and goes out with the next write.
    void commit(Change change, Write how);
    // Writes every change made up to `generation` unless a write since has done it (durably,
    // if `durable`). Called with `write_lock_` held.
    void write_through(std::uint64_t generation, bool durable);
    // Applies `change` to `data_` and brings `text_` along.
    void apply_here(const Change& change);
    // True when the file is still the one this object wrote last, so `data_` holds its content
    // and need not be read again.
    bool file_is_ours() const;
    // Keeps `fd`, open on the file just written, with its stamp; on any doubt, keeps nothing.
    void note_written(int fd);

    std::filesystem::path state_file_;
    // Guards what follows down to `notices_`: the journal in memory.
    std::mutex lock_;
    Json data_;
    std::vector<Change> unsaved_;
    // The file's text, following `data_`.
    JournalText text_;
    // Changes made so far, and the last write's start.
    std::uint64_t generation_ = 0;
    std::chrono::steady_clock::time_point last_write_{};
    std::vector<std::string> notices_;

    // Held for a whole write, so one writer at a time; updates made meanwhile only wait for
    // `lock_`, and the next write takes them all at once.
    std::mutex write_lock_;
    WrittenFile written_;
    std::uint64_t written_generation_ = 0;
    std::uint64_t durable_generation_ = 0;
    std::atomic<std::uint64_t> writes_{0};
};

}  // namespace velkaro
