// Amazon S3 and Wasabi addressing against the S3 peer over HTTPS, reached
// under the providers' real host names through libcurl's connect-to mapping,
// so Host headers and signatures are exactly what the services would get.
// The Amazon suite runs with signature checks on: a wrong secret is refused,
// and every request (regional hosts, virtual-host bucket creation, KMS lists)
// must be signed correctly for its region and service. (The peer's checker
// mishandles query values holding "/", as in delimiter=/, also for the
// reference SDK; folder listings are therefore checked in the other suites
// and here the bucket is listed through the search, which sends no query.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "fakes/fake_s3_drive.h"
#include "core/logging.h"
#include "support/test_support.h"

using namespace orbisk_test;

namespace {

std::string xml_text(const std::string& body, const std::string& element) {
    std::smatch m;
    if (std::regex_search(body, m, std::regex("<" + element + ">([^<]*)</" + element + ">"))) return m[1];
    return "";
}

std::vector<std::string> map_hosts(const std::string& port, const std::vector<std::string>& hosts) {
    std::vector<std::string> entries;
    for (const auto& h : hosts) entries.push_back(h + ":443:127.0.0.1:" + port);
    return entries;
}

class S3Amazon : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kvlog::configure_logging();
        // Three unsigned calls create the user, its key and its policy; from
        // then on every request must carry a valid signature.
        ::setenv("INITIAL_NO_AUTH_ACTION_COUNT", "3", 1);
        peer = new Peer("moto", {"--auth", "--ssl"});
        ::unsetenv("INITIAL_NO_AUTH_ACTION_COUNT");
        if (!peer->available()) return;
        const std::string iam = peer->setting("ENDPOINT") + "/";
        const std::string scope =
            "Authorization: AWS4-HMAC-SHA256 Credential=x/20240101/us-east-1/iam/aws4_request, "
            "SignedHeaders=host, Signature=x";
        plain_request("POST", iam, "Action=CreateUser&UserName=orbisk&Version=2010-05-08", {scope});
        PlainReply key = plain_request("POST", iam, "Action=CreateAccessKey&UserName=orbisk&Version=2010-05-08",
                                       {scope});
        access_key = xml_text(key.body, "AccessKeyId");
        secret_key = xml_text(key.body, "SecretAccessKey");
        plain_request("POST", iam,
                      "Action=PutUserPolicy&UserName=orbisk&PolicyName=all&Version=2010-05-08&PolicyDocument="
                      "%7B%22Version%22%3A%222012-10-17%22%2C%22Statement%22%3A%5B%7B%22Effect%22%3A%22Allow%22%2C"
                      "%22Action%22%3A%22*%22%2C%22Resource%22%3A%22*%22%7D%5D%7D",
                      {scope});
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    void SetUp() override {
        if (!peer->available()) GTEST_SKIP() << peer->skip_reason();
        ASSERT_FALSE(access_key.empty());
        ASSERT_FALSE(secret_key.empty());
        S3Request::forget_regions();
    }
    std::unique_ptr<S3Connection> drive(const std::string& secret) {
        auto s3 = make_s3_drive(keychain, "https://s3.amazonaws.com/", access_key, secret);
        s3->set_ca_file(peer->setting("CA_FILE"));
        s3->set_connect_to(map_hosts(peer->setting("PORT"),
                                     {"s3.amazonaws.com", "s3.eu-west-1.amazonaws.com",
                                      "orbisk-eu.s3.eu-west-1.amazonaws.com", "kms.us-east-1.amazonaws.com",
                                      "kms.eu-west-1.amazonaws.com"}));
        return s3;
    }

    static Peer* peer;
    static std::string access_key;
    static std::string secret_key;
    MemoryKeychain keychain;
    TempDir dir;
};
Peer* S3Amazon::peer = nullptr;
std::string S3Amazon::access_key;
std::string S3Amazon::secret_key;

TEST_F(S3Amazon, WrongSecretIsRefused) {
    auto good = drive(secret_key);
    EXPECT_EQ(good->auth_kind, AuthKind::aws_v4);
    std::vector<RepoObject> buckets;
    EXPECT_TRUE(good->listdir("/", "", buckets).success());

    MemoryKeychain other;
    auto bad = make_s3_drive(other, "https://s3.amazonaws.com/", access_key, secret_key + "x");
    bad->set_ca_file(peer->setting("CA_FILE"));
    bad->set_connect_to(map_hosts(peer->setting("PORT"), {"s3.amazonaws.com"}));
    std::vector<RepoObject> list;
    EXPECT_FALSE(bad->listdir("/", "", list).success());
    EXPECT_EQ(bad->createBucket("orbisk-refused", "us-east-1"), R"({"status":"error"})");
    EXPECT_NE(bad->getBucketPolicy("/orbisk-refused").find("SignatureDoesNotMatch"), std::string::npos);
    std::vector<RepoObject> after;
    ASSERT_TRUE(good->listdir("/", "", after).success());
    for (const auto& b : after) EXPECT_NE(b.name, "orbisk-refused");
}

TEST_F(S3Amazon, RegionalAddressingSigningAndKms) {
    auto s3 = drive(secret_key);
    // Created on the bucket's virtual host in eu-west-1, signed for eu-west-1.
    ASSERT_EQ(s3->createBucket("orbisk-eu", "eu-west-1"), R"({"status":"success"})");
    EXPECT_EQ(s3->getBucketLocation("/orbisk-eu"), "eu-west-1");

    // Once the region is known, requests go to the regional host.
    ASSERT_TRUE(S3Request::remember_region(s3->get_endpoint(), "orbisk-eu", "eu-west-1"));
    EXPECT_EQ(S3Request(s3->get_endpoint(), "", "/orbisk-eu/x").url, "https://s3.eu-west-1.amazonaws.com/orbisk-eu");
    LocalFile file(dir, "a.txt", "regional bytes");
    bool cancel = false;
    ASSERT_TRUE(s3->upload("/orbisk-eu/dir/a.txt", "", "", file.fd(), &cancel).success());
    std::vector<RepoObject> list;
    std::string marker;
    ASSERT_TRUE(s3->searchBucket("/orbisk-eu", "", marker, list).success());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, "dir/a.txt");
    std::string back;
    ASSERT_TRUE(download_all(*s3, "/orbisk-eu/dir/a.txt", 14, back));
    EXPECT_EQ(back, "regional bytes");
    EXPECT_EQ(s3->setBucketVersioning("/orbisk-eu", true), "");
    EXPECT_NE(s3->getBucketVersioning("/orbisk-eu").find("Enabled"), std::string::npos);
    EXPECT_NE(s3->getObjectMetadata("/orbisk-eu/dir/a.txt").find("\"Content-Length\":\"14\""), std::string::npos);

    // A signed URL for a bucket whose region is not cached yet: the location
    // is asked first, and the URL is on the regional host with that region.
    S3Request::forget_regions();
    const std::string url = s3->signURL("/orbisk-eu/dir/a.txt", "3600");
    EXPECT_EQ(url.rfind("https://s3.eu-west-1.amazonaws.com/orbisk-eu/dir/a.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&"
                        "X-Amz-Credential=" + access_key + "%2F",
                        0),
              0u)
        << url;
    EXPECT_NE(url.find("%2Feu-west-1%2Fs3%2Faws4_request"), std::string::npos);
    // (The peer cannot check presigned URLs with its signature checks on;
    // the other suite fetches one.)

    // KMS lists of the bucket's region, signed for the service "kms".
    const std::string aliases = s3->listKMS("/orbisk-eu");
    EXPECT_NE(aliases.find("\"Aliases\""), std::string::npos) << aliases;
    const std::string keys = s3->listKMSKeys("/orbisk-eu");
    EXPECT_NE(keys.find("\"Keys\""), std::string::npos) << keys;
}

class S3Wasabi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kvlog::configure_logging();
        // Path-style requests under the provider's host names.
        ::setenv("S3_IGNORE_SUBDOMAIN_BUCKETNAME", "true", 1);
        peer = new Peer("moto", {"--ssl"});
        ::unsetenv("S3_IGNORE_SUBDOMAIN_BUCKETNAME");
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    void SetUp() override {
        if (!peer->available()) GTEST_SKIP() << peer->skip_reason();
        S3Request::forget_regions();
    }
    static Peer* peer;
    MemoryKeychain keychain;
    TempDir dir;
};
Peer* S3Wasabi::peer = nullptr;

TEST_F(S3Wasabi, RegionalHostsAndSignatureVersion2) {
    auto s3 = make_s3_drive(keychain, "https://s3.eu-central-2.wasabisys.com", "WKEY", "wsecret");
    EXPECT_EQ(s3->auth_kind, AuthKind::aws_v2);
    EXPECT_EQ(s3->get_endpoint(), "https://s3.eu-central-2.wasabisys.com/");
    s3->set_ca_file(peer->setting("CA_FILE"));
    // Only the service host and the regional host of eu-central-1 lead to the peer.
    s3->set_connect_to(map_hosts(peer->setting("PORT"), {"s3.wasabisys.com", "s3.eu-central-1.wasabisys.com"}));
    ASSERT_EQ(s3->createBucket("wbucket", "us-east-1"), R"({"status":"success"})");
    ASSERT_TRUE(S3Request::remember_region(s3->get_endpoint(), "wbucket", "eu-central-1"));
    LocalFile file(dir, "w.txt", "wasabi");
    bool cancel = false;
    ASSERT_TRUE(s3->upload("/wbucket/w.txt", "", "", file.fd(), &cancel).success());
    std::vector<RepoObject> list;
    ASSERT_TRUE(s3->listdir("/wbucket", "", list).success());
    ASSERT_EQ(list.size(), 1u);
    std::string back;
    ASSERT_TRUE(download_all(*s3, "/wbucket/w.txt", 6, back));
    EXPECT_EQ(back, "wasabi");
    EXPECT_TRUE(s3->rename("/wbucket/w.txt", "", "/wbucket", "/wbucket/v.txt", "/wbucket", false).success());
    EXPECT_TRUE(s3->unlink("/wbucket/v.txt", "", false).success());
}

} // namespace
