// Tests of the keychain layer against a real Secret Service: gnome-keyring in
// a private D-Bus session started by tests/peers/keyring/run-in-session. The
// program re-runs itself through that script before the tests start, so the
// user's own keyring is never touched.
#include "platform/keychain/keychain.h"
#include "support/test_support.h"
#include "core/utils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kc = orbisk::keychain;

namespace {

std::string& missing_peer() {
    static std::string reason;
    return reason;
}

// Runs before gtest's main: unless this process already runs inside the
// private session, replace it by the wrapper running this same program with
// the same arguments. Listing the tests needs no keyring.
const bool reexec_done = orbisk_test::enter_keyring_session({}, &missing_peer());

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) {
            GTEST_SKIP() << "no private Secret Service: " << missing_peer();
        }
        store_ = kc::make_secret_service_store();
    }
    void TearDown() override { kc::set_default_store(nullptr); }

    std::unique_ptr<kc::Store> store_;
    const std::string service_ = "orbisk-test-" + std::to_string(::getpid());
};

TEST_F(SecretServiceTest, AddFindUpdateRemove) {
    std::string secret = "untouched";
    EXPECT_EQ(store_->find(service_, "alice", &secret), kc::kNotFound);
    EXPECT_EQ(secret, "untouched");

    ASSERT_EQ(store_->add(service_, "alice", "first"), kc::kOk);
    ASSERT_EQ(store_->find(service_, "alice", &secret), kc::kOk);
    EXPECT_EQ(secret, "first");

    ASSERT_EQ(store_->add(service_, "alice", "second"), kc::kOk); // add replaces, no second item
    ASSERT_EQ(store_->find(service_, "alice", &secret), kc::kOk);
    EXPECT_EQ(secret, "second");

    ASSERT_EQ(store_->update(service_, "alice", "third"), kc::kOk);
    ASSERT_EQ(store_->find(service_, "alice", &secret), kc::kOk);
    EXPECT_EQ(secret, "third");

    // A second store object sees the same item: it lives in the service.
    auto other = kc::make_secret_service_store();
    ASSERT_EQ(other->find(service_, "alice", &secret), kc::kOk);
    EXPECT_EQ(secret, "third");

    ASSERT_EQ(store_->remove(service_, "alice"), kc::kOk);
    EXPECT_EQ(store_->find(service_, "alice", &secret), kc::kNotFound);
    EXPECT_EQ(store_->remove(service_, "alice"), kc::kNotFound);
}

TEST_F(SecretServiceTest, UpdateOfMissingItemCreatesNothing) {
    std::string secret;
    EXPECT_EQ(store_->update(service_, "bob", "x"), kc::kNotFound);
    EXPECT_EQ(store_->find(service_, "bob", &secret), kc::kNotFound);

    // Only the exact (service, account) pair matches.
    ASSERT_EQ(store_->add(service_, "bob", "kept"), kc::kOk);
    EXPECT_EQ(store_->update(service_, "bo", "x"), kc::kNotFound);
    EXPECT_EQ(store_->update(service_ + "-other", "bob", "x"), kc::kNotFound);
    EXPECT_EQ(store_->find(service_, "bo", &secret), kc::kNotFound);
    EXPECT_EQ(store_->find(service_ + "-other", "bob", &secret), kc::kNotFound);
    ASSERT_EQ(store_->find(service_, "bob", &secret), kc::kOk);
    EXPECT_EQ(secret, "kept");
    EXPECT_EQ(store_->remove(service_, "bob"), kc::kOk);
}

TEST_F(SecretServiceTest, SecretsRoundTripByteForByte) {
    const std::vector<std::string> secrets = {
        "p\xC3\xA4ssw\xC3\xB6rd \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91", // UTF-8
        "ctl\x01\x02\x1F\x7F tab\t newline\n",
        "latin1 \xE4\xF6\xFC and \xFF\xFE",                                    // not UTF-8
        std::string("nul\0inside", 10),
        "",
        std::string(4096, 'k'),
    };
    for (size_t i = 0; i < secrets.size(); ++i) {
        const std::string account = "acct-" + std::to_string(i);
        ASSERT_EQ(store_->add(service_, account, secrets[i]), kc::kOk) << i;
        std::string got;
        ASSERT_EQ(store_->find(service_, account, &got), kc::kOk) << i;
        EXPECT_EQ(got, secrets[i]) << i;
        ASSERT_EQ(store_->update(service_, account, secrets[(i + 1) % secrets.size()]), kc::kOk) << i;
        ASSERT_EQ(store_->find(service_, account, &got), kc::kOk) << i;
        EXPECT_EQ(got, secrets[(i + 1) % secrets.size()]) << i;
        EXPECT_EQ(store_->remove(service_, account), kc::kOk) << i;
    }
}

TEST_F(SecretServiceTest, NonAsciiServiceAndAccount) {
    const std::string service = service_ + "-\xC3\xA9t\xC3\xA9";
    const std::string account = "j\xC3\xBCrgen@example.org";
    ASSERT_EQ(store_->add(service, account, "s"), kc::kOk);
    std::string got;
    ASSERT_EQ(store_->find(service, account, &got), kc::kOk);
    EXPECT_EQ(got, "s");
    EXPECT_EQ(store_->remove(service, account), kc::kOk);
}

// Attribute values travel as D-Bus strings: text that is not UTF-8, or that
// holds a NUL byte (which would make "a\0b" the item "a"), is refused.
TEST_F(SecretServiceTest, AttributesThatAreNotTextAreRefused) {
    ASSERT_EQ(store_->add(service_, "a", "item a"), kc::kOk);
    for (const std::string& account : {std::string("a\0b", 3), std::string("bad\xFF"), std::string("\xC3")}) {
        std::string got = "untouched";
        EXPECT_EQ(store_->add(service_, account, "s"), kc::kFailure);
        EXPECT_EQ(store_->find(service_, account, &got), kc::kFailure);
        EXPECT_EQ(got, "untouched");
        EXPECT_EQ(store_->update(service_, account, "t"), kc::kFailure);
        EXPECT_EQ(store_->remove(service_, account), kc::kFailure);
        EXPECT_EQ(store_->find(std::string("svc\0x", 5), "a", &got), kc::kFailure);
    }
    std::string got;
    ASSERT_EQ(store_->find(service_, "a", &got), kc::kOk);
    EXPECT_EQ(got, "item a");
    EXPECT_EQ(store_->remove(service_, "a"), kc::kOk);
}

// A store connecting in the background (prepare) answers calls made while
// it connects, from several threads at once, as one that was never prepared;
// preparing twice starts nothing new, and a prepared store that is never
// used ends cleanly.
TEST_F(SecretServiceTest, PreparedStoreAnswersCallsMadeWhileItConnects) {
    kc::make_secret_service_store()->prepare();

    store_->prepare();
    store_->prepare();
    std::vector<std::thread> callers;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            const std::string account = "thread-" + std::to_string(t);
            std::string got;
            if (store_->find(service_, account, &got) != kc::kNotFound) ++failures[t];
            if (store_->add(service_, account, "secret " + account) != kc::kOk) ++failures[t];
            if (store_->find(service_, account, &got) != kc::kOk || got != "secret " + account) ++failures[t];
            if (store_->remove(service_, account) != kc::kOk) ++failures[t];
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));

    // Items written before another store was prepared are found through it.
    ASSERT_EQ(store_->add(service_, "dave", "kept"), kc::kOk);
    auto other = kc::make_secret_service_store();
    other->prepare();
    std::string got;
    ASSERT_EQ(other->find(service_, "dave", &got), kc::kOk);
    EXPECT_EQ(got, "kept");
    EXPECT_EQ(other->remove(service_, "dave"), kc::kOk);
}

TEST_F(SecretServiceTest, PasswordFunctionsUseTheSecretService) {
    kc::set_default_store(nullptr); // the process store: the Secret Service
    std::string password;
    EXPECT_EQ(GetPassword(service_, "carol", &password), -2);
    EXPECT_EQ(UpdatePassword(service_, "carol", "x"), -2);
    EXPECT_EQ(GetPassword(service_, "carol", &password), -2);

    ASSERT_EQ(store_->add(service_, "carol", "old"), kc::kOk);
    ASSERT_EQ(GetPassword(service_, "carol", &password), 0);
    EXPECT_EQ(password, "old");
    ASSERT_EQ(UpdatePassword(service_, "carol", "new \xE2\x82\xAC"), 0);
    ASSERT_EQ(GetPassword(service_, "carol", &password), 0);
    EXPECT_EQ(password, "new \xE2\x82\xAC");
    EXPECT_EQ(store_->remove(service_, "carol"), kc::kOk);
}

} // namespace
