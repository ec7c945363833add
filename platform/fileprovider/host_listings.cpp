// The listings of folders: every child of a folder from the extension, the
// snapshot that answers lookups while it lasts (and its patches after a
// local change), the lookups that share one listing once it ran out, and
// what the change poller reads of the folders in use. Takes Impl::mutex,
// and a refresh's own (a Pending) with nothing else held.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host_internal.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orbisk::fileprovider {

using namespace std::chrono_literals;

namespace {

// A folder with more pages than this is refused rather than listed for ever.
constexpr int kMaxPages = 1'000'000;
// How long after its last listing a folder is watched for changes at least.
constexpr std::chrono::seconds kFolderInUse{60};

} // namespace

// The folder's snapshot (and any refresh under way) no longer answers
// lookups: they list the folder again.
void Host::Impl::dropListingLocked(const ItemIdentifier& folder) {
    listings.erase(folder);
    refreshing.erase(folder);
    ++dropped[folder];
}

void Host::Impl::forgetListing(const ItemIdentifier& folder) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        dropListingLocked(folder);
    }
    // Every local change ends here: look for changes elsewhere soon.
    if (changes) changes->poke();
}

// A change made here goes into the folder's snapshot at once (`item` at
// `name`, or no item there), rather than dropping the snapshot: the next
// lookup in the folder (the next file of an untar) needs no new listing.
// A listing already on its way may not show the change and leaves no
// snapshot behind.
void Host::Impl::patchListingLocked(const ItemIdentifier& folder, std::string_view name, const ItemPtr& item) {
    auto it = listings.find(folder);
    if (it == listings.end() || !isFresh(it->second, clock().now()) ||
        it->second.byName->size() > kPatchedListingMax) {
        dropListingLocked(folder);
        return;
    }
    refreshing.erase(folder);
    ++dropped[folder];
    const Names& old = *it->second.byName;
    auto patched = std::make_shared<Names>();
    for (std::size_t i = 0; i < old.size(); ++i)
        if (old.nameAt(i) != name) patched->add(old.nameAt(i), old.itemAt(i));
    if (item) patched->add(name, item);
    patched->seal();
    it->second.byName = std::move(patched);
}

void Host::Impl::patchListing(const ItemIdentifier& folder, std::string_view name, const ItemPtr& item) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        patchListingLocked(folder, name, item);
    }
    if (changes) changes->poke();
}

// The item of `ino` in its parent's snapshot; `fresh` tells whether that
// snapshot is fresh (and so whether a null answer means "not there").
ItemPtr Host::Impl::parentSnapshotItemLocked(fuse_ino_t ino, bool& fresh) {
    fresh = false;
    auto node = nodes.find(ino);
    if (node == nodes.end() || !node->second.named || !node->second.parent) return nullptr;
    auto it = listings.find(*node->second.parent);
    if (it == listings.end() || !isFresh(it->second, clock().now())) return nullptr;
    fresh = true;
    ItemPtr item = it->second.byName->find(node->second.name());
    return item && item->itemIdentifier() == node->second.id() ? item : nullptr;
}

// The item of `ino` as its folder's snapshot shows it, while that
// snapshot is fresh and names the same item there: what a lookup in the
// folder would hand the kernel now, without a call into the extension
// (the attributes, opens and time changes of an untar's files).
//
// Once that snapshot ran out, a folder whose own listing is fresh answers
// with the item it had as that listing began, unless its parent's snapshot
// was dropped or changed since: the folder was there as the store listed
// it. A listing that outlasts the cache time would otherwise have the
// folder's attributes (which the kernel asks for again meanwhile) wait
// behind what the extension does after answering it.
ItemPtr Host::Impl::snapshotItem(fuse_ino_t ino) {
    std::lock_guard<std::mutex> lock(mutex);
    return snapshotItemLocked(ino);
}

ItemPtr Host::Impl::snapshotItemLocked(fuse_ino_t ino) {
    bool parentFresh = false;
    if (ItemPtr item = parentSnapshotItemLocked(ino, parentFresh); item || parentFresh) return item;
    auto node = nodes.find(ino);
    if (node == nodes.end()) return nullptr;
    const auto now = clock().now();
    auto own = listings.find(ItemIdentifier(node->second.id()));
    if (own == listings.end() || !isFresh(own->second, now) || !own->second.self) return nullptr;
    if (dropsOfLocked(own->second.parent) != own->second.parentDrops) return nullptr;
    return own->second.self;
}

// Every child of a folder, all pages, with unsafe, repeated and
// self-referring entries left out; `raw` counts what the extension gave.
//
// A listing has no time limit: however slow the store, the folder is
// listed once the extension has it. The wait ends early only when the
// kernel's request is interrupted (the program was signalled: EINTR) or
// the host is unmounted (EIO).
//
// With a cache time, the children are kept as the folder's snapshot:
// for that time, or for three times as long as the listing took when that
// was longer, unless a request finds the engine unreachable meanwhile.
Outcome<std::shared_ptr<const Host::Impl::Names>> Host::Impl::listChildren(const ItemIdentifier& folder,
                                                                           std::size_t* raw, fuse_req_t req) {
    struct Observer final : EnumerationObserver {
        struct Result {
            std::vector<ItemPtr> items;
            std::optional<Page> next;
            std::optional<Error> error;
        };
        std::shared_ptr<Pending<Result>> pending = std::make_shared<Pending<Result>>();
        std::vector<ItemPtr> collected;  // guarded by pending->mutex
        void didEnumerateItems(std::vector<ItemPtr> items) override {
            std::lock_guard<std::mutex> lock(pending->mutex);
            if (pending->done) return;
            for (auto& i : items) collected.push_back(std::move(i));
        }
        void finishEnumerating(std::optional<Page> next) override {
            std::vector<ItemPtr> items;
            {
                std::lock_guard<std::mutex> lock(pending->mutex);
                items.swap(collected);
            }
            pending->complete(Result{std::move(items), std::move(next), std::nullopt});
        }
        void finishEnumeratingWithError(Error error) override {
            pending->complete(Result{{}, std::nullopt, std::move(error)});
        }
        std::optional<std::int64_t> suggestedPageSize() const override { return 200; }
    };

    const auto began = clock().now();
    const std::uint64_t unreachableAt = unreachable->load();
    std::uint64_t drops;
    // The folder's own item as its parent's snapshot shows it now.
    Snapshot own;
    {
        std::lock_guard<std::mutex> lock(mutex);
        drops = dropsOfLocked(folder);
        const fuse_ino_t ino = inoOfLocked(folder);
        bool fresh = false;
        if ((own.self = parentSnapshotItemLocked(ino, fresh))) {
            own.parent = *nodes.at(ino).parent;
            own.parentDrops = dropsOfLocked(own.parent);
        }
    }
    auto enumerator = ext->enumerator(folder);
    if (!enumerator) return {{}, EIO};
    std::vector<ItemPtr> all;
    Page page = Page::initialPageSortedByName();
    std::set<std::string> seen_pages;
    int err = 0;
    for (int n = 0;; ++n) {
        if (n >= kMaxPages) {
            err = EIO;
            break;
        }
        auto observer = std::make_shared<Observer>();
        auto pending = observer->pending;
        enumerator->enumerateItems(observer, page);
        if (!await(*pending, nullptr, std::nullopt, [&] { return abandonWait(req); })) {
            err = stopping ? EIO : EINTR;
            break;
        }
        std::lock_guard<std::mutex> lock(pending->mutex);
        if (pending->value.error) {
            err = errnoOf(*pending->value.error);
            break;
        }
        for (auto& i : pending->value.items) all.push_back(i);
        if (!pending->value.next) break;
        // A token that comes round again would list the folder for ever.
        if (!seen_pages.insert(pending->value.next->data).second) {
            err = EIO;
            break;
        }
        page = *pending->value.next;
    }
    enumerator->invalidate();
    if (err) return {{}, err};
    if (raw) *raw = all.size();
    // Repeated names are left out (the first stands).
    auto names = std::make_shared<Names>();
    for (auto& item : all) {
        if (!item) continue;
        std::string name = item->filename();
        ItemIdentifier id = item->itemIdentifier();
        if (!isSafeName(name)) continue;
        if (id.empty() || id == folder || id == kRootContainerItemIdentifier ||
            id == kTrashContainerItemIdentifier || id == kWorkingSetContainerItemIdentifier)
            continue;
        if (!names->add(name, std::move(item))) return {{}, EIO};  // a folder too large to hold
    }
    std::vector<ItemPtr>().swap(all);
    names->seal();
    const auto now = clock().now();
    const auto took = now - began;
    std::lock_guard<std::mutex> lock(mutex);
    // A listing read with attributes names each child: the index and the
    // node table grow once for all of them rather than step by step. A
    // folder whose first child has a node already was named before (its
    // children most likely have theirs): no room is set aside for it.
    if (names->size() > 0 && !inoOfLocked(names->itemAt(0)->itemIdentifier())) {
        by_id.reserve(by_id.size() + names->size(), hashOfIno);
        nodes.reserve(next_ino + names->size());
    }
    last_listed[folder] = Listed{now, took};
    if (changes) changes->folderInUse();
    dropExpiredListingsLocked();
    if (opt.cacheSeconds > 0) {
        Clock::steady_time::duration lifetime = std::chrono::duration_cast<Clock::steady_time::duration>(
            std::chrono::duration<double>(opt.cacheSeconds));
        // A folder that took long to list answers from its snapshot for
        // a few times that long: a program going through its entries (`ls
        // -l` of a million takes several times the listing) or listing it
        // again meanwhile does not have it listed anew. Changes made
        // elsewhere drop the snapshot when the change poller finds them.
        lifetime = std::max(lifetime, 3 * took);
        if (dropsOfLocked(folder) == drops) {
            own.taken = now;
            own.lifetime = lifetime;
            own.unreachableAt = unreachableAt;
            own.byName = names;
            listings[folder] = std::move(own);
        }
    }
    return {std::move(names), 0};
}

// The children of a folder a program reads: its snapshot while it
// lasts, else a listing.
Outcome<std::shared_ptr<const Host::Impl::Names>> Host::Impl::childrenToRead(const ItemIdentifier& folder,
                                                                             fuse_req_t req) {
    std::shared_ptr<const Names> names;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = listings.find(folder);
        if (it != listings.end() && isFresh(it->second, clock().now())) names = it->second.byName;
    }
    if (!names) {
        auto listed = listChildren(folder, nullptr, req);
        if (!listed.ok()) return listed;
        names = std::move(listed.value);
    }
    return {withLocal(folder, std::move(names)), 0};
}

// Snapshots whose time ran out answer no lookup any more: they go, and
// the items they hold with them.
void Host::Impl::dropExpiredListingsLocked() {
    const auto now = clock().now();
    std::erase_if(listings, [&](const auto& entry) { return !isFresh(entry.second, now); });
}

Outcome<ItemPtr> Host::Impl::childIn(const Names& names, const std::string& name) {
    auto found = names.find(name);
    if (!found) return {nullptr, ENOENT};
    return {std::move(found), 0};
}

// A child by name: from the folder's snapshot while it lasts, else from
// a listing. Lookups that find the snapshot run out share one listing:
// the first lists the folder, the others wait for its answer (each as
// long as its own request lasts), so a folder is listed once per expiry
// however many of its entries the kernel looks up meanwhile.
Outcome<ItemPtr> Host::Impl::findChild(const ItemIdentifier& folder, const std::string& name, fuse_req_t req) {
    if (!isSafeName(name)) return {nullptr, ENOENT};
    if (auto local = localAt(folder, name)) return {local->first, 0};
    if (opt.cacheSeconds <= 0) {
        auto listed = listChildren(folder, nullptr, req);
        if (!listed.ok()) return {nullptr, listed.err};
        return childIn(*listed.value, name);
    }
    for (;;) {
        std::shared_ptr<Refresh> refresh;
        bool lead = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = listings.find(folder);
            if (it != listings.end() && isFresh(it->second, clock().now())) return childIn(*it->second.byName, name);
            auto& slot = refreshing[folder];
            if (!slot) {
                slot = std::make_shared<Refresh>();
                lead = true;
            }
            refresh = slot;
        }
        if (lead) return leadRefresh(folder, name, refresh, req);
        if (!await(*refresh, nullptr, std::nullopt, [&] { return abandonWait(req); }))
            return {nullptr, stopping ? EIO : EINTR};
        std::shared_ptr<const Names> names;
        {
            std::lock_guard<std::mutex> lock(refresh->mutex);
            names = refresh->value;
        }
        if (names) return childIn(*names, name);
        // The listing failed (its own request may have been interrupted):
        // this lookup lists the folder itself.
    }
}

// Lists `folder` for the lookups waiting on `refresh` and answers `name`.
Outcome<ItemPtr> Host::Impl::leadRefresh(const ItemIdentifier& folder, const std::string& name,
                                         const std::shared_ptr<Refresh>& refresh, fuse_req_t req) {
    auto listed = listChildren(folder, nullptr, req);
    std::shared_ptr<const Names> names = listed.ok() ? listed.value : nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = refreshing.find(folder);
        if (it != refreshing.end() && it->second == refresh) refreshing.erase(it);
    }
    refresh->complete(names);
    if (!names) return {nullptr, listed.err};
    return childIn(*names, name);
}

// What the change poller reads of the node table.
HeldItems Host::Impl::heldItems() {
    HeldItems held;
    // A folder is in use while the kernel may hold entries from its last
    // listing, and while the extension may answer from its caches.
    const auto window = std::max<std::chrono::duration<double>>(kFolderInUse, 2 * opt.cacheSeconds * 1s);
    held.folders = [this, window] {
        auto now = clock().now();
        std::lock_guard<std::mutex> lock(mutex);
        dropExpiredListingsLocked();
        std::vector<HeldItems::Folder> out;
        for (auto it = last_listed.begin(); it != last_listed.end();) {
            if (now - it->second.at > window) {
                it = last_listed.erase(it);
                continue;
            }
            if (auto ino = inoOfLocked(it->first))
                out.push_back({it->first, ino, quietAfterListing(it->second.at, it->second.took)});
            ++it;
        }
        return out;
    };
    held.placeOf = [this](const ItemIdentifier& id) -> std::optional<HeldItems::Place> {
        std::lock_guard<std::mutex> lock(mutex);
        HeldItems::Place place;
        place.ino = inoOfLocked(id);
        if (!place.ino) return std::nullopt;
        const auto& seen = nodes.at(place.ino);
        if (seen.parent) {
            place.parent = *seen.parent;
            place.name = seen.name();
            place.parentIno = inoOfLocked(place.parent);
        }
        return place;
    };
    held.forgetListing = [this](const ItemIdentifier& folder) {
        std::lock_guard<std::mutex> lock(mutex);
        dropListingLocked(folder);
    };
    held.snapshotAgrees = [this](const ItemIdentifier& folder, const std::vector<ItemPtr>& items) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = listings.find(folder);
        if (it == listings.end() || !isFresh(it->second, clock().now())) return false;
        const Names& names = *it->second.byName;
        std::size_t shown = 0;
        for (const auto& item : items) {
            if (!item || !isSafeName(item->filename())) continue;
            // A local file whose store is under way: the item is what
            // its store made, which the snapshot takes once it is settled.
            if (local_by_place.count({folder, item->filename()})) continue;
            ++shown;
            auto held = names.find(item->filename());
            if (!held || held->itemIdentifier() != item->itemIdentifier() ||
                held->documentSize() != item->documentSize() || isFolder(*held) != isFolder(*item))
                return false;
        }
        return shown == names.size();
    };
    held.madeHere = [this](const ItemIdentifier& folder, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        return local_by_place.count({folder, name}) > 0 || made_here.count({folder, name}) > 0;
    };
    held.failedWith = [unreachable = unreachable](const Error& error) { noteUnreachable(*unreachable, error); };
    return held;
}

} // namespace orbisk::fileprovider
