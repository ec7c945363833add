// The local web configuration server ("kvfs --config"): a cpp-httplib server
// on 127.0.0.1 that serves our embedded page, a JSON interface over the
// connections file and the OAuth token-exchange relay. It owns the
// connections-file lock (every change reads, modifies and atomically
// replaces the file under it), the per-start session token and its 0600
// start file in the private runtime folder, and the access rules: Host must
// be ours, the peer must be our user, API and relay routes need the session
// cookie, changes need our own Origin, CORS answers our own origin only.
// Secrets of a record go to the keychain, never to the file or a reply.
#pragma once

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class Connection;

namespace webgui {

struct Settings {
    int port = 28080;
    // Opens the start file with the desktop's handler once the port is bound.
    bool open_browser = true;
    // Test seams of the OAuth relay: libcurl connect-to entries and a CA file
    // for the token requests, a factory in place of the engine's backends,
    // and authorize addresses the page uses in place of the services' own.
    std::vector<std::string> relay_connect_to;
    std::string relay_ca_file;
    std::function<std::shared_ptr<Connection>(const std::string& type)> backend_factory;
    nlohmann::json authorize_overrides = nlohmann::json::object();
};

// The embedded page (one HTML document, inline script and style).
extern const char* const kPage;

} // namespace webgui

class WebGUI {
public:
    // The "--config" mode: binds the port, writes the start file, opens it in
    // the browser and serves until the server stops. The process status: 0,
    // or 1 (with a message) when the port cannot be bound.
    static int start();
    static int start(const webgui::Settings& settings);
    // A file beside the connections file.
    static std::string expand_path(const std::string& name);
    // Unmounts (fusermount3 -u) every drive folder that holds a FUSE mount;
    // 0 when all went, else 1 after naming each that failed on standard error.
    static int unmount_all();
};

// The server behind WebGUI::start, usable on its own (tests, benchmarks).
class WebGUIServer {
public:
    explicit WebGUIServer(webgui::Settings settings = {});
    // Stops the server and removes the start file.
    ~WebGUIServer();
    WebGUIServer(const WebGUIServer&) = delete;
    WebGUIServer& operator=(const WebGUIServer&) = delete;

    // Binds 127.0.0.1 on the port (0: any free one) and writes the start
    // file. False with the reason in *error.
    bool bind(std::string* error);
    // Serves until stop(); false when it ended for another reason.
    bool listen();
    void stop();
    int port() const { return port_; }
    // The 0600 HTML file that hands the session token to the browser.
    const std::string& start_file() const { return start_file_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::string start_file_;
};

// The connections file "name" beside the connections file: a missing file is
// an empty list (its folder is created, mode 0700); a file that cannot be
// read or is not a JSON array gives null and the reason in *error.
nlohmann::json load_favorites(const std::string& name, std::string* error = nullptr);
// Replaces the file atomically with mode 0600 (indent 1, UTF-8 as is); 0 or -1.
int write_favorites(const std::string& name, const nlohmann::json& list);

// Service stubs of this platform.
std::string ServiceStatus(const std::string& name);
void InstallService(const std::string& name);
void UninstallService(const std::string& name);
void registerTrayIcon();

// The pieces between separators; an empty piece between two separators is
// kept, a trailing empty piece is not.
std::vector<std::string> _split(const std::string& text, char separator);
template <typename Out>
void ssplit(const std::string& text, char separator, Out out) {
    for (std::string& piece : _split(text, separator)) *out++ = std::move(piece);
}
