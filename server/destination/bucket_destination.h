// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Finished files as objects in an S3-compatible bucket instead of day folders under final/: the
// chunks stay in temp/ until the object is complete, and the object PREFIX/YYYY/MM/DD/NAME is
// written straight from them by a multipart upload, under a name no other publisher holds (NAME_1,
// ... as in a folder). The name is reserved when the finalisation plans it, so the upload's mark
// carries the key: a server killed in the middle is followed up from the mark (at the next start
// or the next finalisation of the upload), which aborts what is left in the store and gives the
// name back, or keeps an object that was completed just before the kill.

#include <string>

#include "s3/multipart_writer.h"
#include "s3/s3_client.h"
#include "server/destination/destination.h"

namespace velkaro {

class ServerState;

// The start of the message a store failure is answered with (502).
inline constexpr const char* ERR_OBJECT_STORE_PREFIX = "Falha no armazenamento de objetos: ";

struct BucketConfig {
    s3::Settings settings;
    s3::Location location;
    s3::WriteOptions write;
};

class BucketDestination : public Destination {
  public:
    explicit BucketDestination(BucketConfig config) : config_(std::move(config)) {}

    const s3::Location& location() const { return config_.location; }
    // s3://BUCKET/KEY
    std::string url(const std::string& key) const;

    // HEAD of the bucket: fails ("Falha no armazenamento de objetos: ...") when the endpoint, the
    // bucket or the credentials are wrong.
    void check() override;

    PublicationPlan plan(const std::string& upload_id, const std::string& filename) override;
    void cancel_plan(const PublicationPlan& plan) override;
    PublishedFile publish(const PublicationPlan& plan, const BuiltFile& file,
                          const AlongPublication& along) override;
    void unpublish(const PublishedFile& published) override;
    bool still_exists(const PublishedFile& published) override;
    bool still_same(const PublishedFile& published) override;
    std::optional<PublishedFile> find_published(const Json& notes,
                                                const std::filesystem::path& built) override;
    // Nothing is built: the chunks are the parts.
    bool build_exists(const std::filesystem::path&) override { return false; }
    void discard_build(const std::filesystem::path&) override {}
    std::string saved_path(const PublishedFile& published) override;

  private:
    BucketConfig config_;
};

}  // namespace velkaro
