#include "server/store/upload_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/failure.h"
#include "common/json_file.h"
#include "common/unique_fd.h"
#include "server/store/chunk_files.h"

namespace velkaro {

namespace fs = std::filesystem;

namespace {

constexpr const char* RECORDS_FOLDER = ".finalizados";

fs::path record_path(const fs::path& temp_dir, const std::string& upload_id) {
    return records_dir(temp_dir) / (upload_id + ".json");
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

void remember_upload(const fs::path& temp_dir, const FinishedUpload& upload) {
    const fs::path dir = records_dir(temp_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw system_failure(ec.value(), dir.string());
    Json record = Json::object();
    record["upload_id"] = upload.upload_id;
    record["path"] = upload.relative_path;
    record["size"] = upload.size;
    record["sha256"] = upload.sha256;
    record["meta_created_at"] = upload.meta_created_at;
    record["device"] = upload.device;
    record["inode"] = upload.inode;
    const std::string text = json_file_text(record);

    // A hidden private name first: a reader sees the old record or the new one, never half. Not
    // synced: the "ok" promises the published file and its day folder on disk; a record lost to a
    // power cut only costs sending again a file whose reply was lost in the same moment.
    static std::atomic<unsigned long> counter{0};
    const fs::path temp = dir / ("." + upload.upload_id + ".tmp-" + std::to_string(::getpid()) +
                                 "-" + std::to_string(counter.fetch_add(1)));
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) throw system_failure(errno, temp.string());
    try {
        write_all(out.get(), text.data(), text.size(), temp);
        out.close_checked(temp);
        rename_or_throw(temp, record_path(temp_dir, upload.upload_id));
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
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

void forget_upload(const fs::path& temp_dir, const std::string& upload_id) {
    ::unlink(record_path(temp_dir, upload_id).c_str());
}

}  // namespace velkaro
