// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Finished files as objects in an S3-compatible bucket instead of day folders under final/: the
// chunks stay in temp/ until the object is complete, and the object PREFIX/YYYY/MM/DD/NAME is
// written from them by a multipart upload, under a name no other publisher holds (NAME_1, ... as
// in a folder). Every publication under way has a small record in temp/.envios-s3/, so that what
// a server killed in the middle left in the store (a multipart upload, a name reservation) is
// cleared by the next start or the next finalisation of that upload, and an object completed just
// before the kill is found and kept.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "s3/multipart_writer.h"
#include "s3/s3_client.h"

namespace velkaro {

// The start of the message a store failure is answered with (502).
inline constexpr const char* ERR_OBJECT_STORE_PREFIX = "Falha no armazenamento de objetos: ";

struct BucketConfig {
    s3::Settings settings;
    s3::Location location;
    s3::WriteOptions write;
};

class BucketDestination {
  public:
    explicit BucketDestination(BucketConfig config);

    const s3::Location& location() const { return config_.location; }
    // s3://BUCKET/KEY
    std::string url(const std::string& key) const;

    // HEAD of the bucket; fails with the store's words when the endpoint, the bucket or the
    // credentials are wrong.
    void check_bucket() const;

    struct Published {
        std::string key;
        std::string name;  // the last part of the key
        std::int64_t size = 0;
        std::string sha256;
        std::shared_ptr<UniqueFd> lock;  // the publication's, until finish()
    };

    // Writes the chunks, in order, as one object named after `filename` in today's folder. The
    // bytes sent must add up to `size` and `sha256` (checked before the completion). When it
    // returns, the object is complete; its record stays until finish().
    Published publish(const std::filesystem::path& temp_dir, const std::string& upload_id,
                      const std::string& filename, const std::vector<std::filesystem::path>& chunks,
                      std::int64_t size, const std::string& sha256);
    // The publication's result is recorded elsewhere: its reservation, record and lock go.
    void finish(const std::filesystem::path& temp_dir, const std::string& upload_id,
                Published& published);

    // True while the object is there with that size. Fails when the store cannot tell.
    bool still_exists(const std::string& key, std::int64_t size) const;

    // A publication of `upload_id` that never got to finish(): its object when it was completed;
    // otherwise its multipart upload is aborted and its reservation and record removed, and
    // nothing is returned. Fails (keeping the record) when the store cannot be reached.
    std::optional<Published> follow_up(const std::filesystem::path& temp_dir,
                                       const std::string& upload_id);
    // The upload IDs that have a publication record.
    std::vector<std::string> unfinished(const std::filesystem::path& temp_dir) const;

  private:
    BucketConfig config_;
};

}  // namespace velkaro
