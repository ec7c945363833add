// An SMB drive of the stand-alone engine: smbd on loopback (tests/peers/samba)
// and GVfs in a private D-Bus session. `kvfs --mount <drive> --foreground`
// asks for the password on its standard streams, mounts the share with
// `gio mount` and reports GVfs's local path of the share; a wrong password
// is reported as a failure. The password never shows in the engine's output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/workspace/workspace.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SmbMount : public ::testing::Test {
protected:
    static inline orbisk_test::Peer* peer = nullptr;
    static inline std::string skip;

    static void SetUpTestSuite() {
        for (const char* program : {"gio", "dbus-run-session"}) {
            if (orbisk_test::which(program).empty()) {
                skip = std::string(program) + " is not installed";
                return;
            }
        }
        peer = new orbisk_test::Peer("samba");
        if (!peer->available()) skip = peer->skip_reason();
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }

    void SetUp() override {
        if (!skip.empty()) GTEST_SKIP() << skip;
        setenv("HOME", home.str().c_str(), 1);
        setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(home.path() / "data" / "Orbisk");
        url = "smb://127.0.0.1:" + peer->setting("PORT") + "/" + peer->setting("SHARE");
        const nlohmann::json records = nlohmann::json::array({{{"name", "Share"},
                                                               {"id", "smbdrive"},
                                                               {"type", "smb"},
                                                               {"host", url},
                                                               {"username", peer->setting("USER")}}});
        std::ofstream(home.path() / "data" / "Orbisk" / "favorites.json") << records.dump();
    }

    std::string runtime() const { return (home.path() / "run").string(); }

    // The engine in a private D-Bus session (where GVfs runs); its output.
    std::string run_engine(const std::string& password, int* status) {
        const std::string kvfs = orbisk_test::program_path("kvfs");
        std::string out;
        *status = orbisk::workspace::run_and_wait({"dbus-run-session", "--", kvfs, "--mount", "smbdrive", "--foreground"},
                                                  password + "\n", &out, 120s);
        return out;
    }

    orbisk_test::TempDir home;
    std::string url;
};

TEST_F(SmbMount, TheShareIsMountedThroughGVfs) {
    // GVfs itself must be able to mount here, else there is nothing to test.
    std::string probe;
    const int probed = orbisk::workspace::run_and_wait(
        {"dbus-run-session", "--", "gio", "mount", url},
        peer->setting("USER") + "\nWORKGROUP\n" + peer->setting("PASSWORD") + "\n", &probe, 120s);
    if (probed != 0) GTEST_SKIP() << "GVfs cannot mount the share here (gio mount status " << probed << ")";

    const std::string password = peer->setting("PASSWORD");
    int status = -1;
    const std::string out = run_engine(password, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("KESTRUNE_AUTH_PASSWORD:" + peer->setting("USER")), std::string::npos) << out;
    EXPECT_NE(out.find("smbdrive:KESTRUNE_CONNECT_PROGRESS:drive_connected"), std::string::npos) << out;
    EXPECT_NE(out.find("share=" + peer->setting("SHARE")), std::string::npos) << out; // GVfs's local path
    EXPECT_EQ(out.find(password), std::string::npos) << "the password reached the output";

    int refused = -1;
    const std::string wrong = run_engine("not-the-password", &refused);
    EXPECT_NE(refused, 0) << wrong;
    EXPECT_NE(wrong.find("smbdrive:KESTRUNE_CONNECT_FAILURE:"), std::string::npos) << wrong;
    EXPECT_EQ(wrong.find("not-the-password"), std::string::npos);
}

} // namespace
