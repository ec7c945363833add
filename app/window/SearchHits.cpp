// The search results list's rows (see SearchHits.h).
#include "app/window/SearchHits.h"

#include <algorithm>
#include <numeric>

#include "app/connections/Store.h"
#include "platform/dispatch/dispatch.h"

namespace orbisk::app {

namespace {

// A hit's sort key as one unsigned number, larger first: the size, or the
// time with its sign bit flipped (so earlier times compare smaller).
std::uint64_t keyOf(const SearchResult& r, SearchOrder order) {
    if (order == SearchOrder::size) return r.size;
    const auto ticks = static_cast<std::uint64_t>(r.mtime.time_since_epoch().count());
    // On 64 bits, -1 tick is 0xFFFF...FF and becomes 0x7FFF...FF, while 0 becomes 0x8000...00, so
    // a time before the epoch stays below a later one in an unsigned comparison.
    return ticks ^ (std::uint64_t{1} << 63);
}

struct Keyed {
    std::uint64_t key;
    std::uint32_t hit;
};
// Larger keys first, ties in the order received: the result of a stable sort.
bool before(const Keyed& a, const Keyed& b) { return a.key > b.key || (a.key == b.key && a.hit < b.hit); }

// `from` must not exceed items.size(), or the subtraction wraps. `hit` is the place in the whole
// list, not in the page: with `from` 100 the first entry says 100, so a merged permutation needs
// no shifting.
std::vector<Keyed> keyed(const std::vector<SearchResult>& items, std::size_t from, SearchOrder order) {
    std::vector<Keyed> out;
    out.reserve(items.size() - from);
    for (std::size_t i = from; i < items.size(); ++i) out.push_back({keyOf(items[i], order), static_cast<std::uint32_t>(i)});
    return out;
}

std::vector<std::uint32_t> sortedHits(std::vector<Keyed> keys) {
    std::sort(keys.begin(), keys.end(), before);
    std::vector<std::uint32_t> perm;
    perm.reserve(keys.size());
    for (const Keyed& k : keys) perm.push_back(k.hit);
    return perm;
}

} // namespace

void SearchHitsTable::changed(bool appended) {
    ++serial_;
    // The flag describes the last change alone, so a reader two or more serials behind must not
    // rely on it; HitsModel inserts rows only when it is exactly one behind.
    appendedOnly_ = appended;
}

void SearchHitsTable::follow(const std::shared_ptr<Store>& store, SearchOrder wanted) {
    store_ = store;
    if (!store) return;
    const auto& list = store->searchResultList();
    const auto& items = list.items();
    if (list.stamp() != stamp_) {  // another search: its rows from nothing
        stamp_ = list.stamp();
        applied_ = SearchOrder::received;
        perm_.clear();
        perm_.shrink_to_fit();
        pending_.reset();
        // A sort still running for the old list carries an earlier number and is dropped when it
        // lands.
        ++sortSerial_;
        shown_ = 0;
        selectedHit_.reset();
        // When hits are then shown in the order received, the growth found below raises the serial
        // again: the model sees a step of two and resets instead of inserting.
        changed(false);
    }
    if (wanted == SearchOrder::received) {
        pending_.reset();
        if (applied_ != SearchOrder::received) {
            applied_ = SearchOrder::received;
            perm_.clear();
            perm_.shrink_to_fit();
            shown_ = items.size();
            changed(false);
        }
    } else if (wanted == applied_) {
        if (pending_) {  // back to the order shown: the running sort is of no use
            pending_.reset();
            ++sortSerial_;
        }
    } else if (pending_ != wanted) {
        sortAll(items, wanted);
    }
    if (applied_ == SearchOrder::received) {
        if (items.size() != shown_) {
            const bool grew = items.size() > shown_;
            shown_ = items.size();
            changed(grew);
        }
    } else if (items.size() > perm_.size()) {
        // perm_ holds each hit below its size once, so the hits from there on are the new ones,
        // including those that came while a large sort ran.
        mergeFrom(items, perm_.size());
    }
}

void SearchHitsTable::sortAll(const std::vector<SearchResult>& items, SearchOrder wanted) {
    const std::uint64_t serial = ++sortSerial_;
    if (items.size() <= kSortOnMainQueue) {
        pending_.reset();
        perm_ = sortedHits(keyed(items, 0, wanted));
        applied_ = wanted;
        shown_ = perm_.size();
        changed(false);
        return;
    }
    // Many hits: the keys are copied here and sorted off the main queue; the
    // hits that arrive meanwhile are merged in once the sort lands.
    pending_ = wanted;
    std::weak_ptr<SearchHitsTable> weak = weak_from_this();
    // The capture computes the keys now, on the main queue, so the job never reads `items`, which
    // may change meanwhile.
    dispatch::global_queue(dispatch::Priority::default_)
        .async([weak, serial, wanted, keys = keyed(items, 0, wanted)]() mutable {
            auto perm = sortedHits(std::move(keys));
            dispatch::main_queue().async([weak, serial, wanted, perm = std::move(perm)]() mutable {
                auto self = weak.lock();
                if (!self || self->sortSerial_ != serial) return;  // another search or order since
                self->objectWillChange();
                self->pending_.reset();
                self->perm_ = std::move(perm);
                self->applied_ = wanted;
                // hitIndex() reads perm_ unchecked, so in a sorted order shown_ must not exceed
                // its size; hits that came since wait for the next follow() to merge them.
                self->shown_ = self->perm_.size();
                self->changed(false);
            });
        });
}

void SearchHitsTable::mergeFrom(const std::vector<SearchResult>& items, std::size_t from) {
    const std::vector<std::uint32_t> page = sortedHits(keyed(items, from, applied_));
    const std::size_t middle = perm_.size();
    perm_.insert(perm_.end(), page.begin(), page.end());
    const SearchOrder order = applied_;
    // With sizes 9, 4 shown as {0, 1} and a page of 7, 4, the sorted page is {2, 3} and the merge
    // gives {0, 2, 1, 3}. The iterators are taken after the insert, which may reallocate.
    std::inplace_merge(perm_.begin(), perm_.begin() + static_cast<std::ptrdiff_t>(middle), perm_.end(),
                       [&items, order](std::uint32_t a, std::uint32_t b) {
                           return before({keyOf(items[a], order), a}, {keyOf(items[b], order), b});
                       });
    shown_ = perm_.size();
    changed(false);
}

const SearchResult* SearchHitsTable::hit(std::size_t row) const {
    auto store = store_.lock();
    // The row is checked before hitIndex() uses it. The stamp differs between a new search and the
    // next follow(), while the rows still number the old list's hits.
    if (!store || row >= shown_ || store->searchResultList().stamp() != stamp_) return nullptr;
    const std::size_t at = hitIndex(row);
    const auto& items = store->searchResults();
    return at < items.size() ? &items[at] : nullptr;
}

std::optional<std::size_t> SearchHitsTable::selectedRow() const {
    if (!selectedHit_) return std::nullopt;
    if (applied_ == SearchOrder::received) {
        if (*selectedHit_ < shown_) return *selectedHit_;
        return std::nullopt;
    }
    auto found = std::find(perm_.begin(), perm_.end(), static_cast<std::uint32_t>(*selectedHit_));
    if (found == perm_.end()) return std::nullopt;
    return static_cast<std::size_t>(found - perm_.begin());
}

void SearchHitsTable::choose(std::size_t row) {
    const SearchResult* chosen = hit(row);
    if (!chosen) return;  // no selection: the last path stays
    // Kept as a hit, not a row: with perm_ {4, 0, 2}, row 0 stores 4, and selectedRow() finds it
    // again in another order.
    selectedHit_ = hitIndex(row);
    if (onChoose) onChoose(*chosen);
}

} // namespace orbisk::app
