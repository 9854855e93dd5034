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

#include "common/atomic_file.h"
#include "common/failure.h"
#include "common/unique_fd.h"

namespace velkaro {

namespace fs = std::filesystem;

namespace {

constexpr const char* UPLOADS = "uploads";
// Indentation of a top-level member and of a record in the file's two-space layout.
constexpr std::size_t TOP_INDENT = 2;
constexpr std::size_t RECORD_INDENT = 4;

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

Json& uploads_of(Json& data) {
    auto found = data.find(UPLOADS);
    if (found == data.end()) return data[UPLOADS] = Json::object();
    return *found;
}

// Appends `"key": value` as the indented dump writes a member `indent` spaces deep. A nested
// value differs from its own dump only by the indentation after each line break, and no line
// break of a dump lies inside a string (they are escaped there).
void append_member(std::string& out, const std::string& key, const Json& value,
                   std::size_t indent) {
    const std::string value_text = json_file_text(value);
    out.append(indent, ' ');
    out += compact_json(Json(key));
    out += ": ";
    std::size_t from = 0;
    for (std::size_t br = value_text.find('\n'); br != std::string::npos;
         br = value_text.find('\n', from)) {
        out.append(value_text, from, br + 1 - from);
        out.append(indent, ' ');
        from = br + 1;
    }
    out.append(value_text, from, std::string::npos);
}

// Index of the record `upload_id`, or the record count when there is none. Updates mostly touch
// the newest records, so the search starts from the end.
std::size_t position_of(const Json::object_t& records, const std::string& upload_id) {
    for (std::size_t i = records.size(); i-- > 0;) {
        if ((records.begin() + static_cast<std::ptrdiff_t>(i))->first == upload_id) return i;
    }
    return records.size();
}

const Json& record_at(const Json::object_t& records, std::size_t i) {
    return (records.begin() + static_cast<std::ptrdiff_t>(i))->second;
}

// Advisory lock on a side file: the journal itself is replaced by a rename on every write, so
// a lock on it would be left behind on the old file.
class JournalFileLock {
  public:
    explicit JournalFileLock(const fs::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (!fd_) throw system_failure(errno, path.string());
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            throw system_failure(errno, path.string());
        }
    }

  private:
    UniqueFd fd_;
};

// Moves a damaged journal out of the way under the first free name "{file}.bad", "{file}.bad.1"...
void keep_aside(const fs::path& state_file) {
    fs::path target = state_file.string() + ".bad";
    for (int n = 1; fs::exists(fs::symlink_status(target)); ++n) {
        target = state_file.string() + ".bad." + std::to_string(n);
    }
    if (::rename(state_file.c_str(), target.c_str()) != 0) {
        throw system_failure(errno, state_file.string());
    }
}

// The journal as the file holds it now; a damaged one is kept aside and replaced by what
// could be saved from it.
Json read_for_update(const fs::path& state_file) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(state_file, ec))) return empty_journal();
    // A file that cannot be read or parsed, or holds a bare null, comes back as null.
    Json data = load_json_file(state_file, nullptr);
    if (!repair_shape(data)) keep_aside(state_file);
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
    commit({upload_id, [upload_id, payload](Json& uploads) { uploads[upload_id] = payload; }});
}

void ClientStateManager::update_upload(const std::string& upload_id,
                                       const std::vector<std::pair<std::string, Json>>& members) {
    commit({upload_id, [upload_id, members](Json& uploads) {
                Json& record = uploads[upload_id];
                if (!record.is_object()) record = Json::object();
                for (const auto& [name, value] : members) record[name] = value;
            }});
}

void ClientStateManager::remove_upload(const std::string& upload_id) {
    commit({upload_id, [upload_id](Json& uploads) { uploads.erase(upload_id); }});
}

void ClientStateManager::apply_here(const Change& change) {
    Json& uploads = uploads_of(data_);
    if (!text_ready_ || spans_.empty() || !uploads.is_object()) {
        change.apply(uploads);
        text_ready_ = false;
        return;
    }
    const Json::object_t& records = uploads.get_ref<const Json::object_t&>();
    const std::size_t count = records.size();
    const std::size_t before = position_of(records, change.upload_id);
    change.apply(uploads);
    const std::size_t now = records.size();
    const std::size_t after = position_of(records, change.upload_id);

    if (before < count && after == before && now == count) {
        // Changed in place.
        std::string record;
        append_member(record, change.upload_id, record_at(records, after), RECORD_INDENT);
        Span& span = spans_[before];
        text_.replace(span.offset, span.length, record);
        const std::ptrdiff_t moved =
            static_cast<std::ptrdiff_t>(record.size()) - static_cast<std::ptrdiff_t>(span.length);
        span.length = record.size();
        for (std::size_t i = before + 1; i < spans_.size(); ++i) {
            spans_[i].offset =
                static_cast<std::size_t>(static_cast<std::ptrdiff_t>(spans_[i].offset) + moved);
        }
    } else if (before < count && after == now && now + 1 == count && now > 0) {
        // Removed, with the separator before it (or after it, for the first record).
        const Span gone = spans_[before];
        const std::size_t from = before == 0 ? gone.offset : gone.offset - 2;
        const std::size_t length = before == 0 ? spans_[1].offset - gone.offset : gone.length + 2;
        text_.erase(from, length);
        spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(before));
        for (std::size_t i = before; i < spans_.size(); ++i) spans_[i].offset -= length;
    } else if (before == count && after == count && now == count + 1) {
        // Added after the last record.
        std::string record = ",\n";
        append_member(record, change.upload_id, record_at(records, after), RECORD_INDENT);
        const std::size_t at = spans_.back().offset + spans_.back().length;
        text_.insert(at, record);
        spans_.push_back({at + 2, record.size() - 2});
    } else if (!(before == count && after == now && now == count)) {
        // Anything else (no record was there to remove) is rare: build the text anew.
        text_ready_ = false;
    }
}

void ClientStateManager::rebuild_text() {
    text_.clear();
    spans_.clear();
    text_ready_ = true;
    if (!data_.is_object() || data_.empty()) {
        text_ = json_file_text(data_);
        return;
    }
    text_ += "{\n";
    bool first = true;
    for (auto member = data_.begin(); member != data_.end(); ++member) {
        if (!first) text_ += ",\n";
        first = false;
        if (member.key() != UPLOADS || !member->is_object() || member->empty()) {
            append_member(text_, member.key(), *member, TOP_INDENT);
            continue;
        }
        text_.append(TOP_INDENT, ' ');
        text_ += compact_json(Json(UPLOADS));
        text_ += ": {\n";
        bool first_record = true;
        for (auto record = member->begin(); record != member->end(); ++record) {
            if (!first_record) text_ += ",\n";
            first_record = false;
            const std::size_t offset = text_.size();
            append_member(text_, record.key(), *record, RECORD_INDENT);
            spans_.push_back({offset, text_.size() - offset});
        }
        text_ += '\n';
        text_.append(TOP_INDENT, ' ');
        text_ += '}';
    }
    text_ += "\n}";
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

void ClientStateManager::commit(Change change) {
    std::lock_guard<std::mutex> guard(lock_);
    apply_here(change);
    unsaved_.push_back(std::move(change));

    ensure_parent(state_file_);
    JournalFileLock file_lock(state_file_.string() + ".lock");
    remove_abandoned_temporaries(state_file_);
    if (!file_is_ours()) {
        // Another program may have written since: start from the file as it is now, then
        // replay what is ours.
        written_.forget();
        Json fresh = read_for_update(state_file_);
        for (const Change& pending : unsaved_) pending.apply(uploads_of(fresh));
        data_ = std::move(fresh);
        text_ready_ = false;
    }
    if (!text_ready_) rebuild_text();
    note_written(replace_file_keeping(state_file_, text_).release());
    unsaved_.clear();
}

}  // namespace velkaro
