#include "server/store/upload_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/failure.h"
#include "common/json_file.h"
#include "common/unique_fd.h"
#include "server/store/chunk_files.h"
#include "server/store/folder_handle.h"
#include "server/store/folder_sync.h"
#include "server/store/hidden_names.h"

namespace velkaro {

namespace fs = std::filesystem;

namespace {

constexpr const char* RECORDS_FOLDER = hidden::RECORDS_FOLDER;

std::string record_name(const std::string& upload_id) { return upload_id + hidden::RECORD_SUFFIX; }

}  // namespace

std::string FinishedUpload::saved_as() const { return fs::path(relative_path).filename().string(); }

fs::path FinishedUpload::saved_path(const fs::path& base_dir) const {
    return base_dir / relative_path;
}

PublishedFile FinishedUpload::published() const {
    PublishedFile out;
    out.location = relative_path;
    out.saved_as = saved_as();
    out.size = size;
    out.device = device;
    out.inode = inode;
    return out;
}

FinishedUpload FinishedUpload::of(const std::string& upload_id, const PublishedFile& published,
                                  const std::string& sha256, const std::string& meta_created_at) {
    FinishedUpload out;
    out.upload_id = upload_id;
    out.relative_path = published.location;
    out.size = published.size;
    out.sha256 = sha256;
    out.meta_created_at = meta_created_at;
    out.device = published.device;
    out.inode = published.inode;
    return out;
}

fs::path records_dir(const fs::path& temp_dir) { return temp_dir / RECORDS_FOLDER; }

PendingRecord::~PendingRecord() {
    if (dir_) dir_.unlink(name_);
}

PendingRecord::PendingRecord(const FolderHandle& temp, const FinishedUpload& upload,
                             FolderSyncs& syncs)
    : syncs_(syncs), upload_id_(upload.upload_id) {
    bool made = false;
    FolderHandle dir = temp.make(RECORDS_FOLDER, &made);
    // Its own name on disk in temp/ before a record in it counts: once per process (another
    // request may have made it a moment ago and not synced temp/ yet), and whenever made anew.
    if (made || !syncs.known_durable(dir.path())) {
        syncs.sync(temp);
        syncs.mark_durable(dir.path());
    }
    Json record = Json::object();
    record["upload_id"] = upload.upload_id;
    record["path"] = upload.relative_path;
    record["size"] = upload.size;
    record["sha256"] = upload.sha256;
    record["meta_created_at"] = upload.meta_created_at;
    record["device"] = upload.device;
    record["inode"] = upload.inode;
    const std::string text = json_file_text(record);

    // A hidden private name first: a reader sees the old record or the new one, never half. On
    // disk before the "ok" and before the chunk folder goes: a record lost to a power cut would
    // file the upload a second time when its client runs again.
    static std::atomic<unsigned long> counter{0};
    const std::string temp_name = "." + upload.upload_id + hidden::RECORD_TEMP_TAG +
                                  std::to_string(::getpid()) + "-" +
                                  std::to_string(counter.fetch_add(1));
    UniqueFd out = dir.open_file(temp_name, O_WRONLY | O_CREAT | O_EXCL);
    if (!out) throw system_failure(errno, (dir / temp_name).string());
    try {
        write_all(out.get(), text.data(), text.size(), dir / temp_name);
        sync_file(out.get(), dir / temp_name);
        out.close_checked(dir / temp_name);
    } catch (...) {
        dir.unlink(temp_name);
        throw;
    }
    dir_ = std::move(dir);
    name_ = temp_name;
}

void PendingRecord::keep() {
    dir_.rename(name_, dir_, record_name(upload_id_));
    const FolderHandle dir = std::move(dir_);
    dir_ = FolderHandle();
    // Shared with every record written meanwhile: many finalisations, about one sync.
    syncs_.sync(dir);
}

void remember_upload(const FolderHandle& temp, const FinishedUpload& upload, FolderSyncs& syncs) {
    PendingRecord(temp, upload, syncs).keep();
}

std::optional<FinishedUpload> recall_upload(const FolderHandle& temp,
                                            const std::string& upload_id) {
    const std::optional<FolderHandle> dir = temp.open(RECORDS_FOLDER);
    if (!dir) return std::nullopt;
    UniqueFd file = dir->open_file(record_name(upload_id), O_RDONLY);
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char block[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(block, static_cast<size_t>(n));
    }
    file.reset();
    const Json record = parse_json_text(text, Json());
    if (!record.is_object()) return std::nullopt;
    try {
        FinishedUpload out;
        out.upload_id = record.at("upload_id").get<std::string>();
        out.relative_path = record.at("path").get<std::string>();
        out.size = record.at("size").get<std::int64_t>();
        out.sha256 = record.at("sha256").get<std::string>();
        out.meta_created_at = record.value("meta_created_at", "");
        out.device = record.value("device", std::uint64_t{0});
        out.inode = record.value("inode", std::uint64_t{0});
        out.recorded_at = st.st_mtim;
        if (out.upload_id != upload_id || out.relative_path.empty()) return std::nullopt;
        return out;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

bool record_is_damaged(const FolderHandle& temp, const std::string& upload_id) {
    // One look, nothing written or followed to the end: the records folder itself was found a
    // real folder at start, and a link at the record's name is not a record.
    struct stat st {};
    const std::string name = std::string(RECORDS_FOLDER) + "/" + record_name(upload_id);
    if (!temp.stat(name, st)) return false;
    return !recall_upload(temp, upload_id);
}

fs::path set_aside_record(const FolderHandle& temp, const std::string& upload_id) {
    const std::optional<FolderHandle> dir = temp.open(RECORDS_FOLDER);
    if (!dir) throw system_failure(ENOENT, records_dir(temp.path()).string());
    const std::string from = record_name(upload_id);
    const std::string to = from + hidden::DAMAGED_SUFFIX;
    dir->rename(from, *dir, to);
    return *dir / to;
}

void forget_upload(const FolderHandle& temp, const std::string& upload_id) {
    if (const std::optional<FolderHandle> dir = temp.open(RECORDS_FOLDER))
        dir->unlink(record_name(upload_id));
}

}  // namespace velkaro
