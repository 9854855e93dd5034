#include "server/store/upload_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/failure.h"
#include "common/json_file.h"
#include "common/unique_fd.h"
#include "server/store/chunk_files.h"
#include "server/store/folder_sync.h"
#include "server/store/hidden_names.h"

namespace velkaro {

namespace fs = std::filesystem;

namespace {

constexpr const char* RECORDS_FOLDER = hidden::RECORDS_FOLDER;

fs::path record_path(const fs::path& temp_dir, const std::string& upload_id) {
    return records_dir(temp_dir) / (upload_id + hidden::RECORD_SUFFIX);
}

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

void remember_upload(const fs::path& temp_dir, const FinishedUpload& upload, FolderSyncs& syncs) {
    const fs::path dir = records_dir(temp_dir);
    syncs.make_durable(dir, temp_dir);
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
    const fs::path temp =
        dir / ("." + upload.upload_id + hidden::RECORD_TEMP_TAG + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1)));
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) throw system_failure(errno, temp.string());
    try {
        write_all(out.get(), text.data(), text.size(), temp);
        sync_file(out.get(), temp);
        out.close_checked(temp);
        rename_or_throw(temp, record_path(temp_dir, upload.upload_id));
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // Shared with every record written meanwhile: many finalisations, about one sync.
    syncs.sync(dir);
}

std::optional<FinishedUpload> recall_upload(const fs::path& temp_dir,
                                            const std::string& upload_id) {
    const fs::path path = record_path(temp_dir, upload_id);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const Json record = load_json_file(path, Json());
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

bool record_is_damaged(const fs::path& temp_dir, const std::string& upload_id) {
    struct stat st {};
    if (::lstat(record_path(temp_dir, upload_id).c_str(), &st) != 0) return false;
    return !recall_upload(temp_dir, upload_id);
}

fs::path set_aside_record(const fs::path& temp_dir, const std::string& upload_id) {
    const fs::path from = record_path(temp_dir, upload_id);
    const fs::path to = from.string() + hidden::DAMAGED_SUFFIX;
    rename_or_throw(from, to);
    return to;
}

void forget_upload(const fs::path& temp_dir, const std::string& upload_id) {
    ::unlink(record_path(temp_dir, upload_id).c_str());
}

}  // namespace velkaro
