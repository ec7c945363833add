// RepeatingTimer: a timer that calls its handler every `timeInterval` seconds
// on a global queue and can be suspended and resumed any number of times
// without unbalancing the timer underneath.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/dispatch.h"

class RepeatingTimer {
public:
    enum class State { suspended, resumed };

    // `queue` is where the handler runs: a global queue unless a test says
    // otherwise. The timer underneath is made on first use, and its first
    // tick is due `timeInterval` seconds after that.
    explicit RepeatingTimer(double timeInterval,
                            orbisk::dispatch::Queue& queue =
                                orbisk::dispatch::global_queue(orbisk::dispatch::Priority::default_));
    // Stops the ticks; a tick running on another thread is waited for.
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    double timeInterval() const { return timeInterval_; }
    std::function<void()> eventHandler() const;
    void setEventHandler(std::function<void()> handler);
    State state() const { return state_; }

    void resume();
    void suspend();

private:
    orbisk::dispatch::Timer& timer();

    const double timeInterval_;
    orbisk::dispatch::Queue& queue_;
    std::unique_ptr<orbisk::dispatch::Timer> timer_;
    mutable std::mutex handlerMutex_;  // the handler is read by the ticks
    std::function<void()> eventHandler_;
    State state_ = State::suspended;
};
