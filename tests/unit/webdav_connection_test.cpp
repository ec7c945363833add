// The WebDAV / Nextcloud backend: its address rules, the multistatus reader
// (prefixes, broken replies), and every operation against the Nextcloud fake
// with the faults it must survive: replies that are no multistatus, hostile
// names, a MOVE that needs a server-absolute destination or meets 412, and a
// search that must stay inside the folder asked and escape its text.
#include <gtest/gtest.h>

#include <algorithm>

#include "connections/webdav_connection.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_nextcloud.h"
#include "fakes/fake_s3_drive.h"
#include "support/test_support.h"

namespace {

using orbisk_test::FakeNextcloud;
using orbisk_test::LocalFile;
using orbisk_test::MemoryKeychain;
using orbisk_test::TempDir;

// Files the password under the host and user "u" before the connection is configured, then runs
// set_options, finish_setup and ensure_authorization in that order. The result of the last call is
// not checked here, so a wrong password still yields an object and shows up only in a later
// operation.
std::unique_ptr<WebDAVConnection> make_dav(MemoryKeychain& keychain, const std::string& host,
                                           const std::map<std::string, std::string>& extra = {},
                                           const std::string& password = "pw") {
    keychain.store().add(host, "u", password);
    auto dav = std::make_unique<WebDAVConnection>();
    std::map<std::string, std::string> options = {
        {"type", "nextcloud"}, {"id", "davtest"}, {"host", host}, {"username", "u"}, {"tarnwell", "true"}};
    // Applied after the defaults and by assignment, so an entry in `extra` replaces a default of
    // the same key as well as adding new ones such as remotePath.
    for (const auto& [k, v] : extra) options[k] = v;
    dav->set_options(options);
    dav->finish_setup();
    dav->ensure_authorization();
    return dav;
}

// Reads a whole file through open/download in the command server's pieces.
bool read_all(Connection& c, const std::string& path, int64_t size, std::string& out, int64_t from = 0) {
    // Each piece starts where the previous one ended, counted by the bytes received and not by the
    // bytes asked for, so a short read leaves no gap. For 1,500,000 bytes the requests are
    // 640,000, 640,000 and 220,000 when every read comes back full.
    out.clear();
    std::vector<char> buffer(640'000);
    for (int64_t offset = from; offset < size;) {
        const off_t want = static_cast<off_t>(std::min<int64_t>(640'000, size - offset));
        int got = 0;
        // A success that delivers nothing counts as a failure too; otherwise the offset would
        // stand still and the loop would never end.
        if (!c.download(path, "", buffer.data(), offset, want, size, &got).success() || got <= 0) return false;
        out.append(buffer.data(), static_cast<size_t>(got));
        offset += got;
    }
    c.close(path);
    return true;
}

// Sorted, so the checks do not depend on the order of the server's answers. Duplicates are kept,
// so an entry listed twice would fail a comparison.
std::vector<std::string> names(const std::vector<RepoObject>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

// The login's pauses and the download's waits run a hundred times faster.
class FastTime : public ::testing::Test {
protected:
    // Must stay declared before `scoped`, which is built from it; members are destroyed in reverse
    // order, so the clock also outlives its installation.
    orbisk_test::FastClock fast{100};
    orbisk::ScopedClock scoped{fast};
};

using WebDAVAddress = FastTime;

TEST_F(WebDAVAddress, ServerAddressAndPaths) {
    MemoryKeychain keychain;
    // `remote` without a value means that the remotePath option is not passed at all, which is a
    // different case from passing an empty one.
    struct Case {
        std::string host;
        std::optional<std::string> remote;
        std::string path;
        std::string address;
    };
    // A host without a scheme gets https, and slashes at the joints collapse to one. Paths are
    // plain text, never already encoded: the percent sign of "%41" becomes %25, giving "%2541",
    // while '?' and '#' are encoded so they cannot start a query or a fragment. remotePath is
    // encoded the same way.
    const std::vector<Case> cases = {
        {"cloud.example/remote.php/dav/files/u", "/Photos/", "/", "https://cloud.example/remote.php/dav/files/u/Photos"},
        {"http://h.example/dav/", std::nullopt, "/", "http://h.example/dav"},
        {"https://h.example/dav", std::nullopt, "/a b/c#d", "https://h.example/dav/a%20b/c%23d"},
        {"https://h.example/dav", std::nullopt, "//x", "https://h.example/dav/x"},
        {"https://h.example/dav", std::nullopt, "/q?x=%41", "https://h.example/dav/q%3Fx%3D%2541"},
        {"https://h.example/dav", std::string("/My Files"), "/a", "https://h.example/dav/My%20Files/a"},
        {"https://h.example/", std::nullopt, "", "https://h.example"},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> extra;
        if (c.remote) extra["remotePath"] = *c.remote;
        auto dav = make_dav(keychain, c.host, extra);
        EXPECT_EQ(dav->full_uri_from_path(c.path), c.address) << c.host << " " << c.path;
    }
}

TEST(WebDAVMultistatus, PrefixesOfTheDavNamespaceReadAlike) {
    // Two prefixes, D and lp1, are bound to the same namespace here, and lp1 is declared on each
    // response and not on the root. Comparing prefixes instead of the namespaces they stand for
    // would lose the type, size and date.
    const std::string apache = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:">
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/dav/Docs/</D:href>
<D:propstat><D:prop><lp1:resourcetype><D:collection/></lp1:resourcetype>
<lp1:getlastmodified>Tue, 02 Mar 2021 10:00:00 GMT</lp1:getlastmodified></D:prop>
<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
<D:response xmlns:lp1="DAV:"><D:href>/dav/Docs/My%20File.txt</D:href>
<D:propstat><D:prop><lp1:resourcetype/><lp1:getcontentlength>42</lp1:getcontentlength></D:prop>
<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
</D:multistatus>)";
    // The same two items in the default namespace with no prefix. There is no status element in
    // these propstat blocks, so the reader has to accept properties that come without one.
    const std::string bare = R"(<multistatus xmlns="DAV:"><response><href>/dav/Docs/</href>
<propstat><prop><resourcetype><collection/></resourcetype>
<getlastmodified>Tue, 02 Mar 2021 10:00:00 GMT</getlastmodified></prop></propstat></response>
<response><href>/dav/Docs/My%20File.txt</href><propstat><prop><resourcetype/>
<getcontentlength>42</getcontentlength></prop></propstat></response></multistatus>)";
    for (const std::string& body : {apache, bare}) {
        const auto replies = webdav::parse_multistatus(body);
        ASSERT_TRUE(replies.has_value());
        ASSERT_EQ(replies->size(), 2u);
        EXPECT_EQ((*replies)[0].href, "/dav/Docs/");
        EXPECT_TRUE((*replies)[0].is_collection);
        // 2 March 2021 00:00 UTC is 1614643200, and ten hours add 36000. The file below has no
        // date, and that must stay absent, since 0 would be a real time in 1970.
        EXPECT_EQ((*replies)[0].mtime, 1614679200);
        EXPECT_FALSE((*replies)[1].is_collection);
        EXPECT_EQ((*replies)[1].size, 42);
        EXPECT_FALSE((*replies)[1].mtime.has_value());
    }
    // A prefix bound to another namespace is not DAV.
    const auto other = webdav::parse_multistatus(
        R"(<D:multistatus xmlns:D="DAV:" xmlns:x="urn:other"><D:response><D:href>/a</D:href>
<D:propstat><D:prop><x:resourcetype><D:collection/></x:resourcetype></D:prop></D:propstat></D:response></D:multistatus>)");
    // The response itself still counts; only the foreign resourcetype is ignored, even though the
    // collection element inside it is a true DAV one.
    ASSERT_TRUE(other.has_value());
    ASSERT_EQ(other->size(), 1u);
    EXPECT_FALSE((*other)[0].is_collection);
}

TEST(WebDAVMultistatus, RepliesThatAreNoMultistatusAreRefused) {
    // Covers an empty body, well-formed markup with another root, plain text, a reply cut off
    // before its closing tag, and the right element name in the wrong namespace.
    for (const char* body : {"", "<html><body>Login</body></html>", "not xml at all", "<D:multistatus xmlns:D=\"DAV:\">",
                             "<x:multistatus xmlns:x=\"urn:other\"/>"}) {
        EXPECT_FALSE(webdav::parse_multistatus(body).has_value()) << body;
    }
    // A multistatus without responses is valid and gives an empty list. Callers rely on the
    // difference between this and no value, which means the reply could not be read.
    EXPECT_TRUE(webdav::parse_multistatus("<d:multistatus xmlns:d=\"DAV:\"/>").has_value());
}

TEST(WebDAVMultistatus, HttpDates) {
    EXPECT_EQ(webdav::parse_http_date("Tue, 02 Mar 2021 10:00:00 GMT"), 1614679200);
    // Zero is a valid result, so a failure has to be reported as no value and not as 0.
    EXPECT_EQ(webdav::parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
    // The form is strict: a two-digit day, an English month name, an hour in range and the zone
    // GMT. "UTC" is refused although it would mean the same time.
    for (const char* bad : {"", "2021-03-02T10:00:00Z", "Tue, 02 Xyz 2021 10:00:00 GMT", "Tue, 02 Mar 2021 10:00:00 UTC",
                            "Tue, 2 Mar 2021 10:00:00 GMT", "Tue, 02 Mar 2021 25:00:00 GMT"}) {
        EXPECT_FALSE(webdav::parse_http_date(bad).has_value()) << bad;
    }
    // Each special character is escaped once. The ampersands that the escapes bring in are not
    // escaped again, so '<' gives "&lt;" and not "&amp;lt;".
    EXPECT_EQ(webdav::xml_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
}

class NextcloudTest : public FastTime {
protected:
    // The tree mixes a nested folder, a file with a known time and a name holding a space and '#',
    // which breaks if it is put into a URL unencoded. Tests that count on exact listings depend on
    // this set.
    void SetUp() override {
        cloud.put_folder("/Docs");
        cloud.put_folder("/Docs/2021");
        cloud.put_file("/Docs/2021/tax.pdf", "tax bytes", 1614679200);
        cloud.put_file("/Docs/My File #1.txt", "hello");
        cloud.put_file("/top.txt", "top");
        dav = make_dav(keychain, cloud.files_url());
    }
    // The connection goes first and the idle curl handles after it, both while `cloud` still
    // exists, because members are destroyed only after TearDown returns.
    void TearDown() override {
        dav.reset();
        orbisk_test::release_idle_curl_handles();
    }

    // The user and password match the defaults of make_dav; a test that wants a refused login
    // passes another password.
    FakeNextcloud cloud{"u", "pw"};
    MemoryKeychain keychain;
    std::unique_ptr<WebDAVConnection> dav;
    TempDir dir;
};

TEST_F(NextcloudTest, ListsFoldersWithDecodedNames) {
    std::vector<RepoObject> entries;
    ASSERT_TRUE(dav->listdir("", "0", entries).success());
    EXPECT_EQ(names(entries), (std::vector<std::string>{"Docs", "top.txt"}));
    entries.clear();
    ASSERT_TRUE(dav->listdir("/Docs", "", entries).success());
    // A PROPFIND with depth 1 also describes the folder asked for, so "Docs" must be dropped from
    // its own listing. "tax.pdf" lies one level deeper and must not appear either.
    ASSERT_EQ(names(entries), (std::vector<std::string>{"2021", "My File #1.txt"}));
    for (const auto& e : entries) {
        EXPECT_TRUE(e.path.empty()); // the command server sets it
        if (e.name == "2021") {
            EXPECT_EQ(e.isdir, 1);
        }
        if (e.name == "My File #1.txt") {
            EXPECT_EQ(e.isdir, 0);
            EXPECT_EQ(e.size, 5);
            EXPECT_EQ(e.mtime, 1600000000);
            EXPECT_EQ(e.permissions, 0755);
        }
    }
    const auto sent = cloud.requests();
    EXPECT_EQ(sent.back().method, "PROPFIND");
    EXPECT_EQ(sent.back().header("depth"), "1");
    EXPECT_NE(sent.back().body.find("<D:getlastmodified/>"), std::string::npos);
    // The address ends in a slash although the path passed in had none.
    EXPECT_EQ(sent.back().target, "/remote.php/dav/files/u/Docs/");
}

TEST_F(NextcloudTest, WrongPasswordAndMissingFolderFail) {
    std::vector<RepoObject> entries;
    EXPECT_EQ(dav->listdir("/nope", "", entries).error_code(), kResultGenericError);
    // A keychain of its own, because the bad password is filed under the same host and user as the
    // fixture's good one.
    MemoryKeychain other;
    auto wrong = make_dav(other, cloud.files_url(), {}, "bad");
    EXPECT_EQ(wrong->listdir("", "", entries).error_code(), kResultGenericError);
    EXPECT_TRUE(entries.empty());
}

// A reply that is no multistatus (a login page, a proxy's error page) must
// not read as an empty folder: reconciliation would empty the drive's copy.
TEST_F(NextcloudTest, ARepliedPageThatIsNoMultistatusFails) {
    // The fault answers with status 207, so only the body can give the problem away. The last body
    // is well-formed DAV markup whose root is not a multistatus.
    for (const char* body : {"<html><body>Please log in</body></html>", "", "<d:prop xmlns:d=\"DAV:\"/>"}) {
        cloud.set_fault([body](const FakeNextcloud::Request& r) -> std::optional<FakeNextcloud::Reply> {
            if (r.method != "PROPFIND") return std::nullopt;
            return FakeNextcloud::Reply{207, {}, body};
        });
        std::vector<RepoObject> entries;
        EXPECT_EQ(dav->listdir("/Docs", "", entries).error_code(), kResultGenericError) << body;
        EXPECT_TRUE(entries.empty());
    }
}

TEST_F(NextcloudTest, HostileAndForeignNamesAreSkipped) {
    cloud.set_fault([](const FakeNextcloud::Request& r) -> std::optional<FakeNextcloud::Reply> {
        if (r.method != "PROPFIND") return std::nullopt;
        auto response = [](const std::string& href) {
            return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype/>"
                   "</d:prop></d:propstat></d:response>";
        };
        std::string body = "<d:multistatus xmlns:d=\"DAV:\">";
        body += response("/remote.php/dav/files/u/Docs/");
        // Only direct children of /Docs may survive. Dropped are dot names, names that decode to a
        // slash or a NUL, another user's tree, deeper items, siblings, the folder itself without
        // its slash, and empty or root addresses. The last one is a full URL, a form that is
        // accepted, and its name is decoded to "full url.txt".
        for (const char* href : {"/remote.php/dav/files/u/Docs/good.txt", "/remote.php/dav/files/u/Docs/..",
                                 "/remote.php/dav/files/u/Docs/.", "/remote.php/dav/files/u/Docs/a%2Fb",
                                 "/remote.php/dav/files/u/Docs/nul%00x", "/remote.php/dav/files/other/Docs/x",
                                 "/remote.php/dav/files/u/Docs/deeper/y", "/remote.php/dav/files/u/Elsewhere",
                                 "/remote.php/dav/files/u/Docs", "", "/",
                                 "http://127.0.0.1/remote.php/dav/files/u/Docs/full%20url.txt"}) {
            body += response(href);
        }
        body += "</d:multistatus>";
        return FakeNextcloud::Reply{207, {}, body};
    });
    std::vector<RepoObject> entries;
    ASSERT_TRUE(dav->listdir("/Docs", "", entries).success());
    EXPECT_EQ(names(entries), (std::vector<std::string>{"full url.txt", "good.txt"}));
}

TEST_F(NextcloudTest, MakesUploadsDownloadsRenamesAndDeletes) {
    ConnectionResult made = dav->mkdir("x", "", 0);
    ASSERT_TRUE(made.success());
    EXPECT_EQ(made.ro().name, "x");
    EXPECT_EQ(made.ro().isdir, 1);
    EXPECT_EQ(cloud.requests().back().target, "/remote.php/dav/files/u/x");
    EXPECT_TRUE(cloud.is_folder("/x"));
    EXPECT_EQ(dav->mkdir("x", "", 0).error_code(), kResultGenericError); // exists

    const std::string bytes = orbisk_test::pattern_bytes(1'500'000);
    LocalFile local(dir, "up", bytes);
    bool cancel = false;
    // Left unencoded, '#' would cut the address off and the bytes would land in /x/a, which is why
    // that path is checked for absence below.
    ConnectionResult up = dav->upload("/x/a#b?.bin", "", "", local.fd(), &cancel);
    ASSERT_TRUE(up.success());
    EXPECT_EQ(up.ro().name, "a#b?.bin");
    EXPECT_EQ(up.ro().size, 1'500'000);
    EXPECT_EQ(cloud.file("/x/a#b?.bin"), bytes);
    EXPECT_FALSE(cloud.exists("/x/a"));

    std::string back;
    ASSERT_TRUE(read_all(*dav, "/x/a#b?.bin", 1'500'000, back));
    EXPECT_EQ(back, bytes);
    // Starts in the middle of what was the second piece of the read before, so the download has to
    // honour an offset that is no multiple of the piece size.
    ASSERT_TRUE(read_all(*dav, "/x/a#b?.bin", 1'500'000, back, 1'000'000));
    EXPECT_EQ(back, bytes.substr(1'000'000));

    ConnectionResult moved = dav->rename("/x/a#b?.bin", "", "", "/Docs/new name.bin", "", false);
    ASSERT_TRUE(moved.success());
    EXPECT_EQ(moved.ro().name, "new name.bin");
    EXPECT_EQ(cloud.file("/Docs/new name.bin"), bytes);
    EXPECT_FALSE(cloud.exists("/x/a#b?.bin"));

    ASSERT_TRUE(dav->unlink("/Docs/new name.bin", "", false).success());
    EXPECT_FALSE(cloud.exists("/Docs/new name.bin"));
    ASSERT_TRUE(dav->unlink("/Docs", "", true).success());
    EXPECT_FALSE(cloud.exists("/Docs/2021/tax.pdf"));
    // Deleting what is already gone has its own code, unlike listing a missing folder, which gives
    // the generic error.
    EXPECT_EQ(dav->unlink("/Docs", "", true).error_code(), kResultNotFound);
}

// The first MOVE may be refused for its full-URL destination; the second
// names the same place server-absolute and encoded, never the bare drive
// path (which a server reads from its own root, outside the drive).
TEST_F(NextcloudTest, MoveRetriesWithTheSameDestinationServerAbsolute) {
    MemoryKeychain keychain2;
    // This drive is rooted at /Docs, so its "/2021" is "/Docs/2021" on the server. Both
    // destinations must carry that prefix.
    auto inside = make_dav(keychain2, cloud.origin() + "/remote.php/dav/files/u", {{"remotePath", "/Docs"}});
    cloud.set_fault([](const FakeNextcloud::Request& r) -> std::optional<FakeNextcloud::Reply> {
        // `rfind` with position 0 is a test for the prefix. Only full-URL destinations get the
        // 502; the second try falls through to the fake's normal handling.
        if (r.method == "MOVE" && r.header("destination").rfind("http", 0) == 0) return FakeNextcloud::Reply{502, {}, ""};
        return std::nullopt;
    });
    ASSERT_TRUE(inside->rename("/My File #1.txt", "", "", "/2021/re named.txt", "", false).success());
    EXPECT_EQ(cloud.file("/Docs/2021/re named.txt"), "hello");
    EXPECT_FALSE(cloud.exists("/2021"));
    std::vector<std::string> destinations;
    for (const auto& r : cloud.requests()) {
        if (r.method == "MOVE") destinations.push_back(r.header("destination"));
    }
    ASSERT_EQ(destinations.size(), 2u);
    EXPECT_EQ(destinations[0], cloud.origin() + "/remote.php/dav/files/u/Docs/2021/re%20named.txt");
    EXPECT_EQ(destinations[1], "/remote.php/dav/files/u/Docs/2021/re%20named.txt");
}

TEST_F(NextcloudTest, MoveOntoAnExistingItemIsNotRetried) {
    // The requests of the setup are dropped so that the count below covers this rename alone.
    cloud.clear_requests();
    EXPECT_EQ(dav->rename("/top.txt", "", "", "/Docs/My File #1.txt", "", false).error_code(), kResultGenericError);
    int moves = 0;
    for (const auto& r : cloud.requests()) moves += r.method == "MOVE";
    EXPECT_EQ(moves, 1);
    EXPECT_EQ(cloud.file("/Docs/My File #1.txt"), "hello");
    EXPECT_EQ(cloud.file("/top.txt"), "top");
    // Both tries failing: a generic error, nothing moved.
    EXPECT_EQ(dav->rename("/missing", "", "", "/m2", "", false).error_code(), kResultGenericError);
}

TEST_F(NextcloudTest, SearchCoversTheFolderAskedAtAllDepths) {
    // Its name matches the search text but it lies outside /Docs, so finding a single result
    // proves that the scope was kept.
    cloud.put_file("/tax-elsewhere.txt", "x");
    std::string token;
    std::vector<RepoObject> found;
    ASSERT_TRUE(dav->searchBucket("/Docs", "tax", token, found).success());
    EXPECT_EQ(token, "done");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "tax.pdf");
    EXPECT_EQ(found[0].path, "/Docs/2021/tax.pdf");
    EXPECT_EQ(found[0].id, "/Docs/2021/tax.pdf");
    EXPECT_EQ(found[0].size, 9);
    EXPECT_EQ(found[0].mtime, 1614679200);
    const auto sent = cloud.requests().back();
    EXPECT_EQ(sent.method, "SEARCH");
    // The request goes to the root of the DAV service, and the folder is named in the body
    // relative to that root. The percent signs around the text are wildcards, which makes it match
    // anywhere in a name.
    EXPECT_EQ(sent.target, "/remote.php/dav/");
    EXPECT_NE(sent.body.find("<d:href>/files/u/Docs</d:href>"), std::string::npos) << sent.body;
    EXPECT_NE(sent.body.find("<d:depth>infinity</d:depth>"), std::string::npos);
    EXPECT_NE(sent.body.find("<d:literal>%tax%</d:literal>"), std::string::npos);

    // The empty text lists the whole subtree, as a subtree delete needs.
    token.clear();
    // The token still holds "done" and the list the first result; both are reset so that the
    // second search starts afresh.
    found.clear();
    ASSERT_TRUE(dav->searchBucket("/Docs", "", token, found).success());
    std::vector<std::string> paths;
    for (const auto& f : found) paths.push_back(f.path);
    std::sort(paths.begin(), paths.end());
    // Folders are reported along with files, but /Docs itself is not among its own results.
    EXPECT_EQ(paths, (std::vector<std::string>{"/Docs/2021", "/Docs/2021/tax.pdf", "/Docs/My File #1.txt"}));
}

TEST_F(NextcloudTest, SearchTextIsEscapedAndForeignAnswersAreSkipped) {
    cloud.put_file("/Docs/a<&>b.txt", "x");
    std::string token;
    std::vector<RepoObject> found;
    ASSERT_TRUE(dav->searchBucket("/Docs", "<&>", token, found).success());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, "/Docs/a<&>b.txt");
    EXPECT_NE(cloud.requests().back().body.find("%&lt;&amp;&gt;%"), std::string::npos);

    cloud.set_fault([](const FakeNextcloud::Request& r) -> std::optional<FakeNextcloud::Reply> {
        if (r.method != "SEARCH") return std::nullopt;
        std::string body = "<d:multistatus xmlns:d=\"DAV:\">";
        // Only the first address is inside /Docs of user u. The last one begins with the right
        // prefix but decodes to "../../x", so a check of the prefix alone would let it through.
        for (const char* href : {"/remote.php/dav/files/u/Docs/in.txt", "/remote.php/dav/files/u/out.txt",
                                 "/remote.php/dav/files/v/Docs/x.txt", "/remote.php/dav/files/u/Docs/..%2F..%2Fx"}) {
            body += std::string("<d:response><d:href>") + href + "</d:href></d:response>";
        }
        return FakeNextcloud::Reply{207, {}, body + "</d:multistatus>"};
    });
    token.clear();
    found.clear();
    ASSERT_TRUE(dav->searchBucket("/Docs", "", token, found).success());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, "/Docs/in.txt");

    // A failed search says so and leaves the token as it was.
    cloud.set_fault([](const FakeNextcloud::Request&) { return std::optional<FakeNextcloud::Reply>({500, {}, ""}); });
    token = "t";
    EXPECT_EQ(dav->searchBucket("/Docs", "", token, found).error_code(), kResultGenericError);
    EXPECT_EQ(token, "t");
}

} // namespace
