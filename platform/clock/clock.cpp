// System and virtual clocks, and the process clock switch.
#include "platform/clock/clock.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace orbisk {

namespace {
// Serves clock() whenever current_clock is null. current_clock is a bare pointer, so whoever
// installs a clock keeps it alive until it is replaced.
SystemClock system_clock_instance;
std::atomic<Clock*> current_clock{nullptr};

// Restores the system clock if `c` is still the process clock.
void forget_clock(Clock* c) { current_clock.compare_exchange_strong(c, nullptr, std::memory_order_acq_rel); }
} // namespace

// The deadline is judged by now(), while cv can only sleep in real time. With 500 ms left on a
// clock moved by hand, the thread sleeps 2 ms, then asks both ready() and now() again.
bool Clock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, steady_time deadline,
                       const std::function<bool()>& ready) {
    // Real-time slice between looks at this clock's time.
    constexpr auto slice = std::chrono::milliseconds(2);
    while (!ready()) {
        auto left = deadline - now();
        if (left <= steady_time::duration::zero()) return ready();
        cv.wait_for(lock, std::min<steady_time::duration>(left, slice));
    }
    return true;
}

// Rounds up, so 1.2 ms left gives 2 ms and a caller that sleeps the result does not wake before
// the deadline. A deadline 5 ms in the past gives 0.
std::chrono::milliseconds Clock::remaining(steady_time deadline) const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
    return std::max(left, std::chrono::milliseconds(0));
}

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, steady_time deadline,
                             const std::function<bool()>& ready) {
    return cv.wait_until(lock, deadline, ready);
}

void SystemClock::sleep_for(std::chrono::milliseconds duration) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

VirtualClock::VirtualClock(wall_time start) : start_(start) {}

VirtualClock::~VirtualClock() {
    // Comes first so that later clock() calls no longer return this object. If another clock has
    // been installed since, the compare-exchange leaves that one in place.
    forget_clock(this);
    ending_.store(true, std::memory_order_release);
    // Each waiter looks at ending_ at least once per slice of the base wait.
    while (waiters_.load(std::memory_order_acquire) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Counts the caller in waiters_ until it returns, which is what the destructor waits for.
bool VirtualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, steady_time deadline,
                              const std::function<bool()>& ready) {
    waiters_.fetch_add(1, std::memory_order_acq_rel);
    struct Leave {
        std::atomic<int>& waiters;
        ~Leave() { waiters.fetch_sub(1, std::memory_order_acq_rel); }
    } leave{waiters_};
    Clock::wait_until(lock, cv, deadline, [&] { return ending_.load(std::memory_order_acquire) || ready(); });
    // The base wait also ends with true when ending_ is set, so the caller's own condition is
    // asked again.
    return ready();
}

Clock::steady_time VirtualClock::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return steady_time(elapsed_);
}

Clock::wall_time VirtualClock::wall_now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return start_ + elapsed_;
}

// Both totals move here, but only elapsed_ in advance: sleep_for(50) then advance(100) gives
// elapsed_ 150 and slept_ 50.
void VirtualClock::sleep_for(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    elapsed_ += duration;
    slept_ += duration;
}

void VirtualClock::advance(std::chrono::milliseconds duration) {
    std::lock_guard<std::mutex> lock(mutex_);
    elapsed_ += duration;
}

std::chrono::milliseconds VirtualClock::slept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slept_;
}


Clock& clock() {
    Clock* c = current_clock.load(std::memory_order_acquire);
    return c ? *c : system_clock_instance;
}

void set_clock(Clock* c) { current_clock.store(c, std::memory_order_release); }

} // namespace orbisk
