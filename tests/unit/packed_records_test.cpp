// Records packed for holding a listing: every field comes back as it went
// in, over several pages and in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cache/packed_records.h"
#include "support/record_checks.h"

namespace {

// Values sit at the ends of what their fields hold: INT32_MIN and INT32_MAX times, an INT64_MAX
// size, an INT64_MIN dirty, and a cached_size above the signed 32-bit limit of 2,147,483,647. A
// field that is narrowed or loses its sign in packing comes back different.
RepoObject full_record(int i) {
    RepoObject r;
    r.name = "name-" + std::to_string(i);
    r.id = std::string(300, 'i'); // a length of two bytes
    r.parent_id = "parent";
    r.download_url = "https://example.invalid/" + std::to_string(i);
    r.etag = "etag";
    r.mtime = INT32_MIN;
    r.atime = INT32_MAX;
    r.size = INT64_MAX;
    r.isdir = 1;
    r.symlink = -1;
    r.deleted = 1;
    r.sync_state = 4;
    r.offline_state = 2;
    r.permissions = 0755;
    r.operation = "write";
    r.src_parent_id = "src-parent";
    r.src_path = "/src/path";
    r.dirty = INT64_MIN;
    r.last_poll = -2;
    r.cache_file = "cache-file";
    r.cached_size = 4'000'000'000LL;
    r.in_store = 1;
    r.path = "/p/" + std::to_string(i);
    return r;
}

// Sets two fields and leaves the rest at their defaults, which must survive packing too. With i =
// -3 the size is negative.
RepoObject sparse_record(int i) {
    RepoObject r;
    r.name = std::to_string(i);
    r.size = i;
    return r;
}


TEST(PackedRecords, EveryFieldComesBackInOrderOverPages) {
    // Three records, none, then two: five are expected, and the empty page must neither add a
    // record nor upset the order.
    std::vector<std::vector<RepoObject>> pages = {
        {full_record(0), sparse_record(1), RepoObject()},
        {},
        {sparse_record(-3), full_record(4)},
    };
    PackedRecords held;
    std::vector<RepoObject> expected;
    for (const auto& page : pages) {
        held.add(page);
        expected.insert(expected.end(), page.begin(), page.end());
    }
    EXPECT_EQ(held.size(), expected.size());

    std::vector<RepoObject> got;
    held.drain([&](RepoObject& r) { got.push_back(r); });
    // Fatal on a mismatch, because the loop below indexes expected by got's size.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        orbisk_test::expect_same_record(got[i], expected[i]);
    }
    EXPECT_TRUE(held.empty());
    // A drained holder must hand out nothing the second time.
    size_t more = 0;
    held.drain([&](RepoObject&) { ++more; });
    EXPECT_EQ(more, 0u);
}

} // namespace
