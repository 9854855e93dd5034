// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// When a stored chunk's bytes are sent to disk: at once, or left to the page cache until the
// finalisation copies them into the file it builds.

#include <cstdint>

namespace velkaro {

// Whether the file system holding `fd` shares extents when a file is copied (XFS, btrfs). Asked
// once per folder: the file system under a folder does not change while the server runs.
bool shares_extents(int fd);

// Whether a chunk of an upload of `total_chunks` chunks and `file_size` bytes, stored on a file
// system that shares extents or not, is to be written back as soon as it is stored
// (start_writeback, not waited for):
// - where the file system shares extents (XFS, btrfs), the finalisation's copy clones the chunks
//   instead of writing them again, so their data reaches the disk once anyway; a clone of dirty
//   pages waits for their write-back, which is then off the finalisation's path;
// - elsewhere the copy writes the data again, and a chunk removed before the kernel wrote it back
//   costs the disk nothing; only an upload larger than what the kernel leaves dirty before it
//   writes back by itself is written back early, so that the finalisation's copy and sync do not
//   wait behind the kernel writing chunks it is about to drop.
// An upload of one chunk is never copied: its chunk is synced where it is.
bool write_back_on_arrival(bool extents_shared, std::int64_t total_chunks, std::int64_t file_size);

}  // namespace velkaro
