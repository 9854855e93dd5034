// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One object written from files in order (the chunks of an upload) by a multipart upload: parts
// are read straight from the files and several are in flight at once; the bytes are hashed on the
// way; the completion is sent only once the caller accepted the size and digest; any failure
// aborts the multipart upload, so no parts are left behind.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "s3/s3_client.h"

namespace velkaro::s3 {

// The gateway refuses parts under 5 MiB but the last; 8 MiB keeps clear of that.
inline constexpr std::uint64_t MIN_PART_SIZE = 8ull << 20;
// A multipart upload holds at most 10,000 parts.
inline constexpr std::uint64_t MAX_PARTS = 10000;

struct WriteOptions {
    std::uint64_t part_size = 16ull << 20;  // raised when the file needs more than MAX_PARTS
    int parallel = 4;                       // parts in flight
    std::string upload_tag;                 // kept with the object, see create_multipart_upload
    // A folder held open that holds every file: each is then opened by its name relative to it.
    // Either way a file's own name is never followed when it is a link.
    int folder = -1;
};

struct Written {
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
};

// Called with the store's upload ID as soon as it exists, before any part is sent, so that a
// crash from here on can be cleaned up from what the caller records.
using StartedUpload = std::function<void(const std::string& upload_id)>;
// Called with what was sent once every part is in; throwing refuses it (the upload is aborted and
// the failure passes through), returning accepts it and the upload is completed.
using AcceptWritten = std::function<void(const Written& written)>;

// The part size for a file of `size` bytes: `wanted` (at least MIN_PART_SIZE), made larger when
// the file would need more than MAX_PARTS parts.
std::uint64_t part_size_for(std::uint64_t size, std::uint64_t wanted);

// Writes the concatenation of `files` as `key`. Each thread in flight has its own connection made
// from `settings`. Returns only after the store answered 200 to the completion.
Written write_object(const Settings& settings, const std::string& bucket, const std::string& key,
                     const std::vector<std::filesystem::path>& files, const WriteOptions& options,
                     const StartedUpload& started, const AcceptWritten& accept);

}  // namespace velkaro::s3
