#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/names.h"

namespace velkaro {

// First-in-first-out lines, safe for many writers and one reader, unbounded.
class LogQueue {
  public:
    void push(std::string line);
    std::optional<std::string> try_pop();
    std::vector<std::string> take_all();
    bool empty() const;
    // Waits up to `timeout` for a line; nothing when none came.
    std::optional<std::string> wait_pop(std::chrono::milliseconds timeout);

  private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
};

// The receiving server's configuration. Request threads read it while the window thread may
// reconfigure it for the next start, so the folders and the token are read as a snapshot.
class ServerState {
  public:
    ServerState();  // base folder {APP_DIR}/ostrivel_data, DEFAULT_TOKEN; creates no folders

    // Sets the folders and the token, then creates temp/ and final/ with their ancestors. The
    // fields are set first, so a failure to create the folders leaves them in place.
    void configure(const std::filesystem::path& base_dir, const std::string& token);

    // Queues "[{now_str}] {msg}".
    void log(const std::string& msg);

    std::filesystem::path base_dir() const;
    std::filesystem::path temp_dir() const;
    std::filesystem::path final_dir() const;
    std::string token() const;

    // How peers' file names are cleaned; NameRule::ascii until set.
    void set_name_rule(NameRule rule) { name_rule_ = rule; }
    NameRule name_rule() const { return name_rule_; }

    std::filesystem::path chunk_dir(const std::string& upload_id) const;
    std::filesystem::path meta_path(const std::string& upload_id) const;

    LogQueue log_queue;

  private:
    mutable std::mutex mutex_;
    std::filesystem::path base_dir_;
    std::filesystem::path temp_dir_;
    std::filesystem::path final_dir_;
    std::string token_;
    std::atomic<NameRule> name_rule_{NameRule::ascii};
};

extern ServerState SERVER_STATE;

}  // namespace velkaro
