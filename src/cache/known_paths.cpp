// KnownPaths: path digests in an open-addressed table with linear probing.
#include "cache/known_paths.h"

#include <algorithm>

namespace {

constexpr uint64_t kFree = 0;
constexpr uint64_t kRemoved = 1;

// Spreads a digest's bits over the whole word (the finaliser of splitmix64).
uint64_t spread(uint64_t value) {
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    value ^= value >> 31;
    return value;
}

} // namespace

uint64_t KnownPaths::digest(std::string_view path) {
    // FNV-1a over the bytes, then spread; the two marker values move up.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : path) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    hash = spread(hash ^ path.size());
    return hash <= kRemoved ? hash + 2 : hash;
}

size_t KnownPaths::find(uint64_t key, bool forInsert) const {
    const size_t slots = slots_.size();
    size_t at = static_cast<size_t>(key % slots);
    size_t reuse = slots_.size(); // the first removed slot seen
    for (;;) {
        const uint64_t slot = slots_[at];
        if (slot == key) return at;
        if (slot == kFree) return forInsert && reuse != slots_.size() ? reuse : at;
        if (slot == kRemoved && reuse == slots_.size()) reuse = at;
        if (++at == slots) at = 0;
    }
}

bool KnownPaths::insert(std::string_view path) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    const uint64_t key = digest(path);
    const size_t at = find(key, true);
    if (slots_[at] == key) return false;
    if (slots_[at] == kFree) ++used_;
    slots_[at] = key;
    ++count_;
    return true;
}

bool KnownPaths::contains(std::string_view path) const {
    if (count_ == 0) return false;
    const uint64_t key = digest(path);
    return slots_[find(key, false)] == key;
}

void KnownPaths::erase(std::string_view path) {
    if (count_ == 0) return;
    const uint64_t key = digest(path);
    const size_t at = find(key, false);
    if (slots_[at] != key) return;
    slots_[at] = kRemoved;
    --count_;
}

void KnownPaths::clear() {
    std::vector<uint64_t>().swap(slots_);
    count_ = 0;
    used_ = 0;
}

void KnownPaths::grow() {
    // Twice as many slots as digests held (removed slots are dropped on the
    // way): the table is between half and three quarters full. Any size
    // will do, as a digest's slot is taken modulo the size.
    const size_t size = std::max<size_t>(16, (count_ + 1) * 2);
    std::vector<uint64_t> old;
    old.swap(slots_);
    slots_.assign(size, kFree);
    used_ = count_;
    for (uint64_t key : old) {
        if (key > kRemoved) slots_[find(key, true)] = key;
    }
}
