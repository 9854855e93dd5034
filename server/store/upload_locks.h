#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace velkaro {

// One lock per upload ID: requests of one upload take turns on its chunk folder (meta.json check
// and write, its temporary chunk file, assembly); requests of different uploads never wait for
// each other. A hold may be released on another thread than the one that took it (a request's
// state is dropped on whichever thread the HTTP library ends it).
class UploadLocks {
  public:
    class Hold {
      public:
        Hold() = default;
        Hold(UploadLocks* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
        Hold(Hold&& other) noexcept : owner_(other.owner_), id_(std::move(other.id_)) {
            other.owner_ = nullptr;
        }
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = other.owner_;
                id_ = std::move(other.id_);
                other.owner_ = nullptr;
            }
            return *this;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }

        void release() {
            if (owner_) owner_->release(id_);
            owner_ = nullptr;
        }

      private:
        UploadLocks* owner_ = nullptr;
        std::string id_;
    };

    Hold acquire(const std::string& id) {
        std::unique_lock<std::mutex> lock(mutex_);
        Entry& entry = entries_[id];
        ++entry.users;
        released_.wait(lock, [&] { return !entry.held; });
        entry.held = true;
        return Hold(this, id);
    }

    // The same, waiting at most `limit`; nothing when the lock stayed held that long.
    std::optional<Hold> try_acquire_for(const std::string& id, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        Entry& entry = entries_[id];
        ++entry.users;
        if (!released_.wait_for(lock, limit, [&] { return !entry.held; })) {
            if (--entry.users == 0) entries_.erase(id);
            return std::nullopt;
        }
        entry.held = true;
        return Hold(this, id);
    }

  private:
    struct Entry {
        bool held = false;
        int users = 0;  // holders and waiters; the entry goes when it drops to zero
    };

    void release(const std::string& id) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = entries_.find(id);
            it->second.held = false;
            if (--it->second.users == 0) entries_.erase(it);
        }
        released_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable released_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velkaro
