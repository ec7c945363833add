// The Dropbox backend against its fake over TLS on the real host names:
// cursors across pages, the root namespace header, the "~$" name mapping on
// every path sent, "Dropbox-API-Arg" escaping, one-request and session
// uploads (a failed chunk fails the upload and finishes nothing), search,
// usage, ranged downloads, and the change feed kept to folders the drive's
// FilesDB knows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "cache/files_db.h"
#include "connections/cache_fd.h"
#include "core/logging.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_dropbox.h"
#include "fakes/fake_s3_drive.h"
#include "platform/clock/clock.h"

using orbisk_test::FakeDropbox;
using orbisk_test::FakeReply;
using orbisk_test::LocalFile;
using orbisk_test::pattern_bytes;
using orbisk_test::RecordedRequest;

namespace {

// Fixture that gives a test its own fake server, in-memory keychain and temporary folder. Tests
// prepare the fake first, then call drive(), and afterwards check both the drive's answers and the
// requests the fake recorded, so a right result reached through a wrong request still fails.
class DropboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        kvlog::configure_logging();
        fake.accept_token("sl.token");
    }
    // The drive goes before the idle curl handles are released, so nothing of it still holds a
    // connection at that point. The fake and the keychain are members and outlive this call.
    void TearDown() override {
        drive_.reset();
        orbisk_test::release_idle_curl_handles();
    }
    // The fixture owns the drive and hands out a reference. A second call in the same test
    // replaces drive_, which destroys the earlier drive and leaves its reference dangling.
    DropboxConnection& drive(const std::map<std::string, std::string>& options = {}) {
        drive_ = orbisk_test::make_dropbox_drive(keychain, fake, "sl.token", options);
        return *drive_;
    }
    // Compares the whole path, so asking for "files/list_folder" does not count
    // "/2/files/list_folder/continue". The matches keep the order of requests(), which lets tests
    // use [0] for the first call and back() for the latest.
    std::vector<RecordedRequest> calls(const std::string& function) const {
        std::vector<RecordedRequest> out;
        for (const auto& r : fake.server.requests()) {
            if (r.path == "/2/" + function) out.push_back(r);
        }
        return out;
    }
    // Upload and download calls carry their arguments in this header because the HTTP body holds
    // file bytes; the other calls are read with body(). Text that is not JSON makes parse() throw,
    // which fails the test.
    static nlohmann::json arg(const RecordedRequest& r) { return nlohmann::json::parse(r.header("Dropbox-API-Arg")); }
    static nlohmann::json body(const RecordedRequest& r) { return nlohmann::json::parse(r.body); }
    // Writes the bytes to a fresh local file (up1, up2 and so on) and uploads from its descriptor.
    // Without a cancel flag from the caller it passes a local one that stays false and lives only
    // for this call.
    ConnectionResult upload(DropboxConnection& d, const std::string& path, const std::string& bytes, bool* cancel = nullptr) {
        LocalFile file(dir, "up" + std::to_string(++uploads), bytes);
        bool no = false;
        return d.upload(path, "", "", file.fd(), cancel != nullptr ? cancel : &no);
    }

    // The order of these two members matters: scoped_ is built from clock_, and members are
    // destroyed in reverse, so the clock outlives the scope that refers to it.
    orbisk::VirtualClock clock_;
    orbisk::ScopedClock scoped_{clock_};
    FakeDropbox fake;
    orbisk_test::MemoryKeychain keychain;
    orbisk_test::TempDir dir;
    int uploads = 0;
    // Empty until a test makes a drive. It is declared after the fake and the keychain, so even
    // without TearDown it would be destroyed before them.
    std::unique_ptr<DropboxConnection> drive_;
};

TEST_F(DropboxTest, ListingFollowsCursorsAndMapsNames) {
    // Set before drive() because the drive already knows its root namespace when drive() returns,
    // ahead of the first listing.
    fake.set_root_namespace("123");
    fake.set_page_size(2);
    // "/~!lock.docx" is the spelling the service stores; the listing has to give it back as
    // "~$lock.docx". Four files and one folder at two entries a page make pages of 2, 2 and 1,
    // hence one list_folder call and two continue calls below.
    for (const char* name : {"/a.txt", "/b.txt", "/~!lock.docx", "/d.txt"}) fake.put_file(name, "x");
    fake.make_folder("/sub");
    DropboxConnection& d = drive();
    ASSERT_EQ(d.root_namespace(), "123");

    std::vector<RepoObject> entries;
    ASSERT_TRUE(d.listdir("/", "", entries).success());
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // Sorting makes the comparison independent of the order the service lists in. "~" comes after
    // the letters in ASCII, so the lock file ends up last.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "d.txt", "sub", "~$lock.docx"}));
    auto sub = std::find_if(entries.begin(), entries.end(), [](const RepoObject& r) { return r.name == "sub"; });
    EXPECT_EQ(sub->isdir, 1);
    EXPECT_EQ(sub->size, 0);
    EXPECT_EQ(calls("files/list_folder").size(), 1u);
    EXPECT_EQ(calls("files/list_folder/continue").size(), 2u);
    // The root travels as an empty string, not as "/", which is how the Dropbox API names it.
    EXPECT_EQ(body(calls("files/list_folder")[0])["path"], "");
    // The header has to be on the follow-up pages too, or they would be answered for another root.
    // It is compared as exact text, including the blanks after the colons.
    for (const auto& r : calls("files/list_folder/continue")) {
        EXPECT_EQ(r.header("Dropbox-API-Path-Root"), "{\".tag\": \"namespace_id\", \"namespace_id\": \"123\"}");
    }
    // Calls without arguments declare no form body.
    for (const char* function : {"users/get_current_account", "users/get_space_usage"}) {
        // The test makes neither call itself; the drive has sent both by this point, so an empty
        // list here means its setup or listing changed.
        ASSERT_FALSE(calls(function).empty()) << function;
        EXPECT_EQ(calls(function)[0].header("Content-Type").find("form"), std::string::npos);
    }

    // A cursor that the service resets ends the listing with its status;
    // the pages already read stay.
    entries.clear();
    fake.reset_cursors();
    fake.server.script("POST", "/2/files/list_folder/continue", FakeReply::with_status(409, "{\"error_summary\": \"reset/..\", \"error\": {\".tag\": \"reset\"}}"));
    // The first page comes from list_folder and succeeds with two entries; the scripted 409 meets
    // the first continue call. That is why the result is a conflict while entries holds 2.
    const ConnectionResult reset = d.listdir("/", "", entries);
    EXPECT_EQ(reset.error_code(), kResultConflict);
    EXPECT_EQ(entries.size(), 2u);
}

TEST_F(DropboxTest, RootPathPrefixesEveryPath) {
    fake.make_folder("/Work");
    fake.put_file("/Work/a.txt", "a");
    // The option is given without a leading slash. The drive has to add it, and has to turn its
    // own root "/" into "/Work" with no slash at the end.
    DropboxConnection& d = drive({{"remotePath", "Work"}});
    std::vector<RepoObject> entries;
    ASSERT_TRUE(d.listdir("/", "", entries).success());
    EXPECT_EQ(body(calls("files/list_folder").back())["path"], "/Work");
    ASSERT_TRUE(d.rename("/a.txt", "", "", "/b.txt", "", false).success());
    EXPECT_TRUE(fake.exists("/Work/b.txt"));
    // Both ends of a move need the prefix: with it missing from to_path, the file would leave the
    // drive's folder.
    const nlohmann::json move = body(calls("files/move").back());
    EXPECT_EQ(move["from_path"], "/Work/a.txt");
    EXPECT_EQ(move["to_path"], "/Work/b.txt");
}

// The mapping applies to each path component, not just the last: "/~$dir/~$lock.docx" is stored as
// "/~!dir/~!lock.docx". The test looks into the fake for the stored spelling and at listdir() for
// the local one, so a mapping missing in either direction shows.
TEST_F(DropboxTest, LockFileNamesAreMappedOnEveryPathSent) {
    DropboxConnection& d = drive();
    // mkdir takes the name and its parent separately, so this covers a path the drive has to join
    // before or after mapping.
    ASSERT_TRUE(d.mkdir("~$dir", "/", 0).success());
    EXPECT_TRUE(fake.exists("/~!dir"));
    ASSERT_TRUE(upload(d, "/~$dir/~$lock.docx", "lock").success());
    EXPECT_TRUE(fake.exists("/~!dir/~!lock.docx"));
    ASSERT_TRUE(d.rename("/~$dir/~$lock.docx", "", "", "/~$dir/~$other.docx", "", false).success());
    EXPECT_TRUE(fake.exists("/~!dir/~!other.docx"));
    std::vector<RepoObject> entries;
    ASSERT_TRUE(d.listdir("/~$dir", "", entries).success());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "~$other.docx");
    ASSERT_TRUE(d.unlink("/~$dir/~$other.docx", "", false).success());
    EXPECT_FALSE(fake.exists("/~!dir/~!other.docx"));
    // A large upload commits under the mapped name too.
    d.chunk_size = 100;
    // 250 bytes at a chunk size of 100 go up through a session, where the target path is sent with
    // the commit and not with the data. That is a separate place where the name has to be mapped.
    ASSERT_TRUE(upload(d, "/~$dir/~$big.docx", pattern_bytes(250)).success());
    EXPECT_EQ(fake.file("/~!dir/~!big.docx"), pattern_bytes(250));
}

// A delete of a path the service does not hold (path_lookup/not_found,
// replayed after a restart) is "not found", which the write-back counts
// done; every other refusal stays a conflict and deletes nothing.
TEST_F(DropboxTest, ADeleteOfAMissingPathIsNotFoundAndOtherRefusalsStayConflicts) {
    fake.put_file("/kept.txt", "k");
    DropboxConnection& d = drive();
    EXPECT_EQ(d.unlink("/gone.txt", "", false).error_code(), kResultNotFound);
    // Here the parent folder is missing as well, and the answer must still be "not found".
    EXPECT_EQ(d.unlink("/gone dir/a.txt", "", false).error_code(), kResultNotFound);
    // The third text is the subtle one: its summary says "path_lookup/not_found" but the nested
    // error object lacks that tag, and it must stay a conflict. So the decision rests on the
    // structured tags, not on the summary. The last text checks that a body which is not JSON also
    // ends as a conflict.
    const std::vector<std::string> refusals = {
        R"({"error_summary": "path_write/no_write_permission/..", "error": {".tag": "path_write", "path_write": {".tag": "no_write_permission"}}})",
        R"({"error_summary": "path_lookup/malformed_path/..", "error": {".tag": "path_lookup", "path_lookup": {".tag": "malformed_path"}}})",
        R"({"error_summary": "path_lookup/not_found/..", "error": {".tag": "path_lookup"}})",
        R"({"error_summary": "too_many_write_operations/..", "error": {".tag": "too_many_write_operations"}})",
        "not json",
    };
    for (const std::string& refusal : refusals) {
        SCOPED_TRACE(refusal);
        fake.server.script("POST", "/2/files/delete", FakeReply::with_status(409, refusal));
        EXPECT_EQ(d.unlink("/kept.txt", "", false).error_code(), kResultConflict);
        EXPECT_TRUE(fake.exists("/kept.txt"));
    }
}

TEST_F(DropboxTest, ApiArgumentsAreAsciiWithUnicodeEscapes) {
    struct Case {
        nlohmann::json value;
        std::string text;
    };
    // The texts are compared exactly. The emoji is U+1F600, above 0xFFFF, so it needs a surrogate
    // pair: 0x1F600 - 0x10000 = 0xF600, which gives d83d and de00. The third case shows that a
    // quote inside a value is escaped and a number stays unquoted.
    const Case cases[] = {
        {{{"path", "/Café.txt"}}, "{\"path\":\"/Caf\\u00e9.txt\"}"},
        {{{"path", "/\xF0\x9F\x98\x80"}}, "{\"path\":\"/\\ud83d\\ude00\"}"},
        {{{"offset", 5}, {"session_id", "s\"1"}}, "{\"offset\":5,\"session_id\":\"s\\\"1\"}"},
    };
    for (const Case& c : cases) EXPECT_EQ(DropboxConnection::api_arg(c.value), c.text);

    // The service refuses raw bytes above 0x7F; escaped, "Café.txt" goes up.
    DropboxConnection& d = drive();
    // This request bypasses the drive and sends the two UTF-8 bytes of "é" unescaped. The 400
    // proves that the fake really refuses them, so the upload that follows can succeed only
    // because the drive escapes its argument.
    const orbisk_test::PlainReply raw = orbisk_test::plain_request(
        "POST", "https://content.dropboxapi.com/2/files/upload", "x",
        {"Authorization: Bearer sl.token", "Content-Type: application/octet-stream",
         "Dropbox-API-Arg: {\"path\":\"/Caf\xC3\xA9.txt\",\"mode\":\"overwrite\"}"},
        fake.connect_to());
    EXPECT_EQ(raw.status, 400);
    ASSERT_TRUE(upload(d, "/Café 日本.txt", "bonjour").success());
    EXPECT_EQ(fake.file("/Café 日本.txt"), std::optional<std::string>("bonjour"));
}

TEST_F(DropboxTest, UploadsUseOneRequestBelowTheChunkSizeAndSessionsFromIt) {
    DropboxConnection& d = drive();
    // A small limit puts the boundary at sizes that are cheap to send. The cases sit just below
    // it, exactly on it and above it.
    d.chunk_size = 1000;
    struct Case {
        size_t size;
        size_t uploads;
        std::vector<size_t> chunks; // start, appends
    };
    // 999 bytes fit below the limit and go in one request. 1000 bytes already use a session,
    // although a single chunk holds them. 2400 bytes give a start of 1000 and appends of 1000 and
    // 400.
    const Case cases[] = {
        {999, 1, {}},
        {1000, 0, {1000}},
        {2400, 0, {1000, 1000, 400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The same drive serves all cases, so the requests recorded for the case before, and those
        // of the drive's setup, must not enter the counts.
        fake.server.clear_requests();
        const std::string bytes = pattern_bytes(c.size, static_cast<unsigned>(c.size));
        const ConnectionResult r = upload(d, "/f.bin", bytes);
        ASSERT_TRUE(r.success());
        EXPECT_EQ(r.ro().size, static_cast<int64_t>(c.size));
        EXPECT_EQ(fake.file("/f.bin"), bytes);
        EXPECT_EQ(calls("files/upload").size(), c.uploads);
        std::vector<size_t> chunks;
        // Start and append are two functions, so the loop reads the full request list instead of
        // calls(); this keeps the chunks in the order they were sent across both.
        for (const auto& req : fake.server.requests()) {
            if (req.path == "/2/files/upload_session/start" || req.path == "/2/files/upload_session/append") {
                chunks.push_back(req.body.size());
            }
        }
        EXPECT_EQ(chunks, c.chunks);
        if (!c.chunks.empty()) {
            ASSERT_EQ(calls("files/upload_session/finish").size(), 1u);
            const nlohmann::json finish = arg(calls("files/upload_session/finish")[0]);
            // The offset in the finish call equals the file size, for example 2400 after 1000 +
            // 1000 + 400. All bytes have gone up before the commit.
            EXPECT_EQ(finish["cursor"]["offset"], c.size);
            // From the second case on, "/f.bin" already exists on the service, so the commit has
            // to replace it.
            EXPECT_EQ(finish["commit"]["mode"], "overwrite");
        }
    }
}

TEST_F(DropboxTest, AFailedChunkFailsTheUploadAndKeepsTheStoredFile) {
    fake.put_file("/keep.bin", "the good one");
    DropboxConnection& d = drive();
    d.chunk_size = 1000;
    // A server error and a refusal must end the same way. An upload that carried on after either
    // would commit a file with a hole in it.
    for (int status : {500, 409}) {
        SCOPED_TRACE(status);
        fake.server.clear_requests();
        // Only append is scripted to fail. For 2500 bytes the start call with the first 1000
        // succeeds, so the failure hits an upload that is already under way.
        fake.server.script("POST", "/2/files/upload_session/append", FakeReply::with_status(status, "{}"));
        const ConnectionResult r = upload(d, "/keep.bin", pattern_bytes(2500));
        EXPECT_FALSE(r.success());
        EXPECT_TRUE(calls("files/upload_session/finish").empty());
        // The stored file is replaced at the commit, so without a finish call the earlier content
        // has to be intact.
        EXPECT_EQ(fake.file("/keep.bin"), std::optional<std::string>("the good one"));
    }
}

TEST_F(DropboxTest, AChunkThatCannotSendItsBytesFailsTheUpload) {
    fake.put_file("/keep.bin", "the good one");
    DropboxConnection& d = drive();
    d.chunk_size = 1000;
    // The cache file holds fewer bytes than its recorded size: the second
    // chunk comes up short and the third would send nothing.
    LocalFile file(dir, "short", pattern_bytes(1500));
    file.fd()->set_size(3000);
    // Calls the drive directly because the fixture's upload() would write a file whose size
    // matches its bytes. Planned are three chunks of 1000; the file can supply 1000, 500 and 0.
    bool cancel = false;
    EXPECT_FALSE(d.upload("/keep.bin", "", "", file.fd(), &cancel).success());
    EXPECT_TRUE(calls("files/upload_session/finish").empty());
    EXPECT_EQ(fake.file("/keep.bin"), std::optional<std::string>("the good one"));
}

TEST_F(DropboxTest, SearchGivesEachNameOnceBelowTheFolder) {
    // Two files share the name a.jpg and differ in time, c.jpg lies outside the searched folder,
    // and the names end in lower case while the search asks for "JPG". One search thus covers the
    // choice among duplicates, the folder limit and letter case.
    fake.put_file("/photos/a.jpg", "1", 1'700'000'000);
    fake.put_file("/photos/old/a.jpg", "22", 1'600'000'000);
    fake.put_file("/photos/b.jpg", "333");
    fake.put_file("/other/c.jpg", "4444");
    DropboxConnection& d = drive();
    // Goes in empty to begin a search and comes back as "done", the value a caller checks to know
    // that no further call is needed.
    std::string token;
    std::vector<RepoObject> found;
    ASSERT_TRUE(d.searchBucket("/photos", "JPG", token, found).success());
    EXPECT_EQ(token, "done");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "a.jpg");
    EXPECT_EQ(found[0].path, "/photos/a.jpg"); // the newer one of the two
    EXPECT_EQ(found[1].name, "b.jpg");
}

TEST_F(DropboxTest, UsageNeverWrapsAround) {
    struct Case {
        uint64_t allocated;
        int64_t used;
        std::pair<uint64_t, uint64_t> expected;
    };
    // With 40 of 100 used the pair is 60 and 100. With 150 of 100 used the first number must be 0,
    // because an unsigned 100 - 150 would wrap to an enormous amount of space.
    const Case cases[] = {
        {100, 40, {60, 100}},
        {100, 100, {100, 100}},
        {100, 150, {0, 100}},
    };
    DropboxConnection& d = drive();
    for (const Case& c : cases) {
        // The quota changes while the drive stays the same, so usage() has to ask the service
        // again instead of repeating its previous answer.
        fake.set_quota(c.allocated, c.used);
        EXPECT_EQ(d.usage(), c.expected) << c.used;
    }
}

TEST_F(DropboxTest, DownloadsByIdFromAnOffset) {
    const std::string bytes = pattern_bytes(3'000'000);
    fake.put_file("/big.bin", bytes);
    DropboxConnection& d = drive();
    // A streamed download waits for the transfer thread in real time.
    orbisk::set_clock(nullptr);
    std::string out(1000, '\0');
    int received = 0;
    // Asks for 1000 bytes at offset 2,500,000 of a 3,000,000-byte file. The count comes back
    // through received, separately from the result, so both are checked before the bytes are
    // compared.
    const ConnectionResult r =
        d.download("/big.bin", fake.id_of("/big.bin"), out.data(), 2'500'000, 1000, 3'000'000, &received);
    ASSERT_TRUE(r.success());
    ASSERT_EQ(received, 1000);
    EXPECT_EQ(out, bytes.substr(2'500'000, 1000));
    const auto downloads = calls("files/download");
    ASSERT_FALSE(downloads.empty());
    // The service accepts an id in place of a path, and the drive prefers the id it was given.
    EXPECT_EQ(arg(downloads[0])["path"], fake.id_of("/big.bin"));
    d.close("/big.bin");
}

TEST_F(DropboxTest, TheChangeFeedKeepsEntriesOfFoldersTheDriveKnows) {
    orbisk_test::TempDir db_dir;
    FilesDB files(db_dir.str(), std::wstring(), db_dir.str() + "/", "", nullptr, {});
    ASSERT_TRUE(files.is_open());
    // Adds a folder row to the drive's database, not to the service. An ASSERT in a lambda leaves
    // only the lambda, so a failed put is reported but the test body goes on.
    auto row = [&](const std::string& path, const std::string& id) {
        RepoObject folder;
        folder.id = id;
        folder.isdir = 1;
        folder.permissions = 0755;
        ASSERT_GE(files.put(path, folder, true, "FILES"), 0);
    };
    // The drive's root is stored under the empty path. Its row id is what "/top.txt" must later
    // show as its parent_id.
    row("", "top-row");
    row("/Docs", "docs-row");
    // From here on the service is filled. /Docs exists on both sides, /Other only on the service,
    // and that difference is what the feed has to filter by.
    fake.make_folder("/Docs");
    fake.make_folder("/Other");
    fake.put_file("/Docs/a.txt", "a");
    drive_ = orbisk_test::make_dropbox_drive(keychain, fake, "sl.token", {}, &files);
    DropboxConnection& d = *drive_;
    EXPECT_FALSE(d.is_list_changes_supported()); // the engine does not follow it

    // "latest" asks for a starting point instead of changes: the call replaces it with a real
    // cursor and returns no entries, so files that exist already are not reported.
    std::string token = "latest";
    std::vector<RepoObject> changes;
    ASSERT_TRUE(d.list_changes(changes, &token).success());
    EXPECT_TRUE(changes.empty()); // from now on
    ASSERT_EQ(calls("files/list_folder/get_latest_cursor").size(), 1u);
    EXPECT_EQ(body(calls("files/list_folder/get_latest_cursor")[0]), (nlohmann::json{{"path", ""}, {"recursive", true}}));
    EXPECT_NE(token, "latest");

    fake.set_page_size(2);
    ASSERT_TRUE(upload(d, "/Docs/new.txt", "n").success());
    ASSERT_TRUE(upload(d, "/top.txt", "t").success());
    ASSERT_TRUE(upload(d, "/Docs/~$lock.docx", "l").success());
    fake.put_file("/Other/x.txt", "x"); // no row for /Other
    fake.put_file("/Docs/Deeper/y.txt", "y"); // /Docs/Deeper is kept, y.txt is not
    ASSERT_TRUE(d.unlink("/Docs/a.txt", "", false).success());
    // Counted before the call so that only the pages of this list_changes are measured. Six
    // changes or more at two a page need at least three continue calls.
    const size_t before = calls("files/list_folder/continue").size();
    ASSERT_TRUE(d.list_changes(changes, &token).success());
    EXPECT_GE(calls("files/list_folder/continue").size() - before, 3u); // pages followed in one call
    // Keying by path sorts the entries and folds repeats, so the check depends neither on the
    // feed's order nor on how often a path appears in it.
    std::map<std::string, RepoObject> by_path;
    for (const RepoObject& ro : changes) by_path[ro.path] = ro;
    std::vector<std::string> paths;
    for (const auto& [path, ro] : by_path) paths.push_back(path);
    // Capitals sort before small letters, so "Deeper" precedes "a.txt". The direct parent decides:
    // /Docs has a row, so its new folder Deeper is kept, while y.txt is dropped because Deeper has
    // no row, and the feed does not add one.
    EXPECT_EQ(paths, (std::vector<std::string>{"/Docs/Deeper", "/Docs/a.txt", "/Docs/new.txt", "/Docs/~$lock.docx", "/top.txt"}));
    EXPECT_EQ(by_path["/Docs/new.txt"].parent_id, "docs-row");
    EXPECT_EQ(by_path["/top.txt"].parent_id, "top-row");
    EXPECT_EQ(by_path["/Docs/~$lock.docx"].name, "~$lock.docx");
    // A deletion is reported as an entry too, with its parent_id taken from the folder's row, so
    // the caller can place it although the file is gone.
    EXPECT_EQ(by_path["/Docs/a.txt"].deleted, 1);
    EXPECT_EQ(by_path["/Docs/a.txt"].parent_id, "docs-row");

    // A cursor the service has reset fails and stays as it was.
    fake.reset_cursors();
    // The token may move forward only on success. Had the failed call changed it, the caller would
    // lose the position it had reached.
    const std::string kept = token;
    changes.clear();
    EXPECT_EQ(d.list_changes(changes, &token).error_code(), kResultConflict);
    EXPECT_EQ(token, kept);
    EXPECT_TRUE(changes.empty());
}

TEST_F(DropboxTest, RefusedTokenAndRateLimitGiveTheirCodes) {
    DropboxConnection& d = drive();
    // Set after drive() so that the limit meets the listing and not the requests of the drive's
    // setup.
    fake.rate_limit(1, 3);
    std::vector<RepoObject> entries;
    EXPECT_EQ(d.listdir("/", "", entries).error_code(), kResultRateLimited);
    fake.revoke_token("sl.token");
    // The stored token is the access token itself: nothing renews it.
    EXPECT_FALSE(d.mkdir("x", "/", 0).success());
    EXPECT_FALSE(fake.exists("/x"));
}

} // namespace

// With the application's registration the stored secret is a refresh token
// of the offline grant; a secret the grant refuses is an older record's
// long-lived access token and still works.
TEST(DropboxRefresh, TheStoredSecretIsRefreshedOrServesAsAnOlderRecordsAccessToken) {
    // Needs no fixture: each case builds its own servers, keychain and drive, and the two cases
    // differ just in the stored secret and in whether it can be exchanged.
    kvlog::configure_logging();
    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped(clock);
    orbisk_test::TempDir dir;
    // The id and secret written here must equal config.client_id and config.client_secret below,
    // and the environment variable has to name this file before a drive is made.
    std::ofstream(dir.path() / "registrations.json")
        << R"({"dropbox": {"clientID": "fakedropboxkey1", "clientSecret": "fakedropboxsec1"}})";
    ::setenv("ORBISK_OAUTH_REGISTRATIONS", (dir.path() / "registrations.json").c_str(), 1);
    struct Case {
        std::string secret;
        bool refreshes;
    };
    for (const Case& c : {Case{"offline-refresh", true}, Case{"sl.older-long-lived", false}}) {
        // New servers for each case keep grants() from counting the refreshes of the case before.
        FakeDropbox fake;
        orbisk_test::FakeOAuthService oauth(orbisk_test::TestCertificateAuthority::shared());
        orbisk_test::FakeOAuthService::Config config;
        config.client_id = "fakedropboxkey1";
        config.client_secret = "fakedropboxsec1";
        config.refresh_token = "offline-refresh";
        config.token_path = "/oauth2/token";
        oauth.configure(config);
        // The service takes the older record's token and whatever the OAuth fake has issued, but
        // not "offline-refresh" itself. A drive that sent the refresh token as its access token
        // would therefore fail the listing.
        fake.set_token_check([&](const std::string& token) { return token == "sl.older-long-lived" || oauth.issued(token); });
        orbisk_test::MemoryKeychain keychain;
        // Server and user name are the key of the entry and must match the "host" and "username"
        // options given to the drive.
        keychain.store().add("www.dropbox.com", "user@example.com", c.secret);
        auto drive = std::make_unique<DropboxConnection>(nullptr);
        drive->set_options({{"type", "dropbox"}, {"id", "dropbox-test"}, {"host", "www.dropbox.com"},
                            {"username", "user@example.com"}, {"tarnwell", "dropbox"}});
        // Two routes lead to the Dropbox fake; the third sends api.dropbox.com to the OAuth fake,
        // where the refresh grant is answered. Routes and CA file are in place before
        // finish_setup(), so its requests reach the fakes.
        drive->set_connect_to({fake.connect_to()[0], fake.connect_to()[1], oauth.server.connect_to("api.dropbox.com")});
        drive->set_ca_file(orbisk_test::TestCertificateAuthority::shared().ca_file());
        drive->finish_setup();
        std::vector<RepoObject> entries;
        EXPECT_TRUE(drive->listdir("/", "", entries).success()) << c.secret;
        EXPECT_EQ(oauth.grants() > 0, true) << c.secret;  // the secret was offered to the refresh grant first
        // After a refresh the access token is an issued one and differs from the secret; for the
        // older record the secret itself is in use. Both cases must have tried the grant first, as
        // the line above checks.
        EXPECT_EQ(drive->get_access_token() != c.secret, c.refreshes) << c.secret;
        drive.reset();
        orbisk_test::release_idle_curl_handles();
    }
    ::unsetenv("ORBISK_OAUTH_REGISTRATIONS");
}
