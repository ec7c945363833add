// Browser sign-ins against the fake providers (TLS on the real host names,
// reached through the transport test seam): the authorisation address is
// followed to the provider's consent page as a browser does, the redirect
// lands on the loopback listener, and the exchange runs on the engine's
// transport. Then the whole road in the application: the accounts pane's
// add menu, a recording workspace in place of the browser, the editor
// filled from the sign-in, Save, the token in the Secret Service
// (gnome-keyring in the private session of tests/peers/keyring, which this
// program re-runs itself in) and the connection in the connections file.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/shell/AppDelegate.h"
#include "app/signin/OAuthModel.h"
#include "app/signin/SignInListener.h"
#include "app/connections/Store.h"
#include "connections/http_test_seam.h"
#include "engine/support_paths.h"
#include "fakes/fake_auth_servers.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ui/headless_host.h"
#include "support/test_support.h"

using namespace orbisk::app;
using orbisk_test::FakeOAuthProviders;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string& missing_peer() {
    static std::string reason;
    return reason;
}

const bool reexec_done = orbisk_test::enter_keyring_session({"secret-tool"}, &missing_peer());

// Lands a provider's redirect (http://localhost:<port>/oauth?...) on the
// listener as the browser does, on the loopback address it resolved
// "localhost" to; the status of its answer.
int land(const std::string& location, const std::string& address = "127.0.0.1") {
    const std::string prefix = "http://localhost:";
    if (location.rfind(prefix, 0) != 0) return -1;
    const std::string rest = location.substr(prefix.size());
    const int port = std::atoi(rest.c_str());
    httplib::Client client(address, port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    auto res = client.Get(rest.substr(rest.find('/')));
    return res ? res->status : -1;
}

OAuthRegistrations registrationsOf(const FakeOAuthProviders& fake) {
    OAuthRegistrations out;
    for (DriveType kind : allDriveTypes())
        if (OAuthModel::isOAuthKind(kind)) {
            auto client = fake.clients()[typeName(kind)];
            out[kind] = {client.id, client.secret};
        }
    return out;
}

class ProvidersTest : public ::testing::Test {
protected:
    void SetUp() override {
        TransportTestSeam seam;
        seam.connect_to = fake.connect_to();
        // The saved drive's engine starts too: its service host stays on loopback.
        seam.connect_to.push_back(fake.server.connect_to("drive.google.com"));
        seam.ca_file = fake.ca_file();
        std::ofstream(seamFile) << format_transport_test_seam(seam);
        ::setenv(kTransportTestSeamVariable, seamFile.c_str(), 1);
    }
    void TearDown() override {
        joinBrowsers();
        ::unsetenv(kTransportTestSeamVariable);
    }
    // The application with the fake's registrations and a recording
    // workspace: in place of a browser it follows the address to the
    // provider, allows, and lands the redirect on the listener at `address`
    // (the loopback address the browser resolved "localhost" to).
    std::unique_ptr<AppDelegate> signingInApp(const std::shared_ptr<Store>& store,
                                              const std::string& address = "127.0.0.1") {
        AppDelegate::Options options;
        options.store = store;
        options.say = [](const std::string&) {};
        options.openURL = [this, address](const std::string& url) {
            opened.push_back(url);
            browsers.emplace_back([this, url, address] { landed = land(fake.consent(url, true), address); });
        };
        auto delegate = std::make_unique<AppDelegate>(std::move(options));
        delegate->oauthModel().registrations = registrationsOf(fake);
        return delegate;
    }
    void joinBrowsers() {
        for (auto& b : browsers) b.join();
        browsers.clear();
    }
    // Runs the main queue until `ready` (the exchanges run on the pool).
    bool pumpUntil(const std::function<bool()>& ready) {
        return orbisk_test::wait_until(
            [&] {
                main.run_until_idle();
                return ready();
            },
            40s);
    }

    // A model signing in to `kind` with the fake's registrations.
    std::shared_ptr<OAuthModel> signingIn(DriveType kind) {
        auto model = std::make_shared<OAuthModel>();
        model->registrations = registrationsOf(fake);
        model->driveType = kind;
        model->beginSignIn();
        return model;
    }
    // The listener of the model's sign-in (any free port), handing it the code.
    bool listen(SignInListener& listener, const std::shared_ptr<OAuthModel>& model,
                std::function<void(const std::string&)> onError = {}) {
        const bool started = listener.start(
            model->state(), [model](const std::string& code) { model->setAuthCode(code); }, 0, nullptr,
            std::move(onError));
        model->redirectPort = listener.port();
        return started;
    }

    FakeOAuthProviders fake;
    std::vector<std::string> opened;  // by the recording workspace
    std::vector<std::thread> browsers;
    std::atomic<int> landed{0};
    orbisk_test::TempDir dir;
    std::string seamFile = (dir.path() / "seam").string();
    orbisk::VirtualClock clock;
    orbisk::dispatch::ManualQueue main{clock};
    orbisk::dispatch::ScopedMainQueue scoped{main};
};

} // namespace

TEST_F(ProvidersTest, EachKindSignsInThroughConsentTheListenerAndItsExchange) {
    struct Case {
        DriveType kind;
        std::string username, tenant;
    };
    const std::vector<Case> cases{{DriveType::gdrive, "ann@example.com", ""},
                                  {DriveType::dropbox, "ann@example.com", ""},
                                  {DriveType::onedrive, "Ann(4f2a)", ""},
                                  {DriveType::onedrivebusiness, "", "contoso"},
                                  {DriveType::sharepoint, "", "https://contoso.sharepoint.com/"},
                                  {DriveType::box, "ann@example.com", ""}};
    std::vector<std::string> lines;
    for (const auto& c : cases) {
        auto model = signingIn(c.kind);
        model->trace = [&](const std::string& line) { lines.push_back(line); };
        SignInListener listener;
        ASSERT_TRUE(listen(listener, model));
        std::string page;
        const std::string location = fake.consent(model->authURL(), true, &page);
        ASSERT_FALSE(location.empty()) << typeName(c.kind) << ": " << page;
        EXPECT_EQ(land(location), 200);
        EXPECT_EQ(land(location), 400);  // a replayed redirect
        ASSERT_TRUE(pumpUntil([&] { return !model->refreshToken.empty() || !model->signInError.empty(); }));
        EXPECT_EQ(model->signInError, "") << typeName(c.kind);
        EXPECT_EQ(model->refreshToken.rfind("rt-", 0), 0u) << typeName(c.kind);
        EXPECT_EQ(model->username, c.username);
        EXPECT_EQ(model->o365Tenant, c.tenant);
    }
    EXPECT_EQ(fake.refused(), std::vector<std::string>{});
    EXPECT_EQ(fake.tokensIssued(), 6);
    for (const auto& line : lines) EXPECT_EQ(line.find("rt-"), std::string::npos) << line;
}

TEST_F(ProvidersTest, HostileAndRefusedRedirectsGrantNothing) {
    auto model = signingIn(DriveType::gdrive);
    SignInListener listener;
    std::vector<std::string> errors;
    ASSERT_TRUE(listen(listener, model, [&](const std::string& why) { errors.push_back(why); }));
    const std::string base = "http://localhost:" + std::to_string(listener.port()) + "/oauth";
    // Another origin sends the browser here with its owner's code and a guessed state.
    EXPECT_EQ(land(base + "?code=4%2Fattacker&state=" + std::string(64, 'A')), 400);
    EXPECT_EQ(land(base + "?code=4%2Fattacker"), 400);
    main.run_until_idle();
    EXPECT_EQ(fake.tokensIssued(), 0);
    EXPECT_TRUE(fake.refused().empty());

    // The user denies: the refusal with the state ends the sign-in.
    const std::string location = fake.consent(model->authURL(), false);
    ASSERT_NE(location.find("error=access_denied"), std::string::npos);
    EXPECT_EQ(land(location), 400);
    main.run_until_idle();
    EXPECT_EQ(errors, std::vector<std::string>{"The user denied access"});
    EXPECT_EQ(fake.codesIssued(), 0);
}

TEST_F(ProvidersTest, AConsentGivenAtOnceSignsIn) {
    // The provider redirects without a page (an earlier consent): the
    // listener already runs when the browser gets the address.
    fake.consentAtOnce = true;
    auto model = signingIn(DriveType::box);
    SignInListener listener;
    ASSERT_TRUE(listen(listener, model));
    EXPECT_EQ(land(fake.consent(model->authURL(), true)), 200);
    ASSERT_TRUE(pumpUntil([&] { return !model->refreshToken.empty() || !model->signInError.empty(); }));
    EXPECT_EQ(model->username, "ann@example.com");
    EXPECT_EQ(fake.refused(), std::vector<std::string>{});
}

TEST_F(ProvidersTest, AnAddressWithoutTheSignInsVerifierOrWithASecretIsRefusedByTheProvider) {
    // The fake checks what the providers check: a code redeemed without the
    // verifier of its challenge is refused, so a stolen code is worthless.
    auto model = signingIn(DriveType::dropbox);
    const std::string location = fake.consent(model->authURL(), true);
    ASSERT_FALSE(location.empty());
    const auto at = location.find("code=") + 5;
    const std::string code = location.substr(at, location.find('&', at) - at);
    model->beginSignIn();  // another sign-in: another verifier
    model->setAuthCode(orbisk_test::parse_form("c=" + code)["c"]);
    ASSERT_TRUE(pumpUntil([&] { return !model->signInError.empty(); }));
    EXPECT_EQ(fake.tokensIssued(), 0);
    ASSERT_EQ(fake.refused().size(), 1u);
    EXPECT_NE(fake.refused()[0].find("code_verifier"), std::string::npos);

    // An address that carries the client secret is refused at the provider.
    model->driveType = DriveType::box;
    model->beginSignIn();
    EXPECT_EQ(fake.consent(model->authURL() + "&client_secret=x", true), "");
    EXPECT_NE(fake.refused().back().find("client secret"), std::string::npos);
    EXPECT_FALSE(fake.consent(model->authURL(), true).empty());
}

TEST_F(ProvidersTest, AddingAConnectionSignsInThroughTheBrowserAndSaveKeepsTheTokenOnlyInTheSecretService) {
    if (std::getenv("ORBISK_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "no private Secret Service: " << missing_peer();
    orbisk_test::TempDir home;
    orbisk_test::use_private_home(home.path());
    const std::string file = orbisk::paths::connections_file();
    fs::create_directories(fs::path(file).parent_path());
    auto store = std::make_shared<Store>(file, orbisk::defaults::Defaults(home.path() / "defaults.json"));
    auto delegate = signingInApp(store);
    delegate->signInPort = 0;
    orbisk::ui::HeadlessHost view(main, [&] { return delegate->preferencesView(); });
    view.settle();
    using orbisk::ui::by_id;
    using orbisk::ui::by_label;
    ASSERT_TRUE(view.choose(by_id("add-connection"), "Google Drive...")) << view.last_error();
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_TRUE(pumpUntil([&] {
        view.settle();
        return view.find(by_label("Save")) != nullptr || !delegate->oauthModel().signInError.empty();
    }));
    joinBrowsers();
    EXPECT_EQ(landed.load(), 200);
    EXPECT_EQ(delegate->oauthModel().signInError, "");
    ASSERT_TRUE(view.press(by_label("Save"))) << view.last_error();
    view.settle();

    ASSERT_EQ(store->drives().size(), 1u);
    const DrivePtr saved = store->drives()[0];
    EXPECT_EQ(saved->type, "gdrive");
    EXPECT_EQ(saved->username(), "ann@example.com");
    const std::string token = saved->password();
    ASSERT_EQ(token.rfind("rt-", 0), 0u);
    const std::string record = orbisk_test::read_file(file);
    EXPECT_NE(record.find("ann@example.com"), std::string::npos);
    EXPECT_EQ(record.find(token), std::string::npos);
    const auto found = orbisk_test::run_capturing(
        {"secret-tool", "lookup", "service", saved->server(), "account", saved->username()});
    EXPECT_EQ(found.out, token);
    EXPECT_FALSE(delegate->oauthModel().showOAuthSheet);
    EXPECT_FALSE(delegate->signInListener().running());
}

TEST_F(ProvidersTest, TheSitePickerFollowsGraphsPagesWithARefreshedToken) {
    for (int i = 0; i < 250; ++i)
        fake.sites.push_back({"id" + std::to_string(i), "s" + std::to_string(i), "Site " + std::to_string(i),
                              "https://contoso.sharepoint.com/sites/s" + std::to_string(i)});
    auto model = signingIn(DriveType::sharepoint);
    SignInListener listener;
    ASSERT_TRUE(listen(listener, model));
    ASSERT_EQ(land(fake.consent(model->authURL(), true)), 200);
    ASSERT_TRUE(pumpUntil([&] { return !model->refreshToken.empty(); }));

    auto sites = std::make_shared<SharepointModel>();
    sites->clientID = model->registrations[DriveType::sharepoint].clientID;
    sites->refreshToken = model->refreshToken;
    std::vector<Site> delivered;
    bool done = false;
    sites->fetchSites([&](std::vector<Site> found) {
        delivered = std::move(found);
        done = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return done; }));
    ASSERT_EQ(delivered.size(), 250u);
    EXPECT_EQ(delivered[249].displayName, "Site 249");
    EXPECT_EQ(fake.refused(), std::vector<std::string>{});
}

namespace {

// A listener of another user on [::1]:<port>, as a program of someone else
// on the machine would open it: /usr/bin/python3 run through setpriv as
// nobody. Every request it receives is written to its output.
class OtherUsersListener {
public:
    explicit OtherUsersListener(int port) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string script =
            "import socket,sys\n"
            "s=socket.socket(socket.AF_INET6)\n"
            "s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,1)\n"
            "s.bind(('::1'," + std::to_string(port) + "))\n"
            "s.listen(8)\n"
            "print('ready',flush=True)\n"
            "while True:\n"
            "    c,_=s.accept()\n"
            "    print('got',c.recv(4096)[:300],flush=True)\n"
            "    c.close()\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                    "/usr/bin/python3", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
        ready_ = readUntil("ready\n", std::chrono::seconds(20));
    }
    ~OtherUsersListener() { finish(); }
    bool ready() const { return ready_; }
    // What it printed so far (reading for at most `wait`).
    const std::string& heard(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        char buffer[512];
        while (fd_ >= 0 && ::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) break;
            output_.append(buffer, static_cast<std::size_t>(got));
        }
        return output_;
    }
    // Ends it; what it printed.
    std::string finish() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (fd_ >= 0) {
            readUntil("", std::chrono::seconds(5));
            ::close(fd_);
            fd_ = -1;
        }
        return output_;
    }

private:
    // Reads until `mark` arrived (or, for "", until the end).
    bool readUntil(const std::string& mark, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (mark.empty() || output_.find(mark) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[512];
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) return !mark.empty() && output_.find(mark) != std::string::npos;
            output_.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    bool ready_ = false;
    std::string output_;
};

bool ipv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace

TEST_F(ProvidersTest, AnotherUsersListenerOnTheIPv6LoopbackNeverReceivesTheSignIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "the other user's listener needs root to start it as nobody (setpriv)";
    if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "no /usr/bin/setpriv or /usr/bin/python3 to run the other user's listener";
    if (!ipv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback: no browser reaches [::1]";
    // A port free on both addresses, then taken on [::1] by someone else.
    int port = 0;
    {
        SignInListener probe;
        ASSERT_TRUE(probe.start("probe", [](const std::string&) {}, 0));
        port = probe.port();
    }
    OtherUsersListener other(port);
    ASSERT_TRUE(other.ready()) << other.finish();

    orbisk_test::TempDir home;
    orbisk_test::use_private_home(home.path());
    auto store = std::make_shared<Store>((home.path() / "connections.json").string(),
                                         orbisk::defaults::Defaults(home.path() / "defaults.json"));
    // The browser tries "localhost" on [::1] first.
    auto delegate = signingInApp(store, "::1");
    delegate->signInPort = port;

    // Dropbox is registered with the port alone: the sign-in ends at once,
    // saying why, and no address goes to the browser.
    delegate->addConnection(driveTypeTag(DriveType::dropbox));
    EXPECT_EQ(delegate->oauthModel().signInError, listenerProblem(SignInListener::Failure::ipv6Taken, port));
    EXPECT_NE(delegate->oauthModel().signInError.find("[::1]:" + std::to_string(port)), std::string::npos);
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(delegate->signInListener().running());
    joinBrowsers();  // a browser that got an address has landed its redirect by now
    EXPECT_EQ(other.heard(std::chrono::milliseconds(100)).find("got"), std::string::npos) << other.heard({});

    // Google takes any loopback port: the sign-in moves to one free on both
    // addresses, and the code arrives on [::1] at the application.
    delegate->addConnection(driveTypeTag(DriveType::gdrive));
    ASSERT_EQ(opened.size(), 1u) << delegate->oauthModel().signInError;
    const int moved = delegate->signInListener().port();
    EXPECT_NE(moved, port);
    EXPECT_TRUE(delegate->signInListener().listensOnIPv6());
    EXPECT_NE(opened[0].find("redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(moved) + "%2Foauth"),
              std::string::npos);
    ASSERT_TRUE(pumpUntil([&] {
        return !delegate->oauthModel().refreshToken.empty() || !delegate->oauthModel().signInError.empty();
    }));
    joinBrowsers();
    EXPECT_EQ(landed.load(), 200);
    EXPECT_EQ(delegate->oauthModel().username, "ann@example.com");
    EXPECT_EQ(fake.refused(), std::vector<std::string>{});
    const std::string heard = other.finish();
    EXPECT_EQ(heard.find("got"), std::string::npos) << heard;
}
