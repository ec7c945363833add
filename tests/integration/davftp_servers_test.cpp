// The FTP and WebDAV backends on real servers: pyftpdlib (MLSD, FTPS that
// requires TLS, trusted through the transport's CA seam), vsftpd (no MLSD:
// the LIST road, chrooted, FTPS) and apache with mod_dav. Every change is
// checked in the servers' folders, not through the backend.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "connections/ftp_connection.h"
#include "core/logging.h"
#include "connections/webdav_connection.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_s3_drive.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using orbisk_test::LocalFile;
using orbisk_test::MemoryKeychain;
using orbisk_test::Peer;
using orbisk_test::TempDir;

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Hands everything below root to the user the server writes as ("" = keep).
void give_to(const fs::path& root, const std::string& owner) {
    if (owner.empty()) return;
    const passwd* user = getpwnam(owner.c_str());
    if (user == nullptr) return;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (::chown(entry.path().c_str(), user->pw_uid, user->pw_gid) != 0) ADD_FAILURE() << entry.path();
    }
}

bool read_all(Connection& c, const std::string& path, int64_t size, std::string& out, int64_t from = 0) {
    out.clear();
    std::vector<char> buffer(640'000);
    for (int64_t offset = from; offset < size;) {
        const off_t want = static_cast<off_t>(std::min<int64_t>(640'000, size - offset));
        int got = 0;
        if (!c.download(path, "", buffer.data(), offset, want, size, &got).success() || got <= 0) {
            c.close(path);
            return false;
        }
        out.append(buffer.data(), static_cast<size_t>(got));
        offset += got;
    }
    c.close(path);
    return true;
}

std::vector<std::string> names(const std::vector<RepoObject>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name + (e.isdir ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

template <typename C>
std::unique_ptr<C> connect(MemoryKeychain& keychain, const std::string& type, const std::string& host,
                           const std::string& user, const std::string& password,
                           std::map<std::string, std::string> extra, const std::string& ca_file = "") {
    keychain.store().add(host, user, password);
    auto c = std::make_unique<C>();
    std::map<std::string, std::string> options = {
        {"type", type}, {"id", type + "test"}, {"host", host}, {"username", user}, {"tarnwell", "true"}};
    for (const auto& [k, v] : extra) options[k] = v;
    c->set_options(options);
    c->set_ca_file(ca_file);
    c->finish_setup();
    c->ensure_authorization();
    return c;
}

class Servers : public ::testing::Test {
protected:
    static void TearDownTestSuite() { orbisk_test::release_idle_curl_handles(); }
    // Logins' pauses pass twice as fast; a transfer's start (an FTP login
    // with TLS takes vsftpd about a second) still gets over two seconds.
    orbisk_test::FastClock fast{2};
    orbisk::ScopedClock scoped{fast};
    MemoryKeychain keychain;
    TempDir dir;
};

// The whole round on one drive whose folder on disk is `root`: list, make a
// folder, upload names that need encoding, read back (also from an offset),
// rename across folders, delete a file and a folder.
void round_trip(Connection& c, const fs::path& root, TempDir& dir, const std::string& owner = "") {
    write(root / "seed dir" / "a;b c.txt", "seeded");
    write(root / "top.txt", "top");
    give_to(root, owner);
    std::vector<RepoObject> entries;
    ASSERT_TRUE(c.listdir("", "0", entries).success());
    EXPECT_EQ(names(entries), (std::vector<std::string>{"seed dir/", "top.txt"}));
    entries.clear();
    ASSERT_TRUE(c.listdir("/seed dir", "", entries).success());
    ASSERT_EQ(names(entries), (std::vector<std::string>{"a;b c.txt"}));
    EXPECT_EQ(entries[0].size, 6);
    EXPECT_GT(entries[0].mtime, 0);

    ASSERT_TRUE(c.mkdir("new#dir", "/seed dir", 0).success());
    EXPECT_TRUE(fs::is_directory(root / "seed dir" / "new#dir"));

    const std::string bytes = orbisk_test::pattern_bytes(1'400'000, 7);
    LocalFile local(dir, "up", bytes);
    bool cancel = false;
    // vsftpd over TLS now and then drops a data connection on a loaded
    // machine ("426 Failure reading network stream" after about 112 KiB,
    // every byte handed to curl), and uploads tried again at once were seen
    // failing the same way. The engine's write-back sends a failed upload
    // again after a pause; so does this round, up to five times in all, with
    // the transport's log on (its failures name curl's code).
    kvlog::configure_logging();
    const std::string target = "/seed dir/new#dir/a#b?%41.bin";
    bool sent = false;
    for (int attempt = 0; attempt < 5 && !sent; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500 * attempt));
        sent = c.upload(target, "", "", local.fd(), &cancel).success();
    }
    ASSERT_TRUE(sent);
    EXPECT_EQ(orbisk_test::read_file(root / "seed dir" / "new#dir" / "a#b?%41.bin"), bytes);
    EXPECT_FALSE(fs::exists(root / "seed dir" / "new#dir" / "a"));

    std::string back;
    ASSERT_TRUE(read_all(c, "/seed dir/new#dir/a#b?%41.bin", 1'400'000, back));
    EXPECT_EQ(back, bytes);
    ASSERT_TRUE(read_all(c, "/seed dir/new#dir/a#b?%41.bin", 1'400'000, back, 1'280'000));
    EXPECT_EQ(back, bytes.substr(1'280'000));

    ASSERT_TRUE(c.rename("/seed dir/new#dir/a#b?%41.bin", "", "", "/moved x.bin", "", false).success());
    EXPECT_EQ(orbisk_test::read_file(root / "moved x.bin"), bytes);
    EXPECT_FALSE(fs::exists(root / "seed dir" / "new#dir" / "a#b?%41.bin"));

    ASSERT_TRUE(c.unlink("/moved x.bin", "", false).success());
    EXPECT_FALSE(fs::exists(root / "moved x.bin"));
    ASSERT_TRUE(c.unlink("/seed dir/new#dir", "", true).success());
    EXPECT_FALSE(fs::exists(root / "seed dir" / "new#dir"));
    EXPECT_TRUE(fs::exists(root / "top.txt"));
    // A removal of a name the server does not hold (replayed after a
    // restart) says so, and the write-back counts it done.
    EXPECT_EQ(c.unlink("/gone.txt", "", false).error_code(), kResultNotFound);
}

// FTP answers 550 to a removal of a missing name, of a folder that is not
// empty and of a name the server may not change alike: only the first is
// "not found"; the others fail and leave the name in place. `owner`: the
// user the server writes as ("": it writes as this test's user, and the
// permission case is left out).
void ftp_removals(FTPConnection& c, const fs::path& root, const std::string& owner) {
    write(root / "full" / "inner.txt", "i");
    write(root / "file.txt", "f");
    give_to(root, owner);
    if (!owner.empty()) write(root / "locked" / "kept.txt", "k"); // not the server's to change
    struct Case {
        std::string path;
        bool isdir;
        ConnectionResultErrorCode code;
    };
    std::vector<Case> cases = {
        {"/gone.txt", false, kResultNotFound},
        {"/gone dir", true, kResultNotFound},
        {"/gone dir/inner.txt", false, kResultNotFound},
        {"/file.txt/inner.txt", false, kResultNotFound}, // below a file
        {"/full/gone.txt", false, kResultNotFound},
        {"/full", true, kResultGenericError},            // not empty
        {"/full", false, kResultGenericError},           // a folder, not a file
    };
    if (!owner.empty()) cases.push_back({"/locked/kept.txt", false, kResultGenericError});
    for (const Case& removal : cases) {
        SCOPED_TRACE(removal.path);
        EXPECT_EQ(c.unlink(removal.path, "", removal.isdir).error_code(), removal.code);
    }
    EXPECT_TRUE(fs::exists(root / "full" / "inner.txt"));
    EXPECT_TRUE(fs::exists(root / "file.txt"));
    if (!owner.empty()) {
        EXPECT_TRUE(fs::exists(root / "locked" / "kept.txt"));
    }
}

TEST_F(Servers, FtpOnPyftpdlibWithMlsd) {
    Peer peer("pyftpdlib");
    if (!peer.available()) GTEST_SKIP() << peer.skip_reason();
    auto ftp = connect<FTPConnection>(keychain, "ftp", peer.setting("HOST"), peer.setting("USER"),
                                      peer.setting("PASSWORD"), {});
    round_trip(*ftp, peer.setting("ROOT"), dir);
    ftp_removals(*ftp, peer.setting("ROOT"), "");
    EXPECT_EQ(ftp->listing_command(), "MLSD");
}

// Commands and transfers name the same item below the remote path, never
// the one of the same name at the server's root.
TEST_F(Servers, FtpCommandsStayBelowTheRemotePath) {
    Peer peer("pyftpdlib");
    if (!peer.available()) GTEST_SKIP() << peer.skip_reason();
    const fs::path root = peer.setting("ROOT");
    write(root / "x.txt", "outside");
    write(root / "drive" / "x.txt", "inside");
    write(root / "drive" / "d" / "f", "f");
    fs::create_directories(root / "d");
    auto ftp = connect<FTPConnection>(keychain, "ftp", peer.setting("HOST"), peer.setting("USER"),
                                      peer.setting("PASSWORD"), {{"remotePath", "/drive/"}});
    ASSERT_TRUE(ftp->rename("/x.txt", "", "", "/y.txt", "", false).success());
    EXPECT_EQ(orbisk_test::read_file(root / "drive" / "y.txt"), "inside");
    EXPECT_EQ(orbisk_test::read_file(root / "x.txt"), "outside");
    ASSERT_TRUE(ftp->unlink("/y.txt", "", false).success());
    EXPECT_FALSE(fs::exists(root / "drive" / "y.txt"));
    ASSERT_TRUE(ftp->unlink("/d/f", "", false).success());
    ASSERT_TRUE(ftp->unlink("/d", "", true).success());
    EXPECT_FALSE(fs::exists(root / "drive" / "d"));
    EXPECT_TRUE(fs::exists(root / "d"));
    ASSERT_TRUE(ftp->mkdir("m", "", 0).success());
    EXPECT_TRUE(fs::is_directory(root / "drive" / "m"));
    // CR and LF never reach a command.
    EXPECT_EQ(ftp->mkdir("evil\r\nDELE x.txt", "", 0).error_code(), kResultGenericError);
    EXPECT_EQ(ftp->unlink("/x.txt\r\nRMD drive", "", false).error_code(), kResultGenericError);
    EXPECT_TRUE(fs::exists(root / "x.txt"));
}

// A server that requires TLS: with ENC_REQ every request (listing, transfers
// and the commands) goes encrypted, and the peer's test CA is trusted
// through the transport's CA seam.
TEST_F(Servers, FtpsRequiredOnPyftpdlib) {
    Peer peer("pyftpdlib", {"--tls-required"});
    if (!peer.available()) GTEST_SKIP() << peer.skip_reason();
    // Without the CA the certificate is not trusted: nothing is sent in the
    // clear instead. (First, before any trusted connection to this server
    // exists that libcurl could reuse.)
    MemoryKeychain other;
    auto untrusted = connect<FTPConnection>(other, "ftp", peer.setting("HOST"), peer.setting("USER"),
                                            peer.setting("PASSWORD"), {{"authentication", "ENC_REQ"}});
    std::vector<RepoObject> entries;
    EXPECT_EQ(untrusted->listdir("", "", entries).error_code(), kResultGenericError);
    EXPECT_EQ(untrusted->mkdir("never", "", 0).error_code(), kResultGenericError);
    EXPECT_FALSE(fs::exists(fs::path(peer.setting("ROOT")) / "never"));

    auto ftps = connect<FTPConnection>(keychain, "ftp", peer.setting("HOST"), peer.setting("USER"),
                                       peer.setting("PASSWORD"), {{"authentication", "ENC_REQ"}},
                                       peer.setting("CA_FILE"));
    round_trip(*ftps, peer.setting("ROOT"), dir);
}

// Failures that are not the server refusing MLSD keep MLSD.
TEST_F(Servers, FtpKeepsMlsdAfterTransportFailures) {
    Peer peer("pyftpdlib");
    if (!peer.available()) GTEST_SKIP() << peer.skip_reason();
    std::vector<RepoObject> entries;
    auto wrong = connect<FTPConnection>(keychain, "ftp", peer.setting("HOST"), peer.setting("USER"), "wrong", {});
    EXPECT_EQ(wrong->listdir("", "", entries).error_code(), kResultGenericError);
    EXPECT_EQ(wrong->listing_command(), "MLSD");
    MemoryKeychain other;
    auto closed = connect<FTPConnection>(other, "ftp", "127.0.0.1:1", "u", "p", {});
    EXPECT_EQ(closed->listdir("", "", entries).error_code(), kResultGenericError);
    EXPECT_EQ(closed->listing_command(), "MLSD");
    // A folder that is not there (550) is no refusal of MLSD either.
    MemoryKeychain third;
    auto right = connect<FTPConnection>(third, "ftp", peer.setting("HOST"), peer.setting("USER"), peer.setting("PASSWORD"), {});
    EXPECT_EQ(right->listdir("/missing", "", entries).error_code(), kResultGenericError);
    EXPECT_EQ(right->listing_command(), "MLSD");
}

TEST_F(Servers, FtpOnVsftpdTakesTheListRoad) {
    Peer peer("vsftpd");
    if (!peer.available()) GTEST_SKIP() << peer.skip_reason();
    auto ftp = connect<FTPConnection>(keychain, "ftp", peer.setting("HOST"), peer.setting("USER"),
                                      peer.setting("PASSWORD"), {{"remotePath", peer.setting("REMOTE_PATH")}});
    round_trip(*ftp, peer.setting("DATA"), dir, peer.setting("OWNER"));
    ftp_removals(*ftp, peer.setting("DATA"), peer.setting("OWNER"));
    EXPECT_EQ(ftp->listing_command(), "LIST -a");
}

TEST_F(Servers, FtpsRequiredOnVsftpd) {
    Peer peer("vsftpd", {"--tls-required"});
    if (!peer.available()) GTEST_SKIP() << peer.skip_reason();
    auto ftps = connect<FTPConnection>(keychain, "ftp", peer.setting("HOST"), peer.setting("USER"),
                                       peer.setting("PASSWORD"),
                                       {{"remotePath", peer.setting("REMOTE_PATH")}, {"authentication", "ENC_REQ"}},
                                       peer.setting("CA_FILE"));
    round_trip(*ftps, peer.setting("DATA"), dir, peer.setting("OWNER"));
    EXPECT_EQ(ftps->listing_command(), "LIST -a");
}

TEST_F(Servers, WebdavOnApache) {
    Peer peer("apache-dav");
    if (!peer.available()) GTEST_SKIP() << peer.skip_reason();
    auto dav = connect<WebDAVConnection>(keychain, "webdav", peer.setting("ENDPOINT"), peer.setting("USER"),
                                         peer.setting("PASSWORD"), {});
    round_trip(*dav, peer.setting("DATA"), dir, peer.setting("OWNER"));
    // A MOVE onto an existing item is refused (Overwrite F) and not retried.
    write(fs::path(peer.setting("DATA")) / "one.txt", "1");
    write(fs::path(peer.setting("DATA")) / "two.txt", "2");
    give_to(peer.setting("DATA"), peer.setting("OWNER"));
    EXPECT_EQ(dav->rename("/one.txt", "", "", "/two.txt", "", false).error_code(), kResultGenericError);
    EXPECT_EQ(orbisk_test::read_file(fs::path(peer.setting("DATA")) / "two.txt"), "2");
}

} // namespace
