// The engine's connection test (test_connection) for each kind of record on
// its own real peer: the record's kind picks the backend, the secret is the
// one handed in (never the keychain's), and only a real listing of the root
// passes. A record of one kind pointed at another kind's server fails, so a
// secret never goes to a server of another kind; an unknown type fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "conformance/sftp_peer.h"
#include "connections/http_test_seam.h"
#include "core/logging.h"
#include "engine/kvfs_lib.h"
#include "fakes/fake_b2.h"
#include "fakes/fake_box.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_s3_drive.h"
#include "fakes/fake_tls.h"
#include "platform/defaults/defaults.h"
#include "platform/keychain/keychain.h"
#include "support/test_support.h"

using namespace orbisk_test;
using json = nlohmann::json;

namespace {

std::mutex told_mutex;
std::vector<std::string> told;

void record_told(const char* text, unsigned long length) {
    std::lock_guard<std::mutex> lock(told_mutex);
    told.emplace_back(text, length);
}

std::string run_test(const json& record, const std::string& secret) {
    char* text = test_connection(record.dump().c_str(), secret.c_str());
    std::string out = text ? text : "<null>";
    kvfs_free_string(text);
    return out;
}

// Every test here: a private home, a keychain that holds a wrong secret for
// every pair the records name (the test must not read it), and a callback
// that records whatever would reach the application.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        kvlog::configure_logging();
        orbisk::keychain::set_default_store(&keychain);
        {
            std::lock_guard<std::mutex> lock(told_mutex);
            told.clear();
        }
        setPromptCallback(&record_told);
    }
    void TearDown() override {
        setPromptCallback(nullptr);
        orbisk::keychain::set_default_store(nullptr);
        std::lock_guard<std::mutex> lock(told_mutex);
        EXPECT_TRUE(told.empty()) << told.front();
    }
    orbisk::keychain::MemoryStore keychain;
};

} // namespace

TEST_F(ConnectionTest, UnknownOrMissingTypesFailWithoutContactingAnyone) {
    FakeHttpServer anything;
    anything.set_handler([](const RecordedRequest&, FakeReply& reply) {
        reply = FakeReply::with_status(200, "<html>hello</html>");
        return true;
    });
    for (const char* type : {"", "S3", "ftps", "no-such-kind"}) {
        SCOPED_TRACE(type);
        json record = {{"host", anything.url()}, {"username", "u"}, {"name", "n"}};
        if (*type) record["type"] = type;
        const std::string result = run_test(record, "secret");
        EXPECT_NE(result, "success");
        EXPECT_NE(result.find("Unknown connection type"), std::string::npos) << result;
    }
    EXPECT_TRUE(anything.requests().empty());
}

TEST_F(ConnectionTest, S3OnMotoPassesWithTheGivenSecretAndFailsOnAMissingBucket) {
    Peer moto("moto");
    if (!moto.available()) GTEST_SKIP() << moto.skip_reason();
    const std::string endpoint = moto.setting("ENDPOINT");
    PlainReply made = plain_request("PUT", endpoint + "/kinds-sample");
    ASSERT_TRUE(made.status == 200 || made.status == 409) << made.status;
    keychain.add(endpoint, "AKIDKINDS", "keychain-secret-not-used");
    const json account = {{"type", "s3"}, {"host", endpoint}, {"username", "AKIDKINDS"}, {"name", "S3"}};
    json bucket = account;
    bucket["remotePath"] = "kinds-sample";
    json missing = account;
    missing["remotePath"] = "no-such-bucket-here";
    EXPECT_EQ(run_test(account, "any-secret"), "success");
    EXPECT_EQ(run_test(bucket, "any-secret"), "success");
    EXPECT_NE(run_test(missing, "any-secret"), "success");
}

TEST_F(ConnectionTest, ARecordOfAnotherKindPointedAtAnS3ServerFails) {
    // Moto answers any signed listing; a WebDAV or SFTP record naming it
    // must not pass as S3 (and its user name must not leave as a key id).
    Peer moto("moto");
    if (!moto.available()) GTEST_SKIP() << moto.skip_reason();
    const std::string endpoint = moto.setting("ENDPOINT");
    for (const char* type : {"webdav", "nextcloud", "sftp"}) {
        SCOPED_TRACE(type);
        const json record = {{"type", type}, {"host", endpoint}, {"username", "AKIDKINDS"}, {"port", "KEYID"},
                             {"name", "n"}};
        EXPECT_NE(run_test(record, "secret"), "success");
    }
}

TEST_F(ConnectionTest, WebDavNeedsTheRightPasswordAndARealDavServer) {
    Peer dav("apache-dav");
    if (!dav.available()) GTEST_SKIP() << dav.skip_reason();
    const json record = {{"type", "webdav"}, {"host", dav.setting("ENDPOINT")}, {"username", dav.setting("USER")},
                         {"name", "dav"}};
    keychain.add(dav.setting("ENDPOINT"), dav.setting("USER"), "stale-keychain-secret");
    EXPECT_EQ(run_test(record, dav.setting("PASSWORD")), "success");
    EXPECT_NE(run_test(record, "wrong-password"), "success");
    json nextcloud = record;
    nextcloud["type"] = "nextcloud";
    EXPECT_NE(run_test(nextcloud, "wrong-password"), "success");

    // A plain web page that answers 200 to every request is no DAV server.
    FakeHttpServer page;
    page.set_handler([](const RecordedRequest&, FakeReply& reply) {
        reply = FakeReply::with_status(200, "<html><body>Welcome</body></html>");
        reply.content_type = "text/html";
        return true;
    });
    const json plain = {{"type", "webdav"}, {"host", page.url("/dav")}, {"username", "u"}, {"name", "p"}};
    EXPECT_NE(run_test(plain, "password"), "success");
}

TEST_F(ConnectionTest, SftpByPasswordKeyAndAgentAndAnUnknownHostKeyFails) {
    sftp_test::SftpPeer peer;
    if (!peer.available()) GTEST_SKIP() << peer.skip_reason();
    TempDir home;
    const char* old_home = std::getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    peer.install_known_hosts(home.path());
    const std::string area = peer.make_area("connection-test");
    const json base = {{"type", "sftp"}, {"host", peer.setting("HOST")}, {"port", peer.setting("PORT")},
                       {"username", peer.setting("USER")}, {"remotePath", area}, {"name", "sftp"}};
    keychain.add(peer.setting("HOST"), peer.setting("USER"), "stale-keychain-secret");
    struct Case {
        const char* name;
        json extra;
        std::string secret;
        bool agent, needs_password, passes;
    } cases[] = {
        {"password", {{"authMethods", "password"}}, peer.setting("PASSWORD"), false, true, true},
        {"wrong password", {{"authMethods", "password"}}, "not-the-password", false, true, false},
        {"key", {{"authMethods", "publickey"}, {"private_key_file", peer.setting("KEY_NOPASS")}}, "", false, false,
         true},
        {"key with its passphrase given",
         {{"authMethods", "publickey"}, {"private_key_file", peer.setting("KEY_PASS")}},
         peer.setting("KEY_PASSPHRASE"), false, false, true},
        {"key whose passphrase is missing",
         {{"authMethods", "publickey"}, {"private_key_file", peer.setting("KEY_PASS")}}, "", false, false, false},
        {"agent", {{"authMethods", "agent"}}, "", true, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.needs_password && !peer.has_password()) continue; // a peer without PAM
        json record = base;
        record.update(k.extra);
        if (k.agent) setenv("SSH_AUTH_SOCK", peer.setting("AGENT_SOCK").c_str(), 1);
        const std::string result = run_test(record, k.secret);
        unsetenv("SSH_AUTH_SOCK");
        if (k.passes) EXPECT_EQ(result, "success");
        else EXPECT_NE(result, "success");
    }
    // A host whose key is not known is refused, and the answer shows the
    // key's fingerprint so that the user can check it.
    TempDir stranger;
    setenv("HOME", stranger.str().c_str(), 1);
    json keyed = base;
    keyed.update({{"authMethods", "publickey"}, {"private_key_file", peer.setting("KEY_NOPASS")}});
    const std::string refused = run_test(keyed, "");
    EXPECT_NE(refused, "success");
    EXPECT_NE(refused.find("SHA256:"), std::string::npos) << refused;
    if (old_home) setenv("HOME", saved_home.c_str(), 1);
    else unsetenv("HOME");
}

TEST_F(ConnectionTest, B2SignsInWithItsKeyIdAndTheGivenKey) {
    TempDir home;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", home.str().c_str(), 1);
    FakeB2Service b2;
    b2.create_bucket("kinds-b2");
    ASSERT_TRUE(orbisk::defaults::Defaults::standard().set("B2APIURL", b2.api_root()));
    const json record = {{"type", "b2"}, {"host", ""}, {"username", FakeB2Service::kKeyId}, {"name", "b2"}};
    EXPECT_EQ(run_test(record, FakeB2Service::kKey), "success");
    EXPECT_NE(run_test(record, "not-the-key"), "success");
    if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
}

TEST_F(ConnectionTest, ARefreshTokenTheServiceRotatesComesBackToTheCaller) {
    TempDir home;
    FakeBox box;
    const std::string seam = (home.path() / "seam").string();
    std::ofstream(seam) << format_transport_test_seam({box.connect_to(), TestCertificateAuthority::shared().ca_file()});
    setenv(kTransportTestSeamVariable, seam.c_str(), 1);
    const auto options = box.options();
    const json record = {{"type", "box"}, {"host", options.at("host")}, {"username", options.at("username")},
                         {"name", "box"}};
    const std::string first = box.refresh_token();
    char* renewed = nullptr;
    char* text = test_connection_renewing(record.dump().c_str(), first.c_str(), &renewed);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "success");
    ASSERT_NE(renewed, nullptr);
    EXPECT_EQ(std::string(renewed), box.refresh_token());  // the new one, which the next sign-in needs
    EXPECT_NE(std::string(renewed), first);
    kvfs_free_string(text);
    kvfs_free_string(renewed);
    // The old token is spent: only the renewed one signs in again.
    EXPECT_NE(run_test(record, first), "success");
    unsetenv(kTransportTestSeamVariable);
}

TEST_F(ConnectionTest, FtpRecordsSignInWithTheGivenPassword) {
    Peer ftp("pyftpdlib");
    if (!ftp.available()) GTEST_SKIP() << ftp.skip_reason();
    const json record = {{"type", "ftp"}, {"host", ftp.setting("HOST")}, {"username", ftp.setting("USER")},
                         {"name", "ftp"}};
    keychain.add(ftp.setting("HOST"), ftp.setting("USER"), "stale-keychain-secret");
    EXPECT_EQ(run_test(record, ftp.setting("PASSWORD")), "success");
    EXPECT_NE(run_test(record, "wrong-password"), "success");
}
