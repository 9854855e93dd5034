// SPDX-License-Identifier: GPL-3.0-or-later
#include "common/at_once.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace velkaro {

namespace {

// Threads kept between calls: a thread made per step would cost more system calls than the
// step's own sync. A step never waits for one still queued, so a step is queued only where a
// thread is idle, and a new thread is made otherwise: there are as many as steps ever ran at once.
class StepThreads {
  public:
    static StepThreads& shared() {
        // Never destroyed: its threads wait for work until the process ends.
        static StepThreads* threads = new StepThreads();
        return *threads;
    }

    void run(std::function<void()> step) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(step));
        if (idle_ >= queue_.size()) {
            ready_.notify_one();
        } else {
            ++idle_;  // counted idle from now, so the next call does not make another for this step
            std::thread([this] { work(); }).detach();
        }
    }

  private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return !queue_.empty(); });
            std::function<void()> step = std::move(queue_.front());
            queue_.pop_front();
            --idle_;
            lock.unlock();
            step();
            lock.lock();
            ++idle_;
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    size_t idle_ = 0;  // threads waiting for a step, and threads being made for one
};

}  // namespace

void at_once(std::initializer_list<std::function<void()>> steps) {
    std::vector<std::exception_ptr> failures(steps.size());
    std::mutex mutex;
    std::condition_variable done;
    size_t running = steps.size() - 1;
    size_t i = 0;
    for (const auto& step : steps) {
        if (i > 0) {
            StepThreads::shared().run([&step, &failure = failures[i], &mutex, &done, &running] {
                try {
                    step();
                } catch (...) {
                    failure = std::current_exception();
                }
                std::lock_guard<std::mutex> lock(mutex);
                if (--running == 0) done.notify_all();
            });
        }
        ++i;
    }
    try {
        (*steps.begin())();
    } catch (...) {
        failures[0] = std::current_exception();
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return running == 0; });
    }
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace velkaro
