// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The members of a journal record and the stages a record goes through: one definition, used by
// whatever writes or reads the journal.

#include "common/json_file.h"

namespace velkaro::journal {

inline constexpr const char* UPLOADS = "uploads";

inline constexpr const char* FILE_PATH = "file_path";
inline constexpr const char* FILENAME = "filename";
inline constexpr const char* FILE_SIZE = "file_size";
inline constexpr const char* FILE_SHA256 = "file_sha256";
inline constexpr const char* TOTAL_CHUNKS = "total_chunks";
inline constexpr const char* STATUS = "status";
inline constexpr const char* UPDATED_AT = "updated_at";
inline constexpr const char* LAST_CHUNK = "last_chunk";
inline constexpr const char* SAVED_PATH = "saved_path";

inline constexpr const char* STATUS_PREPARED = "preparado";
inline constexpr const char* STATUS_SENDING = "enviando";
inline constexpr const char* STATUS_DONE = "concluido";

// The "uploads" object of a journal, made when missing.
inline Json& uploads_of(Json& data) {
    auto found = data.find(UPLOADS);
    if (found == data.end()) return data[UPLOADS] = Json::object();
    return *found;
}

}  // namespace velkaro::journal
