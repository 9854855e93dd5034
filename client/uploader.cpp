#include "client/uploader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/chunk_size.h"
#include "common/clock.h"
#include "common/display_text.h"
#include "common/failure.h"
#include "common/format.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "protocol/protocol.h"

namespace velkaro {

namespace fs = std::filesystem;
namespace proto = protocol;

namespace {

using std::chrono::seconds;

// Besides the waits for data, each request has an overall deadline: the connect and reply waits
// plus room for a reply of normal length. A chunk adds the time its bytes take at 16 KiB/s, a
// floor no working link falls under, so only a peer that trickles runs into it.
constexpr HttpLimits STATUS_LIMITS{seconds(10), seconds(10), seconds(30)};
constexpr HttpLimits FINALIZE_LIMITS{seconds(10), seconds(300), seconds(420)};
constexpr std::uint64_t CHUNK_FLOOR_BYTES_PER_SECOND = 16 * 1024;

HttpLimits chunk_limits(std::uint64_t chunk_bytes) {
    return HttpLimits{
        seconds(10), seconds(120),
        seconds(180 + static_cast<long long>(chunk_bytes / CHUNK_FLOOR_BYTES_PER_SECOND))};
}

const std::string SEPARATOR(70, '-');

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

bool reply_ok(const Json& reply) {
    if (!reply.is_object()) return false;
    const auto ok = reply.find(proto::MEMBER_OK);
    return ok != reply.end() && ok->is_boolean() && ok->get<bool>();
}

// A member shown as text: strings as they are, absent or null as empty, anything else as JSON.
std::string text_member(const Json& reply, const char* name) {
    const auto found = reply.find(name);
    if (found == reply.end() || found->is_null()) return "";
    if (found->is_string()) return found->get<std::string>();
    return compact_json(*found);
}

// "Tamanho final": the reply's "size" as bytes for people; a value that is no whole number is
// shown as the server sent it rather than as a made-up count.
std::string final_size_text(const Json& reply) {
    const auto found = reply.find(proto::MEMBER_SIZE);
    if (found == reply.end() || found->is_null()) return format_bytes(0);
    if (found->is_number_integer()) return format_bytes(found->get<std::int64_t>());
    if (found->is_number_float()) {
        const double value = found->get<double>();
        if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e18) {
            return format_bytes(static_cast<std::int64_t>(value));
        }
    }
    return compact_json(*found);
}

// "HTTP 302 Found; Location: /outro": a status named for people, with where a redirect points.
std::string status_text(const HttpReply& reply) {
    std::string text = "HTTP " + std::to_string(reply.status);
    if (!reply.reason.empty()) text += " " + quoted_excerpt(reply.reason, 200);
    if (reply.status >= 300 && reply.status < 400) {
        text += reply.location.empty() ? "; sem Location"
                                       : "; Location: " + quoted_excerpt(reply.location, 1024);
    }
    return text;
}

// What a refused or odd reply looks like in a message: its status when it is not 200.
std::string status_suffix(const HttpReply& reply) {
    return reply.status == 200 ? "" : " (" + status_text(reply) + ")";
}

// The finalisation reply's "size" and "sha256", where given, must describe the file this client
// sent; the texts of every disagreement, empty when there is none.
std::string contradictions(const Json& reply, std::uint64_t file_size,
                           const std::string& file_hash) {
    std::vector<std::string> found;
    const auto size = reply.find(proto::MEMBER_SIZE);
    if (size != reply.end() && size->is_number()) {
        bool same = false;
        if (size->is_number_unsigned()) {
            same = size->get<std::uint64_t>() == file_size;
        } else if (size->is_number_integer()) {
            same = size->get<std::int64_t>() >= 0 &&
                   static_cast<std::uint64_t>(size->get<std::int64_t>()) == file_size;
        } else {
            same = size->get<double>() == static_cast<double>(file_size);
        }
        if (!same) {
            found.push_back("o servidor informou tamanho " + compact_json(*size) +
                            " e o arquivo local tem " + std::to_string(file_size) + " bytes");
        }
    }
    const auto sha = reply.find(proto::MEMBER_SHA256);
    if (sha != reply.end() && sha->is_string()) {
        std::string given = sha->get<std::string>();
        for (char& c : given) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (given != file_hash) {
            found.push_back("o servidor informou sha256 " + quoted_excerpt(given, 200) +
                            " e o arquivo local tem sha256 " + file_hash);
        }
    }
    std::string text;
    for (const std::string& item : found) text += (text.empty() ? "" : "; ") + item;
    return text;
}

double percent(double part, double whole) { return whole == 0 ? 100.0 : part / whole * 100.0; }

UniqueFd open_read_only(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw system_failure(errno, path.string());
    return fd;
}

}  // namespace

MultiFileUploader::MultiFileUploader(std::string base_url, std::string token, long long chunk_mb,
                                     ClientStateManager& state_manager, LogCallback log_cb,
                                     ProgressCallback file_progress_cb,
                                     ProgressCallback overall_progress_cb)
    : MultiFileUploader(
          std::move(base_url), std::move(token), chunk_mb,
          std::shared_ptr<ClientStateManager>(std::shared_ptr<void>(), &state_manager),
          std::move(log_cb), std::move(file_progress_cb), std::move(overall_progress_cb)) {}

MultiFileUploader::MultiFileUploader(std::string base_url, std::string token, long long chunk_mb,
                                     std::shared_ptr<ClientStateManager> state_manager,
                                     LogCallback log_cb, ProgressCallback file_progress_cb,
                                     ProgressCallback overall_progress_cb)
    : base_url_(strip_trailing_slashes(std::move(base_url))),
      token_(std::move(token)),
      chunk_size_(chunk_bytes(chunk_mb)),
      state_(std::move(state_manager)),
      log_cb_(log_cb ? std::move(log_cb) : [](const std::string&) {}),
      file_progress_cb_(file_progress_cb ? std::move(file_progress_cb)
                                         : [](double, const std::string&) {}),
      overall_progress_cb_(overall_progress_cb ? std::move(overall_progress_cb)
                                               : [](double, const std::string&) {}) {}

void MultiFileUploader::log(const std::string& msg) { log_cb_(msg); }

HttpFields MultiFileUploader::_headers() const { return {{proto::TOKEN_HEADER, token_}}; }

std::optional<Json> MultiFileUploader::get_server_status(const std::string& upload_id) {
    if (is_cancelled()) throw Cancelled();
    const std::string url = base_url_ + proto::PATH_UPLOAD_STATUS;
    const HttpReply reply = session_.get(url, {{proto::FIELD_UPLOAD_ID, upload_id}}, _headers(),
                                         STATUS_LIMITS, [this] { return is_cancelled(); });
    if (reply.status == 404) return std::nullopt;
    const std::string query = url + "?" + proto::FIELD_UPLOAD_ID + "=" + upload_id;
    if (reply.status >= 400) {
        throw Failure("Erro HTTP " + std::to_string(reply.status) +
                      (reply.reason.empty() ? "" : " " + quoted_excerpt(reply.reason, 200)) +
                      " na consulta " + query);
    }
    // A redirect or an odd success is no status reply either; its body is not looked at.
    if (reply.status != 200) {
        throw Failure("Resposta " + status_text(reply) + " inesperada na consulta " + query);
    }
    Json parsed;
    try {
        parsed = Json::parse(reply.body);
    } catch (const Json::exception& e) {
        throw Failure(e.what());
    }
    if (!reply_ok(parsed)) throw Failure(quoted_excerpt(compact_json(parsed)));
    return parsed;
}

std::optional<Json> MultiFileUploader::get_saved_upload(const std::string& upload_id,
                                                        std::uint64_t file_size,
                                                        const std::string& file_hash) {
    if (is_cancelled()) throw Cancelled();
    const HttpReply reply =
        session_.get(base_url_ + proto::PATH_UPLOAD_RESULT, {{proto::FIELD_UPLOAD_ID, upload_id}},
                     _headers(), STATUS_LIMITS);
    if (reply.status != 200) return std::nullopt;
    const Json parsed = Json::parse(reply.body, nullptr, false);
    if (!reply_ok(parsed)) return std::nullopt;
    const auto size = parsed.find(proto::MEMBER_SIZE);
    const auto sha = parsed.find(proto::MEMBER_SHA256);
    if (size == parsed.end() || !size->is_number_integer() || sha == parsed.end() ||
        !sha->is_string())
        return std::nullopt;
    std::string digest = sha->get<std::string>();
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (size->get<std::int64_t>() != static_cast<std::int64_t>(file_size) || digest != file_hash)
        return std::nullopt;
    return parsed;
}

void MultiFileUploader::upload_files(const std::vector<std::string>& file_paths) {
    std::vector<fs::path> valid_files;
    for (const std::string& path : file_paths) {
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) valid_files.emplace_back(path);
    }
    if (valid_files.empty()) throw Failure("Nenhum arquivo valido selecionado");

    std::uint64_t total_bytes = 0;
    for (const fs::path& path : valid_files) total_bytes += fs::file_size(path);
    std::uint64_t done_bytes_base = 0;
    const std::size_t n = valid_files.size();
    const std::string n_text = std::to_string(n);
    const auto overall = [&](double done_bytes) {
        return percent(done_bytes, static_cast<double>(total_bytes));
    };
    const auto chunk_size = static_cast<std::uint64_t>(chunk_size_);

    for (std::size_t idx = 1; idx <= n; ++idx) {
        const fs::path& file_path = valid_files[idx - 1];
        const std::string name = file_path.filename().string();
        const std::string idx_text = std::to_string(idx);

        if (is_cancelled()) {
            log("Cancelado pelo usuario.");
            throw Cancelled();
        }
        log(SEPARATOR);
        log("[" + idx_text + "/" + n_text + "] Preparando: " + name);

        const std::uint64_t file_size = fs::file_size(file_path);

        const auto hash_progress = [&](std::uint64_t done, std::uint64_t total) {
            if (is_cancelled()) throw Cancelled();
            const double fraction = static_cast<double>(done) / static_cast<double>(total);
            file_progress_cb_((fraction * 100.0) * 0.15, "Calculando hash: " + name);
            const double hashed = std::floor(fraction * static_cast<double>(file_size));
            overall_progress_cb_(
                overall(static_cast<double>(done_bytes_base) + HASH_SHARE * hashed),
                "Geral: preparando " + idx_text + "/" + n_text);
        };
        const std::string file_hash =
            compute_sha256(file_path, hash_progress, [this] { return is_cancelled(); });
        if (is_cancelled()) throw Cancelled();

        const std::string upload_id = stable_upload_id(file_path, file_hash);
        const std::uint64_t total_chunks =
            std::max<std::uint64_t>(1, (file_size + chunk_size - 1) / chunk_size);
        const std::string total_text = std::to_string(total_chunks);

        state_->update_upload(upload_id, {{"file_path", file_path.string()},
                                          {"filename", name},
                                          {"file_size", file_size},
                                          {"file_sha256", file_hash},
                                          {"total_chunks", total_chunks},
                                          {"status", "preparado"},
                                          {"updated_at", iso_now()}});

        log("Arquivo: " + name);
        log("Tamanho: " + format_bytes(static_cast<std::int64_t>(file_size)));
        log("Hash: " + file_hash);
        log("Upload ID: " + upload_id);
        log("Chunks: " + total_text);

        std::set<std::int64_t> existing_chunks;
        const std::optional<Json> server_status = get_server_status(upload_id);
        if (!server_status) {
            // Not in progress there; maybe finished already (a lost reply, a queue run again).
            if (const std::optional<Json> saved =
                    get_saved_upload(upload_id, file_size, file_hash)) {
                done_bytes_base += file_size;
                file_progress_cb_(100, name + ": concluido");
                overall_progress_cb_(overall(static_cast<double>(done_bytes_base)),
                                     "Geral: " + idx_text + "/" + n_text + " arquivos concluidos");
                const std::string saved_path = text_member(*saved, proto::MEMBER_SAVED_PATH);
                state_->update_upload(upload_id, {{"status", "concluido"},
                                                  {"saved_path", saved_path},
                                                  {"updated_at", iso_now()}});
                log("Arquivo ja estava no servidor: " + name);
                log("Salvo em: " + saved_path);
                continue;
            }
        }
        if (server_status) {
            const auto indexes = server_status->find(proto::MEMBER_CHUNK_INDEXES);
            if (indexes != server_status->end() && indexes->is_array()) {
                // Numbers outside this file's chunks name nothing to skip.
                for (const Json& index : *indexes) {
                    if (index.is_number_integer() && index.get<std::int64_t>() >= 0 &&
                        static_cast<std::uint64_t>(index.get<std::int64_t>()) < total_chunks) {
                        existing_chunks.insert(index.get<std::int64_t>());
                    }
                }
            }
            log("Retomando upload. Chunks ja no servidor: " +
                std::to_string(existing_chunks.size()) + "/" + total_text);
        } else {
            log("Upload novo. Nenhum chunk encontrado no servidor.");
        }

        {
            const UniqueFd file = open_read_only(file_path);
            for (std::uint64_t chunk_index = 0; chunk_index < total_chunks; ++chunk_index) {
                if (is_cancelled()) {
                    log("Cancelado pelo usuario.");
                    throw Cancelled();
                }
                const std::string i_text = std::to_string(chunk_index);
                const std::string part_text = std::to_string(chunk_index + 1) + "/" + total_text;
                const std::uint64_t offset = chunk_index * chunk_size;
                const std::uint64_t current_file_sent =
                    std::min((chunk_index + 1) * chunk_size, file_size);
                const double file_pct =
                    percent(static_cast<double>(current_file_sent), static_cast<double>(file_size));
                // The digest pass already stands for its share of this file: sending fills the
                // rest, so the overall bar never steps back when sending begins.
                const double overall_pct =
                    overall(static_cast<double>(done_bytes_base) +
                            HASH_SHARE * static_cast<double>(file_size) +
                            (1.0 - HASH_SHARE) * static_cast<double>(current_file_sent));
                const std::string overall_text = "Geral: " + idx_text + "/" + n_text + " arquivos";

                if (existing_chunks.count(static_cast<std::int64_t>(chunk_index)) != 0) {
                    file_progress_cb_(file_pct, name + ": retomado " + part_text);
                    overall_progress_cb_(overall_pct, overall_text);
                    continue;
                }

                FilePart part;
                part.field_name = proto::FIELD_CHUNK;
                part.file_name = name + ".part" + i_text;
                part.content_type = proto::CHUNK_CONTENT_TYPE;
                part.path = file_path;
                part.offset = offset;
                part.length = offset < file_size ? std::min(chunk_size, file_size - offset) : 0;
                part.fd = file.get();
                const auto sent_from = std::chrono::steady_clock::now();
                HttpReply reply;
                try {
                    // A cancel aborts the chunk under way; the server drops a body cut short.
                    reply = session_.post_multipart(
                        base_url_ + proto::PATH_UPLOAD_CHUNK,
                        {{proto::FIELD_UPLOAD_ID, upload_id},
                         {proto::FIELD_FILENAME, name},
                         {proto::FIELD_TOTAL_CHUNKS, total_text},
                         {proto::FIELD_CHUNK_INDEX, i_text},
                         {proto::FIELD_FILE_SIZE, std::to_string(file_size)},
                         {proto::FIELD_FILE_SHA256, file_hash}},
                        part, _headers(), chunk_limits(part.length),
                        [this] { return is_cancelled(); });
                } catch (const Failure&) {
                    if (is_cancelled()) log("Cancelado pelo usuario.");
                    throw;
                }
                const std::chrono::duration<double> took =
                    std::chrono::steady_clock::now() - sent_from;

                const Json parsed = Json::parse(reply.body, nullptr, false);
                if (parsed.is_discarded()) {
                    throw Failure("Resposta invalida no chunk " + i_text + ": " +
                                  quoted_excerpt(reply.body) + status_suffix(reply));
                }
                if (reply.status != 200 || !reply_ok(parsed)) {
                    throw Failure("Erro no chunk " + i_text + ": " +
                                  quoted_excerpt(compact_json(parsed)) + status_suffix(reply));
                }

                state_->update_upload(upload_id, {{"status", "enviando"},
                                                  {"last_chunk", chunk_index},
                                                  {"updated_at", iso_now()}});

                if (transfer_cb_) {
                    transfer_cb_(
                        part.length, took.count(),
                        total_bytes - std::min(total_bytes, done_bytes_base + current_file_sent));
                }

                file_progress_cb_(file_pct, name + ": enviado " + part_text);
                overall_progress_cb_(overall_pct, overall_text);
                log(name + ": chunk " + part_text + " enviado");
            }
        }

        // The last check for this file: a cancel during finalisation is seen at the next file.
        if (is_cancelled()) throw Cancelled();

        file_progress_cb_(99, name + ": finalizando no servidor...");
        log(name + ": finalizando upload no servidor...");

        const HttpReply reply =
            session_.post_form(base_url_ + proto::PATH_FINALIZE_UPLOAD,
                               {{proto::FIELD_UPLOAD_ID, upload_id}}, _headers(), FINALIZE_LIMITS);
        const Json result = Json::parse(reply.body, nullptr, false);
        if (result.is_discarded()) {
            throw Failure("Resposta invalida na finalizacao: " + quoted_excerpt(reply.body) +
                          status_suffix(reply));
        }
        if (reply.status != 200 || !reply_ok(result)) {
            throw Failure("Erro ao finalizar " + name + ": " +
                          quoted_excerpt(compact_json(result)) + status_suffix(reply));
        }
        // "ok" for some other file is no success for this one.
        if (const std::string wrong = contradictions(result, file_size, file_hash);
            !wrong.empty()) {
            throw Failure("Erro ao finalizar " + name + ": " + wrong + ": " +
                          quoted_excerpt(compact_json(result)));
        }

        done_bytes_base += file_size;
        file_progress_cb_(100, name + ": concluido");
        overall_progress_cb_(overall(static_cast<double>(done_bytes_base)),
                             "Geral: " + idx_text + "/" + n_text + " arquivos concluidos");

        const std::string saved_path = text_member(result, proto::MEMBER_SAVED_PATH);
        state_->update_upload(
            upload_id,
            {{"status", "concluido"}, {"saved_path", saved_path}, {"updated_at", iso_now()}});

        log("Upload concluido: " + name);
        log("Salvo em: " + quoted_excerpt(saved_path));
        log("Tamanho final: " + quoted_excerpt(final_size_text(result)));
        log("SHA-256 final: " + quoted_excerpt(text_member(result, proto::MEMBER_SHA256)));
    }

    log(SEPARATOR);
    log("Fila concluida com sucesso.");
}

}  // namespace velkaro
