// SSHConnection without a server: the drive's base folder, key-path
// expansion (no command ever runs), remote-name filtering, the routing of
// keyboard-interactive prompts, search, usage, and a keep-alive thread that
// stops with its connection under a virtual clock.
#include <gtest/gtest.h>

#include <libssh2.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "connections/ssh_connection.h"
#include "engine/kvfs.h"
#include "engine/kvfs_lib.h"
#include "engine/ruredevi.h"
#include "fakes/fake_s3_drive.h"
#include "platform/clock/clock.h"
#include "support/test_support.h"

namespace {

// Exercises the parts of SSHConnection that work without a server, and uses the real
// keyboard-interactive callback with hand-made libssh2 structures. Where a test uses both,
// set_options comes before finish_setup, which puts the options to use. Several tests change state
// of the whole process, such as HOME, the buffer of std::cin, the prompt callback or the clock,
// and put it back before they end so that later tests are not affected. Prompts sent to the
// application are collected in seen, which is read and written under this mutex.
std::mutex seen_mutex;
std::vector<std::string> seen;

void record(const char* text, unsigned long length) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.emplace_back(text, length);
}

TEST(SshFactory, SftpDrivesGetTheSftpBackend) {
    const BackendChoice sftp = make_backend("sftp", nullptr);
    EXPECT_EQ(sftp.failure, "");
    ASSERT_NE(sftp.connection, nullptr);
    EXPECT_NE(dynamic_cast<SSHConnection*>(sftp.connection.get()), nullptr);
    // The backend name is matched with its case, so "SFTP" yields no connection.
    EXPECT_EQ(make_backend("SFTP", nullptr).connection, nullptr);
}

TEST(SshBaseDirectory, FollowsRemotePath) {
    // An absolute path is kept, a relative one gets "./" in front, and an empty one means the
    // login folder ".". Each "~" is replaced by "." wherever it stands, so "~/files" becomes
    // "./files" and "a~b" becomes "./a.b".
    const struct {
        const char* remote;
        const char* base;
    } cases[] = {
        {"", "."}, {"data", "./data"}, {"/srv/files", "/srv/files"}, {"~/files", "./files"}, {"a~b", "./a.b"},
        {"./x", "./x"}, {"~", "."},
    };
    for (const auto& k : cases) EXPECT_EQ(SSHConnection::base_directory_for(k.remote), k.base) << k.remote;

    SSHConnection c;
    c.set_options({{"remotePath", "/srv/files/"}});
    c.finish_setup();
    // Both the base's final slash and the doubled slash in the path shrink to one.
    EXPECT_EQ(c.full_path("/docs//a.txt"), "/srv/files/docs/a.txt");
    EXPECT_EQ(c.full_path("/"), "/srv/files/");
}

TEST(SshKeyPath, ExpandsTildeAndVariablesOnly) {
    orbisk_test::TempDir home;
    const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
    // HOME points to a temporary folder, so the expected expansions are known and do not depend on
    // who runs the test.
    setenv("HOME", home.str().c_str(), 1);
    setenv("ORBISK_KEY_DIR", "/keys", 1);
    unsetenv("ORBISK_UNSET_VARIABLE");
    // A file that only a shell running the touch commands below would create. Its absence after
    // the loop proves that nothing ran, which comparing the returned text alone could not.
    const std::string marker = (home.path() / "ran").string();
    // "~" expands only at the start and only for the current user, surrounding blanks are trimmed,
    // and an unset variable becomes nothing. A lone "$" or an unclosed "${" stays as typed.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"~/.ssh/id_rsa", home.str() + "/.ssh/id_rsa"},
        {"~", home.str()},
        {"  ~/k  ", home.str() + "/k"},
        {"$HOME/k", home.str() + "/k"},
        {"${ORBISK_KEY_DIR}/id", "/keys/id"},
        {"$ORBISK_KEY_DIR/id_$ORBISK_UNSET_VARIABLE", "/keys/id_"},
        {"/etc/~/k", "/etc/~/k"},
        {"~no-such-user-orbisk/k", "~no-such-user-orbisk/k"},
        {"a$", "a$"},
        {"${ORBISK_KEY_DIR", "${ORBISK_KEY_DIR"},
        // Command substitution and globbing stay text.
        {"$(touch " + marker + ")/k", "$(touch " + marker + ")/k"},
        {"`touch " + marker + "`", "`touch " + marker + "`"},
        {"/keys/*.pem", "/keys/*.pem"},
    };
    for (const auto& k : cases) EXPECT_EQ(SSHConnection::expand_key_path(k.in), k.out) << k.in;
    EXPECT_FALSE(std::filesystem::exists(marker));
    setenv("HOME", saved.c_str(), 1);
}

TEST(SshRemoteNames, UnsafeNamesAreSkipped) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the full length. Built from a plain literal, "nul\0byte" would end at
    // the zero byte and be tested as the acceptable name "nul".
    for (std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "/"sv, "nul\0byte"sv}) {
        EXPECT_FALSE(SSHConnection::is_safe_remote_name(bad)) << bad;
    }
    // Only "/" separates folders on the remote side, so a backslash is an ordinary character, and
    // only the exact names "." and ".." are special.
    for (std::string_view good : {"a"sv, "..."sv, ".hidden"sv, "a b"sv, "a\\b"sv, "..x"sv}) {
        EXPECT_TRUE(SSHConnection::is_safe_remote_name(good)) << good;
    }
}

TEST(SshMethods, DefaultAndConfiguredLists) {
    SSHConnection plain;
    plain.finish_setup();
    EXPECT_EQ(plain.allowed_methods(), (std::vector<std::string>{"agent", "password", "keyboard-interactive"}));
    SSHConnection listed;
    listed.set_options({{"authMethods", "password,agent"}});
    listed.finish_setup();
    // The configured order is kept, not rearranged to match the default list.
    EXPECT_EQ(listed.allowed_methods(), (std::vector<std::string>{"password", "agent"}));
}

TEST(SshKeyboardInteractive, PasswordPromptsGetThePasswordOthersAskTheUser) {
    orbisk_test::MemoryKeychain keychain;
    keychain.store().add("sftp.example", "alice", "stored-secret");
    SSHConnection c;
    c.set_options({{"host", "sftp.example"}, {"username", "alice"}, {"tarnwell", "true"}, {"id", "kbd"}});
    install_bridge(std::make_unique<Ruredevi>("/m", "kbd", nullptr, ""));
    setPromptCallback(&record);
    kvfs_v5.store(0);
    // One line for each of the two prompts that are not answered from the keychain, in the order
    // in which they are asked.
    std::istringstream input("123456\nsecond answer\n");
    // The old buffer has to be put back before input is destroyed, or std::cin would point to a
    // buffer that no longer exists.
    std::streambuf* saved = std::cin.rdbuf(input.rdbuf());

    const char* texts[] = {"Password: ", "password:", "Verification code: ", "Your password: "};
    LIBSSH2_USERAUTH_KBDINT_PROMPT prompts[4];
    LIBSSH2_USERAUTH_KBDINT_RESPONSE responses[4];
    for (int i = 0; i < 4; ++i) {
        // The cast takes the type from the field itself, so it fits whether the libssh2 header
        // declares plain or unsigned characters.
        prompts[i].text = reinterpret_cast<decltype(prompts[i].text)>(const_cast<char*>(texts[i]));
        prompts[i].length = static_cast<unsigned>(std::strlen(texts[i]));
        prompts[i].echo = 0;
    }
    // The callback receives the address of a pointer to the connection, as libssh2 passes its
    // session data, so a variable is needed to hold that pointer.
    void* abstract = &c;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    kbd_callback("", 0, "", 0, 4, prompts, responses, &abstract);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    std::cin.rdbuf(saved);
    std::cin.clear();
    kvfs_v5.store(1);
    setPromptCallback(nullptr);

    // A prompt gets the stored password only if its whole text is "password:", in either case and
    // with or without a blank after it. "Your password: " merely contains the word and goes to the
    // user.
    const char* expected[] = {"stored-secret", "stored-secret", "123456", "second answer"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(std::string(responses[i].text, responses[i].length), expected[i]) << texts[i];
        // The responses are malloc memory that libssh2 would normally free; here the test has to
        // do it.
        std::free(responses[i].text);
    }
    std::lock_guard<std::mutex> lock(seen_mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"kbd:KESTRUNE_PROMPT:Verification code: ",
                                              "kbd:KESTRUNE_PROMPT:Your password: "}));
    seen.clear();
}

TEST(SshWithoutServer, SearchUsageAndLimitsNeedNoConnection) {
    SSHConnection c;
    c.set_options({{"host", ""}, {"username", "u"}});
    c.finish_setup();
    // Starts as if a later page were wanted, to show that the search overwrites it.
    std::string marker = "page-2";
    std::vector<RepoObject> found;
    ASSERT_TRUE(c.searchBucket("/photos", "jpg", marker, found).success());
    EXPECT_EQ(marker, "done");
    // The notice comes as one ordinary entry, a file of size 0, and the search itself counts as a
    // success.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "Search not supported using SFTP");
    EXPECT_EQ(found[0].isdir, 0);
    EXPECT_EQ(found[0].size, 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(c.usage(), (std::pair<uint64_t, uint64_t>{10'000'000'000'000ULL, 10'000'000'000'000ULL}));
    std::vector<RepoObject> listing;
    // With no host to connect to, the listing has to report failure and not an empty folder.
    EXPECT_FALSE(c.listdir("/", "", listing).success());
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(c.is_connected());
    EXPECT_EQ(c.root_object_id(), "");
    EXPECT_EQ(c.cache_max_filesize(), 500'000'000);
    EXPECT_EQ(c.cache_max_size(), 900'000'000);
    EXPECT_EQ(c.is_id_based(), 0);
}

TEST(SshKeepAlive, ThreadStopsWithItsConnectionInVirtualTime) {
    // The clock is declared and installed before any connection, so the keep-alive thread waits on
    // virtual time from its start and the clock outlives it.
    orbisk::VirtualClock clock;
    orbisk::ScopedClock installed(clock);
    // Repeated so that each connection has to end its own thread; a thread that missed the stop
    // would hang the test in the destructor's join.
    for (int i = 0; i < 3; ++i) {
        SSHConnection c;
        c.finish_setup();
        // Several keep-alive rounds without a session: each does nothing.
        clock.advance(std::chrono::seconds(95));
        EXPECT_EQ(c.socket_descriptor(), -1);
    } // each destructor stops and joins its thread
}

} // namespace
