// The host's change poller in virtual time. Without a folder in use it
// sleeps without a deadline (virtual time passing brings no round) until a
// folder is listed or a local change is made, and a stop ends that sleep at
// once. With a folder in use that nobody touches, its rounds come less and
// less often, and anything found, listed or changed brings them back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

namespace {

class NamedItem final : public fp::Item {
public:
    explicit NamedItem(std::string name) : name_(std::move(name)) {}
    fp::ItemIdentifier itemIdentifier() const override { return "id-" + name_; }
    fp::ItemIdentifier parentItemIdentifier() const override { return "folder"; }
    std::string filename() const override { return name_; }

private:
    std::string name_;
};

// Answers every change enumeration at once with the folder's children as
// they are now, and notes the virtual time of each.
class ListingExtension final : public fp::ReplicatedExtension {
public:
    explicit ListingExtension(orbisk::Clock& clock) : clock_(clock) {}

    std::mutex mutex;
    std::vector<std::string> children{"a"};
    std::vector<orbisk::Clock::steady_time> asked;

    std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier&) override {
        return std::make_shared<Lister>(*this);
    }
    void invalidate() override {}
    fp::ProgressPtr item(const fp::ItemIdentifier&, fp::ItemCompletion) override { return nullptr; }
    fp::ProgressPtr fetchContents(const fp::ItemIdentifier&, std::optional<fp::ItemVersion>,
                                  fp::FetchCompletion) override {
        return nullptr;
    }
    fp::ProgressPtr createItem(fp::ItemPtr, fp::ItemFieldSet, std::optional<std::filesystem::path>,
                               fp::ChangeCompletion) override {
        return nullptr;
    }
    fp::ProgressPtr modifyItem(fp::ItemPtr, fp::ItemVersion, fp::ItemFieldSet, std::optional<std::filesystem::path>,
                               fp::ChangeCompletion) override {
        return nullptr;
    }
    fp::ProgressPtr deleteItem(const fp::ItemIdentifier&, fp::ItemVersion, bool, fp::DeleteCompletion) override {
        return nullptr;
    }

private:
    class Lister final : public fp::Enumerator {
    public:
        explicit Lister(ListingExtension& owner) : owner_(owner) {}
        void invalidate() override {}
        void enumerateItems(std::shared_ptr<fp::EnumerationObserver>, fp::Page) override {}
        void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) override {
            std::vector<fp::ItemPtr> items;
            {
                std::lock_guard<std::mutex> lock(owner_.mutex);
                owner_.asked.push_back(owner_.clock_.now());
                for (const auto& name : owner_.children) items.push_back(std::make_shared<NamedItem>(name));
            }
            observer->didUpdateItems(std::move(items));
            observer->finishEnumeratingChanges(anchor, false);
        }
        void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override {
            completion(std::nullopt);
        }

    private:
        ListingExtension& owner_;
    };
    orbisk::Clock& clock_;
};

} // namespace

TEST(FileProviderChangePoller, RoundsOverAnUntouchedFolderComeLessOftenUntilSomethingHappens) {
    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped(clock);
    auto extension = std::make_shared<ListingExtension>(clock);
    fp::HeldItems held;
    // Inode 0: the kernel is told nothing (there is no session here).
    held.folders = [] { return std::vector<fp::HeldItems::Folder>{{"folder", 0, {}}}; };
    held.placeOf = [](const fp::ItemIdentifier&) { return std::nullopt; };
    held.forgetListing = [](const fp::ItemIdentifier&) {};
    fp::ChangePoller poller(extension, held, nullptr, 2000ms, 5000ms);
    const auto start = clock.now();
    poller.start();
    // Its first round is due an interval after the poller's thread starts.
    for (int i = 0; clock.waiting() == 0 && i < 20'000; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(clock.waiting(), 0);
    // Drives virtual time to each round meant, `meant` apart, and checks
    // that it comes then. The clock goes in 50 ms steps (each given a moment
    // of real time, so that a round due early shows) up to just before the
    // time meant, then to that time, and stays there until the round has
    // asked and ended: however late the machine lets the poller see the
    // time, the round is asked at the time it was due.
    std::uint64_t done = 0;
    auto asks = [&] {
        std::lock_guard<std::mutex> lock(extension->mutex);
        return extension->asked;
    };
    auto expect_gaps = [&](const std::vector<std::chrono::milliseconds>& meant) {
        for (std::size_t i = 0; i < meant.size(); ++i) {
            SCOPED_TRACE("gap " + std::to_string(i));
            const auto before = asks();
            const auto last = before.empty() ? start : before.back();
            const auto target = last + meant[i];
            auto asked = [&] { return asks().size() > before.size(); };
            while (!asked() && clock.now() + 50ms <= target - 100ms) {
                clock.advance(50ms);
                std::this_thread::sleep_for(1ms);
            }
            if (!asked() && clock.now() < target)
                clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(target - clock.now()));
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!asked() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            ASSERT_TRUE(asked()) << "no round by the time meant";
            ++done;
            while (poller.rounds() < done && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            ASSERT_GE(poller.rounds(), done);
            const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(asks()[before.size()] - last);
            EXPECT_GE(seen, meant[i] - 100ms);
            EXPECT_LE(seen, meant[i] + 100ms);
        }
    };
    // Nothing changes: 2 s, then 4 and 8, and no longer than 4 times the first.
    expect_gaps({2000ms, 4000ms, 8000ms, 8000ms, 8000ms});
    // A change on the store: the round that finds it brings the interval back.
    {
        std::lock_guard<std::mutex> lock(extension->mutex);
        extension->children.push_back("b");
    }
    expect_gaps({8000ms, 2000ms, 4000ms});
    // A listing through the mount brings the next round to an interval after
    // it, and a local change to just after it; both bring the interval back.
    poller.folderInUse();
    expect_gaps({2000ms, 2000ms});
    expect_gaps({4000ms});
    poller.poke();
    expect_gaps({fp::kPokeQuiet, 2000ms});
    poller.stop();
}
