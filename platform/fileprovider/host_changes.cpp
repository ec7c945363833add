// The host's change poller: its thread, the rounds of change enumeration over
// the folders in use, the comparison of each folder's children with
// the previous round, and the kernel notifications that follow.
//
// Locks: State::mutex guards the thread's stop and poke requests and every
// observer's results; it is a leaf (nothing else is taken while it is held)
// and is never held while the extension is called or the kernel notified.
// The host's lock is only taken inside the HeldItems calls, never with
// State::mutex held; the host calls folderInUse with its lock held (the
// host's lock, then State::mutex).
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host_changes.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"

namespace orbisk::fileprovider {

struct ChangePoller::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool stopping = false;
    bool poked = false;
    std::uint64_t pokes = 0;                 // every poke so far
    Clock::steady_time firstPoke, lastPoke;  // of the pokes not answered yet
    std::uint64_t listings = 0;              // every folderInUse so far
    bool resting = false;                    // the thread sleeps: no folder is in use
    bool slowed = false;                     // rounds are more than an interval apart
    Clock::steady_time lastListing;          // of the listings since the last round
    std::uint64_t rounds = 0;
};

namespace {

// What a round saw of a folder's children, sorted by name (of repeated
// names the first stands). The names and identifiers sit in one text and each
// child's numbers in a small record, so a folder of many entries costs little
// more than the bytes of its names and identifiers.
class Children {
public:
    struct Known {
        std::string_view name;
        std::string_view id;
        bool folder = false;
        std::optional<std::int64_t> size;
        std::optional<Date> modified;
    };

    // Adds a child (before seal); false when the texts would pass 4 GiB.
    bool add(std::string_view name, std::string_view id, bool folder, std::optional<std::int64_t> size,
             std::optional<Date> modified) {
        if (name.size() + id.size() > std::numeric_limits<std::uint32_t>::max() - texts_.size()) return false;
        Record r;
        r.at = static_cast<std::uint32_t>(texts_.size());
        r.nameLength = static_cast<std::uint32_t>(name.size());
        r.idLength = static_cast<std::uint32_t>(id.size());
        r.folder = folder;
        r.hasSize = size.has_value();
        r.hasModified = modified.has_value();
        r.size = size.value_or(0);
        r.modified = modified ? modified->time_since_epoch().count() : 0;
        texts_.append(name);
        texts_.append(id);
        records_.push_back(r);
        return true;
    }
    // Sorts by name; of repeated names the first added stays.
    void seal() {
        std::stable_sort(records_.begin(), records_.end(),
                         [&](const Record& a, const Record& b) { return nameOf(a) < nameOf(b); });
        records_.erase(std::unique(records_.begin(), records_.end(),
                                   [&](const Record& a, const Record& b) { return nameOf(a) == nameOf(b); }),
                       records_.end());
        records_.shrink_to_fit();
        texts_.shrink_to_fit();
    }

    std::size_t size() const { return records_.size(); }
    Known at(std::size_t i) const {
        const Record& r = records_[i];
        return Known{nameOf(r), std::string_view(texts_).substr(r.at + r.nameLength, r.idLength), r.folder,
                     r.hasSize ? std::optional<std::int64_t>(r.size) : std::nullopt,
                     r.hasModified ? std::optional<Date>(Date(Date::duration(r.modified))) : std::nullopt};
    }

private:
    struct Record {
        std::uint32_t at = 0;  // where the name begins in `texts_`; the identifier follows it
        std::uint32_t nameLength = 0;
        std::uint32_t idLength = 0;
        bool folder = false;
        bool hasSize = false;
        bool hasModified = false;
        std::int64_t size = 0;
        Date::rep modified = 0;
    };
    std::string_view nameOf(const Record& r) const { return std::string_view(texts_).substr(r.at, r.nameLength); }

    std::string texts_;
    std::vector<Record> records_;
};

// One kernel notification.
struct Notice {
    enum Kind { entry, inode, attributes } kind;
    std::uint64_t ino = 0;  // the inode, or the parent of an entry
    std::string name;
};

// Collects one change enumeration; every field is guarded by State::mutex.
class Observer final : public ChangeObserver {
public:
    explicit Observer(std::shared_ptr<ChangePoller::State> state) : state_(std::move(state)) {}
    void didUpdateItems(std::vector<ItemPtr> items) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        listed = true;
        for (auto& i : items) updated.push_back(std::move(i));
    }
    void didDeleteItems(std::vector<ItemIdentifier> identifiers) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (auto& i : identifiers) deleted.push_back(std::move(i));
    }
    void finishEnumeratingChanges(SyncAnchor, bool) override { finish(std::nullopt); }
    void finishEnumeratingWithError(Error e) override { finish(std::move(e)); }

    bool finished = false;
    bool failed = false;
    bool listed = false;  // updates were reported: they are all the children
    std::optional<Error> error;
    std::vector<ItemPtr> updated;
    std::vector<ItemIdentifier> deleted;

private:
    void finish(std::optional<Error> e) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (finished) return;
            finished = true;
            failed = e.has_value();
            error = std::move(e);
        }
        state_->cv.notify_all();
    }
    std::shared_ptr<ChangePoller::State> state_;
};

// The children an update reported; nothing when they are too many to hold.
std::optional<Children> childrenOf(const ItemIdentifier& folder, const std::vector<ItemPtr>& items) {
    Children out;
    for (const auto& item : items) {
        if (!item) continue;
        std::string name = item->filename();
        ItemIdentifier id = item->itemIdentifier();
        if (!isSafeName(name) || id.empty() || id == folder) continue;
        bool isFolder = item->contentType() == ContentType::directory;
        if (!out.add(name, id, isFolder, item->documentSize(), item->contentModificationDate())) return std::nullopt;
    }
    out.seal();
    return out;
}

// Adds the notices for what differs between two rounds' children of the
// folder `folderIno`; true when anything does. Both are sorted by name, so
// one walk over the two finds every difference.
bool compare(const Children& before, const Children& now, std::uint64_t folderIno,
             const std::function<std::uint64_t(const ItemIdentifier&)>& inodeOf,
             const std::function<bool(std::string_view)>& madeHere, std::vector<Notice>& notices) {
    bool changed = false;
    auto entry = [&](std::string_view name) {
        notices.push_back({Notice::entry, folderIno, std::string(name)});
        changed = true;
    };
    auto inode = [&](std::string_view id) {
        notices.push_back({Notice::inode, inodeOf(ItemIdentifier(id)), {}});
        changed = true;
    };
    std::size_t b = 0, n = 0;
    while (b < before.size() || n < now.size()) {
        if (n == now.size() || (b < before.size() && before.at(b).name < now.at(n).name)) {
            // A name gone.
            const auto o = before.at(b++);
            entry(o.name);
            inode(o.id);
            continue;
        }
        const auto k = now.at(n++);
        if (b == before.size() || k.name < before.at(b).name) {
            // A new name; one the host made itself (an untar's files) is
            // the kernel's already, and a notice would only make the kernel
            // wait on the folder's lock while the next file is created.
            if (madeHere && madeHere(k.name)) changed = true;
            else entry(k.name);
            continue;
        }
        const auto o = before.at(b++);
        if (o.id != k.id || o.folder != k.folder) {
            entry(k.name);
            inode(o.id);
        } else if (!k.folder && (o.size != k.size || o.modified != k.modified)) {
            // A folder's date says nothing about its entries.
            inode(k.id);
        }
    }
    return changed;
}

void notify(struct fuse_session* session, const std::vector<Notice>& notices) {
    for (const auto& n : notices) {
        if (n.ino == 0) continue;
        switch (n.kind) {
        case Notice::entry:
            fuse_lowlevel_notify_inval_entry(session, n.ino, n.name.c_str(), n.name.size());
            break;
        case Notice::inode:  // attributes and cached contents
            fuse_lowlevel_notify_inval_inode(session, n.ino, 0, 0);
            break;
        case Notice::attributes:
            fuse_lowlevel_notify_inval_inode(session, n.ino, -1, 0);
            break;
        }
    }
}

} // namespace

// Per folder in use: its enumerator, kept while the folder stays in use, and what
// the last round saw in it.
struct ChangePoller::Records {
    struct Folder {
        std::shared_ptr<Enumerator> enumerator;
        std::optional<Children> children;
        // Not asked again before then: its last change enumeration was costly.
        Clock::steady_time quietUntil{};
    };
    std::map<ItemIdentifier, Folder> folders;
    std::size_t turn = 0;
};

ChangePoller::ChangePoller(std::shared_ptr<ReplicatedExtension> extension, HeldItems held,
                           struct fuse_session* session, std::chrono::milliseconds interval,
                           std::chrono::milliseconds requestTimeout)
    : extension_(std::move(extension)),
      held_(std::move(held)),
      session_(session),
      interval_(interval),
      requestTimeout_(requestTimeout),
      state_(std::make_shared<State>()),
      records_(std::make_unique<Records>()) {}

ChangePoller::~ChangePoller() { stop(); }

void ChangePoller::start() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->started || state_->stopping) return;
        state_->started = true;
    }
    thread_ = std::thread([this] { run(); });
}

void ChangePoller::poke() {
    bool first;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping) return;
        const auto now = clock().now();
        first = !state_->poked;
        if (first) state_->firstPoke = now;
        state_->lastPoke = now;
        state_->poked = true;
        ++state_->pokes;
    }
    // Only the first poke of a burst brings the round forward; a later one
    // moves it back, which the thread sees when it wakes for the earlier
    // time (an untar's files then cost it no wake-up each).
    if (first) state_->cv.notify_all();
}

void ChangePoller::folderInUse() {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping) return;
        ++state_->listings;
        state_->lastListing = clock().now();
        wake = state_->resting || state_->slowed;
        state_->resting = false;
        state_->slowed = false;
    }
    // Only a resting thread, or one whose rounds came slower, is woken (the
    // next round then comes an interval after the listing); one on its
    // rounds every interval finds the folder in its next round anyway.
    if (wake) state_->cv.notify_all();
}

void ChangePoller::stop() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t ChangePoller::rounds() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->rounds;
}

void ChangePoller::run() {
    Clock& c = clock();
    // Rounds start an interval apart, counted from the start of the last one
    // (at once when a round took longer). The interval starts at interval_
    // and doubles after each round that found nothing, when no listing and
    // no local change came since the round before, up to kSlowestRounds
    // times interval_; anything else brings it back to interval_, and a
    // listing brings the next round to an interval after it at the latest.
    // A poke brings the next round forward to kPokeQuiet after the last of a
    // burst of local changes (an untar, a copy of a tree), but no later than
    // kPokeLatest after the first: one round follows the burst, rather than
    // a listing of every folder in use after each of its files.
    // A round that found no folder in use is followed by a rest without a
    // deadline, which a listing (folderInUse), a poke or stop() ends; after
    // a listing the rounds start again an interval later.
    auto step = interval_;
    auto next = c.now() + step;
    std::uint64_t listingsBefore = 0;  // a listing since the start counts for the first round
    for (;;) {
        bool poked;
        bool listedSince;
        {
            std::unique_lock<std::mutex> lock(state_->mutex);
            for (;;) {
                if (state_->stopping) break;
                auto due = next;
                if (state_->poked)
                    due = std::min(due, std::min(state_->lastPoke + kPokeQuiet, state_->firstPoke + kPokeLatest));
                if (state_->listings != listingsBefore) due = std::min(due, state_->lastListing + interval_);
                if (c.now() >= due) break;
                const std::uint64_t seen = state_->pokes, listed = state_->listings;
                c.wait_until(lock, state_->cv, due,
                             [&] { return state_->stopping || state_->pokes != seen || state_->listings != listed; });
            }
            if (state_->stopping) break;
            poked = state_->poked;
            state_->poked = false;
            listedSince = state_->listings != listingsBefore;
            // Counted before the round reads the folders in use: a listing
            // made after that read ends the rest that may follow.
            listingsBefore = state_->listings;
        }
        const auto started = c.now();
        const Round found = round();
        step = found.changed || poked || listedSince ? interval_ : std::min(2 * step, kSlowestRounds * interval_);
        next = started + step;
        std::unique_lock<std::mutex> lock(state_->mutex);
        ++state_->rounds;
        state_->slowed = step > interval_ && state_->listings == listingsBefore;
        if (found.inUse) continue;
        state_->resting = true;
        const std::uint64_t pokesBefore = state_->pokes;
        auto woken = [&] {
            return state_->stopping || state_->pokes != pokesBefore || state_->listings != listingsBefore;
        };
        while (!woken()) c.wait_until(lock, state_->cv, Clock::steady_time::max(), woken);
        state_->resting = false;
        if (state_->listings != listingsBefore) {
            step = interval_;
            next = c.now() + step;
        }
    }
    for (auto& [id, folder] : records_->folders)
        if (folder.enumerator) folder.enumerator->invalidate();
    records_->folders.clear();
}

ChangePoller::Round ChangePoller::round() {
    auto stopping = [&] {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->stopping;
    };
    std::vector<HeldItems::Folder> all = held_.folders();
    Round found;
    found.inUse = !all.empty();

    // Folders no longer in use are forgotten with their enumerators.
    std::set<ItemIdentifier> heldIds;
    for (const auto& f : all) heldIds.insert(f.id);
    for (auto it = records_->folders.begin(); it != records_->folders.end();) {
        if (heldIds.count(it->first)) {
            ++it;
            continue;
        }
        if (it->second.enumerator) it->second.enumerator->invalidate();
        it = records_->folders.erase(it);
    }

    // The folders whose last listing was costly wait their turn.
    const auto now = clock().now();
    std::erase_if(all, [&](const HeldItems::Folder& f) {
        auto r = records_->folders.find(f.id);
        return now < std::max(f.quietUntil, r == records_->folders.end() ? Clock::steady_time{} : r->second.quietUntil);
    });

    // At most kMaxFoldersPerRound folders, taking turns.
    std::vector<HeldItems::Folder> chosen = all;
    if (all.size() > kMaxFoldersPerRound) {
        chosen.clear();
        for (std::size_t i = 0; i < kMaxFoldersPerRound; ++i)
            chosen.push_back(all[(records_->turn + i) % all.size()]);
        records_->turn = (records_->turn + kMaxFoldersPerRound) % all.size();
    }

    std::function<std::uint64_t(const ItemIdentifier&)> inodeOf = [&](const ItemIdentifier& id) -> std::uint64_t {
        auto place = held_.placeOf(id);
        return place ? place->ino : 0;
    };

    for (const auto& folder : chosen) {
        if (stopping()) return found;
        auto& record = records_->folders[folder.id];
        if (!record.enumerator) record.enumerator = extension_->enumerator(folder.id);
        if (!record.enumerator) continue;

        auto observer = std::make_shared<Observer>(state_);
        const auto asked = clock().now();
        record.enumerator->enumerateChanges(observer, SyncAnchor{});
        bool listed = false;
        std::optional<Error> error;
        std::vector<ItemPtr> updated;
        std::vector<ItemIdentifier> deleted;
        {
            Clock& c = clock();
            std::unique_lock<std::mutex> lock(state_->mutex);
            if (!c.wait_until(lock, state_->cv, c.now() + requestTimeout_,
                              [&] { return observer->finished || state_->stopping; }))
                continue;  // no answer in time: this folder waits for the next round
            if (state_->stopping) return found;
            listed = observer->listed && !observer->failed;
            error.swap(observer->error);
            updated.swap(observer->updated);
            deleted.swap(observer->deleted);
        }
        if (error && held_.failedWith) held_.failedWith(*error);
        const auto answered = clock().now();
        record.quietUntil = quietAfterListing(answered, answered - asked);

        std::vector<Notice> notices;
        if (listed) {
            auto now = childrenOf(folder.id, updated);
            std::function<bool(std::string_view)> madeHere;
            if (held_.madeHere)
                madeHere = [&](std::string_view name) { return held_.madeHere(folder.id, std::string(name)); };
            if (now && record.children && compare(*record.children, *now, folder.ino, inodeOf, madeHere, notices)) {
                if (!held_.snapshotAgrees || !held_.snapshotAgrees(folder.id, updated)) held_.forgetListing(folder.id);
                notices.push_back({Notice::attributes, folder.ino, {}});
            }
            std::vector<ItemPtr>().swap(updated);  // only what `now` holds is kept
            record.children = std::move(now);
        }
        for (const auto& id : deleted) {
            auto place = held_.placeOf(id);
            if (!place) continue;
            held_.forgetListing(place->parent);
            notices.push_back({Notice::entry, place->parentIno, place->name});
            notices.push_back({Notice::inode, place->ino, {}});
        }

        // No lock is held here: a notification may wait for a request handler.
        if (!notices.empty()) found.changed = true;
        notify(session_, notices);
    }
    return found;
}

} // namespace orbisk::fileprovider
