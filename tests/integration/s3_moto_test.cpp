// The S3 backend against a real S3 peer (moto_server on loopback): listing,
// folders, single and multipart uploads (also of a growing file), ranged
// streamed downloads, rename, delete, search, every bucket administration
// call with its reply text, signed URLs, restores, storage classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/fake_s3_drive.h"
#include "core/logging.h"
#include "support/test_support.h"

using namespace orbisk_test;

namespace {

// Runs one S3 drive connection through its file, search and administration calls against a local
// S3 server and checks the replies as exact text, as parsed JSON or by a telling fragment. One
// server process serves the whole suite, while each test gets a fresh connection and a bucket
// named after itself, which is what keeps tests apart on the shared server. Test bodies build
// their objects through the same connection they examine, then read them back by listing, metadata
// or download. Some also open a second drive rooted inside the bucket, or send a plain HTTP
// request, to see the result from outside the first connection. Order matters inside a test:
// versioning, archiving and restoring change what later calls are allowed to do.
class S3Moto : public ::testing::Test {
protected:
    // Runs once before the suite's first test. The server may turn out to be unavailable, which is
    // handled in SetUp rather than here, so that tests are skipped and not failed.
    static void SetUpTestSuite() {
        kvlog::configure_logging();
        peer = new Peer("moto");
    }
    // Clearing the pointer after the delete leaves no dangling value behind in the static.
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    // Skipping or a failed ASSERT here keeps the test body from running, so the bodies may rely on
    // s3 being set and the bucket existing.
    void SetUp() override {
        if (!peer->available()) GTEST_SKIP() << peer->skip_reason();
        // The region cache is static and outlives a connection, so a region remembered by an
        // earlier test would otherwise steer this one's requests.
        S3Request::forget_regions();
        endpoint = peer->setting("ENDPOINT");
        s3 = make_s3_drive(keychain, endpoint, "AKIDEXAMPLE", "secretkey");
        // A bucket per test, so tests do not see each other's objects. The peer,
        // like S3, refuses an explicit us-east-1 location constraint: creating
        // in us-east-1 succeeds only because none is sent.
        bucket = "b-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Bucket names must be lower case (createBucket refuses "UPPER"), while test names are
        // CamelCase. S3 also limits a bucket name to 63 characters, so "b-", the test name and a
        // suffix such as "-slash" have to fit in that together: keep new test names short.
        std::transform(bucket.begin(), bucket.end(), bucket.begin(), [](unsigned char c) { return std::tolower(c); });
        ASSERT_EQ(s3->createBucket(bucket, "us-east-1"), R"({"status":"success"})");
    }

    // Returns a copy of the first entry with this name. A missing entry is recorded as a failure
    // but does not stop the test: the caller goes on with a default RepoObject, so its next check
    // may fail as well. Use has() where absence is not to be counted as a failure by itself.
    RepoObject find(const std::vector<RepoObject>& list, const std::string& name) {
        for (const auto& ro : list) {
            if (ro.name == name) return ro;
        }
        ADD_FAILURE() << "no entry " << name;
        return {};
    }
    bool has(const std::vector<RepoObject>& list, const std::string& name) {
        return std::any_of(list.begin(), list.end(), [&](const RepoObject& r) { return r.name == name; });
    }
    // Uploads the bytes as one object and returns the upload's own result for the caller to check.
    // The counter gives every call a new local file name, so two puts in one test do not share a
    // file in dir. The local file lives until upload has returned.
    ConnectionResult put(const std::string& path, const std::string& bytes) {
        LocalFile file(dir, "up" + std::to_string(++uploads), bytes);
        bool cancel = false;
        return s3->upload(path, "", "", file.fd(), &cancel);
    }

    static Peer* peer;
    // Declared before s3, so it is destroyed after the connection that was made with it.
    MemoryKeychain keychain;
    TempDir dir;
    std::string endpoint;
    std::string bucket;
    std::unique_ptr<S3Connection> s3;
    int uploads = 0;
};
Peer* S3Moto::peer = nullptr;

TEST_F(S3Moto, ListsBucketsFoldersAndObjects) {
    const std::string b = "/" + bucket;
    std::vector<RepoObject> roots;
    ASSERT_TRUE(s3->listdir("/", "", roots).success());
    // At the drive's root the entries are buckets, shown as folders.
    EXPECT_EQ(find(roots, bucket).isdir, 1);
    EXPECT_EQ(s3->test_connection(), "success");

    ConnectionResult made = s3->mkdir("2021", b, 0);
    ASSERT_TRUE(made.success());
    // The id of a new folder is its parent's path, a slash and the name; the result is checked
    // without listing again.
    EXPECT_EQ(made.ro().id, b + "/2021");
    EXPECT_EQ(made.ro().parent_id, b);
    made = s3->mkdir("raw", b + "/2021", 0);
    ASSERT_TRUE(made.success());
    EXPECT_EQ(made.ro().name, "raw");
    EXPECT_EQ(made.ro().path, b + "/2021/raw");
    EXPECT_EQ(made.ro().parent_id, b + "/2021");
    ASSERT_TRUE(put(b + "/2021/a.jpg", "hello").success());
    ASSERT_TRUE(put(b + "/2021/raw/deep.txt", "x").success());

    std::vector<RepoObject> top;
    ASSERT_TRUE(s3->listdir(b, "", top).success());
    // Two folders and two files lie below the bucket by now, yet one entry comes back: everything
    // under "2021/" is folded into that folder.
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].name, "2021");
    EXPECT_EQ(top[0].isdir, 1);
    // A folder has no modification time of its own in S3, so the listing gives it the connection's
    // created value, narrowed to the width of mtime.
    EXPECT_EQ(top[0].mtime, static_cast<int32_t>(s3->created));

    std::vector<RepoObject> year;
    ASSERT_TRUE(s3->listdir(b + "/2021", "", year).success());
    // The two are a.jpg and raw. deep.txt lies one level further down and must not show up here.
    ASSERT_EQ(year.size(), 2u) << "the folder's own marker object is not listed";
    const RepoObject a = find(year, "a.jpg");
    EXPECT_EQ(a.size, 5);
    EXPECT_EQ(a.isdir, 0);
    EXPECT_EQ(a.permissions, 0755);
    // A lower bound, because the server stamps the object with its own clock; it rules out a zero
    // or badly parsed time.
    EXPECT_GT(a.mtime, 1'600'000'000);
    EXPECT_EQ(find(year, "raw").isdir, 1);

    // A drive whose root path is a folder inside the bucket.
    auto rooted = make_s3_drive(keychain, endpoint, "AKIDEXAMPLE", "secretkey", {{"remotePath", bucket + "/2021"}});
    std::vector<RepoObject> rooted_list;
    // "/" of this drive stands for the folder 2021 in the bucket, so the listing shows that
    // folder's content and not the buckets.
    ASSERT_TRUE(rooted->listdir("/", "", rooted_list).success());
    EXPECT_TRUE(has(rooted_list, "a.jpg"));
    EXPECT_TRUE(has(rooted_list, "raw"));

    std::vector<RepoObject> missing;
    ConnectionResult none = s3->listdir("/no-such-bucket-here/x", "", missing);
    EXPECT_FALSE(none.success());
    // The service's error becomes the general not-found code, while data() still carries the
    // service's own error name.
    EXPECT_EQ(none.error_code(), kResultNotFound);
    EXPECT_NE(none.data().find("NoSuchBucket"), std::string::npos);
}

// A folder of two pages, the second asked for while the first is read:
// every entry comes once, in the store's order.
TEST_F(S3Moto, AListingOfSeveralPagesShowsEveryEntryOnceInOrder) {
    const std::string b = "/" + bucket;
    std::vector<std::string> keys;
    // S3 returns at most 1000 keys a page, so 1100 keys make a page of 1000 and one of 100. The
    // zero-padded number makes S3's byte order equal to the numeric order, so keys can serve as
    // the expected listing as it stands.
    for (int i = 0; i < 1100; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "k%04d", i);
        keys.push_back(name);
    }
    // Index 999 is the thousandth key. "k0999&more" still sorts between k0998 and k1000, so the
    // expected order holds. In the XML reply the ampersand is written as an entity; a start marker
    // with the entity left in would sort before the key itself and bring it back a second time.
    keys[999] += "&more"; // the last key of the first page, read with its entity
    // Shared by the uploading threads: next++ hands out each index once, so a key is uploaded by
    // exactly one of them and a faster thread simply takes more.
    std::atomic<size_t> next{0};
    // Failures are counted and checked after the join, since an ASSERT inside a thread would end
    // only that thread's function.
    std::atomic<int> failed{0};
    std::vector<std::thread> putters;
    for (int t = 0; t < 8; ++t) {
        putters.emplace_back([&, t] {
            // One small file per thread, named by the thread number because dir is shared, and
            // uploaded again for every key the thread takes.
            LocalFile file(dir, "many" + std::to_string(t), "x");
            for (size_t i = next++; i < keys.size(); i = next++) {
                bool cancel = false;
                if (!s3->upload(b + "/" + keys[i], "", "", file.fd(), &cancel).success()) ++failed;
            }
        });
    }
    // The threads hold references to keys, next and failed, so they must be finished before
    // anything is checked or the test can return.
    for (auto& putter : putters) putter.join();
    ASSERT_EQ(failed.load(), 0);

    std::vector<RepoObject> listed;
    ASSERT_TRUE(s3->listdir(b, "", listed).success());
    // Must stop the test on a mismatch, because the loop below indexes listed by the positions of
    // keys.
    ASSERT_EQ(listed.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        EXPECT_EQ(listed[i].name, keys[i]);
    }
}

TEST_F(S3Moto, UploadRangedDownloadRenameUnlink) {
    const std::string b = "/" + bucket;
    const std::string bytes = pattern_bytes(3'000'000);
    ConnectionResult up = put(b + "/docs/report.pdf", bytes);
    ASSERT_TRUE(up.success());
    EXPECT_EQ(up.ro().size, 3'000'000);
    EXPECT_EQ(up.ro().name, "report.pdf");
    EXPECT_EQ(up.ro().parent_id, b + "/docs");
    const std::string meta = s3->getObjectMetadata(b + "/docs/report.pdf");
    // The local file is called "up1", without an extension, so the content type can only have come
    // from the object's name.
    EXPECT_NE(meta.find("application/pdf"), std::string::npos) << meta;

    // A ranged read in the middle of the object, then the whole object.
    std::vector<char> piece(100'000);
    int received = 0;
    // Arguments after the buffer are the offset, the length wanted and the object's full size:
    // 100'000 bytes from 2'500'000 of 3'000'000.
    ASSERT_TRUE(s3->download(b + "/docs/report.pdf", "", piece.data(), 2'500'000, 100'000, 3'000'000, &received)
                    .success());
    ASSERT_EQ(received, 100'000);
    EXPECT_EQ(std::string(piece.data(), piece.size()), bytes.substr(2'500'000, 100'000));
    // Ends the path's streamed transfer, which stands in the middle of the object, before the
    // object is read again from its first byte.
    s3->close(b + "/docs/report.pdf");
    std::string whole;
    ASSERT_TRUE(download_all(*s3, b + "/docs/report.pdf", 3'000'000, whole));
    EXPECT_TRUE(whole == bytes);

    // S3 has no rename, so the object is copied to the new key and the old one deleted. The
    // listing that follows proves both halves: final.pdf is there with its full size, and it is
    // the only entry.
    ConnectionResult moved = s3->rename(b + "/docs/report.pdf", "", b + "/docs", b + "/docs/final.pdf", b + "/docs",
                                        false);
    ASSERT_TRUE(moved.success());
    EXPECT_EQ(moved.ro().id, b + "/docs/final.pdf");
    std::vector<RepoObject> docs;
    ASSERT_TRUE(s3->listdir(b + "/docs", "", docs).success());
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].name, "final.pdf");
    EXPECT_EQ(docs[0].size, 3'000'000);

    // A copy the service refuses (no such source) deletes nothing.
    EXPECT_FALSE(s3->rename(b + "/docs/ghost", "", "", b + "/docs/ghost2", "", false).success());

    EXPECT_TRUE(s3->unlink(b + "/docs/final.pdf", "", false).success());
    // The vector still holds final.pdf from the listing above; emptied first, it shows only what
    // the new listing adds.
    docs.clear();
    ASSERT_TRUE(s3->listdir(b + "/docs", "", docs).success());
    EXPECT_TRUE(docs.empty());
    // A missing object: the streamed download reports not found.
    int got = 0;
    char buf[10];
    EXPECT_EQ(s3->download(b + "/docs/final.pdf", "", buf, 0, 10, 10, &got).error_code(), kResultNotFound);
}

// The upload starts while the file is half written and must keep up with the writer until it is
// done. With parts of 5 MiB the final 12 MiB + 12345 bytes go up as 5 MiB, 5 MiB and 2 MiB +
// 12345.
TEST_F(S3Moto, MultipartUploadOfAGrowingFile) {
    const std::string b = "/" + bucket;
    s3->part_size = 5 * 1024 * 1024; // the peer's smallest part size
    const std::string bytes = pattern_bytes(12 * 1024 * 1024 + 12345, 7);
    // 6 MiB are there at the start: enough for the first part, while the second has to wait for
    // bytes that do not exist yet.
    LocalFile file(dir, "growing.bin", bytes.substr(0, 6 * 1024 * 1024));
    file.fd()->initiate_streaming(); // the writer is still at work
    std::thread writer([&] {
        // Appends at 6, 7 and so on up to 12 MiB. The last step has only 12345 bytes left, and
        // substr cuts the piece to that.
        for (size_t at = 6 * 1024 * 1024; at < bytes.size(); at += 1024 * 1024) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            file.append(bytes.substr(at, 1024 * 1024));
        }
        // Set after the last append: marked earlier, the file could be taken as complete while
        // bytes were still to come.
        file.fd()->set_donewriting(1);
    });
    bool cancel = false;
    ConnectionResult up = s3->upload(b + "/big.bin", "", "", file.fd(), &cancel);
    // Joined before the first ASSERT, because a failing ASSERT returns from the test, and
    // destroying a thread that was not joined terminates the program.
    writer.join();
    ASSERT_TRUE(up.success());
    // The full size, not the 6 MiB the file had when the upload began.
    EXPECT_EQ(up.ro().size, static_cast<int64_t>(bytes.size()));
    // The upload must take back its mark on the file when it is finished.
    EXPECT_EQ(file.fd()->is_uploading(), 0);
    std::string back;
    ASSERT_TRUE(download_all(*s3, b + "/big.bin", static_cast<int64_t>(bytes.size()), back));
    EXPECT_TRUE(back == bytes);
    // Three parts: the service's ETag of a multipart object ends in "-3".
    EXPECT_NE(s3->getObjectMetadata(b + "/big.bin").find("-3\\\""), std::string::npos);
}

// Pins where a single PUT turns into a multipart upload and how parts are counted. One byte below
// part_size is a single PUT; exactly part_size is a multipart upload of one part; 10 MiB is two
// parts with no empty third; 25 MiB + 12345 is five full parts and a sixth of 12345 bytes.
TEST_F(S3Moto, MultipartBoundaries) {
    const std::string b = "/" + bucket;
    s3->part_size = 5 * 1024 * 1024;
    struct Case {
        size_t size;
        const char* parts; // suffix of the multipart ETag, "" for a single PUT
    } cases[] = {{5 * 1024 * 1024 - 1, ""},
                 {5 * 1024 * 1024, "-1"},
                 {10 * 1024 * 1024, "-2"},
                 {25 * 1024 * 1024 + 12345, "-6"}}; // more parts than go up side by side
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string bytes = pattern_bytes(c.size, static_cast<unsigned>(c.size));
        // The size in the name gives every case its own object, so a failed upload cannot be
        // hidden by an earlier one.
        const std::string path = b + "/f" + std::to_string(c.size);
        ASSERT_TRUE(put(path, bytes).success());
        const std::string meta = s3->getObjectMetadata(path);
        if (*c.parts) {
            // The metadata is JSON, in which the ETag's closing quote is escaped. The text looked
            // for is therefore the suffix, a backslash and a quote, which ties the number to the
            // end of the ETag.
            EXPECT_NE(meta.find(std::string(c.parts) + "\\\""), std::string::npos) << meta;
        } else {
            // The ETag of a single PUT has no part count; the nearest mistake would be a multipart
            // upload of one part.
            EXPECT_EQ(meta.find("-1\\\""), std::string::npos) << meta;
        }
        std::string back;
        ASSERT_TRUE(download_all(*s3, path, static_cast<int64_t>(c.size), back));
        EXPECT_TRUE(back == bytes);
    }
}

TEST_F(S3Moto, SearchesTheWholeSubtree) {
    const std::string b = "/" + bucket;
    ASSERT_TRUE(put(b + "/photos/2021/a.jpg", "1").success());
    ASSERT_TRUE(put(b + "/photos/2021/raw/b.jpg", "22").success());
    ASSERT_TRUE(put(b + "/photos/notes.txt", "333").success());
    ASSERT_TRUE(s3->mkdir("empty", b + "/photos", 0).success());

    std::vector<RepoObject> found;
    std::string marker;
    ASSERT_TRUE(s3->searchBucket(b + "/photos", "jpg", marker, found).success());
    // "done" tells the caller that there are no further pages to ask for.
    EXPECT_EQ(marker, "done");
    ASSERT_EQ(found.size(), 2u);
    // name is relative to the folder searched, while path is relative to the bucket: the same
    // object is "2021/a.jpg" and "photos/2021/a.jpg".
    EXPECT_EQ(found[0].name, "2021/a.jpg");
    EXPECT_EQ(found[0].path, "photos/2021/a.jpg");
    EXPECT_EQ(found[1].name, "2021/raw/b.jpg");
    EXPECT_EQ(found[1].size, 2);

    found.clear();
    // The marker holds "done" from the first search and has to be emptied for a new search to
    // start at the beginning.
    marker.clear();
    ASSERT_TRUE(s3->searchBucket(b + "/photos", "", marker, found).success());
    // An empty search text matches everything: the three files and the folder "empty", which has
    // an object of its own. 2021 and raw exist only as parts of longer keys and are not entries.
    EXPECT_EQ(found.size(), 4u);
    EXPECT_EQ(find(found, "empty").isdir, 1);
}

TEST_F(S3Moto, BucketAdministrationRoundTrips) {
    const std::string b = "/" + bucket;
    ASSERT_TRUE(put(b + "/obj.txt", "x").success());

    // The getters hand back the service's XML as it is, so these checks look for an element in it.
    EXPECT_NE(s3->getACL(b).find("<AccessControlPolicy"), std::string::npos);

    // Policy: the service's error document while there is none.
    const std::string no_policy = s3->getBucketPolicy(b);
    EXPECT_NE(no_policy.find("NoSuchBucketPolicy"), std::string::npos) << no_policy;
    const std::string policy =
        R"({"Version":"2012-10-17","Statement":[{"Sid":"r","Effect":"Allow","Principal":"*","Action":"s3:GetObject","Resource":"arn:aws:s3:::)" +
        bucket + R"(/*"}]})";
    // Set through an object inside the bucket: the call goes to the bucket.
    EXPECT_NE(s3->setBucketPolicy(b + "/obj.txt", policy), "error");
    EXPECT_NE(s3->getBucketPolicy(b).find("s3:GetObject"), std::string::npos);

    EXPECT_NE(s3->getBucketCORS(b).find("NoSuchCORSConfiguration"), std::string::npos);
    const std::string cors = "<CORSConfiguration><CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>GET"
                             "</AllowedMethod></CORSRule></CORSConfiguration>";
    // A bucket setter that succeeds answers with an empty string; refusals answer with JSON, as
    // checked at the end of this test.
    EXPECT_EQ(s3->setBucketCORS(b, cors), "");
    EXPECT_NE(s3->getBucketCORS(b).find("<AllowedMethod>GET</AllowedMethod>"), std::string::npos);

    EXPECT_NE(s3->getBucketLifecycle(b).find("NoSuchLifecycleConfiguration"), std::string::npos);
    const std::string lifecycle = "<LifecycleConfiguration><Rule><ID>old</ID><Filter><Prefix>logs/</Prefix></Filter>"
                                  "<Status>Enabled</Status><Expiration><Days>30</Days></Expiration></Rule>"
                                  "</LifecycleConfiguration>";
    EXPECT_EQ(s3->setBucketLifecycle(b, lifecycle), "");
    EXPECT_NE(s3->getBucketLifecycle(b).find("<Days>30</Days>"), std::string::npos);

    EXPECT_EQ(s3->setBucketVersioning(b, true), "");
    EXPECT_NE(s3->getBucketVersioning(b).find("<Status>Enabled</Status>"), std::string::npos);
    EXPECT_EQ(s3->setBucketVersioning(b, false), "");
    // Switching versioning off suspends it: S3 has no way back to a bucket that was never
    // versioned.
    EXPECT_NE(s3->getBucketVersioning(b).find("<Status>Suspended</Status>"), std::string::npos);

    // Replication needs versioning on both buckets.
    ASSERT_EQ(s3->createBucket(bucket + "-dst", "us-east-1"), R"({"status":"success"})");
    EXPECT_EQ(s3->setBucketVersioning("/" + bucket + "-dst", true), "");
    // Needed again because the versioning check above left this bucket suspended.
    EXPECT_EQ(s3->setBucketVersioning(b, true), "");
    EXPECT_NE(s3->getBucketReplication(b).find("ReplicationConfigurationNotFoundError"), std::string::npos);
    const std::string replication =
        "<ReplicationConfiguration><Role>arn:aws:iam::123456789012:role/r</Role><Rule><ID>all</ID>"
        "<Status>Enabled</Status><Prefix></Prefix><Destination><Bucket>arn:aws:s3:::" +
        bucket + "-dst</Bucket></Destination></Rule></ReplicationConfiguration>";
    EXPECT_EQ(s3->setBucketReplication(b, replication), "");
    EXPECT_NE(s3->getBucketReplication(b).find("-dst"), std::string::npos);

    EXPECT_EQ(s3->setBucketAcceleration(b, true), "");
    EXPECT_NE(s3->getBucketAcceleration(b).find("<Status>Enabled</Status>"), std::string::npos);

    const std::string no_encryption = s3->getBucketEncryption(b);
    EXPECT_NE(no_encryption.find("ServerSideEncryptionConfigurationNotFoundError"), std::string::npos)
        << no_encryption;
    EXPECT_EQ(s3->setBucketEncryption(b, "AES256", ""), "");
    EXPECT_NE(s3->getBucketEncryption(b).find("<SSEAlgorithm>AES256</SSEAlgorithm>"), std::string::npos);
    EXPECT_EQ(s3->setBucketEncryption(b, "aws:kms", "alias/mine"), "");
    EXPECT_NE(s3->getBucketEncryption(b).find("alias/mine"), std::string::npos);
    // "NONE" removes the configuration, so the bucket answers with the same error as before one
    // was set.
    EXPECT_EQ(s3->setBucketEncryption(b, "NONE", ""), "");
    EXPECT_NE(s3->getBucketEncryption(b).find("ServerSideEncryptionConfigurationNotFoundError"), std::string::npos);

    // The path names an object, but the question is put to its bucket.
    EXPECT_NE(s3->getBucketLogging(b + "/obj.txt").find("BucketLoggingStatus"), std::string::npos);

    // Failures: the exact failure replies.
    const std::string gone = "/no-such-bucket-" + bucket;
    // These getters answer a failure with the bare word "error", without the service's code;
    // setters for the same missing bucket give JSON with the code.
    EXPECT_EQ(s3->getACL(gone), "error");
    EXPECT_EQ(s3->getBucketAcceleration(gone), "error");
    // rfind with position 0 tests for a prefix, which leaves the wording of the message open.
    EXPECT_EQ(s3->setBucketCORS(gone, cors).rfind(R"({"code":"NoSuchBucket","message":")", 0), 0u);
    EXPECT_EQ(s3->getBucketLogging(gone), "error");
    const std::string refused = s3->setBucketVersioning(gone, true);
    EXPECT_EQ(refused.rfind(R"({"code":"NoSuchBucket","message":")", 0), 0u) << refused;
    // Together with the prefix above this fixes the whole shape of the reply, with only the
    // message text left free.
    EXPECT_NE(refused.find(R"(","status":"error"})"), std::string::npos);
    EXPECT_EQ(s3->setBucketEncryption(gone, "AES256", "").rfind(R"({"code":"NoSuchBucket")", 0), 0u);
    // The policy getter is different from the other getters here: it passes on the service's error
    // document even when the bucket is missing.
    EXPECT_NE(s3->getBucketPolicy(gone).find("<Code>NoSuchBucket</Code>"), std::string::npos);
}

// Checks that refused changes answer one JSON shape: status "error", a code and a message that is
// not empty. The code is the service's where the service refused, and empty where the drive itself
// turned the request down.
TEST_F(S3Moto, RefusedChangesAnswerTheServicesCodeAndWords) {
    const std::string b = "/" + bucket;
    ASSERT_TRUE(put(b + "/deep.txt", "deep").success());
    // Has to come first: the encryption case below is refused only because the object is archived.
    ASSERT_NE(s3->setObjectStorageClass(b + "/deep.txt", "DEEP_ARCHIVE").find("<CopyObjectResult"), std::string::npos);
    const std::string unsupported =
        "<CORSConfiguration><CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>FOO</AllowedMethod></CORSRule>"
        "</CORSConfiguration>";
    const std::string gone = "/no-such-bucket-" + bucket;
    struct Case {
        std::string name, reply, code, message;  // message: a text of it
    };
    // The calls are made while this table is being built, from top to bottom, so all replies exist
    // before the first one is checked.
    const std::vector<Case> cases = {
        {"CORS with an unknown method", s3->setBucketCORS(b, unsupported), "InvalidRequest",
         "Found unsupported HTTP method in CORS config. Unsupported method is FOO"},
        {"policy of a deleted bucket", s3->setBucketPolicy(gone, R"({"Version":"2012-10-17","Statement":[]})"),
         "NoSuchBucket", "The specified bucket does not exist"},
        {"lifecycle of a deleted bucket",
         s3->setBucketLifecycle(gone, "<LifecycleConfiguration><Rule><ID>r</ID><Filter><Prefix>t/</Prefix></Filter>"
                                      "<Status>Enabled</Status><Expiration><Days>1</Days></Expiration></Rule>"
                                      "</LifecycleConfiguration>"),
         "NoSuchBucket", ""},
        {"replication of a deleted bucket", s3->setBucketReplication(gone, "<ReplicationConfiguration/>"),
         "NoSuchBucket", ""},
        {"acceleration of a deleted bucket", s3->setBucketAcceleration(gone, true), "NoSuchBucket", ""},
        // S3 refuses the copy (ObjectNotInActiveTierError); moto already the
        // read of the object's ACL that comes first.
        {"encryption of an archived object", s3->setObjectEncryption(b + "/deep.txt", "AES256", ""),
         "InvalidObjectState", "storage class"},
        {"every grant None", s3->setObjectACL(b + "/deep.txt", {}), "", "Every grant is None"},
        {"a bucket is no object", s3->setObjectStorageClass(b, "GLACIER"), "", "only an object's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument turns exceptions off: a reply that is not JSON gives a value that is
        // no object, and the ASSERT then prints the raw text.
        const auto reply = nlohmann::json::parse(c.reply, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << c.reply;
        EXPECT_EQ(reply.value("status", ""), "error");
        // The default "?" tells a reply without a code from one whose code is empty, which two of
        // the cases expect.
        EXPECT_EQ(reply.value("code", "?"), c.code) << c.reply;
        // An empty expected message is found in any text, so such cases rely on the next check for
        // a message being there at all.
        EXPECT_NE(reply.value("message", "").find(c.message), std::string::npos) << c.reply;
        EXPECT_FALSE(reply.value("message", "").empty());
    }
}

TEST_F(S3Moto, BucketLocationAndCreationInRegions) {
    EXPECT_EQ(s3->createBucket(bucket + "-eu", "eu-west-1"), R"({"status":"success"})");
    EXPECT_EQ(s3->getBucketLocation("/" + bucket + "-eu"), "eu-west-1");
    // Only the bucket part of the path counts; no object of this name was uploaded.
    EXPECT_EQ(s3->getBucketLocation("/" + bucket + "/some/object"), "us-east-1");
    EXPECT_EQ(s3->getBucketLocation("/no-such-bucket-" + bucket), "error");
}

TEST_F(S3Moto, CreateBucketFromADriveWithARootPathMakesTheBucketNamed) {
    // The root's bucket exists, so a request that went there would succeed too.
    auto rooted = make_s3_drive(keychain, endpoint, "AKIDEXAMPLE", "secretkey", {{"remotePath", bucket + "/folder"}});
    for (const auto& [name, region] : {std::pair<std::string, std::string>{bucket + "-new", "us-east-1"},
                                       std::pair<std::string, std::string>{bucket + "-eu", "eu-west-1"}}) {
        EXPECT_EQ(rooted->createBucket(name, region), R"({"status":"success"})") << name;
        // Asked with a plain request to the server's root, so the answer does not depend on how
        // either drive maps its paths.
        EXPECT_EQ(plain_request("HEAD", endpoint + "/" + name).status, 200) << name;
        EXPECT_EQ(s3->getBucketLocation("/" + name), region);
    }
    // Without a name the reply starts with its message and has no code.
    EXPECT_EQ(rooted->createBucket("", "us-east-1").rfind(R"({"message":)", 0), 0u);
}

TEST_F(S3Moto, CreateBucketRefusesNamesThatWouldLeaveTheBucketsPath) {
    // Each of these would put the name into the request's host or path as
    // something other than one bucket: refused before any request is sent.
    const struct {
        std::string name, region;
    } refused[] = {
        {"x@127.0.0.1", "us-east-1"},      {"x?acl", "us-east-1"},   {bucket + "/other", "us-east-1"},
        {"../" + bucket, "us-east-1"},     {"UPPER", "us-east-1"},   {"ab", "us-east-1"},
        {"192.168.1.1", "us-east-1"},      {"a..b", "us-east-1"},    {"-lead", "us-east-1"},
        {bucket + "-r", "eu-west-1.evil"}, {bucket + "-r", "a/b"},
    };
    // The first nine entries have a bad name and a good region, the last two a good name and a bad
    // region, so both arguments are shown to be checked. "x?acl" would start a query, "../" would
    // climb to another bucket, "ab" is shorter than S3's minimum of three characters, and one name
    // has the form of an IPv4 address.
    for (const auto& r : refused) {
        const auto answer = nlohmann::json::parse(s3->createBucket(r.name, r.region), nullptr, false);
        ASSERT_TRUE(answer.is_object()) << r.name;
        EXPECT_EQ(answer.value("status", ""), "error") << r.name << " " << r.region;
        EXPECT_FALSE(answer.value("message", "").empty()) << r.name;
    }
    std::vector<RepoObject> buckets;
    ASSERT_TRUE(s3->listdir("/", "", buckets).success());
    // The names with a bad region were valid in themselves, so a bucket starting with this prefix
    // would mean that a request was sent after all.
    for (const auto& b : buckets) EXPECT_NE(b.name.rfind(bucket + "-r", 0), 0u) << b.name;
    // One leading "/" names the same bucket.
    EXPECT_EQ(s3->createBucket("/" + bucket + "-slash", "us-east-1"), R"({"status":"success"})");
    EXPECT_EQ(plain_request("HEAD", endpoint + "/" + bucket + "-slash").status, 200);
}

TEST_F(S3Moto, SignedUrlsServeTheObject) {
    const std::string b = "/" + bucket;
    ASSERT_TRUE(put(b + "/shared/a b.txt", "signed content").success());
    // The key has a space, which must appear as %20 both in the URL and in what is signed;
    // otherwise the server would look for another key or compute another signature. The second
    // argument is the lifetime in seconds.
    const std::string url = s3->signURL(b + "/shared/a b.txt", "3600");
    EXPECT_EQ(url.rfind(endpoint + "/" + bucket + "/shared/a%20b.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDEXAMPLE%2F", 0), 0u)
        << url;
    EXPECT_NE(url.find("%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date="), std::string::npos) << url;
    EXPECT_NE(url.find("&X-Amz-Expires=3600&X-Amz-Signature="), std::string::npos);
    // Only the host header is signed, so a client can use the URL without sending headers of its
    // own.
    EXPECT_NE(url.find("&X-Amz-SignedHeaders=host"), std::string::npos);
    // Fetched outside the drive and without credentials: the query string alone carries the
    // permission.
    PlainReply reply = plain_request("GET", url);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "signed content");

    // A lifetime of "0" gives the plain address of the object, with no signature or query.
    EXPECT_EQ(s3->signURL(b + "/shared/a b.txt", "0"), endpoint + "/" + bucket + "/shared/a%20b.txt");
}

TEST_F(S3Moto, StorageClassRestoreAndMetadata) {
    const std::string b = "/" + bucket;
    ASSERT_TRUE(put(b + "/cold.txt", "cold").success());
    // A restore applies to archived objects only; this one is still in the standard class, and the
    // service's refusal is passed on.
    const std::string warm_restore = s3->initiate_glacier_restore(b + "/cold.txt", "standard", "30");
    EXPECT_NE(warm_restore.find("InvalidObjectState"), std::string::npos) << warm_restore;

    // S3 changes the class of an existing object by copying it onto itself, hence the copy result
    // in the reply.
    const std::string copied = s3->setObjectStorageClass(b + "/cold.txt", "GLACIER");
    EXPECT_NE(copied.find("<CopyObjectResult"), std::string::npos) << copied;
    std::vector<RepoObject> list;
    ASSERT_TRUE(s3->listdir(b, "", list).success());
    // For the same archived object listdir gives 4 and searchBucket, below, gives 1, so the value
    // has to be read according to the call it came from.
    EXPECT_EQ(find(list, "cold.txt").sync_state, 4);
    std::vector<RepoObject> found;
    std::string marker;
    ASSERT_TRUE(s3->searchBucket(b, "cold", marker, found).success());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].sync_state, 1);

    // Must come before the encryption change: that is another copy of the object, and S3 does not
    // copy an archived object that has not been restored.
    EXPECT_EQ(s3->initiate_glacier_restore(b + "/cold.txt", "standard", "30"), "initiated");
    const std::string meta = s3->getObjectMetadata(b + "/cold.txt");
    EXPECT_NE(meta.find(R"("x-amz-storage-class":"GLACIER")"), std::string::npos) << meta;
    EXPECT_NE(meta.find("x-amz-restore"), std::string::npos) << meta;

    const std::string encrypted = s3->setObjectEncryption(b + "/cold.txt", "AES256", "");
    EXPECT_NE(encrypted.find("<CopyObjectResult"), std::string::npos) << encrypted;
    EXPECT_NE(s3->getObjectMetadata(b + "/cold.txt").find(R"("x-amz-server-side-encryption":"AES256")"),
              std::string::npos);

    EXPECT_EQ(s3->getObjectMetadata(b + "/missing"), "error");
    // The setter reads the object's present settings before it copies. For a missing object that
    // first step fails, so the reply has no service code.
    EXPECT_EQ(s3->setObjectStorageClass(b + "/missing", "STANDARD_IA"),
              R"({"code":"","message":"The object's settings could not be read from the service.","status":"error"})");

    // The object setters copy within the drive's root path on both sides.
    auto rooted = make_s3_drive(keychain, endpoint, "AKIDEXAMPLE", "secretkey", {{"remotePath", bucket}});
    ASSERT_TRUE(put(b + "/inroot.txt", "r").success());
    // The same object as inroot.txt in the bucket, named from this drive's root. Were the root
    // left out on either side of the copy, the source or the target would be wrong.
    EXPECT_NE(rooted->setObjectStorageClass("/inroot.txt", "STANDARD_IA").find("<CopyObjectResult"),
              std::string::npos);
    std::vector<RepoObject> root_list;
    ASSERT_TRUE(rooted->listdir("/", "", root_list).success());
    // STANDARD_IA shows as 1 in a folder listing, where GLACIER shows as 4.
    EXPECT_EQ(find(root_list, "inroot.txt").sync_state, 1);
}

TEST_F(S3Moto, ListsStoredVersions) {
    const std::string b = "/" + bucket;
    // Has to precede the uploads, or the second put would replace the first instead of adding a
    // version.
    ASSERT_EQ(s3->setBucketVersioning(b, true), "");
    ASSERT_TRUE(put(b + "/notes/v.txt", "one").success());
    ASSERT_TRUE(put(b + "/notes/v.txt", "second").success());
    ASSERT_TRUE(put(b + "/notes/other.txt", "x").success());
    std::vector<RepoObject> versions;
    ASSERT_TRUE(s3->listRevisions(b + "/notes/v.txt", versions).success());
    // Two versions of v.txt; other.txt in the same folder must not be mixed in.
    ASSERT_EQ(versions.size(), 2u);
    // Compared as a set, so the order of the versions is left open: "one" has 3 bytes and "second"
    // has 6.
    std::set<int64_t> sizes;
    for (const auto& v : versions) {
        // The version id is part of the shown name, which keeps versions of one object apart in a
        // listing.
        EXPECT_EQ(v.name, "v.txt - " + v.id);
        EXPECT_FALSE(v.id.empty());
        EXPECT_EQ(v.isdir, 0);
        sizes.insert(v.size);
    }
    EXPECT_EQ(sizes, (std::set<int64_t>{3, 6}));
}

} // namespace

// Ranged reads of one object, each a request of its own: from several threads
// at once and beside the path's open streamed transfer, short at the object's
// end and empty past it, all named by the same version until the object is
// replaced; a cancelled read fails, and a missing object is not found.
TEST_F(S3Moto, RangesOfOneObjectAreReadAtOnceApartFromItsStreamedTransfer) {
    const std::string path = "/" + bucket + "/big.bin";
    const std::string bytes = pattern_bytes(3'000'000);
    ASSERT_TRUE(put(path, bytes).success());
    ASSERT_TRUE(s3->can_read_ranges());
    // The streamed transfer of the path stays open meanwhile.
    std::vector<char> head(1000);
    int got = 0;
    // Reads 1000 of 3'000'000 bytes, so the transfer is left with most of the object still to
    // come.
    ASSERT_TRUE(s3->download(path, "", head.data(), 0, 1000, 3'000'000, &got).success());

    struct Case {
        off_t offset;
        off_t length;
        int received;
    };
    const std::vector<Case> cases = {
        {0, 100, 100},                 // from the first byte
        {1'000'000, 700'000, 700'000}, // in the middle
        {2'900'000, 500'000, 100'000}, // past the end: short
        {3'000'000, 10, 0},            // starting past the end: nothing
    };
    std::vector<std::string> versions(cases.size());
    std::vector<int> received(cases.size(), -1);
    std::vector<std::string> read(cases.size());
    std::vector<bool> ok(cases.size(), false);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i) {
        threads.emplace_back([&, i] {
            std::vector<char> buffer(static_cast<size_t>(cases[i].length));
            ok[i] = s3->read_range(path, "", buffer.data(), cases[i].offset, cases[i].length, nullptr, &versions[i],
                                   &received[i])
                        .success();
            // received starts at -1; the max keeps a read that never set it from turning into a
            // huge length.
            read[i].assign(buffer.data(), static_cast<size_t>(std::max(received[i], 0)));
        });
    }
    // Joined before any ASSERT, which could return from the test while threads still write to its
    // variables.
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        ASSERT_TRUE(ok[i]) << c.offset;
        EXPECT_EQ(received[i], c.received) << c.offset;
        // The range past the end has no bytes to compare, and its version is not checked.
        if (c.received > 0) {
            EXPECT_TRUE(read[i] == bytes.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.received)))
                << c.offset;
            EXPECT_FALSE(versions[i].empty());
            EXPECT_EQ(versions[i], versions[0]) << c.offset;
        }
    }
    // Goes on at byte 1000, where the first call stopped: the ranged reads in between must not
    // have moved or ended the path's own transfer.
    EXPECT_TRUE(s3->download(path, "", head.data(), 1000, 1000, 3'000'000, &got).success());
    EXPECT_EQ(std::string(head.data(), 1000), bytes.substr(1000, 1000));
    // Closed before the object is replaced, so no transfer of the old content remains open under
    // the path.
    s3->close(path);

    // Another object under the path: another version.
    ASSERT_TRUE(put(path, pattern_bytes(3'000'000, 2)).success());
    std::vector<char> buffer(1000);
    std::string version;
    int n = 0;
    ASSERT_TRUE(s3->read_range(path, "", buffer.data(), 5000, 1000, nullptr, &version, &n).success());
    EXPECT_EQ(n, 1000);
    EXPECT_NE(version, versions[0]);

    // The flag is set before the call, so the read has to fail without waiting for anything to
    // change it.
    const std::atomic<bool> cancelled{true};
    EXPECT_FALSE(s3->read_range(path, "", buffer.data(), 0, 1000, &cancelled, &version, &n).success());
    // n held 1000 from the read before, so 0 shows that a failed read resets the count.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(s3->read_range("/" + bucket + "/missing", "", buffer.data(), 0, 10, nullptr, &version, &n).error_code(),
              kResultNotFound);
}

// A ranged read into a sink hands the bytes over in order, each run with its
// place from the range's start, in several runs for a range larger than
// libcurl's buffer; short at the object's end and empty past it, with the
// version a read into memory names. A sink that refuses ends the read,
// failed, and a missing object is not found.
TEST_F(S3Moto, ARangeReadIntoASinkHandsItsBytesInOrder) {
    const std::string path = "/" + bucket + "/sunk.bin";
    const std::string bytes = pattern_bytes(3'000'000, 3);
    ASSERT_TRUE(put(path, bytes).success());
    std::vector<char> head(10);
    std::string memory_version;
    int n = 0;
    // Supplies the version that the sink reads below are compared with, since both ways of reading
    // must name the object alike.
    ASSERT_TRUE(s3->read_range(path, "", head.data(), 0, 10, nullptr, &memory_version, &n).success());

    struct Case {
        off_t offset;
        off_t length;
        int64_t received;
    };
    const std::vector<Case> cases = {
        {0, 100, 100},
        {1'000'000, 700'000, 700'000},
        {2'900'000, 500'000, 100'000},
        {3'000'000, 10, 0},
    };
    for (const Case& c : cases) {
        std::string sunk;
        size_t runs = 0;
        bool in_order = true;
        std::string version;
        // Starts at a value no read returns, so that the 0 of the empty range proves the count was
        // written.
        int64_t received = -1;
        const ConnectionResult result = s3->read_range_to(
            path, "", c.offset, c.length, nullptr, &version,
            [&](int64_t at, const char* data, size_t size) {
                // at counts from the start of the range, not of the object: for the range at
                // 1'000'000 the first run comes with 0. Comparing it with the bytes collected so
                // far catches a gap, a repeat or a swapped run.
                in_order = in_order && at == static_cast<int64_t>(sunk.size());
                sunk.append(data, size);
                ++runs;
                return true;
            },
            &received);
        ASSERT_TRUE(result.success()) << c.offset;
        EXPECT_EQ(received, c.received) << c.offset;
        EXPECT_TRUE(in_order) << c.offset;
        // For the range past the end, substr starts exactly at the string's size, which is allowed
        // and gives an empty string.
        EXPECT_TRUE(sunk == bytes.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.received))) << c.offset;
        if (c.received > 0) {
            EXPECT_EQ(version, memory_version) << c.offset;
        }
        if (c.length == 700'000) {
            EXPECT_GT(runs, 1u);
        }
    }

    int64_t received = -1;
    std::string version;
    size_t calls = 0;
    // The sink takes the first run (1 < 2) and refuses the second (2 < 2 is false), so exactly two
    // calls are expected.
    EXPECT_FALSE(s3->read_range_to(path, "", 0, 700'000, nullptr, &version,
                                   [&](int64_t, const char*, size_t) { return ++calls < 2; },
                                   &received)
                     .success());
    EXPECT_EQ(calls, 2u) << "the read went on after the sink refused";
    // The count is 0 although one run was handed over: after a failure the caller cannot learn
    // from it what the sink has already taken.
    EXPECT_EQ(received, 0);
    EXPECT_EQ(s3->read_range_to("/" + bucket + "/missing", "", 0, 10, nullptr, &version,
                                [](int64_t, const char*, size_t) { return true; }, &received)
                  .error_code(),
              kResultNotFound);
}
