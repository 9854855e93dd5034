#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/unique_fd.h"

namespace velkaro {

// Writes all of `data`, through short writes and interruptions; a failure names `path`.
void write_all(int fd, const char* data, size_t size, const std::filesystem::path& path);

// Syncs the folder that holds `path`, so that a name made, renamed or removed there is on disk.
void sync_folder_of(const std::filesystem::path& path);

// Writes `text` to a temporary file in the same folder and renames it over `path`, so a reader
// sees the old file or the new one, never half of one. A failed write, close or rename leaves
// `path` as it was and removes the temporary file.
void replace_file(const std::filesystem::path& path, std::string_view text);

// How a replacement is made: the new file's mode (before the umask); whether the new text is
// synced before the rename, so that a power cut leaves the old file or the whole new one, never
// an empty one; and whether the folder is synced after it, so the new file is the one on disk
// when the call returns.
struct ReplaceOptions {
    mode_t mode = 0600;
    bool sync_data = false;
    bool sync_folder = false;
};

// The same, keeping a descriptor open on the version written (to tell later whether the file at
// `path` is still that one); an empty one when none could be kept.
UniqueFd replace_file_keeping(const std::filesystem::path& path, std::string_view text,
                              ReplaceOptions options = {});

}  // namespace velkaro
