#pragma once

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

// The client's journal of uploads, keyed by upload ID, in one JSON file. Each update takes an
// advisory lock on the file, re-reads it unless it is still the file this object wrote last,
// applies the change and writes the whole file back, so two programs sharing one journal keep
// each other's records.
class ClientStateManager {
  public:
    explicit ClientStateManager(std::filesystem::path state_file);

    std::optional<Json> get_upload(const std::string& upload_id);
    void set_upload(const std::string& upload_id, const Json& payload);
    // Sets each member in the order given: existing members keep their place, new ones go last.
    void update_upload(const std::string& upload_id,
                       const std::vector<std::pair<std::string, Json>>& members);
    void remove_upload(const std::string& upload_id);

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

    // Applies `change` here and to the file as it is now, under both locks; a change that could
    // not be written stays queued and goes out with the next update.
    void commit(Change change);
    // Applies `change` to `data_` and brings `text_` along.
    void apply_here(const Change& change);
    // True when the file is still the one this object wrote last, so `data_` holds its content
    // and need not be read again.
    bool file_is_ours() const;
    // Keeps `fd`, open on the file just written, with its stamp; on any doubt, keeps nothing.
    void note_written(int fd);

    std::filesystem::path state_file_;
    std::mutex lock_;
    Json data_;
    std::vector<Change> unsaved_;
    WrittenFile written_;
    // The file's text, following `data_`.
    JournalText text_;
};

}  // namespace velkaro
