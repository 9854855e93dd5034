// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Uploads left unfinished for good: a chunk folder under temp/ in which nothing was written for
// the state's expire_after is removed with its chunks, under the upload's lock (one in use is left
// alone). The records of finished uploads stay: they are small, and they keep a file from being
// filed twice.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkaro {

class UploadStore;

// Removes the expired uploads as of `now`, logging a line for each; their IDs.
std::vector<std::string> expire_abandoned_uploads(
    UploadStore& store,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Runs `task` every `period` on a thread of its own until destroyed.
class PeriodicTask {
  public:
    PeriodicTask(std::chrono::milliseconds period, std::function<void()> task);
    ~PeriodicTask();
    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// How often a running server looks for expired uploads.
inline constexpr std::chrono::hours EXPIRY_SWEEP_PERIOD{1};

}  // namespace velkaro
