// Waiting on a condition variable until a deadline of the process clock.
// With the system clock this is a plain timed wait; with any other clock
// (a test's VirtualClock) the deadline is reached only when that clock's time
// passes it, so the waiter polls the clock in short real-time steps while it
// stays responsive to notifications.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/clock/clock.h"

namespace orbisk {

// Waits until stop() holds or clock().now() reaches deadline. The lock must be
// held on entry; it is held again on return. Returns the final value of stop().
template <typename Predicate>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::steady_time deadline,
                Predicate stop) {
    Clock& c = clock();
    if (dynamic_cast<SystemClock*>(&c) != nullptr) {
        // SystemClock::now() is std::chrono::steady_clock::now().
        return cv.wait_until(lock, deadline, stop);
    }
    while (!stop()) {
        if (clock().now() >= deadline) return false;
        cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace orbisk
