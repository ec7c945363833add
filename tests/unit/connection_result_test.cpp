// RepoObject copying and the status-to-code mapping of ConnectionResult.
#include <gtest/gtest.h>

#include "connections/connection_result.h"

namespace {

// Checks that copying and moving a RepoObject keeps its contents, that virtualDirectory() matches
// ids exactly, and that ConnectionResult turns statuses into the right error codes. full_record()
// supplies a record with non-default values and expect_same() compares two records field by field,
// so the copy test relies on both. The result tests build objects from statuses, error codes or
// records, change them through the setters and read them back. The tests share no state, so their
// order does not matter.
RepoObject full_record() {
    RepoObject ro;
    ro.name = "n"; ro.id = "i"; ro.parent_id = "p"; ro.download_url = "u"; ro.etag = "e";
    ro.mtime = 1; ro.atime = 2; ro.size = 3; ro.isdir = 1; ro.symlink = 1; ro.deleted = 1;
    ro.sync_state = 4; ro.permissions = 0755; ro.operation = "write"; ro.src_parent_id = "sp";
    ro.src_path = "/s"; ro.dirty = 5; ro.last_poll = 6; ro.cache_file = "c"; ro.cached_size = 7;
    ro.in_store = 1; ro.path = "/n";
    return ro;
}

// A field added to RepoObject needs a comparison here and a non-default value in full_record();
// otherwise a copy that drops it still passes.
void expect_same(const RepoObject& a, const RepoObject& b) {
    EXPECT_EQ(a.name, b.name); EXPECT_EQ(a.id, b.id); EXPECT_EQ(a.parent_id, b.parent_id);
    EXPECT_EQ(a.download_url, b.download_url); EXPECT_EQ(a.etag, b.etag); EXPECT_EQ(a.mtime, b.mtime);
    EXPECT_EQ(a.atime, b.atime); EXPECT_EQ(a.size, b.size); EXPECT_EQ(a.isdir, b.isdir);
    EXPECT_EQ(a.symlink, b.symlink); EXPECT_EQ(a.deleted, b.deleted); EXPECT_EQ(a.sync_state, b.sync_state);
    EXPECT_EQ(a.permissions, b.permissions); EXPECT_EQ(a.operation, b.operation);
    EXPECT_EQ(a.src_parent_id, b.src_parent_id); EXPECT_EQ(a.src_path, b.src_path); EXPECT_EQ(a.dirty, b.dirty);
    EXPECT_EQ(a.last_poll, b.last_poll); EXPECT_EQ(a.cache_file, b.cache_file);
    EXPECT_EQ(a.cached_size, b.cached_size); EXPECT_EQ(a.in_store, b.in_store); EXPECT_EQ(a.path, b.path);
}

TEST(RepoObject, DefaultIsEmptyAndCopiesKeepEveryField) {
    const RepoObject empty;
    expect_same(empty, RepoObject{});
    EXPECT_TRUE(empty.name.empty());
    EXPECT_EQ(empty.isdir, 0);
    EXPECT_EQ(empty.in_store, 0);

    const RepoObject original = full_record();
    RepoObject copy(original);
    expect_same(copy, original);
    RepoObject assigned;
    assigned = original;
    expect_same(assigned, original);
    // The two moves use up copy and assigned, so both results are compared with original, which is
    // const and still whole.
    RepoObject moved(std::move(copy));
    expect_same(moved, original);
    RepoObject move_assigned;
    move_assigned = std::move(assigned);
    expect_same(move_assigned, original);
}

TEST(RepoObject, VirtualDirectoryIsExact) {
    RepoObject ro;
    for (const char* id : {"teamDrives", "sharedWithMe"}) {
        ro.id = id;
        EXPECT_TRUE(ro.virtualDirectory()) << id;
    }
    // A change of case is enough to make an id ordinary, and so are the empty id and the plain
    // root.
    for (const char* id : {"TeamDrives", "sharedwithme", "", "root"}) {
        ro.id = id;
        EXPECT_FALSE(ro.virtualDirectory()) << id;
    }
}

TEST(ConnectionResult, StatusMapping) {
    // The rows sit on both sides of the boundaries: 298 is still a success but 299 is not, 499 is
    // generic while 500 and 599 are server errors, and 600 is a network failure while 601 is
    // generic again.
    const struct { int status; ConnectionResultErrorCode code; } cases[] = {
        {-1, kResultSuccess}, {0, kResultSuccess}, {200, kResultSuccess}, {204, kResultSuccess},
        {298, kResultSuccess}, {299, kResultGenericError}, {301, kResultGenericError},
        {400, kResultGenericError}, {401, kResultGenericError}, {402, kResultGenericError},
        {403, kResultForbidden}, {404, kResultNotFound}, {405, kResultGenericError},
        {409, kResultConflict}, {412, kResultConflict}, {423, kResultLocked}, {429, kResultRateLimited},
        {430, kResultGenericError}, {499, kResultGenericError}, {500, kResultServerError},
        {503, kResultServerError}, {599, kResultServerError}, {600, kResultNetworkFailure},
        {601, kResultGenericError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectionResult(c.status).error_code(), c.code) << c.status;
        EXPECT_EQ(ConnectionResultError(c.status, "b").error_code(), c.code) << c.status;
    }
}

TEST(ConnectionResult, RetryAndConstructors) {
    EXPECT_FALSE(ConnectionResult(403).should_retry());
    EXPECT_FALSE(ConnectionResult(409).should_retry());
    EXPECT_TRUE(ConnectionResult(500).should_retry());
    // A success also answers true here, so should_retry() says nothing about failure and callers
    // must look at success() first.
    EXPECT_TRUE(ConnectionResultSuccess().should_retry());
    EXPECT_TRUE(ConnectionResultSuccess().success());
    EXPECT_EQ(ConnectionResult().error_code(), kResultGenericError);
    EXPECT_EQ(ConnectionResultError().error_code(), kResultGenericError);
    // An error code given directly is kept as it is and does not go through the status mapping.
    EXPECT_EQ(ConnectionResultError(kResultCancelled).error_code(), kResultCancelled);

    const ConnectionResultError not_found(404, "body");
    EXPECT_EQ(not_found.error_code(), kResultNotFound);
    EXPECT_EQ(not_found.data(), "body");

    ConnectionResult result = not_found;
    // Setting data also marks the result as successful, so this copy of a 404 stops being an
    // error.
    result.set_data("payload");
    EXPECT_TRUE(result.success());
    EXPECT_EQ(result.data(), "payload");

    RepoObject ro;
    ro.name = "x";
    const ConnectionResult with_record(ro);
    EXPECT_TRUE(with_record.success());
    EXPECT_EQ(with_record.ro().name, "x");

    // The payload has to come before the code: in the other order set_data() would replace
    // kResultLocked with success.
    ConnectionResult error_with_payload;
    error_with_payload.set_data("why");
    error_with_payload.set_error_code(kResultLocked);
    EXPECT_EQ(error_with_payload.error_code(), kResultLocked);
    EXPECT_EQ(error_with_payload.data(), "why");
}

} // namespace
