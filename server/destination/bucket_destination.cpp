// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/destination/bucket_destination.h"

#include <unistd.h>

#include "common/clock.h"
#include "common/failure.h"
#include "s3/object_names.h"

namespace velkaro {

namespace fs = std::filesystem;

namespace {

// Members of the notes kept in the upload's mark.
constexpr const char* NOTE_UPLOAD = "s3_upload_id";
constexpr const char* NOTE_KEY = "s3_key";
constexpr const char* NOTE_RESERVATION = "s3_reservation";
constexpr const char* NOTE_NAME = "s3_name";

// NAME, then stem_1.suffix, stem_2.suffix, ...: the folder's rule (leading dots are no suffix).
s3::NameCandidate candidates(const std::string& filename) {
    size_t first = 0;
    while (first < filename.size() && filename[first] == '.') ++first;
    const size_t dot = filename.rfind('.');
    std::string stem = filename;
    std::string suffix;
    if (first < filename.size() && dot != std::string::npos && dot >= first) {
        stem = filename.substr(0, dot);
        suffix = filename.substr(dot);
    }
    return [=](std::uint64_t n) {
        return n == 0 ? filename : stem + "_" + std::to_string(n) + suffix;
    };
}

std::string note(const Json& notes, const char* name) {
    const auto it = notes.find(name);
    return it != notes.end() && it->is_string() ? it->get<std::string>() : "";
}

s3::ReservedName reserved_of(const Json& notes) {
    return s3::ReservedName{note(notes, NOTE_KEY), note(notes, NOTE_RESERVATION),
                            note(notes, NOTE_NAME)};
}

}  // namespace

std::string BucketDestination::url(const std::string& key) const {
    return "s3://" + config_.location.bucket + "/" + key;
}

void BucketDestination::check() {
    try {
        s3::Client(config_.settings).head_bucket(config_.location.bucket);
    } catch (const s3::StoreError& e) {
        throw Failure(ERR_OBJECT_STORE_PREFIX + std::string(e.what()));
    }
}

PublicationPlan BucketDestination::plan(const std::string& upload_id, const std::string& filename) {
    s3::Client client(config_.settings);
    const LocalDate today = local_date_today();
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    const std::string holder = "upload_id=" + upload_id + " servidor=" + host +
                               " pid=" + std::to_string(::getpid()) + "\n";
    const s3::ReservedName name =
        s3::reserve_name(client, config_.location, today.year + "/" + today.month + "/" + today.day,
                         candidates(filename), holder);
    PublicationPlan plan;
    plan.from_chunks = true;
    plan.notes[NOTE_UPLOAD] = upload_id;
    plan.notes[NOTE_KEY] = name.key;
    plan.notes[NOTE_RESERVATION] = name.reservation;
    plan.notes[NOTE_NAME] = name.name;
    return plan;
}

// Every multipart upload on the reserved key is this upload's (no one else writes there), so all
// of them go, including one whose ID was never known here; then the name is given back.
void BucketDestination::cancel_plan(const PublicationPlan& plan) {
    const s3::ReservedName name = reserved_of(plan.notes);
    if (name.key.empty()) return;
    s3::Client client(config_.settings);
    const std::string& bucket = config_.location.bucket;
    for (const auto& upload : client.list_multipart_uploads(bucket, name.key))
        if (upload.key == name.key)
            client.abort_multipart_upload(bucket, name.key, upload.upload_id);
    s3::release_name(client, config_.location, name);
}

PublishedFile BucketDestination::publish(const PublicationPlan& plan, const BuiltFile& file,
                                         const AlongPublication& along) {
    const s3::ReservedName name = reserved_of(plan.notes);
    if (name.key.empty()) throw Failure("publicacao sem nome reservado no bucket");
    if (file.chunks.empty()) throw Failure("publicacao sem chunks para o bucket");
    const std::vector<fs::path>& sources = file.chunks;
    s3::WriteOptions options = config_.write;
    options.upload_tag = file.upload_id;
    options.folder = file.folder;
    s3::write_object(
        config_.settings, config_.location.bucket, name.key, sources, options, {},
        [&](const s3::Written& written) {
            // What left is what was checked: a chunk changed since shows here.
            if (static_cast<std::int64_t>(written.size) != file.size ||
                written.sha256 != file.sha256)
                throw Failure("os chunks mudaram durante o envio ao armazenamento de objetos");
        });
    PublishedFile out;
    out.location = name.key;
    out.saved_as = name.name;
    out.size = file.size;
    // The object holds the name now: the reservation can go. One left behind (a store out of
    // reach for this one call) only keeps that name from being chosen again.
    try {
        s3::Client client(config_.settings);
        s3::release_name(client, config_.location, name);
    } catch (const s3::StoreError&) {
    }
    // The object is durable once its completion is answered: nothing to wait for beside it.
    try {
        along(out);
    } catch (...) {
        unpublish(out);
        throw;
    }
    return out;
}

void BucketDestination::unpublish(const PublishedFile& published) {
    s3::Client(config_.settings).delete_object(config_.location.bucket, published.location);
}

bool BucketDestination::still_exists(const PublishedFile& published) {
    s3::Client client(config_.settings);
    const auto info = client.head_object(config_.location.bucket, published.location);
    return info && static_cast<std::int64_t>(info->size) == published.size;
}

bool BucketDestination::still_same(const PublishedFile& published) {
    // Asked right after the completion: a store that cannot answer this once is no reason to
    // take back an object it just confirmed whole.
    try {
        return still_exists(published);
    } catch (const s3::StoreError&) {
        return true;
    }
}

std::optional<PublishedFile> BucketDestination::find_published(const Json& notes, const fs::path&) {
    const s3::ReservedName name = reserved_of(notes);
    const std::string upload_id = note(notes, NOTE_UPLOAD);
    if (name.key.empty()) return std::nullopt;  // not a plan of a bucket
    s3::Client client(config_.settings);
    // Completed just before the cut: the object carries the upload's tag and the checked size.
    const auto info = client.head_object(config_.location.bucket, name.key);
    const auto size = notes.find("size");
    if (info && info->upload_tag == upload_id && size != notes.end() && size->is_number() &&
        static_cast<std::int64_t>(info->size) == size->get<std::int64_t>()) {
        s3::release_name(client, config_.location, name);
        PublishedFile out;
        out.location = name.key;
        out.saved_as = name.name;
        out.size = static_cast<std::int64_t>(info->size);
        return out;
    }
    PublicationPlan plan;
    plan.notes = notes;
    cancel_plan(plan);
    return std::nullopt;
}

std::string BucketDestination::saved_path(const PublishedFile& published) {
    return url(published.location);
}

}  // namespace velkaro
