#include "client/client_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "client/journal_members.h"
#include "client/journal_text.h"
#include "common/atomic_file.h"
#include "common/failure.h"
#include "common/unique_fd.h"

namespace velkaro {

namespace fs = std::filesystem;

namespace {

using journal::UPLOADS;
using journal::uploads_of;
// The journal names the user's files and folders: for the user's eyes only.
constexpr mode_t JOURNAL_MODE = 0600;

Json empty_journal() { return Json{{UPLOADS, Json::object()}}; }

// Brings a parsed journal into shape: an object whose "uploads", when present, maps IDs to
// objects. Returns false when something had to be dropped, so the caller keeps the file aside.
bool repair_shape(Json& data) {
    if (!data.is_object()) {
        data = empty_journal();
        return false;
    }
    auto uploads = data.find(UPLOADS);
    if (uploads == data.end()) return true;
    if (!uploads->is_object()) {
        *uploads = Json::object();
        return false;
    }
    bool intact = true;
    for (auto record = uploads->begin(); record != uploads->end();) {
        if (record->is_object()) {
            ++record;
        } else {
            record = uploads->erase(record);
            intact = false;
        }
    }
    return intact;
}

// Advisory lock on a side file: the journal itself is replaced by a rename on every write, so
// a lock on it would be left behind on the old file.
class JournalFileLock {
  public:
    explicit JournalFileLock(const fs::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (!fd_) throw system_failure(errno, path.string());
        // One left by an earlier version may be open to others; only its owner needs it.
        struct stat st {};
        if (::fstat(fd_.get(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
            ::fchmod(fd_.get(), JOURNAL_MODE);
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            throw system_failure(errno, path.string());
        }
    }

  private:
    UniqueFd fd_;
};

// Moves a damaged journal out of the way under the first free name "{file}.bad", "{file}.bad.1"...
// and returns that name.
fs::path keep_aside(const fs::path& state_file) {
    fs::path target = state_file.string() + ".bad";
    for (int n = 1; fs::exists(fs::symlink_status(target)); ++n) {
        target = state_file.string() + ".bad." + std::to_string(n);
    }
    if (::rename(state_file.c_str(), target.c_str()) != 0) {
        throw system_failure(errno, state_file.string());
    }
    return target;
}

// The journal as the file holds it now; a damaged one is kept aside, said in `notices`, and
// replaced by what could be saved from it.
Json read_for_update(const fs::path& state_file, std::vector<std::string>& notices) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(state_file, ec))) return empty_journal();
    // A file that cannot be read or parsed, or holds a bare null, comes back as null.
    Json data = load_json_file(state_file, nullptr);
    if (!repair_shape(data)) {
        const fs::path kept = keep_aside(state_file);
        notices.push_back("Diario dos envios danificado guardado como " + kept.string() +
                          "; um novo foi iniciado.");
    }
    return data;
}

// Temporary files of this journal that a writer killed halfway left ("{file}.tmp.{pid}...", the
// pid no longer running) are removed, once per journal and process, with the file lock held.
void remove_abandoned_temporaries(const fs::path& path) {
    static std::mutex mutex;
    static std::set<fs::path> swept;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!swept.insert(path).second) return;
    }
    const std::string prefix = path.filename().string() + ".tmp.";
    std::error_code ec;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        const long pid = std::strtol(rest.c_str(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            ::unlink(it->path().c_str());
    }
}

// Closes descriptors on a helper thread. Closing the last descriptor of a replaced journal frees
// its blocks, and some file systems wait for the disk there (a discard of every freed range);
// the file is already gone from the folder, so doing it off the update's path changes nothing
// anyone can see.
class DeferredCloser {
  public:
    // Never destroyed: its detached thread may still run while the process exits.
    static DeferredCloser& instance() {
        static DeferredCloser* const closer = new DeferredCloser();
        return *closer;
    }

    void close_later(int fd) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (running_) {
                pending_.push_back(fd);
                wake_.notify_one();
                return;
            }
        }
        ::close(fd);
    }

  private:
    DeferredCloser() {
        try {
            std::thread([this] { run(); }).detach();
            running_ = true;
        } catch (const std::system_error&) {
            // Without a thread, descriptors are closed on the spot.
        }
    }

    void run() {
        std::vector<int> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(mutex_);
                wake_.wait(guard, [this] { return !pending_.empty(); });
                batch.swap(pending_);
            }
            for (const int fd : batch) ::close(fd);
            batch.clear();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<int> pending_;
    bool running_ = false;
};

// The identity of one version of a file as `stat` reports it.
template <class Stamp>
Stamp stamp_of(const struct stat& st) {
    return Stamp{
        static_cast<std::uint64_t>(st.st_dev),         static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::int64_t>(st.st_size),         static_cast<std::int64_t>(st.st_mtim.tv_sec),
        static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
        static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

}  // namespace

ClientStateManager::ClientStateManager(fs::path state_file)
    : state_file_(std::move(state_file)), data_(load_json_file(state_file_, empty_journal())) {
    // Only the view in memory is repaired here; the file is left alone until the first update.
    repair_shape(data_);
}

ClientStateManager::~ClientStateManager() {
    try {
        flush();
    } catch (const std::exception&) {
        // Nothing is left to report to: the changes in memory were a record only.
    }
}

std::optional<Json> ClientStateManager::get_upload(const std::string& upload_id) {
    std::lock_guard<std::mutex> guard(lock_);
    auto uploads = data_.find(UPLOADS);
    if (uploads == data_.end()) return std::nullopt;
    auto record = uploads->find(upload_id);
    if (record == uploads->end()) return std::nullopt;
    return *record;
}

Json ClientStateManager::snapshot() {
    std::lock_guard<std::mutex> guard(lock_);
    return data_;
}

void ClientStateManager::set_upload(const std::string& upload_id, const Json& payload) {
    commit({upload_id, [upload_id, payload](Json& uploads) { uploads[upload_id] = payload; }},
           Write::now);
}

void ClientStateManager::update_upload(const std::string& upload_id,
                                       const std::vector<std::pair<std::string, Json>>& members) {
    // A file's start is written at once, its end durably; what comes between, when due.
    Write how = Write::when_due;
    for (const auto& [name, value] : members) {
        if (name != journal::STATUS) continue;
        if (value == journal::STATUS_DONE) how = Write::durable;
        if (value == journal::STATUS_PREPARED) how = Write::now;
    }
    commit({upload_id,
            [upload_id, members](Json& uploads) {
                Json& record = uploads[upload_id];
                if (!record.is_object()) record = Json::object();
                for (const auto& [name, value] : members) record[name] = value;
            }},
           how);
}

void ClientStateManager::remove_upload(const std::string& upload_id) {
    commit({upload_id, [upload_id](Json& uploads) { uploads.erase(upload_id); }}, Write::now);
}

void ClientStateManager::flush() {
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        generation = generation_;
    }
    std::lock_guard<std::mutex> writing(write_lock_);
    write_through(generation, false);
}

std::vector<std::string> ClientStateManager::take_notices() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    out.swap(notices_);
    return out;
}

void ClientStateManager::apply_here(const Change& change) {
    text_.apply(data_, change.upload_id, change.apply);
}

void ClientStateManager::WrittenFile::forget() {
    if (fd >= 0) DeferredCloser::instance().close_later(fd);
    fd = -1;
}

bool ClientStateManager::file_is_ours() const {
    if (written_.fd < 0) return false;
    struct stat st {};
    if (::lstat(state_file_.c_str(), &st) != 0) return false;
    return stamp_of<FileStamp>(st) == written_.stamp;
}

void ClientStateManager::note_written(int fd) {
    written_.forget();
    if (fd < 0) return;
    struct stat st {};
    // Taken after the rename, which gives the file a new change time on some file systems.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    written_.fd = fd;
    written_.stamp = stamp_of<FileStamp>(st);
}

void ClientStateManager::commit(Change change, Write how) {
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        apply_here(change);
        unsaved_.push_back(std::move(change));
        generation = ++generation_;
        if (how == Write::when_due &&
            std::chrono::steady_clock::now() - last_write_ < WRITE_INTERVAL) {
            return;
        }
    }
    std::lock_guard<std::mutex> writing(write_lock_);
    write_through(generation, how == Write::durable);
}

void ClientStateManager::write_through(std::uint64_t generation, bool durable) {
    // Several updates waiting here at once are served by the first one's write.
    if (written_generation_ >= generation && (!durable || durable_generation_ >= generation)) {
        return;
    }
    ensure_parent(state_file_);
    JournalFileLock file_lock(state_file_.string() + ".lock");
    remove_abandoned_temporaries(state_file_);
    const bool ours = file_is_ours();
    Json fresh;
    std::vector<std::string> found;
    if (!ours) {
        // Another program may have written since: start from the file as it is now, then
        // replay what is ours.
        written_.forget();
        fresh = read_for_update(state_file_, found);
    }

    std::string text;
    std::uint64_t upto = 0;
    std::vector<Change> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!ours) {
            for (const Change& pending : unsaved_) pending.apply(uploads_of(fresh));
            data_ = std::move(fresh);
            text_.invalidate();
        }
        if (!text_.ready()) text_.rebuild(data_);
        // A copy, so updates go on while the file is written.
        text = text_.text();
        upto = generation_;
        taken.swap(unsaved_);
        last_write_ = std::chrono::steady_clock::now();
        notices_.insert(notices_.end(), found.begin(), found.end());
    }
    try {
        // Every version is synced before it replaces the last: one lost to a power cut would
        // take with it the finished records the last one made durable.
        note_written(
            replace_file_keeping(state_file_, text, ReplaceOptions{JOURNAL_MODE, true, durable})
                .release());
    } catch (...) {
        std::lock_guard<std::mutex> guard(lock_);
        unsaved_.insert(unsaved_.begin(), std::make_move_iterator(taken.begin()),
                        std::make_move_iterator(taken.end()));
        throw;
    }
    written_generation_ = upto;
    if (durable) durable_generation_ = upto;
    writes_.fetch_add(1);
}

}  // namespace velkaro
