// An SFTP drive's command server end to end. The `kvfs` program serves the
// drive in the application's mode ("--mount <id> --foreground --tarnwell") as
// its own process against the sshd peer, and this program is the client:
// enumerate, fetch, upload, rename and delete, each checked on the server's
// disk. A second drive whose key has a passphrase runs in this process, as
// the application hosts drives, and gets its passphrase through promptReply.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "conformance/sftp_peer.h"
#include "connections/ssh_connection.h"
#include "core/logging.h"
#include "engine/kvfs_lib.h"
#include "engine/ruredevi.h"
#include "engine/tarnwell.h"
#include "fakes/fake_s3_drive.h"
#include "fakes/tarnwell_client.h"
#include "platform/keychain/keychain.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The first drive is served by the kvfs child process for the whole suite, while the other two are
// started inside this process with startup. All three records name the same folder on the server,
// so a file that one test leaves there appears in the listings of the others.
const std::string kDrive = "tw-sftp";
const std::string kPassDrive = "tw-sftp-pass";
const std::string kStopDrive = "tw-sftp-stop"; // started and stopped in this process

using orbisk_test::id_in;

// The client side of one drive's command server, taking requests as JSON.
class Client : public orbisk_test::DriveClient {
public:
    using DriveClient::DriveClient;
    // Hides the base's text overload so that requests can be written as braced JSON. The returned
    // id is what wait, final_answer and now take to pick out the messages of this request.
    int32_t send(const json& request) { return DriveClient::send(request.dump()); }
    std::string answer(const json& request) { return DriveClient::answer(request.dump()); }
};

// Guards asked, which the prompt callbacks append to while a test polls it.
std::mutex asked_mutex;
std::vector<std::string> asked;
// Read by answer_passphrase without the lock, so it is set before that callback is installed.
std::string passphrase;

// Compares whole lines, so a longer line that merely contains the text does not count.
bool was_asked(const std::string& line) {
    std::lock_guard<std::mutex> lock(asked_mutex);
    return std::count(asked.begin(), asked.end(), line) > 0;
}

// The application's side when nobody answers: every line is only recorded.
void record_only(const char* text, unsigned long length) {
    std::lock_guard<std::mutex> lock(asked_mutex);
    // Copied by pointer and length, so the record neither relies on a terminating zero nor on the
    // caller's buffer living on.
    asked.emplace_back(text, length);
}

// Threads of this process with the given name.
int threads_named(const std::string& name) {
    int count = 0;
    // Linux lists each thread of the process as a directory here, with its name in comm. The
    // kernel keeps at most 15 characters of a name, so a longer argument would never match.
    // Threads of the kvfs child belong to another process and are not counted.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm = orbisk_test::read_file(task.path() / "comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        // comm ends with a newline, which has to be gone before this comparison can succeed.
        if (comm == name) ++count;
    }
    return count;
}

// The application's side of the prompt road: answers a key-passphrase
// request at once through promptReply.
void answer_passphrase(const char* text, unsigned long length) {
    const std::string line(text, length);
    {
        // The lock ends with this block, before promptReply is called: the mutex is not recursive,
        // so a further line reported from within the reply would otherwise block on it.
        std::lock_guard<std::mutex> lock(asked_mutex);
        asked.push_back(line);
    }
    // A substring search, because the drive's id stands before the marker and the key file's path
    // after it.
    if (line.find(":key_passphrase:") != std::string::npos) promptReply(passphrase.c_str());
}

// Peer, server folder and engine are set up once and shared by the tests as static pointers.
// Without a usable peer only the peer object exists and the other pointers stay null, which is why
// SetUp checks the peer before it touches the engine.
class TarnwellSftp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kvlog::configure_logging();
        peer = new sftp_test::SftpPeer();
        if (!peer->available()) return;
        home = new orbisk_test::TempDir();
        const fs::path h = home->path();
        // Comes before the host keys, the drive records and the child, all of which belong to this
        // private home.
        orbisk_test::use_private_home(h);
        peer->install_known_hosts(h);

        area = new std::string(peer->make_area("tarnwell"));
        // The progress figures expected by the fetch test follow from this size, so the two change
        // together.
        big = new std::string(orbisk_test::pattern_bytes(1'500'000, 7));
        peer->seed(*area + "/hello.txt", "hello over sftp");
        peer->seed(*area + "/big.bin", *big);
        peer->seed(*area + "/tree/a.txt", "a");

        // The records differ only in id, name and key file. With the area as remotePath, the
        // drive's "/up.txt" is the area's "/up.txt" on the server, which is the mapping on_server
        // relies on.
        auto record = [&](const std::string& id, const std::string& key) {
            return json{{"name", "SFTP " + id}, {"id", id},          {"type", "sftp"},
                        {"host", peer->setting("HOST")}, {"port", peer->setting("PORT")},
                        {"username", peer->setting("USER")}, {"remotePath", *area},
                        {"authMethods", "publickey"}, {"private_key_file", key}, {"enabled", "true"}};
        };
        // The stop drive gets the key without a passphrase, so it connects with a callback that
        // answers nothing.
        const json records = json::array({record(kDrive, peer->setting("KEY_NOPASS")),
                                          record(kPassDrive, peer->setting("KEY_PASS")),
                                          record(kStopDrive, peer->setting("KEY_NOPASS"))});
        fs::create_directories(h / "data/Orbisk");
        std::ofstream(h / "data/Orbisk/favorites.json") << records.dump(2);

        // Started last, when the known hosts and favorites.json are already in place for it to
        // read.
        engine = new orbisk_test::EngineProcess(kDrive, (h / "kvfs.log").string());
    }
    static void TearDownTestSuite() {
        // The engine goes first, since it works against the peer and logs to a file below home.
        // After a skipped suite the pointer is null and the delete does nothing.
        delete engine; // ended with SIGTERM and waited for
        engine = nullptr;
        delete peer;
        peer = nullptr;
        delete home;
        home = nullptr;
    }
    void SetUp() override {
        if (!peer->available()) GTEST_SKIP() << peer->skip_reason();
        ASSERT_TRUE(engine->started()) << "kvfs could not be started";
    }
    static std::string engine_output() { return engine->output(); }
    // Asks the peer directly instead of the engine, so a wrong answer from the engine cannot
    // confirm itself. A file that is not there gives nullopt.
    static std::optional<std::string> on_server(const std::string& path) { return peer->fetch(*area + path); }

    static sftp_test::SftpPeer* peer;
    static orbisk_test::TempDir* home;
    static std::string* area;
    static std::string* big;
    static orbisk_test::EngineProcess* engine;
};
sftp_test::SftpPeer* TarnwellSftp::peer = nullptr;
orbisk_test::TempDir* TarnwellSftp::home = nullptr;
std::string* TarnwellSftp::area = nullptr;
std::string* TarnwellSftp::big = nullptr;
orbisk_test::EngineProcess* TarnwellSftp::engine = nullptr;

TEST_F(TarnwellSftp, EnumeratesAndFetchesWithProgress) {
    Client client(kDrive);
    ASSERT_TRUE(client.ok()) << "the engine's port did not appear; its output:\n" << engine_output();
    const json root = client.listing("0");
    ASSERT_TRUE(root.is_array()) << root.dump() << "\n" << engine_output();
    std::vector<std::string> names;
    for (const auto& e : root) names.push_back(e.at("name"));
    // Sorted because the order of a listing is not part of the check. The comparison is exact, so
    // it also fails when another test leaves something at the top of the area.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "hello.txt", "tree"}));

    const std::string big_id = id_in(root, "big.bin");
    const fs::path to = home->path() / "fetch";
    const int32_t id = client.send({{"command", "fetchItem"}, {"identifier", big_id}, {"toFolder", to.string()}});
    // 1,500,000 bytes in pieces of 640,000: progress after the first two.
    const auto messages = client.kv().wait(id, 3);
    // Stops the test here if a message is missing, since the lines below index all three.
    ASSERT_EQ(messages.size(), 3u) << engine_output();
    // Percentages are cut, not rounded: 640,000 of 1,500,000 is 42.67 and gives 42, and 1,280,000
    // is 85.33 and gives 85. The last 220,000 bytes bring the final answer instead of a report of
    // 100.
    EXPECT_EQ(messages[0], R"({"status": "progress", "progressPercentage" : 42})");
    EXPECT_EQ(messages[1], R"({"status": "progress", "progressPercentage" : 85})");
    const json done = json::parse(messages[2]);
    EXPECT_EQ(done.at("status"), "success");
    // A plain bool comparison keeps a failure from printing 1.5 MB of bytes.
    EXPECT_TRUE(orbisk_test::read_file(to / "big.bin") == *big);
}

// Follows one file by its item id through upload, rename, move and delete. The id from the upload
// stays valid although the path changes twice, and each step is checked both in the answer's path
// and on the server.
TEST_F(TarnwellSftp, UploadsRenamesMovesAndDeletesOnTheServer) {
    Client client(kDrive);
    ASSERT_TRUE(client.ok()) << engine_output();
    client.listing("0");
    const fs::path src = home->path() / "upload";
    fs::create_directories(src / "newdir");
    std::ofstream(src / "up.txt") << "uploaded through the engine";
    const int32_t upload_id = client.send({{"command", "uploadItemAtPath"}, {"path", (src / "up.txt").string()},
                                           {"parentID", "0"}, {"name", "up.txt"}, {"mtime", "1600000000"}});
    // Parsing without exceptions turns an answer that is no JSON into a discarded value, so the
    // assertion below can fail with the engine's output attached.
    const json up = json::parse(client.kv().final_answer(upload_id), nullptr, false);
    ASSERT_TRUE(up.is_object() && up.contains("path")) << up.dump() << "\n" << engine_output();
    EXPECT_EQ(up.at("path"), "/up.txt");
    EXPECT_EQ(on_server("/up.txt"), std::optional<std::string>("uploaded through the engine"));
    // One chunk: one progress report before the answer.
    const auto reports = client.kv().now(upload_id);
    // The final answer has already arrived, so now finds at least the report and that answer
    // without waiting.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0], R"({"status": "progress", "progressPercentage" : 100})");

    const json dir = json::parse(client.answer({{"command", "uploadItemAtPath"}, {"path", (src / "newdir").string()},
                                                {"parentID", "0"}, {"name", "newdir"}, {"mtime", "0"}}));
    EXPECT_EQ(dir.at("path"), "/newdir");
    // on_server returns file contents, so the folder is looked up in the file system instead. This
    // needs the peer's area to be a path on this machine.
    EXPECT_TRUE(fs::is_directory(*area + "/newdir"));

    const std::string up_id = up.at("itemID");
    // A rename is an update with the same parent and a new name. The move below is the same
    // command with a new parent and the old name.
    const json renamed = json::parse(client.answer(
        {{"command", "updateItem"}, {"identifier", up_id}, {"parentID", "0"}, {"name", "renamed.txt"}, {"mtime", 0}}));
    EXPECT_EQ(renamed.at("path"), "/renamed.txt");
    EXPECT_EQ(on_server("/renamed.txt"), std::optional<std::string>("uploaded through the engine"));
    EXPECT_EQ(on_server("/up.txt"), std::nullopt);
    const json moved = json::parse(client.answer({{"command", "updateItem"}, {"identifier", up_id},
                                                  {"parentID", dir.at("itemID")}, {"name", "renamed.txt"},
                                                  {"mtime", 0}}));
    EXPECT_EQ(moved.at("path"), "/newdir/renamed.txt");
    EXPECT_EQ(on_server("/newdir/renamed.txt"), std::optional<std::string>("uploaded through the engine"));

    // The file goes first, so the folder is empty when its turn comes. Removing both also restores
    // the three entries the exact listing above expects.
    EXPECT_EQ(client.answer({{"command", "deleteItem"}, {"identifier", up_id}, {"recursive", "false"}}), "ok");
    EXPECT_EQ(on_server("/newdir/renamed.txt"), std::nullopt);
    EXPECT_EQ(client.answer({{"command", "deleteItem"}, {"identifier", dir.at("itemID")}, {"recursive", "true"}}),
              "ok");
    EXPECT_FALSE(fs::exists(*area + "/newdir"));
    EXPECT_EQ(on_server("/hello.txt"), std::optional<std::string>("hello over sftp"));
}

// The drive runs in this process, so its question reaches the callback directly and promptReply
// hands the answer back. Keychain and callback are installed before startup, because the
// connection may need them from then on.
TEST_F(TarnwellSftp, AKeyPassphraseComesFromTheApplicationThroughPromptReply) {
    orbisk::keychain::MemoryStore keychain; // nothing stored: the application is asked
    orbisk::keychain::set_default_store(&keychain);
    passphrase = peer->setting("KEY_PASSPHRASE");
    {
        std::lock_guard<std::mutex> lock(asked_mutex);
        // The list outlives a test, so it is emptied before the callback is set. Otherwise lines
        // of an earlier run would count towards the checks below.
        asked.clear();
    }
    setPromptCallback(&answer_passphrase);
    startup(kPassDrive.c_str());
    const std::string connected = kPassDrive + ":KESTRUNE_CONNECT_PROGRESS:drive_connected";
    const bool up = orbisk_test::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(asked_mutex);
            return std::count(asked.begin(), asked.end(), connected) > 0;
        },
        60s);
    // Not an ASSERT: a failed connection must still reach the shutdown and the resets below,
    // because the default keychain is a local object of this test.
    EXPECT_TRUE(up);
    if (up) {
        Client client(kPassDrive);
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(id_in(client.listing("0"), "hello.txt").empty(), false);
    }
    // A copy, because data() of the const kPassDrive would give no modifiable pointer.
    std::string id = kPassDrive;
    shutdownDrive(id.data());
    // Has to come before the callback and the keychain are taken away, since a drive still running
    // could use either.
    EXPECT_TRUE(kvfs_engines::wait_until_idle(60s));
    setPromptCallback(nullptr);
    orbisk::keychain::set_default_store(nullptr);
    std::lock_guard<std::mutex> lock(asked_mutex);
    // Exactly one question: the passphrase was accepted at the first answer and was not asked for
    // again.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), kPassDrive + ":key_passphrase:" + peer->setting("KEY_PASS")), 1)
        << ::testing::PrintToString(asked);
}

TEST_F(TarnwellSftp, AStoppedDriveIsTornDownWithItsKeepAliveThread) {
    // Gives the later counts a known start. The drive of the kvfs child may have such a thread
    // too, but it lives in the other process.
    ASSERT_EQ(threads_named(SSHConnection::kKeepAliveThreadName), 0);
    {
        std::lock_guard<std::mutex> lock(asked_mutex);
        asked.clear();
    }
    setPromptCallback(&record_only);
    startup(kStopDrive.c_str());
    const std::string connected = kStopDrive + ":KESTRUNE_CONNECT_PROGRESS:drive_connected";
    ASSERT_TRUE(orbisk_test::wait_until([&] { return was_asked(connected); }, 60s));
    {
        // The block closes the client before the drive is stopped.
        Client client(kStopDrive);
        ASSERT_TRUE(client.ok());
        EXPECT_FALSE(id_in(client.listing("0"), "hello.txt").empty());
    }
    EXPECT_EQ(threads_named(SSHConnection::kKeepAliveThreadName), 1);

    // The stop is acknowledged only once the engine, its backend and the
    // backend's keep-alive thread are gone.
    std::string id = kStopDrive;
    shutdownDrive(id.data());
    EXPECT_TRUE(kvfs_engines::wait_until_idle(60s));
    EXPECT_EQ(kvfs_engines::stop_flag(kStopDrive), 2);
    EXPECT_EQ(threads_named(SSHConnection::kKeepAliveThreadName), 0);

    // The drive starts again in the same process, on the same cache.
    startup(kStopDrive.c_str());
    ASSERT_TRUE(orbisk_test::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(asked_mutex);
            // The list was not cleared after the first start, so its line is still there.
            // was_asked would be true at once, and only a second line proves the new connection.
            return std::count(asked.begin(), asked.end(), connected) == 2;
        },
        60s));
    {
        Client client(kStopDrive);
        ASSERT_TRUE(client.ok());
        EXPECT_FALSE(id_in(client.listing("0"), "hello.txt").empty());
    }
    shutdownDrive(id.data());
    EXPECT_TRUE(kvfs_engines::wait_until_idle(60s));
    EXPECT_EQ(threads_named(SSHConnection::kKeepAliveThreadName), 0);
    setPromptCallback(nullptr);
}

// Stops the drive while its question is open. The stop must wake the waiting connection, which is
// measured by the time until the engines are idle.
TEST_F(TarnwellSftp, StoppingADriveThatWaitsForItsKeyPassphraseEndsTheQuestionAtOnce) {
    orbisk::keychain::MemoryStore keychain; // nothing stored: the application is asked
    orbisk::keychain::set_default_store(&keychain);
    {
        std::lock_guard<std::mutex> lock(asked_mutex);
        asked.clear();
    }
    setPromptCallback(&record_only); // nobody answers
    startup(kPassDrive.c_str());
    const std::string question = kPassDrive + ":key_passphrase:" + peer->setting("KEY_PASS");
    // Without this wait the stop could come before the question and the test would pass without
    // covering it.
    ASSERT_TRUE(orbisk_test::wait_until([&] { return was_asked(question); }, 60s));

    const auto before = std::chrono::steady_clock::now();
    std::string id = kPassDrive;
    shutdownDrive(id.data());
    // Far below the question's five-minute limit.
    EXPECT_TRUE(kvfs_engines::wait_until_idle(30s));
    // The clock started before shutdownDrive, so time spent inside that call counts as well, which
    // the limit of wait_until_idle does not cover.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    EXPECT_EQ(threads_named(SSHConnection::kKeepAliveThreadName), 0);
    // A stopped drive is no wrong passphrase: no failure is reported.
    {
        std::lock_guard<std::mutex> lock(asked_mutex);
        for (const std::string& line : asked)
            EXPECT_EQ(line.find(kestrune::kIncorrectKeyPassword), std::string::npos) << line;
    }
    setPromptCallback(nullptr);
    orbisk::keychain::set_default_store(nullptr);
}

} // namespace
