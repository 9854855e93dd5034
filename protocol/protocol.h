#pragma once

// What crosses the wire between the sending client and the receiving server: one definition of
// each path, header, field, member and message text, used by both sides.

namespace velkaro::protocol {

// Paths, appended to the base URL once its trailing slashes are removed.
inline constexpr const char* PATH_HEALTH = "/health";
inline constexpr const char* PATH_UPLOAD_STATUS = "/upload_status";
inline constexpr const char* PATH_UPLOAD_CHUNK = "/upload_chunk";
inline constexpr const char* PATH_FINALIZE_UPLOAD = "/finalize_upload";
// The saved file of an upload finalised earlier (a server of the first protocol answers 404).
inline constexpr const char* PATH_UPLOAD_RESULT = "/upload_result";

inline constexpr const char* TOKEN_HEADER = "X-API-Token";
// The upload a request is about, repeated as a header so that a load balancer can keep every
// request of one upload on one server (whose running digest then covers every chunk). Servers
// read the upload ID from the query or the form only and ignore this header.
inline constexpr const char* UPLOAD_HEADER = "X-Velkaro-Upload";

// Form fields and query parameters.
inline constexpr const char* FIELD_UPLOAD_ID = "upload_id";
inline constexpr const char* FIELD_FILENAME = "filename";
inline constexpr const char* FIELD_TOTAL_CHUNKS = "total_chunks";
inline constexpr const char* FIELD_CHUNK_INDEX = "chunk_index";
inline constexpr const char* FIELD_FILE_SIZE = "file_size";
inline constexpr const char* FIELD_FILE_SHA256 = "file_sha256";
inline constexpr const char* FIELD_CHUNK = "chunk";
inline constexpr const char* CHUNK_CONTENT_TYPE = "application/octet-stream";

// Reply members (the meta object reuses the field names above).
inline constexpr const char* MEMBER_OK = "ok";
inline constexpr const char* MEMBER_ERROR = "error";
inline constexpr const char* MEMBER_STATUS = "status";
inline constexpr const char* MEMBER_SERVER_TIME = "server_time";
inline constexpr const char* MEMBER_META = "meta";
inline constexpr const char* MEMBER_RECEIVED_CHUNKS = "received_chunks";
inline constexpr const char* MEMBER_CHUNK_INDEXES = "chunk_indexes";
inline constexpr const char* MEMBER_MESSAGE = "message";
inline constexpr const char* MEMBER_SAVED_AS = "saved_as";
inline constexpr const char* MEMBER_SAVED_PATH = "saved_path";
inline constexpr const char* MEMBER_SIZE = "size";
inline constexpr const char* MEMBER_SHA256 = "sha256";
inline constexpr const char* MEMBER_CREATED_AT = "created_at";

inline constexpr const char* STATUS_ONLINE = "online";

// Success messages.
inline constexpr const char* MSG_CHUNK_RECEIVED = "Chunk recebido";
inline constexpr const char* MSG_UPLOAD_FINALIZED = "Upload finalizado com sucesso";

// Failure messages ("error" member).
inline constexpr const char* ERR_UNAUTHORIZED = "Nao autorizado";
inline constexpr const char* ERR_INVALID_UPLOAD_ID = "upload_id invalido";
inline constexpr const char* ERR_UPLOAD_NOT_FOUND = "Upload nao encontrado";
inline constexpr const char* ERR_INVALID_PARAMETERS = "Parametros invalidos";
inline constexpr const char* ERR_INVALID_TOTAL_CHUNKS = "total_chunks invalido";
inline constexpr const char* ERR_INVALID_CHUNK_INDEX = "chunk_index invalido";
inline constexpr const char* ERR_CHUNK_NOT_SENT = "chunk nao enviado";
inline constexpr const char* ERR_META_CONFLICT = "upload_id ja existe com metadados diferentes";
inline constexpr const char* ERR_META_NOT_FOUND = "Metadados nao encontrados";
inline constexpr const char* ERR_META_INVALID = "Metadados invalidos";
inline constexpr const char* ERR_CHUNK_MISSING_PREFIX = "Chunk ausente: ";  // + index
inline constexpr const char* ERR_SIZE_MISMATCH_PREFIX =
    "Tamanho divergente. Esperado=";  // {e}, obtido={r}
inline constexpr const char* ERR_HASH_MISMATCH = "Hash SHA-256 divergente";
inline constexpr const char* ERR_INTERNAL_PREFIX = "Erro interno: ";  // + error
inline constexpr const char* ERR_NO_SPACE_PREFIX =
    "Sem espaco em disco no servidor: ";  // + error (507)
inline constexpr const char* ERR_RESULT_NOT_FOUND = "Resultado nao encontrado";

}  // namespace velkaro::protocol
