// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace velkaro {

class UploadStore;

// Clears what a server that ended in the middle of its work left under temp/, before this one
// serves: private chunk files, half-written chunks, temporary meta and record files, chunk
// folders on their way out, lock files of finished uploads; and takes up finalisations that were
// cut off (finished when their file had been published, undone otherwise, the chunks staying).
// Other servers may share the folder: a leftover is touched only when its lock can be taken at
// once, so the work of a live server is never taken for a leftover. Nothing of it is ever counted
// as a chunk or shown as a finished file. Failures are logged and the rest goes on.
void recover_storage(UploadStore& store);

}  // namespace velkaro
