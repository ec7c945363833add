// The containers of the host's name table: a folder's children as one
// listing gave them (Children) and the records of the inodes by number
// (InodeTable). Neither locks: Host::Impl::mutex guards both where the
// host keeps them.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse_lowlevel.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fileprovider/fileprovider.h"

namespace orbisk::fileprovider {

// A folder's children as one listing gave them: in the listing's order, and
// by name. The names sit one after another in one text and the index by
// name is their positions sorted by name, so a folder of many entries costs
// little more than its items and the bytes of their names.
class Children {
public:
    // Adds a child (before seal). False when the names would pass the 4 GiB
    // the index can point into.
    bool add(std::string_view name, ItemPtr item) {
        if (name.size() > std::numeric_limits<std::uint32_t>::max() - names_.size()) return false;
        names_.append(name);
        ends_.push_back(static_cast<std::uint32_t>(names_.size()));
        items_.push_back(std::move(item));
        return true;
    }
    // Ends the adding: repeated names are left out (the first stands) and
    // the index by name is made.
    void seal() {
        byName_.resize(items_.size());
        std::iota(byName_.begin(), byName_.end(), std::uint32_t{0});
        auto byNameThenPlace = [&](std::uint32_t a, std::uint32_t b) {
            const auto na = nameAt(a), nb = nameAt(b);
            return na != nb ? na < nb : a < b;
        };
        // Listings mostly come in byte order of their names: then the
        // positions are sorted already.
        if (!std::is_sorted(byName_.begin(), byName_.end(), byNameThenPlace))
            std::sort(byName_.begin(), byName_.end(), byNameThenPlace);
        std::vector<bool> repeated(items_.size(), false);
        bool any = false;
        for (std::size_t i = 1; i < byName_.size(); ++i)
            if (nameAt(byName_[i]) == nameAt(byName_[i - 1])) repeated[byName_[i]] = any = true;
        if (any) {
            Children kept;
            for (std::size_t i = 0; i < items_.size(); ++i)
                if (!repeated[i]) kept.add(nameAt(i), std::move(items_[i]));
            *this = std::move(kept);
            return seal();
        }
        names_.shrink_to_fit();
        ends_.shrink_to_fit();
        items_.shrink_to_fit();
    }

    std::size_t size() const { return items_.size(); }
    std::string_view nameAt(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(names_).substr(begin, ends_[i] - begin);
    }
    const ItemPtr& itemAt(std::size_t i) const { return items_[i]; }
    // The child named `name`, if any.
    ItemPtr find(std::string_view name) const {
        auto it = std::lower_bound(byName_.begin(), byName_.end(), name,
                                   [&](std::uint32_t i, std::string_view n) { return nameAt(i) < n; });
        if (it == byName_.end() || nameAt(*it) != name) return nullptr;
        return items_[*it];
    }

private:
    std::string names_;
    std::vector<std::uint32_t> ends_;  // where each name ends in `names_`
    std::vector<ItemPtr> items_;
    std::vector<std::uint32_t> byName_;  // positions, sorted by name
};

// The records of the inodes, by inode number. Inode numbers are handed out
// one after another, so records sit in pages of consecutive numbers: a record
// costs its own size and a listing's thousands of records a few pages, where
// a node-based map would add a block, a link and a bucket to each. A page goes
// when its last record does. Lookups give a slot (`first` the number,
// `second` the record) or null.
template <typename T>
class InodeTable {
public:
    struct Slot {
        fuse_ino_t first = 0;  // 0: the slot is free
        T second{};
    };
    using iterator = Slot*;

    iterator end() const { return nullptr; }
    std::size_t size() const { return count_; }

    iterator find(fuse_ino_t ino) const {
        auto page = pages_.find(ino / kPageSlots);
        if (page == pages_.end()) return nullptr;
        Slot& slot = page->second->slots[ino % kPageSlots];
        return slot.first == ino ? &slot : nullptr;
    }
    // The record of `ino`, which must be there.
    T& at(fuse_ino_t ino) const { return find(ino)->second; }
    // The record of `ino`, made (empty) when there is none.
    T& operator[](fuse_ino_t ino) {
        auto& page = pages_[ino / kPageSlots];
        if (!page) page = std::make_unique<Page>();
        Slot& slot = page->slots[ino % kPageSlots];
        if (slot.first != ino) {
            slot.first = ino;
            ++page->used;
            ++count_;
        }
        return slot.second;
    }
    // Makes room for records up to `ino` without growing the map of pages.
    void reserve(fuse_ino_t ino) { pages_.reserve(ino / kPageSlots + 1); }
    void erase(iterator slot) {
        const fuse_ino_t ino = slot->first;
        *slot = Slot{};
        --count_;
        auto page = pages_.find(ino / kPageSlots);
        if (--page->second->used == 0) pages_.erase(page);
    }

private:
    static constexpr fuse_ino_t kPageSlots = 256;
    struct Page {
        std::array<Slot, kPageSlots> slots{};
        std::size_t used = 0;
    };
    std::unordered_map<fuse_ino_t, std::unique_ptr<Page>> pages_;
    std::size_t count_ = 0;
};

} // namespace orbisk::fileprovider
