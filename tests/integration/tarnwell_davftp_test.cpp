// The command server end to end for the WebDAV, Nextcloud and FTP drives:
// the `kvfs` program runs one drive's engine in the application's mode
// ("--mount <id> --foreground --tarnwell") as its own process, with the
// drive's password in a private Secret Service; this program is the client
// side and checks every change on the server itself: enumerate, fetch,
// upload, rename, delete (a folder with everything below it too).
//
// Servers: apache with mod_dav ("webdav"), the Nextcloud fake served from
// this process ("nextcloud"), pyftpdlib and vsftpd ("ftp").
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/logging.h"
#include "engine/tarnwell.h"
#include "fakes/fake_nextcloud.h"
#include "fakes/fake_s3_drive.h"
#include "fakes/tarnwell_client.h"
#include "platform/dispatch/dispatch.h"
#include "platform/keychain/keychain.h"
#include "platform/msgport/msgport.h"
#include "support/test_support.h"

extern char** environ;

using namespace orbisk_test;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace mp = orbisk::msgport;
namespace kc = orbisk::keychain;

namespace {

std::string& missing_peer() {
    static std::string reason;
    return reason;
}

// Runs the tests inside a private Secret Service session.
const bool reexec_done = orbisk_test::reexec_in_keyring_session(&missing_peer());

// The server's side of a drive: how to seed an item and read one back
// without the engine.
struct ServerSide {
    json record; // the drive's connection record (without name, id, type)
    std::string password;
    std::function<void(const std::string& path, const std::string& bytes)> seed;
    std::function<std::optional<std::string>(const std::string& path)> file;
    std::function<bool(const std::string& path)> exists;
};

// A folder on this machine that a server serves, written as the user the
// server writes as ("" = as we are).
ServerSide disk_side(const fs::path& root, const std::string& owner) {
    ServerSide side;
    auto give = [owner](const fs::path& p) {
        if (owner.empty()) return;
        if (const passwd* user = getpwnam(owner.c_str())) {
            if (::chown(p.c_str(), user->pw_uid, user->pw_gid) != 0) ADD_FAILURE() << "chown " << p;
        }
    };
    side.seed = [root, give](const std::string& path, const std::string& bytes) {
        const fs::path file = root / path.substr(1);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
        for (fs::path p = file; p != root && p.has_relative_path(); p = p.parent_path()) give(p);
    };
    side.file = [root](const std::string& path) -> std::optional<std::string> {
        const fs::path file = root / path.substr(1);
        if (!fs::is_regular_file(file)) return std::nullopt;
        return read_file(file);
    };
    side.exists = [root](const std::string& path) { return fs::exists(root / path.substr(1)); };
    return side;
}

class TarnwellDavFtp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kvlog::configure_logging(); }
    static void TearDownTestSuite() { release_idle_curl_handles(); }

    void SetUp() override {
        if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "no private Secret Service: " << missing_peer();
        const fs::path h = home.path();
        orbisk_test::use_private_home(h);
    }
    void TearDown() override {
        server.reset();
        kv.reset();
        if (engine_pid > 0) {
            ::kill(engine_pid, SIGTERM);
            int status = 0;
            ::waitpid(engine_pid, &status, 0);
            engine_pid = -1;
        }
    }

    std::string engine_output() const { return read_file(home.path() / "kvfs.log"); }

    // Starts the engine for a drive of `type` on `side`'s server.
    void start(const std::string& type, const ServerSide& side) {
        drive = "tw-" + type + "-" + std::to_string(::getpid());
        json record = side.record;
        record["name"] = "Drive " + type;
        record["id"] = drive;
        record["type"] = type;
        record["enabled"] = "true";
        auto store = kc::make_secret_service_store();
        ASSERT_TRUE(store && store->add(record.at("host"), record.at("username"), side.password) == kc::kOk)
            << "the private Secret Service did not take the drive's password";
        fs::create_directories(home.path() / "data/Orbisk");
        std::ofstream(home.path() / "data/Orbisk/favorites.json") << json::array({record}).dump(2);

        kv = std::make_unique<ClientAnswers>("kvclient", drive);
        ASSERT_TRUE(kv->ok());
        const std::string kvfs = program_path("kvfs");
        const std::string log = (home.path() / "kvfs.log").string();
        posix_spawn_file_actions_t actions;
        orbisk_test::no_terminal_input(actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> args = {kvfs, "--mount", drive, "--foreground", "--tarnwell"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&engine_pid, kvfs.c_str(), &actions, nullptr, argv.data(), environ) != 0) engine_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_GT(engine_pid, 0) << "kvfs could not be started";
        for (int i = 0; i < 600 && !server; ++i) {
            server = mp::RemotePort::open(Tarnwell::port_name("kvserver", drive));
            if (!server) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(server) << "the engine's port did not appear; its output:\n" << engine_output();
    }

    std::string answer(const json& request) {
        const int32_t id = next_id++;
        EXPECT_EQ(server->send(id, request.dump(), 5000ms), mp::SendResult::success);
        return kv->final_answer(id);
    }
    json listing(const std::string& id) {
        return json::parse(answer({{"command", "enumerateItemsJSON"}, {"identifier", id}}), nullptr, false);
    }
    std::string id_in(const json& list, const std::string& name) {
        if (list.is_array()) {
            for (const auto& e : list) {
                if (e.at("name") == name) return e.at("itemID");
            }
        }
        ADD_FAILURE() << "no " << name << " in " << list.dump() << "\n" << engine_output();
        return "";
    }

    // The round every type passes. subtrees: whether the drive deletes a
    // folder with everything below it (FTP has no search to find it by).
    void round(const ServerSide& side, bool subtrees) {
        side.seed("/docs/hello world.txt", "hello from the server");
        side.seed("/tree/a.txt", "a");
        side.seed("/tree/deep/b.txt", "b");
        side.seed("/treeish.txt", "t");

        const json top = listing("0");
        const std::string docs = id_in(top, "docs");
        const std::string tree = id_in(top, "tree");
        id_in(top, "treeish.txt");
        const json in_docs = listing(docs);
        const std::string hello = id_in(in_docs, "hello world.txt");

        // Fetch.
        const fs::path to = home.path() / "fetched";
        const json fetched =
            json::parse(answer({{"command", "fetchItem"}, {"identifier", hello}, {"toFolder", to.string()}}), nullptr, false);
        ASSERT_TRUE(fetched.is_object()) << engine_output();
        EXPECT_EQ(fetched.value("status", ""), "success") << fetched.dump();
        EXPECT_EQ(read_file(to / "docs" / "hello world.txt"), "hello from the server");

        // Upload into docs, a name that needs encoding.
        const fs::path src = home.path() / "upload";
        fs::create_directories(src);
        const std::string bytes = pattern_bytes(700'000, 5);
        std::ofstream(src / "up.bin", std::ios::binary) << bytes;
        const json up = json::parse(answer({{"command", "uploadItemAtPath"}, {"path", (src / "up.bin").string()},
                                            {"parentID", docs}, {"name", "up #1.bin"}, {"mtime", "1600000000"}}),
                                    nullptr, false);
        ASSERT_TRUE(up.is_object() && up.contains("itemID")) << up.dump() << "\n" << engine_output();
        EXPECT_EQ(up.at("path"), "/docs/up #1.bin");
        EXPECT_EQ(side.file("/docs/up #1.bin"), bytes);

        // Rename it in place.
        const json renamed = json::parse(answer({{"command", "updateItem"}, {"identifier", up.at("itemID")},
                                                 {"parentID", docs}, {"name", "renamed.bin"}, {"mtime", 0}}),
                                         nullptr, false);
        ASSERT_TRUE(renamed.is_object()) << engine_output();
        EXPECT_EQ(renamed.value("path", ""), "/docs/renamed.bin");
        EXPECT_EQ(side.file("/docs/renamed.bin"), bytes);
        EXPECT_FALSE(side.exists("/docs/up #1.bin"));

        // A new folder, made and deleted.
        fs::create_directories(src / "newdir");
        const json made = json::parse(answer({{"command", "uploadItemAtPath"}, {"path", (src / "newdir").string()},
                                              {"parentID", docs}, {"name", "new dir"}, {"mtime", "0"}}),
                                      nullptr, false);
        ASSERT_TRUE(made.is_object() && made.contains("itemID")) << made.dump() << "\n" << engine_output();
        EXPECT_EQ(made.at("folder"), 1);
        EXPECT_TRUE(side.exists("/docs/new dir"));
        EXPECT_EQ(answer({{"command", "deleteItem"}, {"identifier", made.at("itemID")}, {"recursive", "true"}}), "ok");
        EXPECT_FALSE(side.exists("/docs/new dir"));

        // Delete the file, then a folder with everything below it.
        EXPECT_EQ(answer({{"command", "deleteItem"}, {"identifier", up.at("itemID")}, {"recursive", "false"}}), "ok");
        EXPECT_FALSE(side.exists("/docs/renamed.bin"));
        listing(tree);
        if (subtrees) {
            EXPECT_EQ(answer({{"command", "deleteItem"}, {"identifier", tree}, {"recursive", "true"}}), "ok");
            EXPECT_FALSE(side.exists("/tree")) << engine_output();
        } else {
            // The search answers at once with nothing; the folder's own
            // delete is refused while it holds items, and nothing is lost.
            EXPECT_EQ(answer({{"command", "deleteItem"}, {"identifier", tree}, {"recursive", "true"}}), "error");
            EXPECT_EQ(side.file("/tree/deep/b.txt"), std::optional<std::string>("b"));
        }
        EXPECT_TRUE(side.exists("/treeish.txt"));
        EXPECT_TRUE(side.exists("/docs/hello world.txt"));
    }

    TempDir home;
    std::string drive;
    pid_t engine_pid = -1;
    int32_t next_id = 100;
    std::unique_ptr<ClientAnswers> kv;
    std::shared_ptr<mp::RemotePort> server;
};

TEST_F(TarnwellDavFtp, WebdavOnApache) {
    Peer peer("apache-dav");
    if (!peer.available()) GTEST_SKIP() << peer.skip_reason();
    ServerSide side = disk_side(peer.setting("DATA"), peer.setting("OWNER"));
    side.record = {{"host", peer.setting("ENDPOINT")}, {"username", peer.setting("USER")}};
    side.password = peer.setting("PASSWORD");
    start("webdav", side);
    if (HasFatalFailure()) return;
    round(side, true);
}

TEST_F(TarnwellDavFtp, NextcloudOnTheFake) {
    FakeNextcloud cloud("ncuser", "ncpass");
    ServerSide side;
    side.seed = [&cloud](const std::string& path, const std::string& bytes) {
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            if (!cloud.exists(path.substr(0, slash))) cloud.put_folder(path.substr(0, slash));
        }
        cloud.put_file(path, bytes);
    };
    side.file = [&cloud](const std::string& path) { return cloud.file(path); };
    side.exists = [&cloud](const std::string& path) { return cloud.exists(path); };
    side.record = {{"host", cloud.files_url()}, {"username", "ncuser"}};
    side.password = "ncpass";
    start("nextcloud", side);
    if (HasFatalFailure()) return;
    round(side, true);
    // The subtree delete went through the search of that folder, all depths.
    bool searched = false;
    for (const auto& r : cloud.requests()) {
        searched = searched || (r.method == "SEARCH" && r.body.find("/files/ncuser/tree<") != std::string::npos &&
                                r.body.find("infinity") != std::string::npos);
    }
    EXPECT_TRUE(searched);
}

TEST_F(TarnwellDavFtp, FtpOnPyftpdlib) {
    Peer peer("pyftpdlib");
    if (!peer.available()) GTEST_SKIP() << peer.skip_reason();
    ServerSide side = disk_side(fs::path(peer.setting("ROOT")) / "drive", "");
    fs::create_directories(fs::path(peer.setting("ROOT")) / "drive");
    side.record = {{"host", peer.setting("HOST")}, {"username", peer.setting("USER")}, {"remotePath", "/drive"}};
    side.password = peer.setting("PASSWORD");
    start("ftp", side);
    if (HasFatalFailure()) return;
    round(side, false);
}

TEST_F(TarnwellDavFtp, FtpOnVsftpd) {
    // Plain FTP: the engine trusts only the system's certificate authorities.
    Peer peer("vsftpd");
    if (!peer.available()) GTEST_SKIP() << peer.skip_reason();
    ServerSide side = disk_side(peer.setting("DATA"), peer.setting("OWNER"));
    side.record = {{"host", peer.setting("HOST")}, {"username", peer.setting("USER")},
                   {"remotePath", peer.setting("REMOTE_PATH")}};
    side.password = peer.setting("PASSWORD");
    start("ftp", side);
    if (HasFatalFailure()) return;
    round(side, false);
}

} // namespace
