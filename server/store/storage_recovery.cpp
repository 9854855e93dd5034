// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/storage_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "common/format.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "protocol/protocol.h"
#include "server/destination/folder_destination.h"
#include "server/server_state.h"
#include "server/store/chunk_files.h"
#include "server/store/file_lock.h"
#include "server/store/finalization.h"
#include "server/store/hidden_names.h"
#include "server/store/upload_fields.h"
#include "server/store/upload_records.h"
#include "server/store/upload_store.h"

namespace velkaro {

namespace fs = std::filesystem;

namespace {

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Half-written files of a chunk folder: chunks still arriving and JSON files still being written.
bool is_leftover_in_chunk_folder(const std::string& name) {
    return ends_with(name, hidden::UPLOADING_SUFFIX) ||
           name.find(hidden::JSON_TEMP_TAG) != std::string::npos;
}

// The upload ID in a hidden name "{prefix}{id}{.rest}" (IDs hold no dot).
std::string id_after(const std::string& name, size_t prefix_size) {
    const size_t end = name.find('.', prefix_size);
    return name.substr(prefix_size,
                       end == std::string::npos ? std::string::npos : end - prefix_size);
}

// What a stopped server left, removed at start: said in the log, for the operator.
void remove_leftover(UploadStore& store, const fs::path& path) {
    if (::unlink(path.c_str()) == 0)
        store.state().tell(server_events::LeftoverCleaned{path.string()});
}

// A private chunk file is locked by the request that writes it, for as long as it exists.
void remove_private_file_if_free(UploadStore& store, const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || !FileLock::try_lock_fd(fd.get())) return;
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        remove_leftover(store, path);
}

void recover_chunk_folder(UploadStore& store, const std::string& upload_id) {
    auto lease = store.try_lock(upload_id);
    if (!lease) return;  // a live server works on it
    const fs::path temp_dir = store.state().temp_dir();
    const fs::path dir = temp_dir / upload_id;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_leftover_in_chunk_folder(it->path().filename().string()))
            remove_leftover(store, it->path());
    }
    if (has_unfinished_finalisation(dir) && resume_finalisation(store, upload_id)) {
        drop_chunk_folder(nullptr, store.state().base_dir(), temp_dir, upload_id);
        lease->remove_lock_file();
        return;
    }
    // The folder of an upload whose record and file are there, and that is this very folder (same
    // "created_at", or meta.json already gone: its removal was under way), is what a power cut
    // left of its drop; kept, the next run would file a second copy.
    std::error_code missing;
    const bool has_meta = fs::exists(dir / "meta.json", missing) || missing;
    const std::string created = has_meta ? meta_created_at(dir) : "";
    if (has_meta && created.empty()) return;
    const auto record = store.result(upload_id);
    if (!record || (has_meta && record->meta_created_at != created)) return;
    drop_chunk_folder(nullptr, store.state().base_dir(), temp_dir, upload_id);
    lease->remove_lock_file();
    store.state().tell(server_events::LeftoverCleaned{dir.string()});
}

// A lock file taken for a leftover of an upload that has no chunk folder goes again.
void forget_lock_if_over(UploadStore& store, UploadStore::Lease& lease, const std::string& id) {
    std::error_code ec;
    if (!fs::exists(store.state().temp_dir() / id, ec)) lease.remove_lock_file();
}

void recover_records(UploadStore& store, const fs::path& records) {
    std::error_code ec;
    for (fs::directory_iterator r(records, ec), end; !ec && r != end; r.increment(ec)) {
        const std::string name = r->path().filename().string();
        if (!starts_with(name, ".")) {
            // A record a power cut left unreadable goes aside, said in the log.
            if (!ends_with(name, hidden::RECORD_SUFFIX)) continue;
            const std::string id = name.substr(0, name.size() - std::strlen(hidden::RECORD_SUFFIX));
            if (!record_is_damaged(*store.folders().temp, id)) continue;
            if (auto lease = store.try_lock(id)) {
                store.set_aside_damaged_record(id);
                forget_lock_if_over(store, *lease, id);
            }
            continue;
        }
        // ".{id}.tmp-...": a record being written, under its upload's lock.
        const std::string id = id_after(name, 1);
        if (auto lease = store.try_lock(id)) {
            remove_leftover(store, r->path());
            forget_lock_if_over(store, *lease, id);
        }
    }
}

// Lock files of uploads that are over (no chunk folder): removed while held, as their holders do.
void recover_lock_files(UploadStore& store, const fs::path& locks) {
    const fs::path temp_dir = store.state().temp_dir();
    std::error_code ec;
    for (fs::directory_iterator it(locks, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (starts_with(name, ".")) continue;
        std::error_code exists;
        if (fs::exists(temp_dir / name, exists)) continue;
        if (auto lease = store.try_lock(name)) forget_lock_if_over(store, *lease, name);
    }
}

// A file built in a day folder whose chunk folder holds no mark: a finalisation cut before its
// mark reached the disk. Published already (a second name links to it), it is adopted as the
// upload's result when it is the file the upload announced; either way its hidden name goes.
void recover_assembly(UploadStore& store, const fs::path& built, const std::string& relative_day,
                      const std::string& id) {
    auto lease = store.try_lock(id);
    if (!lease) return;  // a live server works on it
    const fs::path temp_dir = store.state().temp_dir();
    const fs::path dir = temp_dir / id;
    if (has_unfinished_finalisation(dir)) return;  // its mark tells what became of it
    struct stat st {};
    if (::lstat(built.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const fs::path meta_path = dir / "meta.json";
    const Json meta = is_blank_file(meta_path) ? Json() : load_json_file(meta_path, Json());
    if (st.st_nlink >= 2 && meta.is_object() && !recall_upload(*store.folders().temp, id)) {
        const Json size = meta.value(protocol::FIELD_FILE_SIZE, Json());
        Json notes = Json::object();
        notes["day"] = built.parent_path().string();
        notes["relative_day"] = relative_day;
        const auto published = (size.is_number_integer() && size.get<std::int64_t>() == st.st_size)
                                   ? store.destination().find_published(notes, built)
                                   : std::nullopt;
        if (published) {
            std::string sha =
                ascii_lower(meta.value(protocol::FIELD_FILE_SHA256, Json("")).is_string()
                                ? meta[protocol::FIELD_FILE_SHA256].get<std::string>()
                                : std::string());
            if (sha.empty()) sha = compute_sha256(built);
            const Json created = meta.value(protocol::MEMBER_CREATED_AT, Json(""));
            remember_upload(
                *store.folders().temp,
                FinishedUpload::of(id, *published, sha,
                                   created.is_string() ? created.get<std::string>() : ""),
                store.folder_syncs);
            store.state().tell(server_events::UploadAdopted{
                published->saved_as, store.destination().saved_path(*published)});
            remove_leftover(store, built);
            drop_chunk_folder(nullptr, store.state().base_dir(), temp_dir, id);
            lease->remove_lock_file();
            return;
        }
    }
    remove_leftover(store, built);
    forget_lock_if_over(store, *lease, id);
}

// Day folders are final/YYYY/MM/DD: built files under a hidden name ".{name}.montando-{id}".
void recover_assemblies(UploadStore& store) {
    const fs::path final_dir = store.state().final_dir();
    const std::string tag = hidden::ASSEMBLY_TAG;
    std::error_code ec;
    for (fs::directory_iterator y(final_dir, ec), end; !ec && y != end; y.increment(ec)) {
        std::error_code ec2;
        for (fs::directory_iterator m(y->path(), ec2); !ec2 && m != end; m.increment(ec2)) {
            std::error_code ec3;
            for (fs::directory_iterator d(m->path(), ec3); !ec3 && d != end; d.increment(ec3)) {
                const fs::path day = d->path();
                const std::string relative_day = (fs::path("final") / y->path().filename() /
                                                  m->path().filename() / day.filename())
                                                     .string();
                std::error_code ec4;
                for (fs::directory_iterator f(day, ec4); !ec4 && f != end; f.increment(ec4)) {
                    const std::string name = f->path().filename().string();
                    const size_t at = name.rfind(tag);
                    if (!starts_with(name, ".") || at == std::string::npos) continue;
                    const std::string id = name.substr(at + tag.size());
                    if (id.empty() || id.find('/') != std::string::npos) continue;
                    try {
                        recover_assembly(store, f->path(), relative_day, id);
                    } catch (const std::exception& e) {
                        store.state().tell(server_events::StorageFailed{
                            "recuperando " + f->path().string(), e.what()});
                    }
                }
            }
        }
    }
}

// {base}/.removendo-*: folders emptied before they were parked; the reaper removes only empty
// ones, so files a power cut brought back into one (their removal undone) would stay for good.
void remove_parked_folders(UploadStore& store) {
    std::error_code ec;
    for (fs::directory_iterator it(store.state().base_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind;
        if (!starts_with(name, hidden::PARKED_PREFIX) || !it->is_directory(kind) ||
            it->is_symlink(kind))
            continue;
        std::error_code failed;
        fs::remove_all(it->path(), failed);
        if (!failed) store.state().tell(server_events::LeftoverCleaned{it->path().string()});
    }
}

}  // namespace

void recover_storage(UploadStore& store) {
    const fs::path temp_dir = store.state().temp_dir();
    const std::string records = records_dir(temp_dir).filename().string();
    const std::string dropped = DROPPED_FOLDER_PREFIX;
    std::error_code ec;
    for (fs::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        std::error_code kind;
        const bool link = it->is_symlink(kind);
        const bool folder = it->is_directory(kind) && !link;
        try {
            if (link) {
                // Nothing the server makes here is a link: left alone (whoever planted it may
                // own what it points to), never followed, and told.
                store.state().tell(server_events::LinkRefused{path.string()});
            } else if (name == records) {
                recover_records(store, path);
            } else if (starts_with(name, dropped) && folder) {
                // Emptied under its upload's lock; what is left of one whose lock is free goes.
                const std::string id = id_after(name, dropped.size());
                if (auto lease = store.try_lock(id)) {
                    std::error_code ignored;
                    if (fs::remove_all(path, ignored) > 0 && !ignored)
                        store.state().tell(server_events::LeftoverCleaned{path.string()});
                    forget_lock_if_over(store, *lease, id);
                }
            } else if (starts_with(name, ".")) {
                // Private files of chunks that were still arriving.
                if (!folder) remove_private_file_if_free(store, path);
            } else if (folder) {
                recover_chunk_folder(store, name);
            }
        } catch (const std::exception& e) {
            store.state().tell(
                server_events::StorageFailed{"recuperando " + path.string(), e.what()});
        }
    }
    if (dynamic_cast<FolderDestination*>(&store.destination())) {
        try {
            recover_assemblies(store);
        } catch (const std::exception& e) {
            store.state().tell(server_events::StorageFailed{"recuperando montagens", e.what()});
        }
    }
    try {
        remove_parked_folders(store);
    } catch (const std::exception& e) {
        store.state().tell(server_events::StorageFailed{"removendo pastas estacionadas", e.what()});
    }
    try {
        recover_lock_files(store, store.state().base_dir() / LOCKS_FOLDER);
    } catch (const std::exception& e) {
        store.state().tell(server_events::StorageFailed{"recuperando travas", e.what()});
    }
}

}  // namespace velkaro
