// The Connection base: pacing, root-folder resolution, split/join, options,
// credential prompts and the bridge messages they send.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "connections/connection.h"
#include "core/logging.h"
#include "platform/clock/clock.h"
#include "platform/keychain/keychain.h"
#include "engine/ruredevi.h"

namespace {

// A backend whose listings come from a table of folder id -> children.
class TableConnection : public Connection {
public:
    // listdir() looks ids up with operator[], so an unknown folder gives an empty listing and a
    // success, not an error.
    std::map<std::string, std::vector<RepoObject>> folders;
    // Ids in the order they were requested, which lets a test prove which levels were fetched, or
    // that none were.
    std::vector<std::string> listed;
    // Counts finish_setup() calls, so a test can tell whether a password prompt ran the setup
    // again.
    int setups = 0;

    void ensure_authorization() override {}
    ConnectionResult listdir(std::string, std::string id, std::vector<RepoObject>& out) override {
        listed.push_back(id);
        out = folders[id];
        return ConnectionResultSuccess();
    }
    ConnectionResult download(std::string, std::string, char*, off_t, off_t, off_t, int*) override {
        return ConnectionResult();
    }
    void close(std::string) override {}
    ConnectionResult mkdir(std::string, std::string, int) override { return ConnectionResult(); }
    ConnectionResult upload(std::string, std::string, std::string, const std::shared_ptr<CacheFD>, bool*) override {
        return ConnectionResult();
    }
    ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
        return ConnectionResult();
    }
    ConnectionResult unlink(std::string, std::string, bool) override { return ConnectionResult(); }
    std::pair<uint64_t, uint64_t> usage() override { return {0, 0}; }
    std::string root_object_id() override { return "root"; }
    void finish_setup() override { ++setups; }

    // Makes the base find its root by walking folder ids. Without this call, do_set_root_id_path()
    // lists nothing and settles on root_object_id().
    void make_id_based() { id_based = 1; }
};

RepoObject child(const std::string& name, const std::string& id) {
    RepoObject ro;
    ro.name = name;
    ro.id = id;
    return ro;
}

// Captures what the bridge hands to the application.
std::vector<std::string> g_messages;
// The text is copied by its length into a string, so a stored message does not depend on the
// sender's buffer.
void capture(const char* text, unsigned long length) { g_messages.emplace_back(text, static_cast<size_t>(length)); }

// Replaces process-wide state for one test: the bridge pointer, the application callback, the
// default keychain store and the buffer behind std::cin. TearDown() undoes all four, because the
// replacements are members that die with the fixture and a later test would otherwise reach freed
// objects.
class BridgeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        g_messages.clear();
        previous_bridge_ = ruredevi.exchange(&bridge_);
        tellUICallback.store(capture);
        orbisk::keychain::set_default_store(&keychain_);
        saved_cin_ = std::cin.rdbuf();
    }
    void TearDown() override {
        std::cin.rdbuf(saved_cin_);
        orbisk::keychain::set_default_store(nullptr);
        tellUICallback.store(nullptr);
        ruredevi.store(previous_bridge_);
    }
    // Each line answers one prompt, in order. Giving std::cin a buffer also clears its error
    // flags, so an end of input reached earlier does not make the next read fail.
    void answers(const std::string& lines) {
        input_.str(lines);
        input_.clear();
        std::cin.rdbuf(input_.rdbuf());
    }

    Ruredevi bridge_;
    Ruredevi* previous_bridge_ = nullptr;
    orbisk::keychain::MemoryStore keychain_;
    std::istringstream input_;
    std::streambuf* saved_cin_ = nullptr;
};

TEST(Pacing, BackOffBounds) {
    TableConnection c;
    // The delay varies within a range, so many rounds are checked against both bounds: attempt 0
    // gives 1000 to 2000 ms and attempt 1 gives 2000 to 3000 ms.
    for (int i = 0; i < 200; ++i) {
        c.back_off(0);
        ASSERT_GE(c.current_sleep_ms(), 1000);
        ASSERT_LE(c.current_sleep_ms(), 2000);
        c.back_off(1);
        ASSERT_GE(c.current_sleep_ms(), 2000);
        ASSERT_LE(c.current_sleep_ms(), 3000);
    }
    // From attempt 2 on the delay is exactly 4000 ms. The large value 40 shows that the cap holds
    // where plain doubling would overflow an int.
    for (int attempt : {2, 3, 9, 40}) {
        c.back_off(attempt);
        EXPECT_EQ(c.current_sleep_ms(), 4000) << attempt;
    }
}

TEST(Pacing, BaselineClimbsToTwoSecondsAndResetReturnsToIt) {
    kvlog::configure_logging();
    TableConnection c;
    // Each bump adds 50 ms, so 39 of them give 1950. The fortieth reaches 2000 and the next one
    // changes nothing.
    for (int i = 0; i < 39; ++i) c.bump_sleep_baseline();
    EXPECT_EQ(c.current_sleep_baseline_ms(), 1950);
    c.bump_sleep_baseline();
    EXPECT_EQ(c.current_sleep_baseline_ms(), 2000);
    c.bump_sleep_baseline();
    EXPECT_EQ(c.current_sleep_baseline_ms(), 2000);
    // Backing off raises the current delay to 4000 ms; the reset brings it down to the baseline of
    // 2000, not to zero.
    c.back_off(5);
    c.reset_sleep();
    EXPECT_EQ(c.current_sleep_ms(), 2000);
}

TEST(Pacing, SleepForRateWaitsOnTheClock) {
    // The virtual clock adds up the requested sleeps instead of waiting. It is declared before the
    // ScopedClock that refers to it, so it is destroyed after it.
    orbisk::VirtualClock vclock;
    orbisk::ScopedClock scoped(vclock);
    TableConnection c;
    // A new connection has no delay yet, so the first call sleeps for 0 ms.
    c.sleep_for_rate();
    EXPECT_EQ(vclock.slept().count(), 0);
    c.back_off(2);
    c.sleep_for_rate();
    EXPECT_EQ(vclock.slept().count(), 4000);
}

TEST(RootPath, SharedDrivesAndPathBasedStores) {
    TableConnection path_based;
    // A path-based store ignores the folder path when it picks the root id: the result is
    // root_object_id(), with no listing.
    path_based.set_root_id_path("/Some/Folder");
    path_based.do_set_root_id_path();
    EXPECT_EQ(path_based.resolved_root_id(), "root");
    EXPECT_TRUE(path_based.listed.empty());

    TableConnection drives;
    // This path is resolved by the setter itself, so no call to do_set_root_id_path() is needed.
    drives.set_root_id_path("/Shared Drives");
    EXPECT_EQ(drives.resolved_root_id(), "teamDrives");
    EXPECT_TRUE(drives.is_root_resolved());
    EXPECT_TRUE(drives.listed.empty());
}

TEST(RootPath, ResolvesEachLevelIgnoringCase) {
    TableConnection c;
    c.make_id_based();
    c.folders["root"] = {child("Other", "o1"), child("Photos", "p1")};
    c.folders["p1"] = {child("2021", "y1"), child("HOLIDAY", "h1")};
    // The walk lists "root", matches "photos" to "Photos" (p1), lists p1 and matches "Holiday" to
    // "HOLIDAY" (h1). The last folder is not listed, since its id is already known from its
    // parent.
    c.set_root_id_path("/photos/Holiday");
    c.do_set_root_id_path();
    EXPECT_TRUE(c.is_root_resolved());
    EXPECT_EQ(c.resolved_root_id(), "h1");
    EXPECT_EQ(c.listed, (std::vector<std::string>{"root", "p1"}));
}

TEST(RootPath, MissingLevelLeavesRootUnchangedAndEmptyResolvesAtOnce) {
    TableConnection missing;
    missing.make_id_based();
    missing.folders["root"] = {child("Other", "o1")};
    missing.set_root_id_path("/Photos/x");
    // "Photos" is not among the children of the root, so the walk fails. The id stays empty
    // instead of falling back to "root", which would expose the wrong folder.
    missing.do_set_root_id_path();
    EXPECT_FALSE(missing.is_root_resolved());
    EXPECT_EQ(missing.resolved_root_id(), "");

    // Both spellings mean the top folder, so there is no name to look up and no listing is made.
    for (const char* path : {"/", ""}) {
        TableConnection top;
        top.make_id_based();
        top.set_root_id_path(path);
        top.do_set_root_id_path();
        EXPECT_TRUE(top.is_root_resolved()) << path;
        EXPECT_EQ(top.resolved_root_id(), "root") << path;
        EXPECT_TRUE(top.listed.empty()) << path;
    }
}

TEST(SplitJoin, Pieces) {
    // Empty pieces at the start and in the middle are kept, but a trailing separator adds none. An
    // empty string gives no pieces at all.
    EXPECT_EQ(Connection::split("a//b/", '/'), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(Connection::split("", '/').empty());
    EXPECT_EQ(Connection::split("/x", '/'), (std::vector<std::string>{"", "x"}));
    const std::vector<std::string> parts = {"a", "b", "c"};
    // The last argument is appended once after the final piece, not between pieces, so even an
    // empty range yields it.
    EXPECT_EQ(Connection::join(parts.begin(), parts.end(), ",", ";"), "a,b,c;");
    EXPECT_EQ(Connection::join(parts.end(), parts.end(), ",", ";"), ";");
}

TEST(Options, LookupsNeverInsert) {
    TableConnection c;
    // The mere presence of an option can act as a switch, as with "tarnwell" set to an empty value
    // below. A lookup that inserted an empty entry would therefore turn such a switch on.
    EXPECT_EQ(c.option("missing"), "");
    EXPECT_FALSE(c.has_option("missing"));
    EXPECT_TRUE(c.get_options().empty());
    c.set_option("tarnwell", "");
    EXPECT_TRUE(c.has_option("tarnwell"));
}

TEST_F(BridgeFixture, OauthUserWithEmptyAnswerStopsAtOnce) {
    TableConnection c;
    c.set_options({{"id", "d1"}, {"username", "oauth"}});
    // The only answer is an empty line for the username. The password is then neither asked for
    // nor stored.
    answers("\n");
    EXPECT_EQ(c.get_password(), "");
    EXPECT_FALSE(c.has_option("password"));
    EXPECT_EQ(g_messages, (std::vector<std::string>{"d1:KESTRUNE_GET_USERNAME"}));
}

TEST_F(BridgeFixture, OauthUserAsksForServerAndRerunsSetupForBusinessTypes) {
    TableConnection c;
    c.set_options({{"id", "d1"}, {"username", "oauth"}, {"type", "sharepoint"}});
    // The lines answer the username, server and password prompts in that order. The username
    // "oauth" is replaced by the answer before the password is requested, which is why the last
    // message names alice.
    answers("alice\nexample.org\nsecret\n");
    EXPECT_EQ(c.get_password(), "secret");
    EXPECT_EQ(c.option("username"), "alice");
    EXPECT_EQ(c.option("host"), "example.org");
    EXPECT_EQ(c.setups, 1);
    EXPECT_EQ(g_messages, (std::vector<std::string>{"d1:KESTRUNE_GET_USERNAME", "d1:KESTRUNE_GET_SERVER",
                                                    "d1:KESTRUNE_AUTH_PASSWORD:alice"}));
}

TEST_F(BridgeFixture, PromptsAfterAnswersFromInputAreTurnedOffAnswerEmptyAndReadNothing) {
    TableConnection c;
    c.set_options({{"id", "d1"}, {"username", "bob"}});
    answers("first\nsecond\n");
    EXPECT_EQ(c.get_password(), "first");
    // The switch is static and the fixture does not restore it, so this test has to turn it back
    // on itself or later prompts would read nothing.
    Connection::set_answers_from_input(false);
    EXPECT_EQ(c.get_password(), "");
    Connection::set_answers_from_input(true);
    EXPECT_EQ(c.get_password(), "second"); // the line was left unread
}

TEST_F(BridgeFixture, TarnwellModeReadsTheKeychain) {
    TableConnection c;
    c.set_options({{"id", "d1"}, {"username", "bob"}, {"host", "s3.example"}, {"tarnwell", ""}});
    // With no matching keychain item the answer is empty, yet the password option is still
    // recorded, with an empty value.
    EXPECT_EQ(c.get_password(), "");
    EXPECT_TRUE(c.has_option("password"));
    EXPECT_EQ(c.option("password"), "");

    keychain_.add("s3.example", "bob", "pw");
    // The empty password recorded above does not stop a new lookup: the keychain is asked again
    // and finds the item, which is keyed by host and username. No prompt is sent in this mode.
    EXPECT_EQ(c.get_password(), "pw");
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(BridgeFixture, RefreshTokenGoesToKeychainInTarnwellModeAndNeverToStdout) {
    TableConnection c;
    c.set_options({{"id", "d1"}, {"username", "bob"}, {"host", "h"}, {"tarnwell", ""}});
    c.update_refresh_token("t1"); // no item: nothing is created
    std::string secret;
    EXPECT_EQ(keychain_.find("h", "bob", &secret), orbisk::keychain::kNotFound);
    // Once an item exists for this host and user, the update replaces its secret.
    keychain_.add("h", "bob", "old");
    c.update_refresh_token("t2");
    ASSERT_EQ(keychain_.find("h", "bob", &secret), orbisk::keychain::kOk);
    EXPECT_EQ(secret, "t2");

    // Without the "tarnwell" option the token goes to the application through the bridge. The
    // endpoint is printed in full, while the two tokens must not appear in the captured output.
    TableConnection prompting;
    prompting.set_options({{"id", "d2"}});
    testing::internal::CaptureStdout();
    prompting.update_refresh_token("tok-secret");
    prompting.update_access_token("acc-secret");
    prompting.update_endpoint("https://api.example");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("tok-secret"), std::string::npos);
    EXPECT_EQ(out.find("acc-secret"), std::string::npos);
    EXPECT_NE(out.find("d2:KESTRUNE_UPDATE_API_ENDPOINT:https://api.example"), std::string::npos);
    // The application still receives the whole text.
    EXPECT_EQ(g_messages, (std::vector<std::string>{"d2:KESTRUNE_UPDATE_REFRESH_TOKEN:tok-secret",
                                                    "d2:KESTRUNE_UPDATE_ACCESS_TOKEN:acc-secret",
                                                    "d2:KESTRUNE_UPDATE_API_ENDPOINT:https://api.example"}));
}

TEST(Bridge, NoBridgeSendsNothing) {
    g_messages.clear();
    Ruredevi* previous = ruredevi.exchange(nullptr);
    // The callback is installed on purpose, so that the missing bridge is the only thing that can
    // hold the message back.
    tellUICallback.store(capture);
    TableConnection c;
    c.set_options({{"id", "d1"}});
    c.update_endpoint("x");
    EXPECT_TRUE(g_messages.empty());
    tellUICallback.store(nullptr);
    ruredevi.store(previous);
}

TEST(Logging, LinesAreJsonLikeObjects) {
    kvlog::configure_logging();
    kvlog::configure_logging(); // a second call changes nothing
    testing::internal::CaptureStdout();
    KVLOG("http") << "Sleep baseline now 50";
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind() with position 0 can match only at the very start, so this is a prefix check. The
    // time itself varies, hence the separate check of the rest of the line.
    EXPECT_EQ(out.rfind("{ \"time\": \"", 0), 0u) << out;
    EXPECT_NE(out.find("\"logger\": \"http\", \"message\": \"Sleep baseline now 50\"}"), std::string::npos) << out;
}

} // namespace
