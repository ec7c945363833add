// The sign-in redirect listener on cpp-httplib.
#include "app/SignInListener.h"

#include <atomic>

#include <httplib.h>

#include "platform/dispatch/dispatch.h"

namespace orbisk::app {

namespace {

const char* kDonePage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Orbisk</title></head>"
    "<body><p>Sign-in complete. You can close this window and return to Orbisk.</p></body></html>";
const char* kBadPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Orbisk</title></head>"
    "<body><p>This sign-in request was not accepted.</p></body></html>";

} // namespace

struct SignInListener::Session {
    std::mutex mutex;
    std::string state;
    bool accepted = false;
    std::function<void(const std::string&)> onCode;
};

SignInListener::SignInListener() = default;
SignInListener::~SignInListener() { stop(); }

bool SignInListener::start(const std::string& state, std::function<void(const std::string& code)> onCode, int port,
                           std::string* error) {
    stop();
    if (state.empty()) {
        if (error) *error = "a sign-in needs a state";
        return false;
    }
    auto session = std::make_shared<Session>();
    session->state = state;
    session->onCode = std::move(onCode);
    auto server = std::make_unique<httplib::Server>();
    // SO_REUSEADDR only: without SO_REUSEPORT no other socket can listen on
    // the port beside ours, and a busy port is an error.
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const std::uint64_t generation = ++generation_;
    std::weak_ptr<int> alive = alive_;
    server->Get("/oauth", [this, alive, session, generation](const httplib::Request& req, httplib::Response& res) {
        const bool complete = !req.params.empty() && req.has_param("code") && req.has_param("state") &&
                              !req.get_param_value("code").empty();
        std::string code;
        {
            std::lock_guard lock(session->mutex);
            if (complete && !session->accepted && req.get_param_value("state") == session->state) {
                session->accepted = true;
                code = req.get_param_value("code");
            }
        }
        if (code.empty()) {
            res.status = 400;
            res.set_content(kBadPage, "text/html; charset=utf-8");
            return;
        }
        res.status = 200;
        res.set_content(kDonePage, "text/html; charset=utf-8");
        dispatch::main_queue().async([session, code] {
            if (session->onCode) session->onCode(code);
        });
        // Stop a moment later, once this answer has gone out.
        dispatch::main_queue().after(kStopDelay, [this, alive, generation] {
            if (!alive.expired() && generation == generation_) stop();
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
    server_ = std::move(server);
    thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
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
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    session_.reset();
}

bool SignInListener::running() const { return server_ != nullptr; }

} // namespace orbisk::app
