// Dispatch queues: the main queue, the global queues of background and
// default priority, delayed blocks, repeating timers and a semaphore.
//
// - The main queue is a serial loop of our own (MainLoop). A program runs it
//   with run(); a program with another event loop (Qt) installs a wake-up hook
//   and calls run_pending() from its own loop instead.
// - The global queues run blocks concurrently on one elastic thread pool:
//   when a block is queued and no worker is idle, a new worker starts, so
//   blocks that wait never starve the others. Idle workers above the floor
//   retire after a while. shutdown_global_queues() stops every worker (tests
//   call it); the pool starts again on next use.
// - ManualQueue is a serial queue for tests: nothing runs until the test calls
//   run_until_idle() or advance(ms), and its delays are measured on a
//   VirtualClock.
// Every timing goes through the clock of platform/clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/clock/clock.h"

namespace orbisk::dispatch {

using Block = std::function<void()>;
using Millis = std::chrono::milliseconds;

// Where blocks run. async() runs a block as soon as the queue gets to it;
// after() runs it once `delay` has passed on the queue's clock.
class Queue {
public:
    virtual ~Queue() = default;
    virtual void async(Block block) = 0;
    virtual void after(Millis delay, Block block) = 0;
    // The clock that measures this queue's delays.
    virtual Clock& queue_clock() const { return clock(); }
};

enum class Priority { background, default_ };

// A process-wide concurrent queue on the elastic pool.
Queue& global_queue(Priority priority);
// Stops every worker and the delay thread of the global queues. Blocks that
// are running finish first; blocks and delays not yet started are dropped.
void shutdown_global_queues();
// Workers of the pool right now (running or idle), for tests.
std::size_t global_worker_count();

// Blocks waiting for their time, in deadline order (then in order queued).
// Shared by the serial loops below; guarded by the owner's mutex.
class DelayList {
public:
    void add(Clock::steady_time when, Block block);
    bool empty() const { return blocks_.empty(); }
    Clock::steady_time next() const { return blocks_.begin()->first.first; }
    // Removes and returns the earliest block if it is due at `now`.
    bool pop_due(Clock::steady_time now, Block& out);
    void clear() { blocks_.clear(); }
    std::size_t size() const { return blocks_.size(); }

private:
    std::map<std::pair<Clock::steady_time, std::uint64_t>, Block> blocks_;
    std::uint64_t counter_ = 0;
};

// The main loop: a serial queue run by one thread.
class MainLoop final : public Queue {
public:
    MainLoop() = default;
    ~MainLoop() override;
    void async(Block block) override;
    void after(Millis delay, Block block) override;

    // Runs blocks on the calling thread until quit(). Returns at once if
    // quit() was called before (and clears that request).
    void run();
    // Asks run() to return after the block it is running.
    void quit();
    // For a foreign event loop: runs every block that is due now and
    // returns the time until the next delayed block (-1 ms when none).
    Millis run_pending();
    // Called from any thread whenever a block is queued, so a foreign loop
    // knows to call run_pending(). Set before blocks flow.
    void set_wakeup_hook(std::function<void()> hook);
    // Drops every block that has not run yet.
    void clear();

private:
    bool take_one(Block& out);  // caller holds mutex_

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Block> ready_;
    DelayList delayed_;
    bool quit_ = false;
    bool changed_ = false;  // a block was queued while run() waited
    std::function<void()> wakeup_;
};

// The process main queue: the process MainLoop unless a test installed
// another queue with set_main_queue (null restores the MainLoop).
Queue& main_queue();
MainLoop& main_loop();
void set_main_queue(Queue* queue);

// A serial queue for tests, run by hand in virtual time.
class ManualQueue final : public Queue {
public:
    explicit ManualQueue(VirtualClock& clock) : clock_(clock) {}
    void async(Block block) override;
    void after(Millis delay, Block block) override;
    Clock& queue_clock() const override { return clock_; }

    // Runs every block that is due at the clock's present time, including
    // blocks those blocks queue; returns how many ran.
    std::size_t run_until_idle();
    // Moves the clock forward by `duration`, stopping at each delayed
    // block's time to run what is due then; returns how many blocks ran.
    std::size_t advance(Millis duration);
    // Blocks queued and not yet run (due or not).
    std::size_t pending() const;

private:
    VirtualClock& clock_;
    mutable std::mutex mutex_;
    std::deque<Block> ready_;
    DelayList delayed_;
};

// A serial queue whose blocks run one at a time, in order, on the global
// background queue (never on the main queue): for work that must keep its
// order but need not wait behind the main queue's.
class SerialQueue final : public Queue {
public:
    SerialQueue();
    void async(Block block) override;
    void after(Millis delay, Block block) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Installs a main queue for the life of a scope.
class ScopedMainQueue {
public:
    explicit ScopedMainQueue(Queue& queue) { set_main_queue(&queue); }
    ~ScopedMainQueue() { set_main_queue(nullptr); }
    ScopedMainQueue(const ScopedMainQueue&) = delete;
    ScopedMainQueue& operator=(const ScopedMainQueue&) = delete;
};

// A repeating timer on a queue. Its first tick is due `interval` after
// construction, then every `interval`. It starts suspended; resume() and
// suspend() may be called any number of times, a second call in a row does
// nothing. A tick that falls due while suspended runs once on resume().
// After cancel() or destruction the handler is never called again, and the
// destructor waits for a tick that is running on another thread.
class Timer {
public:
    Timer(Queue& queue, Millis interval);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void set_handler(Block handler);
    void resume();
    void suspend();
    void cancel();
    bool is_resumed() const;

    struct State;  // shared with the queued ticks, which hold it weakly

private:
    std::shared_ptr<State> state_;
};

// A counting semaphore. Waits are measured on the process clock. It may be
// destroyed as soon as a wait that took a signal returns, even while the
// signalling thread is still inside signal().
class Semaphore {
public:
    explicit Semaphore(long initial = 0) : count_(initial) {}
    void signal();
    void wait();
    // False when the time passed before a signal came.
    bool wait_for(Millis timeout);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long count_;
};

} // namespace orbisk::dispatch
