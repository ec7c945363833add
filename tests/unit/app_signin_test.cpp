// The sign-in redirect listener on loopback: only a redirect carrying this
// sign-in's state gives up its code, every other request gets 400 and the
// listener goes on; it stops after the accepted redirect, after ten minutes,
// or when a new sign-in starts its own.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "app/signin/SignInListener.h"
#include "platform/dispatch/dispatch.h"

using namespace std::chrono_literals;
using orbisk::app::SignInListener;

namespace {

class SignInTest : public ::testing::Test {
protected:
    int get(int port, const std::string& path, std::string* body = nullptr) {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(2, 0);
        client.set_read_timeout(5, 0);
        auto res = client.Get(path);
        if (!res) return -1;
        if (body) *body = res->body;
        return res->status;
    }

    orbisk::VirtualClock clock;
    orbisk::dispatch::ManualQueue main{clock};
    orbisk::dispatch::ScopedMainQueue scoped{main};
    std::vector<std::string> codes;
};

} // namespace

TEST_F(SignInTest, OnlyTheRedirectWithThisSignInsStateGivesItsCode) {
    SignInListener listener;
    std::string error;
    ASSERT_TRUE(listener.start("st4te", [this](const std::string& c) { codes.push_back(c); }, 0, &error)) << error;
    const int port = listener.port();
    struct Case {
        std::string path;
        int status;
    };
    const std::vector<Case> refused{{"/oauth", 400},
                                    {"/oauth?code=abc", 400},
                                    {"/oauth?code=abc&state=other", 400},
                                    {"/oauth?state=st4te", 400},
                                    {"/oauth?code=&state=st4te", 400},
                                    {"/oauth?code=abc&state=st4te&state=st4te", 400},
                                    {"/oauth?code=abc&code=abd&state=st4te", 400},
                                    {"/oauth?code=abc&state=st4tf", 400},
                                    {"/oauth?code=abc&state=st4", 400},
                                    {"/oauth?code=abc&error=x&state=st4te", 400},
                                    {"/elsewhere?code=abc&state=st4te", 404}};
    for (const auto& c : refused) {
        std::string body;
        EXPECT_EQ(get(port, c.path, &body), c.status) << c.path;
        EXPECT_EQ(body.find("abc"), std::string::npos) << c.path;
    }
    main.run_until_idle();
    EXPECT_TRUE(codes.empty());
    EXPECT_TRUE(listener.running());

    std::string body;
    EXPECT_EQ(get(port, "/oauth?code=the-code&scope=x&state=st4te", &body), 200);
    EXPECT_EQ(body.find("the-code"), std::string::npos);  // never echoed
    EXPECT_EQ(get(port, "/oauth?code=second&state=st4te"), 400);  // taken once
    main.run_until_idle();
    EXPECT_EQ(codes, std::vector<std::string>{"the-code"});
    main.advance(SignInListener::kStopDelay);
    EXPECT_FALSE(listener.running());
    EXPECT_EQ(get(port, "/oauth?code=late&state=st4te"), -1);
}

TEST_F(SignInTest, AnUnansweredListenerStopsAfterTenMinutes) {
    SignInListener listener;
    ASSERT_TRUE(listener.start("s", [](const std::string&) {}, 0));
    main.advance(SignInListener::kLifetime - 1ms);
    EXPECT_TRUE(listener.running());
    main.advance(1ms);
    EXPECT_FALSE(listener.running());
}

TEST_F(SignInTest, ANewSignInReplacesTheRunningListener) {
    SignInListener listener;
    ASSERT_TRUE(listener.start("first", [this](const std::string& c) { codes.push_back("1:" + c); }, 0));
    const int oldPort = listener.port();
    ASSERT_TRUE(listener.start("second", [this](const std::string& c) { codes.push_back("2:" + c); }, 0));
    EXPECT_EQ(get(oldPort, "/oauth?code=a&state=first"), oldPort == listener.port() ? 400 : -1);
    EXPECT_EQ(get(listener.port(), "/oauth?code=b&state=second"), 200);
    main.run_until_idle();
    EXPECT_EQ(codes, std::vector<std::string>{"2:b"});
    // The first listener's ten minutes do not end the second one early.
    main.advance(SignInListener::kStopDelay);
    EXPECT_FALSE(listener.running());
}

TEST_F(SignInTest, ABusyPortIsAnError) {
    SignInListener a, b;
    ASSERT_TRUE(a.start("s", [](const std::string&) {}, 0));
    std::string error;
    EXPECT_FALSE(b.start("t", [](const std::string&) {}, a.port(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(b.running());
    EXPECT_TRUE(a.running());
}

TEST_F(SignInTest, TheProvidersRefusalWithTheStateEndsTheSignInWithItsDescription) {
    SignInListener listener;
    std::vector<std::string> errors;
    ASSERT_TRUE(listener.start(
        "st4te", [this](const std::string& c) { codes.push_back(c); }, 0, nullptr,
        [&](const std::string& why) { errors.push_back(why); }));
    const int port = listener.port();
    std::string body;
    // Another origin cannot end the sign-in: without the state it is refused.
    EXPECT_EQ(get(port, "/oauth?error=access_denied"), 400);
    main.run_until_idle();
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(get(port, "/oauth?error=access_denied&error_description=The+user+denied+%3Cb%3E&state=st4te", &body), 400);
    EXPECT_EQ(body.find("denied"), std::string::npos);  // not echoed
    EXPECT_EQ(get(port, "/oauth?code=abc&state=st4te"), 400);  // the sign-in is over
    main.run_until_idle();
    EXPECT_EQ(errors, std::vector<std::string>{"The user denied <b>"});
    EXPECT_TRUE(codes.empty());
    main.advance(SignInListener::kStopDelay);
    EXPECT_FALSE(listener.running());
}

TEST(SignInQuery, ItemsArePercentDecodedInOrderWithPlusKept) {
    using orbisk::app::QueryItems;
    using orbisk::app::queryItems;
    struct Case {
        std::string query;
        QueryItems items;
    };
    const std::vector<Case> cases{{"", {}},
                                  {"code=4%2F0Ab%3D&scope=a+b", {{"code", "4/0Ab="}, {"scope", "a+b"}}},
                                  {"flag&&x=", {{"flag", ""}, {"x", ""}}},
                                  {"bad=%zz%4", {{"bad", "%zz%4"}}},
                                  {"code=1&code=2", {{"code", "1"}, {"code", "2"}}}};
    for (const auto& c : cases) EXPECT_EQ(queryItems(c.query), c.items) << c.query;
}

namespace {

// One connection kept open as a browser keeps it (keep-alive), its requests
// written and read by hand.
class BrowserConnection {
public:
    explicit BrowserConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~BrowserConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    BrowserConnection(const BrowserConnection&) = delete;
    BrowserConnection& operator=(const BrowserConnection&) = delete;

    bool connected() const { return connected_; }
    // The status of the answer to GET `target` (-1: no whole answer).
    int get(const std::string& target) {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
        std::string answer;
        char buffer[4096];
        while (answer.find("</html>") == std::string::npos) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) return -1;
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : -1;
    }
    // Sends the start of a request and no more.
    bool startRequest() {
        const std::string start = "GET /oauth?code=x HTTP/1.1\r\nHost: loc";
        return ::send(fd_, start.data(), start.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(start.size());
    }
    // Whether the other side still holds the connection open: a read finds
    // neither data nor the end of the stream.
    bool heldOpen() {
        char byte = 0;
        errno = 0;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT) == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    int fd_;
    bool connected_ = false;
};

} // namespace

TEST_F(SignInTest, StoppingDoesNotWaitForTheBrowsersIdleConnection) {
    // A browser keeps its connection open after the page: the stop on the
    // main queue must not wait for the server to time it out.
    SignInListener listener;
    ASSERT_TRUE(listener.start("st4te", [this](const std::string& c) { codes.push_back(c); }, 0));
    const int port = listener.port();
    BrowserConnection browser(port);
    ASSERT_TRUE(browser.connected());
    EXPECT_EQ(browser.get("/oauth?code=c&state=st4te"), 200);
    // The browser has begun another request on it: the server reads on until
    // its read time-out (seconds), which the stop must not wait for.
    ASSERT_TRUE(browser.startRequest());
    listener.stop();
    EXPECT_FALSE(listener.running());
    EXPECT_TRUE(browser.heldOpen());
    // No new connection is taken.
    EXPECT_EQ(get(port, "/oauth?code=late&state=st4te"), -1);
    main.run_until_idle();
    EXPECT_EQ(codes, std::vector<std::string>{"c"});
}

TEST_F(SignInTest, AConnectionKeptFromAnEarlierSignInServesTheCurrentOne) {
    // The browser sends the next sign-in's redirect on the connection it kept
    // from the last one, which the replaced listener still holds.
    SignInListener listener;
    ASSERT_TRUE(listener.start("first", [this](const std::string& c) { codes.push_back("first " + c); }, 0));
    BrowserConnection browser(listener.port());
    ASSERT_TRUE(browser.connected());
    EXPECT_EQ(browser.get("/oauth?error=access_denied&state=first"), 400);
    ASSERT_TRUE(listener.start("second", [this](const std::string& c) { codes.push_back("second " + c); }, 0));
    // The stopped server may also close the kept connection first; a browser
    // then sends the redirect again on a new one.
    int status = browser.get("/oauth?code=c&state=second");
    if (status == -1) status = get(listener.port(), "/oauth?code=c&state=second");
    EXPECT_EQ(status, 200);
    main.run_until_idle();
    EXPECT_EQ(codes, std::vector<std::string>{"second c"});
}

TEST_F(SignInTest, AConnectionKeptFromAnEarlierSignInTakesNothingForIt) {
    SignInListener listener;
    ASSERT_TRUE(listener.start("first", [this](const std::string& c) { codes.push_back("first " + c); }, 0));
    BrowserConnection browser(listener.port());
    ASSERT_TRUE(browser.connected());
    EXPECT_EQ(browser.get("/oauth?code=guess&state=wrong"), 400);
    ASSERT_TRUE(listener.start("second", [this](const std::string& c) { codes.push_back("second " + c); }, 0));
    // The earlier sign-in is over: refused, or the kept connection closed.
    const int status = browser.get("/oauth?code=c&state=first");
    EXPECT_TRUE(status == 400 || status == -1) << status;
    main.run_until_idle();
    EXPECT_TRUE(codes.empty());
}

namespace {

// A socket listening on [::1]:`port` (0: any), IPv6 only, as another
// program on the machine could hold it; -1 when there is no IPv6 loopback.
int listenOnIPv6Loopback(int port, int* bound) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *bound = ntohs(address.sin6_port);
    return fd;
}

} // namespace

TEST_F(SignInTest, TheListenerServesBothLoopbackAddressesAndRefusesAPortHeldOnEither) {
    int probe = 0;
    const int check = listenOnIPv6Loopback(0, &probe);
    if (check < 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
    ::close(check);
    SignInListener listener;
    ASSERT_TRUE(listener.start("st4te", [this](const std::string& c) { codes.push_back(c); }, 0));
    EXPECT_TRUE(listener.listensOnIPv6());
    // The browser may resolve "localhost" to [::1]: the code arrives there too.
    httplib::Client client("::1", listener.port());
    client.set_connection_timeout(2, 0);
    auto res = client.Get("/oauth?code=six&state=st4te");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    main.run_until_idle();
    EXPECT_EQ(codes, std::vector<std::string>{"six"});
    listener.stop();

    // Another program on [::1] of the port: the start fails and says where,
    // and nothing listens on 127.0.0.1 either; with the caller's leave a
    // port free on both is taken instead.
    int held = 0;
    const int squatter = listenOnIPv6Loopback(0, &held);
    ASSERT_GE(squatter, 0);
    SignInListener second;
    std::string error;
    EXPECT_FALSE(second.start("s", [](const std::string&) {}, held, &error));
    EXPECT_EQ(second.failure(), SignInListener::Failure::ipv6Taken);
    EXPECT_NE(error.find("[::1]"), std::string::npos) << error;
    EXPECT_FALSE(second.running());
    EXPECT_EQ(get(held, "/oauth?code=x&state=s"), -1);  // the 127.0.0.1 socket was closed again
    ASSERT_TRUE(second.start("s", [](const std::string&) {}, held, nullptr, {}, SignInListener::PortRule::orAnyFree));
    EXPECT_NE(second.port(), held);
    EXPECT_TRUE(second.listensOnIPv6());
    EXPECT_EQ(second.failure(), SignInListener::Failure::none);
    ::close(squatter);
}
