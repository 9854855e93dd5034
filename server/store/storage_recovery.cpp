// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/storage_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/unique_fd.h"
#include "server/server_state.h"
#include "server/store/file_lock.h"
#include "server/store/finalization.h"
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
    return ends_with(name, ".uploading") || name.find(".json.tmp.") != std::string::npos;
}

// The upload ID in a hidden name "{prefix}{id}{.rest}" (IDs hold no dot).
std::string id_after(const std::string& name, size_t prefix_size) {
    const size_t end = name.find('.', prefix_size);
    return name.substr(prefix_size,
                       end == std::string::npos ? std::string::npos : end - prefix_size);
}

void cleaned(UploadStore& store, const fs::path& path) {
    store.state().tell(server_events::LeftoverCleaned{path.string()});
}

// A private chunk file is locked by the request that writes it, for as long as it exists.
void remove_private_file_if_free(UploadStore& store, const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || !FileLock::try_lock_fd(fd.get())) return;
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino && ::unlink(path.c_str()) == 0)
        cleaned(store, path);
}

void recover_chunk_folder(UploadStore& store, const std::string& upload_id) {
    auto lease = store.try_lock(upload_id);
    if (!lease) return;  // a live server works on it
    const fs::path temp_dir = store.state().temp_dir();
    const fs::path dir = temp_dir / upload_id;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_leftover_in_chunk_folder(it->path().filename().string()) &&
            ::unlink(it->path().c_str()) == 0)
            cleaned(store, it->path());
    }
    if (has_unfinished_finalisation(dir) && resume_finalisation(store, upload_id)) {
        drop_chunk_folder(nullptr, store.state().base_dir(), temp_dir, upload_id);
        lease->remove_lock_file();
    }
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
        if (!starts_with(name, ".")) continue;
        // ".{id}.tmp-...": a record being written, under its upload's lock.
        const std::string id = id_after(name, 1);
        if (auto lease = store.try_lock(id)) {
            if (::unlink(r->path().c_str()) == 0) cleaned(store, r->path());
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
        const bool folder = it->is_directory(kind) && !it->is_symlink(kind);
        try {
            if (name == records) {
                recover_records(store, path);
            } else if (starts_with(name, dropped) && folder) {
                // Emptied under its upload's lock; what is left of one whose lock is free goes.
                const std::string id = id_after(name, dropped.size());
                if (auto lease = store.try_lock(id)) {
                    std::error_code ignored;
                    if (fs::remove_all(path, ignored) > 0 && !ignored) cleaned(store, path);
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
    try {
        recover_lock_files(store, store.state().base_dir() / LOCKS_FOLDER);
    } catch (const std::exception& e) {
        store.state().tell(server_events::StorageFailed{"recuperando travas", e.what()});
    }
}

}  // namespace velkaro
