// S3Connection set-up from the drive's options (endpoint, root path,
// signature version), the credentials from the keychain, and their reload
// while other threads sign.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_s3_drive.h"
#include "core/logging.h"

using namespace orbisk_test;

namespace {

struct SetupCase {
    std::map<std::string, std::string> options;
    const char* endpoint;
    const char* mountpoint;
    int auth_kind;
};

TEST(S3Setup, EndpointRootPathAndSignatureVersion) {
    kvlog::configure_logging();
    const SetupCase cases[] = {
        {{}, "https://s3.amazonaws.com/", "", AuthKind::aws_v4},
        {{{"host", "minio.local:9000"}, {"server", "http://10.0.0.1:9000"}}, "http://10.0.0.1:9000/", "",
         AuthKind::aws_v2},
        {{{"host", "minio.local:9000"}}, "https://minio.local:9000/", "", AuthKind::aws_v2},
        {{{"server", "http://h"}}, "http://h/", "", AuthKind::aws_v2},
        {{{"server", "s3.eu-central-1.wasabisys.com"}}, "https://s3.eu-central-1.wasabisys.com/", "",
         AuthKind::aws_v2},
        {{{"server", "ns.compat.objectstorage.eu-frankfurt-1.oraclecloud.com"}},
         "https://ns.compat.objectstorage.eu-frankfurt-1.oraclecloud.com/", "", AuthKind::aws_v4},
        {{{"server", "https://s3.us-west-002.backblazeb2.com/"}}, "https://s3.us-west-002.backblazeb2.com/", "",
         AuthKind::aws_v4},
        {{{"remotePath", "photos/2021"}}, "https://s3.amazonaws.com/", "/photos/2021", AuthKind::aws_v4},
        {{{"remotePath", "/photos"}}, "https://s3.amazonaws.com/", "/photos", AuthKind::aws_v4},
        {{{"remotePath", ""}}, "https://s3.amazonaws.com/", "", AuthKind::aws_v4},
    };
    MemoryKeychain keychain;
    for (const auto& c : cases) {
        S3Connection s3;
        auto options = c.options;
        options["tarnwell"] = "s3"; // the secret comes from the keychain, never a prompt
        s3.set_options(options);
        s3.finish_setup();
        EXPECT_EQ(s3.get_endpoint(), c.endpoint);
        EXPECT_EQ(s3.mountpoint, c.mountpoint);
        EXPECT_EQ(s3.auth_kind, c.auth_kind);
        EXPECT_EQ(s3.is_mtime_preserved(), 0);
    }
    S3Connection s3;
    EXPECT_EQ(s3.root_object_id(), "");
    EXPECT_FALSE(s3.can_rename_dir());
    EXPECT_EQ(s3.cache_max_filesize(), 5'000'000'000);
    EXPECT_EQ(s3.cache_max_size(), 9'000'000'000);
}

TEST(S3Setup, CredentialsFromTheKeychain) {
    MemoryKeychain keychain;
    keychain.store().add("http://h", "user-key", "plain-secret");
    S3Connection s3;
    s3.set_options({{"server", "http://h"}, {"host", "http://h"}, {"username", "user-key"}, {"tarnwell", "s3"}});
    s3.finish_setup();
    EXPECT_EQ(s3.aws_keys().access_key_id, "user-key");
    EXPECT_EQ(s3.aws_keys().secret_access_key, "plain-secret");

    // A stored "access key|secret" overrides the user name.
    keychain.store().update("http://h", "user-key", "OTHERKEY|other-secret");
    s3.get_credentials();
    EXPECT_EQ(s3.aws_keys().access_key_id, "OTHERKEY");
    EXPECT_EQ(s3.aws_keys().secret_access_key, "other-secret");

    s3.set_s3_secret_access_key("given");
    EXPECT_EQ(s3.aws_keys().secret_access_key, "given");
    EXPECT_EQ(s3.aws_keys().access_key_id, "OTHERKEY");
}

TEST(S3Setup, ReloadNeverMixesTwoKeyPairs) {
    MemoryKeychain keychain;
    keychain.store().add("http://h", "u", "A|secret-of-A");
    S3Connection s3;
    s3.set_options({{"server", "http://h"}, {"host", "http://h"}, {"username", "u"}, {"tarnwell", "s3"}});
    s3.finish_setup();
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> signers;
    for (int t = 0; t < 4; ++t) {
        signers.emplace_back([&] {
            while (!stop) {
                const HTTPConnection::AwsKeys c = s3.aws_keys();
                if (c.secret_access_key != "secret-of-" + c.access_key_id) ++mixed;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        keychain.store().update("http://h", "u", i % 2 ? "A|secret-of-A" : "B|secret-of-B");
        s3.get_credentials();
    }
    stop = true;
    for (auto& th : signers) th.join();
    EXPECT_EQ(mixed.load(), 0);
}

} // namespace
