#include "gui/ui_bridge.h"

#include <QMetaObject>
#include <QObject>
#include <future>

namespace velkaro {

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
    try {
        done.get();
    } catch (const std::future_error&) {
        throw PanelClosed();
    }
}

}  // namespace velkaro
