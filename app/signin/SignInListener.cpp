// The sign-in redirect listener on cpp-httplib.
#include "app/signin/SignInListener.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "engine/ruredevi_peer.h"
#include "platform/dispatch/dispatch.h"

namespace orbisk::app {

namespace {

const char* kDonePage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Orbisk</title></head>"
    "<body><p>Sign-in complete. You can close this window and return to Orbisk.</p></body></html>";
const char* kRefusedPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Orbisk</title></head>"
    "<body><p>The sign-in was not completed. Return to Orbisk to try again.</p></body></html>";
const char* kBadPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Orbisk</title></head>"
    "<body><p>This sign-in request was not accepted.</p></body></html>";

// Tries 50 ports before giving up on finding one free on both addresses.
constexpr int kPortTries = 50;

// The errno of a bind of our own to the loopback address of `family` on
// `port` (0 when it would succeed): tells a port that another socket holds
// (EADDRINUSE) from a machine without that address (EADDRNOTAVAIL,
// EAFNOSUPPORT). Bound as the listener binds, with SO_REUSEADDR only.
int loopbackBindError(int family, int port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int rc;
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// A server bound and listening on one loopback address whose loop has not
// run yet: the library closes its socket only from that loop, so the
// socket is closed here when the server is given up before it.
struct BoundServer {
    std::shared_ptr<httplib::Server> server;
    std::shared_ptr<int> fd = std::make_shared<int>(-1);
    void abandon() {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
        server.reset();
    }
};

} // namespace

QueryItems queryItems(const std::string& query) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    auto decode = [&](const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
                hex(text[i + 2]) >= 0) {
                out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    QueryItems items;
    for (std::size_t start = 0; start < query.size();) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(start, end - start);
        if (!item.empty()) {
            const auto equals = item.find('=');
            items.emplace_back(decode(item.substr(0, equals)),
                               equals == std::string::npos ? std::string() : decode(item.substr(equals + 1)));
        }
        start = end + 1;
    }
    return items;
}

struct SignInListener::Session {
    std::mutex mutex;
    std::string state;
    bool accepted = false;
    std::function<void(const std::string&)> onCode;
    std::function<void(const std::string&)> onError;
};

// The sign-in the listener serves now, read by every server's handler when a
// request arrives: a connection that a stopped server still holds (a
// browser's keep-alive one) is judged by the current sign-in, never by the
// one its server was started for.
struct SignInListener::Current {
    std::mutex mutex;
    std::shared_ptr<Session> session;

    std::shared_ptr<Session> get() {
        std::lock_guard lock(mutex);
        return session;
    }
    void set(std::shared_ptr<Session> s) {
        std::lock_guard lock(mutex);
        session = std::move(s);
    }
};

SignInListener::SignInListener() : current_(std::make_shared<Current>()) {}
SignInListener::~SignInListener() {
    stop();
    // The stopped servers' threads end once their last connection has: a
    // thread left running could meet the program's end, and the library's
    // own objects going away under it.
    for (auto& thread : stopped_)
        if (thread.joinable()) thread.join();
}

bool SignInListener::start(const std::string& state, std::function<void(const std::string& code)> onCode, int port,
                           std::string* error, std::function<void(const std::string& description)> onError,
                           PortRule rule) {
    stop();
    failure_ = Failure::other;
    if (state.empty()) {
        if (error) *error = "a sign-in needs a state";
        return false;
    }
    auto session = std::make_shared<Session>();
    session->state = state;
    session->onCode = std::move(onCode);
    session->onError = std::move(onError);
    const std::uint64_t generation = ++generation_;
    std::weak_ptr<int> alive = alive_;
    // One handler for both addresses.
    auto handler = [this, alive, current = current_](const httplib::Request& req, httplib::Response& res) {
        // Each of "code", "state" and "error" at most once, and the state
        // compared in constant time; a redirect without this sign-in's state
        // is refused whatever else it carries.
        // The raw query, read here: the server's own parsing folds repeated
        // identical pairs into one.
        const auto mark = req.target.find('?');
        const QueryItems items = queryItems(mark == std::string::npos ? "" : req.target.substr(mark + 1));
        auto count = [&](const char* name) {
            return std::count_if(items.begin(), items.end(), [name](const auto& item) { return item.first == name; });
        };
        auto value = [&](const char* name) {
            for (const auto& item : items)
                if (item.first == name) return item.second;
            return std::string();
        };
        const bool once = count("code") <= 1 && count("state") == 1 && count("error") <= 1 && count("error_description") <= 1;
        const bool hasCode = !value("code").empty();
        const bool hasError = count("error") == 1;
        std::string code, failure;
        const std::shared_ptr<Session> session = current->get();
        if (session) {
            std::lock_guard lock(session->mutex);
            if (once && hasCode != hasError && !session->accepted &&
                loopback::constant_time_equal(value("state"), session->state)) {
                session->accepted = true;
                if (hasCode) {
                    code = value("code");
                } else {
                    // Shown as text: the form encoding's "+" is a blank there.
                    failure = value("error_description");
                    if (failure.empty()) failure = value("error");
                    std::replace(failure.begin(), failure.end(), '+', ' ');
                }
            }
        }
        if (code.empty() && failure.empty()) {
            res.status = 400;
            res.set_content(kBadPage, "text/html; charset=utf-8");
            return;
        }
        if (!code.empty()) {
            res.status = 200;
            res.set_content(kDonePage, "text/html; charset=utf-8");
            dispatch::main_queue().async([session, code] {
                if (session->onCode) session->onCode(code);
            });
        } else {
            // The provider's refusal ends the sign-in; its text is shown in
            // the sheet, not echoed into this page.
            res.status = 400;
            res.set_content(kRefusedPage, "text/html; charset=utf-8");
            dispatch::main_queue().async([session, failure] {
                if (session->onError) session->onError(failure);
            });
        }
        // Stop a moment later, once this answer has gone out (unless a new
        // sign-in started meanwhile).
        dispatch::main_queue().after(kStopDelay, [this, alive, session] {
            if (!alive.expired() && session == session_) stop();
        });
    };
    auto makeServer = [&handler](bool ipv6) {
        BoundServer bound;
        bound.server = std::make_shared<httplib::Server>();
        // A connection that began a request and sends no more is given up
        // after this; the redirect from a browser on this machine takes
        // milliseconds.
        bound.server->set_read_timeout(kReadTimeout);
        // A browser's idle connection is closed after this, so that a
        // stopped server's thread soon ends.
        bound.server->set_keep_alive_timeout(kReadTimeout.count());
        // SO_REUSEADDR only: without SO_REUSEPORT no other socket can listen
        // on the port beside ours, and a busy port is an error. The IPv6
        // socket takes IPv6 alone.
        bound.server->set_socket_options([fd = bound.fd, ipv6](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (ipv6) ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
            *fd = sock;
        });
        bound.server->Get("/oauth", handler);
        return bound;
    };
    // Binds 127.0.0.1 and [::1] on `wanted` (0: any port); the servers in
    // `out` on success.
    auto bindBoth = [&](int wanted, std::vector<BoundServer>& out, int& bound, std::string& why) {
        BoundServer v4 = makeServer(false);
        if (wanted == 0) {
            bound = v4.server->bind_to_any_port("127.0.0.1");
            if (bound <= 0) {
                why = "cannot listen on 127.0.0.1";
                return Failure::other;
            }
        } else if (!v4.server->bind_to_port("127.0.0.1", wanted)) {
            why = "cannot listen on 127.0.0.1:" + std::to_string(wanted);
            return loopbackBindError(AF_INET, wanted) == EADDRINUSE ? Failure::ipv4Taken : Failure::other;
        } else {
            bound = wanted;
        }
        BoundServer v6 = makeServer(true);
        if (!v6.server->bind_to_port("::1", bound)) {
            const int reason = loopbackBindError(AF_INET6, bound);
            if (reason == EADDRNOTAVAIL || reason == EAFNOSUPPORT) {
                // No IPv6 loopback here: no browser reaches [::1], no program listens there.
                out.push_back(std::move(v4));
                return Failure::none;
            }
            v4.abandon();
            why = "cannot listen on [::1]:" + std::to_string(bound);
            return reason == EADDRINUSE ? Failure::ipv6Taken : Failure::other;
        }
        int only = 0;
        socklen_t length = sizeof only;
        if (*v6.fd < 0 || ::getsockopt(*v6.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &length) != 0 || only != 1) {
            v4.abandon();
            v6.abandon();
            why = "the IPv6 socket does not take IPv6 alone";
            return Failure::other;
        }
        out.push_back(std::move(v4));
        out.push_back(std::move(v6));
        return Failure::none;
    };
    std::vector<BoundServer> bound;
    std::string why;
    int chosen = 0;
    Failure failed = bindBoth(port, bound, chosen, why);
    const bool held = failed == Failure::ipv4Taken || failed == Failure::ipv6Taken;
    if (port == 0 || (held && rule == PortRule::orAnyFree)) {
        // A random free port of 127.0.0.1 may be another program's on [::1]: try others.
        for (int n = 0; n < kPortTries && failed != Failure::none; ++n) {
            bound.clear();
            std::string again;
            const Failure next = bindBoth(0, bound, chosen, again);
            if (next == Failure::none || port == 0) {
                failed = next;
                why = again;
            }
        }
    }
    if (failed != Failure::none) {
        failure_ = failed;
        if (error) *error = why;
        return false;
    }
    failure_ = Failure::none;
    port_ = chosen;
    session_ = session;
    current_->set(session);
    for (auto& b : bound) {
        servers_.push_back(b.server);
        // The thread owns the server with us: a stopped server lives on
        // until its loop has ended, and that loop joins the workers of its
        // connections before it returns.
        threads_.emplace_back([s = b.server] { s->listen_after_bind(); });
    }
    // A stop before a loop runs would be lost: wait for the loops (a thread
    // hand-over, bounded in real time).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const auto& server : servers_)
        while (!server->is_running() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    dispatch::main_queue().after(kLifetime, [this, alive, generation] {
        if (!alive.expired() && generation == generation_) stop();
    });
    return true;
}

void SignInListener::stop() {
    session_.reset();
    current_->set(nullptr);
    if (servers_.empty()) return;
    // The listening sockets close here: no connection is taken from now on.
    for (const auto& server : servers_) server->stop();
    // The servers' workers still finish the connections they hold: a
    // browser's idle keep-alive connection, or a spare one it opened, until
    // the server's keep-alive time-out (seconds). The caller is the main
    // queue, and the window showing the sign-in's outcome must not freeze
    // meanwhile: the threads, which own the servers, are joined when the
    // listener goes.
    for (auto& thread : threads_) stopped_.push_back(std::move(thread));
    threads_.clear();
    servers_.clear();
}

bool SignInListener::running() const { return !servers_.empty(); }

} // namespace orbisk::app
