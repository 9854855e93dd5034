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
#include "server/store/folder_handle.h"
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
void remove_leftover(UploadStore& store, const FolderHandle& dir, const std::string& name) {
    if (dir.unlink(name)) store.state().tell(server_events::LeftoverCleaned{(dir / name).string()});
}

// Whether `name` is in `dir` (a link counts; a failure to look counts as there).
bool is_there(const FolderHandle& dir, const std::string& name) {
    struct stat st {};
    return dir.stat(name, st) || errno != ENOENT;
}

// A private chunk file is locked by the request that writes it, for as long as it exists.
void remove_private_file_if_free(UploadStore& store, const FolderHandle& dir,
                                 const std::string& name) {
    UniqueFd fd(dir.open_file(name, O_RDWR));
    if (!fd || !FileLock::try_lock_fd(fd.get())) return;
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) == 0 && dir.stat(name, named) && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        remove_leftover(store, dir, name);
}

void recover_chunk_folder(UploadStore& store, const std::string& upload_id) {
    auto lease = store.try_lock(upload_id);
    if (!lease) return;  // a live server works on it
    const UploadStore::Folders folders = store.folders();
    const auto chunks = folders.temp->open(upload_id);
    if (!chunks) return;
    const fs::path dir = chunks->path();
    for (const std::string& name : chunks->names()) {
        if (is_leftover_in_chunk_folder(name)) remove_leftover(store, *chunks, name);
    }
    if (has_unfinished_finalisation(*chunks) && resume_finalisation(store, upload_id)) {
        drop_chunk_folder(nullptr, folders.base, *folders.temp, upload_id);
        lease->remove_lock_file();
        return;
    }
    // The folder of an upload whose record and file are there, and that is this very folder (same
    // "created_at", or meta.json already gone: its removal was under way), is what a power cut
    // left of its drop; kept, the next run would file a second copy.
    const bool has_meta = is_there(*chunks, "meta.json");
    const std::string created = has_meta ? meta_created_at(*chunks) : "";
    if (has_meta && created.empty()) return;
    const auto record = store.result(upload_id);
    if (!record || (has_meta && record->meta_created_at != created)) return;
    drop_chunk_folder(nullptr, folders.base, *folders.temp, upload_id);
    lease->remove_lock_file();
    store.state().tell(server_events::LeftoverCleaned{dir.string()});
}

// A lock file taken for a leftover of an upload that has no chunk folder goes again.
void forget_lock_if_over(UploadStore& store, UploadStore::Lease& lease, const std::string& id) {
    if (!is_there(*store.folders().temp, id)) lease.remove_lock_file();
}

void recover_records(UploadStore& store, const FolderHandle& records) {
    for (const std::string& name : records.names()) {
        struct stat st {};
        if (records.stat(name, st) && S_ISLNK(st.st_mode)) {
            // Never a record: left alone, never followed, and told.
            store.state().tell(server_events::LinkRefused{(records / name).string()});
            continue;
        }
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
            remove_leftover(store, records, name);
            forget_lock_if_over(store, *lease, id);
        }
    }
}

// Lock files of uploads that are over (no chunk folder): removed while held, as their holders do.
void recover_lock_files(UploadStore& store, const FolderHandle& locks) {
    const auto temp = store.folders().temp;
    for (const std::string& name : locks.names()) {
        if (starts_with(name, ".")) continue;
        if (is_there(*temp, name)) continue;
        if (auto lease = store.try_lock(name)) forget_lock_if_over(store, *lease, name);
    }
}

// A file built in a day folder whose chunk folder holds no mark: a finalisation cut before its
// mark reached the disk. Published already (a second name links to it), it is adopted as the
// upload's result when it is the file the upload announced; either way its hidden name goes.
void recover_assembly(UploadStore& store, const FolderHandle& day, const std::string& name,
                      const std::string& relative_day, const std::string& id) {
    auto lease = store.try_lock(id);
    if (!lease) return;  // a live server works on it
    const UploadStore::Folders folders = store.folders();
    const auto chunks = folders.temp->open(id);
    if (chunks && has_unfinished_finalisation(*chunks)) return;  // its mark tells what became of it
    const fs::path built = day / name;
    struct stat st {};
    if (!day.stat(name, st) || !S_ISREG(st.st_mode)) return;
    const std::optional<std::string> meta_text =
        chunks ? read_small_file(*chunks, "meta.json") : std::nullopt;
    const Json meta =
        !meta_text || is_blank_text(*meta_text) ? Json() : parse_json_text(*meta_text, Json());
    if (st.st_nlink >= 2 && meta.is_object() && !recall_upload(*folders.temp, id)) {
        const Json size = meta.value(protocol::FIELD_FILE_SIZE, Json());
        Json notes = Json::object();
        notes["day"] = day.path().string();
        notes["relative_day"] = relative_day;
        const auto published = (size.is_number_integer() && size.get<std::int64_t>() == st.st_size)
                                   ? store.destination().find_published(notes, built)
                                   : std::nullopt;
        if (published) {
            std::string sha =
                ascii_lower(meta.value(protocol::FIELD_FILE_SHA256, Json("")).is_string()
                                ? meta[protocol::FIELD_FILE_SHA256].get<std::string>()
                                : std::string());
            if (sha.empty()) {
                UniqueFd file(day.open_file(name, O_RDONLY));
                if (!file) throw system_failure(errno, built.string());
                sha = compute_sha256("/proc/self/fd/" + std::to_string(file.get()));
            }
            const Json created = meta.value(protocol::MEMBER_CREATED_AT, Json(""));
            remember_upload(
                *folders.temp,
                FinishedUpload::of(id, *published, sha,
                                   created.is_string() ? created.get<std::string>() : ""),
                store.folder_syncs);
            store.state().tell(server_events::UploadAdopted{
                published->saved_as, store.destination().saved_path(*published)});
            remove_leftover(store, day, name);
            drop_chunk_folder(nullptr, folders.base, *folders.temp, id);
            lease->remove_lock_file();
            return;
        }
    }
    remove_leftover(store, day, name);
    forget_lock_if_over(store, *lease, id);
}

// The folder `name` below `dir`, when it is one; a link there is told and never followed.
std::optional<FolderHandle> own_folder(UploadStore& store, const FolderHandle& dir,
                                       const std::string& name) {
    try {
        return dir.open(name);
    } catch (const LinkRefusal& e) {
        store.state().tell(server_events::LinkRefused{e.path().string()});
    } catch (const std::exception&) {
        // A file where a folder was expected: nothing of the server's in it.
    }
    return std::nullopt;
}

// Day folders are final/YYYY/MM/DD: built files under a hidden name ".{name}.montando-{id}".
void recover_assemblies(UploadStore& store) {
    const auto final_dir = own_folder(store, *store.folders().base, "final");
    if (!final_dir) return;
    const std::string tag = hidden::ASSEMBLY_TAG;
    for (const std::string& y : final_dir->names()) {
        const auto year = own_folder(store, *final_dir, y);
        if (!year) continue;
        for (const std::string& m : year->names()) {
            const auto month = own_folder(store, *year, m);
            if (!month) continue;
            for (const std::string& d : month->names()) {
                const auto day = own_folder(store, *month, d);
                if (!day) continue;
                const std::string relative_day = (fs::path("final") / y / m / d).string();
                for (const std::string& name : day->names()) {
                    const size_t at = name.rfind(tag);
                    if (!starts_with(name, ".") || at == std::string::npos) continue;
                    const std::string id = name.substr(at + tag.size());
                    if (id.empty() || id.find('/') != std::string::npos) continue;
                    try {
                        recover_assembly(store, *day, name, relative_day, id);
                    } catch (const std::exception& e) {
                        store.state().tell(server_events::StorageFailed{
                            "recuperando " + (*day / name).string(), e.what()});
                    }
                }
            }
        }
    }
}

// {base}/.removendo-*: folders emptied before they were parked; the reaper removes only empty
// ones, so files a power cut brought back into one (their removal undone) would stay for good.
void remove_parked_folders(UploadStore& store) {
    const auto base = store.folders().base;
    for (const std::string& name : base->names()) {
        struct stat st {};
        if (!starts_with(name, hidden::PARKED_PREFIX) || !base->stat(name, st) ||
            !S_ISDIR(st.st_mode))
            continue;
        if (base->remove_tree(name))
            store.state().tell(server_events::LeftoverCleaned{(*base / name).string()});
    }
}

}  // namespace

void recover_storage(UploadStore& store) {
    const auto temp = store.folders().temp;
    const std::string records = hidden::RECORDS_FOLDER;
    const std::string dropped = DROPPED_FOLDER_PREFIX;
    for (const std::string& name : temp->names()) {
        const fs::path path = *temp / name;
        struct stat st {};
        if (!temp->stat(name, st)) continue;  // gone meanwhile
        const bool link = S_ISLNK(st.st_mode);
        const bool folder = S_ISDIR(st.st_mode);
        try {
            if (link) {
                // Nothing the server makes here is a link: left alone (whoever planted it may
                // own what it points to), never followed, and told.
                store.state().tell(server_events::LinkRefused{path.string()});
            } else if (name == records) {
                if (const auto folder_of_records = own_folder(store, *temp, name))
                    recover_records(store, *folder_of_records);
            } else if (starts_with(name, dropped) && folder) {
                // Emptied under its upload's lock; what is left of one whose lock is free goes.
                const std::string id = id_after(name, dropped.size());
                if (auto lease = store.try_lock(id)) {
                    if (temp->remove_tree(name))
                        store.state().tell(server_events::LeftoverCleaned{path.string()});
                    forget_lock_if_over(store, *lease, id);
                }
            } else if (starts_with(name, ".")) {
                // Private files of chunks that were still arriving.
                if (!folder) remove_private_file_if_free(store, *temp, name);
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
        if (const auto locks = store.folders().locks) recover_lock_files(store, *locks);
    } catch (const std::exception& e) {
        store.state().tell(server_events::StorageFailed{"recuperando travas", e.what()});
    }
}

}  // namespace velkaro
