#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/names.h"
#include "server/server_events.h"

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
    // What the server does: its line (when it has one) into the log, then to the listeners.
    void tell(const ServerEvent& event);

    std::filesystem::path base_dir() const;
    std::filesystem::path temp_dir() const;
    std::filesystem::path final_dir() const;
    std::string token() const;

    // The finished files and the folders above them are left readable by the server's group
    // (0640 and 0750) for setups that hand them on; otherwise everything is the owner's alone.
    void set_group_read(bool on);
    bool group_read() const;
    // A cap on the size of one upload in bytes (0: none); beyond it, 413.
    void set_max_upload_size(std::int64_t bytes);
    std::int64_t max_upload_size() const;
    // An upload folder with no chunk written for this long is removed (0: never).
    void set_expire_after(std::chrono::seconds age);
    std::chrono::seconds expire_after() const;
    // How peers' file names are cleaned; NameRule::ascii until set.
    void set_name_rule(NameRule rule) { name_rule_ = rule; }
    NameRule name_rule() const { return name_rule_; }

    std::filesystem::path chunk_dir(const std::string& upload_id) const;

    LogQueue log_queue;
    // Listeners of this server's events; they must stop listening before the state goes.
    ServerEvents events;

  private:
    mutable std::mutex mutex_;
    std::filesystem::path base_dir_;
    std::filesystem::path temp_dir_;
    std::filesystem::path final_dir_;
    std::string token_;
    std::atomic<NameRule> name_rule_{NameRule::ascii};
    bool group_read_ = false;
    std::int64_t max_upload_size_ = 0;
    std::chrono::seconds expire_after_{DEFAULT_EXPIRE_AFTER};

  public:
    static constexpr std::chrono::seconds DEFAULT_EXPIRE_AFTER{7 * 24 * 3600};
};

extern ServerState SERVER_STATE;

}  // namespace velkaro
