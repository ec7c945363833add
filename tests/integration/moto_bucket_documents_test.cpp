// The moto peer answers the versioning and transfer-acceleration reads with
// the documents S3's API reference gives (VersioningConfiguration,
// AccelerateConfiguration), and the bucket's loads read them as S3's.
#include <gtest/gtest.h>

#include "app/buckets/Bucket.h"
#include "fakes/fake_s3_drive.h"
#include "support/test_support.h"

using namespace orbisk_test;
using namespace orbisk::app;

namespace {

// Each body fetched over HTTP is used twice: its text is searched for the root element, then the
// same bytes go to a Bucket, so a wrong root and a wrong reading of it show up as separate
// failures.
TEST(MotoBucketDocuments, VersioningAndAccelerationHaveTheDocumentedRoots) {
    Peer peer("moto");
    if (!peer.available()) GTEST_SKIP() << peer.skip_reason();
    const std::string endpoint = peer.setting("ENDPOINT");
    // boto3 (path style) sets the buckets up as a client of S3 would.
    const std::string script =
        "import boto3, sys\n"
        "s3 = boto3.client('s3', endpoint_url=sys.argv[1], aws_access_key_id='a', aws_secret_access_key='b',\n"
        "                  region_name='us-east-1', config=boto3.session.Config(s3={'addressing_style': 'path'}))\n"
        "for b in ('docs-never', 'docs-set'): s3.create_bucket(Bucket=b)\n"
        "s3.put_bucket_versioning(Bucket='docs-set', VersioningConfiguration={'Status': 'Enabled'})\n"
        "s3.put_bucket_accelerate_configuration(Bucket='docs-set', AccelerateConfiguration={'Status': 'Suspended'})\n";
    // Importing boto3 on its own first separates a missing module, which skips the test, from a
    // setup script that fails, which the next line reports as a failure.
    if (run_program({"/usr/bin/env", "python3", "-c", "import boto3"}) != 0) GTEST_SKIP() << "boto3 is not installed";
    // With `python3 -c`, sys.argv[0] is "-c", so the endpoint after the script arrives as
    // sys.argv[1].
    ASSERT_EQ(run_program({"/usr/bin/env", "python3", "-c", script, endpoint}), 0);

    // docs-never had neither setting put on it and must read as disabled for both. docs-set has
    // acceleration Suspended, which must also read as disabled, so only versioning differs between
    // the rows.
    struct Case {
        std::string bucket;
        VersioningType versioning;
        AccelerationType acceleration;
    } cases[] = {
        {"docs-never", VersioningType::disabled, AccelerationType::disabled},
        {"docs-set", VersioningType::enabled, AccelerationType::disabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket);
        const auto versioning = plain_request("GET", endpoint + "/" + c.bucket + "?versioning");
        const auto acceleration = plain_request("GET", endpoint + "/" + c.bucket + "?accelerate");
        // The tag is matched without its closing bracket, so attributes such as a namespace may
        // follow the name.
        EXPECT_NE(versioning.body.find("<VersioningConfiguration"), std::string::npos) << versioning.body;
        EXPECT_EQ(versioning.body.find("GetBucketVersioningResponse"), std::string::npos) << versioning.body;
        EXPECT_NE(acceleration.body.find("<AccelerateConfiguration"), std::string::npos) << acceleration.body;
        // The bucket belongs to no drive, as its weak pointer is empty; the replies are handed to
        // it directly.
        auto b = std::make_shared<Bucket>(c.bucket, Date{}, "d", std::weak_ptr<Drive>());
        b->takeReply(BucketLoad::versioning, versioning.body);
        b->takeReply(BucketLoad::acceleration, acceleration.body);
        EXPECT_EQ(*b->versioningEnabled, c.versioning);
        EXPECT_EQ(*b->accelerationEnabled, c.acceleration);
    }
    // Other answers keep their own roots.
    const auto missing = plain_request("GET", endpoint + "/docs-missing?versioning");
    // docs-missing is never created, so its versioning read must still carry the error code, not a
    // configuration document.
    EXPECT_NE(missing.body.find("NoSuchBucket"), std::string::npos) << missing.body;
    release_idle_curl_handles();
}

} // namespace
