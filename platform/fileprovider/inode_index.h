// InodeIndex: the host's inodes by a hash of their items' identifiers, in an
// open-addressing table of inode numbers (see the class).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace orbisk::fileprovider {

// The inode of each item by a hash of its identifier: an open-addressing
// table of inode numbers (linear probing, each slot 8 bytes: the number and
// the top 24 bits of the hash), so an entry holds no copy of the identifier.
// An entry's home slot is taken from the top bits of its hash, so while the
// table has no more than 2^24 slots the bits kept in a slot tell its home:
// growing the table or moving entries up after an erasure needs no hash
// again. Past that size the caller says which hash an inode was entered
// under. The caller also says which inode matches.
class InodeIndex {
public:
    using HashOf = std::function<std::size_t(std::uint64_t)>;

    // An entered inode under `hash` that `matches`; 0 when none.
    template <typename Matches>
    std::uint64_t find(std::size_t hash, const Matches& matches) const {
        if (count_ == 0) return 0;
        for (std::size_t i = home(hash); slots_[i]; i = (i + 1) & mask())
            if (tagOf(slots_[i]) == tag(hash) && matches(inoOf(slots_[i]))) return inoOf(slots_[i]);
        return 0;
    }
    void insert(std::size_t hash, std::uint64_t ino, const HashOf& hashOf) {
        if ((count_ + 1) * 4 > slots_.size() * 3) resize(std::max<std::size_t>(16, slots_.size() * 2), hashOf);
        place(hash, ino);
        ++count_;
    }
    // Makes room for `count` entries in all, so that many inserts (a
    // listing's entries) grow the table at most once.
    void reserve(std::size_t count, const HashOf& hashOf) {
        std::size_t size = std::max<std::size_t>(16, slots_.size());
        while (count * 4 > size * 3) size *= 2;
        if (size != slots_.size()) resize(size, hashOf);
    }
    std::size_t size() const { return count_; }
    // Takes the entry of `ino` under `hash` out, if there is one.
    void erase(std::size_t hash, std::uint64_t ino, const HashOf& hashOf) {
        if (count_ == 0) return;
        std::size_t hole = home(hash);
        for (; slots_[hole] && inoOf(slots_[hole]) != ino; hole = (hole + 1) & mask()) {
        }
        if (!slots_[hole]) return;
        // The entries after it that could not sit in their own slot move up.
        for (std::size_t next = (hole + 1) & mask(); slots_[next]; next = (next + 1) & mask()) {
            const std::size_t home = homeOf(slots_[next], hashOf);
            const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (stays) continue;
            slots_[hole] = slots_[next];
            hole = next;
        }
        slots_[hole] = 0;
        --count_;
        if (slots_.size() > 64 && count_ * 8 < slots_.size()) resize(slots_.size() / 2, hashOf);
    }

private:
    // Inode numbers are counted up from 1 (0 marks a free slot) and stay far
    // below 2^40.
    static constexpr int kInoBits = 40;
    static constexpr int kTagBits = 64 - kInoBits;
    static constexpr std::uint64_t kInoMask = (std::uint64_t{1} << kInoBits) - 1;
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
    static std::uint64_t tag(std::size_t hash) { return static_cast<std::uint64_t>(hash) >> kInoBits; }
    static std::uint64_t tagOf(std::uint64_t slot) { return slot >> kInoBits; }
    static std::uint64_t inoOf(std::uint64_t slot) { return static_cast<std::uint64_t>(slot & kInoMask); }
    std::size_t mask() const { return slots_.size() - 1; }
    // The home slot of `hash`: its top `bits_` bits.
    std::size_t home(std::size_t hash) const { return bits_ == 0 ? 0 : hash >> (64 - bits_); }
    // The home slot of the entry in `slot`: from its tag while that holds
    // enough bits, else from its hash.
    std::size_t homeOf(std::uint64_t slot, const HashOf& hashOf) const {
        if (bits_ <= kTagBits) return static_cast<std::size_t>(tagOf(slot) >> (kTagBits - bits_));
        return home(hashOf(inoOf(slot)));
    }

    void place(std::size_t hash, std::uint64_t ino) { placeAt(home(hash), (tag(hash) << kInoBits) | (ino & kInoMask)); }
    void placeAt(std::size_t i, std::uint64_t slot) {
        while (slots_[i]) i = (i + 1) & mask();
        slots_[i] = slot;
    }
    void resize(std::size_t size, const HashOf& hashOf) {
        std::vector<std::uint64_t> old(size, 0);
        old.swap(slots_);
        bits_ = std::countr_zero(size);
        for (auto slot : old)
            if (slot) placeAt(homeOf(slot, hashOf), slot);
    }

    std::vector<std::uint64_t> slots_;  // 0: free; a power of two long
    int bits_ = 0;                      // log2 of the table's length
    std::size_t count_ = 0;
};

} // namespace orbisk::fileprovider
