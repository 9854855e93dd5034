// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Requests to an S3-compatible object store (Ceph's RADOS Gateway, AWS S3 and the stores that
// speak its API): path-style URLs, signed with SigV4 by libcurl, every wait bounded, every reply
// body bounded, every refusal carried with the store's own code and message.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"

namespace velkaro::net {
class Connection;
}

namespace velkaro::s3 {

struct Settings {
    std::string endpoint;  // http(s)://host[:port], path-style requests below it
    std::string region = "us-east-1";
    std::string access_key;
    std::string secret_key;
    std::string cacert;  // https: a trusted certificate file; empty: the system's store
    std::chrono::seconds connect_timeout{10};
    // Longest time without a byte moving either way before a request is given up.
    std::chrono::seconds idle_timeout{60};
    // Longest time for one whole request (a part of 64 MiB at 1 MiB/s still fits).
    std::chrono::seconds request_timeout{900};
};

// "s3://BUCKET[/PREFIX]": where the objects go.
struct Location {
    std::string bucket;
    std::string prefix;  // without slashes at either end; may be empty

    // PREFIX/rest, or rest alone without a prefix.
    std::string key(const std::string& rest) const;
    std::string url() const;  // s3://BUCKET[/PREFIX]
};

// Fails with a message that says what is wrong with the text.
Location parse_location(const std::string& text);

// A store call that failed: the HTTP status (0 when no reply came), the store's error code and
// message (empty when the reply had none). what() says all of it for people, e.g. "HEAD do bucket
// 'b': HTTP 403 InvalidAccessKeyId: ..." or "HEAD do bucket 'b': Couldn't connect to server".
class StoreError : public Failure {
  public:
    StoreError(const std::string& text, long status, std::string code, std::string message,
               FailureKind kind = FailureKind::other)
        : Failure(text, kind),
          status_(status),
          code_(std::move(code)),
          message_(std::move(message)) {}
    long status() const { return status_; }
    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }

  private:
    long status_;
    std::string code_;
    std::string message_;
};

// Fills `buffer` with up to `size` bytes of a request body and returns how many; throws to fail.
using BodyReader = std::function<size_t(char* buffer, size_t size)>;

struct MultipartUpload {
    std::string key;
    std::string upload_id;
};

struct ObjectInfo {
    std::uint64_t size = 0;
    std::string etag;
    std::string upload_tag;  // the x-amz-meta-velkaro-upload it was written with, if any
};

// One connection to the store (kept open between calls). Not for several threads at once: give
// each thread its own.
class Client {
  public:
    explicit Client(Settings settings);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Set: a request in progress gives up soon (with the text "interrompido").
    void set_stop_flag(const std::atomic<bool>* stop) { stop_ = stop; }

    void head_bucket(const std::string& bucket);
    // The object's size and tags; nothing when there is no such object.
    std::optional<ObjectInfo> head_object(const std::string& bucket, const std::string& key);
    // Creates the object only if the key is free: false when it was taken (412).
    bool put_if_absent(const std::string& bucket, const std::string& key, const std::string& body);
    void put_object(const std::string& bucket, const std::string& key, const std::string& body);
    // The object's bytes; fails when it holds more than `limit`.
    std::string get_object(const std::string& bucket, const std::string& key,
                           size_t limit = 1 << 20);
    // No such object counts as deleted.
    void delete_object(const std::string& bucket, const std::string& key);
    void delete_bucket(const std::string& bucket);
    void create_bucket(const std::string& bucket);

    // `upload_tag`, when given, is kept with the object (x-amz-meta-velkaro-upload) so that a
    // later HEAD can tell whose it is.
    std::string create_multipart_upload(const std::string& bucket, const std::string& key,
                                        const std::string& upload_tag = "");
    // Sends `length` bytes from `reader` as part `part_number` (from 1); returns its ETag.
    std::string upload_part(const std::string& bucket, const std::string& key,
                            const std::string& upload_id, int part_number, std::uint64_t length,
                            const BodyReader& reader);
    // `etags[i]` is part i + 1's.
    void complete_multipart_upload(const std::string& bucket, const std::string& key,
                                   const std::string& upload_id,
                                   const std::vector<std::string>& etags);
    // An upload the store no longer knows (completed or aborted before) counts as aborted.
    void abort_multipart_upload(const std::string& bucket, const std::string& key,
                                const std::string& upload_id);
    // The keys of the objects that begin with `prefix`.
    std::vector<std::string> list_objects(const std::string& bucket, const std::string& prefix);
    // The multipart uploads in progress whose keys begin with `prefix`.
    std::vector<MultipartUpload> list_multipart_uploads(const std::string& bucket,
                                                        const std::string& prefix);

  private:
    struct Request;
    struct Response;
    Response _perform(const Request& request);

    Settings settings_;
    std::unique_ptr<net::Connection> connection_;
    const std::atomic<bool>* stop_ = nullptr;
};

// The key written as a URL path (RFC 3986 unreserved characters and "/" kept, every other byte
// %XX), as SigV4 expects it.
std::string encode_key(const std::string& key);
// A query value encoded the same way, "/" included.
std::string encode_query_value(const std::string& value);

}  // namespace velkaro::s3
