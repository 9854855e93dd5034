#include "client/client_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// What was found in the side file.
struct ChangesFound {
    std::uint64_t size = 0;
    bool ends_in_line_break = true;
};

// Applies to `data` every whole change line of the side file at `path`, in order.
template <class Parse>
ChangesFound replay_changes(const fs::path& path, Json& data, Parse parse) {
    ChangesFound found;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return found;
        throw system_failure(errno, path.string());
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw system_failure(errno, path.string());
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    found.size = text.size();
    found.ends_in_line_break = text.empty() || text.back() == '\n';
    Json& uploads = journal::uploads_of(data);
    std::size_t from = 0;
    while (from < text.size()) {
        // A last line without its break is a change only if it is whole: no part of a change's
        // text is a change itself, so a line cut short is skipped.
        const std::size_t end = std::min(text.find('\n', from), text.size());
        if (auto change = parse(std::string_view(text).substr(from, end - from))) {
            change->apply(uploads);
        }
        from = end + 1;
    }
    return found;
}

}  // namespace

ClientStateManager::ClientStateManager(fs::path state_file)
    : state_file_(std::move(state_file)),
      changes_file_(state_file_.string() + ".changes"),
      data_(load_json_file(state_file_, empty_journal())) {
    // Only the view in memory is repaired here; the files are left alone until the first update.
    repair_shape(data_);
    try {
        replay_changes(changes_file_, data_, &Change::parse);
    } catch (const std::exception&) {
        // Read again, and reported, at the first write.
    }
}

void ClientStateManager::Change::apply(Json& uploads) const {
    switch (kind) {
        case Kind::update: {
            Json& record = uploads[upload_id];
            if (!record.is_object()) record = Json::object();
            for (auto member = value.begin(); member != value.end(); ++member)
                record[member.key()] = *member;
            break;
        }
        case Kind::replace:
            uploads[upload_id] = value;
            break;
        case Kind::remove:
            uploads.erase(upload_id);
            break;
    }
}

std::string ClientStateManager::Change::line() const {
    Json entry{{"id", upload_id}};
    switch (kind) {
        case Kind::update:
            entry["set"] = value;
            break;
        case Kind::replace:
            entry["record"] = value;
            break;
        case Kind::remove:
            entry["remove"] = true;
            break;
    }
    return compact_json(entry) + '\n';
}

std::optional<ClientStateManager::Change> ClientStateManager::Change::parse(std::string_view line) {
    const Json entry = Json::parse(line, nullptr, false);
    if (!entry.is_object()) return std::nullopt;
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) return std::nullopt;
    Change change;
    change.upload_id = id->get<std::string>();
    if (const auto set = entry.find("set"); set != entry.end() && set->is_object()) {
        change.kind = Kind::update;
        change.value = *set;
    } else if (const auto record = entry.find("record"); record != entry.end()) {
        change.kind = Kind::replace;
        change.value = *record;
    } else if (const auto remove = entry.find("remove"); remove != entry.end() && *remove == true) {
        change.kind = Kind::remove;
    } else {
        return std::nullopt;
    }
    return change;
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
    commit({upload_id, Change::Kind::replace, payload}, Write::now);
}

void ClientStateManager::update_upload(const std::string& upload_id,
                                       const std::vector<std::pair<std::string, Json>>& members) {
    // A file's start is written at once, its end durably; what comes between, when due.
    Write how = Write::when_due;
    Json set = Json::object();
    for (const auto& [name, value] : members) {
        set[name] = value;
        if (name != journal::STATUS) continue;
        if (value == journal::STATUS_DONE) how = Write::durable;
        if (value == journal::STATUS_PREPARED) how = Write::now;
    }
    commit({upload_id, Change::Kind::update, std::move(set)}, how);
}

void ClientStateManager::remove_upload(const std::string& upload_id) {
    commit({upload_id, Change::Kind::remove, Json()}, Write::now);
}

void ClientStateManager::flush() {
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        generation = generation_;
    }
    std::lock_guard<std::mutex> writing(write_lock_);
    write_through(generation, Write::whole);
}

std::vector<std::string> ClientStateManager::take_notices() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    out.swap(notices_);
    return out;
}

void ClientStateManager::apply_here(const Change& change) {
    text_.apply(data_, change.upload_id, [&change](Json& uploads) { change.apply(uploads); });
}

void ClientStateManager::WrittenFile::forget() {
    if (fd >= 0) DeferredCloser::instance().close_later(fd);
    fd = -1;
    absent = false;
}

void ClientStateManager::note_found() {
    const int fd = ::open(state_file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        written_.forget();
        written_.absent = errno == ENOENT;
        return;
    }
    note_written(fd);
}

bool ClientStateManager::file_is_ours() const {
    struct stat st {};
    if (written_.fd < 0) {
        return written_.absent && ::lstat(state_file_.c_str(), &st) != 0 && errno == ENOENT;
    }
    if (::lstat(state_file_.c_str(), &st) != 0) return false;
    return stamp_of<FileStamp>(st) == written_.stamp;
}

bool ClientStateManager::changes_are_ours() const {
    struct stat st {};
    if (::lstat(changes_file_.c_str(), &st) != 0) return errno == ENOENT && !changes_.fd;
    return changes_.fd && static_cast<std::uint64_t>(st.st_dev) == changes_.device &&
           static_cast<std::uint64_t>(st.st_ino) == changes_.inode &&
           static_cast<std::uint64_t>(st.st_size) == changes_.end;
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
    write_through(generation, how);
}

void ClientStateManager::write_through(std::uint64_t generation, Write how) {
    // Several updates waiting here at once are served by the first one's write.
    const bool durable = how == Write::durable || how == Write::whole;
    if (written_generation_ >= generation && (!durable || durable_generation_ >= generation) &&
        (how != Write::whole || whole_generation_ >= generation)) {
        return;
    }
    ensure_parent(state_file_);
    JournalFileLock file_lock(state_file_.string() + ".lock");
    remove_abandoned_temporaries(state_file_);
    const bool ours = file_is_ours() && changes_are_ours();
    Json fresh;
    ChangesFound changes_found;
    std::vector<std::string> found;
    if (!ours) {
        // Another program may have written since: start from the files as they are now, then
        // replay what is ours.
        written_.forget();
        changes_ = ChangesFile{};
        fresh = read_for_update(state_file_, found);
        note_found();
        changes_found = replay_changes(changes_file_, fresh, &Change::parse);
    }

    std::string text;
    std::string lines;
    bool whole = how == Write::whole;
    std::uint64_t upto = 0;
    std::vector<Change> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!ours) {
            for (const Change& pending : unsaved_) pending.apply(uploads_of(fresh));
            data_ = std::move(fresh);
            text_.invalidate();
        }
        for (const Change& pending : unsaved_) lines += pending.line();
        // Once the side file outgrows the JSON file, folding it in costs no more than it
        // already did: the work per change stays bounded whatever the history's size.
        const std::uint64_t side = ours ? changes_.end : changes_found.size;
        const std::uint64_t main =
            written_.fd >= 0
                ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, written_.stamp.size))
                : 0;
        if (side + lines.size() > std::max<std::uint64_t>(COMPACT_FLOOR, main)) whole = true;
        // A damaged file was just put aside: what was saved from it goes back in place now.
        if (!found.empty()) whole = true;
        if (whole) {
            if (!text_.ready()) text_.rebuild(data_);
            // A copy, so updates go on while the file is written.
            text = text_.text();
        }
        upto = generation_;
        taken.swap(unsaved_);
        last_write_ = std::chrono::steady_clock::now();
        notices_.insert(notices_.end(), found.begin(), found.end());
    }
    try {
        if (whole) {
            // Synced, with its name, before the side file goes: the changes are then in it.
            note_written(
                replace_file_keeping(state_file_, text, ReplaceOptions{JOURNAL_MODE, true, true})
                    .release());
            changes_ = ChangesFile{};
            // Left behind by a stop here, it is read again over the file that holds it
            // already, which changes nothing.
            if (::unlink(changes_file_.c_str()) != 0 && errno != ENOENT)
                throw system_failure(errno, changes_file_.string());
        } else {
            if (!ours) changes_.needs_line_break = !changes_found.ends_in_line_break;
            append_changes(lines, how == Write::durable);
        }
    } catch (...) {
        // What the files hold now is unknown: the next write reads them again and writes these
        // changes once more (a change read twice changes nothing).
        written_.forget();
        changes_ = ChangesFile{};
        std::lock_guard<std::mutex> guard(lock_);
        unsaved_.insert(unsaved_.begin(), std::make_move_iterator(taken.begin()),
                        std::make_move_iterator(taken.end()));
        throw;
    }
    written_generation_ = upto;
    if (durable) durable_generation_ = upto;
    if (whole) whole_generation_ = upto;
    writes_.fetch_add(1);
}

void ClientStateManager::append_changes(const std::string& lines, bool durable) {
    if (!changes_.fd) {
        changes_.name_durable = false;
        UniqueFd fd(::open(changes_file_.c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, JOURNAL_MODE));
        if (!fd) throw system_failure(errno, changes_file_.string());
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw system_failure(errno, changes_file_.string());
        if (!S_ISREG(st.st_mode)) throw system_failure(EINVAL, changes_file_.string());
        changes_.device = static_cast<std::uint64_t>(st.st_dev);
        changes_.inode = static_cast<std::uint64_t>(st.st_ino);
        changes_.fd = std::move(fd);
    }
    const std::string text = changes_.needs_line_break ? "\n" + lines : lines;
    write_all(changes_.fd.get(), text.data(), text.size(), changes_file_);
    changes_.needs_line_break = false;
    if (durable) {
        if (::fdatasync(changes_.fd.get()) != 0)
            throw system_failure(errno, changes_file_.string());
        if (!changes_.name_durable) {
            sync_folder_of(changes_file_);
            changes_.name_durable = true;
        }
    }
    struct stat st {};
    if (::fstat(changes_.fd.get(), &st) != 0) throw system_failure(errno, changes_file_.string());
    changes_.end = static_cast<std::uint64_t>(st.st_size);
}

}  // namespace velkaro
