// The loopback listener of a browser sign-in: serves "/oauth" on both
// loopback addresses, 127.0.0.1 and [::1] (IPv6 only), on one port, for one
// pending sign-in. The redirect address names "localhost", which a browser
// may resolve to either: a port that another program holds on one of the two
// would hand it the code, so such a port is refused (or another one chosen
// when the caller allows it). It takes the authorisation code (or the
// provider's refusal) only together with that sign-in's "state", each
// parameter once, answers a fixed page of its own (the query is never
// echoed, the code never logged), and stops after the first accepted
// redirect, when asked, or after ten minutes. One listener runs at a time:
// a new start stops the earlier one.
//
// Lock order: Current::mutex and Session::mutex are each taken alone (the
// handler threads and the main queue take them; neither holds another lock
// meanwhile).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace orbisk::app {

// The items of a URL query in order, names and values percent-decoded ("+"
// stays "+"); an item without "=" has an empty value.
using QueryItems = std::vector<std::pair<std::string, std::string>>;
QueryItems queryItems(const std::string& query);

class SignInListener {
public:
    static constexpr int kPort = 19080;
    static constexpr std::chrono::milliseconds kLifetime{std::chrono::minutes(10)};
    static constexpr std::chrono::milliseconds kStopDelay{200};
    // A request begun and not finished, or a connection idle between
    // requests, is given up after this long.
    static constexpr std::chrono::seconds kReadTimeout{2};

    // What a start that failed ran into.
    enum class Failure {
        none,
        ipv4Taken,  // another program listens on 127.0.0.1:<port>
        ipv6Taken,  // another program listens on [::1]:<port>
        other,
    };
    // Whether a held port ends the start or another free port is taken.
    enum class PortRule { exactly, orAnyFree };

    SignInListener();
    ~SignInListener();
    SignInListener(const SignInListener&) = delete;
    SignInListener& operator=(const SignInListener&) = delete;

    // Listens on 127.0.0.1:`port` and [::1]:`port` (0: a port free on both)
    // for the redirect of the sign-in whose state is `state`; `onCode` gets
    // the code on the main queue; a redirect with "error" (and the state)
    // ends the listening and hands `onError` the provider's description.
    // False with *error and failure() when the port cannot be bound on both
    // (a machine without IPv6 loopback listens on 127.0.0.1 alone); with
    // PortRule::orAnyFree a held port gives way to one free on both.
    bool start(const std::string& state, std::function<void(const std::string& code)> onCode, int port = kPort,
               std::string* error = nullptr, std::function<void(const std::string& description)> onError = {},
               PortRule rule = PortRule::exactly);
    // Stops the listener: from the return on it takes no connection. The
    // connections still open end on their own (the server's keep-alive
    // time-out), in the server's thread, which the listener's destructor
    // joins.
    void stop();
    bool running() const;
    int port() const { return port_; }
    // Why the last start failed (none after a successful one).
    Failure failure() const { return failure_; }
    // Whether the listener also serves [::1] (false on a machine without it).
    bool listensOnIPv6() const { return servers_.size() == 2; }

private:
    struct Session;
    struct Current;
    std::shared_ptr<Session> session_;  // main queue
    std::shared_ptr<Current> current_;  // shared with the servers' handlers
    // The servers of 127.0.0.1 and [::1], each shared with its thread.
    std::vector<std::shared_ptr<httplib::Server>> servers_;
    std::vector<std::thread> threads_;
    // Threads of stopped servers, still finishing the connections they hold.
    std::vector<std::thread> stopped_;
    int port_ = 0;
    Failure failure_ = Failure::none;
    std::uint64_t generation_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // delayed stops check it
};

} // namespace orbisk::app
