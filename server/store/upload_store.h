// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The one owner of an upload's files: chunk folders and meta.json under temp/, the upload locks
// (held across every server that shares the base folder), running digests, finalisation and
// publication through a destination, the records of finished uploads, and the recovery of what a
// server that stopped in the middle of its work left. Routes read a request's fields, call the
// store and build the reply; the store reads the folders of the state it was built with at each
// call, never a copy.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_file.h"
#include "common/unique_fd.h"
#include "server/destination/destination.h"
#include "server/http/http_server.h"
#include "server/refusal.h"
#include "server/store/file_lock.h"
#include "server/store/folder_handle.h"
#include "server/store/folder_reaper.h"
#include "server/store/folder_sync.h"
#include "server/store/hidden_names.h"
#include "server/store/running_digests.h"
#include "server/store/upload_fields.h"
#include "server/store/upload_locks.h"
#include "server/store/upload_records.h"
#include "server/store/uploads_in_progress.h"

namespace velkaro {

class ServerState;

// What /upload_status tells. Named apart from the client's reading of the same reply: both are
// linked into one program, and two classes of one name there would break the one-definition rule.
struct StoredUploadStatus {
    Json meta;
    std::int64_t received_chunks = 0;
    std::vector<std::int64_t> chunk_indexes;
};

// The bytes of a chunk on their way to disk: always into a private file under temp/, so that a
// body however slow holds no upload lock. The private file is locked while it exists, so no other
// server's recovery takes it for a leftover. When the chunk is the next one of its upload's
// running digest, its bytes feed a copy of it on the way. Unless kept, the file is removed when
// the sink goes.
class ChunkSink : public http::FileSink {
  public:
    // `name` in the folder `temp`, open at `fd` (and locked through `lock`).
    ChunkSink(std::shared_ptr<const FolderHandle> temp, std::string name, UniqueFd fd,
              UniqueFd lock);
    ~ChunkSink() override;

    void write(const char* data, size_t size) override;
    void close() override;

    const std::filesystem::path& path() const { return path_; }
    const std::string& name() const { return name_; }
    const FolderHandle& folder() const { return *temp_; }
    void feed(RunningDigest state) { fed_ = std::move(state); }
    // The running digest with this chunk in it, once the chunk's file is `target` in `dir`.
    std::optional<RunningDigest> fed_state(const FolderHandle& dir, const std::string& target,
                                           std::int64_t index);
    void keep() { kept_ = true; }
    // Bytes beyond `bytes` are counted but not stored: a chunk larger than its upload allows is
    // refused once its body is read, without filling the disk first.
    void set_limit(std::uint64_t bytes) { limit_ = bytes; }
    std::uint64_t received() const { return written_; }
    std::uint64_t size() const { return written_; }
    // Starts the chunk's write-back as soon as it is complete (see chunk_writeback.h).
    void write_back_on_close() { write_back_ = true; }

  private:
    static constexpr size_t WRITE_BLOCK = 256 * 1024;
    static constexpr size_t DIRECT_WRITE = 32 * 1024;
    void flush();

    std::shared_ptr<const FolderHandle> temp_;
    std::string name_;
    std::filesystem::path path_;
    UniqueFd fd_;
    UniqueFd lock_;  // the same open file: its lock outlives the close that reports write errors
    std::string pending_;
    bool kept_ = false;
    std::optional<RunningDigest> fed_;
    std::uint64_t written_ = 0;
    std::optional<std::uint64_t> limit_;
    bool closed_ = false;
    bool write_back_ = false;
    struct stat file_ {};
};

class UploadStore {
  public:
    explicit UploadStore(ServerState& state);
    ~UploadStore();
    UploadStore(const UploadStore&) = delete;
    UploadStore& operator=(const UploadStore&) = delete;

    ServerState& state() const { return state_; }
    // Day folders under final/ unless another destination is set (before serving).
    void set_destination(std::unique_ptr<Destination> destination);
    Destination& destination() { return *destination_; }

    // One upload's lock: one request at a time, in this process (a wait without polling) and in
    // every process on every machine that shares the base folder (a lock file in {base}/.travas/).
    class Lease {
      public:
        Lease(UploadLocks::Hold local, FileLock file)
            : local_(std::move(local)), file_(std::move(file)) {}
        // While held: the upload is over, its lock file goes (whoever waits opens it anew).
        void remove_lock_file() { file_.remove_file(); }

      private:
        UploadLocks::Hold local_;  // declared first: let go last
        FileLock file_;
    };
    std::optional<Lease> lock(const std::string& upload_id, std::chrono::milliseconds limit);
    std::optional<Lease> try_lock(const std::string& upload_id);
    std::filesystem::path lock_path(const std::string& upload_id) const;

    // The base folder, temp/ and .travas/, each opened once (never through a symlink) and held:
    // every step of the store below them is taken relative to these. Opened again when the
    // state's base folder changed.
    struct Folders {
        std::shared_ptr<const FolderHandle> base, temp, locks;
        // Whether temp/'s file system shares extents on copy (for the chunks' write-back).
        bool temp_shares_extents = false;
    };
    Folders folders();

    // Before serving: the base folder can be shared (its file system takes locks), then whatever a
    // server that stopped mid-work left and no live server holds is cleared or finished.
    void open();

    // A chunk's private file; `params` when the fields came before the file part (the running
    // digest may then be fed on the way).
    std::unique_ptr<ChunkSink> open_chunk(const ChunkParams* params);
    // Gives a received chunk its place (meta.json written by the first, checked by the others).
    // Refusals: 409 (other meta), 503 (lock not had in time).
    void store_chunk(const ChunkParams& params, ChunkSink& sink);
    // Refusal 404 when the upload has no chunk folder or meta.json.
    StoredUploadStatus status(const std::string& upload_id);
    // The finished upload while its file is still there with its size.
    std::optional<FinishedUpload> result(const std::string& upload_id);
    // Assembles, checks and publishes; the upload's record. Refusals as the protocol gives them
    // (404, 400, 500, 503, 507); failures that are not the store's are left to the caller.
    FinishedUpload finalize(const std::string& upload_id);
    std::string saved_path(const FinishedUpload& upload);
    // The uploads this store has taken chunks of and not yet finished, as it knows them now.
    std::vector<UploadInProgress> uploads_in_progress() const { return in_progress_.list(); }
    // True while the upload has a chunk folder (anything at its name, never followed).
    bool has_chunk_folder(const std::string& upload_id);

    // A chunk found broken (see check_chunk) goes, with a log line, so that it is reported missing
    // and sent again. The first takes the upload's lock if free (false when not had, or the chunk
    // is whole after all); the second is for a caller that holds it.
    bool drop_broken_chunk(const std::string& upload_id, std::int64_t index);
    bool drop_broken_chunk_locked(const FolderHandle& chunks, std::int64_t index);
    // With the upload's lock held: a record that cannot be read is moved aside for the operator,
    // with a log line naming it.
    void set_aside_damaged_record(const std::string& upload_id);

    // A failure of the disk as a refusal, told as a storage failure: 507 when the disk is
    // full, 500 "Erro interno: ..." otherwise. Nothing for failures that are not the system's.
    std::optional<Refusal> storage_refusal(const std::string& what, std::exception_ptr failure);

    // How long a request waits for another request of its upload before it is answered 503.
    std::chrono::milliseconds lock_wait{std::chrono::seconds(20)};
    UploadLocks local_locks;
    RunningDigests running_digests;
    FolderReaper folder_reaper;
    // Syncs of temp/, chunk folders and the records folder, shared by requests at the same moment.
    FolderSyncs folder_syncs;

  private:
    Folders open_folders();

    ServerState& state_;
    std::mutex folders_mutex_;
    std::filesystem::path folders_of_;  // the base folder the handles were opened for
    Folders folders_;
    std::unique_ptr<Destination> destination_;
    UploadsInProgress in_progress_;
};

// The lock files of uploads, one per upload in progress: a hidden folder of the base folder, beside
// temp/ and final/.
inline constexpr const char* LOCKS_FOLDER = hidden::LOCKS_FOLDER;

}  // namespace velkaro
