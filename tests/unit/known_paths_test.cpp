// The compact path set: membership through growth, removal and reuse of
// removed slots.
#include <gtest/gtest.h>

#include <string>

#include "cache/known_paths.h"

namespace {

std::string path_of(int i) { return "/folder/item-" + std::to_string(i); }

TEST(KnownPaths, HoldsEveryPathThroughGrowthRemovalAndReinsertion) {
    KnownPaths set;
    EXPECT_FALSE(set.contains("/a"));
    set.erase("/a"); // nothing to remove
    constexpr int kCount = 20000;
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(set.insert(path_of(i))) << i;
    EXPECT_FALSE(set.insert(path_of(7)));
    EXPECT_EQ(set.size(), static_cast<size_t>(kCount));
    // Every other path goes; the rest stay findable past the removed slots.
    for (int i = 0; i < kCount; i += 2) set.erase(path_of(i));
    EXPECT_EQ(set.size(), static_cast<size_t>(kCount / 2));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(set.contains(path_of(i)), i % 2 == 1) << i;
    // Removed paths come back, and many rounds of removal and insertion
    // never fill the table.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < kCount; i += 2) ASSERT_TRUE(set.insert(path_of(i + round * kCount)));
        for (int i = 0; i < kCount; i += 2) set.erase(path_of(i + round * kCount));
    }
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(set.contains(path_of(i)), i % 2 == 1) << i;
    EXPECT_FALSE(set.contains(""));
    EXPECT_TRUE(set.insert(""));
    EXPECT_TRUE(set.contains(""));
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.contains(path_of(1)));
}

} // namespace
