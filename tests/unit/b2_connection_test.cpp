// B2Connection against FakeB2Service: listings and their paging, the root
// path applied everywhere, ids answered by uploads and files read and
// deleted by name (so stale ids do no harm), native large files with their
// part SHA-1s and a cancel after a failure, renames by server-side copy,
// bucket ids of two accounts side by side, the subtree search and folder
// deletes, and expired tokens.
#include <gtest/gtest.h>

#include <algorithm>

#include "connections/b2_connection.h"
#include "connections/gcloud_connection.h"
#include "engine/kvfs.h"
#include "core/logging.h"
#include "fakes/fake_b2.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_s3_drive.h"
#include "platform/clock/clock.h"
#include "support/test_support.h"

namespace {

using namespace orbisk_test;

// Runs B2 drives against an in-process fake service and checks both what the drive answers and
// what the fake then holds or has counted. A test fills the fake directly, makes drives through
// drive(), calls them with paths relative to their root path, and compares the outcome with the
// fake's bytes, versions and call counts. The drives of one test share one fake and one keychain,
// while the remembered bucket ids are shared more widely, across connections, so SetUp clears
// them. Call counts add up over a whole test, so later checks compare against a count taken just
// before.
class B2ConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kvlog::configure_logging(); }
    // Bucket ids are kept outside any one connection. Several tests create a bucket named "b",
    // each in a fake of its own, so ids left by an earlier test must not answer for this one.
    void SetUp() override { B2Connection::forget_bucket_ids(); }
    void TearDown() override {
        // Drives go before the idle curl handles are released, so that a handle given up by a
        // drive on its way out is released as well.
        drives.clear();
        release_idle_curl_handles();
    }

    // A connected drive of the account (key id, key) with the given root path.
    B2Connection& drive(const std::string& remote_path = "", const std::string& key_id = FakeB2Service::kKeyId,
                        const std::string& key = FakeB2Service::kKey) {
        // The vector owns the drives through pointers, so a reference returned earlier stays valid
        // when a further drive makes the vector grow. Tests rely on this when they hold two drives
        // at once.
        drives.push_back(make_b2_drive(fake, keychain.store(), {{"remotePath", remote_path}}, key_id, key));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a reference.
        EXPECT_TRUE(drives.back()->is_connected());
        return *drives.back();
    }

    ConnectionResult upload(B2Connection& b2, const std::string& path, const std::string& bytes) {
        // The counter gives each upload its own local file name, up1, up2 and so on, so an
        // overwrite test does not reuse the first upload's file.
        LocalFile file(dir, "up" + std::to_string(++files), bytes);
        // Set in seconds; the tests look for the same moment at the service in milliseconds,
        // 1600000123000.
        file.fd()->set_mtime(1'600'000'123);
        bool cancel = false;
        return b2.upload(path, "", "", file.fd(), &cancel);
    }

    // Sorts the names, so comparisons do not depend on the order of the listing, and appends a
    // slash to folders, so a file cannot pass for a folder of the same name.
    static std::vector<std::string> names(const std::vector<RepoObject>& listing) {
        std::vector<std::string> out;
        for (const auto& r : listing) out.push_back(r.name + (r.isdir ? "/" : ""));
        std::sort(out.begin(), out.end());
        return out;
    }

    // Reads from offset 0 with a buffer of exactly size bytes, so the caller passes the length of
    // the content it expects. The result is cut to the bytes received, which makes a short read
    // show up as a shorter string and not as trailing zero bytes.
    std::string read(B2Connection& b2, const std::string& path, const std::string& id, int64_t size) {
        std::string out(static_cast<size_t>(size), '\0');
        int received = 0;
        ConnectionResult r = b2.download(path, id, out.data(), 0, size, size, &received);
        // Closed before the result is looked at, so a failed read does not leave the path open for
        // the next one.
        b2.close(path);
        if (!r.success()) return "<failed>";
        out.resize(static_cast<size_t>(received));
        return out;
    }

    // Fast enough to skip the pause after a sign-in, slow enough for the
    // transfers' own time-outs under the sanitizers.
    FastClock clock{20};
    // Members are destroyed in reverse order: the drives first, then the keychain and the fake,
    // then this scope, and the clock last. Keep that order when adding members, so nothing
    // outlives what it was built from.
    orbisk::ScopedClock scoped{clock};
    FakeB2Service fake;
    MemoryKeychain keychain;
    TempDir dir;
    int files = 0;
    std::vector<std::unique_ptr<B2Connection>> drives;
};

TEST_F(B2ConnectionTest, ListsBucketsFoldersAndPagesUnderARootPath) {
    fake.create_bucket("photos");
    fake.create_bucket("other");
    fake.put_file("photos", "base/a.txt", "hello", {{"src_last_modified_millis", "1600000000123"}});
    fake.put_file("photos", "base/2020/raw/x.jpg", "x");
    fake.put_file("photos", "base/2020/.bzEmpty", "");
    // Lies in the bucket but outside "base", so it shows up only if a call forgets the root path.
    fake.put_file("photos", "elsewhere.txt", "no");
    // Starting at 10000 keeps every name five digits long, f10000 to f12099, so that text order
    // equals number order and the first and last names can be checked after sorting.
    for (int i = 0; i < 2100; ++i) fake.put_file("photos", "base/many/f" + std::to_string(10000 + i), "");

    B2Connection& top = drive();
    std::vector<RepoObject> listing;
    // With an empty root path the top level is the account itself, and its buckets appear as
    // folders.
    ASSERT_TRUE(top.listdir("", "", listing).success());
    EXPECT_EQ(names(listing), (std::vector<std::string>{"other/", "photos/"}));

    // Everything below the root path, the same way for every call.
    B2Connection& b2 = drive("photos/base");
    listing.clear();
    ASSERT_TRUE(b2.listdir("/", "", listing).success());
    EXPECT_EQ(names(listing), (std::vector<std::string>{"2020/", "a.txt", "many/"}));
    auto a = std::find_if(listing.begin(), listing.end(), [](const RepoObject& r) { return r.name == "a.txt"; });
    // The stored time is 1600000000123 milliseconds; the record holds whole seconds, with the 123
    // dropped.
    EXPECT_EQ(a->mtime, 1'600'000'000);
    EXPECT_EQ(a->size, 5);
    // Paths in records are relative to the root path: neither the bucket nor "base" appears, so
    // they can be passed straight back to the same drive.
    EXPECT_EQ(a->path, "/a.txt");
    listing.clear();
    ASSERT_TRUE(b2.listdir("/2020", "", listing).success());
    // The folder "raw" exists only through the name of x.jpg below it, while the .bzEmpty marker
    // is listed like an ordinary file.
    EXPECT_EQ(names(listing), (std::vector<std::string>{".bzEmpty", "raw/"}));

    // 2,100 names take three pages of 1,000; none is lost or repeated.
    const int pages_before = fake.calls("b2_list_file_names");
    listing.clear();
    ASSERT_TRUE(b2.listdir("/many", "", listing).success());
    EXPECT_EQ(listing.size(), 2100u);
    EXPECT_EQ(fake.calls("b2_list_file_names") - pages_before, 3);
    EXPECT_EQ(names(listing).front(), "f10000");
    EXPECT_EQ(names(listing).back(), "f12099");

    // A bucket the account lacks.
    listing.clear();
    // drive() still expects this one to be connected: a missing bucket comes to light at the first
    // call that needs it, not at sign-in.
    EXPECT_EQ(drive("nosuchbucket").listdir("/", "", listing).error_code(), kResultNotFound);
}

TEST_F(B2ConnectionTest, UploadsAnswerTheFileIdAndFilesAreReadAndDeletedByName) {
    fake.create_bucket("docs");
    B2Connection& b2 = drive("docs/root");
    ConnectionResult first = upload(b2, "/note.txt", "first version");
    ASSERT_TRUE(first.success());
    const std::string first_id = first.ro().id;
    ASSERT_FALSE(first_id.empty());
    EXPECT_EQ(fake.current_version("docs", "root/note.txt")->file_id, first_id);
    EXPECT_EQ(fake.current_version("docs", "root/note.txt")->file_info["src_last_modified_millis"], "1600000123000");

    // The engine keeps the first id across the overwrite.
    ConnectionResult second = upload(b2, "/note.txt", "the second version");
    ASSERT_TRUE(second.success());
    EXPECT_NE(second.ro().id, first_id);
    // 18 is the length of the new text. Had the id decided what is read, the 13 bytes of "first
    // version" would come back.
    EXPECT_EQ(read(b2, "/note.txt", first_id, 18), "the second version");

    // Deleting with the stale id removes the current version, and the
    // name no longer lists although an older version remains.
    ASSERT_TRUE(b2.unlink("/note.txt", first_id, false).success());
    EXPECT_EQ(fake.current_bytes("docs", "root/note.txt"), std::nullopt);
    std::vector<RepoObject> listing;
    ASSERT_TRUE(b2.listdir("/", "", listing).success());
    EXPECT_TRUE(listing.empty());
    const auto left = fake.versions("docs", "root/note.txt");
    // There were two versions before the delete. The second one is gone and a hide marker has been
    // added in front of the first; without the marker, the first version would become current
    // again and the deleted name would reappear.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].action, "hide");
    EXPECT_EQ(left[1].file_id, first_id);

    // A name that does not list is already deleted.
    EXPECT_TRUE(b2.unlink("/note.txt", first_id, false).success());
    // A single version goes without a hide marker.
    ASSERT_TRUE(upload(b2, "/single.txt", "1").success());
    ASSERT_TRUE(b2.unlink("/single.txt", "", false).success());
    EXPECT_TRUE(fake.versions("docs", "root/single.txt").empty());
}

TEST_F(B2ConnectionTest, LargeFilesGoInNativePartsAndAFailedOneIsCancelled) {
    fake.create_bucket("big");
    FakeB2Service::Limits limits;
    // The fake's minimum and the drive's part size are lowered together, so files of a few
    // kilobytes already take the large-file route; parts below the fake's minimum would be
    // refused.
    limits.absolute_minimum_part_size = 10'000;
    fake.set_limits(limits);
    B2Connection& b2 = drive("big");
    b2.part_size = 10'000;

    // A file that fits in one part goes as a single upload, hence 0 part calls for 10,000 bytes.
    // One byte more gives 10,000 + 1, two parts, and 35,500 gives three full parts and one of
    // 5,500.
    struct Case {
        size_t size;
        int parts;
    } cases[] = {{10'000, 0}, {10'001, 2}, {35'500, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string bytes = pattern_bytes(c.size, static_cast<unsigned>(c.size));
        const int parts_before = fake.calls("upload_part");
        ConnectionResult up = upload(b2, "/f" + std::to_string(c.size), bytes);
        ASSERT_TRUE(up.success());
        EXPECT_EQ(up.ro().size, static_cast<int64_t>(c.size));
        EXPECT_FALSE(up.ro().id.empty());
        EXPECT_EQ(fake.current_bytes("big", "f" + std::to_string(c.size)), bytes);
        EXPECT_EQ(fake.calls("upload_part") - parts_before, c.parts);
        EXPECT_EQ(fake.current_version("big", "f" + std::to_string(c.size))->file_info["src_last_modified_millis"],
                  "1600000123000");
    }

    // One failed part is retried on a new part URL; two fail the upload,
    // and the started large file is cancelled at the service.
    fake.fail_next_parts(1);
    // 25,000 bytes make three parts, so both uploads here take the large-file route.
    EXPECT_TRUE(upload(b2, "/retried", pattern_bytes(25'000)).success());
    fake.fail_next_parts(2);
    const int cancels = fake.calls("b2_cancel_large_file");
    EXPECT_FALSE(upload(b2, "/failed", pattern_bytes(25'000)).success());
    EXPECT_EQ(fake.calls("b2_cancel_large_file") - cancels, 1);
    // Counts over the whole test, so it also shows that the retried upload and the three sizes
    // above were finished.
    EXPECT_EQ(fake.unfinished_large_files(), 0);
    EXPECT_EQ(fake.current_bytes("big", "failed"), std::nullopt);
}

TEST_F(B2ConnectionTest, SingleUploadsRetryOnANewUploadUrl) {
    fake.create_bucket("b");
    // Without a root path the first segment of a path names the bucket: "/b/x.bin" is x.bin in
    // bucket b.
    B2Connection& b2 = drive();
    fake.fail_next_uploads(1);
    ASSERT_TRUE(upload(b2, "/b/x.bin", "payload").success());
    EXPECT_EQ(fake.current_bytes("b", "x.bin"), "payload");
    // One URL for the failed attempt and a fresh one for the retry. With two failures in a row,
    // below, the retry fails too and the upload gives up.
    EXPECT_EQ(fake.calls("b2_get_upload_url"), 2);
    fake.fail_next_uploads(2);
    EXPECT_FALSE(upload(b2, "/b/y.bin", "payload").success());
}

TEST_F(B2ConnectionTest, RenamesCopyUnderTheRootPathAndRemoveTheSource) {
    fake.create_bucket("b");
    // The same name exists in and outside the root path with different bytes, so a rename that
    // dropped the root path on either side would move or remove the wrong file.
    fake.put_file("b", "outside.txt", "not mine");
    fake.put_file("b", "r/outside.txt", "mine");
    B2Connection& b2 = drive("/b/r");
    // No file has this id, so the source must be found by name. The target folder "/sub" is not
    // created first either; a slash in the new name is enough.
    ConnectionResult moved = b2.rename("/outside.txt", "stale-id", "", "/sub/inside.txt", "", false);
    ASSERT_TRUE(moved.success());
    EXPECT_EQ(moved.ro().name, "inside.txt");
    EXPECT_EQ(fake.current_bytes("b", "r/sub/inside.txt"), "mine");
    EXPECT_EQ(fake.current_bytes("b", "r/outside.txt"), std::nullopt);
    EXPECT_EQ(fake.current_bytes("b", "outside.txt"), "not mine");
    EXPECT_EQ(fake.calls("b2_copy_file"), 1);

    // Beyond what one copy takes: copied in parts of a large file.
    FakeB2Service::Limits limits;
    limits.absolute_minimum_part_size = 1'000;
    limits.maximum_single_upload = 5'000;
    fake.set_limits(limits);
    b2.part_size = 2'000;
    b2.copy_limit = 5'000;
    // 7,500 bytes exceed the copy limit of 5,000, and parts of 2,000 give three full ones and a
    // last of 1,500, the four part copies counted below.
    const std::string big = pattern_bytes(7'500, 3);
    fake.put_file("b", "r/big.bin", big);
    ASSERT_TRUE(b2.rename("/big.bin", "", "", "/moved.bin", "", false).success());
    EXPECT_EQ(fake.current_bytes("b", "r/moved.bin"), big);
    EXPECT_EQ(fake.current_bytes("b", "r/big.bin"), std::nullopt);
    EXPECT_EQ(fake.calls("b2_copy_part"), 4);
    EXPECT_EQ(fake.unfinished_large_files(), 0);

    EXPECT_EQ(b2.rename("/ghost.txt", "", "", "/ghost2.txt", "", false).error_code(), kResultNotFound);
    // A folder rename is refused, and can_rename_dir() tells the caller so beforehand.
    EXPECT_FALSE(b2.rename("/sub", "", "", "/sub2", "", true).success());
    EXPECT_FALSE(b2.can_rename_dir());
}

TEST_F(B2ConnectionTest, BucketIdsOfTwoAccountsStaySeparate) {
    const std::string other_account = fake.add_account("0099999aaaa0000000002", "Kother");
    fake.create_bucket("mine");
    fake.create_bucket("theirs", other_account);
    B2Connection& a = drive();
    B2Connection& b = drive("", "0099999aaaa0000000002", "Kother");

    std::vector<RepoObject> listing;
    // The second account lists first on purpose: the listing of the first account that follows is
    // the one that could overwrite its ids.
    ASSERT_TRUE(b.listdir("/", "", listing).success());
    EXPECT_EQ(names(listing), std::vector<std::string>{"theirs/"});
    listing.clear();
    ASSERT_TRUE(a.listdir("/", "", listing).success());
    EXPECT_EQ(names(listing), std::vector<std::string>{"mine/"});

    // A's listing left B's ids in place: B uploads without listing again.
    const int listings = fake.calls("b2_list_buckets");
    ASSERT_TRUE(upload(b, "/theirs/t.txt", "t").success());
    ASSERT_TRUE(upload(a, "/mine/m.txt", "m").success());
    EXPECT_EQ(fake.calls("b2_list_buckets"), listings);
    // Neither account reaches the other's bucket.
    EXPECT_EQ(upload(a, "/theirs/x.txt", "x").error_code(), kResultNotFound);
}

TEST_F(B2ConnectionTest, SearchesTheSubtreeAndDeletesFolders) {
    fake.create_bucket("b");
    B2Connection& b2 = drive("b");
    ASSERT_TRUE(b2.mkdir("dir", "/", 0755).success());
    ASSERT_TRUE(b2.mkdir("deep", "/dir", 0755).success());
    EXPECT_EQ(fake.current_bytes("b", "dir/deep/.bzEmpty"), "");
    for (int i = 0; i < 1100; ++i) fake.put_file("b", "dir/deep/n" + std::to_string(1000 + i) + ".txt", "z");
    fake.put_file("b", "dir/top.jpg", "j");
    // Shares the letters "dir" but not "dir/", so it catches a search or delete that matches by
    // bare prefix.
    fake.put_file("b", "dirt.txt", "not below");

    // Pages until "done"; every record names its drive path.
    std::vector<RepoObject> found;
    std::string marker;
    int calls = 0;
    // The marker carries the position from call to call, empty at the start and "done" at the end,
    // while the results pile up in found. The limit of 10 ends the loop should "done" never come.
    while (marker != "done" && calls < 10) {
        ASSERT_TRUE(b2.searchBucket("/dir", "", marker, found).success());
        ++calls;
    }
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(found.size(), 1103u); // two markers, 1,100 files, top.jpg
    for (const auto& r : found) {
        // rfind with position 0 can match only at the start, so this tests for the prefix "/dir/".
        ASSERT_EQ(r.path.rfind("/dir/", 0), 0u) << r.path;
        EXPECT_EQ(r.isdir, 0);
    }
    std::vector<RepoObject> jpgs;
    // The marker still says "done" from the first search, and the loop below would not run at all.
    marker.clear();
    while (marker != "done") ASSERT_TRUE(b2.searchBucket("/dir", "jpg", marker, jpgs).success());
    ASSERT_EQ(jpgs.size(), 1u);
    EXPECT_EQ(jpgs[0].path, "/dir/top.jpg");
    EXPECT_EQ(jpgs[0].name, "top.jpg");

    // A folder with something below it stays; its marker goes.
    EXPECT_FALSE(b2.unlink("/dir", "", true).success());
    // What the engine's folder delete does: every item found, then the folder.
    for (const auto& r : found) ASSERT_TRUE(b2.unlink(r.path, r.id, false).success()) << r.path;
    // The markers went with the found items, so neither folder has a name left at the service, and
    // deleting it must still succeed.
    EXPECT_TRUE(b2.unlink("/dir/deep", "", true).success());
    EXPECT_TRUE(b2.unlink("/dir", "", true).success());
    EXPECT_EQ(fake.visible_names("b"), std::vector<std::string>{"dirt.txt"});
}

TEST_F(B2ConnectionTest, ExpiredTokensAreRenewedOnce) {
    fake.create_bucket("b");
    fake.put_file("b", "a.txt", "abc");
    B2Connection& b2 = drive();
    std::vector<RepoObject> listing;
    ASSERT_TRUE(b2.listdir("/b", "", listing).success());
    const int logins = fake.calls("b2_authorize_account");
    fake.expire_tokens();
    listing.clear();
    ASSERT_TRUE(b2.listdir("/b", "", listing).success());
    EXPECT_EQ(names(listing), std::vector<std::string>{"a.txt"});
    // The refused call signs in once and is then repeated, so the caller sees only a success.
    EXPECT_EQ(fake.calls("b2_authorize_account") - logins, 1);
    fake.expire_tokens();
    EXPECT_TRUE(upload(b2, "/b/c.txt", "c").success());
    EXPECT_EQ(read(b2, "/b/c.txt", "", 1), "c");
    // A read is the first call after the expiry.
    fake.expire_tokens();
    EXPECT_EQ(read(b2, "/b/a.txt", "", 3), "abc");
    // One renewal each for the listing, the upload and the last read. The read of c.txt adds none,
    // since the upload before it had already renewed the token.
    EXPECT_EQ(fake.calls("b2_authorize_account") - logins, 3);
}

TEST_F(B2ConnectionTest, TheFactoryServesB2AndGcloudDrives) {
    BackendChoice b2 = make_backend("b2", nullptr);
    // The cast checks the concrete class behind the base pointer; if it fails, the factory's own
    // failure text is printed.
    EXPECT_NE(dynamic_cast<B2Connection*>(b2.connection.get()), nullptr) << b2.failure;
    BackendChoice gcs = make_backend("gcloud", nullptr);
    EXPECT_NE(dynamic_cast<GCloudConnection*>(gcs.connection.get()), nullptr) << gcs.failure;
}

TEST_F(B2ConnectionTest, RecordsFromListingEntries) {
    // Sizes arrive under two keys, contentLength here and size in the v1 form, and both must be
    // read. A folder entry has a null id and a trailing slash, which must not leave the name
    // empty: "2020/raw/" becomes "raw".
    const nlohmann::json file = {{"fileId", "4_z1"}, {"fileName", "2020/raw/x.jpg"}, {"contentLength", 12}};
    const nlohmann::json v1 = {{"fileId", "4_z2"}, {"fileName", "top.txt"}, {"size", 7}};
    const nlohmann::json folder = {{"fileId", nullptr}, {"fileName", "2020/raw/"}, {"action", "folder"}};
    EXPECT_EQ(B2Connection::ro_from_json(file).name, "x.jpg");
    EXPECT_EQ(B2Connection::ro_from_json(file).size, 12);
    EXPECT_EQ(B2Connection::ro_from_json(file).id, "4_z1");
    EXPECT_EQ(B2Connection::ro_from_json(v1).size, 7);
    EXPECT_EQ(B2Connection::ro_from_json(folder).name, "raw");
    EXPECT_EQ(B2Connection::ro_from_json(folder).isdir, 1);
    // A bucket is presented as a folder whose id is the bucket id.
    const RepoObject bucket = B2Connection::ro_from_bucket({{"bucketName", "photos"}, {"bucketId", "id1"}});
    EXPECT_EQ(bucket.name, "photos");
    EXPECT_EQ(bucket.id, "id1");
    EXPECT_EQ(bucket.isdir, 1);
}

} // namespace
