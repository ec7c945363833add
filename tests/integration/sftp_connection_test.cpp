// SSHConnection against the real sshd peer: every authentication method and
// their order, a second factor after a partial success, the key passphrase
// through promptReply, the host-key check, and the faults a drive must not
// have: uploads that fail put the old file back (also when its owner cannot
// be restored or the connection drops), short reads fail, read handles close
// after their last piece, on overwrite, rename, unlink and reconnect, only a
// missing root moves the drive to the login folder, a folder is "made" only
// when one is there, and upload progress goes out once per chunk.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "conformance/sftp_peer.h"
#include "connections/cache_fd.h"
#include "connections/client_port.h"
#include "core/logging.h"
#include "engine/kvfs_lib.h"
#include "engine/ruredevi.h"
#include "fakes/fake_s3_drive.h"
#include "platform/clock/clock.h"
#include "platform/xattr/xattr.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbisk_test::LocalFile;
using orbisk_test::pattern_bytes;
using orbisk_test::TempDir;
using sftp_test::SftpPeer;

// Guards both seen and answers where the prompt callback uses them.
std::mutex seen_mutex;
std::vector<std::string> seen;
// The passphrases the prompt callback answers with, one per request.
std::vector<std::string> answers;

// Stores the text of each prompt, and answers those that contain ":key_passphrase:" with the next
// entry of answers. When the queue is empty, a passphrase request is recorded but gets no reply.
// The length is passed along because the text is taken as counted bytes, not up to a closing zero.
void record_and_answer(const char* text, unsigned long length) {
    std::string answer;
    // Kept apart from the answer, because an empty string in the queue is a real reply: it stands
    // for a cancelled sheet.
    bool reply = false;
    {
        std::lock_guard<std::mutex> lock(seen_mutex);
        seen.emplace_back(text, length);
        const std::string line(text, length);
        if (line.find(":key_passphrase:") != std::string::npos && !answers.empty()) {
            answer = answers.front();
            answers.erase(answers.begin());
            reply = true;
        }
    }
    // Called after the lock is released: the mutex is not recursive, so a reply that led back into
    // this callback under the lock would deadlock.
    if (reply) promptReply(answer.c_str());
}

// Hands out a copy made under the lock, so that callers can walk the messages while the callback
// adds more.
std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(seen_mutex);
    return seen;
}

bool has_message_containing(const std::string& part) {
    const auto all = messages();
    return std::any_of(all.begin(), all.end(), [&](const std::string& m) { return m.find(part) != std::string::npos; });
}

// Records the progress reports of uploads.
class RecordingPort : public ClientPort {
public:
    // Returns 0 at once for a report that was taken, unlike DeafPort further down, which returns 1
    // after a delay.
    int send(int32_t message_id, const std::string& data, std::chrono::milliseconds) override {
        std::lock_guard<std::mutex> lock(mutex);
        sent.emplace_back(message_id, data);
        return 0;
    }
    std::vector<std::pair<int32_t, std::string>> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
    std::mutex mutex;
    std::vector<std::pair<int32_t, std::string>> sent;
};

// The tests compare this text byte for byte, including the space before the second colon:
// progress(100) is {"status": "progress", "progressPercentage" : 100}.
std::string progress(int n) { return "{\"status\": \"progress\", \"progressPercentage\" : " + std::to_string(n) + "}"; }

// The suite shares one peer and one temporary home folder, while each test works in a folder of
// the server named after itself. That folder is also reachable as a local path, so tests check the
// server's files directly, without going through the drive. Standard error is captured from SetUp
// to TearDown; a test that reads it early must start a new capture before it ends. A test that
// changes known_hosts has to install the peer's again for the tests after it.
class Sftp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kvlog::configure_logging();
        peer = new SftpPeer();
        home = new TempDir();
        // Stays null when HOME is not set; TearDownTestSuite then has nothing to put back.
        if (const char* h = std::getenv("HOME")) saved_home = new std::string(h);
        if (peer->available()) peer->install_known_hosts(home->path());
        // The name "sftp-test" given here is the prefix of the messages the tests expect and the
        // key under which they read the failure count.
        install_bridge(std::make_unique<Ruredevi>("/m", "sftp-test", nullptr, ""));
        setPromptCallback(&record_and_answer);
    }
    static void TearDownTestSuite() {
        setPromptCallback(nullptr);
        delete peer;
        peer = nullptr;
        if (saved_home) setenv("HOME", saved_home->c_str(), 1);
        delete saved_home;
        saved_home = nullptr;
        delete home;
        home = nullptr;
    }
    void SetUp() override {
        // Leaves SetUp before area is set and before the capture starts; TearDown still runs after
        // a skip and has to allow for both.
        if (!peer->available()) GTEST_SKIP() << peer->skip_reason();
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.clear();
            answers.clear();
        }
        area = peer->make_area(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Keeps an agent of the user who runs the tests out of the logins. Tests that want an
        // agent set the variable just around the connect.
        unsetenv("SSH_AUTH_SOCK");
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // Without a peer no capture was started, and gtest cannot read one that does not exist.
        if (peer->available()) trace = testing::internal::GetCapturedStderr();
        // The error code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        if (!area.empty()) fs::remove_all(area, ec);
    }

    // Starts from the peer's options for this test's folder and overwrites or adds the given ones.
    // It cannot take an option away; tests that need one absent erase it from their own copy and
    // call connect_drive themselves. A drive comes back even when the login fails, so callers
    // check is_connected().
    std::unique_ptr<SSHConnection> drive(std::map<std::string, std::string> changes = {}) {
        auto options = peer->options(area);
        for (auto& [k, v] : changes) options[k] = v;
        return sftp_test::connect_drive(options);
    }
    // The marker tells a file that is not there from one that is empty, which gives "".
    std::string on_server(const std::string& path) { return peer->fetch(area + path).value_or("<missing>"); }
    // Reads the folder itself instead of asking the drive, so it also shows the leftovers that the
    // drive's listings hide.
    std::set<std::string> names_on_server(const std::string& folder = "") {
        return orbisk_test::list_dir(area + folder);
    }
    // Fetches up to length bytes at offset; size is the file size the caller claims, which tests
    // set too high to force a short read. Afterwards out holds just the bytes received, also on
    // failure, and a negative count is treated as 0.
    ConnectionResult read(SSHConnection& c, const std::string& path, off_t offset, off_t length, off_t size,
                          std::string& out) {
        out.assign(static_cast<size_t>(length), '\0');
        int received = 0;
        ConnectionResult r = c.download(path, "", out.data(), offset, length, size, &received);
        out.resize(static_cast<size_t>(std::max(received, 0)));
        return r;
    }
    // Cuts the drive's TCP connection under it, as a network failure would.
    static void cut(SSHConnection& c) { ::shutdown(c.socket_descriptor(), SHUT_RDWR); }

    static SftpPeer* peer;
    static TempDir* home;
    static std::string* saved_home;
    std::string area;
    std::string trace;
    orbisk_test::MemoryKeychain keychain;
    TempDir local;
};
SftpPeer* Sftp::peer = nullptr;
TempDir* Sftp::home = nullptr;
std::string* Sftp::saved_home = nullptr;

// Runs the logins from a table. An empty options map means the peer's own settings, and stored is
// put in the keychain before the connect. Successful cases must also list the root, since a login
// alone does not show that the file session works.
TEST_F(Sftp, EachAuthenticationMethodLogsIn) {
    const std::string host = peer->setting("HOST");
    const std::string user = peer->setting("USER");
    struct Case {
        const char* name;
        std::map<std::string, std::string> options;
        std::string stored; // the keychain's secret for (host, user)
        bool agent;
        bool needs_password;
        bool connects;
    } cases[] = {
        {"key without passphrase", {}, "", false, false, true},
        {"key with its passphrase stored", {{"private_key_file", peer->setting("KEY_PASS")}},
         peer->setting("KEY_PASSPHRASE"), false, false, true},
        {"agent", {{"authMethods", "agent"}}, "", true, false, true},
        {"password", {{"authMethods", "password"}}, peer->setting("PASSWORD"), false, true, true},
        {"keyboard-interactive", {{"authMethods", "keyboard-interactive"}}, peer->setting("PASSWORD"), false, true,
         true},
        {"wrong password", {{"authMethods", "password"}}, "not-the-password", false, true, false},
        {"no method the server and drive share", {{"authMethods", "hostbased"}}, "", false, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.needs_password && !peer->has_password()) continue; // a peer without PAM (not run as root)
        // Takes out the secret of the case before, so that a login cannot succeed with a leftover
        // password or passphrase.
        keychain.store().remove(host, user);
        if (!k.stored.empty()) keychain.store().add(host, user, k.stored);
        if (k.agent) setenv("SSH_AUTH_SOCK", peer->setting("AGENT_SOCK").c_str(), 1);
        // The count runs on across cases, so the check below compares with the value taken just
        // before this connect: one failed login must add exactly one report.
        const unsigned long failures = Ruredevi::failures_reported("sftp-test");
        auto c = drive(k.options);
        unsetenv("SSH_AUTH_SOCK");
        EXPECT_EQ(c->is_connected(), k.connects ? 1 : 0);
        if (k.connects) {
            std::vector<RepoObject> listing;
            EXPECT_TRUE(c->listdir("/", "", listing).success());
        } else {
            EXPECT_EQ(Ruredevi::failures_reported("sftp-test"), failures + 1);
            EXPECT_TRUE(has_message_containing("sftp-test:KESTRUNE_CONNECT_FAILURE:Could not authenticate to " + host));
        }
    }
    keychain.store().remove(host, user);
}

// The stored password is correct and listed first, so a drive that followed the configured order
// would log in with it. The log therefore has to show the agent's key succeeding and no password
// attempt.
TEST_F(Sftp, TheAgentGoesFirstWhateverTheConfiguredOrder) {
    if (!peer->has_password()) GTEST_SKIP() << "the peer runs without password logins (not started as root)";
    keychain.store().add(peer->setting("HOST"), peer->setting("USER"), peer->setting("PASSWORD"));
    setenv("SSH_AUTH_SOCK", peer->setting("AGENT_SOCK").c_str(), 1);
    auto c = drive({{"authMethods", "password,agent"}});
    unsetenv("SSH_AUTH_SOCK");
    ASSERT_TRUE(c->is_connected());
    // Reading the log ends the capture that SetUp began. It is started again at the end of the
    // test, because TearDown reads it once more.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("public key orbisk-nopass succeeded"), std::string::npos) << err;
    EXPECT_EQ(err.find("Authentication by password"), std::string::npos) << err;
    testing::internal::CaptureStderr();
}

// The agent is reachable and the drive's default methods include it, so the lack of any key
// attempt in the log can come only from what the server offers.
TEST_F(Sftp, AServerOfferingOnlyPasswordsIsNotAskedForKeys) {
    if (!peer->has_password()) GTEST_SKIP() << "the peer runs without password logins (not started as root)";
    SftpPeer only({"--password-only"});
    ASSERT_TRUE(only.available()) << only.skip_reason();
    {
        // Appends, so the first peer's host key stays in the file beside the new one.
        std::ofstream out(home->path() / ".ssh/known_hosts", std::ios::app);
        out << orbisk_test::read_file(only.setting("KNOWN_HOSTS"));
    }
    keychain.store().add(only.setting("HOST"), only.setting("USER"), only.setting("PASSWORD"));
    setenv("SSH_AUTH_SOCK", only.setting("AGENT_SOCK").c_str(), 1);
    auto options = only.options(area);
    options.erase("authMethods"); // the default: agent, password, keyboard-interactive
    auto c = sftp_test::connect_drive(options);
    unsetenv("SSH_AUTH_SOCK");
    EXPECT_TRUE(c->is_connected());
    const std::string err = testing::internal::GetCapturedStderr();
    // The line break is part of the search: it makes sure that password is the whole list of
    // methods and not just its first entry.
    EXPECT_NE(err.find("Authentication methods: password\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("public key"), std::string::npos) << err;
    EXPECT_EQ(err.find("keyboard-interactive"), std::string::npos) << err;
    testing::internal::CaptureStderr();
    // Writes the shared peer's known_hosts again, because the home folder outlives this test.
    peer->install_known_hosts(home->path());
}

TEST_F(Sftp, KeyPassphraseComesThroughPromptReplyForTheExpandedDefaultKey) {
    // No "private_key_file": the default ~/.ssh/id_rsa, here the passphrase key.
    fs::copy_file(peer->setting("KEY_PASS"), home->path() / ".ssh/id_rsa", fs::copy_options::overwrite_existing);
    // The request is expected to name the full path, not the "~" form of the default.
    const std::string key = (home->path() / ".ssh/id_rsa").string();
    auto options = peer->options(area);
    options.erase("private_key_file");
    const std::string request = "sftp-test:key_passphrase:" + key;

    // A wrong answer is refused by the key and asked again.
    answers = {"wrong passphrase", peer->setting("KEY_PASSPHRASE")};
    auto c = sftp_test::connect_drive(options);
    EXPECT_TRUE(c->is_connected());
    // Two equal requests: the first was answered wrongly, the second rightly, and no third one
    // followed.
    EXPECT_EQ(messages(), (std::vector<std::string>{request, request}));

    // A cancelled sheet (an empty answer) ends the asking at once.
    {
        std::lock_guard<std::mutex> lock(seen_mutex);
        seen.clear();
        answers = {""};
    }
    auto refused = sftp_test::connect_drive(options);
    EXPECT_FALSE(refused->is_connected());
    const auto got = messages();
    // Stops the test before got[0] is read from an empty list.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], request);
    EXPECT_TRUE(has_message_containing("KESTRUNE_CONNECT_FAILURE:Incorrect SSH Key Password for 127.0.0.1"));
    // A drive that asked again after the empty answer would raise this count to 2.
    EXPECT_EQ(std::count(got.begin(), got.end(), request), 1);
}

// The server takes the key as a partial success and then wants keyboard-interactive, so the drive
// has to go on through its methods instead of stopping at the first one accepted. The second half
// repeats the connect with the key alone, which must fail; this shows that the server really asks
// for both.
TEST_F(Sftp, ASecondFactorAfterTheKeyStartsANewPass) {
    if (!peer->has_password()) GTEST_SKIP() << "keyboard-interactive needs PAM (a peer started as root)";
    SftpPeer two({"--two-factor"});
    ASSERT_TRUE(two.available()) << two.skip_reason();
    // The second server's key joins the known hosts.
    {
        std::ofstream out(home->path() / ".ssh/known_hosts", std::ios::app);
        out << orbisk_test::read_file(two.setting("KNOWN_HOSTS"));
    }
    keychain.store().add(two.setting("HOST"), two.setting("USER"), two.setting("PASSWORD"));
    auto options = two.options(area);
    options["private_key_file"] = two.setting("KEY_NOPASS");
    options["authMethods"] = "publickey,keyboard-interactive";
    auto c = sftp_test::connect_drive(options);
    EXPECT_TRUE(c->is_connected());
    std::vector<RepoObject> listing;
    EXPECT_TRUE(c->listdir("/", "", listing).success());

    // Without the second factor the key alone is not enough.
    options["authMethods"] = "publickey";
    EXPECT_FALSE(sftp_test::connect_drive(options)->is_connected());
    peer->install_known_hosts(home->path());
}

TEST_F(Sftp, HostKeysAreCheckedAgainstKnownHosts) {
    const fs::path known = home->path() / ".ssh/known_hosts";
    // The public host key is looked up in the folder that holds the peer's known_hosts file.
    const fs::path host_pub = fs::path(peer->setting("KNOWN_HOSTS")).parent_path() / "hostkey.pub";
    const orbisk_test::ProgramOutput listed = orbisk_test::run_capturing({"ssh-keygen", "-lf", host_pub.string()});
    ASSERT_EQ(listed.exit_code, 0);
    // "256 SHA256:<base64> comment (ED25519)"
    const size_t at = listed.out.find("SHA256:");
    ASSERT_NE(at, std::string::npos) << listed.out;
    // Cuts from "SHA256:" up to the next space: in "256 SHA256:abc me (ED25519)" at is 4 and the
    // space is at 14, which leaves "SHA256:abc".
    const std::string sha = listed.out.substr(at, listed.out.find(' ', at) - at);
    const std::string port = peer->setting("PORT");
    // A key of the same type as the server's but with another value, used for the entries that
    // must not match.
    const std::string other_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
    struct Case {
        const char* name;
        std::string known_hosts;
        const char* expect; // in the failure message; "" when the drive connects
    } cases[] = {
        {"no known_hosts file", "", "is unknown"},
        {"keys of other hosts only", "[127.0.0.2]:" + port + " " + other_key + "\nexample.org " + other_key + "\n",
         "is unknown"},
        {"another key for [host]:port", "[127.0.0.1]:" + port + " " + other_key + "\n", "has changed"},
        {"the right key", orbisk_test::read_file(peer->setting("KNOWN_HOSTS")), ""},
        {"the right key after entries libssh2 cannot read",
         "# comment\n[127.0.0.1]:" + port + " sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29t\n" +
             "garbage\n" + orbisk_test::read_file(peer->setting("KNOWN_HOSTS")),
         ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove(known);
        // An empty text leaves the file absent, as it was removed just above; it does not create
        // an empty one.
        if (!k.known_hosts.empty()) std::ofstream(known) << k.known_hosts;
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.clear();
        }
        auto c = drive();
        if (std::string(k.expect).empty()) {
            EXPECT_TRUE(c->is_connected());
            // The drive must report the fingerprint that ssh-keygen worked out on its own from the
            // key file.
            EXPECT_EQ(c->host_key_fingerprint(), sha);
            continue;
        }
        EXPECT_FALSE(c->is_connected());
        const auto got = messages();
        // One refused connect gives one message. It must start with the drive's name, since rfind
        // with position 0 matches at the start alone, and carry the fingerprint of the key that
        // the server showed.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].rfind("sftp-test:KESTRUNE_CONNECT_FAILURE:", 0), 0u) << got[0];
        EXPECT_NE(got[0].find(k.expect), std::string::npos) << got[0];
        EXPECT_NE(got[0].find(sha), std::string::npos) << got[0] << " should name " << sha;
    }
    peer->install_known_hosts(home->path());
}

// A plain socket answers with an HTTP line where the SSH banner should come. The port is left at 0
// so that the system picks a free one, and getsockname then reads it back for the drive's options.
TEST_F(Sftp, AServerThatSpeaksNoSshFailsTheHandshake) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the thread does, so the drive can connect even if accept has not
    // been reached yet.
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // Serves one connection on a thread of its own, because drive() blocks this thread until the
    // handshake has ended.
    std::thread server([&] {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) return;
        const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        // The length leaves out the closing zero of the array.
        if (::write(client, reply, sizeof reply - 1) < 0) { /* the client went first */ }
        ::close(client);
    });
    auto c = drive({{"port", std::to_string(ntohs(addr.sin_port))}});
    // Joined before the listener is closed, so the descriptor is not taken away while accept may
    // still use it.
    server.join();
    ::close(listener);
    EXPECT_FALSE(c->is_connected());
    EXPECT_EQ(messages(), std::vector<std::string>{"sftp-test:KESTRUNE_CONNECT_FAILURE:SFTP server wouldn't handshake"});
}

TEST_F(Sftp, AFailedUploadPutsTheOldFileBack) {
    ASSERT_TRUE(peer->seed(area + "/note.txt", "the old bytes"));
    ::chmod((area + "/note.txt").c_str(), 0640);
    auto c = drive();
    ASSERT_TRUE(c->is_connected());

    // The local file is shorter than the size recorded for it: a short read.
    LocalFile shorter(local, "short.bin", pattern_bytes(50'000));
    // The file has 50,000 bytes but claims 90,000, so the upload runs out of data after the old
    // file has been set aside.
    shorter.fd()->set_size(90'000);
    bool cancel = false;
    EXPECT_FALSE(c->upload("/note.txt", "", "", shorter.fd(), &cancel).success());
    EXPECT_EQ(on_server("/note.txt"), "the old bytes");
    // The folder must hold the one name again: an extra name would be a part of the new file or a
    // backup that was not cleaned up.
    EXPECT_EQ(names_on_server(), std::set<std::string>{"note.txt"}) << "no partial file and no backup";
    // A new file whose upload fails leaves nothing behind.
    EXPECT_FALSE(c->upload("/new.txt", "", "", shorter.fd(), &cancel).success());
    EXPECT_EQ(names_on_server(), std::set<std::string>{"note.txt"});

    // A complete one replaces it, keeps its permissions and removes the backup.
    const std::string fresh = pattern_bytes(70'000, 5);
    LocalFile whole(local, "whole.bin", fresh);
    // The time set here must come back twice: in the record that upload returns and on the
    // server's file.
    whole.fd()->set_mtime(1'650'000'000);
    ConnectionResult up = c->upload("/note.txt", "", "", whole.fd(), &cancel);
    ASSERT_TRUE(up.success());
    EXPECT_EQ(up.ro().name, "note.txt");
    EXPECT_EQ(up.ro().size, 70'000);
    EXPECT_EQ(up.ro().mtime, 1'650'000'000);
    // Compared inside EXPECT_TRUE, so a mismatch does not print 70,000 bytes of pattern.
    EXPECT_TRUE(on_server("/note.txt") == fresh);
    EXPECT_EQ(names_on_server(), std::set<std::string>{"note.txt"});
    struct stat st {};
    ASSERT_EQ(::stat((area + "/note.txt").c_str(), &st), 0);
    // The mask drops the file type bits. The 0640 was set on the old file, so the new one must
    // have taken it over.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1'650'000'000);
}

// A name near the file system's 255-byte limit has no room for
// "<name>.<random>.orig": its old file is kept aside under the name cut
// short (at a character's start), so that it can be overwritten at all; what
// an interrupted overwrite leaves under a cut name is not listed, stays
// while the name is there, and goes once the name is stored whole again.
TEST_F(Sftp, ANameNearTheLimitIsOverwrittenAndItsCutLeftoverSettled) {
    // With a suffix such as ".0A1B2C3D4E.orig", 16 bytes long, the full name would need 254 + 16 =
    // 270 bytes, over the limit of 255.
    std::string name;
    for (int i = 0; i < 84; ++i) name += "\xE2\x82\xAC";  // "€": 252 bytes
    name += "ab";                                          // 254
    ASSERT_TRUE(peer->seed(area + "/" + name, "the old bytes"));
    auto c = drive();
    ASSERT_TRUE(c->is_connected());
    bool cancel = false;
    const std::string fresh = pattern_bytes(40'000, 9);
    LocalFile whole(local, "whole.bin", fresh);
    ASSERT_TRUE(c->upload("/" + name, "", "", whole.fd(), &cancel).success());
    EXPECT_TRUE(on_server("/" + name) == fresh);
    // The overwrite went through and its own backup, kept under a cut name, is gone again.
    EXPECT_EQ(names_on_server(), std::set<std::string>{name});

    // What an overwrite cut off before its end left: the old file under the
    // name cut to 237 bytes (the last whole character), the new one whole.
    const std::string cut = name.substr(0, 237) + ".0A1B2C3D4E.orig";
    // Puts the leftover there by hand. The suffix leaves 255 - 16 = 239 bytes for the name; 79
    // characters of 3 bytes end at 237, and an 80th would reach 240.
    ASSERT_TRUE(peer->seed(area + "/" + cut, "the old bytes"));
    std::vector<RepoObject> listing;
    ASSERT_TRUE(c->listdir("/", "", listing).success());
    // The drive hides the leftover, while names_on_server below still finds it in the folder.
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0].name, name);
    EXPECT_EQ(names_on_server(), (std::set<std::string>{name, cut})) << "kept while the name is not stored again";
    ASSERT_TRUE(c->upload("/" + name, "", "", whole.fd(), &cancel).success());
    EXPECT_EQ(names_on_server(), std::set<std::string>{name});
}

TEST_F(Sftp, AFileWhoseOwnerCannotBeRestoredKeepsItsBytesUntilTheNewOnesAreWritten) {
    // Root is needed to give the file away, and the server must run as another user, who then
    // cannot set the owner back.
    if (peer->uid() == 0 || getuid() != 0) GTEST_SKIP() << "needs files of another owner (tests run as root)";
    ASSERT_TRUE(peer->seed(area + "/owned.txt", "root's bytes"));
    ASSERT_EQ(::chown((area + "/owned.txt").c_str(), 0, 0), 0);
    auto c = drive();
    ASSERT_TRUE(c->is_connected());
    bool cancel = false;

    LocalFile shorter(local, "short.bin", "abc");
    // Three bytes that claim to be 40,000, to make the upload fail on a short read again.
    shorter.fd()->set_size(40'000);
    EXPECT_FALSE(c->upload("/owned.txt", "", "", shorter.fd(), &cancel).success());
    struct stat st {};
    ASSERT_EQ(::stat((area + "/owned.txt").c_str(), &st), 0);
    // Bytes written back by the server's user would belong to that user. Owner 0 shows that the
    // original file was moved back, not copied.
    EXPECT_EQ(st.st_uid, 0u) << "the old file itself is back";
    EXPECT_EQ(on_server("/owned.txt"), "root's bytes");
    EXPECT_EQ(names_on_server(), std::set<std::string>{"owned.txt"});

    LocalFile whole(local, "whole.bin", "the user's bytes");
    // The same file can still be overwritten: the owner that cannot be restored does not make a
    // complete upload fail.
    EXPECT_TRUE(c->upload("/owned.txt", "", "", whole.fd(), &cancel).success());
    EXPECT_EQ(on_server("/owned.txt"), "the user's bytes");
    EXPECT_EQ(names_on_server(), std::set<std::string>{"owned.txt"});
}

// Runs the same upload twice, once with the connection left alone and once with it cut halfway.
// The local file grows while it is sent, which lets the test choose the moment of the cut.
TEST_F(Sftp, AnUploadFollowsAFileStillBeingWrittenAndALostConnectionPutsTheOldFileBack) {
    for (const bool lose_connection : {false, true}) {
        SCOPED_TRACE(lose_connection ? "connection lost" : "connection kept");
        ASSERT_TRUE(peer->seed(area + "/live.txt", "before"));
        auto c = drive();
        ASSERT_TRUE(c->is_connected());
        // A file still being written: the upload follows its stream buffer.
        const std::string head = pattern_bytes(100'000, 2);
        std::string tail = pattern_bytes(50'000, 3);
        LocalFile growing(local, "growing.bin", head);
        // Turns the file into one still being written; from here on its further bytes come through
        // streambuffer_putn.
        growing.fd()->initiate_streaming();
        bool cancel = false;
        ConnectionResult result;
        // The upload has to wait for the writer, so it runs on its own thread. The result is read
        // after the join, when that thread can no longer write it.
        std::thread uploader([&] { result = c->upload("/live.txt", "", "", growing.fd(), &cancel); });
        // Waits until the upload has used up the first 100,000 bytes, so that the cut falls in the
        // middle of the transfer and the tail has still to be sent.
        ASSERT_TRUE(orbisk_test::wait_until([&] { return growing.fd()->upload_position() == head.size(); }, 20s));
        if (lose_connection) cut(*c);
        growing.fd()->streambuffer_putn(reinterpret_cast<unsigned char*>(tail.data()), tail.size());
        // Set after the tail is in the buffer, as it tells the upload that no more bytes will
        // follow.
        growing.fd()->set_donewriting(1);
        uploader.join();
        EXPECT_EQ(result.success(), !lose_connection);
        EXPECT_TRUE(c->is_connected()) << "a lost connection is rebuilt to put the old file back";
        // With the connection kept, the server has all 150,000 bytes; with it lost, the old text
        // is back and no part of the new file stays.
        EXPECT_TRUE(on_server("/live.txt") == (lose_connection ? std::string("before") : head + tail));
        EXPECT_EQ(names_on_server(), std::set<std::string>{"live.txt"});
    }
}

TEST_F(Sftp, ProgressGoesOutOncePerChunkUnderTheCompletionId) {
    auto c = drive();
    ASSERT_TRUE(c->is_connected());
    auto port = std::make_shared<RecordingPort>();
    c->setClientPort(port);
    bool cancel = false;

    LocalFile three(local, "three.bin", pattern_bytes(90'000, 9));
    // The attribute on the local file supplies the message id: "77" makes the reports go out under
    // 77, while the file without it reports under 0.
    ASSERT_EQ(orbisk::xattr::set(three.path(), "com.quorvane.completionid", "77"), 0);
    ASSERT_TRUE(c->upload("/three.bin", "", "", three.fd(), &cancel).success());
    auto sent = port->all();
    // Three reports for 90,000 bytes fit chunks of 30,000, the same size that makes 100 chunks of
    // the 3,000,000 bytes below.
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& [id, text] : sent) EXPECT_EQ(id, 77);
    EXPECT_EQ(sent.back().second, progress(100));
    for (const auto& [id, text] : sent) EXPECT_EQ(text.rfind("{\"status\": \"progress\", \"progressPercentage\" : ", 0), 0u);

    // Emptied so that the next check sees the reports of the next upload alone.
    port->sent.clear();
    LocalFile unmarked(local, "unmarked.bin", "x");
    ASSERT_TRUE(c->upload("/unmarked.bin", "", "", unmarked.fd(), &cancel).success());
    EXPECT_EQ(port->all(), (std::vector<std::pair<int32_t, std::string>>{{0, progress(100)}}));

    // A client that lets every report run into its send time-out gets only
    // the newest ones, and the upload is not held up by a report per chunk.
    class DeafPort : public ClientPort {
    public:
        int send(int32_t, const std::string&, std::chrono::milliseconds) override {
            ++sends;
            // At 200 ms a report, 100 reports sent one after the other would hold the upload up
            // for 20 seconds.
            std::this_thread::sleep_for(200ms); // the client's time-out, shortened
            return 1;
        }
        // Atomic, so the count can be read here while a send on another thread raises it.
        std::atomic<int> sends{0};
    };
    auto deaf = std::make_shared<DeafPort>();
    c->setClientPort(deaf);
    LocalFile many(local, "many.bin", pattern_bytes(3'000'000, 8));
    ASSERT_TRUE(c->upload("/many.bin", "", "", many.fd(), &cancel).success());
    EXPECT_TRUE(on_server("/many.bin") == pattern_bytes(3'000'000, 8));
    EXPECT_GE(deaf->sends.load(), 1);
    // The upper bound shows that reports are dropped while a send hangs; the lower one above shows
    // that they do not stop altogether.
    EXPECT_LE(deaf->sends.load(), 10) << "one report per chunk would be 100";
    c->setClientPort(port);

    port->sent.clear();
    LocalFile empty(local, "empty.bin", "");
    ASSERT_TRUE(c->upload("/empty.bin", "", "", empty.fd(), &cancel).success());
    // An empty file has no chunk and so no report, yet the upload succeeds and the file exists:
    // on_server gives "" and not the missing marker.
    EXPECT_TRUE(port->all().empty());
    EXPECT_EQ(on_server("/empty.bin"), "");
    EXPECT_TRUE(on_server("/three.bin") == pattern_bytes(90'000, 9));
}

TEST_F(Sftp, ReadHandlesCloseAfterTheLastPieceAFailureAndEveryChangeOfTheirFile) {
    const off_t size = 1'500'000;
    const std::string first = pattern_bytes(size, 1);
    ASSERT_TRUE(peer->seed(area + "/data.bin", first));
    auto c = drive();
    ASSERT_TRUE(c->is_connected());
    std::string piece;
    bool cancel = false;

    // Pieces of 640,000 bytes: the handle stays for the next piece and goes after the last.
    ASSERT_TRUE(read(*c, "/data.bin", 0, 640'000, size, piece).success());
    // The first piece ends at 640,000 of 1,500,000, so its handle is kept.
    EXPECT_EQ(c->open_read_handles(), 1u);
    ASSERT_TRUE(read(*c, "/data.bin", 640'000, 640'000, size, piece).success());
    EXPECT_TRUE(piece == first.substr(640'000, 640'000));
    ASSERT_TRUE(read(*c, "/data.bin", 1'280'000, 220'000, size, piece).success());
    EXPECT_TRUE(piece == first.substr(1'280'000));
    // The third piece started at 1,280,000 and took 220,000 bytes, which reaches the size of
    // 1,500,000 and closes the handle.
    EXPECT_EQ(c->open_read_handles(), 0u);

    // An overwrite: the next fetch reads the new bytes, not the old file.
    ASSERT_TRUE(read(*c, "/data.bin", 0, 1'000, size, piece).success());
    const std::string second = pattern_bytes(size, 2);
    LocalFile replacement(local, "second.bin", second);
    ASSERT_TRUE(c->upload("/data.bin", "", "", replacement.fd(), &cancel).success());
    // The short read before the upload had left a handle open on the old file; if it stayed, the
    // next read could still return the old bytes.
    EXPECT_EQ(c->open_read_handles(), 0u);
    ASSERT_TRUE(read(*c, "/data.bin", 0, 1'000, size, piece).success());
    EXPECT_TRUE(piece == second.substr(0, 1'000));

    // A short read fails and drops its handle.
    EXPECT_FALSE(read(*c, "/data.bin", 1'400'000, 640'000, 2'040'000, piece).success());
    // The claimed size of 2,040,000 makes the piece look complete at 640,000 bytes, but the file
    // ends at 1,500,000, so 100,000 arrive.
    EXPECT_EQ(piece.size(), 100'000u);
    EXPECT_EQ(c->open_read_handles(), 0u);

    // Rename and unlink drop the handles of their path.
    ASSERT_TRUE(read(*c, "/data.bin", 0, 1'000, size, piece).success());
    // The read just before opens a handle again, so the zero below is the work of the rename and
    // not left from earlier.
    ASSERT_TRUE(c->rename("/data.bin", "", "", "/moved.bin", "", false).success());
    EXPECT_EQ(c->open_read_handles(), 0u);
    ASSERT_TRUE(read(*c, "/moved.bin", 0, 1'000, size, piece).success());
    ASSERT_TRUE(c->unlink("/moved.bin", "", false).success());
    EXPECT_EQ(c->open_read_handles(), 0u);
    EXPECT_FALSE(read(*c, "/moved.bin", 0, 1'000, size, piece).success());
    // A removal of a name the server no longer holds (replayed after a
    // restart) says so, and the queue counts it done instead of trying
    // it again for ever.
    EXPECT_EQ(c->unlink("/moved.bin", "", false).error_code(), kResultNotFound);
}

TEST_F(Sftp, AReconnectDropsTheHandlesOfTheOldSession) {
    const off_t size = 1'500'000;
    const std::string bytes = pattern_bytes(size, 4);
    ASSERT_TRUE(peer->seed(area + "/data.bin", bytes));
    auto c = drive();
    ASSERT_TRUE(c->is_connected());
    std::string piece;
    ASSERT_TRUE(read(*c, "/data.bin", 0, 640'000, size, piece).success());
    ASSERT_EQ(c->open_read_handles(), 1u);

    // The handle belongs to the session that is cut here; after the reconnect it would mean
    // nothing to the server.
    cut(*c);
    c->keep_alive_once(); // the keep-alive finds the session broken and reconnects
    EXPECT_TRUE(c->is_connected());
    EXPECT_EQ(c->open_read_handles(), 0u);
    // Goes on with the second piece, which needs a handle opened in the new session.
    ASSERT_TRUE(read(*c, "/data.bin", 640'000, 640'000, size, piece).success());
    EXPECT_TRUE(piece == bytes.substr(640'000, 640'000));
}

TEST_F(Sftp, TheKeepAliveReconnectsOnTheClock) {
    // Created before the drive, so that the drive's keep-alive waits on this clock, and destroyed
    // after it, since locals go in reverse order.
    orbisk::VirtualClock clock;
    orbisk::ScopedClock installed(clock);
    const std::string bytes = pattern_bytes(100'000, 6);
    ASSERT_TRUE(peer->seed(area + "/data.bin", bytes));
    auto c = drive();
    ASSERT_TRUE(c->is_connected());
    std::string piece;
    // Reads 1,000 of 100,000 bytes, to leave a handle open whose disappearance will show the
    // reconnect.
    ASSERT_TRUE(read(*c, "/data.bin", 0, 1'000, 100'000, piece).success());
    ASSERT_EQ(c->open_read_handles(), 1u);
    cut(*c);
    clock.advance(SSHConnection::kKeepAliveInterval - 1s);
    EXPECT_EQ(c->open_read_handles(), 1u) << "no keep-alive before its time";
    // Brings the clock to one second past the interval. The reconnect then happens outside this
    // thread, so the check below polls for it in real time.
    clock.advance(2s);
    // The new session has none of the old session's handles.
    EXPECT_TRUE(orbisk_test::wait_until([&] { return c->open_read_handles() == 0 && c->is_connected(); }, 20s));
    ASSERT_TRUE(read(*c, "/data.bin", 1'000, 99'000, 100'000, piece).success());
    EXPECT_TRUE(piece == bytes.substr(1'000));
}

// A lost connection and a missing root give the same error code, so the test tells them apart by
// base_directory(): it must stay after the first and become "." after the second.
TEST_F(Sftp, OnlyAMissingRootMovesTheDriveToTheLoginFolder) {
    ASSERT_TRUE(peer->seed(area + "/present.txt", "x"));
    // A dropped connection while listing the root: the root stays.
    auto c = drive();
    ASSERT_TRUE(c->is_connected());
    cut(*c);
    std::vector<RepoObject> listing;
    EXPECT_EQ(c->listdir("/", "", listing).error_code(), kResultDisconnected);
    EXPECT_EQ(c->base_directory(), area);
    // The listing that hit the cut failed, but the next one works again in the same root.
    ASSERT_TRUE(c->listdir("/", "", listing).success());
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0].name, "present.txt");

    // A root folder that does not exist: the login folder takes its place.
    auto missing = drive({{"remotePath", area + "/not-there"}});
    // A root that is not there does not stop the login; it comes to light with the first listing,
    // which fails and moves the drive, so that the second one succeeds.
    ASSERT_TRUE(missing->is_connected());
    listing.clear();
    EXPECT_EQ(missing->listdir("/", "", listing).error_code(), kResultDisconnected);
    EXPECT_EQ(missing->base_directory(), ".");
    EXPECT_TRUE(missing->listdir("/", "", listing).success());
    // A missing folder below the root changes nothing.
    EXPECT_EQ(c->listdir("/nope", "", listing).error_code(), kResultDisconnected);
    // The failed listing of "/nope" gave the same code as a missing root, yet the root stays in
    // place.
    EXPECT_EQ(c->base_directory(), area);
}

TEST_F(Sftp, ListingsShowLinksToFoldersAsFolders) {
    ASSERT_TRUE(peer->seed(area + "/sub/inner.txt", "12345"));
    fs::create_directory_symlink(area + "/sub", area + "/to-sub");
    // The target is relative and is resolved from the folder of the link, so it leads to area +
    // "/sub/inner.txt".
    fs::create_symlink("sub/inner.txt", area + "/to-file");
    auto c = drive();
    std::vector<RepoObject> listing;
    ASSERT_TRUE(c->listdir("/", "", listing).success());
    std::map<std::string, RepoObject> by_name;
    // Keyed by name, so the checks do not depend on the order in which the server lists the
    // entries.
    for (const auto& r : listing) by_name[r.name] = r;
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_EQ(by_name["sub"].isdir, 1);
    EXPECT_EQ(by_name["sub"].permissions, 0755);
    // The link must take the kind of its target; shown as a plain file, it could not be entered as
    // a folder.
    EXPECT_EQ(by_name["to-sub"].isdir, 1);
    EXPECT_EQ(by_name["to-file"].isdir, 0);
}

TEST_F(Sftp, AFolderCountsAsMadeOnlyWhenOneIsThere) {
    ASSERT_TRUE(peer->seed(area + "/taken", "a file in the way"));
    auto c = drive();
    ConnectionResult made = c->mkdir("docs", "/", 0);
    ASSERT_TRUE(made.success());
    // The id of a folder is its path on the drive: the parent "/" and the name "docs" give
    // "/docs".
    EXPECT_EQ(made.ro().id, "/docs");
    EXPECT_EQ(made.ro().parent_id, "/");
    EXPECT_EQ(made.ro().size, 4096);
    ConnectionResult again = c->mkdir("docs", "/", 0);
    // Making a folder that is already there counts as success, so a repeated request does no harm,
    // but the returned record is empty.
    EXPECT_TRUE(again.success());
    EXPECT_EQ(again.ro().name, "") << "an existing folder gives no record";
    ConnectionResult blocked = c->mkdir("taken", "/", 0);
    EXPECT_FALSE(blocked.success());
    // A file holds the name, so the folder does not exist afterwards and the call must fail; the
    // file keeps its bytes.
    EXPECT_EQ(blocked.error_code(), kResultGenericError);
    EXPECT_EQ(on_server("/taken"), "a file in the way");
}

} // namespace
