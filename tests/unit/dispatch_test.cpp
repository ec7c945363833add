// Dispatch queues: manual queue in virtual time, repeating timers, the
// elastic global pool, the main loop and the semaphore.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"

using namespace std::chrono_literals;
using orbisk::VirtualClock;
namespace dispatch = orbisk::dispatch;

namespace {

class DispatchTest : public ::testing::Test {
protected:
    void TearDown() override { dispatch::shutdown_global_queues(); }
};

TEST_F(DispatchTest, ManualQueueRunsBlocksInOrderAndDelaysInVirtualTime) {
    VirtualClock vclock;
    dispatch::ManualQueue q(vclock);
    std::vector<std::string> log;
    const auto t0 = vclock.now();
    auto stamp = [&](const std::string& what) {
        log.push_back(what + "@" + std::to_string((vclock.now() - t0) / 1ms));
    };
    q.after(300ms, [&] { stamp("c"); });
    q.after(100ms, [&] {
        stamp("b");
        q.after(100ms, [&] { stamp("b2"); });  // due at 200, before c
        q.async([&] { stamp("b-now"); });
    });
    q.async([&] { stamp("a"); });
    q.after(100ms, [&] { stamp("b-same-time"); });  // same deadline: order queued

    EXPECT_EQ(q.run_until_idle(), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"a@0"}));
    EXPECT_EQ(q.advance(99ms), 0u);
    EXPECT_EQ(q.advance(150ms), 4u);
    EXPECT_EQ(log, (std::vector<std::string>{"a@0", "b@100", "b-same-time@100", "b-now@100", "b2@200"}));
    EXPECT_EQ((vclock.now() - t0) / 1ms, 249);
    EXPECT_EQ(q.pending(), 1u);
    q.advance(1s);
    EXPECT_EQ(log.back(), "c@300");
    EXPECT_EQ(q.pending(), 0u);
}

TEST_F(DispatchTest, TimerTicksOnlyWhileResumedAndBalancesSuspendResume) {
    VirtualClock vclock;
    dispatch::ManualQueue q(vclock);
    std::vector<long> ticks;
    const auto t0 = vclock.now();
    auto timer = std::make_unique<dispatch::Timer>(q, 100ms);
    timer->set_handler([&] { ticks.push_back((vclock.now() - t0) / 1ms); });

    timer->suspend();  // on a new timer: nothing
    q.advance(50ms);
    timer->resume();
    timer->resume();  // second resume in a row does nothing
    q.advance(260ms);
    // First deadline counts from creation, not from resume.
    EXPECT_EQ(ticks, (std::vector<long>{100, 200, 300}));

    timer->suspend();
    timer->suspend();
    q.advance(250ms);  // ticks at 400 and 500 fall while suspended
    EXPECT_EQ(ticks.size(), 3u);
    timer->resume();  // one suspended resume balances both suspends
    q.run_until_idle();
    EXPECT_EQ(ticks, (std::vector<long>{100, 200, 300, 560}));  // missed ticks coalesce into one
    q.advance(40ms);
    EXPECT_EQ(ticks.back(), 600);  // and the schedule goes on

    timer.reset();
    q.advance(1s);
    EXPECT_EQ(ticks.size(), 5u);  // a tick after the timer is gone calls nothing
}

TEST_F(DispatchTest, TimerNeverResumedCallsNothingAndDestroysCleanly) {
    VirtualClock vclock;
    dispatch::ManualQueue q(vclock);
    int calls = 0;
    {
        dispatch::Timer timer(q, 10ms);
        timer.set_handler([&] { ++calls; });
        q.advance(100ms);
    }
    q.advance(100ms);
    EXPECT_EQ(calls, 0);
}

TEST_F(DispatchTest, TimerDestructionWaitsForARunningTickOnAnotherThread) {
    std::atomic<int> calls{0};
    std::atomic<bool> in_handler{false};
    dispatch::Semaphore entered;
    auto timer = std::make_unique<dispatch::Timer>(dispatch::global_queue(dispatch::Priority::default_), 5ms);
    timer->set_handler([&] {
        in_handler = true;
        if (calls++ == 0) {
            entered.signal();
            std::this_thread::sleep_for(30ms);
        }
        in_handler = false;
    });
    timer->resume();
    ASSERT_TRUE(entered.wait_for(5s));
    timer.reset();
    EXPECT_FALSE(in_handler.load());
    int after = calls.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls.load(), after);
}

TEST_F(DispatchTest, GlobalQueuesGrowSoWaitingBlocksDoNotStarveOthers) {
    constexpr int waiters = 24;
    dispatch::Semaphore gate;
    dispatch::Semaphore done;
    auto& q = dispatch::global_queue(dispatch::Priority::background);
    for (int i = 0; i < waiters; ++i) {
        q.async([&] {
            gate.wait();
            done.signal();
        });
    }
    // The block that releases them is queued last, behind all the waiters.
    dispatch::global_queue(dispatch::Priority::default_).async([&] {
        for (int i = 0; i < waiters; ++i) gate.signal();
    });
    for (int i = 0; i < waiters; ++i) ASSERT_TRUE(done.wait_for(10s)) << "waiter " << i;
    EXPECT_GE(dispatch::global_worker_count(), static_cast<std::size_t>(waiters));

    dispatch::shutdown_global_queues();
    EXPECT_EQ(dispatch::global_worker_count(), 0u);
    // The pool starts again on next use.
    dispatch::Semaphore again;
    q.async([&] { again.signal(); });
    EXPECT_TRUE(again.wait_for(5s));
}

TEST_F(DispatchTest, GlobalAfterWaitsOnTheProcessClock) {
    VirtualClock vclock;
    orbisk::ScopedClock scoped(vclock);
    std::atomic<bool> ran{false};
    dispatch::global_queue(dispatch::Priority::default_).after(10'000ms, [&] { ran = true; });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ran.load());  // ten virtual seconds have not passed
    vclock.advance(10'000ms);
    for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(ran.load());
    dispatch::shutdown_global_queues();  // before the virtual clock goes away
}

TEST_F(DispatchTest, MainLoopRunsBlocksFromOtherThreadsUntilQuit) {
    dispatch::MainLoop loop;
    std::vector<int> order;
    std::thread::id ran_on;
    std::thread runner([&] { loop.run(); });
    std::thread other([&] {
        loop.async([&] { order.push_back(1); });
        loop.async([&] { order.push_back(2); ran_on = std::this_thread::get_id(); });
    });
    other.join();
    loop.after(20ms, [&] { order.push_back(3); loop.quit(); });
    const auto runner_id = runner.get_id();
    runner.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ran_on, runner_id);
}

TEST_F(DispatchTest, MainLoopCanBeDrivenByAForeignLoopThroughItsHook) {
    VirtualClock vclock;
    orbisk::ScopedClock scoped(vclock);
    dispatch::MainLoop loop;
    int wakeups = 0;
    loop.set_wakeup_hook([&] { ++wakeups; });
    int ran = 0;
    loop.async([&] { ++ran; });
    loop.after(500ms, [&] { ++ran; });
    EXPECT_EQ(wakeups, 2);
    EXPECT_EQ(loop.run_pending(), 500ms);
    EXPECT_EQ(ran, 1);
    vclock.advance(500ms);
    EXPECT_EQ(loop.run_pending(), -1ms);
    EXPECT_EQ(ran, 2);
}

TEST_F(DispatchTest, InstalledMainQueueReplacesTheMainLoop) {
    VirtualClock vclock;
    dispatch::ManualQueue q(vclock);
    int ran = 0;
    {
        dispatch::ScopedMainQueue scoped(q);
        dispatch::main_queue().async([&] { ++ran; });
    }
    EXPECT_EQ(&dispatch::main_queue(), &dispatch::main_loop());
    EXPECT_EQ(q.run_until_idle(), 1u);
    EXPECT_EQ(ran, 1);
}

TEST_F(DispatchTest, SemaphoreWaitEndsOnSignalOrVirtualDeadline) {
    VirtualClock vclock;
    orbisk::ScopedClock scoped(vclock);
    dispatch::Semaphore sem(1);
    EXPECT_TRUE(sem.wait_for(0ms));  // the initial count
    EXPECT_FALSE(sem.wait_for(0ms));

    std::atomic<bool> result{true};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        result = sem.wait_for(100ms);
        done = true;
    });
    // Time moves only by hand; keep moving it until the waiter's deadline,
    // whenever it started counting, has passed.
    while (!done) {
        vclock.advance(50ms);
        std::this_thread::sleep_for(2ms);
    }
    waiter.join();
    EXPECT_FALSE(result.load());

    std::thread signaller([&] { sem.signal(); });
    EXPECT_TRUE(sem.wait_for(1000ms));
    signaller.join();
}

TEST_F(DispatchTest, AWaiterLeftOnAnEndingVirtualClockIsSentBackAndTheProcessClockRestored) {
    // A thread a test leaves behind waits on the virtual clock with a far
    // deadline and a condition that never holds; the clock ends under it.
    auto vclock = std::make_unique<VirtualClock>();
    orbisk::set_clock(vclock.get());
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> waiting{false};
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        orbisk::Clock& c = orbisk::clock();
        waiting = true;
        result = c.wait_until(lock, cv, c.now() + 3600s, [] { return false; }) ? 1 : 0;
    });
    while (!waiting) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    vclock.reset();  // returns only once the waiter has left the clock
    EXPECT_EQ(result.load(), 0);
    EXPECT_NE(dynamic_cast<orbisk::SystemClock*>(&orbisk::clock()), nullptr);
    waiter.join();
}

} // namespace
