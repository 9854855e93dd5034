#pragma once

#include <filesystem>

namespace velkaro {

// Clears what a process that ended in the middle of its work left under temp/, before a new one
// serves: private chunk files and half-written chunks, temporary meta and record files, chunk
// folders on their way out; and takes up finalisations that were cut off (finished when their
// file had been published, undone otherwise, the chunks staying). Nothing of it is ever counted as
// a chunk or shown as a finished file. Failures are logged and the rest goes on.
void recover_storage(const std::filesystem::path& base_dir, const std::filesystem::path& temp_dir);

}  // namespace velkaro
