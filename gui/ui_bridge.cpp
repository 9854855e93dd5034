#include "gui/ui_bridge.h"

#include <QMetaObject>
#include <QObject>
#include <chrono>
#include <future>

namespace velkaro {

namespace {

// The window thread carries a call out within some tens of microseconds when it is free. A
// worker that waits that long awake, instead of sleeping at once, spares itself a wake-up that
// costs about as much again on a busy machine; past this bound it sleeps.
constexpr auto STAY_AWAKE = std::chrono::microseconds(100);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

UiBridge::UiBridge(QObject* target) : target_(target), target_thread_(std::this_thread::get_id()) {}

void UiBridge::detach() {
    std::lock_guard<std::mutex> guard(mutex_);
    target_ = nullptr;
}

void UiBridge::call(std::function<void()> fn) {
    if (std::this_thread::get_id() == target_thread_) {
        fn();
        return;
    }
    // Only the queued call owns the promise: if Qt drops the call because its receiver was
    // destroyed, the promise goes with it and the wait below ends with broken_promise.
    auto promise = std::make_shared<std::promise<void>>();
    std::future<void> done = promise->get_future();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (target_ == nullptr) throw PanelClosed();
        QMetaObject::invokeMethod(
            target_,
            [promise = std::move(promise), fn = std::move(fn)]() {
                try {
                    fn();
                    promise->set_value();
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            },
            Qt::QueuedConnection);
    }
    const auto awake_until = std::chrono::steady_clock::now() + STAY_AWAKE;
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < awake_until) {
        cpu_relax();
    }
    try {
        done.get();
    } catch (const std::future_error&) {
        throw PanelClosed();
    }
}

}  // namespace velkaro
