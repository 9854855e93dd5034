#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "client/run_outcome.h"

class QObject;

namespace velkaro {

// Thrown into a worker whose panel no longer exists; the worker then ends quietly.
class PanelClosed : public RunInterrupted {
  public:
    const char* what() const noexcept override { return "painel fechado"; }
};

// Carries calls from worker threads onto the thread of a window object and waits for each, in
// the order made. On the window's own thread a call runs directly: a blocking hand-over to one's
// own thread would wait forever. Once the object is gone (detach), calls fail with PanelClosed
// instead of touching it, and a call still queued at that moment is released the same way.
class UiBridge {
  public:
    explicit UiBridge(QObject* target);

    // Window thread, before the target is destroyed.
    void detach();

    // Runs `fn` on the target's thread and returns when it has run; its exception is rethrown.
    void call(std::function<void()> fn);

  private:
    std::mutex mutex_;
    QObject* target_;
    std::thread::id target_thread_;
};

}  // namespace velkaro
