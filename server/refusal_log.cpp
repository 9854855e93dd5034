#include "server/refusal_log.h"

namespace velkaro {

namespace {

// Addresses remembered at most; beyond it the ones with nothing left to tell are forgotten.
constexpr size_t MAX_PEERS = 4096;

}  // namespace

void RefusalLog::configure(std::chrono::milliseconds window, unsigned max_lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = window;
    max_lines_ = max_lines;
}

std::optional<std::uint64_t> RefusalLog::refused(const std::string& address,
                                                 Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peers_.size() >= MAX_PEERS && !peers_.count(address)) {
        std::erase_if(peers_,
                      [&](const auto& entry) { return now - entry.second.last_line >= window_; });
        if (peers_.size() >= MAX_PEERS) peers_.clear();
    }
    if (now - window_start_ >= window_) {
        window_start_ = now;
        lines_in_window_ = 0;
    }
    const auto found = peers_.find(address);
    const bool seen = found != peers_.end();
    Peer& peer = seen ? found->second : peers_[address];
    if ((seen && now - peer.last_line < window_) || lines_in_window_ >= max_lines_) {
        ++peer.unlogged;
        if (!seen)
            peer.last_line = now - window_;  // never logged: due as soon as lines are allowed
        return std::nullopt;
    }
    ++lines_in_window_;
    const std::uint64_t unlogged = peer.unlogged;
    peer.last_line = now;
    peer.unlogged = 0;
    return unlogged;
}

}  // namespace velkaro
