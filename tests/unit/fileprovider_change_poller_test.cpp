// The host's change poller without a folder in use: it sleeps without a
// deadline (virtual time passing brings no round) until a folder is listed or
// a local change is made, and a stop ends that sleep at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/fileprovider/host_changes.h"
#include "support/test_support.h"

namespace fp = orbisk::fileprovider;
using namespace std::chrono_literals;

TEST(FileProviderChangePoller, WithNoFolderInUseItRestsUntilAFolderIsListedOrAChangeIsMade) {
    struct Case {
        const char* name;
        std::function<void(fp::ChangePoller&)> wake;
        std::chrono::milliseconds roundAfter;  // virtual time from the wake to the round it brings
    };
    const Case cases[] = {
        {"a folder listed", [](fp::ChangePoller& p) { p.folderInUse(); }, 2000ms},
        {"a local change", [](fp::ChangePoller& p) { p.poke(); }, fp::kPokeQuiet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orbisk::VirtualClock clock;
        orbisk::ScopedClock scoped(clock);
        std::atomic<int> asked{0};
        fp::HeldItems held;
        held.folders = [&] {
            ++asked;
            return std::vector<fp::HeldItems::Folder>{};
        };
        fp::ChangePoller poller(nullptr, held, nullptr, 2000ms, 5000ms);
        poller.start();
        // The thread counts its first interval from when it starts.
        ASSERT_TRUE(orbisk_test::wait_until(
            [&] {
                clock.advance(500ms);
                return poller.rounds() == 1;
            },
            10s));
        // A minute of virtual time, in steps the thread may look at: a
        // poller on its rounds would ask for the folders in use each 2 s.
        for (int i = 0; i < 30; ++i) {
            clock.advance(2000ms);
            std::this_thread::sleep_for(5ms);
        }
        c.wake(poller);
        // One round follows (then the thread rests again, however far the
        // clock goes).
        ASSERT_TRUE(orbisk_test::wait_until(
            [&] {
                clock.advance(c.roundAfter / 4);
                return poller.rounds() == 2;
            },
            10s));
        for (int i = 0; i < 10; ++i) {
            clock.advance(2000ms);
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(poller.rounds(), 2u);
        EXPECT_EQ(asked.load(), 2) << "the folders in use were asked for while none was";
        // A stop ends the rest at once (the test would hang otherwise).
        poller.stop();
    }
}
