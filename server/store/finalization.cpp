// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/store/finalization.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>

#include "common/at_once.h"
#include "common/failure.h"
#include "common/format.h"
#include "common/json_file.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "protocol/protocol.h"
#include "s3/s3_client.h"
#include "server/destination/bucket_destination.h"
#include "server/names.h"
#include "server/server_state.h"
#include "server/store/chunk_files.h"
#include "server/store/folder_handle.h"
#include "server/store/folder_reaper.h"
#include "server/store/running_digests.h"
#include "server/store/storage_errors.h"
#include "server/store/upload_fields.h"

namespace velkaro {

namespace fs = std::filesystem;
namespace p = protocol;

namespace {

// The mark a finalisation leaves in the chunk folder from the moment it starts to build the final
// file until the folder is dropped: where the file is being built, what it must turn out to be,
// and the destination's notes on where it goes.
constexpr const char* MARK_NAME = hidden::MARK_NAME;

// A refusal after which the chunks held cannot be trusted and must be sent again.
struct Rejection {
    Refusal refusal;
    bool drop_chunks = false;
};

bool same_content_identity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

struct Meta {
    std::string filename = "arquivo.bin";
    std::int64_t total_chunks = 0;
    std::int64_t expected_size = 0;
    std::string expected_hash;
    std::string created_at;
};

// A meta that is not an object, or whose members have the wrong kinds, is a failure left to the
// HTTP layer (plain 500).
Meta read_meta(const std::string& text, NameRule names) {
    const Json meta = parse_json_text(text, Json::object());
    if (!meta.is_object()) throw Failure("meta.json nao e um objeto");
    Meta out;
    if (auto it = meta.find(p::FIELD_FILENAME); it != meta.end()) {
        if (it->is_string())
            out.filename = sanitize_filename(it->get<std::string>(), names);
        else if (it->is_null())
            out.filename = sanitize_filename("", names);
        else
            throw Failure("filename invalido em meta.json");
    }
    auto integer = [&](const char* name) {
        const auto it = meta.find(name);
        return it == meta.end() ? std::int64_t{0} : json_as_integer(*it);
    };
    out.total_chunks = integer(p::FIELD_TOTAL_CHUNKS);
    out.expected_size = integer(p::FIELD_FILE_SIZE);
    const auto digest = meta.find(p::FIELD_FILE_SHA256);
    out.expected_hash = trim_unicode_space(digest == meta.end() ? "" : json_text(*digest));
    if (const auto created = meta.find(p::MEMBER_CREATED_AT); created != meta.end())
        out.created_at = json_text(*created);
    if (out.total_chunks <= 0) throw Refusal{500, p::ERR_META_INVALID};
    return out;
}

// What the chunks add up to.
struct Digest {
    std::int64_t size = 0;
    std::string hash;
    std::uint64_t stamp = 0;  // identities of the chunk files as they were hashed
    struct stat first {};     // chunk 0 as it was hashed
};

// One finalisation, with the upload's lock held, one step per function. Refusals and failures
// are exceptions; run() turns them into the refusal, after undoing what the steps left.
class Finalisation {
  public:
    Finalisation(UploadStore& store, UploadStore::Lease& lease, std::string upload_id)
        : store_(store),
          state_(store.state()),
          destination_(store.destination()),
          lease_(lease),
          id_(std::move(upload_id)),
          base_(state_.base_dir()),
          temp_(state_.temp_dir()),
          dir_(state_.chunk_dir(id_)) {}

    FinishedUpload run(const Arrival& arrival) {
        try {
            return steps(arrival);
        } catch (const Rejection& rejection) {
            if (rejection.drop_chunks) drop_chunks();
            throw rejection.refusal;
        }
    }

  private:
    FinishedUpload steps(const Arrival& arrival) {
        store_.set_aside_damaged_record(id_);
        // An emptied meta.json (a power cut) counts as none: the next chunk sent writes it again.
        // meta.json read once, never through a link.
        chunks_ = store_.folders().temp->open(id_);
        const std::optional<std::string> meta_text =
            chunks_ ? read_small_file(*chunks_, "meta.json") : std::nullopt;
        if (!meta_text || is_blank_text(*meta_text)) {
            // Waited for the finalisation that filed it, here or on another server: that one's
            // result is this one's too. Known by the upload it finished being the one this request
            // found on arrival; or, where none was seen, by a record written after this request
            // arrived (a file's time never runs ahead of the clock on one machine).
            const auto done = store_.result(id_);
            if (done && ((!arrival.meta_created_at.empty() &&
                          done->meta_created_at == arrival.meta_created_at) ||
                         later(done->recorded_at, arrival.time)))
                return *done;
            throw Refusal{404, p::ERR_META_NOT_FOUND};
        }
        if (has_unfinished_finalisation(*chunks_)) {
            if (auto done = resume_finalisation(store_, id_)) {
                drop_chunks();
                return *done;
            }
        }
        meta_ = read_meta(*meta_text, state_.name_rule());
        try {
            const Digest digest = complete_digest();
            check(digest.size, digest.hash);
            const PublishedFile published = publish(digest);
            const FinishedUpload record = *record_;
            if (!destination_.still_same(published))
                throw Failure("o arquivo publicado foi substituido: '" +
                              destination_.saved_path(published) + "'");
            if (!assembly_is_chunk_) destination_.discard_build(assembly_);
            drop_chunks();
            state_.tell(server_events::UploadFinalised{
                id_, record.saved_as(), destination_.saved_path(published), record.size});
            return record;
        } catch (const Rejection&) {
            abandon();
            throw;
        } catch (const Refusal&) {
            throw;
        } catch (const s3::StoreError& e) {
            // The store's own words; the chunks stay for the next run.
            abandon();
            state_.tell(server_events::StorageFailed{
                "finalizando upload", ERR_OBJECT_STORE_PREFIX + std::string(e.what())});
            throw Refusal{502, ERR_OBJECT_STORE_PREFIX + std::string(e.what())};
        } catch (const std::exception& e) {
            abandon();
            state_.tell(server_events::StorageFailed{"finalizando upload", e.what()});
            if (const auto* link = dynamic_cast<const LinkRefusal*>(&e))
                state_.tell(server_events::LinkRefused{link->path().string()});
            const auto error = storage_error(std::current_exception());
            if (error && is_disk_full(error->first))
                throw Refusal{507, p::ERR_NO_SPACE_PREFIX + std::string(e.what())};
            throw Refusal{500, p::ERR_INTERNAL_PREFIX + std::string(e.what())};
        }
    }

    // Every chunk is looked for before any byte is read, so a missing one costs nothing; then
    // what the running digest took in while the chunks arrived in order is not hashed again, as
    // long as their files are still the ones it was fed from.
    Digest complete_digest() {
        RunningDigest fed;
        if (auto found = store_.running_digests.find(dir_.string())) fed = std::move(*found);
        if (fed.next > meta_.total_chunks) fed = RunningDigest{};
        Digest out;
        std::uint64_t fed_stamp = 0;
        for (std::int64_t i = 0; i < meta_.total_chunks; ++i) {
            const std::string name = chunk_file_name(i);
            struct stat st {};
            if (!chunks_->stat(name, st)) {
                if (errno != ENOENT && errno != ENOTDIR)
                    throw system_failure(errno, (dir_ / name).string());
                throw Rejection{{400, p::ERR_CHUNK_MISSING_PREFIX + std::to_string(i)}};
            }
            // A link in a chunk's place is never read through: the chunk is missing.
            if (S_ISLNK(st.st_mode)) {
                state_.tell(server_events::LinkRefused{(dir_ / name).string()});
                throw Rejection{{400, p::ERR_CHUNK_MISSING_PREFIX + std::to_string(i)}};
            }
            // A chunk whose data did not outlive a power cut is missing: it alone is sent again.
            if (check_chunk(*chunks_, name, meta_.expected_size == 0) == ChunkCheck::broken &&
                store_.drop_broken_chunk_locked(*chunks_, i))
                throw Rejection{{400, p::ERR_CHUNK_MISSING_PREFIX + std::to_string(i)}};
            if (i == 0) out.first = st;
            if (i < fed.next) fed_stamp = fold_chunk_identity(fed_stamp, i, st);
        }
        if (fed_stamp != fed.stamp) fed = RunningDigest{};

        std::unique_ptr<Sha256> digest =
            fed.digest ? std::move(fed.digest) : std::make_unique<Sha256>();
        out.stamp = fed.stamp;
        out.size = static_cast<std::int64_t>(fed.bytes);
        std::unique_ptr<char[]> block;
        for (std::int64_t i = fed.next; i < meta_.total_chunks; ++i) {
            const fs::path part = dir_ / chunk_file_name(i);
            UniqueFd in(chunks_->open_file(chunk_file_name(i), O_RDONLY));
            if (!in) throw system_failure(errno, part.string());
            ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
            read_blocks(in.get(), part, block, [&](const char* data, size_t size) {
                digest->update(data, size);
                out.size += static_cast<std::int64_t>(size);
            });
            struct stat st {};
            if (::fstat(in.get(), &st) != 0) throw system_failure(errno, part.string());
            out.stamp = fold_chunk_identity(out.stamp, i, st);
        }
        out.hash = digest->hex_digest();
        return out;
    }

    // Chunks that do not add up to what was announced cannot be trusted (a chunk torn by a power
    // loss looks like any other file): all of them go, so the next run sends them again.
    void check(std::int64_t size, const std::string& hash) const {
        if (meta_.expected_size > 0 && size != meta_.expected_size)
            throw Rejection{
                {400, p::ERR_SIZE_MISMATCH_PREFIX + std::to_string(meta_.expected_size) +
                          ", obtido=" + std::to_string(size)},
                true};
        if (!meta_.expected_hash.empty() && ascii_lower(meta_.expected_hash) != hash)
            throw Rejection{{400, p::ERR_HASH_MISMATCH}, true};
    }

    // The file is built where the destination wants it (where no finished file is ever looked
    // for), put on disk, and only then published. One chunk needs no building: it is published
    // as it is.
    PublishedFile publish(const Digest& digest) {
        plan_ = destination_.plan(id_, meta_.filename);
        const PublicationPlan& plan = *plan_;
        if (plan.from_chunks) return publish_chunks(plan, digest);
        assembly_is_chunk_ = meta_.total_chunks == 1;
        assembly_ = assembly_is_chunk_ ? dir_ / chunk_file_name(0) : plan.build_path;
        UniqueFd file;
        if (assembly_is_chunk_) {
            // Nothing is built: the chunk's own sync needs no order with the mark, and goes with
            // it and with the chunk folder's name.
            at_once({[&] { mark_durably(plan, digest); }, [&] { sync_chunk_folder_name(); },
                     [&] {
                         file = UniqueFd(open_single_chunk());
                         sync_file(file.get(), assembly_);
                     }});
        } else {
            at_once({[&] { mark_durably(plan, digest); }, [&] { sync_chunk_folder_name(); }});
            file = UniqueFd(assemble(digest));
            sync_file(file.get(), assembly_);
        }
        BuiltFile built;
        built.upload_id = id_;
        built.filename = meta_.filename;
        built.path = assembly_;
        built.fd = file.get();
        if (assembly_is_chunk_) {
            built.folder = chunks_->fd();
            built.name = chunk_file_name(0);
        } else {
            built.folder = plan.build_folder->fd();
            built.name = assembly_.filename().string();
        }
        if (::fstat(file.get(), &built.file) != 0) throw system_failure(errno, assembly_.string());
        if (assembly_is_chunk_ && !same_content_identity(built.file, digest.first))
            recheck(file.get());
        built.size = static_cast<std::int64_t>(built.file.st_size);
        built.sha256 = digest.hash;
        return publish_recorded(plan, built, digest);
    }

    // Nothing built: the destination reads the chunks. The mark names chunk 0 as the "build", so
    // that whoever follows up a cut finalisation asks the destination and removes nothing.
    PublishedFile publish_chunks(const PublicationPlan& plan, const Digest& digest) {
        assembly_is_chunk_ = true;
        assembly_ = dir_ / chunk_file_name(0);
        at_once({[&] { mark_durably(plan, digest); }, [&] { sync_chunk_folder_name(); }});
        BuiltFile built;
        built.upload_id = id_;
        built.filename = meta_.filename;
        built.folder = chunks_->fd();
        for (std::int64_t i = 0; i < meta_.total_chunks; ++i)
            built.chunks.push_back(dir_ / chunk_file_name(i));
        built.size = digest.size;
        built.sha256 = digest.hash;
        return publish_recorded(plan, built, digest);
    }

    void mark_durably(const PublicationPlan& plan, const Digest& digest) {
        Json mark = plan.notes.is_object() ? plan.notes : Json::object();
        mark["assembly"] = assembly_.string();
        mark["size"] = digest.size;
        mark["sha256"] = digest.hash;
        // On disk before the link it exists to recover: a file published without its mark would
        // be filed again by the next run.
        marked_ = true;
        save_durably(*chunks_, MARK_NAME, json_file_text(mark), &store_.folder_syncs);
    }

    // The chunk folder's own name on disk in temp/ (the mark in it counts only then). Not done
    // when the folder was made: a cut before the finalisation costs only a resend. Shared with
    // every finalisation that syncs temp/ at the same moment.
    void sync_chunk_folder_name() { store_.folder_syncs.sync(*store_.folders().temp); }

    int open_single_chunk() {
        const int fd = chunks_->open_file(chunk_file_name(0), O_RDONLY).release();
        if (fd < 0) throw system_failure(errno, assembly_.string());
        return fd;
    }

    // The chunks copied in order into the build, their write-back started as each lands so that
    // the sync at the end has little left to write. The chunks stay: until the file is
    // published, they are the upload.
    int assemble(const Digest& digest) {
        const std::shared_ptr<const FolderHandle>& folder = plan_->build_folder;
        // Only ever built in a folder held open, never at a path that could lead through a link.
        if (!folder) throw Failure("destino sem pasta de montagem: " + assembly_.string());
        const std::string name = assembly_.filename().string();
        // A leftover of this upload only: the name holds its ID.
        folder->unlink(name);
        UniqueFd out(folder->open_file(name, O_RDWR | O_CREAT | O_EXCL, 0600));
        if (!out) throw system_failure(errno, assembly_.string());
        made_assembly_ = true;
        std::unique_ptr<char[]> block;
        std::uint64_t copied_stamp = 0;
        std::int64_t size = 0;
        for (std::int64_t i = 0; i < meta_.total_chunks; ++i) {
            const fs::path part = dir_ / chunk_file_name(i);
            UniqueFd in(chunks_->open_file(chunk_file_name(i), O_RDONLY));
            if (!in) throw system_failure(errno, part.string());
            const std::int64_t n = copy_file_data(in.get(), part, out.get(), assembly_, block);
            start_writeback(out.get(), static_cast<off_t>(size), static_cast<off_t>(n));
            size += n;
            struct stat st {};
            if (::fstat(in.get(), &st) != 0) throw system_failure(errno, part.string());
            copied_stamp = fold_chunk_identity(copied_stamp, i, st);
        }
        // A chunk changed after it was hashed: what was copied is what counts.
        if (copied_stamp != digest.stamp || size != digest.size) recheck(out.get());
        return out.release();
    }

    // The digest of the file as it is, checked again.
    void recheck(int fd) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        check(static_cast<std::int64_t>(fs::file_size(path)), compute_sha256(path));
    }

    // Published, and remembered: the record is written and synced under a private name while
    // the destination puts the file's name on disk, and takes its own name only once the file's
    // is on disk, so that no reader (a client asking for a result) is told of a file a power cut
    // could still take back.
    PublishedFile publish_recorded(const PublicationPlan& plan, const BuiltFile& built,
                                   const Digest& digest) {
        std::optional<PendingRecord> pending;
        published_ = destination_.publish(plan, built, [&](const PublishedFile& published) {
            record_ = FinishedUpload::of(id_, published, digest.hash, meta_.created_at);
            pending.emplace(*store_.folders().temp, *record_, store_.folder_syncs);
        });
        pending->keep();
        recorded_ = true;
        return *published_;
    }

    // What a failed or refused finalisation leaves: nothing published, the chunks as they were.
    void abandon() {
        if (recorded_) forget_upload(*store_.folders().temp, id_);
        if (published_) destination_.unpublish(*published_);
        bool keep_mark = false;
        if (plan_ && !published_) {
            try {
                destination_.cancel_plan(*plan_);
            } catch (...) {
                // What the destination could not clear (a store out of reach) is followed up
                // from the mark: at the next finalisation of the upload, or at the next start.
                keep_mark = plan_->from_chunks;
            }
        }
        if (made_assembly_) destination_.discard_build(assembly_);
        if (marked_ && !keep_mark) chunks_->unlink(MARK_NAME);
    }

    // The upload is over (or its chunks worthless): its folder and its lock file go.
    void drop_chunks() {
        store_.running_digests.forget(dir_.string());
        const UploadStore::Folders folders = store_.folders();
        drop_chunk_folder(&store_.folder_reaper, folders.base, *folders.temp, id_);
        lease_.remove_lock_file();
    }

    UploadStore& store_;
    ServerState& state_;
    Destination& destination_;
    UploadStore::Lease& lease_;
    const std::string id_;
    const fs::path base_, temp_, dir_;
    std::optional<FolderHandle> chunks_;  // the chunk folder, held open once found
    Meta meta_;
    fs::path assembly_;
    bool assembly_is_chunk_ = false;
    bool marked_ = false;
    bool made_assembly_ = false;
    std::optional<PublicationPlan> plan_;
    std::optional<PublishedFile> published_;
    std::optional<FinishedUpload> record_;
    bool recorded_ = false;
};

}  // namespace

bool has_unfinished_finalisation(const FolderHandle& chunk_dir) {
    struct stat st {};
    return chunk_dir.stat(MARK_NAME, st);
}

FinishedUpload finalise_upload(UploadStore& store, UploadStore::Lease& lease,
                               const std::string& upload_id, const Arrival& arrival) {
    return Finalisation(store, lease, upload_id).run(arrival);
}

std::optional<FinishedUpload> resume_finalisation(UploadStore& store,
                                                  const std::string& upload_id) {
    const auto temp = store.folders().temp;
    const auto chunks = temp->open(upload_id);
    if (!chunks) return std::nullopt;
    const fs::path dir = chunks->path();
    const std::optional<std::string> mark_text = read_small_file(*chunks, MARK_NAME);
    const Json mark = mark_text ? parse_json_text(*mark_text, Json()) : Json();
    const std::string created = meta_created_at(*chunks);
    auto forget_mark = [&]() -> std::optional<FinishedUpload> {
        chunks->unlink(MARK_NAME);
        return std::nullopt;
    };
    if (!mark.is_object() || !mark.value("assembly", Json()).is_string()) return forget_mark();
    const fs::path assembly = mark["assembly"].get<std::string>();
    const bool is_chunk = assembly.parent_path() == dir;

    Destination& destination = store.destination();
    struct stat st {};
    if (is_chunk ? !chunks->stat(assembly.filename().string(), st)
                 : !destination.build_exists(assembly)) {
        // Gone after the record was written: only the drop of the chunk folder was left to do.
        auto record = recall_upload(*temp, upload_id);
        if (record && !created.empty() && record->meta_created_at == created) return record;
        return forget_mark();
    }
    if (auto published = destination.find_published(mark, assembly)) {
        remember_upload(
            *temp, FinishedUpload::of(upload_id, *published, mark.value("sha256", ""), created),
            store.folder_syncs);
        if (!is_chunk) destination.discard_build(assembly);
        return recall_upload(*temp, upload_id);
    }
    // Never published: a partial build goes, the chunks stay.
    if (!is_chunk) destination.discard_build(assembly);
    return forget_mark();
}

void drop_chunk_folder(FolderReaper* reaper, const std::shared_ptr<const FolderHandle>& base,
                       const FolderHandle& temp, const std::string& upload_id) {
    // Unique among every server that shares the folder: a process's own counter after a random
    // number drawn once.
    static const unsigned long process_tag = std::random_device{}();
    static std::atomic<unsigned long> counter{0};
    std::string gone = DROPPED_FOLDER_PREFIX + upload_id + "." + std::to_string(process_tag) + "-" +
                       std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    if (::renameat(temp.fd(), upload_id.c_str(), temp.fd(), gone.c_str()) != 0)
        gone = upload_id;  // removed in place then
    // A link found in its place goes by itself: what it points to is not the server's to empty.
    struct stat st {};
    if (temp.stat(gone, st) && !S_ISDIR(st.st_mode)) {
        temp.unlink(gone);
        return;
    }
    std::optional<FolderHandle> folder;
    try {
        folder = temp.open(gone);
    } catch (const std::exception&) {
        return;  // turned into something else meanwhile: not the server's to empty
    }
    if (!folder) return;
    const bool emptied = folder->remove_contents();
    folder.reset();
    if (emptied && reaper)
        reaper->remove(temp, gone, base);
    else
        temp.remove_folder(gone);
}

}  // namespace velkaro
