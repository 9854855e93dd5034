// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/bucket_destination.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/clock.h"
#include "common/failure.h"
#include "common/json_file.h"
#include "common/unique_fd.h"
#include "s3/object_names.h"

namespace velkaro {

namespace fs = std::filesystem;

namespace {

// Cleaned upload IDs never start with a dot, so this folder is never taken for a chunk folder.
constexpr const char* RECORDS_FOLDER = ".envios-s3";

fs::path records_folder(const fs::path& temp_dir) { return temp_dir / RECORDS_FOLDER; }

fs::path record_path(const fs::path& temp_dir, const std::string& upload_id) {
    return records_folder(temp_dir) / (upload_id + ".json");
}

// NAME, then stem_1.suffix, stem_2.suffix, ...: the folder's rule (leading dots are no suffix).
s3::NameCandidate candidates(const std::string& filename) {
    // `first` is the first character that isn't a dot. ".bashrc" has its last dot before it, so
    // the next candidate is ".bashrc_1"; "a.tar.gz" splits at the last dot and gives "a.tar_1.gz";
    // a name made of dots alone has no suffix either.
    size_t first = 0;
    while (first < filename.size() && filename[first] == '.') ++first;
    const size_t dot = filename.rfind('.');
    std::string stem = filename;
    std::string suffix;
    if (first < filename.size() && dot != std::string::npos && dot >= first) {
        stem = filename.substr(0, dot);
        suffix = filename.substr(dot);
    }
    // Captures by value because the function outlives these locals.
    return [=](std::uint64_t n) {
        return n == 0 ? filename : stem + "_" + std::to_string(n) + suffix;
    };
}

// Separate from the record because publish() takes the lock before there is a record to save.
fs::path lock_path(const fs::path& temp_dir, const std::string& upload_id) {
    return records_folder(temp_dir) / (upload_id + ".lock");
}

// Held by the process publishing an upload, so that another server starting on the same base
// folder never takes a publication under way for a leftover. The lock file is removed by its
// holder when done; a holder checks, once locked, that the name still names its file.
UniqueFd lock_publication(const fs::path& temp_dir, const std::string& upload_id, bool wait) {
    // Returns an empty UniqueFd in one case: `wait` is false and someone else holds the lock.
    // Other failures throw.
    const fs::path path = lock_path(temp_dir, upload_id);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw system_failure(ec.value(), path.parent_path().string());
    for (int attempt = 0; attempt < 100; ++attempt) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd) throw system_failure(errno, path.string());
        // flock belongs to the open file, not to the process, so two publications of the same
        // upload inside one server exclude each other as well.
        if (::flock(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return UniqueFd();
            throw system_failure(errno, path.string());
        }
        struct stat held {
        }, named{};
        // While we waited, the holder may have unlinked the file and a third process may have
        // created and locked a new one under the same name. Our lock would then guard nothing, so
        // the device and inode must match; if not, the descriptor is closed and the loop opens the
        // name again.
        if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
    }
    throw Failure("trava de publicacao instavel: '" + path.string() + "'");
}

// The name goes before the lock is released. In the reverse order another process could lock the
// file in between and then lose its name, letting a third one in beside it. An empty lock is left
// alone, since the file may be someone else's.
void unlock_publication(const fs::path& temp_dir, const std::string& upload_id, UniqueFd& lock) {
    if (!lock) return;
    ::unlink(lock_path(temp_dir, upload_id).c_str());
    lock.reset();
}

// What follow_up() needs to finish or undo a publication after a restart. The upload ID is not
// here because it is the file's name; `multipart_id` stays empty until the writer reports one;
// size and hash let a completed upload be reported without its chunks.
struct Record {
    std::string key;
    std::string reservation;
    std::string name;
    std::string multipart_id;
    std::int64_t size = 0;
    std::string sha256;
};

void save_record(const fs::path& temp_dir, const std::string& upload_id, const Record& r) {
    Json out = Json::object();
    out["key"] = r.key;
    out["reservation"] = r.reservation;
    out["name"] = r.name;
    out["multipart_id"] = r.multipart_id;
    out["size"] = r.size;
    out["sha256"] = r.sha256;
    std::error_code ec;
    fs::create_directories(records_folder(temp_dir), ec);
    if (ec) throw system_failure(ec.value(), records_folder(temp_dir).string());
    save_json_file(record_path(temp_dir, upload_id), out);
}

std::optional<Record> load_record(const fs::path& temp_dir, const std::string& upload_id) {
    const Json in = load_json_file(record_path(temp_dir, upload_id), Json());
    // The fallback Json() is null, so it ends here as "no record".
    if (!in.is_object()) return std::nullopt;
    Record r;
    r.key = in.value("key", "");
    r.reservation = in.value("reservation", "");
    r.name = in.value("name", "");
    r.multipart_id = in.value("multipart_id", "");
    r.size = in.value("size", std::int64_t{0});
    r.sha256 = in.value("sha256", "");
    // The lookup, the listing and the aborts in follow_up() all work on the key, so a record
    // without one is of no use.
    if (r.key.empty()) return std::nullopt;
    return r;
}

}  // namespace

BucketDestination::BucketDestination(BucketConfig config) : config_(std::move(config)) {}

std::string BucketDestination::url(const std::string& key) const {
    return "s3://" + config_.location.bucket + "/" + key;
}

// head_bucket returns nothing, so a bucket that can't be reached shows as an exception from here.
void BucketDestination::check_bucket() const {
    s3::Client(config_.settings).head_bucket(config_.location.bucket);
}

BucketDestination::Published BucketDestination::publish(
    const fs::path& temp_dir, const std::string& upload_id, const std::string& filename,
    const std::vector<fs::path>& chunks, std::int64_t size, const std::string& sha256) {
    const s3::Location& where = config_.location;
    // Taken before the name is reserved and the record written, and held until finish(), so
    // follow_up() elsewhere can't undo this work midway.
    UniqueFd lock = lock_publication(temp_dir, upload_id, true);
    s3::Client client(config_.settings);
    const LocalDate today = local_date_today();
    const std::string folder = today.year + "/" + today.month + "/" + today.day;
    // The last byte is kept out of gethostname's reach and stays zero, so a long name is still
    // terminated and a failed call leaves an empty one.
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    const std::string note = "upload_id=" + upload_id + " servidor=" + host +
                             " pid=" + std::to_string(::getpid()) + "\n";
    const s3::ReservedName name =
        s3::reserve_name(client, where, folder, candidates(filename), note);

    // Saved before any data is sent, with no multipart ID yet, so that a crash from here on leaves
    // a trace of the reserved key. If saving fails, the name is given back at once, since no later
    // start would know about it.
    Record record{name.key, name.reservation, name.name, "", size, sha256};
    try {
        save_record(temp_dir, upload_id, record);
    } catch (...) {
        // A failure to release is swallowed so that the `throw` below passes on the error that
        // caused it.
        try {
            s3::release_name(client, where, name);
        } catch (...) {
        }
        throw;
    }

    s3::WriteOptions options = config_.write;
    // Stored with the object; follow_up() compares it to recognise an upload that completed before
    // its record was removed.
    options.upload_tag = upload_id;
    try {
        s3::write_object(
            config_.settings, where.bucket, name.key, chunks, options,
            [&](const std::string& multipart_id) {
                // Rewrites the record with the ID, so the upload can still be aborted after a
                // restart.
                record.multipart_id = multipart_id;
                save_record(temp_dir, upload_id, record);
            },
            [&](const s3::Written& written) {
                // What left is what was checked: a chunk changed since would show here.
                if (static_cast<std::int64_t>(written.size) != size || written.sha256 != sha256)
                    throw Failure("os chunks mudaram durante o envio ao armazenamento de objetos");
            });
    } catch (...) {
        // The writer aborted its upload (or could not: then the record keeps it for later).
        try {
            // The order matters: the record is removed after the abort and the release have both
            // succeeded. If either throws, the record stays, the descriptor closes as the stack
            // unwinds, and follow_up() can repeat the work. Aborting what the writer already
            // aborted does no harm, as the client counts an unknown upload as aborted.
            s3::Client fresh(config_.settings);
            if (!record.multipart_id.empty())
                fresh.abort_multipart_upload(where.bucket, name.key, record.multipart_id);
            s3::release_name(fresh, where, name);
            ::unlink(record_path(temp_dir, upload_id).c_str());
            unlock_publication(temp_dir, upload_id, lock);
        } catch (...) {
        }
        throw;
    }
    // The lock goes with the record, in finish().
    return Published{name.key, name.name, size, sha256,
                     std::make_shared<UniqueFd>(std::move(lock))};
}

void BucketDestination::finish(const fs::path& temp_dir, const std::string& upload_id,
                               Published& published) {
    // Takes the lock out of `published`, so a second call with the same object stops at the check
    // below and touches neither the store nor the files.
    UniqueFd lock = published.lock ? std::move(*published.lock) : UniqueFd();
    published.lock.reset();
    if (!lock) return;
    const auto record = load_record(temp_dir, upload_id);
    try {
        if (record) {
            s3::Client client(config_.settings);
            // The reservation goes before the record. If the store refuses, the record remains,
            // and follow_up() will find the completed object and return it for another finish().
            client.delete_object(config_.location.bucket, record->reservation);
        }
        ::unlink(record_path(temp_dir, upload_id).c_str());
    } catch (...) {
        // Kept: the next start removes the reservation.
    }
    // Runs after a failed cleanup too; otherwise the leftover record would stay locked while this
    // server runs.
    unlock_publication(temp_dir, upload_id, lock);
}

bool BucketDestination::still_exists(const std::string& key, std::int64_t size) const {
    s3::Client client(config_.settings);
    const auto info = client.head_object(config_.location.bucket, key);
    // A missing object and one of another size both give false; other store errors leave as
    // exceptions, so they aren't mistaken for a lost object.
    return info && static_cast<std::int64_t>(info->size) == size;
}

std::optional<BucketDestination::Published> BucketDestination::follow_up(
    const fs::path& temp_dir, const std::string& upload_id) {
    // Checked before locking because lock_publication() creates the lock file, which would litter
    // the folder for uploads without a record.
    if (!fs::exists(record_path(temp_dir, upload_id))) return std::nullopt;
    // Another server on this base folder is publishing it right now: not a leftover.
    UniqueFd lock = lock_publication(temp_dir, upload_id, false);
    if (!lock) return std::nullopt;
    // Read under the lock, since a previous holder may have changed or removed the record after
    // the check above.
    const auto record = load_record(temp_dir, upload_id);
    if (!record) {
        ::unlink(record_path(temp_dir, upload_id).c_str());
        unlock_publication(temp_dir, upload_id, lock);
        return std::nullopt;
    }
    const std::string& bucket = config_.location.bucket;
    s3::Client client(config_.settings);
    // Completed just before the cut: the object carries this upload's tag.
    const auto info = client.head_object(bucket, record->key);
    // Tag and size must both match before the object counts as this upload's. It is then returned
    // with the lock still held, and the record stays for finish(). Otherwise the leftovers are
    // cleared; the listing goes by prefix, so "a/b.txt" would also bring "a/b.txt.bak", and the
    // loop compares whole keys before aborting.
    if (info && info->upload_tag == upload_id &&
        static_cast<std::int64_t>(info->size) == record->size)
        return Published{record->key, record->name, record->size, record->sha256,
                         std::make_shared<UniqueFd>(std::move(lock))};  // finish() next
    // Every upload on the reserved key is this publication's (no one else writes there),
    // including one whose ID never reached the record.
    for (const auto& upload : client.list_multipart_uploads(bucket, record->key))
        if (upload.key == record->key)
            client.abort_multipart_upload(bucket, upload.key, upload.upload_id);
    // Covers the recorded ID whether or not the listing included it; a second abort of the same
    // upload counts as done.
    if (!record->multipart_id.empty())
        client.abort_multipart_upload(bucket, record->key, record->multipart_id);
    // Reservation, record, lock file, in that order: a store error on the way leaves the record in
    // place for the next attempt.
    client.delete_object(bucket, record->reservation);
    ::unlink(record_path(temp_dir, upload_id).c_str());
    unlock_publication(temp_dir, upload_id, lock);
    return std::nullopt;
}

std::vector<std::string> BucketDestination::unfinished(const fs::path& temp_dir) const {
    std::vector<std::string> ids;
    std::error_code ec;
    // A folder that doesn't exist sets `ec`, and the result is an empty list. An error further on
    // ends the loop and keeps the IDs found so far.
    for (fs::directory_iterator it(records_folder(temp_dir), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // "u1.json" gives "u1"; the ".lock" files beside the records are passed over. An upload
        // another server is publishing right now is listed too, and follow_up() tells it apart by
        // its lock.
        if (name.size() > 5 && name[0] != '.' && name.substr(name.size() - 5) == ".json")
            ids.push_back(name.substr(0, name.size() - 5));
    }
    return ids;
}

}  // namespace velkaro
