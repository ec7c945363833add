// RepeatingTimer: balanced suspend and resume, the first deadline counted from
// the timer's first use, ticks only while resumed, nothing after destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/messaging/RepeatingTimer.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"

using namespace std::chrono_literals;
namespace dispatch = orbisk::dispatch;

namespace {

TEST(RepeatingTimer, TicksOnlyWhileResumedAndRepeatedCallsDoNothing) {
    orbisk::VirtualClock vc;
    dispatch::ManualQueue q(vc);
    int ticks = 0;
    RepeatingTimer timer(0.1, q);
    timer.setEventHandler([&] { ++ticks; });
    EXPECT_EQ(timer.state(), RepeatingTimer::State::suspended);
    timer.suspend();  // on a new timer: nothing
    EXPECT_EQ(timer.state(), RepeatingTimer::State::suspended);

    q.advance(50ms);  // the timer is made on first use: its first tick is 100 ms after resume()
    timer.resume();
    timer.resume();
    EXPECT_EQ(timer.state(), RepeatingTimer::State::resumed);
    q.advance(60ms);
    EXPECT_EQ(ticks, 0);
    q.advance(40ms);
    EXPECT_EQ(ticks, 1);
    q.advance(100ms);
    EXPECT_EQ(ticks, 2);

    timer.suspend();
    timer.suspend();
    q.advance(500ms);
    EXPECT_EQ(ticks, 2);
    // One resume() balances the suspensions: ticks come again.
    timer.resume();
    q.run_until_idle();
    int afterResume = ticks;
    q.advance(100ms);
    EXPECT_EQ(ticks, afterResume + 1);
}

TEST(RepeatingTimer, NothingIsCalledAfterDestruction) {
    orbisk::VirtualClock vc;
    dispatch::ManualQueue q(vc);
    int ticks = 0;
    {
        RepeatingTimer never(0.1, q);  // never resumed
        never.setEventHandler([&] { ++ticks; });
    }
    {
        RepeatingTimer resumed(0.1, q);
        resumed.setEventHandler([&] { ++ticks; });
        resumed.resume();
        q.advance(100ms);
        EXPECT_EQ(ticks, 1);
    }
    q.advance(1s);  // ticks still queued find no timer
    EXPECT_EQ(ticks, 1);
}

TEST(RepeatingTimer, HandlerRunsOnAGlobalQueue) {
    std::atomic<int> ticks{0};
    std::atomic<bool> otherThread{false};
    const auto self = std::this_thread::get_id();
    {
        auto timer = std::make_unique<RepeatingTimer>(0.005);
        timer->setEventHandler([&] {
            otherThread = std::this_thread::get_id() != self;
            ++ticks;
        });
        timer->resume();
        for (int i = 0; i < 1000 && ticks < 2; ++i) std::this_thread::sleep_for(2ms);
    }
    int seen = ticks;
    EXPECT_GE(seen, 2);
    EXPECT_TRUE(otherThread);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks, seen);
    dispatch::shutdown_global_queues();
}

} // namespace
