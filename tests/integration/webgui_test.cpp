// The web configuration server over HTTP in a temporary home: every route
// with the connections file checked after each request, the naming and id
// rules, bad bodies and unusable files, secrets kept out of the file, the
// session token's start file and cookie, hostile requests (foreign Host,
// foreign Origin, no session, another user), 20 concurrent creates, and the
// OAuth relay through the transport's connect-to seam.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "core/logging.h"
#include "engine/kvfs.h"
#include "engine/main_entry.h"
#include "engine/support_paths.h"
#include "engine/webgui.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_http_server.h"
#include "platform/keychain/keychain.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// What send() hands back. The status stays 0 when no answer came at all, so a check against 200,
// 403 or the like fails instead of passing on a default.
struct Reply {
    int status = 0;
    std::string body;
    httplib::Headers headers;
    // A header that is absent reads as "", the same as an empty one. The tests rely on this to
    // assert that a header was not sent, such as Set-Cookie on a refused sign-in.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// Runs a real server on its own thread inside the test process, against a home folder and a
// keychain that belong to the one test. SetUp redirects the environment before a server exists. A
// test then calls start(), or bind_server() when it wants the socket without accepting, and
// TearDown ends the server before it puts the process-wide state back.
class WebGUITest : public testing::Test {
protected:
    void SetUp() override {
        kvlog::configure_logging();
        for (const char* name : {"HOME", "XDG_DATA_HOME", "ORBISK_RUNTIME_DIR"}) {
            const char* old = std::getenv(name);
            // The value is copied because later setenv calls may invalidate what getenv returned.
            // nullopt marks a variable that was not set, which differs from one set to "", so that
            // TearDown can unset it again.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        setenv("HOME", home_.str().c_str(), 1);
        setenv("XDG_DATA_HOME", (home_.str() + "/data").c_str(), 1);
        setenv("ORBISK_RUNTIME_DIR", (home_.str() + "/run").c_str(), 1);
        // The default store is a process-wide pointer, here to a member of this fixture. TearDown
        // has to clear it before the fixture is destroyed, or it would dangle into the next test.
        orbisk::keychain::set_default_store(&keychain_);
    }
    void TearDown() override {
        // First, because until the server's thread has been joined it may still read the
        // environment and the keychain that the next lines take away.
        stop();
        orbisk::keychain::set_default_store(nullptr);
        for (auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

    // A server on a free port that does not open a browser, bound but not
    // yet accepting.
    void bind_server(webgui::Settings settings = {}) {
        // Port 0 lets the system choose a free one, and the real number is read back once bound.
        // These two settings override whatever the caller passed; the rest of the caller's
        // settings are kept.
        settings.port = 0;
        settings.open_browser = false;
        server_ = std::make_unique<WebGUIServer>(std::move(settings));
        std::string error;
        // A fatal failure leaves only this helper, not its caller, so callers check
        // HasFatalFailure() before they use the server.
        ASSERT_TRUE(server_->bind(&error)) << error;
        port_ = server_->port();
    }

    void start(webgui::Settings settings = {}) {
        bind_server(std::move(settings));
        if (HasFatalFailure()) return;
        // No wait for the thread is needed before signing in: the socket is already bound, and a
        // connection made before listen() runs is held until the server accepts it.
        thread_ = std::thread([this] { server_->listen(); });
        cookie_ = sign_in();
        ASSERT_FALSE(cookie_.empty());
    }
    // May be called twice: a test can stop the server itself and TearDown then finds nothing to
    // do. The order matters. stop() makes listen() return, the join waits for that, and only then
    // is the server destroyed, since the thread is still using it until it ends. After
    // bind_server() alone there is no thread to join.
    void stop() {
        if (!server_) return;
        server_->stop();
        if (thread_.joinable()) thread_.join();
        server_.reset();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string file() const { return orbisk::paths::connections_file(); }
    std::string file_text() const { return orbisk_test::read_file(file()); }
    // Parsing without exceptions turns broken text into a discarded value, which compares unequal
    // to the expected list, so the test reports a failure rather than a throw.
    nlohmann::json file_json() const { return nlohmann::json::parse(file_text(), nullptr, false); }
    // The folder is created here because the server makes it only when a request first needs it.
    // The stream is a temporary, so the text is flushed and closed before the next request can
    // read it.
    void write_file(const std::string& text) {
        std::filesystem::create_directories(orbisk::paths::support_folder());
        std::ofstream(file()) << text;
    }

    // The token as the browser gets it: from the start file's form.
    std::string start_token() const {
        std::smatch match;
        // Kept in a named string because the match holds iterators into the text it searched and
        // is read afterwards.
        const std::string page = orbisk_test::read_file(server_->start_file());
        return std::regex_search(page, match, std::regex("name=\"token\" value=\"([0-9A-F]+)\"")) ? match[1].str() : "";
    }
    // Posts the start token and returns the session value from the Set-Cookie header, or "" when
    // it has none. The origin is "null", which is what a browser sends for a form on a page opened
    // from a file. No cookie is sent, as there is none yet.
    std::string sign_in() {
        Reply reply = send("POST", "/session", "token=" + start_token(), {{"Origin", "null"}}, false);
        EXPECT_EQ(reply.status, 303);
        std::smatch match;
        const std::string cookie = reply.header("Set-Cookie");
        return std::regex_search(cookie, match, std::regex("^orbisk_session=([0-9A-F]+);")) ? match[1].str() : "";
    }

    // A request with our Host, our Origin and the session cookie unless the
    // headers say otherwise (an empty value drops the header).
    Reply send(const std::string& method, const std::string& path, const std::string& body = "",
               std::map<std::string, std::string> headers = {}, bool session = true) {
        // A client for each call means a connection for each call, so several threads can call
        // send() at once; of the fixture they only read port_ and cookie_.
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(10, 0);
        httplib::Request request;
        request.method = method;
        request.path = path;
        request.body = body;
        std::map<std::string, std::string> all = {{"Origin", origin()}};
        // The unrelated cookie in front makes the server pick its own out of a list instead of
        // taking the whole header.
        if (session) all["Cookie"] = "other=1; orbisk_session=" + cookie_;
        // A given header replaces the default of the same name, and an empty value replaces it too
        // and is then skipped below. Names are compared exactly here, so they must be spelled like
        // the defaults: "origin" would be sent beside "Origin".
        for (auto& [k, v] : headers) all[k] = v;
        for (auto& [k, v] : all)
            if (!v.empty()) request.headers.emplace(k, v);
        // JSON is assumed for any body whose caller names no type, so the relay tests that send a
        // real form name theirs. An empty body is given no type here.
        if (!body.empty() && !request.has_header("Content-Type")) request.headers.emplace("Content-Type", "application/json");
        auto result = client.send(request);
        Reply reply;
        if (!result) return reply;
        reply.status = result->status;
        reply.body = result->body;
        reply.headers = result->headers;
        return reply;
    }

    orbisk_test::TempDir home_;
    orbisk::keychain::MemoryStore keychain_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::unique_ptr<WebGUIServer> server_;
    // Must be joined before the fixture is destroyed, because the destructor of a thread that is
    // still joinable ends the whole process. stop() sees to that.
    std::thread thread_;
    int port_ = 0;
    std::string cookie_;
};

// Ten upper-case hex digits and nothing else, as regex_match has to cover the whole string. An id
// sent by the page, such as "mine", therefore fails. The type is tested first because
// get<std::string>() throws on other types.
bool is_new_id(const nlohmann::json& id) {
    return id.is_string() && std::regex_match(id.get<std::string>(), std::regex("[0-9A-F]{10}"));
}

} // namespace

TEST_F(WebGUITest, FreshHomeListsNothingAndCreatesOnlyThePrivateFolder) {
    start();
    // Neither starting nor signing in touches the support folder. The first list request creates
    // it, and even that does not create the connections file.
    EXPECT_FALSE(std::filesystem::exists(orbisk::paths::support_folder()));
    Reply reply = send("GET", "/api/drives");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply.body), nlohmann::json::array());
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    struct stat st {};
    ASSERT_EQ(stat(orbisk::paths::support_folder().c_str(), &st), 0);
    // The mask drops the file type bits that stat puts in the same field, leaving only the
    // permissions: the owner's alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(WebGUITest, EveryRouteWithTheFileCheckedAfterEachRequest) {
    start();
    // Create: the page's id is replaced, serviceStatus is shown, never stored.
    Reply created = send("POST", "/api/drives", R"({"name": "Work", "id": "mine", "type": "s3", "serviceStatus": "x"})");
    ASSERT_EQ(created.status, 200);
    nlohmann::json list = nlohmann::json::parse(created.body);
    ASSERT_EQ(list.size(), 1u);
    const std::string id = list[0]["id"];
    EXPECT_TRUE(is_new_id(list[0]["id"])) << id;
    EXPECT_EQ(list[0]["serviceStatus"], "");
    // Both sides are parsed, so key order and blanks do not count. The layout of the text is
    // checked separately below.
    EXPECT_EQ(file_json(), nlohmann::json::parse(R"([{"name": "Work", "type": "s3", "id": ")" + id + R"("}])"));
    struct stat st {};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file_text().substr(0, 3), "[\n ") << "indent of one blank";

    // Read one and all.
    Reply one = send("GET", "/api/drives/" + id);
    EXPECT_EQ(nlohmann::json::parse(one.body), nlohmann::json({{"name", "Work"}, {"type", "s3"}, {"id", id}, {"serviceStatus", ""}}));
    // An id that is not in the list is answered with an empty body, not with an error text or an
    // empty object.
    EXPECT_EQ(send("GET", "/api/drives/nope").body, "");
    EXPECT_EQ(nlohmann::json::parse(send("GET", "/api/drives").body).size(), 1u);

    // Replace: the path's id stays even when the body has none.
    Reply patched = send("PATCH", "/api/drives/" + id, R"({"name": "Renamed", "type": "s3", "serviceStatus": ""})");
    EXPECT_EQ(patched.status, 200);
    EXPECT_EQ(nlohmann::json::parse(patched.body)["id"], id);
    EXPECT_EQ(file_json(), nlohmann::json::parse(R"([{"name": "Renamed", "type": "s3", "id": ")" + id + R"("}])"));
    EXPECT_EQ(send("PATCH", "/api/drives/nope", R"({"name": "X"})").body, "");
    EXPECT_EQ(file_json()[0]["name"], "Renamed");

    // Service actions change nothing.
    const std::string before = file_text();
    Reply put = send("PUT", "/api/drives/" + id, R"({"action": "mount"})");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, "");
    // Compared as text, so even a rewrite of the same list with another layout would show.
    EXPECT_EQ(file_text(), before);

    // Settings, the redirect landing and the preflight.
    nlohmann::json settings = nlohmann::json::parse(send("GET", "/api/settings").body);
    EXPECT_EQ(settings["version"], kvfs_entry::kVersion);
    EXPECT_TRUE(settings["hostname"].is_string());
    // Sent without a session because the provider's redirect comes from another site, and a
    // browser does not attach a SameSite=Strict cookie to such a navigation.
    Reply landing = send("GET", "/oauth", "", {}, false);
    EXPECT_EQ(landing.body, "All set, please return to Kestrune.");
    EXPECT_EQ(landing.header("Access-Control-Allow-Origin"), "");
    // Browsers send preflights without cookies, so this has to be answered without a session, for
    // paths of any depth.
    Reply preflight = send("OPTIONS", "/api/drives/anything/at/all", "", {}, false);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET,POST,PATCH,DELETE,PUT");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), origin());
    for (const char* page : {"/", "/drives"}) {
        // A browser opening a page by its address sends no Origin, and before sign-in it has no
        // cookie either, so the page itself must need neither.
        Reply html = send("GET", page, "", {{"Origin", ""}}, false);
        EXPECT_EQ(html.status, 200);
        EXPECT_EQ(html.header("Content-Type"), "text/html");
        EXPECT_EQ(html.body, webgui::kPage);
    }

    // Delete: the last one leaves an empty array.
    Reply deleted = send("DELETE", "/api/drives/" + id);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, "");
    EXPECT_EQ(file_json(), nlohmann::json::array());
}

TEST_F(WebGUITest, NewNamesAreNumberedOnlyWhenTaken) {
    start();
    struct Case {
        std::vector<std::string> existing;
        std::string sent, stored;
    };
    // The lowest free number from 1 is taken. With "Work" and "Work (2)" present a new "Work"
    // becomes "Work (1)". With only "Work (1)" present the plain name is free and is kept. Case
    // counts, so "work" does not occupy "Work".
    const std::vector<Case> cases = {
        {{}, "Work", "Work"},
        {{"Work", "Work (1)"}, "Work", "Work (2)"},
        {{"Work (1)"}, "Work", "Work"},
        {{"Work", "Work (2)"}, "Work", "Work (1)"},
        {{"work"}, "Work", "Work"},
    };
    // One server handles all the cases while the file is replaced beneath it, so this also shows
    // that the list is read again for each request and not kept in memory.
    for (const Case& c : cases) {
        nlohmann::json list = nlohmann::json::array();
        for (const std::string& name : c.existing) list.push_back({{"name", name}, {"id", "X" + name}});
        write_file(list.dump());
        Reply reply = send("POST", "/api/drives", nlohmann::json({{"name", c.sent}}).dump());
        ASSERT_EQ(reply.status, 200) << c.sent;
        // A new connection goes to the end of the list, which is why the last record is the one to
        // look at.
        EXPECT_EQ(file_json().back()["name"], c.stored) << c.sent;
        EXPECT_EQ(file_json().size(), c.existing.size() + 1);
    }
}

TEST_F(WebGUITest, BadBodiesAnd400WithNothingWritten) {
    start();
    write_file(R"([{"name": "A", "id": "ID1"}])");
    const std::string before = file_text();
    // Method, path and body. The bodies are of three kinds: text that is not JSON, JSON that is
    // not an object, and an object whose name is missing or not a string. PUT changes nothing, yet
    // its body still has to parse.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"POST", "/api/drives", "not json"},
        {"POST", "/api/drives", "[1, 2]"},
        {"POST", "/api/drives", R"("text")"},
        {"POST", "/api/drives", R"({"type": "s3"})"},
        {"POST", "/api/drives", R"({"name": 7})"},
        {"POST", "/api/drives", ""},
        {"PATCH", "/api/drives/ID1", "{broken"},
        {"PATCH", "/api/drives/ID1", "[]"},
        {"PUT", "/api/drives/ID1", "nope"},
    };
    for (const auto& [method, path, body] : cases) {
        EXPECT_EQ(send(method, path, body).status, 400) << method << " " << body;
        EXPECT_EQ(file_text(), before) << method << " " << body;
    }
}

TEST_F(WebGUITest, AnUnusableFileAnswers500AndIsKept) {
    start();
    // Not JSON, JSON that is not an array, and bytes that are not UTF-8. If the server took any of
    // them for an empty list, the next create would overwrite what the user might still repair by
    // hand.
    for (const std::string& content : std::vector<std::string>{"{not json", R"({"name": "an object"})", "\xff\xfe"}) {
        write_file(content);
        EXPECT_EQ(send("GET", "/api/drives").status, 500) << content;
        EXPECT_EQ(send("POST", "/api/drives", R"({"name": "New"})").status, 500) << content;
        EXPECT_EQ(send("DELETE", "/api/drives/x").status, 500) << content;
        EXPECT_EQ(file_text(), content);
    }
    // A write that fails leaves the old list and says so.
    write_file(R"([{"name": "A", "id": "ID1"}])");
    const std::string before = file_text();
    // A directory under the temporary file's name makes opening that file fail, even for root,
    // whom permission bits would not stop. The server runs in this process, so the pid is the
    // same. The name has to match the one the server writes to, otherwise the write succeeds and
    // the 500 never comes.
    std::filesystem::create_directory(file() + ".tmp-" + std::to_string(getpid()));
    EXPECT_EQ(send("POST", "/api/drives", R"({"name": "New"})").status, 500);
    EXPECT_EQ(send("DELETE", "/api/drives/ID1").status, 500);
    EXPECT_EQ(file_text(), before);
}

TEST_F(WebGUITest, PasswordsGoToTheKeychainNeverToTheFileOrAReply) {
    start();
    Reply created = send("POST", "/api/drives", R"({"name": "S", "host": "h.example", "username": "u", "password": "p1"})");
    ASSERT_EQ(created.status, 200);
    EXPECT_EQ(created.body.find("p1"), std::string::npos);
    EXPECT_EQ(file_text().find("password"), std::string::npos);
    std::string secret;
    // The password is filed under the connection's host and user name, in the in-memory store that
    // SetUp installed as the default.
    ASSERT_EQ(keychain_.find("h.example", "u", &secret), orbisk::keychain::kOk);
    EXPECT_EQ(secret, "p1");
    const std::string id = file_json()[0]["id"];
    // This time the address comes as "server" instead of "host", and the keychain entry has to be
    // filed under it all the same. The new address and user make it a different entry from the
    // first, so finding p2 cannot be a leftover of p1.
    Reply patched = send("PATCH", "/api/drives/" + id, R"({"name": "S", "server": "s.example", "username": "v", "password": "p2"})");
    EXPECT_EQ(patched.body.find("p2"), std::string::npos);
    EXPECT_EQ(file_text().find("p2"), std::string::npos);
    ASSERT_EQ(keychain_.find("s.example", "v", &secret), orbisk::keychain::kOk);
    EXPECT_EQ(secret, "p2");
}

TEST_F(WebGUITest, TheSessionComesFromThePrivateStartFile) {
    start();
    struct stat st {};
    ASSERT_EQ(stat(server_->start_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // rfind with position 0 matches only at the very start, so this tests that the path begins
    // with the runtime folder.
    EXPECT_EQ(server_->start_file().rfind(home_.str() + "/run/", 0), 0u);
    EXPECT_EQ(start_token().size(), 32u);
    // start() has already signed in with this token, so a second sign-in shows that it stays valid
    // while the server runs.
    Reply reply = send("POST", "/session", "token=" + start_token(), {{"Origin", "null"}}, false);
    const std::string cookie = reply.header("Set-Cookie");
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos);
    EXPECT_EQ(reply.header("Location"), "/drives");
    // The cookie is not the start token, and a wrong token gets nothing.
    EXPECT_EQ(cookie.find(start_token()), std::string::npos);
    // A token of the right length but the wrong value, an empty one, and a body without the field.
    for (const std::string& token : {std::string("token=") + std::string(32, 'A'), std::string("token="), std::string("")}) {
        Reply refused = send("POST", "/session", token, {{"Origin", "null"}}, false);
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.header("Set-Cookie"), "");
    }
    // Copied first, because stop() destroys the server that knows the path. Stopping must also
    // remove the file, since the token in it is of no use afterwards.
    const std::string start_file = server_->start_file();
    stop();
    EXPECT_FALSE(std::filesystem::exists(start_file));
}

TEST_F(WebGUITest, HostileRequestsAre403AndChangeNothing) {
    start();
    write_file(R"([{"name": "A", "id": "ID1"}])");
    const std::string before = file_text();
    const std::string port = std::to_string(port_);
    struct Case {
        const char* what;
        std::map<std::string, std::string> headers;
        bool session;
    };
    // Each case departs from a good request in one respect, so the refusal can have only that
    // cause. The first Host carries our real port and is wrong only in its name; the third has the
    // right address and the wrong port. The origin "null", which /session accepts, is not enough
    // for these routes.
    const std::vector<Case> cases = {
        {"foreign Host", {{"Host", "evil.example:" + port}}, true},
        {"rebound name", {{"Host", "attacker.example"}}, true},
        {"another port", {{"Host", "127.0.0.1:1"}}, true},
        {"foreign Origin", {{"Origin", "http://evil.example"}}, true},
        {"another loopback origin", {{"Origin", "http://127.0.0.1:1"}}, true},
        {"origin null", {{"Origin", "null"}}, true},
        {"no session", {}, false},
        {"wrong session", {{"Cookie", "orbisk_session=" + std::string(32, '0')}}, false},
    };
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"GET", "/api/drives"},      {"GET", "/api/drives/ID1"}, {"POST", "/api/drives"},
        {"PATCH", "/api/drives/ID1"}, {"DELETE", "/api/drives/ID1"}, {"GET", "/api/settings"},
        {"POST", "/oauth/authorize/gdrive"},
    };
    for (const Case& c : cases) {
        for (const auto& [method, path] : requests) {
            // The bodies sent would be valid for creating or replacing a drive, so a 403 here
            // comes from the headers and not from the content.
            Reply reply = send(method, path, method == "GET" || method == "DELETE" ? "" : R"({"name": "B"})", c.headers, c.session);
            EXPECT_EQ(reply.status, 403) << c.what << ": " << method << " " << path;
            EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "") << c.what;
            EXPECT_EQ(file_text(), before) << c.what;
        }
    }
    // Changes without any Origin are refused too; reads without one pass.
    EXPECT_EQ(send("DELETE", "/api/drives/ID1", "", {{"Origin", ""}}).status, 403);
    // Browsers leave Origin out of a page's own GET requests, so refusing reads without one would
    // break the page.
    EXPECT_EQ(send("GET", "/api/drives", "", {{"Origin", ""}}).status, 200);
    // Our other name is our origin.
    Reply local = send("GET", "/api/drives", "", {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}});
    EXPECT_EQ(local.status, 200);
    // The answer names the origin that was asked from, not a fixed one: a page opened as localhost
    // would be refused by its browser if the reply said 127.0.0.1.
    EXPECT_EQ(local.header("Access-Control-Allow-Origin"), "http://localhost:" + port);
    EXPECT_EQ(file_text(), before);
}

TEST_F(WebGUITest, AConnectionOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "switching a test client to uid 65534 needs root";
    start();
    write_file(R"([{"name": "A", "id": "ID1"}])");
    // The child has its own copy of port_ and cookie_ but not the server's thread, which goes on
    // running in the parent and answers it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        httplib::Client client("127.0.0.1", port_);
        // A good origin and the valid session cookie, so the only thing left to refuse is the user
        // who owns the connection.
        httplib::Headers headers = {{"Origin", origin()}, {"Cookie", "orbisk_session=" + cookie_}};
        auto result = client.Delete("/api/drives/ID1", headers);
        // _exit leaves the child without running TearDown or destructors, which would remove the
        // temporary home under the parent. The codes tell the parent what happened: 0 for a 403, 1
        // for any other status, 2 for no answer and 3 when the user could not be switched.
        _exit(!result ? 2 : result->status == 403 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(file_json().size(), 1u);
}

TEST_F(WebGUITest, TwentyConcurrentCreatesAreAllKept) {
    start();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 20; ++i) {
        // i is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, i] {
            if (send("POST", "/api/drives", nlohmann::json({{"name", "D" + std::to_string(i)}}).dump()).status == 200) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 20);
    const nlohmann::json list = file_json();
    // Each create reads the list, appends and writes it back. If two of them overlapped, the later
    // write would drop the earlier record and fewer than 20 would remain.
    ASSERT_EQ(list.size(), 20u);
    std::set<std::string> names, ids;
    for (const auto& record : list) {
        names.insert(record["name"].get<std::string>());
        ids.insert(record["id"].get<std::string>());
    }
    EXPECT_EQ(names.size(), 20u);
    // A set folds duplicates together, so 20 entries mean that no two creates were given the same
    // id.
    EXPECT_EQ(ids.size(), 20u);
}

// A page opens many connections at once; while the server has not yet
// accepted any (a busy CPU), each must still complete its handshake and get
// its answer once the server runs, not be dropped by a short listen queue.
TEST_F(WebGUITest, ConnectionsOpenedBeforeTheServerAcceptsAreAllAnswered) {
    // Bound only: nobody accepts yet, and nobody signs in. That is enough here because the request
    // below is for "/", which needs no session.
    bind_server();
    ASSERT_FALSE(HasFatalFailure());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> waiting;
    for (int i = 0; i < 20; ++i) {
        // Non-blocking, so that connect returns at once and all 20 handshakes are under way
        // together instead of one after another.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        waiting.push_back({fd, POLLOUT, 0});
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }
    // A dropped handshake is retried by the kernel after a second and more;
    // the bound only keeps a failing run from waiting for its timeout.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<int> connected;
    while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
        // The short timeout lets the loop look at the deadline again even when no socket has
        // changed.
        ASSERT_GE(::poll(waiting.data(), waiting.size(), 100), 0);
        for (auto it = waiting.begin(); it != waiting.end();) {
            // Only this branch advances the iterator; below, erase already returns the next
            // element.
            if (it->revents == 0) { ++it; continue; }
            int so_error = 0;
            socklen_t length = sizeof(so_error);
            ::getsockopt(it->fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
            // A socket reports an event when its handshake succeeds and also when it fails.
            // SO_ERROR tells the two apart, with 0 meaning connected.
            EXPECT_EQ(so_error, 0) << std::strerror(so_error);
            connected.push_back(it->fd);
            it = waiting.erase(it);
        }
    }
    EXPECT_TRUE(waiting.empty()) << waiting.size() << " of 20 connections were not taken";
    for (const pollfd& p : waiting) ::close(p.fd);
    // Only now does anyone accept. Storing the thread in the fixture lets stop() join it as usual.
    thread_ = std::thread([this] { server_->listen(); });
    // Written by hand because the sockets are already connected. "Connection: close" has the
    // server end each connection after its answer instead of holding it open for further requests.
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n\r\n";
    for (const int fd : connected) {
        ::fcntl(fd, F_SETFL, 0);
        // The socket was just made blocking again, so without a limit a missing answer would hang
        // the test; with it, recv gives up after ten seconds.
        const timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        // MSG_NOSIGNAL turns a write to a connection the server has closed into an error that this
        // check reports, instead of a SIGPIPE that ends the test program.
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        // Exactly as long as "HTTP/1.1 200". recv may deliver fewer bytes at a time, hence the
        // loop; a closed connection or a timeout leaves the text short and the comparison fails.
        char head[12] = {};
        std::size_t got = 0;
        while (got < sizeof(head)) {
            const ssize_t n = ::recv(fd, head + got, sizeof(head) - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(std::string(head, got), "HTTP/1.1 200");
        ::close(fd);
    }
}

TEST_F(WebGUITest, TheRelayPostsThePagesFormWithItsVerifierAndPassesTheReplyThrough) {
    orbisk_test::FakeOAuthService service;
    orbisk_test::FakeOAuthService::Config config;
    config.client_secret = "";
    // The form below carries code=A and then code=B. The service accepts only B, so the exchange
    // succeeds only if both fields arrive in order and the later one counts.
    config.code = "B";
    config.redirect_uri = "http://127.0.0.1/oauth";
    service.configure(config);
    webgui::Settings settings;
    // The token endpoint is reached through the connect-to seam.
    settings.relay_connect_to = {"oauth.test:80:127.0.0.1:" + std::to_string(service.server.port())};
    std::vector<std::string> types;
    settings.backend_factory = [&types](const std::string& type) -> std::shared_ptr<Connection> {
        types.push_back(type);
        if (type == "box") return nullptr; // as a backend this build lacks
        auto backend = std::make_shared<orbisk_test::PlainHTTPConnection>("http://oauth.test");
        backend->token_url = "http://oauth.test/token";
        return backend;
    };
    start(settings);
    // Starts a sign-in for the type and returns its state, which the relay later looks up to find
    // the verifier.
    auto state_of = [this](const std::string& type) {
        return nlohmann::json::parse(send("POST", "/oauth/start/" + type).body, nullptr, false).value("state", "");
    };
    // The unknown field x and the repeated code have to survive the relay. The state is left out
    // here and added for the request, so that this text is what the service should have received
    // apart from the verifier.
    const std::string body = "grant_type=authorization_code&code=A&x=1&code=B&client_id=client&redirect_uri=http%3A%2F%2F127.0.0.1%2Foauth";
    Reply reply = send("POST", "/oauth/authorize/gdrive", body + "&state=" + state_of("gdrive"),
                       {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(reply.status, 200);
    nlohmann::json token = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(token.is_object()) << reply.body;
    EXPECT_TRUE(service.issued(token["access_token"]));
    ASSERT_EQ(service.forms().size(), 1u);
    // The page's form as it came, its state replaced by the sign-in's verifier.
    auto sent = service.forms()[0];
    // PKCE allows verifiers of 43 to 128 characters.
    EXPECT_EQ(sent["code_verifier"].size(), 64u);
    sent.erase("code_verifier");
    EXPECT_EQ(sent, orbisk_test::parse_form(body));
    // An error of the service passes through as it came.
    Reply refused = send("POST", "/oauth/authorize/dropbox",
                         "grant_type=authorization_code&code=wrong&client_id=client&state=" + state_of("dropbox"),
                         {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_NE(refused.body.find("invalid_grant"), std::string::npos) << refused.body;
    // This form carries no state, yet the answer is 501 and not the 400 for a bad state: the lack
    // of a backend is found first.
    Reply missing = send("POST", "/oauth/authorize/box", body);
    EXPECT_EQ(missing.status, 501);
    EXPECT_NE(missing.body.find("box"), std::string::npos);
    // One call for each relayed exchange. The two sign-ins that state_of() started added none, so
    // starting a sign-in does not build a backend.
    EXPECT_EQ(types, (std::vector<std::string>{"gdrive", "dropbox", "box"}));
}

// The page's sign-in with PKCE, against the providers' fake (which refuses
// an authorisation without an S256 challenge and a code without its
// verifier): the server starts the sign-in, hands the page the state and
// the challenge only, and adds the verifier to the code exchange, once.
TEST_F(WebGUITest, ASignInStartedHereIsExchangedWithItsVerifierOnce) {
    orbisk_test::FakeOAuthProviders providers;
    providers.consentAtOnce = true;
    webgui::Settings settings;
    // The addresses stay the provider's real ones throughout. This mapping leads the relay's
    // connections to the fake, and the CA file makes the relay accept the fake's certificate.
    settings.relay_connect_to = providers.connect_to();
    settings.relay_ca_file = providers.ca_file();
    settings.backend_factory = [](const std::string&) -> std::shared_ptr<Connection> {
        auto backend = std::make_shared<orbisk_test::PlainHTTPConnection>("https://oauth2.googleapis.com");
        backend->token_url = "https://oauth2.googleapis.com/oauth2/v4/token";
        return backend;
    };
    start(settings);
    const auto client = providers.clients()["gdrive"];
    const std::string redirect = "http://127.0.0.1:" + std::to_string(port_) + "/oauth";
    const std::string form = "application/x-www-form-urlencoded";

    // What the page does: start, send the browser to the provider, and
    // post the code with its state. Answers the exchange's reply.
    auto start_sign_in = [&](const std::string& type) {
        Reply started = send("POST", "/oauth/start/" + type);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // lambda that returns one.
        EXPECT_EQ(started.status, 200) << started.body;
        return nlohmann::json::parse(started.body, nullptr, false);
    };
    auto code_for = [&](const nlohmann::json& started) {
        const std::string location = providers.consent(
            "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=" + client.id +
                "&redirect_uri=" + redirect + "&state=" + started.value("state", "") +
                "&code_challenge=" + started.value("code_challenge", "") +
                "&code_challenge_method=" + started.value("code_challenge_method", ""),
            true);
        const auto at = location.find("code=");
        EXPECT_NE(at, std::string::npos) << location;
        // The text from behind "code=" up to the next "&": "/oauth?code=abc&state=s" gives "abc".
        // With no "&" after it, the length becomes a huge number and substr takes the rest of the
        // string.
        return at == std::string::npos ? std::string() : location.substr(at + 5, location.find('&', at) - at - 5);
    };
    auto exchange = [&](const std::string& type, const std::string& code, const std::string& state) {
        return send("POST", "/oauth/authorize/" + type,
                    "grant_type=authorization_code&code=" + code + "&redirect_uri=" + redirect + "&client_id=" + client.id +
                        "&client_secret=" + client.secret + (state.empty() ? "" : "&state=" + state),
                    {{"Content-Type", form}});
    };

    const nlohmann::json started = start_sign_in("gdrive");
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(started.size(), 3u) << "the state and the challenge, no verifier: " << started.dump();
    EXPECT_EQ(started.value("code_challenge_method", ""), "S256");
    const std::string code = code_for(started);
    Reply reply = exchange("gdrive", code, started.value("state", ""));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(nlohmann::json::parse(reply.body, nullptr, false).value("access_token", ""), "") << reply.body;
    EXPECT_EQ(providers.tokensIssued(), 1);

    // Exchanges the server refuses before the provider hears of them.
    const nlohmann::json oldest = start_sign_in("gdrive");
    for (int i = 0; i < 8; ++i) start_sign_in("gdrive");  // eight newer sign-ins: the oldest is dropped
    const nlohmann::json other = start_sign_in("dropbox");
    struct Case {
        const char* what;
        std::string state;
    };
    for (const Case& c : std::vector<Case>{{"the state used once already", started.value("state", "")},
                                           {"no state", ""},
                                           {"an unknown state", std::string(32, 'A')},
                                           {"a state of another kind's sign-in", other.value("state", "")},
                                           {"a sign-in dropped for newer ones", oldest.value("state", "")}}) {
        Reply refused = exchange("gdrive", "any-code", c.state);
        EXPECT_EQ(refused.status, 400) << c.what;
        // invalid_request is the server's own refusal. Had the made-up code reached a token
        // service, the complaint would have been about the code, and the count of issued tokens
        // below confirms that nothing was exchanged.
        EXPECT_NE(refused.body.find("invalid_request"), std::string::npos) << c.what << ": " << refused.body;
    }
    EXPECT_EQ(providers.tokensIssued(), 1);
    // Starting a sign-in needs the page's session, as the relay does.
    EXPECT_EQ(send("POST", "/oauth/start/gdrive", "", {}, false).status, 403);
}

TEST_F(WebGUITest, RelaysOfBackendsThisBuildLacksAnswerAnErrorText) {
    // Box and the hosted service are built in: their relays are given the
    // backend of an unknown type, which cannot be built.
    webgui::Settings settings;
    // Only the two named types are swapped for one that make_backend cannot build; any other type
    // is built as usual.
    settings.backend_factory = [](const std::string& type) -> std::shared_ptr<Connection> {
        return make_backend(type == "box" || type == "quorvane" ? "nosuchtype" : type, nullptr).connection;
    };
    start(settings);
    // A type the engine does not know has no relay at all.
    EXPECT_EQ(send("POST", "/oauth/authorize/nosuchtype", "code=A").status, 404);
    for (const char* type : {"box", "quorvane"}) {
        Reply reply = send("POST", std::string("/oauth/authorize/") + type, "code=A");
        // The type is known, so the route exists and answers 501, unlike the 404 for a type the
        // engine has never heard of. The form has no state either, which again does not matter
        // before the backend is there.
        EXPECT_EQ(reply.status, 501) << type;
        EXPECT_NE(reply.body.find("not available"), std::string::npos) << type;
        EXPECT_EQ(send("OPTIONS", std::string("/oauth/authorize/") + type, "", {}, false).header("Access-Control-Allow-Methods"),
                  "GET,POST,PATCH,DELETE,PUT");
    }
}

TEST_F(WebGUITest, APortThatIsTakenEndsStartWithStatusOne) {
    httplib::Server holder;
    // Bound but never served. Holding the port until the end of the test is all that is needed to
    // make the server's own bind fail.
    const int port = holder.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    webgui::Settings settings;
    settings.port = port;
    settings.open_browser = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(WebGUI::start(settings), 1);
    // The message has to name the port, so that the user can tell which one is in use.
    EXPECT_NE(testing::internal::GetCapturedStderr().find(std::to_string(port)), std::string::npos);
}

TEST(WebGUIText, SplitKeepsInnerEmptyPiecesAndDropsATrailingOne) {
    // A separator at the end closes the last piece and opens no new one, so "a&" gives one piece,
    // while "&a" gives an empty piece and then "a". An empty text gives no pieces at all, not a
    // single empty one.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a&b", {"a", "b"}}, {"a&&b", {"a", "", "b"}}, {"a&", {"a"}}, {"&a", {"", "a"}}, {"", {}}, {"abc", {"abc"}},
    };
    for (const auto& [text, pieces] : cases) {
        EXPECT_EQ(_split(text, '&'), pieces) << text;
        std::vector<std::string> out;
        // The iterator form must produce the same pieces as the one that returns a vector, so both
        // run over the same cases.
        ssplit(text, '&', std::back_inserter(out));
        EXPECT_EQ(out, pieces) << text;
    }
    EXPECT_EQ(ServiceStatus("x"), "");
    EXPECT_EQ(WebGUI::expand_path("favorites.json"), orbisk::paths::connections_file());
}

TEST(WebGUIUnmount, NothingMountedIsNothingToDo) {
    orbisk_test::TempDir home;
    const char* old = std::getenv("HOME");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    // An empty home keeps the result from depending on the home the test run was started with.
    setenv("HOME", home.str().c_str(), 1);
    EXPECT_EQ(WebGUI::unmount_all(), 0);
    setenv("HOME", saved.c_str(), 1);
}
