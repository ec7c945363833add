// RowKey: keys made of an interned folder part and an inline or heap name
// give back their paths and order exactly as the paths' bytes do.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cache/row_key.h"
#include "cache/stored_row.h"

namespace {

// Paths that meet at every boundary a key has: no "/", the root, names of
// 15 and 16 bytes, bytes below and above "/", and the high byte.
const std::vector<std::string> kPaths = {
    "", "/", "//", "a", "/a", "/a/", "/a/b", "/a!", "/a!/b", "/a/b/c", "/a0", "/ab",
    "/a/123456789012345", "/a/1234567890123456", "/a/1234567890123456/x", "/a/\xff", "/\xff/a", "rel/x",
    "/long-folder-name-of-many-bytes/x",
};

TEST(RowKey, GivesBackItsPathAndOrdersAsTheBytes) {
    for (const std::string& a : kPaths) {
        const RowKey key(a);
        EXPECT_EQ(key.str(), a);
        EXPECT_EQ(key.size(), a.size()) << a;
        EXPECT_EQ(key.empty(), a.empty()) << a;
        EXPECT_EQ(key.name(), a.substr(a.rfind('/') == std::string::npos ? 0 : a.rfind('/') + 1)) << a;
        for (const std::string& b : kPaths) {
            SCOPED_TRACE("'" + a + "' against '" + b + "'");
            const int bytes = a.compare(b);
            const RowKey other(b);
            EXPECT_EQ(key.compare(other) < 0, bytes < 0);
            EXPECT_EQ(key.compare(other) == 0, bytes == 0);
            EXPECT_EQ(key.compare(std::string_view(b)) < 0, bytes < 0);
            EXPECT_EQ(key.compare(std::string_view(b)) == 0, bytes == 0);
            EXPECT_EQ(key.starts_with(b), a.starts_with(b));
            // A child of a folder looked up by its name compares as its path.
            if (const size_t slash = b.rfind('/'); slash != std::string::npos) {
                const RowKey::Folder folder(std::string_view(b).substr(0, slash));
                const int byName = key.compare(folder.child(std::string_view(b).substr(slash + 1)));
                EXPECT_EQ(byName < 0, bytes < 0);
                EXPECT_EQ(byName == 0, bytes == 0);
            }
        }
    }
}

// A path looked up by RowKey::Path compares as its bytes against every key,
// one probe serving many keys (as in one lookup) of its own folder and of
// others, whichever comes first.
TEST(RowKey, PathProbesCompareAsTheBytesAcrossKeys) {
    std::vector<RowKey> keys(kPaths.begin(), kPaths.end());
    std::vector<RowKey> backwards(kPaths.rbegin(), kPaths.rend());
    for (const std::string& b : kPaths) {
        for (const std::vector<RowKey>* order : {&keys, &backwards}) {
            const RowKey::Path probe(b);
            for (const RowKey& key : *order) {
                SCOPED_TRACE("'" + key.str() + "' against '" + b + "'");
                const int bytes = key.str().compare(b);
                EXPECT_EQ(key.compare(probe) < 0, bytes < 0);
                EXPECT_EQ(key.compare(probe) == 0, bytes == 0);
            }
        }
    }
}

// A map keyed by RowKey holds the same order and finds by string as one
// keyed by the path; its folder texts go with the last key that holds them.
TEST(RowKey, MapsLikePathKeysAndLetsTheirFoldersGo) {
    const size_t before = SharedTexts::held();
    {
        std::map<RowKey, int, RowKey::Less> keyed;
        std::map<std::string, int> plain;
        for (size_t i = 0; i < kPaths.size(); ++i) {
            keyed[kPaths[i]] = static_cast<int>(i);
            plain[kPaths[i]] = static_cast<int>(i);
        }
        std::vector<std::string> order;
        for (const auto& [key, value] : keyed) order.push_back(key);
        std::vector<std::string> expected;
        for (const auto& [path, value] : plain) expected.push_back(path);
        EXPECT_EQ(order, expected);
        for (const char* prefix : {"/a/", "/a", "/", ""}) {
            auto it = keyed.lower_bound(prefix);
            auto at = plain.lower_bound(prefix);
            ASSERT_NE(at, plain.end());
            EXPECT_EQ(it->first.str(), at->first) << prefix;
        }
        EXPECT_EQ(keyed.count(std::string("/a/1234567890123456")), 1u);
        EXPECT_EQ(keyed.count(std::string_view("/a/missing")), 0u);
        for (const std::string& path : kPaths) {
            auto it = keyed.find(RowKey::Path(path));
            ASSERT_NE(it, keyed.end()) << path;
            EXPECT_EQ(it->first.str(), path);
        }
        EXPECT_EQ(keyed.count(RowKey::Path("/a/missing")), 0u);
        EXPECT_EQ(keyed.lower_bound(RowKey::Path("/a/1234")), keyed.lower_bound(std::string("/a/1234")));

        // Copies and moves hold their own names.
        RowKey copy(kPaths[14]);
        RowKey moved(std::move(copy));
        copy = moved;
        EXPECT_TRUE(copy == moved);
        EXPECT_EQ(moved.str(), kPaths[14]);
        EXPECT_GT(SharedTexts::held(), before);
    }
    EXPECT_EQ(SharedTexts::held(), before);
}

} // namespace
