// RepeatingTimer on the dispatch layer's timer: the suspend/resume state and
// the handler that each tick calls.
#include "app/messaging/RepeatingTimer.h"

#include <chrono>
#include <cmath>

RepeatingTimer::RepeatingTimer(double timeInterval, orbisk::dispatch::Queue& queue)
    : timeInterval_(timeInterval), queue_(queue) {}

RepeatingTimer::~RepeatingTimer() {
    // Making the timer here (if it was never used) keeps the order of the
    // steps the same for every timer: no handler, cancel, resume, forget.
    auto& t = timer();
    t.set_handler({});
    t.cancel();  // waits for a tick that runs on another thread
    resume();
    setEventHandler({});
}

orbisk::dispatch::Timer& RepeatingTimer::timer() {
    if (!timer_) {
        auto ms = static_cast<long long>(std::llround(timeInterval_ * 1000.0));
        timer_ = std::make_unique<orbisk::dispatch::Timer>(queue_, std::chrono::milliseconds(ms > 0 ? ms : 1));
        // The tick holds no reference to this object: the timer is cancelled
        // and any running tick waited for before this object goes away.
        timer_->set_handler([this] {
            if (auto handler = eventHandler()) handler();
        });
    }
    return *timer_;
}

std::function<void()> RepeatingTimer::eventHandler() const {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    return eventHandler_;
}

void RepeatingTimer::setEventHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    eventHandler_ = std::move(handler);
}

void RepeatingTimer::resume() {
    if (state_ == State::resumed) return;
    state_ = State::resumed;
    timer().resume();
}

void RepeatingTimer::suspend() {
    if (state_ == State::suspended) return;
    state_ = State::suspended;
    timer().suspend();
}
