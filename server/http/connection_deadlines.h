// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace velkaro::http {

// Deadlines the library does not keep: complete headers within a time of the connection's start
// (or of the previous reply), and a body that keeps moving. A watcher thread shuts the socket of
// a late connection down, which makes the connection's own thread close it. The library reports a
// connection closed before it closes its socket, so a descriptor is never touched once it may
// belong to another connection.
class ConnectionDeadlines {
  public:
    using Clock = std::chrono::steady_clock;
    struct Watch {
        int fd = -1;
        bool waiting = true;  // false while the server itself works on a request or its reply
        Clock::time_point deadline;
        bool cut = false;
    };

    ConnectionDeadlines(std::chrono::milliseconds headers, std::chrono::milliseconds body)
        : headers_(headers), body_(body), thread_([this] { run(); }) {}
    ~ConnectionDeadlines() {
        stop();
        for (Watch* w : watches_) delete w;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    Watch* opened(int fd) {
        auto* w = new Watch{fd, true, Clock::now() + headers_, false};
        std::lock_guard<std::mutex> lock(mutex_);
        watches_.insert(w);
        return w;
    }
    void closed(Watch* w) {
        if (!w) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            watches_.erase(w);
        }
        delete w;
    }
    // The connection waits for the headers of its next request.
    void awaiting_headers(Watch* w) { set(w, true, headers_); }
    // The headers are complete, or a piece of the body has just been handled.
    void body_moving(Watch* w) { set(w, true, body_); }
    // The request is the server's to answer; no deadline of the peer's runs.
    void working(Watch* w) { set(w, false, {}); }

  private:
    void set(Watch* w, bool waiting, std::chrono::milliseconds limit) {
        if (!w) return;
        std::lock_guard<std::mutex> lock(mutex_);
        w->waiting = waiting;
        w->deadline = Clock::now() + limit;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, std::chrono::milliseconds(200));
            const Clock::time_point now = Clock::now();
            for (Watch* w : watches_) {
                if (!w->waiting || w->cut || now < w->deadline || w->fd < 0) continue;
                ::shutdown(w->fd, SHUT_RDWR);
                w->cut = true;
            }
        }
    }

    const std::chrono::milliseconds headers_;
    const std::chrono::milliseconds body_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::unordered_set<Watch*> watches_;
    std::thread thread_;
};

}  // namespace velkaro::http
