// KnownPaths: a compact set of paths, each held as a 64-bit digest of its
// bytes in an open-addressed table (about 13 bytes a path). FilesDB uses it
// to remember which rows of LOCAL and REMOTE were written or listed in this
// run without holding the rows themselves. Two paths with the same digest
// count as one; at 64 bits that is not expected in any real folder tree.
// Not thread-safe: the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class KnownPaths {
public:
    // True when the path was not in the set.
    bool insert(std::string_view path);
    bool contains(std::string_view path) const;
    void erase(std::string_view path);
    void clear();
    size_t size() const { return count_; }

private:
    static uint64_t digest(std::string_view path);
    // The slot holding key, or the slot where it would go (the first free or
    // removed slot on its probe path); the table is never full.
    size_t find(uint64_t key, bool forInsert) const;
    void grow();

    std::vector<uint64_t> slots_; // 0: free; 1: removed; otherwise a digest
    size_t count_ = 0;            // digests held
    size_t used_ = 0;             // slots not free (digests and removed)
};
