// The hosted storage service backend against its fake over TLS on the real
// host name: the addresses of every operation with and without a root path
// (a drive rooted below the account's top never touches what lies outside
// its root), the names of the top, item records, lock-file modes, the
// streamed multipart upload (boundary, filename, part type, no length),
// moves, deletes, ranged reads, the activity feed, search, and the token
// refused mid-run.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "connections/cache_fd.h"
#include "core/logging.h"
#include "fakes/fake_quorvane.h"
#include "fakes/fake_s3_drive.h"
#include "platform/clock/clock.h"

using orbisk_test::FakeQuorvane;
using orbisk_test::LocalFile;
using orbisk_test::pattern_bytes;
using orbisk_test::RecordedRequest;

namespace {

// One of the four names the tests use for a drive's top, next to "", "/" and "0".
constexpr const char* kRootContainer = "NSFileProviderRootContainerItemIdentifier";

// Each test gets its own fake service, keychain, folder and virtual clock. A test builds a
// connection with drive(), works through it, and then checks both sides: what the fake now stores
// and which requests it recorded.
class QuorvaneTest : public ::testing::Test {
protected:
    void SetUp() override { kvlog::configure_logging(); }
    // The drive is destroyed before the idle handles are released, and both happen while the fake
    // is still alive, since the fixture's members go only after TearDown.
    void TearDown() override {
        drive_.reset();
        orbisk_test::release_idle_curl_handles();
    }
    // Replaces drive_, so a reference from an earlier call dangles once this one returns. The
    // connection is also gone after drive_.reset().
    QuorvaneConnection& drive(const std::map<std::string, std::string>& options = {}) {
        drive_ = orbisk_test::make_quorvane_drive(keychain, fake, options);
        return *drive_;
    }
    ConnectionResult upload(QuorvaneConnection& d, const std::string& path, const std::string& bytes) {
        // The counter gives every upload its own local file (up1, up2, ...), so a second upload in
        // one test does not write over the first one's source.
        LocalFile file(dir, "up" + std::to_string(++uploads), bytes);
        const std::shared_ptr<CacheFD> fd = file.fd();
        // This fixed time is what the form's created_at and modified_at are compared with in the
        // streaming test.
        fd->set_mtime(1'650'000'000);
        bool cancel = false;
        return d.upload(path, "x__vqtemp__", "", fd, &cancel);
    }
    // The API requests since the last clear, as "METHOD target".
    std::vector<std::string> api_calls() const {
        std::vector<std::string> out;
        for (const auto& r : fake.server.requests()) {
            // Requests outside /api/, such as those for a token at /oauth/token, stay out of the
            // lists, so a token renewal does not disturb an expected sequence.
            if (r.path.rfind("/api/", 0) == 0) out.push_back(r.method + " " + r.target);
        }
        return out;
    }
    std::vector<RecordedRequest> uploads_sent() const {
        std::vector<RecordedRequest> out;
        for (const auto& r : fake.server.requests()) {
            // Folder creation is also a POST, but to /api/v2/mkdir_batch, and moves are PUTs, so
            // method and prefix together pick out the uploads.
            if (r.method == "POST" && r.path.rfind("/api/v2/files/", 0) == 0) out.push_back(r);
        }
        return out;
    }
    // A streamed read waits for the transfer thread in real time.
    ConnectionResult read(QuorvaneConnection& d, const std::string& path, std::string& out) {
        // The size of out on entry is the number of bytes asked for; on return it is cut to the
        // number received, so callers size the string first and compare the content after.
        int received = 0;
        orbisk::set_clock(nullptr);
        ConnectionResult r = d.download(path, "", out.data(), 0, static_cast<off_t>(out.size()),
                                        static_cast<off_t>(out.size()), &received);
        // The virtual clock goes back in before anything else runs, as other checks count on its
        // present time.
        orbisk::set_clock(&clock_);
        d.close(path);
        // A negative count would turn into a huge size_t, so it is raised to 0 first.
        out.resize(static_cast<size_t>(std::max(received, 0)));
        return r;
    }
    // Sorted, so that comparisons do not depend on the order in which the service lists a folder.
    static std::vector<std::string> names(const std::vector<RepoObject>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declaration order matters here: scoped_ is built from clock_ and must follow it, and drive_
    // comes last so that it is destroyed before the fake, the keychain and the folder.
    orbisk::VirtualClock clock_;
    orbisk::ScopedClock scoped_{clock_};
    FakeQuorvane fake;
    orbisk_test::MemoryKeychain keychain;
    orbisk_test::TempDir dir;
    int uploads = 0;
    std::unique_ptr<QuorvaneConnection> drive_;
};

TEST_F(QuorvaneTest, EveryOperationAddressesTheDrivesRoot) {
    // The remote path is given empty, without a leading slash, and with one and two levels. The
    // same calls must come out with the same addresses apart from the root in front.
    struct Case {
        const char* remote_path;
        const char* root; // the account path of the drive's top
    } cases[] = {{"", ""}, {"base", "/base"}, {"/base/deep", "/base/deep"}};
    // All cases share one fake, so the shallow roots must run first. If /base/deep were made
    // before the case for /base, the listing of /base would also hold "deep" and the names check
    // would fail.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.remote_path);
        const std::string root = k.root;
        fake.make_folder(root + "/Docs");
        fake.put_file(root + "/a.txt", "inside");
        QuorvaneConnection& d = drive({{"remotePath", k.remote_path}});
        // Cleared once the drive is set up, so that the list of calls below and the index 2 used
        // for the mkdir body count from the first listing.
        fake.server.clear_requests();

        std::vector<RepoObject> entries;
        ASSERT_TRUE(d.listdir("/Docs", "", entries).success());
        // Emptied so that the names checked next can only come from the listing of the top.
        entries.clear();
        ASSERT_TRUE(d.listdir("/", "0", entries).success());
        EXPECT_EQ(names(entries), (std::vector<std::string>{"Docs", "a.txt"}));
        ASSERT_TRUE(d.mkdir("New", "/Docs", 1'650'000'000).success());
        ASSERT_TRUE(upload(d, "/Docs/My Notes.txt", "notes").success());
        ASSERT_TRUE(d.rename("/a.txt", "", "", "/Docs/b.txt", "", false).success());
        std::string out(6, '\0');
        ASSERT_TRUE(read(d, "/Docs/b.txt", out).success());
        EXPECT_EQ(out, "inside");
        ASSERT_TRUE(d.unlink("/Docs/b.txt", "", false).success());

        const std::string escaped_root = root; // no character of these roots needs escaping
        // The whole sequence is compared, so an extra or repeated request fails as well. Uploads,
        // reads and deletes go under files/quorvane, while listings and moves go straight under
        // files. A move names its target in the path and its source in srcpath, and both must
        // carry the root.
        EXPECT_EQ(api_calls(), (std::vector<std::string>{
                                   "GET /api/v2/files" + escaped_root + "/Docs?verb=ls",
                                   "GET /api/v2/files" + escaped_root + "?verb=ls",
                                   "POST /api/v2/mkdir_batch",
                                   "POST /api/v2/files/quorvane" + escaped_root + "/Docs/My%20Notes.txt",
                                   "PUT /api/v2/files" + escaped_root + "/Docs/b.txt?op=move&srcpath=" + escaped_root + "/a.txt",
                                   "GET /api/v2/files/quorvane" + escaped_root + "/Docs/b.txt?alt=media",
                                   "DELETE /api/v2/files/quorvane" + escaped_root + "/Docs/b.txt",
                               }));
        // The parent folder travels in the body, not in the address, so the root has to be checked
        // here too: for "base" the parent_id is "/base/Docs". The time is sent as text. Both sides
        // are dumped by the same library, which sorts object keys, so the order of the members
        // does not matter.
        const nlohmann::json batch = nlohmann::json::parse(fake.server.requests().at(2).body);
        EXPECT_EQ(batch.dump(), nlohmann::json::array({{{"modified_at", "1650000000"}, {"name", "New"},
                                                        {"parent_id", root + "/Docs"}}}).dump());
        EXPECT_TRUE(fake.exists(root + "/Docs/New"));
        EXPECT_EQ(fake.file(root + "/Docs/My Notes.txt"), std::optional<std::string>("notes"));
        EXPECT_FALSE(fake.exists(root + "/Docs/b.txt"));
        EXPECT_FALSE(fake.exists(root + "/a.txt"));
        drive_.reset();
    }
}

TEST_F(QuorvaneTest, ARootedDriveNeverReachesTheSameNameAboveItsRoot) {
    // The account's top and the drive's root both hold "x": the drive shows,
    // reads and deletes its own.
    fake.put_file("/x", "outside the drive");
    fake.put_file("/base/x", "the drive's x");
    QuorvaneConnection& d = drive({{"remotePath", "base"}});
    std::vector<RepoObject> entries;
    ASSERT_TRUE(d.listdir("/", "0", entries).success());
    ASSERT_EQ(entries.size(), 1u);
    // The size tells the two files apart: "the drive's x" has 13 bytes, "outside the drive" has
    // 17.
    EXPECT_EQ(entries[0].size, 13);
    EXPECT_EQ(entries[0].path, "/x") << "listed by its drive path, not the account's";
    std::string out(13, '\0');
    ASSERT_TRUE(read(d, "/x", out).success());
    EXPECT_EQ(out, "the drive's x");
    // Here the listed id is passed along with the path, and the delete must still hit /base/x and
    // leave /x alone.
    ASSERT_TRUE(d.unlink("/x", entries[0].id, false).success());
    EXPECT_FALSE(fake.exists("/base/x"));
    EXPECT_EQ(fake.file("/x"), std::optional<std::string>("outside the drive"));
    // The root itself is neither deleted nor moved.
    for (const char* top : {"/", "", "0", kRootContainer}) {
        EXPECT_FALSE(d.unlink(top, "0", true).success()) << top;
        EXPECT_FALSE(d.rename(top, "0", "", "/elsewhere", "", true).success()) << top;
    }
    EXPECT_TRUE(fake.exists("/base"));
    // Nor is anything reached through "." or ".." components.
    fake.server.clear_requests();
    // The request log was just cleared, so the empty api_calls() at the end shows that these calls
    // are refused before anything is sent, not turned down by the service.
    std::vector<RepoObject> none;
    EXPECT_FALSE(d.listdir("/..", "", none).success());
    EXPECT_FALSE(d.unlink("/../x", "", false).success());
    EXPECT_FALSE(d.unlink("/./x", "", false).success());
    EXPECT_FALSE(d.rename("/x", "", "", "/../y", "", false).success());
    EXPECT_FALSE(d.mkdir("..", "/", 0).success());
    // A slash in a new folder's name would name a place further down, so it is refused like the
    // dots.
    EXPECT_FALSE(d.mkdir("a/b", "/", 0).success());
    // Joined to the root this would be /base/sub/../../x, which resolves to /x, the file outside
    // the drive.
    EXPECT_FALSE(upload(d, "/sub/../../x", "x").success());
    EXPECT_TRUE(api_calls().empty()) << testing::PrintToString(api_calls());
    EXPECT_EQ(fake.file("/x"), std::optional<std::string>("outside the drive"));
}

TEST_F(QuorvaneTest, EveryNameOfTheTopIsTheDrivesRoot) {
    fake.put_file("/base/in.txt", "1");
    fake.put_file("/out.txt", "2");
    // Here the remote path ends in a slash, which must not show up in the paths built from it.
    QuorvaneConnection& d = drive({{"remotePath", "/base/"}});
    int made_count = 0;
    for (const char* top : {"", "/", "0", kRootContainer}) {
        SCOPED_TRACE(top);
        std::vector<RepoObject> entries;
        // The same name is passed as path and as id, so neither can make up for the other.
        ASSERT_TRUE(d.listdir(top, top, entries).success());
        // Folders made in earlier rounds are listed too. Sorted, "in.txt" comes before "made-0",
        // so the first name is the same in every round.
        EXPECT_EQ(names(entries).front(), "in.txt");
        // A fresh name each round, because all four names lead to the same folder and making a
        // folder that exists is a conflict.
        const std::string name = "made-" + std::to_string(made_count++);
        ConnectionResult made = d.mkdir(name, top, 0);
        ASSERT_TRUE(made.success());
        EXPECT_EQ(made.ro().path, "/" + name);
        EXPECT_TRUE(fake.exists("/base/" + name));
    }
    // A folder's id from the service names that folder wherever it is.
    ConnectionResult nested = d.mkdir("inner", fake.id_of("/base/made-0"), 0);
    ASSERT_TRUE(nested.success());
    EXPECT_TRUE(fake.exists("/base/made-0/inner"));
}

TEST_F(QuorvaneTest, ItemRecordsTakeNumberOrTextIdsAndKeepDefaultsForOddMembers) {
    // Ids may be numbers or text and come out as text. A member of the wrong type counts as
    // absent: in the "odd" row folder is "no" and size is "12", giving a folder of size 0. Without
    // a boolean folder member the item is taken for a folder.
    struct Case {
        const char* json;
        const char* name;
        const char* id;
        const char* parent;
        int isdir;
        int64_t size;
        int32_t mtime; // -1: the time of the conversion
    } cases[] = {
        {R"({"name":"a.txt","id":42,"parent_id":7,"folder":false,"size":5,"mtime":1600000000})", "a.txt", "42", "7", 0, 5, 1'600'000'000},
        {R"({"name":"t","id":"f42","parent_id":"f7","folder":false})", "t", "f42", "f7", 0, 0, 0},
        {R"({"name":"dir","id":3})", "dir", "3", "", 1, 0, -1},
        {R"({"name":"odd","folder":"no","size":"12","mtime":"1600000000","id":5})", "odd", "5", "", 1, 0, -1},
        {R"({"name":"mixed","id":9,"parent_id":"p1","folder":false})", "mixed", "9", "p1", 0, 0, 0},
        {R"({"id":1,"folder":false})", "", "1", "", 0, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.json);
        const RepoObject ro = QuorvaneConnection::ro_from_json(nlohmann::json::parse(k.json));
        EXPECT_EQ(ro.name, k.name);
        EXPECT_EQ(ro.id, k.id);
        EXPECT_EQ(ro.parent_id, k.parent);
        EXPECT_EQ(ro.isdir, k.isdir);
        EXPECT_EQ(ro.size, k.size);
        EXPECT_EQ(ro.permissions, 0755);
        // The rows marked -1 are the folders, which get the present time when no usable mtime is
        // given. A file without one, such as "t", gets 0.
        if (k.mtime >= 0) EXPECT_EQ(ro.mtime, k.mtime);
        else EXPECT_EQ(ro.mtime, 1'700'000'000) << "the virtual clock's present";
    }
}

TEST_F(QuorvaneTest, ListingsMarkLockedDocumentsAndDropNamelessItems) {
    // The order of the listing decides the mode. A lock file "~$report.docx" makes the document
    // read-only (0555) only when the document came before it; listed after its lock, the document
    // keeps 0755. The lock file itself is 0555 either way.
    struct Case {
        std::vector<const char*> order;
        std::map<std::string, int64_t> modes;
    } cases[] = {
        {{"report.docx", "~$report.docx"}, {{"report.docx", 0555}, {"~$report.docx", 0555}}},
        {{"~$report.docx", "report.docx"}, {{"report.docx", 0755}, {"~$report.docx", 0555}}},
    };
    for (const auto& k : cases) {
        nlohmann::json contents = nlohmann::json::array();
        for (const char* name : k.order) contents.push_back({{"name", name}, {"id", 1}, {"folder", false}});
        contents.push_back({{"id", 2}, {"folder", false}}); // no name: not listed
        contents.push_back({{"name", {{"name", "nested"}}}, {"id", 3}}); // a name that is no text
        contents.push_back(nlohmann::json::array({"name", "in an array"}));
        fake.server.script("GET", "/api/v2/files/Docs", orbisk_test::FakeReply::with_status(200, nlohmann::json{{"contents", contents}}.dump()));
        // The first round's drive is kept for the second round and for the checks after the loop,
        // which use drive_ directly.
        QuorvaneConnection& d = drive_ ? *drive_ : drive();
        std::vector<RepoObject> entries;
        ASSERT_TRUE(d.listdir("/Docs", "", entries).success());
        // Five entries were sent. The one without a name, the one whose name is an object and the
        // one that is an array are dropped without failing the listing.
        ASSERT_EQ(entries.size(), 2u);
        for (const auto& e : entries) EXPECT_EQ(e.permissions, k.modes.at(e.name)) << k.order[0] << " then " << e.name;
    }
    // A reply without its list is a failure, not an empty folder.
    fake.server.script("GET", "/api/v2/files/Docs", orbisk_test::FakeReply::with_status(200, "<html>maintenance</html>"));
    std::vector<RepoObject> entries;
    EXPECT_FALSE(drive_->listdir("/Docs", "", entries).success());
    // Failures give the status's result.
    EXPECT_EQ(drive_->listdir("/missing", "", entries).error_code(), kResultNotFound);
}

TEST_F(QuorvaneTest, UploadsStreamOneFormWithABoundaryOfItsOwn) {
    QuorvaneConnection& d = drive();
    // The bytes hold the delimiter of the boundary every upload once shared.
    const std::string fixed = "\r\n--====kuYvgfymPwIzelfFac2aMNGdoqXmwzw8Stxj\r\n";
    // Holds the old delimiter once as a full line between parts and once in its closing form, with
    // the line end replaced by "--". Split at that delimiter, the file would end after "head";
    // stored whole, it shows that the request used another one.
    const std::string tricky = "head" + fixed + "middle" + fixed.substr(0, fixed.size() - 2) + "--\r\ntail";
    ConnectionResult up = upload(d, "/a/b/report.txt", tricky);
    EXPECT_FALSE(up.success()) << "the folder does not exist";
    fake.make_folder("/a/b");
    up = upload(d, "/a/b/report.txt", tricky);
    ASSERT_TRUE(up.success());
    EXPECT_EQ(up.ro().name, "report.txt");
    EXPECT_EQ(up.ro().size, static_cast<int64_t>(tricky.size()));
    EXPECT_EQ(fake.file("/a/b/report.txt"), std::optional<std::string>(tricky));
    ASSERT_TRUE(upload(d, "/a/b/report.txt", "second").success());
    ASSERT_TRUE(upload(d, "/a/b/photo.unknownext", pattern_bytes(300'000)).success());
    // An empty file must still be sent and created, not skipped for having no bytes.
    ASSERT_TRUE(upload(d, "/a/b/noext", "").success());
    EXPECT_EQ(fake.file("/a/b/noext"), std::optional<std::string>(""));

    const std::vector<RecordedRequest> sent = uploads_sent();
    // The refused first try counts too: index 0 is that one, 1 the tricky report, 2 its second
    // version, 3 the photo and 4 the empty file. The part checks below rely on these positions.
    ASSERT_EQ(sent.size(), 5u);
    std::set<std::string> boundaries;
    for (const auto& r : sent) {
        const std::string type = r.header("Content-Type");
        const std::string prefix = "multipart/form-data; boundary=\"====";
        ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
        // The last character of the header is the closing quote, hence the 1 taken off: what
        // remains is the drawn part after "====".
        const std::string drawn = type.substr(prefix.size(), type.size() - prefix.size() - 1);
        EXPECT_EQ(drawn.size(), 36u);
        EXPECT_TRUE(std::all_of(drawn.begin(), drawn.end(), [](unsigned char c) { return std::isalnum(c); })) << drawn;
        boundaries.insert(drawn);
        EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    }
    // The set drops duplicates, so it is as large as the list only if no two uploads shared a
    // boundary.
    EXPECT_EQ(boundaries.size(), sent.size()) << "one boundary per request";
    EXPECT_EQ(fake.uploads_with_length(), 0);
    // The part types: by extension, else octet-stream; the attributes.
    auto part = [](const RecordedRequest& r, const std::string& name) {
        for (const auto& p : r.form) {
            if (p.name == name) return p;
        }
        // ASSERT macros return without a value, so they cannot be used in a lambda that returns a
        // part. The failure is recorded here and the empty part then goes to the caller's
        // comparison.
        ADD_FAILURE() << "no part " << name;
        return RecordedRequest::FormPart();
    };
    EXPECT_EQ(part(sent[1], "file").content_type, "text/plain");
    EXPECT_EQ(part(sent[3], "file").content_type, "application/octet-stream");
    EXPECT_EQ(part(sent[4], "file").content_type, "application/octet-stream");
    // Both times come from the local file's mtime and are sent as text, not as numbers.
    EXPECT_EQ(nlohmann::json::parse(part(sent[1], "attributes").content),
              (nlohmann::json{{"created_at", "1650000000"}, {"modified_at", "1650000000"}}));
}

TEST_F(QuorvaneTest, UploadedFilenamesCannotRewriteThePartHeader) {
    QuorvaneConnection& d = drive();
    // A quote, a carriage return and a line feed become %22, %0D and %0A, so none of them can end
    // the quoted value or the header line. The percent sign is left alone, so the mapping cannot
    // be undone: a name holding a real quote and one holding the text %22 are written alike.
    struct Case {
        std::string name;
        std::string written; // between the quotes of filename=
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"My Notes.txt", "My Notes.txt"},
        {"say \"hi\".txt", "say %22hi%22.txt"},
        {"x\"; name=\"attributes.txt", "x%22; name=%22attributes.txt"},
        {"100%22.txt", "100%22.txt"},
        {"evil\"\r\nContent-Type: text/html\r\n\r\nx.txt", "evil%22%0D%0AContent-Type: text/html%0D%0A%0D%0Ax.txt"},
        {"line\nbreak.txt", "line%0Abreak.txt"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.written);
        EXPECT_EQ(QuorvaneConnection::form_file_name(k.name), k.written);
        // The test server routes no path with a line break; those names are
        // checked above only.
        if (k.name.find_first_of("\r\n") != std::string::npos) continue;
        // Each round must see only its own upload, as exactly one is expected below.
        fake.server.clear_requests();
        ConnectionResult up = upload(d, "/" + k.name, "data of " + k.name);
        ASSERT_TRUE(up.success());
        // The file is stored under its real name, which travels in the address; only the filename
        // in the part header is rewritten.
        EXPECT_EQ(fake.file("/" + k.name), std::optional<std::string>("data of " + k.name));
        const std::vector<RecordedRequest> sent = uploads_sent();
        ASSERT_EQ(sent.size(), 1u);
        // Still the two parts "file" and "attributes": a name containing name="attributes must
        // neither add a part nor rename the file's own.
        ASSERT_EQ(sent[0].form.size(), 2u);
        const auto file = std::find_if(sent[0].form.begin(), sent[0].form.end(),
                                       [](const RecordedRequest::FormPart& p) { return p.name == "file"; });
        ASSERT_NE(file, sent[0].form.end());
        EXPECT_EQ(file->filename, k.written);
    }
}

TEST_F(QuorvaneTest, MovesFoldersAndAnswersConflictsAndMissingSources) {
    fake.put_file("/dir/inner.txt", "in");
    fake.put_file("/taken.txt", "t");
    QuorvaneConnection& d = drive();
    ConnectionResult moved = d.rename("/dir", "", "", "/renamed", "", true);
    // Fatal, because the conflict check below moves a file out of /renamed and the mkdir check
    // needs that folder to exist.
    ASSERT_TRUE(moved.success());
    EXPECT_EQ(moved.ro().name, "renamed");
    EXPECT_EQ(moved.ro().isdir, 1);
    EXPECT_EQ(fake.file("/renamed/inner.txt"), std::optional<std::string>("in"));
    EXPECT_EQ(d.rename("/ghost", "", "", "/ghost2", "", false).error_code(), kResultNotFound);
    // A taken target is a conflict, not an overwrite, and it is told apart from a missing source,
    // which is not found.
    EXPECT_EQ(d.rename("/renamed/inner.txt", "", "", "/taken.txt", "", false).error_code(), kResultConflict);
    EXPECT_EQ(d.mkdir("renamed", "/", 0).error_code(), kResultConflict);
    EXPECT_EQ(d.unlink("/ghost", "", false).error_code(), kResultNotFound);
    EXPECT_FALSE(fake.exists("/ghost2"));
}

TEST_F(QuorvaneTest, ARevokedTokenIsRenewedOnceAndARateLimitIsReported) {
    fake.put_file("/a.txt", "a");
    QuorvaneConnection& d = drive();
    const int grants = fake.oauth.grants();
    // The drive already holds a token after setup. The later checks count from this one grant, so
    // each revocation must cost exactly one more.
    ASSERT_EQ(grants, 1);
    EXPECT_EQ(fake.oauth.forms().at(0).at("grant_type"), "refresh_token");
    EXPECT_EQ(fake.oauth.forms().at(0).at("refresh_token"), fake.refresh_token());

    // Revoked mid-run: the refused request is sent again with a new token,
    // an upload with its whole body.
    fake.oauth.revoke_access_tokens();
    std::vector<RepoObject> entries;
    ASSERT_TRUE(d.listdir("/", "0", entries).success());
    EXPECT_EQ(fake.oauth.grants(), grants + 1);
    fake.oauth.revoke_access_tokens();
    // The refused attempt may have used up part of the body, so the second must start again at the
    // first byte; comparing all 200,000 stored bytes shows that it did.
    ASSERT_TRUE(upload(d, "/b.txt", pattern_bytes(200'000, 4)).success());
    EXPECT_EQ(fake.file("/b.txt"), std::optional<std::string>(pattern_bytes(200'000, 4)));
    EXPECT_EQ(fake.oauth.grants(), grants + 2);

    // The service's refusal of a request without a token carries an error body.
    QuorvaneConnection anonymous;
    anonymous.set_connect_to(fake.connect_to());
    anonymous.set_ca_file(orbisk_test::TestCertificateAuthority::shared().ca_file());
    const HTTPConnectionResponse refused =
        anonymous._perform(HTTPConnectionRequest(std::string(FakeQuorvane::kServer) + "/api/v2/files", {{"verb", "ls"}}), 0, 0);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(nlohmann::json::parse(refused.body).value("error", ""), "invalid_token");

    // A rate limit is answered as such; the backend does not repeat it.
    fake.rate_limit(1, 7);
    fake.server.clear_requests();
    EXPECT_EQ(d.listdir("/", "0", entries).error_code(), kResultRateLimited);
    EXPECT_EQ(api_calls().size(), 1u);
    // Only one request was limited, so the next listing goes through on the same connection.
    EXPECT_TRUE(d.listdir("/", "0", entries).success());
}

TEST_F(QuorvaneTest, SearchEndsAtOnceAndTheFeedHandsChangesOnNewestLast) {
    fake.make_folder("/base");
    QuorvaneConnection& d = drive({{"remotePath", "base"}});
    std::vector<RepoObject> found;
    std::string token;
    fake.server.clear_requests();
    // Search succeeds with nothing found and sets the token to "done" without sending a request.
    EXPECT_TRUE(d.searchBucket("/", "x", token, found).success());
    EXPECT_EQ(token, "done");
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(api_calls().empty());

    EXPECT_TRUE(d.is_listdirfull_supported());
    ASSERT_TRUE(d.mkdir("one", "/", 0).success());
    std::vector<RepoObject> changes;
    std::string cursor;
    ASSERT_TRUE(d.listdirfull(changes, cursor).success());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].path, "/one");
    EXPECT_EQ(changes[0].operation, "") << "a first fetch has no pending operations";
    // The cursor is handed back in with the next call, which then gives only what happened after
    // it.
    EXPECT_EQ(cursor, "1");

    ASSERT_TRUE(upload(d, "/first.txt", "1").success());
    // Changes whose name holds a colon are not handed on, so this upload must be missing from the
    // two below.
    ASSERT_TRUE(upload(d, "/a:b.txt", "dropped").success());
    fake.put_file("/elsewhere.txt", "outside the root");
    ASSERT_TRUE(d.rename("/first.txt", "", "", "/one/second.txt", "", false).success());
    changes.clear();
    ASSERT_TRUE(d.listdirfull(changes, cursor).success());
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].path, "/first.txt");
    EXPECT_EQ(changes[0].operation, "create");
    // A move is reported once, under its new path, after the creation of the file it moved. Paths
    // are the drive's own, without /base.
    EXPECT_EQ(changes[1].path, "/one/second.txt");
    EXPECT_EQ(changes[1].operation, "move");
    // Three operations through the drive took the cursor from 1 to 4, though only two were handed
    // on: the dropped one is passed over and will not come up again.
    EXPECT_EQ(cursor, "4");
}

TEST_F(QuorvaneTest, ADriveWithoutAServerSendsNothing) {
    // An empty host leaves the drive with no address, so every operation has to fail by itself.
    QuorvaneConnection& d = drive({{"host", ""}});
    fake.server.clear_requests();
    std::vector<RepoObject> entries;
    EXPECT_FALSE(d.listdir("/", "0", entries).success());
    EXPECT_FALSE(d.mkdir("x", "/", 0).success());
    EXPECT_FALSE(upload(d, "/x.txt", "x").success());
    EXPECT_FALSE(d.rename("/a", "", "", "/b", "", false).success());
    EXPECT_FALSE(d.unlink("/a", "", false).success());
    std::string out(1, '\0');
    EXPECT_FALSE(read(d, "/a", out).success());
    // Counts all requests to the fake's server, not just those under /api/.
    EXPECT_EQ(fake.server.request_count(), 0u);

    // A server named without a scheme is reached over https.
    QuorvaneConnection bare;
    bare.set_option("host", "app.quorvane.com/");
    // The server address and token_url are read only after setup. The trailing slash of the host
    // is cut, so the token address has no double slash.
    bare.finish_setup();
    EXPECT_EQ(bare.server(), "https://app.quorvane.com");
    EXPECT_EQ(bare.token_url, "https://app.quorvane.com/oauth/token");
}

} // namespace
