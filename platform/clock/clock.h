// The one clock interface behind every wait, poll and time-out of the code.
// Programs use the system clock; tests install a VirtualClock so waits take no
// real time and run the same way every time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace orbisk {

class Clock {
public:
    using steady_time = std::chrono::steady_clock::time_point;
    using wall_time = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    virtual steady_time now() const = 0;          // monotonic time, for deadlines
    virtual wall_time wall_now() const = 0;       // calendar time, for stamps
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;

    // Waits on `cv` (whose mutex `lock` holds) until `ready()` holds or this
    // clock reaches `deadline`; returns ready(). The base version wakes at
    // least every few milliseconds of real time to look at now(), so it also
    // serves clocks whose time is moved by hand.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            steady_time deadline, const std::function<bool()>& ready);
    // Time left until `deadline` on this clock, never negative.
    std::chrono::milliseconds remaining(steady_time deadline) const;
};

class SystemClock final : public Clock {
public:
    steady_time now() const override { return std::chrono::steady_clock::now(); }
    wall_time wall_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, steady_time deadline,
                    const std::function<bool()>& ready) override;
};

// Time moves only when told to. sleep_for moves it by the duration at once
// (the sleeper is the only one waiting), and advance moves it by hand.
// wait_until does not move time: a waiter whose condition stays false returns
// once another thread has advanced the clock past its deadline. A clock that
// ends stops being the process clock first, then sends its waiters back to
// their callers and waits until they have left: a thread a test left behind
// (a timer, a retry loop) never looks at a clock that is gone.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(wall_time start = wall_time(std::chrono::seconds(1'700'000'000)));
    ~VirtualClock() override;
    steady_time now() const override;
    wall_time wall_now() const override;
    void sleep_for(std::chrono::milliseconds duration) override;
    void advance(std::chrono::milliseconds duration);
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, steady_time deadline,
                    const std::function<bool()>& ready) override;
    // Total time spent in sleep_for since construction.
    std::chrono::milliseconds slept() const;
    // Threads in wait_until now.
    int waiting() const { return waiters_.load(std::memory_order_acquire); }

private:
    std::atomic<int> waiters_{0};
    std::atomic<bool> ending_{false};
    mutable std::mutex mutex_;
    std::chrono::milliseconds elapsed_{0};
    std::chrono::milliseconds slept_{0};
    wall_time start_;
};

// The process clock: the system clock unless a test installed another.
Clock& clock();
// Installs a clock (null restores the system clock); the caller keeps it alive.
void set_clock(Clock* clock);

// Installs a clock for the life of a scope.
class ScopedClock {
public:
    explicit ScopedClock(Clock& c) { set_clock(&c); }
    ~ScopedClock() { set_clock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

} // namespace orbisk
