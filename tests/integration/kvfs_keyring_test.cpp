// The secret of `kvfs --mount` and the desktop keyring, through the real
// program against moto, with gnome-keyring in a private D-Bus session
// (tests/peers/keyring/run-in-session; the program re-runs itself there, so
// the user's own keyring is never touched): the item the application keeps
// for the drive's server and user is read without a question, and a typed
// secret that worked is kept there with --save-secret or a "y" at the
// terminal's question, and not otherwise.
#include "integration/kvfs_terminal.h"
#include "platform/keychain/keychain.h"

namespace {

using namespace kvfs_terminal;
namespace kc = orbisk::keychain;

std::string& missing_peer() {
    static std::string reason;
    return reason;
}

const bool reexec_done = orbisk_test::enter_keyring_session({}, &missing_peer());

class KeyringMount : public BackgroundEngine {
protected:
    void SetUp() override {
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr)
            GTEST_SKIP() << "no private Secret Service: " << missing_peer();
        BackgroundEngine::SetUp();
        if (IsSkipped()) return;
        keyring = kc::make_secret_service_store();
        keyring->remove(endpoint, "AKIDTERM");
    }
    void TearDown() override {
        if (keyring) keyring->remove(endpoint, "AKIDTERM");
        BackgroundEngine::TearDown();
    }
    std::string kept() {
        std::string secret;
        return keyring->find(endpoint, "AKIDTERM", &secret) == kc::kOk ? secret : std::string();
    }
    std::unique_ptr<kc::Store> keyring;
};

// With no terminal and nothing on standard input, the keyring's item is the
// secret; without one the mount says that no secret was given.
TEST_F(KeyringMount, TheKeyringItemIsReadWithoutAQuestion) {
    for (const bool in_keyring : {false, true}) {
        SCOPED_TRACE(in_keyring ? "with the item" : "without the item");
        if (in_keyring) {
            ASSERT_EQ(keyring->add(endpoint, "AKIDTERM", kSecret), kc::kOk);
        }
        const Ran r = run({"--mount", id});
        if (!in_keyring) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("No secret was given"), std::string::npos) << r.err;
            EXPECT_FALSE(mounted());
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(wait_until([&] { return list_dir(mnt).count("termbucket") != 0; }, 30s));
        EXPECT_EQ(r.err.find("Keep the secret"), std::string::npos) << "a stored secret is not offered again";
        EXPECT_EQ(kvfs({"--unmount", id}), 0);
    }
}

// A typed secret is kept when asked to (--save-secret with the secret on
// standard input, or "y" at the terminal), and only then.
TEST_F(KeyringMount, ATypedSecretIsKeptWhenTheUserSaysSo) {
    const struct {
        const char* what;
        bool terminal;
        std::string answer; // at the terminal's question
        bool kept;
    } cases[] = {{"--save-secret", false, "", true}, {"y at the terminal", true, "y", true},
                 {"n at the terminal", true, "n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        keyring->remove(endpoint, "AKIDTERM");
        if (c.terminal) {
            auto terminal = start_asking();
            ASSERT_TRUE(terminal && terminal->started());
            terminal->type(kSecret + "\r");
            ASSERT_TRUE(terminal->shows("Keep the secret in the keyring for the next mount? [y/N] ", 30s))
                << terminal->output();
            terminal->type(c.answer + "\r");
            EXPECT_EQ(terminal->ended(60s), 0) << terminal->output();
            EXPECT_EQ(terminal->output().find(kSecret), std::string::npos) << terminal->output();
        } else {
            const Ran r = run({"--mount", id, "--save-secret"}, kSecret + "\n");
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.err.find("The secret is kept in the keyring"), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find(kSecret), std::string::npos) << r.out;
        }
        EXPECT_TRUE(mounted());
        EXPECT_EQ(kept(), c.kept ? kSecret : "");
        EXPECT_EQ(kvfs({"--unmount", id}), 0);
        EXPECT_TRUE(wait_until([&] { return !mounted(); }, 60s));
    }
}

// The engine's keychain goes through a short-lived run of the engine program:
// every call reaches the same items as the Secret Service in this process,
// a secret with a NUL byte comes back whole, a missing item is "not found",
// and a program that cannot run makes every call fail.
TEST(KeyringProcessStore, CallsThroughTheEngineProgramReachTheSecretService) {
    if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "no private Secret Service: " << missing_peer();
    auto direct = kc::make_secret_service_store();
    auto through = kc::make_process_store(kvfs_path());
    const std::string service = "process-store.example", account = "AKIDPROC";
    const std::string secret("first\0second\xff", 13);
    direct->remove(service, account);
    std::string found;
    EXPECT_EQ(through->find(service, account, &found), kc::kNotFound);
    EXPECT_EQ(through->update(service, account, secret), kc::kNotFound);
    ASSERT_EQ(through->add(service, account, secret), kc::kOk);
    ASSERT_EQ(direct->find(service, account, &found), kc::kOk);
    EXPECT_EQ(found, secret);
    ASSERT_EQ(direct->add(service, account, "changed"), kc::kOk);
    found.clear();
    ASSERT_EQ(through->find(service, account, &found), kc::kOk);
    EXPECT_EQ(found, "changed");
    EXPECT_EQ(through->remove(service, account), kc::kOk);
    EXPECT_EQ(direct->find(service, account, &found), kc::kNotFound);

    auto unreachable = kc::make_process_store("/nonexistent/kvfs");
    EXPECT_EQ(unreachable->find(service, account, &found), kc::kFailure);
    EXPECT_EQ(unreachable->add(service, account, secret), kc::kFailure);
}

} // namespace
