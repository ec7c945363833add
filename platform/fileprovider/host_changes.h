// The host's watch for changes made elsewhere (on the peer, by another
// client): a thread that asks the extension, at a bounded interval and soon
// after local changes (once they pause), for the changes of the folders in use (the
// host's working set: folders listed lately, whose entries the kernel and
// the extension's caches may hold), and tells the kernel to drop the entries
// and attributes it holds for items that were added, changed or deleted.
//
// Each round asks every folder in use for its changes through an enumerator
// kept while the folder stays in use (at most kMaxFoldersPerRound folders a
// round, taking turns when there are more).
// When an enumerator reports updated items, they are the folder's current
// children: compared with what the previous round saw, a new name, a name
// now naming another item, a changed size, date or kind, and a name gone each
// invalidate the kernel's entry or inode. Reported deletions invalidate the
// deleted item's entry and inode wherever the host last saw it.
//
// The kernel is notified only from this thread, never while any lock is held
// (a notification may wait for the kernel, which may wait for a request
// handler). The thread waits on the process clock and ends with stop().
// While no folder is in use it has nothing to ask and sleeps without a
// deadline until a folder is listed (folderInUse), a local change is made
// (poke) or it is stopped: an idle drive's host then wakes for nothing.
// Folders in use that nobody touches are asked less and less often: each
// round that finds nothing changed, after no listing and no local change,
// doubles the interval up to kSlowestRounds times the first; anything found,
// listed or changed brings it back to the first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/fileprovider/fileprovider.h"

struct fuse_session;

namespace orbisk::fileprovider {

inline constexpr std::size_t kMaxFoldersPerRound = 64;
// A round follows local changes once they have paused for kPokeQuiet, and at
// most kPokeLatest after the first of them.
inline constexpr std::chrono::milliseconds kPokeQuiet{100};
inline constexpr std::chrono::milliseconds kPokeLatest{1000};
// The interval between rounds grows to at most this many times the first
// while the folders in use stay untouched and unchanged.
inline constexpr int kSlowestRounds = 4;
// A folder is asked for its changes again only once ten times as long as
// its last listing (or check) took has passed: a folder of many thousands of
// entries, or one on a slow store, keeps the store and the engine busy at
// most a tenth of the time, and every other request waiting no longer. A
// folder listed in a moment is asked every round as before.
inline constexpr int kListingCostFactor = 10;

// When a folder whose last listing ended at `at`, after `took`, may be asked
// for its changes again.
inline Clock::steady_time quietAfterListing(Clock::steady_time at, Clock::steady_time::duration took) {
    return at + kListingCostFactor * took;
}

// What the poller reads from the host's node table. Each call takes the
// host's lock and lets it go before returning.
struct HeldItems {
    struct Folder {
        ItemIdentifier id;
        std::uint64_t ino = 0;
        // Not asked before then: its last listing was a costly one.
        Clock::steady_time quietUntil{};
    };
    struct Place {
        std::uint64_t ino = 0;        // the item's inode
        ItemIdentifier parent;        // the folder it was last seen in
        std::uint64_t parentIno = 0;  // that folder's inode (0: none)
        std::string name;
    };
    // The folders in use.
    std::function<std::vector<Folder>()> folders;
    // Where the item with this identifier was last seen, when it has an inode.
    std::function<std::optional<Place>(const ItemIdentifier&)> placeOf;
    // Drops the host's own snapshot of a folder's listing.
    std::function<void(const ItemIdentifier&)> forgetListing;
    // True when the host's snapshot of the folder holds these children
    // already (the same names, identifiers and sizes): a change the host made
    // itself, which it put into its snapshot, leaves that snapshot standing.
    std::function<bool(const ItemIdentifier&, const std::vector<ItemPtr>&)> snapshotAgrees;
    // True when the host made the entry of this name in the folder itself
    // (a file created through the mount): the kernel's entry came with the
    // create, and a lookup of the name keeps its inode.
    std::function<bool(const ItemIdentifier&, const std::string&)> madeHere;
    // Hears the error a folder's change enumeration ended with (an engine
    // found unreachable ends the host's snapshots).
    std::function<void(const Error&)> failedWith;
};

class ChangePoller {
public:
    ChangePoller(std::shared_ptr<ReplicatedExtension> extension, HeldItems held, struct fuse_session* session,
                 std::chrono::milliseconds interval, std::chrono::milliseconds requestTimeout);
    ~ChangePoller();  // stops
    ChangePoller(const ChangePoller&) = delete;
    ChangePoller& operator=(const ChangePoller&) = delete;

    void start();
    // A local change was made: the next round starts once local changes
    // pause (see kPokeQuiet). Cheap, takes no lock of the host; a no-op once
    // stopped.
    void poke();
    // A folder was listed: a thread sleeping for want of folders in use
    // takes up its rounds again, the first an interval from now. Cheap,
    // takes no lock of the host (the host's lock may be held); a no-op once
    // stopped.
    void folderInUse();
    // Ends the thread and waits for it (a round in progress ends early).
    // Safe to repeat.
    void stop();
    // Rounds completed so far (tests).
    std::uint64_t rounds() const;

    struct State;
    struct Records;

private:
    void run();
    struct Round {
        bool inUse = false;    // some folder was in use
        bool changed = false;  // some folder's children or deletions told the kernel something
    };
    Round round();

    std::shared_ptr<ReplicatedExtension> extension_;
    HeldItems held_;
    struct fuse_session* session_;
    std::chrono::milliseconds interval_;
    std::chrono::milliseconds requestTimeout_;
    std::shared_ptr<State> state_;
    std::unique_ptr<Records> records_;  // touched by the poller thread only
    std::thread thread_;
};

} // namespace orbisk::fileprovider
