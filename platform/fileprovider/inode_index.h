// InodeIndex: the host's inodes by a hash of their items' identifiers, in an
// open-addressing table of inode numbers (see the class).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace orbisk::fileprovider {

// The inode of each item by a hash of its identifier: an open-addressing
// table of inode numbers (linear probing, each slot 8 bytes: the number and
// 16 bits of the hash), so an entry holds no copy of the identifier. The
// caller says which inode matches and, for moving entries, which hash an
// inode was entered under.
class InodeIndex {
public:
    using HashOf = std::function<std::size_t(std::uint64_t)>;

    // An entered inode under `hash` that `matches`; 0 when none.
    template <typename Matches>
    std::uint64_t find(std::size_t hash, const Matches& matches) const {
        if (count_ == 0) return 0;
        for (std::size_t i = hash & mask(); slots_[i]; i = (i + 1) & mask())
            if (tagOf(slots_[i]) == tag(hash) && matches(inoOf(slots_[i]))) return inoOf(slots_[i]);
        return 0;
    }
    void insert(std::size_t hash, std::uint64_t ino, const HashOf& hashOf) {
        if ((count_ + 1) * 4 > slots_.size() * 3) resize(std::max<std::size_t>(16, slots_.size() * 2), hashOf);
        place(hash, ino);
        ++count_;
    }
    // Takes the entry of `ino` under `hash` out, if there is one.
    void erase(std::size_t hash, std::uint64_t ino, const HashOf& hashOf) {
        if (count_ == 0) return;
        std::size_t hole = hash & mask();
        for (; slots_[hole] && inoOf(slots_[hole]) != ino; hole = (hole + 1) & mask()) {
        }
        if (!slots_[hole]) return;
        // The entries after it that could not sit in their own slot move up.
        for (std::size_t next = (hole + 1) & mask(); slots_[next]; next = (next + 1) & mask()) {
            const std::size_t home = hashOf(inoOf(slots_[next])) & mask();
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
    // below 2^48.
    static constexpr int kInoBits = 48;
    static constexpr std::uint64_t kInoMask = (std::uint64_t{1} << kInoBits) - 1;
    static std::uint64_t tag(std::size_t hash) { return static_cast<std::uint64_t>(hash) >> kInoBits; }
    static std::uint64_t tagOf(std::uint64_t slot) { return slot >> kInoBits; }
    static std::uint64_t inoOf(std::uint64_t slot) { return static_cast<std::uint64_t>(slot & kInoMask); }
    std::size_t mask() const { return slots_.size() - 1; }

    void place(std::size_t hash, std::uint64_t ino) {
        std::size_t i = hash & mask();
        while (slots_[i]) i = (i + 1) & mask();
        slots_[i] = (tag(hash) << kInoBits) | (static_cast<std::uint64_t>(ino) & kInoMask);
    }
    void resize(std::size_t size, const HashOf& hashOf) {
        std::vector<std::uint64_t> old(size, 0);
        old.swap(slots_);
        for (auto slot : old)
            if (slot) place(hashOf(inoOf(slot)), inoOf(slot));
    }

    std::vector<std::uint64_t> slots_;  // 0: free; a power of two long
    std::size_t count_ = 0;
};

} // namespace orbisk::fileprovider
