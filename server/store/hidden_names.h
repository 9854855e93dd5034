// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Every name the server keeps for itself under temp/, in the base folder and in day folders. They
// all start with a dot, and a cleaned upload ID or file name never does, so none of them is ever
// taken for a chunk folder or a finished file; what a stopped server leaves under them is found
// again by these names at the next start.

namespace velkaro::hidden {

// {base}/.travas/{id}: one lock file per upload in progress.
inline constexpr const char* LOCKS_FOLDER = ".travas";
// {temp}/.finalizados/{id}.json: the record of a finished upload.
inline constexpr const char* RECORDS_FOLDER = ".finalizados";
inline constexpr const char* RECORD_SUFFIX = ".json";
// {temp}/.finalizados/.{id}.tmp-{pid}-{n}: a record being written.
inline constexpr const char* RECORD_TEMP_TAG = ".tmp-";
// {temp}/.finalizados/{id}.json.danificado: a record that could not be read, kept for the operator.
inline constexpr const char* DAMAGED_SUFFIX = ".danificado";
// {temp}/{id}/.montagem.json: the mark of a finalisation in progress.
inline constexpr const char* MARK_NAME = ".montagem.json";
// {temp}/.chunk-XXXXXX: a chunk still arriving (locked by its request while it exists).
inline constexpr const char* CHUNK_FILE_TEMPLATE = ".chunk-XXXXXX";
// {file}.tmp.{pid}.{n}: a file being written under a private name beside its own (meta.json and
// the mark, so ".json.tmp." in a chunk folder).
inline constexpr const char* TEMP_FILE_TAG = ".tmp.";
inline constexpr const char* JSON_TEMP_TAG = ".json.tmp.";
// A chunk of the older layout still arriving in its folder.
inline constexpr const char* UPLOADING_SUFFIX = ".uploading";
// {temp}/.descartando-{id}.{unique}: a chunk folder on its way out.
inline constexpr const char* DROPPED_FOLDER_PREFIX = ".descartando-";
// {base}/.removendo-{pid}-{n}: an emptied folder parked until it is removed.
inline constexpr const char* PARKED_PREFIX = ".removendo-";
// {day}/.{name}.montando-{id}: a file being built in its day folder.
inline constexpr const char* ASSEMBLY_TAG = ".montando-";

}  // namespace velkaro::hidden
