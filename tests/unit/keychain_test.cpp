// Tests of the in-memory keychain and of GetPassword/UpdatePassword on the
// installed process store.
#include "platform/keychain/keychain.h"
#include "core/utils.h"

#include <gtest/gtest.h>

#include <string>

namespace kc = orbisk::keychain;

namespace {

// Checks a MemoryStore used directly, then GetPassword and UpdatePassword, which reach a store
// through the pointer given to set_default_store. That pointer is shared by the whole process, so
// whoever installs a local store sets it back to null before the store is destroyed. The store
// answers with status codes, which the password functions turn into 0 for success, -2 for a
// missing item and -1 for any failure of the store. A failed lookup must leave the caller's string
// as it was, which the "untouched" values make visible.
TEST(MemoryStore, AddFindUpdateRemove) {
    kc::MemoryStore store;
    std::string secret = "untouched";
    EXPECT_EQ(store.find("svc", "acct", &secret), kc::kNotFound);
    EXPECT_EQ(secret, "untouched");

    // update never creates
    EXPECT_EQ(store.update("svc", "acct", "s1"), kc::kNotFound);
    EXPECT_EQ(store.find("svc", "acct", &secret), kc::kNotFound);

    ASSERT_EQ(store.add("svc", "acct", "s1"), kc::kOk);
    ASSERT_EQ(store.find("svc", "acct", &secret), kc::kOk);
    EXPECT_EQ(secret, "s1");

    ASSERT_EQ(store.add("svc", "acct", "s2"), kc::kOk); // add replaces
    ASSERT_EQ(store.find("svc", "acct", &secret), kc::kOk);
    EXPECT_EQ(secret, "s2");

    ASSERT_EQ(store.update("svc", "acct", "s3"), kc::kOk);
    ASSERT_EQ(store.find("svc", "acct", &secret), kc::kOk);
    EXPECT_EQ(secret, "s3");

    EXPECT_EQ(store.remove("svc", "acct"), kc::kOk);
    EXPECT_EQ(store.find("svc", "acct", &secret), kc::kNotFound);
    EXPECT_EQ(store.remove("svc", "acct"), kc::kNotFound);
}

// Both ("ab", "c") and ("a", "bc") join to "abc", so a key made by plain concatenation would mix
// up the two items. An empty account is an item of its own, and removing one item leaves the
// others in place.
TEST(MemoryStore, ItemsAreKeyedByServiceAndAccountTogether) {
    kc::MemoryStore store;
    ASSERT_EQ(store.add("ab", "c", "one"), kc::kOk);
    ASSERT_EQ(store.add("a", "bc", "two"), kc::kOk);
    ASSERT_EQ(store.add("ab", "", "three"), kc::kOk);
    std::string secret;
    ASSERT_EQ(store.find("ab", "c", &secret), kc::kOk);
    EXPECT_EQ(secret, "one");
    ASSERT_EQ(store.find("a", "bc", &secret), kc::kOk);
    EXPECT_EQ(secret, "two");
    ASSERT_EQ(store.find("ab", "", &secret), kc::kOk);
    EXPECT_EQ(secret, "three");
    EXPECT_EQ(store.update("ab", "other", "x"), kc::kNotFound);
    ASSERT_EQ(store.remove("ab", "c"), kc::kOk);
    ASSERT_EQ(store.find("a", "bc", &secret), kc::kOk);
    EXPECT_EQ(secret, "two");
}

TEST(MemoryStore, SecretsKeepEveryByte) {
    kc::MemoryStore store;
    // The length 8 is needed because the text contains a zero byte; without it the string would
    // end after "ss" and lose the last three bytes.
    const std::string secret("p\xC3\xA4ss\0\xFF\x01", 8);
    ASSERT_EQ(store.add("svc", "acct", secret), kc::kOk);
    std::string got;
    ASSERT_EQ(store.find("svc", "acct", &got), kc::kOk);
    EXPECT_EQ(got, secret);
}

// GetPassword/UpdatePassword go through whatever store is installed.
class InstalledStore : public ::testing::Test {
protected:
    void SetUp() override { kc::set_default_store(&store_); }
    void TearDown() override { kc::set_default_store(nullptr); }
    kc::MemoryStore store_;
};

TEST_F(InstalledStore, GetAndUpdatePassword) {
    std::string password = "untouched";
    EXPECT_EQ(GetPassword("svc", "acct", &password), -2);
    EXPECT_EQ(password, "untouched");

    EXPECT_EQ(UpdatePassword("svc", "acct", "new"), -2);
    EXPECT_EQ(GetPassword("svc", "acct", &password), -2); // nothing was created

    ASSERT_EQ(store_.add("svc", "acct", "old"), kc::kOk);
    ASSERT_EQ(GetPassword("svc", "acct", &password), 0);
    EXPECT_EQ(password, "old");

    EXPECT_EQ(UpdatePassword("svc", "acct", "new"), 0);
    ASSERT_EQ(GetPassword("svc", "acct", &password), 0);
    EXPECT_EQ(password, "new");
    // Reading the store itself shows that the update arrived there and was not just remembered by
    // the password functions.
    std::string direct;
    ASSERT_EQ(store_.find("svc", "acct", &direct), kc::kOk);
    EXPECT_EQ(direct, "new");

    EXPECT_EQ(UpdatePassword("svc", "other", "x"), -2);
    EXPECT_EQ(store_.find("svc", "other", &direct), kc::kNotFound);
}

// A store that always refuses, as an unreachable Secret Service does.
class BrokenStore final : public kc::Store {
public:
    kc::Status find(const std::string&, const std::string&, std::string*) override { return kc::kFailure; }
    kc::Status update(const std::string&, const std::string&, const std::string&) override { return kc::kFailure; }
    kc::Status add(const std::string&, const std::string&, const std::string&) override { return kc::kFailure; }
    kc::Status remove(const std::string&, const std::string&) override { return kc::kFailure; }
};

// A store that fails gives -1 and not the -2 of a missing item, so callers can tell "no password"
// from "could not look".
TEST(InstalledBrokenStore, FailuresAreMinusOne) {
    BrokenStore broken;
    kc::set_default_store(&broken);
    std::string password;
    EXPECT_EQ(GetPassword("svc", "acct", &password), -1);
    EXPECT_EQ(UpdatePassword("svc", "acct", "x"), -1);
    // `broken` is a local, so the pointer must be cleared before it goes. The checks above are
    // EXPECTs, which do not leave the test early and so cannot skip this line.
    kc::set_default_store(nullptr);
}

} // namespace
