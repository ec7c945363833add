// Field-by-field comparison of two records, for tests of code that stores
// records and gives them back.
#pragma once

#include <gtest/gtest.h>

#include "connections/repo_object.h"

namespace orbisk_test {

// Every field of `a` equals that of `b`; in_store too when `withInStore`
// (a table's get sets it on what it gives back).
inline void expect_same_record(const RepoObject& a, const RepoObject& b, bool withInStore = true) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.parent_id, b.parent_id);
    EXPECT_EQ(a.download_url, b.download_url);
    EXPECT_EQ(a.etag, b.etag);
    EXPECT_EQ(a.operation, b.operation);
    EXPECT_EQ(a.src_parent_id, b.src_parent_id);
    EXPECT_EQ(a.src_path, b.src_path);
    EXPECT_EQ(a.cache_file, b.cache_file);
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.mtime, b.mtime);
    EXPECT_EQ(a.atime, b.atime);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.isdir, b.isdir);
    EXPECT_EQ(a.symlink, b.symlink);
    EXPECT_EQ(a.deleted, b.deleted);
    EXPECT_EQ(a.sync_state, b.sync_state);
    EXPECT_EQ(a.offline_state, b.offline_state);
    EXPECT_EQ(a.permissions, b.permissions);
    EXPECT_EQ(a.dirty, b.dirty);
    EXPECT_EQ(a.last_poll, b.last_poll);
    EXPECT_EQ(a.cached_size, b.cached_size);
    if (withInStore) {
        EXPECT_EQ(a.in_store, b.in_store);
    }
}

} // namespace orbisk_test
