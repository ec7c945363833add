// The sign-in redirect listener on cpp-httplib.
#include "app/SignInListener.h"

#include <algorithm>
#include <atomic>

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
                           std::string* error, std::function<void(const std::string& description)> onError) {
    stop();
    if (state.empty()) {
        if (error) *error = "a sign-in needs a state";
        return false;
    }
    auto session = std::make_shared<Session>();
    session->state = state;
    session->onCode = std::move(onCode);
    session->onError = std::move(onError);
    auto server = std::make_unique<httplib::Server>();
    // A connection that began a request and sends no more is given up after
    // this; the redirect from a browser on this machine takes milliseconds.
    server->set_read_timeout(kReadTimeout);
    // A browser's idle connection is closed after this, so that a stopped
    // server's thread soon ends.
    server->set_keep_alive_timeout(kReadTimeout.count());
    // SO_REUSEADDR only: without SO_REUSEPORT no other socket can listen on
    // the port beside ours, and a busy port is an error.
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const std::uint64_t generation = ++generation_;
    std::weak_ptr<int> alive = alive_;
    server->Get("/oauth", [this, alive, current = current_](const httplib::Request& req, httplib::Response& res) {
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
    });
    if (port == 0) {
        port_ = server->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            if (error) *error = "cannot listen on 127.0.0.1";
            return false;
        }
    } else if (!server->bind_to_port("127.0.0.1", port)) {
        if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(port);
        return false;
    } else {
        port_ = port;
    }
    session_ = session;
    current_->set(session);
    server_ = std::move(server);
    // The thread owns the server with us: a stopped server lives on until
    // its loop has ended, and that loop joins the workers of its
    // connections before it returns.
    thread_ = std::thread([s = server_] { s->listen_after_bind(); });
    // A stop before the loop runs would be lost: wait for the loop (a thread
    // hand-over, bounded in real time).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_->is_running() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    dispatch::main_queue().after(kLifetime, [this, alive, generation] {
        if (!alive.expired() && generation == generation_) stop();
    });
    return true;
}

void SignInListener::stop() {
    session_.reset();
    current_->set(nullptr);
    if (!server_) return;
    // The listening socket closes here: no connection is taken from now on.
    server_->stop();
    // The server's workers still finish the connections they hold: a
    // browser's idle keep-alive connection, or a spare one it opened, until
    // the server's keep-alive time-out (seconds). The caller is the main
    // queue, and the window showing the sign-in's outcome must not freeze
    // meanwhile: the thread, which owns the server, is joined when the
    // listener goes.
    stopped_.push_back(std::move(thread_));
    server_.reset();
}

bool SignInListener::running() const { return server_ != nullptr; }

} // namespace orbisk::app
