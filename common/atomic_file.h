#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/unique_fd.h"

namespace velkaro {

// Writes `text` to a temporary file in the same folder and renames it over `path`, so a reader
// sees the old file or the new one, never half of one. A failed write, close or rename leaves
// `path` as it was and removes the temporary file.
void replace_file(const std::filesystem::path& path, std::string_view text);

// How a replacement is made: the new file's mode (before the umask), and whether it must be on
// disk when the call returns (its data synced before the rename, the folder synced after).
struct ReplaceOptions {
    mode_t mode = 0644;
    bool durable = false;
};

// The same, keeping a descriptor open on the version written (to tell later whether the file at
// `path` is still that one); an empty one when none could be kept.
UniqueFd replace_file_keeping(const std::filesystem::path& path, std::string_view text,
                              ReplaceOptions options = {});

}  // namespace velkaro
