#include "client/client_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/failure.h"

namespace velkaro {

namespace fs = std::filesystem;

namespace {

constexpr const char* UPLOADS = "uploads";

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

// Advisory lock on a side file: the journal itself is replaced by a rename on every write, so
// a lock on it would be left behind on the old file.
class JournalFileLock {
  public:
    explicit JournalFileLock(const fs::path& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw system_failure(errno, path.string());
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd_);
            throw system_failure(err, path.string());
        }
    }
    ~JournalFileLock() { ::close(fd_); }
    JournalFileLock(const JournalFileLock&) = delete;
    JournalFileLock& operator=(const JournalFileLock&) = delete;

  private:
    int fd_ = -1;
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
    commit([upload_id, payload](Json& data) { uploads_of(data)[upload_id] = payload; });
}

void ClientStateManager::update_upload(const std::string& upload_id,
                                       const std::vector<std::pair<std::string, Json>>& members) {
    commit([upload_id, members](Json& data) {
        Json& record = uploads_of(data)[upload_id];
        if (!record.is_object()) record = Json::object();
        for (const auto& [name, value] : members) record[name] = value;
    });
}

void ClientStateManager::remove_upload(const std::string& upload_id) {
    commit([upload_id](Json& data) { uploads_of(data).erase(upload_id); });
}

void ClientStateManager::commit(Change change) {
    std::lock_guard<std::mutex> guard(lock_);
    change(data_);
    unsaved_.push_back(std::move(change));

    ensure_parent(state_file_);
    JournalFileLock file_lock(state_file_.string() + ".lock");
    // Start from the file as another program may have left it, then replay what is ours.
    Json fresh = read_for_update(state_file_);
    for (const Change& pending : unsaved_) pending(fresh);
    save_json_file(state_file_, fresh);
    data_ = std::move(fresh);
    unsaved_.clear();
}

}  // namespace velkaro
