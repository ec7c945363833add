// The S3 backend against a loopback fake that pages and redirects exactly as
// S3 does: ListObjects paging of thousands of keys (NextMarker and the
// last-key fallback), region redirects and their bound, replies that report
// failures with status 200, failed and aborted multipart uploads, and the
// exact requests of a few administration calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "connections/s3_xml.h"
#include "core/digests.h"
#include "fakes/fake_s3.h"
#include "fakes/fake_s3_drive.h"
#include "core/logging.h"

using namespace orbisk_test;

namespace {

// The tests drive an S3Connection against loopback servers and check two things: the result handed
// back and the requests the server recorded. S3Fake stocks a FakeS3 with keys, redirects and
// scripted replies, where a script answers a given method and path a set number of times.
// S3FakeMultipart adds a tiny part size and a scripted initiation, with parts sent in turn.
// S3PartsSideBySide computes each answer from the part number instead, because parts then arrive
// in no fixed order. Learned bucket regions live in static state shared by all connections, so
// both base fixtures clear them before and after each test.
class ReleaseCurlHandles : public ::testing::Environment {
public:
    // GoogleTest calls this once, after the last test of the program, so the release never falls
    // between two tests.
    void TearDown() override { release_idle_curl_handles(); }
};
// Initialising this constant registers the environment before main runs. GoogleTest takes
// ownership of the object and deletes it, so nothing here may do so.
const auto* const kReleaseCurlHandles = ::testing::AddGlobalTestEnvironment(new ReleaseCurlHandles);

// Sent with the reply's default status of 200, so the body alone tells the client that the copy or
// the commit failed.
const char* kCopyError = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code>"
                         "<Message>We encountered an internal error. Please try again.</Message></Error>";

// The requests of one method that the server has recorded, in arrival order.
std::vector<RecordedRequest> requests_with(const FakeHttpServer& server, const std::string& method) {
    // The requests are copied, so a result stays valid after clear_requests or further traffic.
    std::vector<RecordedRequest> out;
    for (const auto& r : server.requests()) {
        if (r.method == method) out.push_back(r);
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so keys, scripts and recorded requests do not
// carry over; only the static region cache does.
class S3Fake : public ::testing::Test {
protected:
    // Runs once per suite, and S3FakeMultipart inherits it, so logging may be configured more than
    // once in one process.
    static void SetUpTestSuite() { kvlog::configure_logging(); }
    void SetUp() override {
        // Many tests use a bucket called "b" and count requests. A region left over from an
        // earlier test would change where the first request goes and how many follow.
        S3Request::forget_regions();
        s3 = make_s3_drive(keychain, fake.endpoint(), "AKID", "secret");
    }
    void TearDown() override { S3Request::forget_regions(); }

    std::vector<RecordedRequest> requests(const std::string& method) { return requests_with(fake.server(), method); }

    // Members are destroyed in reverse order, so the connection goes first, while the keychain and
    // the server it was made with still exist.
    MemoryKeychain keychain;
    FakeS3 fake;
    TempDir dir;
    std::unique_ptr<S3Connection> s3;
};

// The zero padding makes text order equal number order, which the listing tests rely on:
// k00999.txt sorts before k01000.txt, where k999 would sort after k1000.
std::string key_name(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "k%05d.txt", i);
    return buf;
}

TEST_F(S3Fake, PagesThroughThousandsOfKeys) {
    // Both passes use the same fake and add the same keys again, so the second also needs a
    // repeated add_key to replace the key rather than double it.
    for (bool next_marker : {true, false}) {
        SCOPED_TRACE(next_marker ? "NextMarker" : "last-key fallback");
        fake.set_next_marker(next_marker);
        // The size equals the index, so the checks below tie each entry's size to its own key as
        // well as its name.
        for (int i = 0; i < 2500; ++i) fake.add_key("photos", "2021/" + key_name(i), i);
        // Its key equals the listed prefix and sorts before the others. It uses up a place on the
        // first page but must not show up as an entry, hence 2500 results from 2501 keys.
        fake.add_key("photos", "2021/", 0); // the folder's own marker object
        // The query log runs on through both passes, so each pass looks only at what was added
        // after this point.
        const size_t before = fake.list_queries().size();
        std::vector<RepoObject> list;
        ASSERT_TRUE(s3->listdir("/photos/2021", "", list).success());
        // An assertion rather than an expectation, because the loop below indexes the list up to
        // 2499.
        ASSERT_EQ(list.size(), 2500u);
        for (int i = 0; i < 2500; ++i) {
            ASSERT_EQ(list[i].name, key_name(i));
            ASSERT_EQ(list[i].size, i);
        }
        const auto queries = fake.list_queries();
        // 2501 keys at 1000 a page make pages of 1000, 1000 and 501, so three requests and no
        // extra one to find the end.
        ASSERT_EQ(queries.size() - before, 3u);
        // The path splits into the bucket "photos" and the prefix "2021/" with its closing slash;
        // the first page carries no marker.
        EXPECT_EQ(queries[before], "delimiter=/&prefix=2021/");
        // The second page continues after the last key of the first (k00998:
        // the marker object 2021/ took the first place of page one).
        EXPECT_EQ(queries[before + 1], "delimiter=/&marker=2021/" + key_name(998) + "&prefix=2021/");
    }
}

TEST_F(S3Fake, PagesMixingFoldersAndObjects) {
    // 1,500 sub-folders and 1,000 objects: the folders fill whole pages, whose
    // NextMarker is a common prefix.
    for (int i = 0; i < 1500; ++i) fake.add_key("b", "a/" + key_name(i) + "/inner.txt");
    // The "z" sorts these objects after the folders, which start with "k". With 1000 entries a
    // page, the first holds only folders, the second 500 folders and 500 objects, and the third
    // the last 500 objects.
    for (int i = 0; i < 1000; ++i) fake.add_key("b", "a/z" + key_name(i));
    std::vector<RepoObject> list;
    ASSERT_TRUE(s3->listdir("/b/a", "", list).success());
    ASSERT_EQ(list.size(), 2500u);
    // The set drops duplicates, so 2500 names from a list of 2500 entries shows that no page
    // boundary repeated one.
    std::set<std::string> names;
    int folders = 0;
    for (const auto& ro : list) {
        names.insert(ro.name);
        folders += ro.isdir;
        if (ro.isdir) {
            // A common prefix comes without a date in an S3 listing, so a folder takes the drive's
            // own creation time, narrowed to the 32 bits of mtime.
            EXPECT_EQ(ro.mtime, static_cast<int32_t>(s3->created));
        }
    }
    EXPECT_EQ(names.size(), 2500u) << "no entry twice";
    EXPECT_EQ(folders, 1500);
}

TEST_F(S3Fake, SearchPagesToDone) {
    // Even numbers are DEEP_ARCHIVE and odd ones GLACIER, so the first two hits show both archive
    // codes.
    for (int i = 0; i < 2500; ++i) fake.add_key("b", "p/" + key_name(i), 1, i % 2 ? "GLACIER" : "DEEP_ARCHIVE");
    fake.add_key("b", "p/sub/deep-k00007.txt");
    std::vector<RepoObject> found;
    // An empty marker starts the search. Each call moves it on and appends to the same result
    // list, until the marker reads "done".
    std::string marker;
    int calls = 0;
    while (marker != "done") {
        ASSERT_TRUE(s3->searchBucket("/b/p", "k0000", marker, found).success());
        // Bounds the loop: a marker that never becomes "done" fails the test at the tenth call
        // instead of hanging it.
        ASSERT_LT(++calls, 10);
    }
    // 2501 keys at 1000 a page: one page is searched per call, even when it holds no match, as the
    // second does.
    EXPECT_EQ(calls, 3);
    ASSERT_EQ(found.size(), 11u); // k00000 ... k00009 and sub/deep-k00007.txt
    // Names are relative to the searched folder and may contain slashes, while the path is the
    // full key without the bucket.
    EXPECT_EQ(found[0].name, "k00000.txt");
    EXPECT_EQ(found[0].path, "p/k00000.txt");
    EXPECT_EQ(found[0].sync_state, 2); // DEEP_ARCHIVE in the search code set
    EXPECT_EQ(found[1].sync_state, 1); // GLACIER
    EXPECT_EQ(found.back().name, "sub/deep-k00007.txt");
}

TEST_F(S3Fake, UnreadableListingIsAnErrorAndAddsNothing) {
    for (int i = 0; i < 1500; ++i) fake.add_key("b", key_name(i));
    std::vector<RepoObject> first;
    // The intact listing is read first, so the later failure can only come from the scripted
    // reply.
    ASSERT_TRUE(s3->listdir("/b", "", first).success());
    ASSERT_EQ(first.size(), 1500u);
    // The same listing, its page cut short in transit.
    FakeReply cut;
    // The text stops inside a key and already claims that more follows, so neither the partial key
    // nor the promised next page may be acted on.
    cut.body = "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>k0";
    fake.server().script("GET", "/b", cut, 1);
    // Starting with one entry tells "nothing appended" apart from "list emptied": the size must
    // still be one afterwards.
    std::vector<RepoObject> broken{RepoObject{}};
    ConnectionResult bad = s3->listdir("/b", "", broken);
    EXPECT_FALSE(bad.success());
    EXPECT_NE(bad.data().find("not well-formed"), std::string::npos) << bad.data();
    EXPECT_EQ(broken.size(), 1u) << "nothing appended from a listing that failed";
}

// Page by page, every key goes out once in key order; a page that fails
// after others ends the listing as a failure, after the pages already sent
// (the next page may be asked for while one is read: the third is cut
// short by its marker, whenever it is asked for).
TEST_F(S3Fake, PagedListingHandsEachPageOverOnceAndFailsOnABrokenLastPage) {
    // No folder marker object here, so the pages hold exactly keys 0 to 999, 1000 to 1999 and 2000
    // to 2499.
    for (int i = 0; i < 2500; ++i) fake.add_key("b", key_name(i));
    for (bool breakLast : {false, true}) {
        SCOPED_TRACE(breakLast ? "the last page cut short" : "every page read");
        std::vector<size_t> pages;
        std::vector<std::string> names;
        if (breakLast) {
            FakeReply cut;
            cut.body = "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>k0";
            // The last argument ties the script to the request that carries this marker. Key 1999
            // ends the second page, so only the third page is cut, whatever order the requests
            // come in.
            fake.server().script("GET", "/b", cut, 1, "marker=" + key_name(1999));
        }
        // The page arrives as a mutable reference, so the callback may move the names out of it.
        const ConnectionResult listed = s3->listdir_pages("/b", "", [&](std::vector<RepoObject>& page) {
            pages.push_back(page.size());
            for (RepoObject& item : page) names.push_back(std::move(item.name));
        });
        EXPECT_EQ(listed.success(), !breakLast);
        const std::vector<size_t> expected =
            breakLast ? std::vector<size_t>{1000, 1000} : std::vector<size_t>{1000, 1000, 500};
        EXPECT_EQ(pages, expected);
        ASSERT_EQ(names.size(), breakLast ? 2000u : 2500u);
        // Comparing by position checks order, gaps and repeats in one go. In the broken case the
        // 2000 names of the two good pages must still be there.
        for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(names[i], key_name(static_cast<int>(i)));
    }
}

TEST_F(S3Fake, RegionRedirectIsFollowedOnceRecorded) {
    fake.add_key("b", "x.txt");
    // The bucket redirects one request and then answers normally, so the listing takes two
    // requests: the redirected one and its repeat.
    fake.redirect_bucket("b", "eu-west-1", 1);
    std::vector<RepoObject> list;
    ASSERT_TRUE(s3->listdir("/b", "", list).success());
    EXPECT_EQ(list.size(), 1u);
    // The cache is keyed by endpoint and bucket, so it is asked with the same endpoint the
    // connection uses.
    EXPECT_EQ(S3Request::cached_region(s3->get_endpoint(), "b").value_or(""), "eu-west-1");
    EXPECT_EQ(fake.server().request_count(), 2u);
    // The location of a cached bucket needs no request.
    EXPECT_EQ(s3->getBucketLocation("/b"), "eu-west-1");
    EXPECT_EQ(fake.server().request_count(), 2u);
}

TEST_F(S3Fake, RedirectsAreBoundedAndRegionsChecked) {
    struct Case {
        // The region the fake names in its redirect. Only "eu-west-1" has the form of a region
        // code; the empty, host-like and upper-case ones must stop the call after its first
        // request.
        const char* region;
        size_t requests; // the first request and its repeats
    } cases[] = {{"eu-west-1", 1 + S3Connection::kMaxRedirects}, {"", 1}, {"evil.example.com/x", 1}, {"EU", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        // Each case needs an empty cache, or a region kept from the one before would hide whether
        // this one was recorded.
        S3Request::forget_regions();
        fake.server().clear_requests();
        // A count of -1 redirects without end, so only the client's own bound can stop the
        // repeats.
        fake.redirect_bucket("b", c.region, -1);
        std::vector<RepoObject> list;
        ConnectionResult listed = s3->listdir("/b/dir", "", list);
        EXPECT_FALSE(listed.success());
        EXPECT_EQ(fake.server().request_count(), c.requests);
        // Only refused regions are checked: they must not reach the cache. What stays cached for a
        // well-formed region after the bound is reached is left open.
        if (std::string(c.region) != "eu-west-1") {
            EXPECT_FALSE(S3Request::cached_region(s3->get_endpoint(), "b"));
        }

        fake.server().clear_requests();
        // The bound holds for each operation anew, so a delete makes as many requests as the
        // listing did. Only DELETE requests are counted.
        EXPECT_FALSE(s3->unlink("/b/x", "", false).success());
        EXPECT_EQ(requests("DELETE").size(), c.requests);
        // These calls return text, so their failure is the word "error" rather than a failed
        // ConnectionResult.
        EXPECT_EQ(s3->getACL("/b"), "error");
        EXPECT_EQ(s3->getObjectMetadata("/b/x"), "error");
    }
}

TEST_F(S3Fake, CopyFailingWithStatus200KeepsTheSource) {
    FakeReply error;
    error.body = kCopyError;
    fake.server().script("PUT", "/b/new.txt", error, 1);
    // The source really exists on the server, so has_object below can show that it survived.
    fake.server().put_object("/b/old.txt", "precious");
    ConnectionResult r = s3->rename("/b/old.txt", "", "/b", "/b/new.txt", "/b", false);
    EXPECT_FALSE(r.success());
    // A rename is a copy followed by a delete of the source. If the delete went ahead on status
    // 200 alone, the object would be lost.
    EXPECT_TRUE(requests("DELETE").empty()) << "the source must not be deleted";
    EXPECT_TRUE(fake.server().has_object("/b/old.txt"));
    const auto puts = requests("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("x-amz-copy-source"), "/b/old.txt");

    // A change of storage class is also a copy, here onto the same key. This call reports failure
    // as JSON text, so the status field is searched for.
    fake.server().script("PUT", "/b/old.txt", error, 1);
    EXPECT_NE(s3->setObjectStorageClass("/b/old.txt", "GLACIER").find(R"("status":"error")"), std::string::npos);
}

// Changing the class or the encryption copies the object onto itself; the
// copy carries everything else the object had: metadata, the other setting
// and its grants. "None" sends no encryption header at all.
TEST_F(S3Fake, CopyOntoItselfCarriesTheObjectsOtherSettingsAndGrants) {
    // The object's present settings as HEAD reports them; each one not being changed must come
    // back in the copy request.
    FakeReply head;
    head.headers = {{"Content-Type", "text/plain"},
                    {"x-amz-storage-class", "GLACIER"},
                    {"x-amz-server-side-encryption", "aws:kms"},
                    {"x-amz-server-side-encryption-aws-kms-key-id", "arn:aws:kms:eu-west-1:1:key/k1"},
                    {"x-amz-meta-origin", "camera"}};
    // Grants are not part of a HEAD reply, so they come from this separate document. Its two
    // entries should become one grant header each.
    FakeReply acl;
    acl.body = "<AccessControlPolicy><Owner><ID>o1</ID></Owner><AccessControlList>"
               "<Grant><Grantee><ID>o1</ID></Grantee><Permission>FULL_CONTROL</Permission></Grant>"
               "<Grant><Grantee><URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee>"
               "<Permission>READ</Permission></Grant></AccessControlList></AccessControlPolicy>";
    FakeReply copied;
    copied.body = "<CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>";
    // Runs one change with a single scripted answer for each of the three steps: HEAD for the
    // settings, GET for the grants, PUT for the copy. Old requests are cleared first, so the PUT
    // returned belongs to this call.
    auto change = [&](const std::function<std::string()>& call) {
        fake.server().clear_requests();
        fake.server().script("HEAD", "/b/k.txt", head, 1);
        fake.server().script("GET", "/b/k.txt", acl, 1);
        fake.server().script("PUT", "/b/k.txt", copied, 1);
        EXPECT_EQ(call(), copied.body);
        const auto puts = requests("PUT");
        // With no PUT recorded, an empty request is returned, so the header checks fail instead of
        // indexing an empty vector.
        return puts.empty() ? RecordedRequest{} : puts[0];
    };
    RecordedRequest put = change([&] { return s3->setObjectStorageClass("/b/k.txt", "STANDARD_IA"); });
    EXPECT_EQ(put.header("x-amz-copy-source"), "/b/k.txt");
    EXPECT_EQ(put.header("x-amz-storage-class"), "STANDARD_IA");
    EXPECT_EQ(put.header("x-amz-server-side-encryption"), "aws:kms");
    EXPECT_EQ(put.header("x-amz-server-side-encryption-aws-kms-key-id"), "arn:aws:kms:eu-west-1:1:key/k1");
    // REPLACE makes S3 take the metadata from this request and drop the source's, so the content
    // type and the x-amz-meta headers have to be sent again.
    EXPECT_EQ(put.header("x-amz-metadata-directive"), "REPLACE");
    EXPECT_EQ(put.header("x-amz-meta-origin"), "camera");
    EXPECT_EQ(put.header("Content-Type"), "text/plain");
    // The grantee's ID from the ACL becomes a quoted id= entry, while a group is named by uri=.
    EXPECT_EQ(put.header("x-amz-grant-full-control"), "id=\"o1\"");
    EXPECT_EQ(put.header("x-amz-grant-read"), "uri=\"http://acs.amazonaws.com/groups/global/AllUsers\"");

    put = change([&] { return s3->setObjectEncryption("/b/k.txt", "None", ""); });
    // The key id must go together with the encryption header: HEAD reported both, and neither may
    // be copied over.
    EXPECT_EQ(put.header("x-amz-server-side-encryption"), "");
    EXPECT_EQ(put.header("x-amz-server-side-encryption-aws-kms-key-id"), "");
    EXPECT_EQ(put.header("x-amz-storage-class"), "GLACIER");
    EXPECT_EQ(put.header("x-amz-grant-read"), "uri=\"http://acs.amazonaws.com/groups/global/AllUsers\"");

    // Settings that cannot be read are not guessed: nothing is copied.
    fake.server().clear_requests();
    // HEAD succeeds and only the ACL is refused, so the call has to stop between its two reads and
    // its write.
    fake.server().script("HEAD", "/b/k.txt", head, 1);
    fake.server().script("GET", "/b/k.txt", FakeReply::with_status(403, "<Error><Code>AccessDenied</Code></Error>"), 1);
    EXPECT_EQ(s3->setObjectStorageClass("/b/k.txt", "STANDARD_IA"),
              R"({"code":"AccessDenied","message":"","status":"error"})");  // the service's refusal
    EXPECT_TRUE(requests("PUT").empty());
}

TEST_F(S3Fake, DeleteMustAnswer204) {
    FakeReply ok;
    // S3 answers a successful delete with 204, so even a 200 counts as a failure here.
    ok.status = 200;
    fake.server().script("DELETE", "/b/x", ok, 1);
    EXPECT_FALSE(s3->unlink("/b/x", "", false).success());
    // The script is used up by now, so this delete gets the fake's own 204.
    fake.server().put_object("/b/x", "1");
    EXPECT_TRUE(s3->unlink("/b/x", "", false).success());
}

// A request that never reached the store fails as a network failure with
// the transport's words (the write-back queue names the outage); an answer
// of the store that is not a success stays a generic error.
TEST_F(S3Fake, ObjectRequestsThatNeverReachTheStoreAreNetworkFailures) {
    LocalFile file(dir, "upload", "bytes");
    bool cancel = false;
    struct Case {
        const char* name;
        // Takes the connection as an argument, so the same operation runs against both the
        // unreachable drive and the answering one.
        std::function<ConnectionResult(S3Connection&)> call;
    };
    const Case cases[] = {
        {"mkdir", [](S3Connection& c) { return c.mkdir("d", "/b", 0); }},
        {"unlink", [](S3Connection& c) { return c.unlink("/b/x", "", false); }},
        {"rename", [](S3Connection& c) { return c.rename("/b/x", "", "", "/b/y", "", false); }},
        {"upload", [&](S3Connection& c) { return c.upload("/b/u", "", "", file.fd(), &cancel); }},
    };
    // A port nobody listens on: the one the fake had, once it stopped.
    MemoryKeychain closedKeychain;
    // Declared outside the block because the address must outlive the fake, whose end frees the
    // port.
    std::string closed;
    {
        FakeS3 gone;
        closed = gone.endpoint();
    }
    auto unreachable = make_s3_drive(closedKeychain, closed, "AKID", "secret");
    FakeReply failing;
    failing.status = 500;
    // The four operations write through these two methods. The count of -1 keeps the failures in
    // place for every case in the loop.
    for (const char* method : {"PUT", "DELETE"}) fake.server().script(method, "", failing, -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectionResult refused = c.call(*unreachable);
        EXPECT_EQ(refused.error_code(), kResultNetworkFailure);
        // The transport's message must be passed on, not just the code.
        EXPECT_FALSE(refused.data().empty());
        const ConnectionResult answered = c.call(*s3);
        EXPECT_EQ(answered.error_code(), kResultGenericError);
    }
}

class S3FakeMultipart : public S3Fake {
protected:
    void SetUp() override {
        // Must come first: it makes the connection whose part settings are changed next.
        S3Fake::SetUp();
        // Keeps the files small: 2500 bytes already make three parts. The fake does not apply the
        // real service's minimum part size.
        s3->part_size = 1000;
        // The scripts below answer in arrival order, so these cases send the
        // parts one after another (as for a file still being written); the
        // side-by-side sender has its own cases further down.
        s3->part_concurrency = 1;
        // Answers one initiation only, so a test that uploads twice has to script the second
        // itself.
        FakeReply initiated;
        initiated.body = "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>big.bin</Key>"
                         "<UploadId>up-1</UploadId></InitiateMultipartUploadResult>";
        fake.server().script("POST", "/b/big.bin", initiated, 1);
    }
    ConnectionResult upload(size_t bytes) {
        LocalFile file(dir, "big.bin", pattern_bytes(bytes));
        bool cancel = false;
        return s3->upload("/b/big.bin", "", "", file.fd(), &cancel);
    }
    // The caller passes the ETag with its quotes, as S3 sends it; the commit must repeat it in
    // that form.
    FakeReply part(const std::string& etag) {
        FakeReply r;
        r.headers.push_back({"ETag", etag});
        return r;
    }
};

TEST_F(S3FakeMultipart, PartsAndCommitBody) {
    fake.server().script("PUT", "/b/big.bin", part("\"e1\""), 1);
    fake.server().script("PUT", "/b/big.bin", part("\"e2\""), 1);
    fake.server().script("PUT", "/b/big.bin", FakeReply{}, 1); // no ETag header
    FakeReply done;
    done.body = "<CompleteMultipartUploadResult><ETag>\"x-3\"</ETag></CompleteMultipartUploadResult>";
    fake.server().script("POST", "/b/big.bin", done, 1);
    ConnectionResult r = upload(2500);
    ASSERT_TRUE(r.success());
    EXPECT_EQ(r.ro().size, 2500);
    const auto puts = requests("PUT");
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_EQ(puts[0].query, "partNumber=1&uploadId=up-1");
    EXPECT_EQ(puts[0].body.size(), 1000u);
    // Parts are numbered from 1 and only the last may be short: 2500 bytes give 1000, 1000 and
    // 500.
    EXPECT_EQ(puts[2].query, "partNumber=3&uploadId=up-1");
    EXPECT_EQ(puts[2].body.size(), 500u);
    // Joining the bodies in arrival order is valid only because this fixture sends one part at a
    // time.
    EXPECT_EQ(puts[0].body + puts[1].body + puts[2].body, pattern_bytes(2500));
    const auto posts = requests("POST");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].query, "uploads"); // signature version 2: written into the URL
    EXPECT_EQ(posts[1].query, "uploadId=up-1");
    // The part without an ETag keeps an empty entry in third place, so the list still has one
    // entry per part.
    EXPECT_EQ(posts[1].body, s3xml::complete_multipart_document({"\"e1\"", "\"e2\"", ""}));
    // An abort is a DELETE of the upload, and a committed upload must not be followed by one.
    EXPECT_TRUE(requests("DELETE").empty());
}

TEST_F(S3FakeMultipart, CommitFailingWithStatus200IsAFailureAndAborts) {
    // 2000 bytes make two parts, and both get the same ETag, since only the commit matters here.
    fake.server().script("PUT", "/b/big.bin", part("\"e1\""), 2);
    FakeReply error;
    error.body = kCopyError;
    fake.server().script("POST", "/b/big.bin", error, 1);
    EXPECT_FALSE(upload(2000).success());
    const auto deletes = requests("DELETE");
    ASSERT_EQ(deletes.size(), 1u);
    // The abort has to name the upload id, or the parts already stored would stay at the service.
    EXPECT_EQ(deletes[0].query, "uploadId=up-1");
}

TEST_F(S3FakeMultipart, FiveFailedPartsAreRetriedTheSixthEndsTheUpload) {
    // The first part takes all five failures and succeeds on its sixth try; the second needs one.
    // That makes the seven PUTs counted below.
    fake.server().script("PUT", "/b/big.bin", FakeReply::with_status(500), 5);
    fake.server().script("PUT", "/b/big.bin", part("\"e1\""), 2);
    // A commit answered with 200 and an empty body counts as success; it takes an error document
    // to fail it.
    fake.server().script("POST", "/b/big.bin", FakeReply{}, 1);
    EXPECT_TRUE(upload(2000).success());
    EXPECT_EQ(requests("PUT").size(), 7u);
    EXPECT_EQ(requests("POST").size(), 2u) << "one initiation, one commit";

    fake.server().clear_requests();
    FakeReply initiated;
    // A different id from the first upload's, so the abort below is seen to name the current
    // upload.
    initiated.body = "<InitiateMultipartUploadResult><UploadId>up-2</UploadId></InitiateMultipartUploadResult>";
    fake.server().script("POST", "/b/big.bin", initiated, 1);
    // The sixth failure in a row ends the upload, so six PUTs are recorded and the second part is
    // never sent.
    fake.server().script("PUT", "/b/big.bin", FakeReply::with_status(500), 6);
    EXPECT_FALSE(upload(2000).success());
    EXPECT_EQ(requests("PUT").size(), 6u);
    const auto deletes = requests("DELETE");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].query, "uploadId=up-2");
}

TEST_F(S3FakeMultipart, InitiationWithoutUploadIdFails) {
    // Removes the initiation scripted by SetUp, which would otherwise hand out a usable id.
    fake.server().clear_scripts();
    FakeReply empty;
    empty.body = "<InitiateMultipartUploadResult><UploadId></UploadId></InitiateMultipartUploadResult>";
    fake.server().script("POST", "/b/big.bin", empty, -1);
    EXPECT_FALSE(upload(2000).success());
    EXPECT_TRUE(requests("PUT").empty()) << "no part is sent without an upload id";
}

// Parts of a complete file going up side by side, against a peer that
// answers each part by its number (whatever order the parts arrive in).
class S3PartsSideBySide : public ::testing::Test {
protected:
    // Used both as the connection's concurrency and as the number of parts that must meet in
    // answer, so the two cannot drift apart.
    static constexpr int kSenders = 4;
    static void SetUpTestSuite() { kvlog::configure_logging(); }
    void SetUp() override {
        S3Request::forget_regions();
        // Installed before any upload starts. When the handler returns false, the server gives its
        // default reply.
        server.set_handler([this](const RecordedRequest& request, FakeReply& reply) { return answer(request, reply); });
        s3 = make_s3_drive(keychain, server.url("/"), "AKID", "secret");
        s3->part_size = 1000;
        s3->part_concurrency = kSenders;
    }
    void TearDown() override { S3Request::forget_regions(); }

    // "partNumber=" is 11 characters long, and atoi stops at the next "&":
    // "partNumber=7&uploadId=up-9" gives 7. Zero means no part number, as real parts start at 1.
    static int part_number(const RecordedRequest& request) {
        const auto at = request.query.find("partNumber=");
        return at == std::string::npos ? 0 : std::atoi(request.query.c_str() + at + 11);
    }
    // May run for several requests at once, so the counters and maps are touched only after taking
    // the mutex.
    bool answer(const RecordedRequest& request, FakeReply& reply) {
        if (request.method == "POST" && request.query == "uploads") {
            reply.body = "<InitiateMultipartUploadResult><UploadId>up-9</UploadId></InitiateMultipartUploadResult>";
            return true;
        }
        if (request.method != "PUT") return false; // the commit and the abort: 200 and 204 by default
        const int n = part_number(request);
        std::unique_lock<std::mutex> lock(mutex);
        // The first kSenders parts wait for each other: they only all arrive
        // when they are in flight together.
        if (++arrived <= kSenders) {
            ++inside;
            max_inside = std::max(max_inside, inside);
            // Once true it stays true. A waiter testing the count itself could wake after another
            // had left, see fewer than kSenders and go on waiting.
            all_met = all_met || inside == kSenders;
            met.notify_all();
            // Waiting gives up the mutex, so the other parts can get in. The time limit lets a
            // sender that works one by one fail on all_met instead of blocking for good.
            met.wait_for(lock, std::chrono::seconds(10), [this] { return all_met; });
            --inside;
        } else {
            // A later part counts itself on top of those still held above. With all four still
            // inside this gives 5 and breaks the limit; normally one has left first, giving 3 + 1
            // = 4.
            max_inside = std::max(max_inside, inside + 1);
        }
        // The first failures[n] tries fail: with 5, tries 0 to 4 get a 500 and the sixth gets its
        // ETag. Parts without an entry read as 0 and succeed at once.
        if (tries[n]++ < failures[n]) {
            reply.status = 500;
            return true;
        }
        // The ETag follows from the part number alone, so the test knows the right commit list
        // whatever the order of arrival.
        reply.headers.push_back({"ETag", "\"etag-" + std::to_string(n) + "\""});
        return true;
    }
    std::vector<RecordedRequest> requests(const std::string& method) { return requests_with(server, method); }

    FakeHttpServer server;
    MemoryKeychain keychain;
    TempDir dir;
    std::unique_ptr<S3Connection> s3;
    std::mutex mutex;
    std::condition_variable met;
    // Guarded by the mutex: PUTs seen so far, those now held at the meeting point, and the highest
    // number seen in flight.
    int arrived = 0, inside = 0, max_inside = 0;
    bool all_met = false;
    std::map<int, int> failures; // failed answers per part number before it succeeds
    std::map<int, int> tries;
};

TEST_F(S3PartsSideBySide, PartsTravelTogetherAndAreCommittedInPartOrder) {
    // 6500 bytes make seven parts: more than there are senders, with a last one of 500 bytes.
    const std::string bytes = pattern_bytes(6500, 3);
    LocalFile file(dir, "big.bin", bytes);
    bool cancel = false;
    ConnectionResult r = s3->upload("/b/big.bin", "", "", file.fd(), &cancel);
    ASSERT_TRUE(r.success());
    EXPECT_EQ(r.ro().size, 6500);
    EXPECT_TRUE(all_met) << "the first parts were never in flight together";
    EXPECT_EQ(max_inside, kSenders) << "more parts in flight than senders";
    // The descriptor's upload mark must be back at zero once the call returns; the failing uploads
    // below check the same.
    EXPECT_EQ(file.fd()->is_uploading(), 0);

    std::map<int, std::string> bodies;
    // Requests are recorded as they arrive. Collecting them by part number sorts them, and emplace
    // reports a part that was sent twice.
    for (const auto& put : requests("PUT")) {
        EXPECT_NE(put.query.find("uploadId=up-9"), std::string::npos) << put.query;
        EXPECT_TRUE(bodies.emplace(part_number(put), put.body).second) << "part sent twice: " << put.query;
    }
    ASSERT_EQ(bodies.size(), 7u);
    std::string joined;
    for (const auto& [n, body] : bodies) {
        EXPECT_EQ(body.size(), n == 7 ? 500u : 1000u) << "part " << n;
        joined += body;
    }
    // Compared inside EXPECT_TRUE, so a mismatch does not print 6500 bytes of each side.
    EXPECT_TRUE(joined == bytes) << "the parts do not add up to the file";
    const auto posts = requests("POST");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].query, "uploadId=up-9");
    std::vector<std::string> etags;
    for (int n = 1; n <= 7; ++n) etags.push_back("\"etag-" + std::to_string(n) + "\"");
    // The commit must list the ETags by part number, even when a later part finished first.
    EXPECT_EQ(posts[1].body, s3xml::complete_multipart_document(etags));
    EXPECT_TRUE(requests("DELETE").empty());
}

TEST_F(S3PartsSideBySide, APartFailingSixTimesAbortsTheUpload) {
    struct Case {
        // Part 3 recovers after five failures but not after six. The other two cases repeat the
        // six on the first and the last part.
        int part;
        int failures;
        bool succeeds;
    } cases[] = {{3, 5, true}, {3, 6, false}, {1, 6, false}, {7, 6, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("part " + std::to_string(c.part) + " failing " + std::to_string(c.failures) + " times");
        {
            std::lock_guard<std::mutex> lock(mutex);
            arrived = inside = max_inside = 0;
            all_met = false;
            // Without this, part 3 would start the second case with six tries already counted; 6 <
            // 6 is false, so it would succeed at once.
            tries.clear();
            failures = {{c.part, c.failures}};
        }
        server.clear_requests();
        LocalFile file(dir, "big.bin", pattern_bytes(6500, 5));
        bool cancel = false;
        EXPECT_EQ(s3->upload("/b/big.bin", "", "", file.fd(), &cancel).success(), c.succeeds);
        EXPECT_EQ(file.fd()->is_uploading(), 0);
        std::lock_guard<std::mutex> lock(mutex);
        // Both kinds of case end at six tries: five failures and a success, or six failures with
        // the limit preventing a seventh.
        EXPECT_EQ(tries[c.part], std::min(c.failures + 1, S3Connection::kMaxPartFailures + 1));
        const auto deletes = requests("DELETE");
        if (c.succeeds) {
            EXPECT_TRUE(deletes.empty());
            EXPECT_EQ(requests("POST").size(), 2u);
        } else {
            ASSERT_EQ(deletes.size(), 1u) << "the abandoned upload is aborted at the service";
            EXPECT_EQ(deletes[0].query, "uploadId=up-9");
            EXPECT_EQ(requests("POST").size(), 1u) << "nothing is committed";
            // Other parts go out at most once, and some perhaps not at all, since the upload may
            // end before their turn. The failing part gets its first try and five repeats.
            for (const auto& [n, count] : tries) EXPECT_LE(count, 1 + (n == c.part ? 5 : 0)) << "part " << n;
        }
    }
}

TEST_F(S3Fake, AdministrationRequestsAndReplies) {
    const std::string cors = "<CORSConfiguration><CORSRule><AllowedOrigin>*</AllowedOrigin></CORSRule>"
                             "</CORSConfiguration>";
    fake.server().script("PUT", "/b", FakeReply{}, 1);
    // A path to an object is cut down to its bucket, which the setting belongs to. An empty string
    // means success.
    EXPECT_EQ(s3->setBucketCORS("/b/some/object", cors), "");
    auto puts = requests("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].path, "/b");
    EXPECT_EQ(puts[0].query, "cors");
    EXPECT_EQ(puts[0].body, cors);
    // The header holds the base64 form of the 16 raw digest bytes, not of their hexadecimal text.
    MD5 md5;
    md5.add(cors.data(), cors.size());
    unsigned char digest[16];
    md5.getHash(digest);
    EXPECT_EQ(puts[0].header("Content-MD5"), encode_base64(digest, 16));

    // A 404 is an answer, that no encryption is configured, so its document is passed through; a
    // server error such as the 500 below becomes "error".
    fake.server().script("GET", "/b", FakeReply::with_status(404, "<Error><Code>NoEnc</Code></Error>"), 1);
    EXPECT_EQ(s3->getBucketEncryption("/b"), "<Error><Code>NoEnc</Code></Error>");
    fake.server().script("GET", "/b", FakeReply::with_status(500, "<Error><Code>Oops</Code></Error>"), 1);
    EXPECT_EQ(s3->getBucketEncryption("/b"), "error");

    fake.server().clear_requests();
    fake.server().script("DELETE", "/b", FakeReply::with_status(204), 1);
    // "NONE" removes the configuration with a DELETE instead of writing one, and the key given
    // with it is not sent.
    EXPECT_EQ(s3->setBucketEncryption("/b", "NONE", "k"), "");
    auto deletes = requests("DELETE");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].query, "encryption");
    EXPECT_TRUE(deletes[0].body.empty());

    fake.server().script("PUT", "/bkt", FakeReply::with_status(409, "<Error><Code>BucketAlreadyExists</Code></Error>"),
                         1);
    // The code is taken from the service's document; a missing Message becomes an empty string,
    // not a missing field.
    EXPECT_EQ(s3->createBucket("bkt", "eu-west-1"), R"({"code":"BucketAlreadyExists","message":"","status":"error"})");
    fake.server().script("PUT", "/b", FakeReply::with_status(403, "<Error><Code>AccessDenied</Code>"
                                                                  "<Message>no</Message></Error>"),
                         1);
    EXPECT_EQ(s3->setBucketVersioning("/b", true), R"({"code":"AccessDenied","message":"no","status":"error"})");
}

TEST_F(S3Fake, SignedUrlUsesTheBucketsLocation) {
    FakeReply location;
    location.body = "<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">eu-west-1"
                    "</LocationConstraint>";
    // Scripted once: the location is asked for before signing, because the region is part of what
    // gets signed.
    fake.server().script("GET", "/b", location, 1);
    const std::string url = s3->signURL("/b/a.txt", "3600");
    EXPECT_NE(url.find("X-Amz-Credential=AKID%2F"), std::string::npos) << url;
    // The slashes of the credential scope are percent-encoded in the query, so the region stands
    // between two %2F.
    EXPECT_NE(url.find("%2Feu-west-1%2Fs3%2Faws4_request"), std::string::npos) << url;
    // Signing happens locally, so the location query is the only request made.
    ASSERT_EQ(fake.server().request_count(), 1u);
    EXPECT_EQ(fake.server().requests()[0].query, "location");

    // A location that is not a region code is refused.
    S3Request::forget_regions();
    // This reply is used again in the loop below as the unusable answer.
    location.body = "<LocationConstraint>evil.example.com/</LocationConstraint>";
    fake.server().script("GET", "/c", location, 2);
    EXPECT_EQ(s3->getBucketLocation("/c"), "error");
    // KMS is asked only of Amazon: the drive's keys never sign a request to
    // a host its endpoint does not name.
    EXPECT_EQ(s3->listKMS("/c"), "KMS keys are listed for drives on Amazon S3 only");

    // An unreadable location (a server error, an unusable answer) still gives
    // a URL signed for the region it is addressed to.
    for (const FakeReply& reply : {FakeReply::with_status(500, "<html>Internal Server Error</html>"), location}) {
        S3Request::forget_regions();
        fake.server().script("GET", "/d", reply, 1);
        const std::string signed_url = s3->signURL("/d/a.txt", "3600");
        EXPECT_NE(signed_url.find("%2Fus-east-1%2Fs3%2Faws4_request"), std::string::npos) << signed_url;
        // getBucketLocation reports failure as the word "error", which must not end up in the URL
        // as if it were a region.
        EXPECT_EQ(signed_url.find("error"), std::string::npos) << signed_url;
        // The fallback region is not stored, so a later call can still learn the bucket's real
        // one.
        EXPECT_FALSE(S3Request::cached_region(s3->endpoint, "d").has_value());
    }
}

} // namespace
