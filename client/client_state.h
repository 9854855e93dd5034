#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/journal_text.h"
#include "common/json_file.h"
#include "common/unique_fd.h"

namespace velkaro {

// The client's journal of uploads, keyed by upload ID. At rest it is one JSON file. While a run
// goes on, changes are appended as lines to a side file ("{file}.changes"), so each costs the
// same whatever the history's size; the JSON file is rewritten whole, with the changes folded in
// and the side file removed, by flush() (at every run's end and when the object goes) and when
// the side file has grown past the JSON file's size. Changes land in memory at once; they reach
// the side file at most every WRITE_INTERVAL, at each file's start (a record set to "preparado")
// and at each file's end (a record set to "concluido"), which is on disk before the update
// returns. Every write takes an advisory lock, and reads the files again unless they are still
// the ones this object wrote last, so two programs sharing one journal keep each other's
// records. A reader takes the JSON file and then the side file's whole lines in order; a line cut
// short by a killed writer is skipped, and reading a line twice changes nothing.
class ClientStateManager {
  public:
    // Shortest time between two writes of the file made for changes in the middle of a file.
    static constexpr std::chrono::milliseconds WRITE_INTERVAL{250};
    // Size the side file may reach, whatever the JSON file's, before it is folded in.
    static constexpr std::uint64_t COMPACT_FLOOR = 256 * 1024;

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
    // Writes the JSON file whole with every change made here folded in, unless nothing changed
    // since the last time.
    void flush();
    // What happened to the journal file that its user should be told (a damaged file kept
    // aside), oldest first; each is handed out once.
    std::vector<std::string> take_notices();
    // How many times this object has written the journal (an append or a whole file).
    std::uint64_t writes() const { return writes_.load(); }

    const std::filesystem::path& state_file() const { return state_file_; }
    Json snapshot();

  private:
    // One change to the "uploads" object: what it does to one record. It is also a line of the
    // side file; applying it twice in a row leaves what applying it once does.
    struct Change {
        enum class Kind { update, replace, remove };
        std::string upload_id;
        Kind kind = Kind::update;
        // The members to set (update) or the whole record (replace), in order.
        Json value;
        void apply(Json& uploads) const;
        // Its line in the side file, with the line break.
        std::string line() const;
        // The change a line holds, or nothing for a line cut short or not one of ours.
        static std::optional<Change> parse(std::string_view line);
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

    // The journal file this object wrote or read last, kept open so that no other file can take its
    // inode number while its stamp is known here.
    struct WrittenFile {
        int fd = -1;
        FileStamp stamp;
        // No file was there when this object last looked, under the lock.
        bool absent = false;
        WrittenFile() = default;
        WrittenFile(const WrittenFile&) = delete;
        WrittenFile& operator=(const WrittenFile&) = delete;
        ~WrittenFile() { forget(); }
        void forget();
    };

    // The side file as this object left it after its last append: kept open (so its inode
    // number stays its own) with where it ended.
    struct ChangesFile {
        UniqueFd fd;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t end = 0;
        // Its name is on disk (the folder was synced after it was made).
        bool name_durable = false;
        // The last line is cut short: the next append starts on a line of its own.
        bool needs_line_break = false;
    };

    enum class Write { when_due, now, durable, whole };

    // Applies `change` here and, as `how` asks, to the file as it is now; a change that could
    // not be written stays queued and goes out with the next write.
    void commit(Change change, Write how);
    // Writes every change made up to `generation`, as `how` asks, unless a write since has done
    // it. Called with `write_lock_` held.
    void write_through(std::uint64_t generation, Write how);
    // Appends `lines` to the side file, durably if `durable`.
    void append_changes(const std::string& lines, bool durable);
    // True when the side file is still as this object left it (or absent, as it left it).
    bool changes_are_ours() const;
    // Applies `change` to `data_` and brings `text_` along.
    void apply_here(const Change& change);
    // True when the file is still the one this object wrote last, so `data_` holds its content
    // and need not be read again.
    bool file_is_ours() const;
    // Keeps `fd`, open on the file just written, with its stamp; on any doubt, keeps nothing.
    void note_written(int fd);
    // Notes the file as it is now (read just before, under the lock), or its absence.
    void note_found();

    std::filesystem::path state_file_;
    std::filesystem::path changes_file_;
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
    ChangesFile changes_;
    std::uint64_t written_generation_ = 0;
    std::uint64_t durable_generation_ = 0;
    std::uint64_t whole_generation_ = 0;
    std::atomic<std::uint64_t> writes_{0};
};

}  // namespace velkaro
