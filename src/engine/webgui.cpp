// The local web configuration server: routes, access rules, the connections
// file under one lock, the session token and its start file, the OAuth relay
// (with the PKCE verifier of each sign-in the page started, kept here and
// never handed to the page), unmount-all and the small text helpers. Lock
// order: favorites_mutex and signins_mutex are leaves (the keychain is
// called under the first, nothing of ours is locked under either).
#include "engine/webgui.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "connections/http_connection.h"
#include "core/pkce.h"
#include "core/utils.h"
#include "engine/kvfs.h"
#include "engine/ruredevi_peer.h"
#include "engine/support_paths.h"
#include "platform/keychain/keychain.h"
#include "platform/msgport/msgport.h"
#include "platform/workspace/workspace.h"

extern char** environ;

namespace {

constexpr const char* kVersion = ORBISK_PROJECT_VERSION;
constexpr const char* kFavorites = "favorites.json";
constexpr const char* kCookieName = "orbisk_session";
constexpr std::size_t kTokenLength = 32;
// A sign-in's state and PKCE verifier (64 hexadecimal digits: unreserved
// characters, within the verifier's 43 to 128).
constexpr std::size_t kStateLength = 32;
constexpr std::size_t kVerifierLength = 64;
// Sign-ins started and not yet exchanged; a newer one drops the oldest.
constexpr std::size_t kPendingSignIns = 8;
// The hosted service's application address for its token exchange.
constexpr const char* kHostedServiceAddress = "https://app.quorvane.com";
// Record keys whose values are secrets: kept in the keychain under
// (host, username), the service and account the engine reads them from.
const std::vector<std::string> kSecretKeys = {"password"};

std::mutex favorites_mutex;

const std::vector<std::string>& oauth_types() {
    static const std::vector<std::string> types = {"onedrivebusiness", "box", "quorvane", "gdrive", "gcloud", "dropbox"};
    return types;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

std::string json_text(const nlohmann::json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

void reply_json(httplib::Response& res, const nlohmann::json& value, int indent = 1) {
    res.set_content(json_text(value, indent), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain");
}

std::string text_field(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Writes bytes to a new file beside `path` with mode 0600 and renames it over
// `path`, so readers see the old or the new content, never a part.
bool replace_file(const std::string& path, const std::string& bytes) {
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    while (ok && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else written += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

// The record with "serviceStatus" added, as every reply shows it.
nlohmann::json with_status(nlohmann::json record) {
    if (record.is_object()) record["serviceStatus"] = ServiceStatus(text_field(record, "name"));
    return record;
}

// Moves the record's secrets to the keychain; false when the keychain refused.
bool take_secrets(nlohmann::json& record) {
    std::string service = text_field(record, "host");
    if (service.empty()) service = text_field(record, "server");
    const std::string account = text_field(record, "username");
    for (const std::string& key : kSecretKeys) {
        auto it = record.find(key);
        if (it == record.end()) continue;
        const std::string secret = it->is_string() ? it->get<std::string>() : std::string();
        record.erase(it);
        if (secret.empty()) continue;
        if (orbisk::keychain::default_store().add(service, account, secret) != orbisk::keychain::kOk) return false;
    }
    return true;
}

std::string cookie_value(const httplib::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    for (std::string piece : _split(header, ';')) {
        trim(piece);
        if (starts_with(piece, name + "=")) return piece.substr(name.size() + 1);
    }
    return "";
}

int run_argv(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// ---------------------------------------------------------------------------
// The connections file

std::string WebGUI::expand_path(const std::string& name) {
    std::string folder = orbisk::paths::support_folder();
    return name.empty() ? folder + "/" : folder + "/" + name;
}

nlohmann::json load_favorites(const std::string& name, std::string* error) {
    const std::string path = WebGUI::expand_path(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) {
            orbisk::paths::make_private_folder(orbisk::paths::support_folder(), 0700);
            return nlohmann::json::array();
        }
        if (error) *error = "Cannot read " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::stringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        if (error) *error = "Cannot read " + path;
        return nullptr;
    }
    nlohmann::json list = nlohmann::json::parse(content.str(), nullptr, false);
    if (list.is_discarded() || !list.is_array()) {
        if (error) *error = path + " does not hold a JSON array";
        return nullptr;
    }
    return list;
}

int write_favorites(const std::string& name, const nlohmann::json& list) {
    if (orbisk::paths::make_private_folder(orbisk::paths::support_folder(), 0700) != 0) return -1;
    return replace_file(WebGUI::expand_path(name), json_text(list, 1)) ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Stubs and text helpers

std::string ServiceStatus(const std::string& /*name*/) { return ""; }
void InstallService(const std::string& /*name*/) {}
void UninstallService(const std::string& /*name*/) {}
void registerTrayIcon() {}

std::vector<std::string> _split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, separator)) pieces.push_back(piece);
    return pieces;
}

// ---------------------------------------------------------------------------
// The server

struct WebGUIServer::Impl {
    webgui::Settings settings;
    httplib::Server server;
    std::string start_token;   // handed over in the start file
    std::string session_token; // the cookie's value
    int port = 0;
    int listen_socket = -1; // the socket bind() made, for its queue length

    // A sign-in the page started: its kind, state and PKCE verifier.
    struct SignIn {
        std::string type, state, verifier;
    };
    std::mutex signins_mutex;
    std::deque<SignIn> signins; // oldest first, at most kPendingSignIns

    bool own_origin(const std::string& origin) const {
        return origin == "http://127.0.0.1:" + std::to_string(port) || origin == "http://localhost:" + std::to_string(port);
    }
    bool own_host(const std::string& host) const {
        return host == "127.0.0.1:" + std::to_string(port) || host == "localhost:" + std::to_string(port);
    }

    // The access rules, before any route runs.
    httplib::Server::HandlerResponse check(const httplib::Request& req, httplib::Response& res) const {
        auto refuse = [&](const char* why) {
            res.set_header("Connection", "close");
            reply_error(res, 403, why);
            return httplib::Server::HandlerResponse::Handled;
        };
        const std::optional<uid_t> owner =
            orbisk::loopback::peer_uid(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
        if (!owner || *owner != ::geteuid()) return refuse("Forbidden: another user's connection");
        // Another name for our address (DNS rebinding) is refused.
        if (!own_host(req.get_header_value("Host"))) return refuse("Forbidden: unknown host");
        const bool has_origin = req.has_header("Origin");
        const std::string origin = req.get_header_value("Origin");
        if (req.path == "/session" && req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
        if (has_origin && !own_origin(origin)) return refuse("Forbidden: foreign origin");
        const bool changes = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
        if (changes && !own_origin(origin)) return refuse("Forbidden: changes need this page's origin");
        const bool guarded = starts_with(req.path, "/api/") || starts_with(req.path, "/oauth/");
        if (guarded && req.method != "OPTIONS" &&
            !orbisk::loopback::constant_time_equal(cookie_value(req, kCookieName), session_token))
            return refuse("Forbidden: no session. This page signs in through the start file that kvfs --config "
                          "printed: open that file in this browser (or run kvfs --config again)");
        // CORS for the interface and the relay only, and only for our origin.
        if (has_origin && (guarded || req.method == "OPTIONS")) {
            res.set_header("Access-Control-Allow-Origin", origin);
            res.set_header("Vary", "Origin");
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void routes();
    void start_sign_in(const std::string& type, httplib::Response& res);
    void relay(const std::string& type, const httplib::Request& req, httplib::Response& res);
};

namespace {

void preflight(const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Methods", "GET,POST,PATCH,DELETE,PUT");
}

// Runs `change` on the loaded list under the file lock and writes the result
// when it says so; the reply is 500 when the file cannot be read or written.
template <typename Change>
void with_favorites(httplib::Response& res, Change change) {
    std::lock_guard<std::mutex> lock(favorites_mutex);
    std::string error;
    nlohmann::json list = load_favorites(kFavorites, &error);
    if (list.is_null()) return reply_error(res, 500, error);
    bool write = false;
    change(list, write);
    if (res.status >= 400) return;
    if (write && write_favorites(kFavorites, list) != 0) {
        res.body.clear();
        return reply_error(res, 500, "Cannot write " + WebGUI::expand_path(kFavorites));
    }
}

nlohmann::json object_body(const httplib::Request& req) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    return body.is_object() ? body : nlohmann::json();
}

} // namespace

// A new sign-in: its state and PKCE challenge for the page's authorisation
// address; the verifier stays here until the code exchange.
void WebGUIServer::Impl::start_sign_in(const std::string& type, httplib::Response& res) {
    SignIn started{type, orbisk::loopback::random_token(kStateLength), orbisk::loopback::random_token(kVerifierLength)};
    if (started.state.size() != kStateLength || started.verifier.size() != kVerifierLength)
        return reply_error(res, 500, "No randomness for the sign-in");
    reply_json(res, {{"state", started.state},
                     {"code_challenge", orbisk::pkce::code_challenge(started.verifier)},
                     {"code_challenge_method", "S256"}});
    std::lock_guard<std::mutex> lock(signins_mutex);
    if (signins.size() >= kPendingSignIns) signins.pop_front();
    signins.push_back(std::move(started));
}

// The code exchange of a sign-in this page started: its verifier (taken out,
// so a state serves once) replaces the state in the form the service gets.
void WebGUIServer::Impl::relay(const std::string& type, const httplib::Request& req, httplib::Response& res) {
    std::string code, state, form;
    for (const std::string& piece : _split(req.body, '&')) {
        if (starts_with(piece, "code=")) code = piece.substr(5);
        if (starts_with(piece, "state=")) {
            state = piece.substr(6);
            continue;
        }
        if (starts_with(piece, "code_verifier=")) continue;
        form += (form.empty() ? "" : "&") + piece;
    }
    std::shared_ptr<Connection> backend;
    if (settings.backend_factory) backend = settings.backend_factory(type);
    else backend = make_backend(type, nullptr).connection;
    auto* http = dynamic_cast<HTTPConnection*>(backend.get());
    if (http == nullptr) return reply_error(res, 501, "The " + type + " backend is not available in this build");
    std::string verifier;
    {
        std::lock_guard<std::mutex> lock(signins_mutex);
        for (auto it = signins.begin(); it != signins.end(); ++it) {
            if (it->type != type || !orbisk::loopback::constant_time_equal(it->state, state)) continue;
            verifier = it->verifier;
            signins.erase(it);
            break;
        }
    }
    if (verifier.empty()) {
        res.status = 400;
        return reply_json(res, {{"error", "invalid_request"},
                                {"error_description", "This sign-in was not started on this page or was finished already"}});
    }
    form += "&code_verifier=" + verifier;
    http->set_option("username", "oauth");
    http->set_option("type", type);
    http->set_option("authorizationCode", code);
    if (type == "quorvane") http->set_option("host", kHostedServiceAddress);
    if (!settings.relay_connect_to.empty()) http->set_connect_to(settings.relay_connect_to);
    if (!settings.relay_ca_file.empty()) http->set_ca_file(settings.relay_ca_file);
    http->finish_setup();
    res.set_content(http->get_refresh_token(form), "application/json");
}

void WebGUIServer::Impl::routes() {
    server.Get("/oauth", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("All set, please return to Kestrune.", "text/plain");
    });
    for (const std::string& type : oauth_types()) {
        const std::string path = "/oauth/authorize/" + type;
        server.Options(path, preflight);
        server.Post(path, [this, type](const httplib::Request& req, httplib::Response& res) { relay(type, req, res); });
        server.Post("/oauth/start/" + type,
                    [this, type](const httplib::Request&, httplib::Response& res) { start_sign_in(type, res); });
    }
    auto page = [](const httplib::Request&, httplib::Response& res) { res.set_content(webgui::kPage, "text/html"); };
    server.Get("/", page);
    server.Get("/drives", page);
    // The start file's form: the start token for the session cookie.
    server.Post("/session", [this](const httplib::Request& req, httplib::Response& res) {
        std::string token;
        for (const std::string& piece : _split(req.body, '&')) {
            if (starts_with(piece, "token=")) token = piece.substr(6);
        }
        if (!orbisk::loopback::constant_time_equal(token, start_token)) return reply_error(res, 403, "Forbidden");
        res.set_header("Set-Cookie", std::string(kCookieName) + "=" + session_token + "; HttpOnly; SameSite=Strict; Path=/");
        res.set_redirect("/drives", 303);
    });
    server.Options("/api/drives(.*)", preflight);
    server.Options("/api/settings", preflight);
    server.Get("/api/settings", [this](const httplib::Request&, httplib::Response& res) {
        char host[256] = {};
        ::gethostname(host, sizeof(host) - 1);
        nlohmann::json value = {{"hostname", host}, {"version", kVersion}};
        if (!settings.authorize_overrides.empty()) value["authorize"] = settings.authorize_overrides;
        reply_json(res, value, 2);
    });
    server.Get("/api/drives", [](const httplib::Request&, httplib::Response& res) {
        with_favorites(res, [&](nlohmann::json& list, bool&) {
            nlohmann::json out = nlohmann::json::array();
            for (const nlohmann::json& record : list) out.push_back(with_status(record));
            reply_json(res, out);
        });
    });
    server.Post("/api/drives", [](const httplib::Request& req, httplib::Response& res) {
        nlohmann::json body = object_body(req);
        if (body.is_null() || !body.contains("name") || !body["name"].is_string())
            return reply_error(res, 400, "The body must be a JSON object with a text \"name\"");
        body.erase("serviceStatus");
        with_favorites(res, [&](nlohmann::json& list, bool& write) {
            body["id"] = random_string(10);
            const std::string name = body["name"].get<std::string>();
            auto taken = [&](const std::string& candidate) {
                for (const nlohmann::json& record : list)
                    if (record.is_object() && text_field(record, "name") == candidate) return true;
                return false;
            };
            std::string chosen = name;
            for (int attempt = 1; taken(chosen); ++attempt) chosen = name + " (" + std::to_string(attempt) + ")";
            body["name"] = chosen;
            if (!take_secrets(body)) return reply_error(res, 500, "The keychain refused the secret");
            list.push_back(body);
            write = true;
            nlohmann::json out = nlohmann::json::array();
            for (const nlohmann::json& record : list) out.push_back(with_status(record));
            reply_json(res, out);
        });
    });
    server.Patch("/api/drives/(.+)", [](const httplib::Request& req, httplib::Response& res) {
        nlohmann::json body = object_body(req);
        if (body.is_null()) return reply_error(res, 400, "The body must be a JSON object");
        const std::string id = req.matches[1];
        body.erase("serviceStatus");
        // The path names the entry; the engine needs its "id" to start it.
        body["id"] = id;
        with_favorites(res, [&](nlohmann::json& list, bool& write) {
            res.set_content("", "application/json");
            for (nlohmann::json& record : list) {
                if (!record.is_object() || text_field(record, "id") != id) continue;
                if (!take_secrets(body)) return reply_error(res, 500, "The keychain refused the secret");
                record = body;
                write = true;
                return reply_json(res, with_status(body));
            }
        });
    });
    server.Delete("/api/drives/(.+)", [](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        with_favorites(res, [&](nlohmann::json& list, bool& write) {
            nlohmann::json kept = nlohmann::json::array();
            for (const nlohmann::json& record : list)
                if (!record.is_object() || text_field(record, "id") != id) kept.push_back(record);
            write = kept.size() != list.size();
            list = kept;
            res.set_content("", "application/json");
        });
    });
    server.Put("/api/drives/(.+)", [](const httplib::Request& req, httplib::Response& res) {
        // Mounting and unmounting from the page change nothing on this platform.
        if (object_body(req).is_null()) return reply_error(res, 400, "The body must be a JSON object");
        res.set_content("", "application/json");
    });
    server.Get("/api/drives/(.+)", [](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        with_favorites(res, [&](nlohmann::json& list, bool&) {
            res.set_content("", "application/json");
            for (const nlohmann::json& record : list) {
                if (record.is_object() && text_field(record, "id") == id) return reply_json(res, with_status(record));
            }
        });
    });
}

namespace {

// The program listening on a loopback TCP port, as "name (process N)", when
// this user may see it; "" otherwise.
std::string port_holder(int port) {
    std::string inode;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // header
        while (inode.empty() && std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node))
                continue;
            const std::size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue; // 0A: listening
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inode = node;
        }
    }
    if (inode.empty()) return "";
    const std::string wanted = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fd_ec;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            if (std::filesystem::read_symlink(fd.path(), link_ec).string() != wanted) continue;
            std::ifstream cmdline(process.path() / "cmdline");
            std::string program;
            std::getline(cmdline, program, '\0');
            const std::size_t slash = program.rfind('/');
            if (slash != std::string::npos) program = program.substr(slash + 1);
            return program + " (process " + pid + ")";
        }
    }
    return "";
}

} // namespace

WebGUIServer::WebGUIServer(webgui::Settings settings) : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    impl_->start_token = orbisk::loopback::random_token(kTokenLength);
    impl_->session_token = orbisk::loopback::random_token(kTokenLength);
    impl_->server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return impl_->check(req, res); });
    impl_->server.set_payload_max_length(8 << 20);
    // Address reuse for a quick restart, but no port sharing: a second server
    // on our port must fail to bind rather than split the requests with us.
    impl_->server.set_socket_options([impl = impl_.get()](int sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        impl->listen_socket = sock;
    });
    impl_->routes();
}

WebGUIServer::~WebGUIServer() {
    stop();
    if (!start_file_.empty()) ::unlink(start_file_.c_str());
}

bool WebGUIServer::bind(std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (impl_->start_token.size() != kTokenLength || impl_->session_token.size() != kTokenLength)
        return fail("No randomness for the session token");
    const int wanted = impl_->settings.port;
    if (wanted == 0) port_ = impl_->server.bind_to_any_port("127.0.0.1");
    else port_ = impl_->server.bind_to_port("127.0.0.1", wanted) ? wanted : -1;
    if (port_ <= 0) {
        port_ = 0;
        const std::string holder = wanted == 0 ? std::string() : port_holder(wanted);
        return fail("Cannot listen on 127.0.0.1 port " + std::to_string(wanted) + ": the port is taken" +
                    (holder.empty() ? std::string() : " by " + holder));
    }
    impl_->port = port_;
    // The HTTP library listens with a queue of 5 connections. A page opens
    // several at once, and while the accepting thread waits for a busy CPU
    // the kernel drops the handshakes beyond the queue and later resets
    // them: requests the browser sent would fail. Listening again on the
    // same socket only sets the longer queue.
    if (impl_->listen_socket >= 0) ::listen(impl_->listen_socket, SOMAXCONN);
    std::string folder_error;
    const std::optional<std::string> folder = orbisk::msgport::runtime_dir(&folder_error);
    if (!folder) return fail("No private runtime folder: " + folder_error);
    start_file_ = *folder + "/webgui-" + std::to_string(port_) + ".html";
    const std::string page = "<!doctype html>\n<meta charset=\"utf-8\"><title>Orbisk</title>\n"
                             "<form id=\"start\" method=\"post\" action=\"http://127.0.0.1:" +
                             std::to_string(port_) +
                             "/session\"><input type=\"hidden\" name=\"token\" value=\"" + impl_->start_token +
                             "\"><button>Open the connection settings</button></form>\n"
                             "<script>document.getElementById('start').submit();</script>\n";
    if (!replace_file(start_file_, page)) {
        start_file_.clear();
        return fail("Cannot write the start file in " + *folder);
    }
    return true;
}

bool WebGUIServer::listen() { return impl_->server.listen_after_bind(); }

void WebGUIServer::stop() { impl_->server.stop(); }

int WebGUI::start() { return start(webgui::Settings()); }

int WebGUI::start(const webgui::Settings& settings) {
    // Ctrl-C or a termination request stops the server, so the start file
    // goes with it: the signals are taken by a thread of ours (the server's
    // threads inherit the blocked mask) and the old mask comes back at the end.
    sigset_t stop_signals, old_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // The browser's opener ends at once: the waiter collects it.
    sigaddset(&stop_signals, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);
    int status = 1;
    {
        WebGUIServer server(settings);
        std::string error;
        if (!server.bind(&error)) {
            std::cerr << error << std::endl;
        } else {
            std::atomic<bool> served{false};
            std::thread waiter([&] {
                int signal_number = 0;
                while (sigwait(&stop_signals, &signal_number) == 0 && signal_number == SIGCHLD)
                    orbisk::workspace::reap_finished();
                if (!served.load()) server.stop();
            });
            registerTrayIcon();
            std::cout << "The connection editor is served at http://127.0.0.1:" << server.port()
                      << "/ until Ctrl-C; to sign in, open " << server.start_file() << " in the browser." << std::endl;
            if (settings.open_browser) {
                std::string open_error;
                if (orbisk::workspace::open(orbisk::workspace::file_url(server.start_file()), &open_error))
                    std::cout << "The web browser was asked to open it (through " << server.start_file()
                              << ", which signs it in)." << std::endl;
                else
                    std::cerr << "Open " << server.start_file() << " in a browser (" << open_error << ")" << std::endl;
            }
            status = server.listen() ? 0 : 1;
            served.store(true);
            pthread_kill(waiter.native_handle(), SIGTERM); // wakes the waiter if no signal came
            waiter.join();
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return status;
}

int WebGUI::unmount_all() {
    std::ifstream mounts("/proc/self/mounts");
    const std::string drives = orbisk::paths::cloud_storage_folder() + "/Orbisk-";
    int failed = 0;
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, point, type;
        if (!(fields >> device >> point >> type)) continue;
        if (!starts_with(type, "fuse") || !starts_with(point, drives)) continue;
        // /proc/self/mounts writes blanks and some other bytes as octal escapes.
        std::string path;
        for (std::size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                path += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                path += point[i];
            }
        }
        if (run_argv({"fusermount3", "-u", path}) != 0) {
            std::cerr << "Could not unmount " << path << std::endl;
            ++failed;
        }
    }
    return failed == 0 ? 0 : 1;
}
