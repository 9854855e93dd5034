/*
 * Sweeps the temp folder one entry at a time and picks an action from the entry's name and kind:
 * delete it, clean inside it, or pass it to the chunk folder step. That step removes half-written
 * files first, then resumes a finalisation that was cut off. Errors from listing or deleting are
 * dropped silently, while exceptions are logged per entry.
 */
#include "server/storage_recovery.h"

#include <unistd.h>

#include <string>

#include "server/finalization.h"
#include "server/server_state.h"
#include "server/upload_records.h"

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
    // The temporary tag sits mid-name, with a process id and counter after it, as in
    // meta.json.tmp.812.0, so a suffix test would miss it.
    return ends_with(name, ".uploading") || name.find(".json.tmp.") != std::string::npos;
}

void recover_chunk_folder(const fs::path& base_dir, const fs::path& temp_dir,
                          const std::string& upload_id) {
    const fs::path dir = temp_dir / upload_id;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_leftover_in_chunk_folder(it->path().filename().string()))
            ::unlink(it->path().c_str());
    }
    // The chunks go only when the resumed finalisation returns true; on false the folder stays.
    if (has_unfinished_finalisation(dir) && resume_finalisation(temp_dir, upload_id))
        drop_chunk_folder(nullptr, base_dir, temp_dir, upload_id);
}

}  // namespace

void recover_storage(const fs::path& base_dir, const fs::path& temp_dir) {
    const std::string records = records_dir(temp_dir).filename().string();
    std::error_code ec;
    // A missing or unreadable folder sets ec and ends the loop, so nothing is done and nothing is
    // thrown.
    for (fs::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        std::error_code kind;
        // is_directory follows links, so the second test keeps a symlink to a folder from being
        // entered or emptied as one.
        const bool folder = it->is_directory(kind) && !it->is_symlink(kind);
        // Inside the loop, so one entry that throws does not stop the others.
        try {
            if (name == records) {
                std::error_code inner;
                for (fs::directory_iterator r(path, inner), rend; !inner && r != rend;
                     r.increment(inner)) {
                    if (starts_with(r->path().filename().string(), "."))
                        ::unlink(r->path().c_str());
                }
            } else if (starts_with(name, DROPPED_FOLDER_PREFIX) && folder) {
                std::error_code ignored;
                fs::remove_all(path, ignored);
            } else if (starts_with(name, ".")) {
                // Private files of chunks that were still arriving.
                if (!folder) ::unlink(path.c_str());
            } else if (folder) {
                recover_chunk_folder(base_dir, temp_dir, name);
            }
        } catch (const std::exception& e) {
            SERVER_STATE.log("ERRO recuperando " + path.string() + ": " + e.what());
        }
    }
}

}  // namespace velkaro
