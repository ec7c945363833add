// The Google Drive backend against its fake (Drive v3 and Google's token
// endpoint on www.googleapis.com, over TLS): paging with names gathered,
// the virtual folders, link files, query literals, multipart uploads with a
// boundary of their own, link files never written back, the top's names,
// usage, Drive's rate-limit 403, pathForID, revisions and downloads, the
// whole-account listing and the changes feed.
#include <gtest/gtest.h>

#include <algorithm>

#include "connections/cache_fd.h"
#include "core/logging.h"
#include "engine/ruredevi.h"
#include "fakes/fake_gdrive.h"
#include "fakes/fake_s3_drive.h"
#include "platform/clock/clock.h"

using orbisk_test::FakeGoogleDrive;
using orbisk_test::FakeReply;
using orbisk_test::LocalFile;
using orbisk_test::pattern_bytes;
using orbisk_test::RecordedRequest;

namespace {

// The engine of the application's own windows (not the File Provider one)
// shows "Shared Drives" and the revisions tree.
class WindowsEngine {
public:
    // exchange stores 0 and returns the former value in one step. The destructor puts that value
    // back, so the setting doesn't leak into the next test. Tests create this object before the
    // drive.
    WindowsEngine() : saved_(kvfs_v5.exchange(0)) {}
    ~WindowsEngine() { kvfs_v5 = saved_; }

private:
    int saved_;
};

// A test holds one drive at a time. The virtual clock lets retries and pauses pass without real
// waiting, and its slept() total shows whether the code waited at all.
class GDriveTest : public ::testing::Test {
protected:
    void SetUp() override { kvlog::configure_logging(); }
    void TearDown() override {
        // The drive goes while the fake server still runs. Members would otherwise be destroyed
        // only after TearDown, and the handles could not be released in between.
        drive_.reset();
        orbisk_test::release_idle_curl_handles();
    }
    GDriveConnection& drive(const std::map<std::string, std::string>& options = {}) {
        // A second call replaces the drive, which ends any reference returned earlier.
        drive_ = orbisk_test::make_gdrive_drive(keychain, fake, options);
        return *drive_;
    }
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (const auto& r : fake.server.requests()) {
            // The path is compared in full and without its query, so a request for a single file
            // doesn't count as a listing.
            if (r.method == method && r.path == path) out.push_back(r);
        }
        return out;
    }
    // An id that belongs to an existing file replaces its content, while a temporary id creates a
    // new file below the parent. The local file stays open until the call returns.
    ConnectionResult upload(GDriveConnection& d, const std::string& path, const std::string& id,
                            const std::string& parent, const std::string& bytes) {
        LocalFile file(dir, "up" + std::to_string(++uploads), bytes);
        bool cancel = false;
        return d.upload(path, id, parent, file.fd(), &cancel);
    }
    static std::vector<std::string> names(const std::vector<RepoObject>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        return out;
    }

    orbisk::VirtualClock clock_;
    // This must follow the clock it installs, so that it is destroyed before it.
    orbisk::ScopedClock scoped_{clock_};
    FakeGoogleDrive fake;
    orbisk_test::MemoryKeychain keychain;
    orbisk_test::TempDir dir;
    int uploads = 0;
    std::unique_ptr<GDriveConnection> drive_;
};

TEST_F(GDriveTest, ListsPagesGathersNamesAndEndsWithTheVirtualFolders) {
    WindowsEngine engine;
    // Five items at two a page need three requests. The three b.txt entries are therefore spread
    // over pages, and they can only be merged once names are gathered across all of them.
    fake.set_page_size(2);
    // The newest of the three is neither the first nor the last added, so keeping simply the first
    // or the last one would pick the wrong file.
    fake.add_file("", "b.txt", "old", 1'600'000'000);
    fake.add_file("", "b.txt", "newer", 1'650'000'000);
    fake.add_file("", "b.txt", "older", 1'500'000'000);
    fake.add_file("", "a.txt", "a");
    fake.add_folder("", "Docs");
    GDriveConnection& d = drive();
    std::vector<RepoObject> top;
    ASSERT_TRUE(d.listdir("", "0", top).success());
    // The checks below use positions in this list. The virtual folders come once, after the last
    // page, not once a page.
    EXPECT_EQ(names(top), (std::vector<std::string>{"Docs", "a.txt", "b.txt", "Shared with Me", "Shared Drives"}));
    EXPECT_EQ(top[2].size, 5); // the newest of the three
    EXPECT_EQ(top[3].id, "sharedWithMe");
    EXPECT_EQ(top[4].id, "teamDrives");
    // The folder of shared drives can't be written to, since its entries are not files of the
    // account. A shared drive inside it is writable, with 0775.
    EXPECT_EQ(top[4].permissions, 0550);
    // Entries carry the parent id the caller asked with, here "0", and not the real id of the
    // root, which root_object_id gives.
    EXPECT_EQ(top[0].parent_id, "0");
    EXPECT_EQ(requests("GET", "/drive/v3/files").size(), 3u);
    EXPECT_EQ(d.root_object_id(), FakeGoogleDrive::kRoot);

    fake.share_with_me("from-a-friend.txt", "hi");
    fake.add_team_drive("Team");
    std::vector<RepoObject> shared;
    // The virtual folders are listed by the fixed ids that the top's listing gave them.
    ASSERT_TRUE(d.listdir("/Shared with Me", "sharedWithMe", shared).success());
    EXPECT_EQ(names(shared), std::vector<std::string>{"from-a-friend.txt"});
    std::vector<RepoObject> drives;
    ASSERT_TRUE(d.listdir("/Shared Drives", "teamDrives", drives).success());
    EXPECT_EQ(names(drives), std::vector<std::string>{"Team"});
    EXPECT_EQ(drives[0].permissions, 0775);
}

TEST_F(GDriveTest, GoogleDocumentsAreLinkFilesThatAreNeverWrittenBack) {
    // A document of this type has no bytes to download. The listing itself supplies the content of
    // a small link file in cache_file, so opening it needs no download.
    const std::string doc = fake.add_file("", "Plan", "", 1'700'000'000, "application/vnd.google-apps.document");
    GDriveConnection& d = drive();
    std::vector<RepoObject> top;
    ASSERT_TRUE(d.listdir("", "0", top).success());
    ASSERT_EQ(top[0].name, "Plan.webloc");
    EXPECT_EQ(top[0].isdir, 0);
    // The link stands inside XML, so its & has to be written as &amp; or the file could not be
    // read.
    EXPECT_NE(top[0].cache_file.find("<string>https://docs.google.com/document/d/" + doc + "/edit?usp=drivesdk&amp;a=1</string>"),
              std::string::npos);
    // The size must be that of the generated text, since a reader would otherwise get the file cut
    // short or padded.
    EXPECT_EQ(top[0].size, static_cast<int64_t>(top[0].cache_file.size()));

    // Writing the link file back would replace the document: refused.
    const ConnectionResult back = upload(d, "/Plan.webloc", doc, "0", top[0].cache_file);
    // The refusal comes before any upload is sent, as the empty list of PATCH requests shows. The
    // document's name is checked too.
    EXPECT_EQ(back.error_code(), kResultForbidden);
    EXPECT_EQ(fake.metadata(doc).value("name", ""), "Plan");
    EXPECT_TRUE(requests("PATCH", "/upload/drive/v3/files/" + doc).empty());
    // A rename keeps the document's name without the link suffix.
    ASSERT_TRUE(d.rename("/Plan.webloc", doc, "0", "/Plan 2.webloc", "0", false).success());
    // Without removing .webloc, the next listing would add the suffix a second time.
    EXPECT_EQ(fake.metadata(doc).value("name", ""), "Plan 2");
}

TEST_F(GDriveTest, QueryLiteralsAreEscaped) {
    // The name holds both characters that have a meaning inside a query literal, the apostrophe
    // and the backslash.
    const std::string odd = fake.add_folder("", "it's \\ odd");
    fake.add_file(odd, "inside.txt", "x");
    GDriveConnection& d = drive();
    // Each of the two gets a backslash in front and the whole is put in apostrophes. An unescaped
    // apostrophe would end the literal in the middle of the name.
    EXPECT_EQ(GDriveConnection::q_literal("it's \\ odd"), "'it\\'s \\\\ odd'");
    std::string token;
    std::vector<RepoObject> found;
    // The search text ends in a backslash, which would otherwise escape the closing apostrophe of
    // the literal.
    ASSERT_TRUE(d.searchBucket("/", "it's \\", token, found).success());
    EXPECT_EQ(token, "done");
    EXPECT_EQ(names(found), std::vector<std::string>{"it's \\ odd"});
    std::vector<RepoObject> inside;
    // A name with these characters must not disturb the listing of the folder's content either.
    ASSERT_TRUE(d.listdir("/it's \\ odd", odd, inside).success());
    EXPECT_EQ(names(inside), std::vector<std::string>{"inside.txt"});
}

TEST_F(GDriveTest, UploadsAreMultipartWithABoundaryOfTheirOwn) {
    GDriveConnection& d = drive();
    // Bytes holding a boundary-like line: a fixed boundary would cut them.
    const std::string bytes = "line\n--====kuYvgfymPwIzelfFac2aMNGdoqXmwzw8Stxj\n--orbisk-0123\n" + pattern_bytes(100'000);
    int n = 0;
    // The top goes by three names here: "0", an empty parent and the File Provider's identifier
    // for its root. Drive knows none of them, so each must be turned into the root's real id.
    for (const std::string parent : {"0", "", "NSFileProviderRootContainerItemIdentifier"}) {
        SCOPED_TRACE(parent);
        const std::string name = "new" + std::to_string(++n) + ".txt";
        // The id marks an item that Drive doesn't have yet, so the upload has to create a file
        // with POST and take the new id from the answer.
        const ConnectionResult up = upload(d, "/" + name, "x__vqtemp__1", parent, bytes);
        ASSERT_TRUE(up.success());
        EXPECT_EQ(fake.content(up.ro().id), bytes);
        EXPECT_EQ(fake.metadata(up.ro().id)["parents"][0], FakeGoogleDrive::kRoot);
    }
    const auto posts = requests("POST", "/upload/drive/v3/files");
    // Exactly one request per file is expected. The checks below index into this list.
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_NE(posts[0].header("Content-Type"), posts[1].header("Content-Type"));
    // The metadata is the first part of the body, ahead of the content. It is cut out from the
    // first brace to the first closing brace that ends a line.
    const nlohmann::json meta = nlohmann::json::parse(posts[0].body.substr(posts[0].body.find('{'), posts[0].body.find("}\n") - posts[0].body.find('{') + 1));
    EXPECT_EQ(meta["mimeType"], "text/plain");

    // An existing file gets new content with PATCH and no parents.
    const std::string id = fake.id_of("new1.txt");
    ASSERT_TRUE(upload(d, "/new1.txt", id, "0", "replaced").success());
    EXPECT_EQ(fake.content(id), std::optional<std::string>("replaced"));
    // The content goes to the existing id, so the file isn't duplicated under the same name.
    EXPECT_EQ(requests("PATCH", "/upload/drive/v3/files/" + id).size(), 1u);
}

TEST_F(GDriveTest, TheTopsNamesMeanTheDrivesRootInMkdirAndRename) {
    const std::string work = fake.add_folder("", "Work");
    const std::string sub = fake.add_folder(work, "sub");
    // With a remote path the drive's top is the folder Work, not the root of the account. The
    // names "0" and the File Provider's identifier must both lead there.
    GDriveConnection& d = drive({{"remotePath", "Work"}});
    EXPECT_EQ(d.root_object_id(), work);
    ASSERT_TRUE(d.mkdir("made", "0", 0).success());
    // The new folder lies inside Work. Passing "0" on as it is, or using the account's root, would
    // put it elsewhere.
    EXPECT_FALSE(fake.id_of("Work/made").empty());
    const std::string f = fake.add_file(sub, "f.txt", "f");
    ASSERT_TRUE(d.rename("/sub/f.txt", f, sub, "/f.txt", "NSFileProviderRootContainerItemIdentifier", false).success());
    // A move must remove the old parent as well as add the new one, so the list holds Work alone.
    EXPECT_EQ(fake.metadata(f)["parents"], nlohmann::json::array({work}));
    ASSERT_TRUE(d.unlink("/f.txt", f, false).success());
    // Deleting moves the file to the trash, where its metadata can still be read.
    EXPECT_EQ(fake.metadata(f)["trashed"], true);
}

TEST_F(GDriveTest, UsageAndRateLimits) {
    GDriveConnection& d = drive();
    struct Case {
        int64_t limit;
        int64_t usage;
        std::pair<uint64_t, uint64_t> expected;
    };
    // The pair holds free and total space. A limit of 100 with 40 used leaves 60. With 250 used
    // the free space is 0, because an unsigned subtraction would wrap to a huge number. A limit of
    // -1 means none, and a total of 100,000,000,000,000 bytes stands in for it.
    for (const Case& c : {Case{100, 40, {60, 100}}, Case{100, 100, {100, 100}}, Case{100, 250, {0, 100}},
                          Case{-1, 5, {100'000'000'000'000 - 5, 100'000'000'000'000}}}) {
        fake.set_quota(c.limit, c.usage);
        EXPECT_EQ(d.usage(), c.expected) << c.usage;
    }
    fake.rate_limit(1);
    std::vector<RepoObject> top;
    // Drive reports its rate limit with status 403, which must be told apart from a refusal for
    // missing rights.
    EXPECT_EQ(d.listdir("", "0", top).error_code(), kResultRateLimited);
}

TEST_F(GDriveTest, PathForIdWaitsOutPassingFailuresAndNeverGivesAPart) {
    const std::string a = fake.add_folder("", "A");
    const std::string b = fake.add_folder(a, "B");
    const std::string item = fake.add_file(b, "item", "i");
    GDriveConnection& d = drive();
    (void)d.root_object_id();
    // The path is built from the item upwards, with one parent looked up after another until the
    // root is reached.
    EXPECT_EQ(d.pathForID(item), "/A/B/item");

    // The failure hits a folder in the middle of the climb. It is temporary, so the lookup is
    // tried again and the full path still comes out.
    fake.server.script("GET", "/drive/v3/files/" + b, FakeReply::with_status(503, "{}"));
    const auto before = clock_.slept();
    EXPECT_EQ(d.pathForID(item), "/A/B/item");
    // The clock's total grows only when code sleeps on it, so this shows a pause before the new
    // attempt.
    EXPECT_GT(clock_.slept(), before);

    fake.server.script("GET", "/drive/v3/files/" + a, FakeReply::with_status(404, "{}"));
    // A parent that can't be found is final. The answer is empty rather than "/B/item", which
    // would look like a valid path but point to the wrong place.
    EXPECT_EQ(d.pathForID(item), "");
}

TEST_F(GDriveTest, RevisionsAreFoldersOfVersionsThatOpen) {
    WindowsEngine engine;
    const std::string docs = fake.add_folder("", "Docs");
    const std::string report = fake.add_file(docs, "report.docx", "v2");
    fake.add_revision(report, "report.docx", "v1", "2021-03-04T05:06:07.000Z");
    GDriveConnection& d = drive();
    std::vector<RepoObject> view;
    // Below this prefix the tree mirrors the real folders, but each file appears as a folder of
    // its versions. The folder id passed in is the real one.
    ASSERT_TRUE(d.listdir("/.kestrune/Docs", docs, view).success());
    ASSERT_EQ(view.size(), 1u);
    EXPECT_EQ(view[0].isdir, 1);
    // The prefix on the id marks the file's revision folder and keeps it distinct from the file
    // itself. The next listing passes it back.
    EXPECT_EQ(view[0].id, "!!!" + report);
    std::vector<RepoObject> revisions;
    ASSERT_TRUE(d.listdir("/.kestrune/Docs/report.docx", view[0].id, revisions).success());
    ASSERT_EQ(revisions.size(), 1u);
    // The time goes between the stem and the extension, so the version still opens with the right
    // program. Colons become dashes in the file name.
    EXPECT_EQ(revisions[0].name, "report - 2021-03-04T05-06-07.000Z.docx");
    // The id joins file and revision, so the download below needs nothing else to find the
    // version. Its path is only a label, which close takes again.
    EXPECT_EQ(revisions[0].id, report + "|rev1");

    orbisk::set_clock(nullptr); // streamed downloads wait in real time
    std::string out(2, '\0');
    int received = 0;
    ASSERT_TRUE(d.download("/rev", revisions[0].id, out.data(), 0, 2, 2, &received).success());
    EXPECT_EQ(out, "v1");
    d.close("/rev");
    const std::string big = pattern_bytes(1'500'000);
    const std::string big_id = fake.add_file("", "big.bin", big);
    std::string part(1000, '\0');
    // The range starts far into the file, so the bytes compared below would differ if the offset
    // were ignored.
    ASSERT_TRUE(d.download("/big.bin", big_id, part.data(), 1'200'000, 1000, 1'500'000, &received).success());
    EXPECT_EQ(part, big.substr(1'200'000, 1000));
    d.close("/big.bin");
}

TEST_F(GDriveTest, TheWholeAccountComesInPagesOfTenKeepingNamesOfOtherFolders) {
    const std::string a = fake.add_folder("", "A");
    const std::string b = fake.add_folder("", "B");
    fake.add_file(a, "notes.txt", "in a");
    fake.add_file(b, "notes.txt", "in b");
    fake.add_file(b, "twice.txt", "old", 1'600'000'000);
    fake.add_file(b, "twice.txt", "newer", 1'650'000'000);
    for (int i = 0; i < 8; ++i) fake.add_file(a, "f" + std::to_string(i), "x");
    const std::string gone = fake.add_file("", "trashed.txt", "t");
    GDriveConnection& d = drive();
    ASSERT_TRUE(d.unlink("/trashed.txt", gone, false).success());
    // The listing still works when called directly, as the rest of this test does.
    EXPECT_FALSE(d.is_listdirfull_supported()); // the engine does not walk the account

    std::vector<RepoObject> all;
    std::string token;
    int pages = 0;
    // The limit ends the loop with a failed count below if the token never becomes "done".
    while (token != "done" && pages < 5) {
        ASSERT_TRUE(d.listdirfull(all, token).success());
        ++pages;
    }
    EXPECT_EQ(pages, 2); // 14 items, ten a page
    const auto lists = requests("GET", "/drive/v3/files");
    ASSERT_EQ(lists.size(), 2u);
    // The first request must not send an empty page token. The second carries the position after
    // the first ten items.
    EXPECT_EQ(lists[0].query.find("pageToken"), std::string::npos);
    EXPECT_NE(lists[1].query.find("pageToken=10"), std::string::npos);
    EXPECT_NE(lists[0].query.find("pageSize=10"), std::string::npos);
    int notes = 0;
    for (const RepoObject& ro : all) {
        EXPECT_NE(ro.name, "trashed.txt");
        // Equal names are merged only within one folder, so the notes.txt of A and that of B must
        // both remain.
        if (ro.name == "notes.txt") ++notes;
        if (ro.name == "twice.txt") {
            // "newer" has five bytes and "old" three, so the size tells which version was kept.
            EXPECT_EQ(ro.size, 5);
        }
    }
    EXPECT_EQ(notes, 2);
    EXPECT_EQ(all.size(), 13u); // 14 less one of the two "twice.txt"
    // After the last page nothing more is asked.
    ASSERT_TRUE(d.listdirfull(all, token).success());
    EXPECT_EQ(requests("GET", "/drive/v3/files").size(), 2u);
}

TEST_F(GDriveTest, TheChangesFeedFollowsPagesAndKeepsRemovedItems) {
    const std::string keep = fake.add_file("", "keep.txt", "k");
    const std::string trash = fake.add_file("", "trash.txt", "t");
    const std::string forever = fake.add_file("", "forever.txt", "f");
    GDriveConnection& d = drive();
    EXPECT_FALSE(d.is_list_changes_supported());

    // This word asks for the current position instead of changes. The call replaces it with a
    // token from the service, and later calls continue from there.
    std::string token = "latest";
    std::vector<RepoObject> changes;
    ASSERT_TRUE(d.list_changes(changes, &token).success());
    EXPECT_TRUE(changes.empty()); // "latest" starts from now
    ASSERT_EQ(requests("GET", "/drive/v2/changes/startPageToken").size(), 1u);
    const std::string start = token;
    EXPECT_NE(start, "latest");

    // Small pages force the feed to be read over several calls, with the token carrying the
    // position between them.
    fake.set_page_size(2);
    ASSERT_TRUE(d.rename("/keep.txt", keep, "0", "/kept.txt", "0", false).success());
    ASSERT_TRUE(d.rename("/kept.txt", keep, "0", "/kept again.txt", "0", false).success());
    ASSERT_TRUE(d.unlink("/trash.txt", trash, false).success());
    fake.delete_forever(forever);
    fake.add_team_drive("Team"); // a shared drive's change is no item
    const std::string added = fake.add_file("", "new.txt", "n");

    std::map<std::string, RepoObject> seen;
    std::vector<std::string> tokens;
    // The loop ends when a call hands back the token it was given, which means the end is reached.
    // The limit of six calls guards against a token that keeps changing.
    for (int call = 0; call < 6 && (tokens.empty() || tokens.back() != token); ++call) {
        tokens.push_back(token);
        changes.clear();
        ASSERT_TRUE(d.list_changes(changes, &token).success());
        for (const RepoObject& ro : changes) {
            // keep.txt was renamed twice but may appear only once over all the calls together,
            // with its latest name.
            EXPECT_EQ(seen.count(ro.id), 0u) << ro.id; // one change per item
            seen[ro.id] = ro;
        }
    }
    // Still one request, the one from before: a stored token must not make the drive ask for a new
    // start, as the changes in between would be lost.
    EXPECT_EQ(requests("GET", "/drive/v2/changes/startPageToken").size(), 1u);
    // The four are the renamed, the trashed, the removed and the added file.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[keep].name, "kept again.txt");
    EXPECT_EQ(seen[keep].deleted, 0);
    EXPECT_EQ(seen[trash].deleted, 1); // in the trash
    EXPECT_EQ(seen[forever].deleted, 1); // removed: only the id is known
    EXPECT_TRUE(seen[forever].name.empty());
    EXPECT_EQ(seen[added].name, "new.txt");
    // A change carries the parent's real id. A listing of the top gives "0" instead.
    EXPECT_EQ(seen[added].parent_id, FakeGoogleDrive::kRoot);
    // Once at the end the token stays and no change comes twice.
    changes.clear();
    const std::string end = token;
    ASSERT_TRUE(d.list_changes(changes, &token).success());
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(token, end);

    // A token the service refuses is kept as it was.
    std::string bad = "not-a-token";
    // A failed call must not move the position, or the changes after it would be skipped.
    EXPECT_FALSE(d.list_changes(changes, &bad).success());
    EXPECT_EQ(bad, "not-a-token");
}

TEST_F(GDriveTest, ARevokedTokenIsRefreshedAndTheRotatedOneKept) {
    // Each refresh now hands out a new refresh token. A drive that went on using its first one
    // would not match the check below.
    fake.rotate_refresh_tokens();
    GDriveConnection& d = drive();
    // Making the drive already signs in, so the count starts from here.
    const int grants = fake.oauth.grants();
    fake.oauth.revoke_access_tokens();
    std::vector<RepoObject> top;
    // The listing is refused once, the token is refreshed, and the same listing is sent again. The
    // caller sees only the success.
    EXPECT_TRUE(d.listdir("", "0", top).success());
    EXPECT_EQ(fake.oauth.grants(), grants + 1);
    // The new refresh token must replace the old one in the drive, since the next refresh has to
    // send it.
    EXPECT_EQ(d.refresh_token, fake.oauth.last_refresh_token());
    // The last form belongs to the refresh just made, and it must carry the same client the drive
    // signed in with.
    const auto form = fake.oauth.forms().back();
    EXPECT_EQ(form.at("client_id"), d.client_id);
    EXPECT_EQ(form.at("grant_type"), "refresh_token");
}

} // namespace
