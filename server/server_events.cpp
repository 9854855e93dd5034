// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/server_events.h"

#include <algorithm>
#include <mutex>

namespace velkaro {

ServerEvents::Subscription::Subscription(Subscription&& other) noexcept
    : events_(other.events_), id_(other.id_) {
    other.events_ = nullptr;
}

ServerEvents::Subscription& ServerEvents::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        events_ = other.events_;
        id_ = other.id_;
        other.events_ = nullptr;
    }
    return *this;
}

ServerEvents::Subscription::~Subscription() { reset(); }

void ServerEvents::Subscription::reset() {
    if (events_) events_->remove(id_);
    events_ = nullptr;
}

ServerEvents::Subscription ServerEvents::listen(Listener listener) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    const std::uint64_t id = next_id_++;
    listeners_.emplace_back(id, std::move(listener));
    any_.store(true, std::memory_order_release);
    return Subscription(this, id);
}

void ServerEvents::remove(std::uint64_t id) {
    // Taken exclusively: it waits for every call in progress, which holds it shared.
    std::unique_lock<std::shared_mutex> lock(mutex_);
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
    any_.store(!listeners_.empty(), std::memory_order_release);
}

void ServerEvents::tell(const ServerEvent& event) const {
    if (!any_.load(std::memory_order_acquire)) return;
    // Shared: request threads tell at the same time without waiting for each other.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (const auto& entry : listeners_) entry.second(event);
}

}  // namespace velkaro
