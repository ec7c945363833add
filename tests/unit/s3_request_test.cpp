// S3 addressing: bucket, key, region and URL of a drive path, and the
// process-wide region cache.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "connections/s3_request.h"

namespace {

// Builds requests from an endpoint, a root path and a drive path, and checks the bucket, key,
// region and URL that come out. The region cache is static state shared by the whole process, so
// the fixture empties it before and after each test; a region left over from one test would change
// the hosts expected in the next. Tests that need a region call remember_region first and
// construct the request afterwards, because region and url are read from the object as it was
// built.
class S3RequestTest : public ::testing::Test {
protected:
    void SetUp() override { S3Request::forget_regions(); }
    void TearDown() override { S3Request::forget_regions(); }
};

// The first three fields are the constructor's arguments, the last three the expected members. In
// these rows url stops at the bucket; the object's key is kept apart from it.
struct AddressCase {
    const char* endpoint;
    const char* root;
    const char* path;
    const char* container;
    const char* key;
    const char* url;
};

TEST_F(S3RequestTest, AddressesPathsOnEndpoints) {
    const AddressCase cases[] = {
        // Root path /photos/2021 and /a.jpg: bucket photos, key /2021/a.jpg.
        {"http://127.0.0.1:9000/", "/photos/2021", "/a.jpg", "photos", "/2021/a.jpg", "http://127.0.0.1:9000/photos"},
        // Root path equal to the path (with or without a trailing slash): the bucket itself.
        {"http://h/", "/photos", "/photos", "photos", "", "http://h/photos"},
        {"http://h/", "/photos/", "/photos", "photos", "/", "http://h/photos"},
        // Empty root and "/": the endpoint itself.
        {"http://h/", "", "/", "", "", "http://h/"},
        {"https://s3.amazonaws.com/", "", "/", "", "", "https://s3.amazonaws.com/"},
        // Trailing slash: bucket photos, key "/".
        {"http://h/", "", "/photos/", "photos", "/", "http://h/photos"},
        {"http://h/", "", "/photos", "photos", "", "http://h/photos"},
        {"http://h/", "", "/photos/2021/raw/x y.jpg", "photos", "/2021/raw/x y.jpg", "http://h/photos"},
        // Root path "/" + "/" path.
        {"http://h/", "/b", "/", "b", "", "http://h/b"},
        // Amazon and Wasabi: the configured endpoint only selects the provider.
        {"https://s3.eu-west-3.amazonaws.com/", "", "/pics/k", "pics", "/k", "https://s3.amazonaws.com/pics"},
        {"https://s3.eu-central-1.wasabisys.com/", "", "/pics/k", "pics", "/k", "https://s3.wasabisys.com/pics"},
        // Oracle and Backblaze are addressed path-style on the configured endpoint.
        {"https://ns.compat.objectstorage.eu-frankfurt-1.oraclecloud.com/", "", "/b/k", "b", "/k",
         "https://ns.compat.objectstorage.eu-frankfurt-1.oraclecloud.com/b"},
        {"https://s3.us-west-002.backblazeb2.com/", "", "/b/k", "b", "/k", "https://s3.us-west-002.backblazeb2.com/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.endpoint) + " root=" + c.root + " path=" + c.path);
        S3Request r(c.endpoint, c.root, c.path);
        EXPECT_EQ(r.container, c.container);
        EXPECT_EQ(r.key, c.key);
        EXPECT_EQ(r.url, c.url);
        // SetUp emptied the cache, so each row falls back to the default region, even where the
        // endpoint itself names one, as s3.eu-west-3.amazonaws.com does.
        EXPECT_EQ(r.region, "us-east-1");
        EXPECT_FALSE(r.needs_region_header());
    }
}

TEST_F(S3RequestTest, CachedRegionMovesAmazonAndWasabiToRegionalHosts) {
    ASSERT_TRUE(S3Request::remember_region("https://s3.amazonaws.com/", "pics", "eu-central-1"));
    S3Request a("https://s3.amazonaws.com/", "", "/pics/a.jpg");
    EXPECT_EQ(a.region, "eu-central-1");
    // The region goes into the host between "s3." and the provider's domain, while the bucket
    // stays in the path.
    EXPECT_EQ(a.url, "https://s3.eu-central-1.amazonaws.com/pics");
    EXPECT_TRUE(a.needs_region_header());
    EXPECT_EQ(a.amazon, 1);

    // The same bucket name needs its own entry here, because the one stored above belongs to the
    // Amazon endpoint.
    ASSERT_TRUE(S3Request::remember_region("https://s3.wasabisys.com/", "pics", "eu-central-1"));
    S3Request w("https://s3.wasabisys.com/", "", "/pics/a.jpg");
    EXPECT_EQ(w.url, "https://s3.eu-central-1.wasabisys.com/pics");
    EXPECT_EQ(w.amazon, 0);
}

TEST_F(S3RequestTest, OtherEndpointsIgnoreTheCache) {
    // The cache takes the entry and reports success for this endpoint too; it is the request that
    // does not apply it, so the configured host and the default region stay.
    ASSERT_TRUE(S3Request::remember_region("http://minio.local/", "pics", "eu-central-1"));
    S3Request r("http://minio.local/", "", "/pics/a.jpg");
    EXPECT_EQ(r.region, "us-east-1");
    EXPECT_EQ(r.url, "http://minio.local/pics");
    EXPECT_FALSE(r.needs_region_header());
}

TEST_F(S3RequestTest, CacheIsKeyedByEndpointAndBucket) {
    ASSERT_TRUE(S3Request::remember_region("https://s3.amazonaws.com/", "pics", "eu-west-1"));
    // One entry, three lookups: another endpoint misses, the same endpoint and bucket hit, and
    // another bucket on the same endpoint misses.
    EXPECT_EQ(S3Request("https://s3.wasabisys.com/", "", "/pics/x").region, "us-east-1");
    EXPECT_EQ(S3Request("https://s3.amazonaws.com/", "", "/pics/x").region, "eu-west-1");
    EXPECT_EQ(S3Request("https://s3.amazonaws.com/", "", "/other/x").region, "us-east-1");
}

TEST_F(S3RequestTest, RegionsThatAreNotHostLabelsAreRefused) {
    // An accepted region becomes a label of the host name, so a dot, slash, colon, "@" or "#" in
    // it would change which host the URL names. Upper case, blanks and the empty string are
    // refused as well.
    for (const char* bad : {"", "evil.com/x", "EU", "eu west", "a.b", "eu-west-1#", "eu-west-1:443", "x@y"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(s3::is_valid_region(bad));
        EXPECT_FALSE(S3Request::remember_region("https://s3.amazonaws.com/", "pics", bad));
    }
    // Refusal has to leave no trace: after eight refused values the bucket still has no entry.
    EXPECT_FALSE(S3Request::cached_region("https://s3.amazonaws.com/", "pics").has_value());
    EXPECT_TRUE(s3::is_valid_region("ap-southeast-2"));
}

TEST_F(S3RequestTest, ContainerFromPath) {
    EXPECT_EQ(S3Request::container_from_path("/"), "");
    EXPECT_EQ(S3Request::container_from_path("/b"), "b");
    EXPECT_EQ(S3Request::container_from_path("/b/c/d"), "b");
    // A path without a leading slash is read as starting with the bucket name.
    EXPECT_EQ(S3Request::container_from_path("bucket"), "bucket");
}

TEST_F(S3RequestTest, ProviderSigningChoice) {
    EXPECT_TRUE(s3::uses_signature_v4("https://s3.amazonaws.com/"));
    EXPECT_TRUE(s3::uses_signature_v4("https://x.compat.objectstorage.us-ashburn-1.oraclecloud.com/"));
    EXPECT_TRUE(s3::uses_signature_v4("https://s3.us-west-002.backblazeb2.com/"));
    EXPECT_FALSE(s3::uses_signature_v4("https://s3.wasabisys.com/"));
    EXPECT_FALSE(s3::uses_signature_v4("http://127.0.0.1:9000/"));
}

TEST_F(S3RequestTest, CacheIsSafeAcrossThreads) {
    std::vector<std::thread> threads;
    // Eight threads share ten bucket names, so they keep overwriting each other's entries: even
    // threads write us-west-2, odd ones eu-west-1.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                const std::string bucket = "b" + std::to_string(i % 10);
                S3Request::remember_region("https://s3.amazonaws.com/", bucket, t % 2 ? "eu-west-1" : "us-west-2");
                S3Request r("https://s3.amazonaws.com/", "", "/" + bucket + "/k");
                // Another thread may replace the entry between the two calls above, so either
                // region is correct. The default us-east-1 would be wrong, because this thread has
                // just stored an entry and nothing empties the cache meanwhile.
                EXPECT_TRUE(r.region == "eu-west-1" || r.region == "us-west-2");
            }
        });
    }
    // Destroying a std::thread that is still joinable ends the process, so all are joined before
    // the vector goes out of scope.
    for (auto& th : threads) th.join();
}

} // namespace
