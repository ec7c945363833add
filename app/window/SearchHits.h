// The rows of the search results list (SearchResultsView): the Store's hits
// in the order the sort pop-up chose, without a copy of the hits. The
// order received shows them as they are; the size and date orders keep a
// permutation of them (4 bytes a hit). The list is a hosted control of type
// kSearchHitsControl whose coordinator is this table: a host draws only the
// rows in view, reading each from here (SearchHitsQt.cpp for the Qt host).
//
// A full sort of more than kSortOnMainQueue hits runs on a global queue over
// a copy of the keys; the rows keep the order they had until it lands. A
// page appended to a sorted list is sorted alone and merged in at once.
// Ties keep the order received. Main queue only, but for that sort.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/buckets/Bucket.h"
#include "platform/ui/observable.h"

namespace orbisk::app {

class Store;
enum class SearchOrder { received, size, date };

inline constexpr const char* kSearchHitsControl = "search-hits";

class SearchHitsTable;
// What each render hands the hosted list.
struct SearchHitsParameters {
    std::shared_ptr<SearchHitsTable> table;
    std::uint64_t serial = 0;
    std::optional<std::size_t> selectedRow;
};

class SearchHitsTable : public ui::ObservableObject, public std::enable_shared_from_this<SearchHitsTable> {
public:
    static constexpr std::size_t kSortOnMainQueue = 20'000;

    // Follows the store's hits in `wanted` order; called on each render.
    void follow(const std::shared_ptr<Store>& store, SearchOrder wanted);

    std::size_t rowCount() const { return shown_; }
    // The hit a row shows, or null (a row past the end, a list replaced since).
    const SearchResult* hit(std::size_t row) const;
    // The order the rows show now (a sort of many hits may still be running).
    SearchOrder shownOrder() const { return applied_; }

    // Bumped by every change of the rows; `appendedOnly` tells whether the
    // last change only added rows after the others.
    std::uint64_t serial() const { return serial_; }
    bool appendedOnly() const { return appendedOnly_; }

    // The chosen hit: its row now, none when none is chosen.
    std::optional<std::size_t> selectedRow() const;
    // A row chosen in the list: remembered by its hit, handed to onChoose.
    void choose(std::size_t row);
    std::function<void(const SearchResult&)> onChoose;

private:
    std::size_t hitIndex(std::size_t row) const { return applied_ == SearchOrder::received ? row : perm_[row]; }
    void sortAll(const std::vector<SearchResult>& items, SearchOrder wanted);
    void mergeFrom(const std::vector<SearchResult>& items, std::size_t from);
    void changed(bool appended);

    std::weak_ptr<Store> store_;
    std::uint64_t stamp_ = 0;        // of the store's list the rows are of
    SearchOrder applied_ = SearchOrder::received;
    std::vector<std::uint32_t> perm_;  // sorted orders: row -> hit
    std::size_t shown_ = 0;
    std::optional<SearchOrder> pending_;  // a sort running off the main queue
    std::uint64_t sortSerial_ = 0;
    std::uint64_t serial_ = 0;
    bool appendedOnly_ = false;
    std::optional<std::size_t> selectedHit_;
};

} // namespace orbisk::app
