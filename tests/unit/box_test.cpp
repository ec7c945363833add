// The Box backend against its fake over TLS on the real host names: marker
// paging past the service's offset limit, the top's aliases under a
// "remotePath" root, item records, multipart uploads (attributes first, a
// boundary per request, the filename's unsafe characters encoded, new
// versions), downloads through the redirect without the token, search
// paths, quota, and a refused token renewed with a rotating refresh token.
#include <gtest/gtest.h>

#include <algorithm>

#include "connections/cache_fd.h"
#include "core/logging.h"
#include "fakes/fake_box.h"
#include "fakes/fake_s3_drive.h"
#include "platform/clock/clock.h"

using orbisk_test::FakeBox;
using orbisk_test::LocalFile;
using orbisk_test::pattern_bytes;
using orbisk_test::RecordedRequest;

namespace {

// Runs a BoxConnection against a fake service held by the same fixture, and checks both what the
// connection returns and what the fake received or stored. A test seeds the fake's tree, builds
// the drive with the options it needs, calls operations, then reads the fake's tree and its
// recorded requests. The recorded requests are shared state that keeps growing, so tests that
// count them clear the record just before the step under test. Scripted replies take the place of
// the fake's own answers where a test needs a particular failure.
constexpr const char* kRootContainer = "NSFileProviderRootContainerItemIdentifier";

// gtest builds a new fixture for each test, so trees, requests, keychain entries and the upload
// counter don't carry over. Members are destroyed in reverse order of declaration: the drive goes
// first and the clock last, so nothing outlives what it was built on.
class BoxTest : public ::testing::Test {
protected:
    void SetUp() override { kvlog::configure_logging(); }
    void TearDown() override {
        // The drive is destroyed here, while the fake, the keychain and the virtual clock still
        // exist. Idle curl handles are released after it, when this fixture has no connection
        // left.
        drive_.reset();
        orbisk_test::release_idle_curl_handles();
    }
    // Builds a new drive and destroys the one before it, so a reference from an earlier call
    // dangles after a second call. The options override settings such as "remotePath"; the folders
    // that path names are seeded before this call.
    BoxConnection& drive(const std::map<std::string, std::string>& options = {}) {
        drive_ = orbisk_test::make_box_drive(keychain, fake, options);
        return *drive_;
    }
    // Returns copies of the requests whose path starts with the prefix, in the order recorded, so
    // the result outlives a later clear_requests(). The query is a separate field and takes no
    // part in the match.
    std::vector<RecordedRequest> requests_to(const std::string& prefix) const {
        std::vector<RecordedRequest> out;
        for (const auto& r : fake.server.requests()) {
            // rfind with position 0 can match only at the start of the path, which makes it a
            // starts-with test.
            if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
        }
        return out;
    }
    // Writes the bytes to a local file and uploads it in one blocking call. The default id is a
    // temporary one that makes a new file, while the id of an existing file adds a version to it.
    // The file object lives only until the return.
    ConnectionResult upload(BoxConnection& d, const std::string& path, const std::string& bytes,
                            const std::string& id = "x__vqtemp__1", const std::string& parent = "0") {
        // The counter gives each local file a name of its own (up1, up2 and so on), so two uploads
        // in one test don't share a file.
        LocalFile file(dir, "up" + std::to_string(++uploads), bytes);
        bool cancel = false;
        return d.upload(path, id, parent, file.fd(), &cancel);
    }
    // Sorted, so comparisons don't depend on the order in which the service lists items.
    static std::vector<std::string> names(const std::vector<RepoObject>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Reads `length` bytes at `offset` through the streamed download.
    static ConnectionResult read(BoxConnection& d, const std::string& path, const std::string& id, off_t offset,
                                 off_t length, off_t size, std::string& out) {
        // The buffer must have its full length before the call, because the download writes
        // straight into it and doesn't resize the string.
        out.assign(static_cast<size_t>(length), '\0');
        int received = 0;
        ConnectionResult r = d.download(path, id, out.data(), offset, length, size, &received);
        // Cuts the buffer to the bytes that arrived. A negative count is raised to 0 first, since
        // the cast would turn it into a huge size.
        out.resize(static_cast<size_t>(std::max(received, 0)));
        return r;
    }

    orbisk::VirtualClock clock_;
    // Installs the virtual clock for the life of the fixture. It holds a reference to clock_, so
    // it has to be declared after it.
    orbisk::ScopedClock scoped_{clock_};
    FakeBox fake;
    orbisk_test::MemoryKeychain keychain;
    orbisk_test::TempDir dir;
    int uploads = 0;
    std::unique_ptr<BoxConnection> drive_;
};

TEST_F(BoxTest, ListingPagesWithMarkersPastTheOffsetLimit) {
    const std::string big = fake.add_folder("0", "big");
    // Ten full pages of 1000 and a last one of 250. The count has to pass 10,000, or the offset
    // request below would not reach the refused range.
    const int count = 10'250;
    for (int i = 0; i < count; ++i) fake.add_file(big, "f" + std::to_string(i), "");
    fake.add_folder("0", "empty");
    BoxConnection& d = drive();

    // Offset paging cannot reach these items: the service refuses the offset.
    const auto refused = orbisk_test::plain_request(
        "GET", "https://api.box.com/2.0/folders/" + big + "/items?limit=1000&offset=10000", "",
        {"Authorization: Bearer " + d.get_access_token()}, fake.connect_to());
    EXPECT_EQ(refused.status, 400);

    // The refused request above has the same path as the listing's pages and would be counted with
    // them.
    fake.server.clear_requests();
    std::vector<RepoObject> entries;
    ASSERT_TRUE(d.listdir("/big", big, entries).success());
    ASSERT_EQ(entries.size(), static_cast<size_t>(count));
    EXPECT_EQ(entries.front().path, "/big/" + entries.front().name);
    const auto pages = requests_to("/2.0/folders/" + big + "/items");
    // 10,250 items at 1000 a page take 11 requests. A twelfth would mean that the listing went on
    // after the short last page.
    ASSERT_EQ(pages.size(), 11u);
    for (const auto& page : pages) {
        EXPECT_NE(page.query.find("usemarker=true"), std::string::npos) << page.query;
        EXPECT_NE(page.query.find("limit=1000"), std::string::npos) << page.query;
        EXPECT_EQ(page.query.find("offset="), std::string::npos) << page.query;
    }

    // An empty folder is one page; a missing one is not found.
    entries.clear();
    ASSERT_TRUE(d.listdir("/empty", fake.id_of("empty"), entries).success());
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(d.listdir("/gone", "999999", entries).error_code(), kResultNotFound);
}

TEST_F(BoxTest, TheTopsAliasesNameTheDrivesRootBelowTheAccountsTop) {
    // The drive's root lies two levels down, with one file beside it and one inside it, so a
    // listing shows which folder an alias reached.
    const std::string work = fake.add_folder("0", "Work");
    const std::string root = fake.add_folder(work, "Drive");
    fake.add_file("0", "outside.txt", "o");
    fake.add_file(root, "inside.txt", "i");
    const std::string sub = fake.add_folder(root, "sub");
    BoxConnection& d = drive({{"remotePath", "/Work/Drive"}});
    ASSERT_EQ(d.root_object_id(), root);

    int n = 0;
    // "0" is the id of the account's own top, yet with a remote path it has to mean /Work/Drive,
    // just as the empty id and the container name do.
    for (const std::string alias : {"", "0", kRootContainer}) {
        SCOPED_TRACE("alias \"" + alias + "\"");
        // Gives each pass names of its own. The passes share one tree, so a repeated name would
        // meet the item left by the pass before.
        const std::string tag = std::to_string(++n);
        std::vector<RepoObject> entries;
        ASSERT_TRUE(d.listdir("/", alias, entries).success());
        const std::vector<std::string> listed = names(entries);
        // Counts two chosen names and doesn't compare the whole list, because folders and files
        // from earlier passes add up in the root.
        EXPECT_EQ(std::count(listed.begin(), listed.end(), "inside.txt"), 1);
        EXPECT_EQ(std::count(listed.begin(), listed.end(), "outside.txt"), 0);

        ASSERT_TRUE(d.mkdir("made" + tag, alias, 0).success());
        EXPECT_FALSE(fake.id_of("Work/Drive/made" + tag).empty());

        ASSERT_TRUE(upload(d, "/up" + tag + ".txt", "bytes", "x__vqtemp__" + tag, alias).success());
        EXPECT_EQ(fake.content(fake.id_of("Work/Drive/up" + tag + ".txt")), std::optional<std::string>("bytes"));

        // The file is put into the fake behind the drive's back, then moved from "sub" to the
        // alias, which here stands for the new parent.
        const std::string moving = fake.add_file(sub, "m" + tag, "m");
        ASSERT_TRUE(d.rename("/sub/m" + tag, moving, sub, "/m" + tag, alias, false).success());
        // The id is unchanged at the new place, so the item was moved and not copied.
        EXPECT_EQ(fake.id_of("Work/Drive/m" + tag), moving);
    }
    // id_of takes a path from the account's top, so "made1" without "Work/Drive/" would find a
    // folder made in the wrong place.
    EXPECT_TRUE(fake.id_of("made1").empty()) << "nothing lands in the account's top";
}

TEST_F(BoxTest, AnEmptyIdListsTheAccountsTopWithoutARemotePath) {
    fake.add_file("0", "a.txt", "a");
    BoxConnection& d = drive();
    fake.server.clear_requests();
    std::vector<RepoObject> entries;
    ASSERT_TRUE(d.listdir("/", "", entries).success());
    // The empty id must become "0" in the address, since an empty path segment names no folder.
    EXPECT_EQ(requests_to("/2.0/folders/0/items").size(), 1u);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "/a.txt");
}

// Converts hand-written JSON through the static ro_from_json, so no drive and no request are
// involved.
TEST_F(BoxTest, ItemRecordsFollowTheServicesFields) {
    struct Case {
        const char* what;
        nlohmann::json item;
        int isdir;
        // A missing size counts as 0, as for the folder and the trashed file.
        int64_t size;
        // Without a "permissions" object the mode is 0755. When can_upload is false, a file
        // becomes 0444, but a folder becomes 0555, because it needs its execute bits to be
        // entered.
        int permissions;
        int deleted;
        // The content time wins over modified_at where both are given: 12:00 at +02:00 is 10:00
        // UTC, or 1,559,383,200. Midnight at -08:00 and 08:00Z are the same instant, so both give
        // 1,577,865,600.
        int32_t mtime;
    } cases[] = {
        {"a file with its content time", {{"type", "file"}, {"id", "1"}, {"name", "a"}, {"size", 12},
          {"modified_at", "2020-01-01T00:00:00-08:00"}, {"content_modified_at", "2019-06-01T12:00:00+02:00"}},
         0, 12, 0755, 0, 1'559'383'200},
        {"a folder without upload permission", {{"type", "folder"}, {"id", "2"}, {"name", "d"},
          {"modified_at", "2020-01-01T00:00:00-08:00"}, {"permissions", {{"can_upload", false}}}},
         1, 0, 0555, 0, 1'577'865'600},
        {"a file without upload permission", {{"type", "file"}, {"id", "3"}, {"name", "r"}, {"size", 1},
          {"modified_at", "2020-01-01T08:00:00Z"}, {"permissions", {{"can_upload", false}}}},
         0, 1, 0444, 0, 1'577'865'600},
        {"a trashed file", {{"type", "file"}, {"id", "4"}, {"name", "t"}, {"item_status", "trashed"},
          {"modified_at", "2020-01-01T08:00:00Z"}, {"permissions", {{"can_upload", true}}}},
         0, 0, 0755, 1, 1'577'865'600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RepoObject ro = BoxConnection::ro_from_json(c.item);
        EXPECT_EQ(ro.isdir, c.isdir);
        EXPECT_EQ(ro.size, c.size);
        EXPECT_EQ(ro.permissions, c.permissions);
        EXPECT_EQ(ro.deleted, c.deleted);
        EXPECT_EQ(ro.mtime, c.mtime);
        EXPECT_EQ(ro.id, c.item["id"]);
    }
}

TEST_F(BoxTest, ListedRecordsCarryModesTimesAndSizesAndSkipWhatCannotBeAddressed) {
    // The last argument withholds the upload permission, which shows up below as mode 0555. The
    // same flag on fixed.txt gives 0444, while open.txt keeps the default and gets 0755.
    const std::string shared = fake.add_folder("0", "shared", false);
    fake.add_file(shared, "fixed.txt", "12345", 1'650'000'000, false);
    fake.add_file(shared, "open.txt", "1", 1'650'000'100);
    BoxConnection& d = drive();
    std::vector<RepoObject> top;
    ASSERT_TRUE(d.listdir("/", "0", top).success());
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].permissions, 0555);
    EXPECT_EQ(top[0].isdir, 1);
    std::vector<RepoObject> inside;
    ASSERT_TRUE(d.listdir("/shared", shared, inside).success());
    ASSERT_EQ(names(inside), (std::vector<std::string>{"fixed.txt", "open.txt"}));
    // Picks the two records by name, since the listing's order is not part of what is tested.
    const RepoObject& fixed = inside[0].name == "fixed.txt" ? inside[0] : inside[1];
    const RepoObject& open = inside[0].name == "fixed.txt" ? inside[1] : inside[0];
    EXPECT_EQ(fixed.permissions, 0444);
    EXPECT_EQ(fixed.size, 5);
    EXPECT_EQ(fixed.mtime, 1'650'000'000) << "the service's zone offset is applied";
    EXPECT_EQ(open.permissions, 0755);
    EXPECT_EQ(open.mtime, 1'650'000'100);

    // A page that is not JSON fails the listing; items without an id or a
    // name are left out, and a null marker ends the listing.
    const std::string path = "/2.0/folders/" + shared + "/items";
    // The status is 200, so only the body that cannot be parsed can make this listing fail.
    fake.server.script("GET", path, orbisk_test::FakeReply::with_status(200, "<html>busy</html>"));
    std::vector<RepoObject> entries;
    EXPECT_EQ(d.listdir("/shared", shared, entries).error_code(), kResultGenericError);
    // Three entries, of which one has both an id and a name. The other two must be dropped without
    // failing the page.
    const nlohmann::json page = {
        {"entries", {{{"type", "file"}, {"id", "7"}, {"name", "kept"}, {"size", 3},
                      {"path_collection", {{"entries", {{{"id", "0"}, {"name", "All Files"}}}}}}},
                     {{"type", "file"}, {"name", "no id"}},
                     {{"type", "file"}, {"id", "8"}}}},
        {"limit", 1000},
        {"next_marker", nullptr}};
    fake.server.script("GET", path, orbisk_test::FakeReply::with_status(200, page.dump()));
    entries.clear();
    ASSERT_TRUE(d.listdir("/shared", shared, entries).success());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "kept");
    EXPECT_EQ(entries[0].size, 3);
}

TEST_F(BoxTest, UploadsAreOneMultipartRequestWithTheAttributesFirst) {
    const std::string docs = fake.add_folder("0", "docs");
    BoxConnection& d = drive();
    fake.server.clear_requests();
    // Bytes that hold the delimiter a fixed boundary would use.
    const std::string tricky = "head\r\n--====kuYvgfymPwIzelfFac2aMNGdoqXmwzw8Stxj\r\n--\r\n" + pattern_bytes(100'000, 4);
    // The temporary id asks for a new file. The record that comes back carries the id the service
    // gave it, which the second upload then uses.
    ConnectionResult made = upload(d, "/docs/report.pdf", tricky, "x__vqtemp__9", docs);
    ASSERT_TRUE(made.success()) << made.data();
    EXPECT_EQ(made.ro().name, "report.pdf");
    EXPECT_EQ(made.ro().size, static_cast<int64_t>(tricky.size()));
    const std::string id = fake.id_of("docs/report.pdf");
    ASSERT_EQ(made.ro().id, id);
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print 100,000 bytes of binary data.
    EXPECT_TRUE(fake.content(id) == tricky);

    // A new version of the same file goes to its id.
    ConnectionResult again = upload(d, "/docs/report.pdf", "second", id, docs);
    ASSERT_TRUE(again.success()) << again.data();
    EXPECT_EQ(fake.content(id), std::optional<std::string>("second"));
    EXPECT_EQ(fake.versions(id), 2);

    // The prefix matches both forms of the address: ".../files/content" for a new file and
    // ".../files/<id>/content" for a new version.
    const auto posts = requests_to("/api/2.0/files/");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].path, "/api/2.0/files/content");
    EXPECT_EQ(posts[1].path, "/api/2.0/files/" + id + "/content");
    std::vector<std::string> boundaries;
    for (const auto& post : posts) {
        EXPECT_EQ(post.header("Host"), "upload.box.com");
        EXPECT_EQ(post.header("If-Match"), "*");
        const std::string type = post.header("Content-Type");
        ASSERT_EQ(type.rfind("multipart/form-data; boundary=\"====", 0), 0u) << type;
        // Takes the 40 characters after the opening quote, which are the whole boundary including
        // its leading "====".
        boundaries.push_back(type.substr(type.find('"') + 1, 40));
        // If the attributes part is missing, find gives npos, the largest value, so the check
        // fails in that case too.
        EXPECT_LT(post.body.find("name=\"attributes\""), post.body.find("name=\"file\""));
    }
    EXPECT_NE(boundaries[0], boundaries[1]) << "each request draws its own boundary";

    // A name that is taken refuses a new file.
    EXPECT_EQ(upload(d, "/docs/report.pdf", "clash", "x__vqtemp__10", docs).error_code(), kResultConflict);
}

TEST_F(BoxTest, UnsafeCharactersOfTheNameAreEncodedInThePartHeader) {
    // The raw name and the form expected in the part header. Quotes, CR and LF are encoded, while
    // spaces and the colon stay as they are.
    struct Case {
        std::string name;
        std::string header;
    } cases[] = {
        {"quote\"d.txt", "quote%22d.txt"},
        {"line\r\nContent-Type: text-evil.txt", "line%0D%0AContent-Type: text-evil.txt"},
        {"plain name.txt", "plain name.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(BoxConnection::header_filename(c.name), c.header);

    BoxConnection& d = drive();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        fake.server.clear_requests();
        // The argument is worked out before upload() raises the counter, so "uploads + 1" is the
        // number of the local file about to be written: 1 on the first pass.
        ASSERT_TRUE(upload(d, "/" + c.name, "x", "x__vqtemp__" + std::to_string(uploads + 1)).success());
        const auto posts = requests_to("/api/2.0/files/content");
        ASSERT_EQ(posts.size(), 1u);
        // The closing quote and line end must follow the encoded name directly. A raw quote or
        // line break would have ended the header early.
        EXPECT_NE(posts[0].body.find("filename=\"" + c.header + "\"\r\n"), std::string::npos);
        // The file is found under its raw name, so the encoding stays in the part header and
        // doesn't reach the stored name.
        EXPECT_EQ(fake.content(fake.id_of(c.name)), std::optional<std::string>("x"));
    }
}

TEST_F(BoxTest, DownloadsFollowTheRedirectWithoutTheToken) {
    const std::string bytes = pattern_bytes(3'000'000, 7);
    const std::string id = fake.add_file("0", "data.bin", bytes);
    BoxConnection& d = drive();
    EXPECT_EQ(d.get_content_url(id).rfind("https://dl.boxcloud.com/", 0), 0u);

    orbisk::set_clock(nullptr); // the streamed download waits in real time
    std::string got;
    // Reads bytes 2,000,000 to 2,099,999 of 3,000,000, so a download that ignored the offset would
    // return different data.
    ASSERT_TRUE(read(d, "/data.bin", id, 2'000'000, 100'000, 3'000'000, got).success());
    EXPECT_TRUE(got == bytes.substr(2'000'000, 100'000));
    d.close("/data.bin");
    // Without this flag the loop would also pass when no request reached the download host.
    bool fetched = false;
    for (const auto& r : fake.server.requests()) {
        if (r.header("Host") != "dl.boxcloud.com") continue;
        fetched = true;
        EXPECT_FALSE(r.has_header("Authorization")) << "the token went to the download host";
    }
    EXPECT_TRUE(fetched);

    // A content request that does not redirect gives no address, and the read fails.
    fake.server.script("GET", "/2.0/files/" + id + "/content", orbisk_test::FakeReply::with_status(200, "{}"), 2);
    // The reply is scripted for two requests, so this call doesn't use up the failure that the
    // read below needs.
    EXPECT_EQ(d.get_content_url(id), "");
    EXPECT_FALSE(read(d, "/data.bin", id, 0, 10, 3'000'000, got).success());
    d.close("/data.bin");
}

TEST_F(BoxTest, SearchPathsComeFromThePathCollectionBelowTheRoot) {
    // Three files share one name: the older in /Work/A/B, the newer in /Work/A, and one above the
    // drive's root that must not be found.
    const std::string work = fake.add_folder("0", "Work");
    const std::string a = fake.add_folder(work, "A");
    const std::string b = fake.add_folder(a, "B");
    fake.add_file(b, "c.txt", "old", 1'600'000'000);
    fake.add_file(a, "c.txt", "new", 1'700'000'000);
    fake.add_file("0", "c.txt", "outside the drive");
    BoxConnection& d = drive({{"remotePath", "/Work"}});

    std::vector<RepoObject> found;
    std::string token;
    ASSERT_TRUE(d.searchBucket("/", "c.txt", token, found).success());
    EXPECT_EQ(token, "done");
    ASSERT_EQ(found.size(), 1u) << "one record per name, the later-modified one";
    // The newer file wins (1,700,000,000 against 1,600,000,000), and its path starts below
    // "/Work", because that is the drive's root.
    EXPECT_EQ(found[0].path, "/A/c.txt");

    found.clear();
    // The token is both input and output, and "done" is still in it from the search above.
    token.clear();
    ASSERT_TRUE(d.searchBucket("/A/B", "c.txt", token, found).success());
    ASSERT_EQ(found.size(), 1u);
    // The older file is found here, so the newer one outside the searched folder did not displace
    // it.
    EXPECT_EQ(found[0].path, "/A/B/c.txt");

    // A failed search leaves the token as it was.
    fake.rate_limit(1, 1);
    token = "page";
    EXPECT_EQ(d.searchBucket("/", "c.txt", token, found).error_code(), kResultRateLimited);
    EXPECT_EQ(token, "page");
}

TEST_F(BoxTest, UsageNeverReportsMoreThanIsLeft) {
    BoxConnection& d = drive();
    struct Case {
        int64_t amount;
        int64_t used;
        uint64_t available;
    } cases[] = {{1'000'000, 400'000, 600'000}, {1'000'000, 1'000'000, 0}, {1'000'000, 1'500'000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.used);
        fake.set_quota(c.amount, c.used);
        // The pair is what is left, then the total. In the last case 1,000,000 - 1,500,000 is
        // negative and would wrap to a huge unsigned number, so 0 is expected.
        EXPECT_EQ(d.usage(), (std::pair<uint64_t, uint64_t>{c.available, static_cast<uint64_t>(c.amount)}));
    }
}

TEST_F(BoxTest, FoldersMovesAndDeletesAnswerTheServicesResults) {
    const std::string docs = fake.add_folder("0", "docs");
    const std::string file = fake.add_file(docs, "a.txt", "a");
    fake.add_file("0", "b.txt", "b");
    BoxConnection& d = drive();

    EXPECT_EQ(d.mkdir("docs", "0", 0).error_code(), kResultConflict);
    // One call changes both the parent and the name. It also leaves "docs" empty for the delete
    // further down.
    ConnectionResult moved = d.rename("/docs/a.txt", file, docs, "/renamed.txt", "0", false);
    ASSERT_TRUE(moved.success());
    EXPECT_EQ(moved.ro().name, "renamed.txt");
    EXPECT_EQ(fake.id_of("renamed.txt"), file);
    // The refused rename must leave the file as renamed.txt, since the deletes below go on using
    // it.
    EXPECT_EQ(d.rename("/renamed.txt", file, "0", "/b.txt", "0", false).error_code(), kResultConflict);

    EXPECT_TRUE(d.unlink("/docs", docs, true).success());
    EXPECT_TRUE(d.unlink("/renamed.txt", file, false).success());
    EXPECT_EQ(d.unlink("/renamed.txt", file, false).error_code(), kResultNotFound);
    for (const auto& r : requests_to("/2.0/")) {
        if (r.method == "DELETE") {
            EXPECT_EQ(r.header("If-Match"), "*");
        }
    }
    fake.rate_limit(1, 3);
    std::vector<RepoObject> entries;
    EXPECT_EQ(d.listdir("/", "0", entries).error_code(), kResultRateLimited);
}

TEST_F(BoxTest, ARefusedTokenIsRenewedWithTheRotatedRefreshToken) {
    fake.add_file("0", "a.txt", "a");
    BoxConnection& d = drive();
    const auto options = fake.options();
    std::string stored;
    // Building the drive has already spent the seeded refresh token, so the keychain must now hold
    // its successor.
    ASSERT_EQ(keychain.store().find(options.at("host"), options.at("username"), &stored), orbisk::keychain::kOk);
    EXPECT_EQ(stored, fake.refresh_token()) << "the rotated refresh token is kept";
    EXPECT_NE(stored, "box-refresh-0");

    const int grants = fake.oauth.grants();
    // The drive still holds its access token, but the service now refuses it. The next call has to
    // renew it and repeat the request unseen by the caller.
    fake.oauth.revoke_access_tokens();
    std::vector<RepoObject> entries;
    ASSERT_TRUE(d.listdir("/", "0", entries).success());
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(fake.oauth.grants(), grants + 1);
    ASSERT_EQ(keychain.store().find(options.at("host"), options.at("username"), &stored), orbisk::keychain::kOk);
    // The second renewal rotated the token again. Keeping the old one would make the next refresh
    // fail, as the request below shows.
    EXPECT_EQ(stored, fake.refresh_token());

    // Each refresh token is good for one refresh only.
    const auto spent = orbisk_test::plain_request(
        "POST", "https://api.box.com/oauth2/token",
        "grant_type=refresh_token&refresh_token=box-refresh-0&client_id=" + d.client_id + "&client_secret=" + d.client_secret,
        {"Content-Type: application/x-www-form-urlencoded"}, fake.connect_to());
    // box-refresh-0 was spent when the drive signed in, so using it again is refused.
    EXPECT_EQ(spent.status, 400);
}

} // namespace
