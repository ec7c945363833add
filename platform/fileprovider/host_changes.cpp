// The host's change poller: its thread, the rounds of change enumeration over
// the folders in use, the comparison of each folder's children with
// the previous round, and the kernel notifications that follow.
//
// Locks: State::mutex guards the thread's stop and poke requests and every
// observer's results; it is a leaf (nothing else is taken while it is held)
// and is never held while the extension is called or the kernel notified.
// The host's lock is only taken inside the HeldItems calls, never with
// State::mutex held.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host_changes.h"

#include <fuse_lowlevel.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "platform/clock/clock.h"

namespace orbisk::fileprovider {

struct ChangePoller::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool stopping = false;
    bool poked = false;
    std::uint64_t rounds = 0;
};

namespace {

// What a round saw of one child.
struct Known {
    ItemIdentifier id;
    bool folder = false;
    std::optional<std::int64_t> size;
    std::optional<Date> modified;
};
using Children = std::map<std::string, Known>;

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
    void finishEnumeratingChanges(SyncAnchor, bool) override { finish(false); }
    void finishEnumeratingWithError(Error) override { finish(true); }

    bool finished = false;
    bool failed = false;
    bool listed = false;  // updates were reported: they are all the children
    std::vector<ItemPtr> updated;
    std::vector<ItemIdentifier> deleted;

private:
    void finish(bool error) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (finished) return;
            finished = true;
            failed = error;
        }
        state_->cv.notify_all();
    }
    std::shared_ptr<ChangePoller::State> state_;
};

Children childrenOf(const ItemIdentifier& folder, const std::vector<ItemPtr>& items) {
    Children out;
    for (const auto& item : items) {
        if (!item) continue;
        std::string name = item->filename();
        ItemIdentifier id = item->itemIdentifier();
        if (!isSafeName(name) || id.empty() || id == folder) continue;
        bool isFolder = item->contentType() == ContentType::directory;
        out.emplace(name, Known{id, isFolder, item->documentSize(), item->contentModificationDate()});
    }
    return out;
}

// Adds the notices for what differs between two rounds' children of the
// folder `folderIno`; true when anything does.
bool compare(const Children& before, const Children& now, std::uint64_t folderIno,
             const std::function<std::uint64_t(const ItemIdentifier&)>& inodeOf, std::vector<Notice>& notices) {
    bool changed = false;
    for (const auto& [name, k] : now) {
        auto o = before.find(name);
        if (o == before.end()) {
            notices.push_back({Notice::entry, folderIno, name});
            changed = true;
        } else if (o->second.id != k.id || o->second.folder != k.folder) {
            notices.push_back({Notice::entry, folderIno, name});
            notices.push_back({Notice::inode, inodeOf(o->second.id), {}});
            changed = true;
        } else if (!k.folder && (o->second.size != k.size || o->second.modified != k.modified)) {
            // A folder's date says nothing about its entries.
            notices.push_back({Notice::inode, inodeOf(k.id), {}});
            changed = true;
        }
    }
    for (const auto& [name, o] : before) {
        if (now.count(name)) continue;
        notices.push_back({Notice::entry, folderIno, name});
        notices.push_back({Notice::inode, inodeOf(o.id), {}});
        changed = true;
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
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping) return;
        state_->poked = true;
    }
    state_->cv.notify_all();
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
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(state_->mutex);
            c.wait_until(lock, state_->cv, c.now() + interval_, [&] { return state_->stopping || state_->poked; });
            if (state_->stopping) break;
            state_->poked = false;
        }
        round();
        std::lock_guard<std::mutex> lock(state_->mutex);
        ++state_->rounds;
    }
    for (auto& [id, folder] : records_->folders)
        if (folder.enumerator) folder.enumerator->invalidate();
    records_->folders.clear();
}

void ChangePoller::round() {
    auto stopping = [&] {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->stopping;
    };
    std::vector<HeldItems::Folder> all = held_.folders();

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
        if (stopping()) return;
        auto& record = records_->folders[folder.id];
        if (!record.enumerator) record.enumerator = extension_->enumerator(folder.id);
        if (!record.enumerator) continue;

        auto observer = std::make_shared<Observer>(state_);
        const auto asked = clock().now();
        record.enumerator->enumerateChanges(observer, SyncAnchor{});
        bool listed = false;
        std::vector<ItemPtr> updated;
        std::vector<ItemIdentifier> deleted;
        {
            Clock& c = clock();
            std::unique_lock<std::mutex> lock(state_->mutex);
            if (!c.wait_until(lock, state_->cv, c.now() + requestTimeout_,
                              [&] { return observer->finished || state_->stopping; }))
                continue;  // no answer in time: this folder waits for the next round
            if (state_->stopping) return;
            listed = observer->listed && !observer->failed;
            updated.swap(observer->updated);
            deleted.swap(observer->deleted);
        }
        const auto answered = clock().now();
        record.quietUntil = quietAfterListing(answered, answered - asked);

        std::vector<Notice> notices;
        if (listed) {
            Children now = childrenOf(folder.id, updated);
            if (record.children && compare(*record.children, now, folder.ino, inodeOf, notices)) {
                held_.forgetListing(folder.id);
                notices.push_back({Notice::attributes, folder.ino, {}});
            }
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
        notify(session_, notices);
    }
}

} // namespace orbisk::fileprovider
