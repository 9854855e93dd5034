/*
 * Counts wrong tokens per address and turns the one that reaches max_failures_ within a window
 * into a hold. failed() does the counting and sets held_until; held() only compares that time with
 * now, so a hold ends without any step of its own. One mutex guards the settings and the counts.
 */
#include "server/token_backoff.h"

namespace velkaro {

namespace {

// Addresses remembered at most; beyond it the ones neither held nor counting are forgotten.
constexpr size_t MAX_PEERS = 4096;

}  // namespace

void TokenBackoff::configure(unsigned max_failures, std::chrono::milliseconds window,
                             std::chrono::milliseconds hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    max_failures_ = max_failures;
    window_ = window;
    hold_ = hold;
}

bool TokenBackoff::held(const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = peers_.find(address);
    return found != peers_.end() && now < found->second.held_until;
}

std::optional<server_events::AddressHeld> TokenBackoff::failed(const std::string& address,
                                                               Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peers_.size() >= MAX_PEERS && !peers_.count(address)) {
        // Only an address not yet counted triggers the sweep; a known one never costs the others
        // their entries.
        std::erase_if(peers_, [&](const auto& entry) {
            return now >= entry.second.held_until && now - entry.second.window_start >= window_;
        });
        // Still full: a flood from many addresses; the oldest counts matter least.
        if (peers_.size() >= MAX_PEERS) peers_.clear();
    }
    const auto found = peers_.find(address);
    Peer& peer = found != peers_.end() ? found->second : peers_[address];
    if (found == peers_.end() || now - peer.window_start >= window_) {
        peer.window_start = now;
        peer.failures = 0;
    }
    if (++peer.failures < max_failures_) return std::nullopt;
    peer.held_until = now + hold_;
    // The next window begins at the hold's end: a 60 s hold set at 100 s puts both times at 160 s,
    // and a 60 s window then runs to 220 s.
    peer.window_start = peer.held_until;
    peer.failures = 0;
    const auto seconds = [](std::chrono::milliseconds d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
    return server_events::AddressHeld{address, max_failures_, seconds(window_), seconds(hold_)};
}

}  // namespace velkaro
