// GCloudConnection against FakeGcsService, signed in through
// FakeOAuthService: bucket and object listings paged with nextPageToken,
// folder markers answering the folder's record, multipart/related uploads
// with a boundary of their own per upload, deletes of files and folders,
// renames refused without a request, ranged downloads, the subtree search,
// and the client registration taken from settings.
#include <gtest/gtest.h>

#include <algorithm>

#include "connections/gcloud_connection.h"
#include "connections/gdrive_connection.h"
#include "core/logging.h"
#include "core/utils.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_gcs.h"
#include "fakes/fake_s3_drive.h"
#include "platform/clock/clock.h"
#include "support/test_support.h"

namespace {

using namespace orbisk_test;

// The members are declared in the order they depend on each other: the sign-in service before the
// storage fake that asks it about tokens, and the drives last. Each test fills the fake's buckets
// directly and then reads or changes them through a drive.
class GCloudConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kvlog::configure_logging(); }
    void SetUp() override {
        gcs.create_bucket("proj", "alpha");
        gcs.create_bucket("proj", "beta");
        // This bucket belongs to another project and must not appear when the drive lists the
        // buckets of "proj".
        gcs.create_bucket("another", "gamma");
    }
    void TearDown() override {
        // The drives go first, while the fake services they talk to still exist. Idle curl handles
        // are released after that.
        drives.clear();
        release_idle_curl_handles();
    }

    // The reference stays valid when further drives are made, since the vector moves only the
    // pointers. It ends with the clear in TearDown.
    GCloudConnection& drive(const std::map<std::string, std::string>& extra = {}) {
        drives.push_back(make_gcs_drive(gcs, oauth, keychain.store(), "proj", extra));
        return *drives.back();
    }

    // The counter gives each local file a name of its own (up1, up2), and the file lives until the
    // upload has returned, so its descriptor stays open. The id and the parent stay empty because
    // the path alone names the object.
    ConnectionResult upload(GCloudConnection& g, const std::string& path, const std::string& bytes) {
        LocalFile file(dir, "up" + std::to_string(++files), bytes);
        bool cancel = false;
        return g.upload(path, "", "", file.fd(), &cancel);
    }

    // Folders get a closing slash so that they can't be mistaken for files, and sorting makes the
    // comparison independent of the order in the listing.
    static std::vector<std::string> names(const std::vector<RepoObject>& listing) {
        std::vector<std::string> out;
        for (const auto& r : listing) out.push_back(r.name + (r.isdir ? "/" : ""));
        std::sort(out.begin(), out.end());
        return out;
    }

    // Fast enough to skip the pause after a sign-in, slow enough for the
    // transfers' own time-outs under the sanitizers.
    FastClock clock{20};
    orbisk::ScopedClock scoped{clock};
    FakeOAuthService oauth;
    // The fake asks the sign-in service about each token, so a request with a token that was never
    // issued is not taken as signed in.
    FakeGcsService gcs{[this](const std::string& token) { return oauth.issued(token); }};
    MemoryKeychain keychain;
    TempDir dir;
    int files = 0;
    std::vector<std::unique_ptr<GCloudConnection>> drives;
};

TEST_F(GCloudConnectionTest, ListsBucketsAndFoldersAcrossPages) {
    gcs.put_object("alpha", "dir/", "");
    gcs.put_object("alpha", "dir/x.txt", "twelve bytes");
    // No marker exists for dir/sub/. The folder must be derived from the path of the object below
    // it.
    gcs.put_object("alpha", "dir/sub/y.txt", "y");
    gcs.put_object("alpha", "dir/z.txt", "z");
    gcs.put_object("alpha", "top.txt", "t");
    // With one entry a page, a listing that doesn't follow nextPageToken would return a single
    // entry.
    gcs.set_page_size(1);
    GCloudConnection& g = drive();
    ASSERT_TRUE(g.is_connected());

    std::vector<RepoObject> listing;
    ASSERT_TRUE(g.listdir("", "", listing).success());
    EXPECT_EQ(names(listing), (std::vector<std::string>{"alpha/", "beta/"}));
    EXPECT_GT(listing[0].mtime, 1'600'000'000);

    listing.clear();
    const int before = gcs.listings();
    ASSERT_TRUE(g.listdir("/alpha/dir", "", listing).success());
    EXPECT_EQ(names(listing), (std::vector<std::string>{"sub/", "x.txt", "z.txt"}));
    // The four pages hold dir/, dir/sub/, dir/x.txt and dir/z.txt. The marker of the listed folder
    // costs a page but is left out of the result.
    EXPECT_EQ(gcs.listings() - before, 4) << "one entry a page, the marker dir/ included";
    auto x = std::find_if(listing.begin(), listing.end(), [](const RepoObject& r) { return r.name == "x.txt"; });
    EXPECT_EQ(x->size, 12);
    EXPECT_EQ(x->path, "/alpha/dir/x.txt");

    listing.clear();
    // The vector was cleared first, so the check below shows that a failed listing adds nothing.
    EXPECT_FALSE(g.listdir("/nosuchbucket", "", listing).success());
    EXPECT_TRUE(listing.empty());
}

TEST_F(GCloudConnectionTest, MakesFoldersAnsweringTheFoldersRecord) {
    GCloudConnection& g = drive();
    ConnectionResult made = g.mkdir("new", "/alpha/dir", 0755);
    ASSERT_TRUE(made.success());
    // The stored object is named dir/new/, but the record carries neither the closing slash nor
    // the parent in its name.
    EXPECT_EQ(made.ro().name, "new");
    EXPECT_EQ(made.ro().isdir, 1);
    EXPECT_EQ(made.ro().path, "/alpha/dir/new");
    // A folder is an object without content whose name ends in a slash.
    EXPECT_EQ(gcs.object("alpha", "dir/new/"), std::optional<std::string>(""));
    // The level above the buckets holds only buckets, and a folder can't be made there.
    EXPECT_EQ(g.mkdir("bucket", "/", 0755).error_code(), kResultForbidden);
}

TEST_F(GCloudConnectionTest, UploadsWithABoundaryOfTheirOwn) {
    GCloudConnection& g = drive();
    // Bytes that hold the boundary lines of a fixed-boundary client.
    const std::string hostile = "line\n--====kuYvgfymPwIzelfFac2aMNGdoqXmwzw8Stxj\n\nmore\n--==\n";
    // The content type follows the file extension. README has none and falls back to
    // application/octet-stream. The empty file must still create an object.
    struct Case {
        std::string path;
        std::string bytes;
        std::string content_type;
    } cases[] = {
        {"/alpha/dir/photo.jpg", "jpeg bytes", "image/jpeg"},
        {"/alpha/README", hostile, "application/octet-stream"},
        {"/alpha/empty.txt", "", "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ConnectionResult up = upload(g, c.path, c.bytes);
        ASSERT_TRUE(up.success()) << up.data();
        EXPECT_EQ(up.ro().size, static_cast<int64_t>(c.bytes.size()));
        EXPECT_EQ(up.ro().name, basename_from_path(c.path));
        // The first path component is the bucket, so /alpha/dir/photo.jpg is stored in alpha as
        // dir/photo.jpg.
        const std::string name = c.path.substr(std::string("/alpha/").size());
        EXPECT_EQ(gcs.object("alpha", name), std::optional<std::string>(c.bytes));
        EXPECT_EQ(gcs.content_type("alpha", name), c.content_type);
    }
    std::vector<std::string> boundaries;
    for (const auto& r : gcs.server.requests()) {
        // For a multipart upload the Content-Type header carries the boundary, so comparing the
        // headers compares the boundaries.
        if (r.path.rfind("/upload/", 0) == 0) boundaries.push_back(r.header("Content-Type"));
    }
    // One request per upload is expected, and the comparisons below index into this list.
    ASSERT_EQ(boundaries.size(), 3u);
    EXPECT_NE(boundaries[0], boundaries[1]);
    EXPECT_NE(boundaries[1], boundaries[2]);
}

TEST_F(GCloudConnectionTest, DeletesFilesAndFoldersAndRefusesRenames) {
    gcs.put_object("alpha", "dir/", "");
    gcs.put_object("alpha", "dir/a b.txt", "a");
    // dir2/ begins with "dir" but not with "dir/", so deleting dir must neither count it as
    // content nor remove it.
    gcs.put_object("alpha", "dir2/", "");
    GCloudConnection& g = drive();

    // The count is taken after the drive was made, so the requests of its set-up don't disturb it.
    const size_t requests = gcs.server.request_count();
    EXPECT_EQ(g.rename("/alpha/dir/a b.txt", "", "", "/alpha/c.txt", "", false).error_code(), kResultGenericError);
    EXPECT_EQ(gcs.server.request_count(), requests);

    // A folder that still holds an object besides its own marker is refused as a whole, and the
    // object must survive. Once the file is gone, the same call succeeds and removes the marker.
    EXPECT_EQ(g.unlink("/alpha/dir", "", true).error_code(), kResultConflict);
    EXPECT_EQ(gcs.object("alpha", "dir/a b.txt"), std::optional<std::string>("a"));
    ASSERT_TRUE(g.unlink("/alpha/dir/a b.txt", "", false).success());
    EXPECT_TRUE(g.unlink("/alpha/dir", "", true).success());
    EXPECT_TRUE(g.unlink("/alpha/dir2", "", true).success());
    EXPECT_TRUE(gcs.names("alpha").empty());
    EXPECT_FALSE(g.unlink("/alpha/missing.txt", "", false).success());
}

TEST_F(GCloudConnectionTest, DownloadsRangesByPath) {
    const std::string bytes = pattern_bytes(3'000'000, 5);
    gcs.put_object("alpha", "dir/data.bin", bytes);
    GCloudConnection& g = drive();
    // The ranges cover the start, the middle and the end. The last runs from 2,999,000 to exactly
    // 3,000,000, so it also shows that the final byte arrives.
    for (off_t offset : {off_t(0), off_t(1'500'000), off_t(2'999'000)}) {
        // A fresh buffer each time keeps the bytes of an earlier range from passing for the new
        // one.
        std::string out(1000, '\0');
        int received = 0;
        ASSERT_TRUE(g.download("/alpha/dir/data.bin", "", out.data(), offset, 1000, 3'000'000, &received).success());
        ASSERT_EQ(received, 1000);
        EXPECT_TRUE(out == bytes.substr(static_cast<size_t>(offset), 1000));
    }
    g.close("/alpha/dir/data.bin");
}

TEST_F(GCloudConnectionTest, SearchesTheSubtreePageByPage) {
    gcs.put_object("alpha", "dir/", "");
    gcs.put_object("alpha", "dir/a.jpg", "1");
    gcs.put_object("alpha", "dir/deep/", "");
    gcs.put_object("alpha", "dir/deep/b.jpg", "22");
    gcs.put_object("alpha", "dir/deep/c.txt", "333");
    // This name shares the letters "dir" but lies outside the folder. A prefix without the slash
    // would find it.
    gcs.put_object("alpha", "dirt.jpg", "no");
    gcs.set_page_size(2);
    GCloudConnection& g = drive();

    std::vector<RepoObject> found;
    std::string marker;
    int calls = 0;
    // The marker returned by one call is the position for the next, and the results add up in the
    // same vector. The limit of ten calls turns a marker that never becomes "done" into a failure
    // instead of an endless loop.
    while (marker != "done" && calls < 10) {
        ASSERT_TRUE(g.searchBucket("/alpha/dir", "", marker, found).success());
        ++calls;
    }
    // Five objects lie below dir/, counting its own marker, so two a page take three calls.
    EXPECT_EQ(calls, 3);
    std::vector<std::string> paths;
    for (const auto& r : found) paths.push_back(r.path + (r.isdir ? "/" : ""));
    // An empty search text matches everything below the folder. The searched folder itself is left
    // out, while the marker dir/deep/ appears as a folder.
    EXPECT_EQ(paths, (std::vector<std::string>{"/alpha/dir/a.jpg", "/alpha/dir/deep/", "/alpha/dir/deep/b.jpg",
                                               "/alpha/dir/deep/c.txt"}));

    found.clear();
    // The old marker is "done", which would skip the next loop entirely, so a new search starts
    // from an empty one.
    marker.clear();
    while (marker != "done") ASSERT_TRUE(g.searchBucket("//alpha/dir", "jpg", marker, found).success());
    // a.jpg and deep/b.jpg match. The doubled slash at the start of the path makes no difference.
    EXPECT_EQ(found.size(), 2u);
}

TEST_F(GCloudConnectionTest, TheClientRegistrationIsASettingWhoseDefaultIsGoogleDrives) {
    // Neither the drive nor the user sets a client: the sign-in carries the
    // registration the Google Drive backend signs in with.
    GCloudConnection& g = drive({{"googleClientId", ""}, {"googleClientSecret", ""}});
    // The registration depends on this option, so the expected value has to be worked out from the
    // drive's own setting.
    const GoogleClientRegistration google = google_client_registration(g.option("tarnwell") == "true");
    EXPECT_EQ(g.client_id, google.client_id);
    EXPECT_EQ(g.client_secret, google.client_secret);
    // Without this check, two empty registrations would count as equal above.
    EXPECT_FALSE(g.client_id.empty());
}

} // namespace
