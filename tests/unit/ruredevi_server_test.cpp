// The bridge's file-icon socket server over real loopback TCP against a real
// FilesDB: the token first, lines split and joined across reads, every
// command, getFileId waiting (on the virtual clock) for a temporary id while
// other commands are served, reconnecting, refused peers (wrong token,
// overlong line, another user), the port range and stopping.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <mutex>
#include <optional>
#include <set>

#include "cache/files_db.h"
#include "connections/http_connection.h"
#include "core/logging.h"
#include "engine/ruredevi.h"
#include "platform/clock/clock.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kGuard = 5s; // real-time bound against a hang, never reached when all is well
const std::string kMount = "/home/u/Drive";

std::mutex seen_mutex;
std::vector<std::string> seen;
void collect(const char* text, unsigned long length) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.emplace_back(text, length);
}

// A connected test peer with line reads bounded by kGuard.
class Client {
public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Client() { close(); }
    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(const std::string& text) { ASSERT_TRUE(try_send(text)); }
    // False when the bytes could not all be sent (the server reset the connection).
    bool try_send(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    static std::string command(const std::string& name, const nlohmann::json& value) {
        return nlohmann::json{{"command", name}, {"value", value}}.dump() + "\n";
    }
    // The next line without its "\r\n"; nullopt when the connection ended.
    std::optional<std::string> line() {
        for (;;) {
            const std::size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string out = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return out;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) != 1) return "<timeout>";
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    nlohmann::json message() {
        const std::optional<std::string> text = line();
        if (!text) return "<closed>";
        return nlohmann::json::parse(*text, nullptr, false);
    }
    // True when the server closed the connection (EOF or reset).
    bool closed_by_server() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) != 1) return false;
        char c;
        return ::recv(fd_, &c, 1, 0) <= 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

nlohmann::json icons(const std::string& path, int icon) {
    return {{"command", "setFileIcons"}, {"value", {{path, icon}}}};
}

class IconServer : public testing::Test {
protected:
    void SetUp() override {
        kvlog::configure_logging();
        saved_v5_ = kvfs_v5.load();
        kvfs_v5.store(0);
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.clear();
        }
        setPromptCallback(&collect);
        testing::internal::CaptureStderr(); // the new database's schema notes
        db_ = std::make_unique<FilesDB>(dir_.str(), std::wstring(), dir_.str() + "/", kMount, nullptr,
                                        std::map<std::string, std::string>());
        testing::internal::GetCapturedStderr();
        add("/a.txt", "IDA");
        add("/offline.txt", "IDO", 0, 1);
        add("/done.txt", "IDD", 0, 2);
        add("/Dir", "IDDIR", 1);
        add("/caf\xC3\xA9.txt", "IDC", 0, 1); // NFC name, marked offline
        add("/na\xC3\xAFve.txt", "IDN");      // NFC name, not marked
        add("/infrequent.txt", "IDI", 0, 0, 1); // STANDARD_IA, not offline
        add("/new.txt", "0123456789__vqtemp__");
        add("/stuck.txt", "ABCDEF0123__vqtemp__");
    }
    void TearDown() override {
        for (auto& bridge : bridges_) bridge->stop_ruredevi();
        bridges_.clear();
        db_.reset();
        setPromptCallback(nullptr);
        kvfs_v5.store(saved_v5_);
        kvfs_online.store(1);
    }

    // A row with its offline state (0 normal, 1 requested, 2 available) and
    // the store's storage class, which icons never read.
    void add(const std::string& path, const std::string& id, int isdir = 0, int offline = 0, int storage_class = 0) {
        RepoObject row;
        row.id = id;
        row.parent_id = "0";
        row.isdir = isdir;
        row.sync_state = storage_class;
        row.name = path.substr(1);
        row.path = path;
        ASSERT_GE(db_->put(path, row, true, "FILES"), 0);
        if (offline != 0) db_->set_offline_state(path, offline);
    }
    int mark(const std::string& path) { return db_->offline_state(path); }

    // Starts a bridge's server and returns it once it announced its port.
    Ruredevi* start(const Ruredevi::ServerSettings& settings = {}) {
        bridges_.push_back(std::make_unique<Ruredevi>(kMount, "d1", db_.get(), "/f"));
        Ruredevi* bridge = bridges_.back().get();
        bridge->set_server_settings(settings);
        bridge->start_ruredevi();
        EXPECT_TRUE(orbisk_test::wait_until([&] { return bridge->server_port() != 0; }, kGuard));
        return bridge;
    }
    // The token that the last announcement carried, and its port.
    std::pair<int, std::string> announcement() {
        std::lock_guard<std::mutex> lock(seen_mutex);
        for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
            const kestrune::MessageLine line = kestrune::parse_line(*it);
            if (line.key != kestrune::kStartKvShell) continue;
            const std::size_t colon = line.value.find(':');
            return {std::stoi(line.value.substr(0, colon)), line.value.substr(colon + 1)};
        }
        return {0, ""};
    }
    // A connected peer that has shown the token.
    std::unique_ptr<Client> signed_in(Ruredevi* bridge) {
        auto [port, token] = announcement();
        auto client = std::make_unique<Client>(port);
        EXPECT_TRUE(client->connected());
        client->send(token + "\n");
        EXPECT_TRUE(orbisk_test::wait_until([&] { return bridge->is_authenticated(); }, kGuard));
        return client;
    }

    orbisk_test::TempDir dir_;
    std::unique_ptr<FilesDB> db_;
    std::vector<std::unique_ptr<Ruredevi>> bridges_;
    int saved_v5_ = 1;
};

} // namespace

TEST_F(IconServer, AnnouncesPortAndTokenWithTheTokenKeptOutOfTheEcho) {
    testing::internal::CaptureStdout();
    Ruredevi* bridge = start();
    const std::string echo = testing::internal::GetCapturedStdout();
    auto [port, token] = announcement();
    EXPECT_EQ(port, bridge->server_port());
    EXPECT_GE(port, 34001);
    EXPECT_LE(port, 35000);
    ASSERT_EQ(token.size(), 16u);
    EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(echo.find("d1:KESTRUNE_START_KVSHELL:" + std::to_string(port) + ":<redacted>"), std::string::npos) << echo;
    EXPECT_EQ(echo.find(token), std::string::npos);
    // Two servers never share a port or a token.
    start();
    auto [port2, token2] = announcement();
    EXPECT_NE(port2, port);
    EXPECT_NE(token2, token);
}

TEST_F(IconServer, TokenAndCommandsInOnePacketAndALineSplitAcrossReads) {
    Ruredevi* bridge = start();
    auto [port, token] = announcement();
    Client client(port);
    ASSERT_TRUE(client.connected());
    // The token and two commands in one packet, handled in order.
    client.send(token + "\n" + Client::command("getFileIconId", kMount + "/offline.txt") +
                Client::command("getFileIconId", kMount + "/missing.txt"));
    EXPECT_EQ(client.message(), icons(kMount + "/offline.txt", 3));
    EXPECT_EQ(client.message(), icons(kMount + "/missing.txt", 2));
    // A whole command with the first part of the next one, then the rest.
    const std::string second = Client::command("getFileIconId", kMount + "/done.txt");
    client.send(Client::command("getFileIconId", kMount + "/a.txt") + second.substr(0, 20));
    EXPECT_EQ(client.message(), icons(kMount + "/a.txt", 2));
    client.send(second.substr(20, 10));
    client.send(second.substr(30));
    EXPECT_EQ(client.message(), icons(kMount + "/done.txt", 1));
    EXPECT_TRUE(bridge->is_authenticated());
}

TEST_F(IconServer, IconLookupsOnlyForPathsBelowTheMount) {
    Ruredevi* bridge = start();
    auto client = signed_in(bridge);
    const std::string sentinel = kMount + "/a.txt";
    struct Case {
        std::string path;
        std::optional<int> icon; // nullopt: no answer
    };
    const std::vector<Case> cases = {
        {kMount + "/offline.txt", 3},
        {kMount + "/done.txt", 1},
        {kMount + "/Dir", 2},
        {kMount + "/infrequent.txt", 2}, // a storage class is no offline mark
        {kMount + "\\offline.txt", 3}, // backslashes become "/"
        {kMount + "/not/there", 2},
        {kMount, std::nullopt},
        {kMount + "/", std::nullopt},
        {kMount + "X/offline.txt", std::nullopt}, // shares the prefix only as text
        {"/elsewhere/offline.txt", std::nullopt},
        {"", std::nullopt},
        {kMount + "/cafe\xCC\x81.txt", std::nullopt}, // changed by normalisation
    };
    for (const Case& c : cases) {
        client->send(Client::command("getFileIconId", c.path) + Client::command("getFileIconId", sentinel));
        if (c.icon) {
            EXPECT_EQ(client->message(), icons(c.path, *c.icon)) << c.path;
        }
        EXPECT_EQ(client->message(), icons(sentinel, 2)) << c.path;
    }
}

TEST_F(IconServer, CommandsChangeTheBridgeAndTheOfflineMarks) {
    Ruredevi* bridge = start();
    auto client = signed_in(bridge);
    const std::string nfc_cafe = kMount + "/caf\xC3\xA9.txt";
    const std::string nfd_naive = kMount + "/nai\xCC\x88ve.txt";
    client->send(Client::command("promptReply", "secret answer") + Client::command("setOnlineStatus", "offline") +
                 Client::command("startObservingFolder", kMount + "/Dir") +
                 Client::command("startObservingFolder", kMount + "/Other") +
                 Client::command("endObservingFolder", kMount + "/Other") +
                 // Only the first path of the list is marked.
                 Client::command("setSyncStateOffline", {{"files", {kMount + "/a.txt", kMount + "/Dir"}}}) +
                 // A path reaches the row of its own bytes: the NFD spelling
                 // of a stored NFC name is another name.
                 Client::command("setSyncStateOnline", {{"files", {nfc_cafe}}}) +
                 Client::command("setSyncStateOffline", {{"files", {nfd_naive}}}) +
                 // Outside the mount and malformed values change nothing.
                 Client::command("setSyncStateOffline", {{"files", {kMount + "X/done.txt"}}}) +
                 Client::command("setSyncStateOnline", {{"files", "not a list"}}) + "not json\n" +
                 Client::command("getFileIconId", 42) + Client::command("noSuchCommand", "x") +
                 Client::command("getFileIconId", kMount + "/a.txt"));
    EXPECT_EQ(client->message(), icons(kMount + "/a.txt", 3));
    EXPECT_EQ(bridge->reply(), "secret answer");
    EXPECT_EQ(kvfs_online.load(), 0);
    EXPECT_EQ(bridge->observed_folders(), std::set<std::string>{kMount + "/Dir"});
    EXPECT_EQ(mark("/a.txt"), 1);
    EXPECT_EQ(mark("/Dir"), 0);
    EXPECT_EQ(mark("/caf\xC3\xA9.txt"), 0);
    EXPECT_EQ(mark("/na\xC3\xAFve.txt"), 0);
    EXPECT_EQ(mark("/nai\xCC\x88ve.txt"), -1); // no row of that spelling, none made
    EXPECT_EQ(mark("/done.txt"), 2);

    client->send(Client::command("setOnlineStatus", "sideways") + Client::command("getFileIconId", kMount + "/a.txt"));
    EXPECT_EQ(client->message(), icons(kMount + "/a.txt", 3));
    EXPECT_EQ(kvfs_online.load(), 0);
    client->send(Client::command("setOnlineStatus", "online") + Client::command("getFileIconId", kMount + "/a.txt"));
    EXPECT_EQ(client->message(), icons(kMount + "/a.txt", 3));
    EXPECT_EQ(kvfs_online.load(), 1);
}

TEST_F(IconServer, FileIdWaitsOnTheClockForAnUploadWhileOtherCommandsAreServed) {
    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped(clock);
    Ruredevi::ServerSettings settings;
    settings.file_id_limit = 10s;
    settings.file_id_interval = 500ms;
    Ruredevi* bridge = start(settings);
    auto client = signed_in(bridge);
    const nlohmann::json answer_a = {{"command", "setFileId"}, {"value", {{kMount + "/a.txt", "IDA"}, {"isdir", 0}}}};
    const nlohmann::json answer_dir = {{"command", "setFileId"}, {"value", {{kMount + "/Dir", "IDDIR"}, {"isdir", 1}}}};
    client->send(Client::command("getFileId", kMount + "/a.txt") + Client::command("getFileId", kMount + "/Dir"));
    EXPECT_EQ(client->message(), answer_a);
    EXPECT_EQ(client->message(), answer_dir);
    // No row, or outside the mount: an empty id at once.
    for (const std::string& path : {kMount + "/nothing", std::string("/etc/passwd")}) {
        client->send(Client::command("getFileId", path));
        EXPECT_EQ(client->message(), nlohmann::json({{"command", "setFileId"}, {"value", {{path, ""}, {"isdir", 0}}}}));
    }

    // Two temporary ids: other commands are answered while they wait.
    client->send(Client::command("getFileId", kMount + "/new.txt") + Client::command("getFileId", kMount + "/stuck.txt") +
                 Client::command("getFileIconId", kMount + "/offline.txt"));
    EXPECT_EQ(client->message(), icons(kMount + "/offline.txt", 3));
    // The upload of new.txt finishes: its answer follows the next look.
    RepoObject row;
    db_->update_temp_id("0123456789__vqtemp__", "PERMANENT", row, "FILES");
    clock.advance(500ms);
    EXPECT_EQ(client->message(),
              nlohmann::json({{"command", "setFileId"}, {"value", {{kMount + "/new.txt", "PERMANENT"}, {"isdir", 0}}}}));
    // stuck.txt never gets one: at the limit its id is answered as unknown.
    clock.advance(10s);
    EXPECT_EQ(client->message(),
              nlohmann::json({{"command", "setFileId"}, {"value", {{kMount + "/stuck.txt", ""}, {"isdir", 0}}}}));
    client->send(Client::command("getFileIconId", kMount + "/a.txt"));
    EXPECT_EQ(client->message(), icons(kMount + "/a.txt", 2));
    bridge->stop_ruredevi(); // before the virtual clock goes away
}

TEST_F(IconServer, APeerThatClosesIsForgottenAndTheNextOneSignsIn) {
    Ruredevi* bridge = start();
    auto first = signed_in(bridge);
    EXPECT_EQ(bridge->ruredevi_send_message("setFileIcons", {{"x", 1}}), 0);
    EXPECT_EQ(first->line(), R"({"command":"setFileIcons","value":{"x":1}})");
    first->close();
    EXPECT_TRUE(orbisk_test::wait_until([&] { return !bridge->is_authenticated(); }, kGuard));
    EXPECT_EQ(bridge->ruredevi_send_message("setFileIcons", {{"x", 1}}), -1);

    // The next peer must show the token again.
    auto [port, token] = announcement();
    Client second(port);
    ASSERT_TRUE(second.connected());
    EXPECT_EQ(bridge->ruredevi_send_message("setFileIcons", {{"x", 1}}), -1);
    second.send(token + "\n" + Client::command("getFileIconId", kMount + "/done.txt"));
    EXPECT_EQ(second.message(), icons(kMount + "/done.txt", 1));
    EXPECT_EQ(bridge->ruredevi_send_message("setFileIcons", {{"y", 2}}), 0);
    EXPECT_EQ(second.message(), icons("y", 2));
}

TEST_F(IconServer, APeerThatStopsReadingIsDroppedAfterTheSendLimit) {
    // Outlives the test: a thread of the engine may still be looking at it
    // when the test's scope ends.
    static orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped(clock);
    Ruredevi* bridge = start();
    auto client = signed_in(bridge);
    // The peer reads nothing: the socket buffers fill, then a line waits
    // for room until the limit passes on the clock.
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread writer([&] {
        const nlohmann::json value = {{std::string(64 * 1024, 'x'), 1}};
        while (bridge->ruredevi_send_message("setFileIcons", value) == 0) ++sent;
        done = true;
    });
    EXPECT_TRUE(orbisk_test::wait_until(
        [&] {
            clock.advance(1s);
            return done.load();
        },
        kGuard));
    writer.join();
    EXPECT_GT(sent.load(), 0);
    EXPECT_TRUE(orbisk_test::wait_until([&] { return !bridge->is_authenticated(); }, kGuard));
    EXPECT_EQ(bridge->ruredevi_send_message("setFileIcons", {{"x", 1}}), -1);
    bridge->stop_ruredevi();
}

TEST_F(IconServer, AWrongTokenOrAnOverlongLineClosesBeforeAnyCommand) {
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> cases = {
        {"another token", [](const std::string& t) { return std::string(t.size(), 'A') + "\n"; }},
        {"token with carriage return", [](const std::string& t) { return t + "\r\n"; }},
        {"token prefix", [](const std::string& t) { return t.substr(0, 8) + "\n"; }},
        {"empty line", [](const std::string&) { return std::string("\n"); }},
        {"a command first", [](const std::string&) { return Client::command("getFileIconId", kMount + "/a.txt"); }},
        // More than a token's length without a newline.
        {"endless first line", [](const std::string& t) { return t + t; }},
    };
    for (const auto& [what, first_bytes] : cases) {
        Ruredevi* bridge = start();
        auto [port, token] = announcement();
        Client client(port);
        ASSERT_TRUE(client.connected()) << what;
        client.send(first_bytes(token) + Client::command("getFileIconId", kMount + "/a.txt"));
        EXPECT_TRUE(client.closed_by_server()) << what;
        EXPECT_FALSE(bridge->is_authenticated()) << what;
        // The server has ended: even the right token gets no answer now.
        Client after(port);
        // A connection the ended server's socket still accepted may be reset
        // before the bytes go out: that is no answer either.
        if (after.connected() && after.try_send(token + "\n" + Client::command("getFileIconId", kMount + "/a.txt"))) {
            EXPECT_TRUE(after.closed_by_server()) << what;
        }
    }
}

TEST_F(IconServer, APeerOfAnotherUserIsClosedBeforeAnyByteIsRead) {
    if (geteuid() != 0) GTEST_SKIP() << "switching a test peer to uid 65534 needs root";
    Ruredevi* bridge = start();
    auto [port, token] = announcement();
    // The child connects as nobody, sends the token and reports whether the
    // server closed the connection (0) or answered anything (1).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(4);
        const std::string text = token + "\n" + Client::command("getFileIconId", kMount + "/a.txt");
        (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) _exit(2);
        char c;
        _exit(::recv(fd, &c, 1, 0) <= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(bridge->is_authenticated());
    // Our own user is still served afterwards.
    auto client = signed_in(bridge);
    client->send(Client::command("getFileIconId", kMount + "/a.txt"));
    EXPECT_EQ(client->message(), icons(kMount + "/a.txt", 2));
}

TEST_F(IconServer, TakesTheNextFreePortAndEndsWhenNoneIsFree) {
    // Hold a port below the ephemeral range (so no outgoing connection takes
    // its neighbour meanwhile) whose neighbour is free.
    auto bound = [](int port, bool keep) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, 1) == 0;
        if (!ok || !keep) {
            ::close(fd);
            return ok ? 0 : -1;
        }
        return fd;
    };
    int held = -1;
    int port = 0;
    for (int candidate = 20001; candidate < 30000 && port == 0; candidate += 2) {
        held = bound(candidate, true);
        if (held < 0) continue;
        if (bound(candidate + 1, false) == 0) port = candidate;
        else ::close(held);
    }
    ASSERT_NE(port, 0);
    Ruredevi* bridge = start({port, port + 1});
    EXPECT_EQ(bridge->server_port(), port + 1);
    EXPECT_EQ(announcement().first, port + 1);

    // Only the held port in the range: the server ends with a log line.
    bridges_.push_back(std::make_unique<Ruredevi>(kMount, "d1", db_.get(), "/f"));
    Ruredevi* none = bridges_.back().get();
    none->set_server_settings({port, port});
    none->start_ruredevi();
    none->stop_ruredevi(); // joins the thread, which has ended or ends now
    EXPECT_EQ(none->server_port(), 0);
    ::close(held);
}

TEST_F(IconServer, ServersStartedTogetherEachFindAPort) {
    // Servers that race for the same first ports: one that loses a port
    // between binding and listening still goes on to the next one. A range
    // of this process's own, below the ephemeral ports: a peer of another
    // test process that met a server here with its own token would end it,
    // and its port could then be taken by a second server of this test.
    constexpr int kServers = 24;
    const int first = 21000 + static_cast<int>(::getpid() % 80) * 100;
    for (int i = 0; i < kServers; ++i) {
        bridges_.push_back(std::make_unique<Ruredevi>(kMount, "d" + std::to_string(i), db_.get(), "/f"));
        bridges_.back()->set_server_settings({first, first + 99});
    }
    for (auto& bridge : bridges_) bridge->start_ruredevi();
    std::set<int> ports;
    for (auto& bridge : bridges_) {
        EXPECT_TRUE(orbisk_test::wait_until([&] { return bridge->server_port() != 0; }, kGuard));
        ports.insert(bridge->server_port());
    }
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(kServers));
}

TEST_F(IconServer, StopsWithItsBridgeAndIsInertWhileV5IsSet) {
    Ruredevi* bridge = start();
    auto client = signed_in(bridge);
    bridge->stop_ruredevi();
    EXPECT_TRUE(client->closed_by_server());
    EXPECT_EQ(bridge->ruredevi_send_message("setFileIcons", {{"x", 1}}), -1);
    bridge->start_ruredevi(); // never restarted
    EXPECT_FALSE(bridge->is_authenticated());

    kvfs_v5.store(1);
    Ruredevi inert(kMount, "d1", db_.get(), "/f");
    inert.start_ruredevi();
    EXPECT_FALSE(inert.is_started());
    EXPECT_EQ(inert.ruredevi_send_message("setFileIcons", {{"x", 1}}), 0);
}
