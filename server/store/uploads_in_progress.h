// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velkaro {

// An upload this server has taken chunks of and not yet finished.
struct UploadInProgress {
    std::string upload_id;
    std::string file_name;
    std::int64_t chunks_held = 0;  // distinct chunks stored by this server
    std::int64_t total_chunks = 0;
    std::chrono::steady_clock::time_point last_activity;
};

// The store's own account of the uploads it is receiving, kept as chunks are stored and uploads
// end; safe from every request thread.
class UploadsInProgress {
  public:
    using Clock = std::chrono::steady_clock;

    void chunk_stored(const std::string& upload_id, const std::string& file_name,
                      std::int64_t index, std::int64_t total, Clock::time_point now = Clock::now());
    // Finished, or its chunks dropped.
    void over(const std::string& upload_id);
    // Ordered by upload ID.
    std::vector<UploadInProgress> list() const;

  private:
    struct Upload {
        std::string file_name;
        std::int64_t total = 0;
        std::set<std::int64_t> held;
        Clock::time_point last_activity;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Upload> uploads_;
};

}  // namespace velkaro
