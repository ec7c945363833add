// The cloud drive backend against its fake (API, metadata, content and token
// hosts over TLS): the base addresses fetched before any node request and
// guarded, children paging by count and tokens, failing pages asked again a
// bounded number of times on the clock, the top's names, multipart uploads
// (a boundary per request, the filename's unsafe characters, an empty file's
// declared length, the modification time property), renames and moves,
// trash, search, quota, ranged downloads and a refused token renewed.
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "connections/cache_fd.h"
#include "core/logging.h"
#include "core/utils.h"
#include "fakes/fake_clouddrive.h"
#include "fakes/fake_s3_drive.h"
#include "platform/clock/clock.h"

using orbisk_test::FakeCloudDrive;
using orbisk_test::FakeReply;
using orbisk_test::LocalFile;
using orbisk_test::pattern_bytes;
using orbisk_test::RecordedRequest;

namespace {

// Exercises a CloudDriveConnection whose work depends on two base addresses, fetched from an
// endpoint request before node or content requests can be sent. Tests seed the fake's tree, script
// failures where needed, build the drive and compare its results with the fake's nodes and
// recorded requests. A failure scripted before the drive is built reaches its sign-in; one
// scripted afterwards reaches a single operation. Waiting is measured on a virtual clock, except
// for streamed downloads, which run in real time.
constexpr const char* kRootContainer = "NSFileProviderRootContainerItemIdentifier";
// The answer to this request gives the metadata and content base addresses. Scripting a failure
// for it keeps a drive from learning them.
const std::string kEndpoint = "/drive/v1/account/endpoint";

// The fixture owns the clock, the fake and the drive built on them. The drive is declared last and
// so destroyed first, and TearDown drops it even earlier, before idle curl handles are released.
class CloudDriveTest : public ::testing::Test {
protected:
    void SetUp() override { kvlog::configure_logging(); }
    void TearDown() override {
        drive_.reset();
        orbisk_test::release_idle_curl_handles();
    }
    // Replaces the current drive, so a reference from an earlier call is no longer valid. Scripts
    // meant to affect sign-in have to be in place before this call.
    CloudDriveConnection& drive(const std::map<std::string, std::string>& options = {}) {
        drive_ = orbisk_test::make_clouddrive_drive(keychain, fake, options);
        return *drive_;
    }
    // An empty method or path matches anything. A given path must match in full and without its
    // query, so a folder's pages all count under one path.
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (const auto& r : fake.server.requests()) {
            if ((method.empty() || r.method == method) && (path.empty() || r.path == path)) out.push_back(r);
        }
        return out;
    }
    ConnectionResult upload(CloudDriveConnection& d, const std::string& path, const std::string& id,
                            const std::string& parent, const std::string& bytes, long mtime = 1'650'000'000) {
        LocalFile file(dir, "up" + std::to_string(++uploads), bytes);
        // The time must be set before the upload, because it is sent along as the node's
        // clientModifiedDate property.
        file.fd()->set_mtime(mtime);
        bool cancel = false;
        return d.upload(path, id, parent, file.fd(), &cancel);
    }
    // Keeps the order of the listing, so the tests that compare these names check the order as
    // well.
    static std::vector<std::string> names(const std::vector<RepoObject>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        return out;
    }
    static std::string children_path(const std::string& id) { return "/drive/v1/nodes/" + id + "/children"; }

    orbisk::VirtualClock clock_;
    orbisk::ScopedClock scoped_{clock_};
    FakeCloudDrive fake;
    orbisk_test::MemoryKeychain keychain;
    orbisk_test::TempDir dir;
    int uploads = 0;
    std::unique_ptr<CloudDriveConnection> drive_;
};

TEST_F(CloudDriveTest, ListsPagesUntilTheCountAndReadsNodes) {
    const std::string many = fake.add_folder("", "many");
    // Sizes run from 0 to 6 and repeat, so entry 6 must have 6 bytes. That ties each size to its
    // own record.
    for (int i = 0; i < 350; ++i) fake.add_file(many, "f" + std::to_string(i), std::string(i % 7, 'x'));
    fake.add_folder("", "Docs");
    fake.add_file("", "a.txt", "abc", 1'600'000'000);
    CloudDriveConnection& d = drive();
    EXPECT_EQ(d.metadata_url(), "https://cdws.us-east-1.amazonaws.com/drive/v1/");
    EXPECT_EQ(d.content_url(), "https://content-na.drive.amazonaws.com/cdproxy/");
    EXPECT_EQ(d.root_object_id(), FakeCloudDrive::kRoot);

    fake.server.clear_requests();
    std::vector<RepoObject> entries;
    ASSERT_TRUE(d.listdir("/many", many, entries).success());
    ASSERT_EQ(entries.size(), 350u);
    // The last name is in the last place, so the second page was added after the first and the
    // order was kept.
    EXPECT_EQ(entries[349].name, "f349");
    EXPECT_EQ(entries[6].size, 6);
    const auto pages = requests("GET", children_path(many));
    // The first page holds 200 nodes and the second 150. That reaches the count of 350, so no
    // third request is sent.
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].query, "");
    EXPECT_EQ(pages[1].query, "startToken=pg200");
    EXPECT_TRUE(requests("GET", kEndpoint).empty()); // asked once, at sign-in

    // Every name of the top lists the root's children.
    for (const std::string top : {"", "0", kRootContainer}) {
        SCOPED_TRACE(top);
        std::vector<RepoObject> listed;
        ASSERT_TRUE(d.listdir("", top, listed).success());
        // The fake lists nodes in the order they were added.
        EXPECT_EQ(names(listed), (std::vector<std::string>{"many", "Docs", "a.txt"}));
        EXPECT_EQ(listed[1].isdir, 1);
        EXPECT_EQ(listed[1].size, 0);
        EXPECT_EQ(listed[2].size, 3);
        // A time taken from the service's date is shifted by time_offset(). A time stored in the
        // drive's own property is not, as the node cases below show.
        EXPECT_EQ(listed[2].mtime, 1'600'000'000 + time_offset());
        EXPECT_EQ(listed[2].permissions, 0755);
    }
}

TEST_F(CloudDriveTest, ReadsNodesAsTheServiceWritesThem) {
    // One node as the service writes it, with the record fields expected from it.
    struct Case {
        const char* what;
        nlohmann::json node;
        int32_t mtime;
        int64_t size;
        int isdir;
    };
    const std::string owner = CloudDriveConnection::kOwnerKey;
    const std::string date = "2023-11-14T22:13:20.000Z"; // 1,700,000,000
    // The date above is 1,700,000,000 in UTC, and the offset is added as ro_from_json does for
    // service dates.
    const int32_t at = 1'700'000'000 + time_offset();
    // A clientModifiedDate counts only under the drive's own owner key, where it gives
    // 1,500,000,000 unshifted. Under another key the service's date is used. Parts of the wrong
    // type, such as text for the size, fall back to the date and 0 and must not throw.
    const std::vector<Case> cases = {
        {"file", {{"id", "a"}, {"name", "f"}, {"kind", "FILE"}, {"modifiedDate", date}, {"contentProperties", {{"size", 42}}}}, at, 42, 0},
        {"folder", {{"id", "b"}, {"name", "d"}, {"kind", "FOLDER"}, {"modifiedDate", date}}, at, 0, 1},
        {"own time as text", {{"id", "c"}, {"name", "f"}, {"kind", "FILE"}, {"modifiedDate", date},
                              {"properties", {{owner, {{"clientModifiedDate", "1500000000"}}}}}}, 1'500'000'000, 0, 0},
        {"another owner's time", {{"id", "d"}, {"name", "f"}, {"kind", "FILE"}, {"modifiedDate", date},
                                  {"properties", {{"someone-else", {{"clientModifiedDate", "1500000000"}}}}}}, at, 0, 0},
        {"malformed parts", {{"id", "e"}, {"name", "f"}, {"kind", "FILE"}, {"modifiedDate", date},
                             {"properties", "x"}, {"contentProperties", {{"size", "many"}}}}, at, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RepoObject ro = CloudDriveConnection::ro_from_json(c.node);
        EXPECT_EQ(ro.id, c.node["id"]);
        EXPECT_EQ(ro.mtime, c.mtime);
        EXPECT_EQ(ro.size, c.size);
        EXPECT_EQ(ro.isdir, c.isdir);
    }
}

TEST_F(CloudDriveTest, AListingEndsAtTheCountEvenWhenAnotherTokenCame) {
    CloudDriveConnection& d = drive();
    const std::string node = R"({"id":"n1","name":"one","kind":"FILE","modifiedDate":"2023-11-14T22:13:20.000Z"})";
    // Two nodes already meet the count of 2, so the token "more" must not be followed.
    FakeReply page = FakeReply::with_status(200, R"({"count":2,"nextToken":"more","data":[)" + node + "," + node + "]}");
    fake.server.script("GET", children_path("folder1"), page);
    std::vector<RepoObject> entries;
    ASSERT_TRUE(d.listdir("/f", "folder1", entries).success());
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(requests("GET", children_path("folder1")).size(), 1u);

    // A token that repeats itself is the end, not a loop.
    FakeReply again = FakeReply::with_status(200, R"({"count":9,"nextToken":"same","data":[)" + node + "]}");
    fake.server.script("GET", children_path("folder2"), again, 3);
    entries.clear();
    ASSERT_TRUE(d.listdir("/g", "folder2", entries).success());
    // The first request carries no token and gets "same"; the second sends "same" and gets it
    // back, which ends the listing. A third reply is scripted, so a loop would show up as a third
    // request.
    EXPECT_EQ(requests("GET", children_path("folder2")).size(), 2u);
}

TEST_F(CloudDriveTest, AFailingPageIsAskedAgainABoundedNumberOfTimesThenGivesTheStatus) {
    const std::string folder = fake.add_folder("", "folder");
    for (int i = 0; i < 5; ++i) fake.add_file(folder, "f" + std::to_string(i), "x");
    // Five files at two a page make three pages (2, 2, 1), the base for the request counts below.
    fake.set_page_size(2);
    CloudDriveConnection& d = drive();
    struct Case {
        const char* what;
        int status;
        const char* retry_after; // "" = none
        // How many requests get the scripted failure before the fake answers by itself.
        int failures;            // -1: every time
        ConnectionResultErrorCode expected;
        // Pages plus failed tries: 3 + 2 = 5 after two failures and 3 + 1 = 4 after one. With no
        // success, it is the number of attempts allowed for one page.
        size_t requests;
        // Waits between tries. Retry-After of 7 seconds, twice, gives 14. Without the header the
        // wait starts at 1 second and doubles, so five attempts have four waits: 1 + 2 + 4 + 8.
        std::chrono::milliseconds slept;
    };
    const std::vector<Case> cases = {
        {"429 waits as Retry-After says", 429, "7", 2, kResultSuccess, 5, std::chrono::seconds(14)},
        {"503 backs off", 503, "", 2, kResultSuccess, 5, std::chrono::seconds(1 + 2)},
        {"a long Retry-After is capped", 503, "100000", 1, kResultSuccess, 4, CloudDriveConnection::kMaxRetryAfter},
        {"failing on gives the status", 503, "", -1, kResultServerError,
         static_cast<size_t>(CloudDriveConnection::kPageAttempts), std::chrono::seconds(1 + 2 + 4 + 8)},
        {"404 is not asked again", 404, "", -1, kResultNotFound, 1, std::chrono::seconds(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A failure scripted with -1 doesn't run out, so it would spill into the next case if it
        // stayed.
        fake.server.clear_scripts();
        fake.server.clear_requests();
        // The first requests for the folder's pages fail.
        FakeReply failure = FakeReply::with_status(c.status, R"({"message":"Service unavailable"})");
        // The first character is the terminating zero when the text is empty, and then no header
        // is added.
        if (*c.retry_after) failure.headers.emplace_back("Retry-After", c.retry_after);
        fake.server.script("GET", children_path(folder), failure, c.failures);
        // The virtual clock adds up sleeps over all cases, so each case measures a difference.
        const auto before = clock_.slept();
        std::vector<RepoObject> entries;
        const ConnectionResult result = d.listdir("/folder", folder, entries);
        EXPECT_EQ(result.error_code(), c.expected);
        EXPECT_EQ(requests("GET", children_path(folder)).size(), c.requests);
        EXPECT_EQ(clock_.slept() - before, c.slept);
        if (c.expected == kResultSuccess) {
            // Five entries after retries mean that no page was lost and none was added twice.
            EXPECT_EQ(entries.size(), 5u);
        }
    }
}

TEST_F(CloudDriveTest, OperationsFetchTheEndpointFirstAndFailWhileItIsUnknown) {
    const std::string file = fake.add_file("", "f.txt", "content");
    // Scripted before the drive is built, so sign-in ends without the addresses and the operations
    // below start without them.
    fake.server.script("GET", kEndpoint, FakeReply::with_status(503, R"({"message":"unavailable"})"), -1);
    CloudDriveConnection& d = drive();
    EXPECT_EQ(d.metadata_url(), "");
    EXPECT_EQ(d.root_object_id(), "");
    fake.server.clear_requests();

    std::vector<RepoObject> entries;
    EXPECT_FALSE(d.listdir("", "0", entries).success());
    EXPECT_FALSE(d.mkdir("made", FakeCloudDrive::kRoot, 0).success());
    EXPECT_FALSE(upload(d, "/new.txt", "x__vqtemp__1", FakeCloudDrive::kRoot, "new").success());
    EXPECT_FALSE(d.rename("/f.txt", file, FakeCloudDrive::kRoot, "/g.txt", FakeCloudDrive::kRoot, false).success());
    EXPECT_FALSE(d.unlink("/f.txt", file, false).success());
    std::string out(7, '\0');
    int received = 0;
    EXPECT_FALSE(d.download("/f.txt", file, out.data(), 0, 7, 7, &received).success());
    // Usage has no error code to return, so unknown figures come back as a pair of zeros.
    EXPECT_EQ(d.usage(), (std::pair<uint64_t, uint64_t>{0, 0}));
    // Each operation asked for the endpoint and sent nothing else.
    const auto sent = fake.server.requests();
    // Seven operations ran above, and each must have asked at least once. An earlier failure must
    // not be remembered as final.
    EXPECT_GE(sent.size(), 7u);
    for (const auto& r : sent) EXPECT_EQ(r.path, kEndpoint) << r.method << " " << r.target;
    EXPECT_EQ(fake.id_of("made"), "");
    EXPECT_EQ(fake.id_of("g.txt"), "");
    // The delete must not have reached the node either.
    EXPECT_FALSE(fake.node(file)["status"] == "TRASH");

    // Once the endpoint answers, the next operation learns it and goes on.
    fake.server.clear_scripts();
    ASSERT_TRUE(d.mkdir("made", "0", 0).success());
    EXPECT_NE(fake.id_of("made"), "");
    EXPECT_EQ(d.root_object_id(), FakeCloudDrive::kRoot);
}

TEST_F(CloudDriveTest, ConcurrentFirstOperationsAskForTheBaseAddressesOnce) {
    fake.add_file("", "a.txt", "a");
    // Keeps the addresses unknown while the drive is built. The script is then cleared, so the
    // threads below compete for the first successful fetch.
    fake.server.script("GET", kEndpoint, FakeReply::with_status(503, "{}"), -1);
    CloudDriveConnection& d = drive();
    fake.server.clear_scripts();
    fake.server.clear_requests();
    // Atomic because eight threads raise it. A thread counts only if its listing succeeded with
    // exactly the one seeded file.
    std::atomic<int> listed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            std::vector<RepoObject> entries;
            if (d.listdir("", "0", entries).success() && entries.size() == 1) ++listed;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(listed.load(), 8);
    // One thread fetches the addresses and the other seven must use its result. The root lookup
    // checked next is shared in the same way.
    EXPECT_EQ(requests("GET", kEndpoint).size(), 1u);
    EXPECT_EQ(requests("GET", "/drive/v1/nodes").size(), 1u); // the isRoot filter
}

TEST_F(CloudDriveTest, AFirstSignInInsideAnOperationLearnsTheAddressesOnItsWay) {
    // Sign-in fails at first; the first operation signs in, and that first
    // sign-in reads the root (and so the addresses) inside the operation.
    fake.fail_token_grants(3);
    const std::string work = fake.add_folder("", "Work");
    fake.add_file(work, "a.txt", "a");
    CloudDriveConnection& d = drive({{"remotePath", "/Work"}});
    // Makes sure the first sign-in really failed; otherwise the listing would not test signing in
    // from inside an operation.
    ASSERT_FALSE(d.is_connected());
    std::vector<RepoObject> entries;
    ASSERT_TRUE(d.listdir("", "0", entries).success());
    // The content of /Work and not "Work" itself, so "0" was resolved after the sign-in had found
    // the drive's root.
    EXPECT_EQ(names(entries), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(d.root_object_id(), work); // the root-path walk of that sign-in stands
}

TEST_F(CloudDriveTest, TheTopsNamesMeanTheDrivesRootEverywhere) {
    const std::string work = fake.add_folder("", "Work");
    const std::string sub = fake.add_folder(work, "sub");
    CloudDriveConnection& d = drive({{"remotePath", "/Work"}});
    EXPECT_EQ(d.root_object_id(), work);
    int n = 0;
    // Each of these names is used as the parent for making, uploading, moving in, moving out and
    // listing. All of them must mean /Work, not the account's top.
    for (const std::string top : {"", "0", kRootContainer}) {
        SCOPED_TRACE(top);
        ++n;
        const ConnectionResult made = d.mkdir("made" + std::to_string(n), top, 1'600'000'000);
        ASSERT_TRUE(made.success());
        // The whole array is compared, so a second parent would fail the check as well.
        EXPECT_EQ(fake.node(made.ro().id)["parents"], nlohmann::json::array({work}));
        const ConnectionResult up = upload(d, "/up" + std::to_string(n) + ".txt", "x__vqtemp__" + std::to_string(n), top, "u");
        ASSERT_TRUE(up.success());
        EXPECT_EQ(fake.node(up.ro().id)["parents"], nlohmann::json::array({work}));
        // Moved to the top and back below it.
        const std::string f = fake.add_file(sub, "m" + std::to_string(n), "m");
        // The name includes its leading slash, so "/sub" + m gives "/sub/m1" on the first pass.
        const std::string m = "/m" + std::to_string(n);
        ASSERT_TRUE(d.rename("/sub" + m, f, sub, m, top, false).success());
        EXPECT_EQ(fake.node(f)["parents"], nlohmann::json::array({work}));
        // Here the top's name is the old parent. It has to be resolved too, so that the move ends
        // with "sub" as the only parent.
        ASSERT_TRUE(d.rename(m, f, top, "/sub" + m, sub, false).success());
        EXPECT_EQ(fake.node(f)["parents"], nlohmann::json::array({sub}));
        std::vector<RepoObject> listed;
        ASSERT_TRUE(d.listdir("", top, listed).success());
        // "sub" was added before anything else, so it stays at the head of the list while the
        // passes add more.
        EXPECT_EQ(listed.front().name, "sub");
    }
    // Nothing reached the account's own top.
    std::vector<RepoObject> account;
    ASSERT_TRUE(d.listdir("", FakeCloudDrive::kRoot, account).success());
    // The account's root is listed by its real id, which is not one of the drive's names for the
    // top.
    EXPECT_EQ(names(account), std::vector<std::string>{"Work"});
}

TEST_F(CloudDriveTest, UploadsAreOneMultipartRequestWithABoundaryOfTheirOwn) {
    CloudDriveConnection& d = drive();
    // Bytes holding boundary-like lines: a fixed boundary would cut them.
    const std::string bytes = "line\r\n--====kuYvgfymPwIzelfFac2aMNGdoqXmwzw8Stxj\r\n--====0123\r\n" + pattern_bytes(200'000);
    const ConnectionResult first = upload(d, "/a.txt", "x__vqtemp__1", "0", bytes, 1'234'567'890);
    ASSERT_TRUE(first.success());
    EXPECT_EQ(fake.content(first.ro().id), bytes);
    // Returned exactly as set, without time_offset(), because it comes from the stored property.
    EXPECT_EQ(first.ro().mtime, 1'234'567'890); // the property came back
    ASSERT_TRUE(upload(d, "/b.txt", "x__vqtemp__2", "0", bytes + "b").success());
    const auto posts = requests("POST", "/cdproxy/nodes");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].query, "suppress=deduplication");
    EXPECT_EQ(posts[0].header("Host"), FakeCloudDrive::kContentHost);
    const std::string type = posts[0].header("Content-Type");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=\"====", 0), 0u) << type;
    // The fixed text up to the opening quote, 40 characters of boundary and the closing quote.
    EXPECT_EQ(type.size(), std::string("multipart/form-data; boundary=\"").size() + 40 + 1);
    EXPECT_NE(type, posts[1].header("Content-Type"));
    // A header that was not sent reads as empty text. An empty file is the exception and declares
    // its length, as a later test shows.
    EXPECT_EQ(posts[0].header("Content-Length"), ""); // streamed
    const nlohmann::json node = fake.node(first.ro().id);
    EXPECT_EQ(node["properties"][CloudDriveConnection::kOwnerKey]["clientModifiedDate"], "1234567890");
    EXPECT_EQ(node["contentProperties"]["contentType"], "text/plain");

    // New content for an existing node: PUT on the content host.
    ASSERT_TRUE(upload(d, "/a.txt", first.ro().id, "0", "replaced").success());
    EXPECT_EQ(fake.content(first.ro().id), std::optional<std::string>("replaced"));
    // The content is replaced under the same id, so no new node appears and the name doesn't
    // conflict with itself.
    EXPECT_EQ(requests("PUT", "/cdproxy/nodes/" + first.ro().id + "/content").size(), 1u);

    // A taken name is a conflict; a cancelled upload says so and leaves nothing.
    EXPECT_EQ(upload(d, "/a.txt", "x__vqtemp__3", "0", "again").error_code(), kResultConflict);
    LocalFile cancelled(dir, "cancelled", pattern_bytes(100'000));
    // Set before the call, so the upload finds the flag raised from the start.
    bool cancel = true;
    EXPECT_EQ(d.upload("/c.txt", "x__vqtemp__4", "0", cancelled.fd(), &cancel).error_code(), kResultCancelled);
    EXPECT_EQ(fake.id_of("c.txt"), "");
}

TEST_F(CloudDriveTest, UnsafeCharactersOfANameArePercentEncodedInThePartHeader) {
    // Only the quote, CR and LF are replaced. The percent sign stays, so the encoded name cannot
    // be decoded reliably and is not meant to be.
    EXPECT_EQ(CloudDriveConnection::quoted_filename("a\"b\r\nc%.txt"), "a%22b%0D%0Ac%.txt");
    CloudDriveConnection& d = drive();
    int n = 0;
    // The third name closes the quote, adds a header of its own and then a blank line, which would
    // begin the part's content if it were sent raw.
    for (const std::string name : {"say \"hi\".txt", "two\r\nlines.txt", "evil\"\r\nContent-Type: text-html\r\n\r\nx",
                                   "Café ünïcode.txt"}) {
        SCOPED_TRACE(name);
        fake.server.clear_requests();
        const ConnectionResult up = upload(d, "/" + name, "x__vqtemp__" + std::to_string(++n), "0", "body of " + name);
        ASSERT_TRUE(up.success());
        // The node keeps the raw name, although the part header carries the encoded one.
        EXPECT_EQ(fake.node(up.ro().id)["name"], name);
        EXPECT_EQ(fake.content(up.ro().id), "body of " + name);
        const auto parts = requests("POST", "/cdproxy/nodes").at(0).form;
        // The fake's parser must find exactly two parts, so nothing in the name was read as the
        // start of another.
        ASSERT_EQ(parts.size(), 2u);
        const auto content = std::find_if(parts.begin(), parts.end(),
                                          [](const RecordedRequest::FormPart& p) { return p.name == "content"; });
        ASSERT_NE(content, parts.end());
        EXPECT_EQ(content->filename, CloudDriveConnection::quoted_filename(name));
    }
}

TEST_F(CloudDriveTest, AnEmptyFileDeclaresTheLengthOfTheWrappers) {
    CloudDriveConnection& d = drive();
    const ConnectionResult up = upload(d, "/empty.bin", "x__vqtemp__1", "0", "");
    ASSERT_TRUE(up.success());
    EXPECT_EQ(fake.content(up.ro().id), std::optional<std::string>(""));
    const auto post = requests("POST", "/cdproxy/nodes").at(0);
    const std::string type = post.header("Content-Type");
    // The boundary differs from request to request, so it is read back from the header to rebuild
    // the same frame.
    const std::string boundary = type.substr(type.find('"') + 1, 40);
    // Name, parent, time and boundary must equal those of the upload, or the lengths could differ.
    // The time is upload()'s default, and the parent "0" was resolved to the account's root.
    const CloudDriveConnection::UploadFrame frame =
        CloudDriveConnection::upload_frame("empty.bin", FakeCloudDrive::kRoot, 1'650'000'000, boundary);
    // With no file bytes, the body is just the text before and after the content, so their sizes
    // add up to the declared length.
    EXPECT_EQ(post.header("Content-Length"), std::to_string(frame.preamble.size() + frame.trailer.size()));
    EXPECT_EQ(post.header("Transfer-Encoding"), "");
}

TEST_F(CloudDriveTest, RenamesMovesAndTrash) {
    const std::string a = fake.add_folder("", "A");
    const std::string b = fake.add_folder("", "B");
    const std::string f = fake.add_file(a, "f.txt", "f");
    CloudDriveConnection& d = drive();
    ASSERT_TRUE(d.rename("/A/f.txt", f, a, "/A/g.txt", a, false).success());
    ASSERT_TRUE(d.rename("/A/g.txt", f, a, "/B/g.txt", b, false).success());
    const auto patches = requests("PATCH", "/drive/v1/nodes/" + f);
    ASSERT_EQ(patches.size(), 2u);
    // A rename inside one folder sends the name alone. The move below adds "parents", which holds
    // the new folder only.
    EXPECT_EQ(nlohmann::json::parse(patches[0].body), (nlohmann::json{{"name", "g.txt"}}));
    EXPECT_EQ(nlohmann::json::parse(patches[1].body), (nlohmann::json{{"name", "g.txt"}, {"parents", {b}}}));
    EXPECT_EQ(fake.id_of("B/g.txt"), f);
    const std::string h = fake.add_file(b, "h.txt", "h");
    EXPECT_EQ(d.rename("/B/h.txt", h, b, "/B/g.txt", b, false).error_code(), kResultConflict);

    ASSERT_TRUE(d.unlink("/B/g.txt", f, false).success());
    EXPECT_EQ(fake.node(f)["status"], "TRASH");
    EXPECT_EQ(requests("PUT", "/drive/v1/trash/" + f).size(), 1u);
    EXPECT_EQ(d.unlink("/B/x", "missing", false).error_code(), kResultNotFound);
    // Only a 200 is a successful delete.
    fake.server.script("PUT", "/drive/v1/trash/" + h, FakeReply::with_status(202, "{}"));
    // The scripted 202 is a success status in HTTP terms, but the node is not yet known to be in
    // the trash, so the delete is reported as failed.
    EXPECT_FALSE(d.unlink("/B/h.txt", h, false).success());
}

TEST_F(CloudDriveTest, SearchQuotaAndRangedDownloads) {
    CloudDriveConnection& d = drive();
    std::string token;
    std::vector<RepoObject> found;
    ASSERT_TRUE(d.searchBucket("/", "anything", token, found).success());
    // Nothing has been seeded yet. "done" tells the caller that there is no further page to ask
    // for.
    EXPECT_EQ(token, "done");
    EXPECT_TRUE(found.empty());

    fake.set_quota(1000, 250);
    // The second number given to the fake is what is available, not what is used, and it comes
    // back unchanged as the first of the pair.
    EXPECT_EQ(d.usage(), (std::pair<uint64_t, uint64_t>{250, 1000}));
    fake.server.script("GET", "/drive/v1/account/quota", FakeReply::with_status(200, R"({"lastCalculated":"x"})"));
    // A reply without the figures counts as unknown and gives zeros.
    EXPECT_EQ(d.usage(), (std::pair<uint64_t, uint64_t>{0, 0}));

    const std::string bytes = pattern_bytes(3'000'000);
    const std::string id = fake.add_file("", "big.bin", bytes);
    orbisk::set_clock(nullptr); // a streamed download waits for its transfer in real time
    std::string out(1000, '\0');
    int received = 0;
    ASSERT_TRUE(d.download("/big.bin", id, out.data(), 2'500'000, 1000, 3'000'000, &received).success());
    ASSERT_EQ(received, 1000);
    EXPECT_EQ(out, bytes.substr(2'500'000, 1000));
    const auto reads = requests("GET", "/cdproxy/nodes/" + id + "/content");
    ASSERT_FALSE(reads.empty());
    // The request starts at 2 MiB (2,097,152), a block boundary below the wanted 2,500,000, and
    // has no end. The 402,848 bytes in between must not reach the caller's buffer.
    EXPECT_EQ(reads[0].header("Range"), "bytes=2097152-");
    d.close("/big.bin");
}

TEST_F(CloudDriveTest, ARefusedTokenIsRenewedAndRateLimitsGiveTheirCode) {
    CloudDriveConnection& d = drive();
    // Taken after sign-in, so the comparison below counts only the renewal.
    const int grants = fake.oauth.grants();
    fake.oauth.revoke_access_tokens();
    ASSERT_TRUE(d.mkdir("after-revoke", "0", 0).success());
    // Exactly one more grant: the refused request led to one refresh and was then repeated.
    EXPECT_EQ(fake.oauth.grants(), grants + 1);
    const auto form = fake.oauth.forms().back();
    EXPECT_EQ(form.at("grant_type"), "refresh_token");
    EXPECT_EQ(form.at("client_id"), d.client_id);
    EXPECT_EQ(d.client_id.size(), 61u);

    fake.rate_limit(1, 3);
    EXPECT_EQ(d.mkdir("limited", "0", 0).error_code(), kResultRateLimited);
    // The limited request must not have made the folder before its error came back.
    EXPECT_EQ(fake.id_of("limited"), "");
}

} // namespace
