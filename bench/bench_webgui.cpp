// GET "/api/drives" of the web configuration server with 1,000 connections
// in the file, against a bare cpp-httplib handler that serves the same file
// the way a list must be served (read, parse, serialise with indent 1). Both
// on loopback with one keep-alive client. Prints both times and the ratio
// (target: at most 2).
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "bench_bridge_support.h"
#include "core/logging.h"
#include "engine/support_paths.h"
#include "engine/webgui.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequests = 500;
constexpr int kRepeats = 5;
constexpr int kConnections = 1000;

// Reads the file as bytes, without newline translation. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Sends kRequests requests one after the other and returns the seconds they took, or -1 at the
// first one that fails or is not answered with 200. After a full run *bytes holds the size of the
// last body.
double run_requests(int port, const httplib::Headers& headers, std::size_t* bytes) {
    // The client connects at its first request, so one connection set-up is part of the measured
    // time on both sides.
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    const auto start = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
        auto result = client.Get("/api/drives", headers);
        if (!result || result->status != 200) return -1;
        *bytes = result->body.size();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double bare(std::size_t* bytes) {
    httplib::Server server;
    const std::string file = orbisk::paths::connections_file();
    // The handler reads and parses the file at every request. It holds file by reference, which
    // works because the serving thread is joined before this function returns.
    server.Get("/api/drives", [&file](const httplib::Request&, httplib::Response& res) {
        const nlohmann::json list = nlohmann::json::parse(read_file(file));
        res.set_content(list.dump(1), "application/json");
    });
    // Bound before the thread starts, so the port number is known here and can be given to the
    // client.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const double seconds = run_requests(port, {}, bytes);
    // Makes listen_after_bind return. Without it the join below would wait forever, and leaving
    // with the thread unjoined would end the program.
    server.stop();
    serving.join();
    return seconds;
}

double ours(std::size_t* bytes) {
    webgui::Settings settings;
    // Port 0 lets the system choose a free one; the number is read from server.port() after bind.
    settings.port = 0;
    settings.open_browser = false;
    WebGUIServer server(settings);
    std::string error;
    if (!server.bind(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return -1;
    }
    std::thread serving([&] { server.listen(); });
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    std::smatch match;
    // The list needs a session. The start file holds a form with a token in upper-case hex digits;
    // posting it to /session, with the Origin "null" a browser sends for a page opened from disk,
    // brings back the session cookie.
    const std::string start_page = read_file(server.start_file());
    std::regex_search(start_page, match, std::regex("name=\"token\" value=\"([0-9A-F]+)\""));
    httplib::Client client("127.0.0.1", server.port());
    auto session = client.Post("/session", {{"Origin", "null"}}, "token=" + match[1].str(),
                               "application/x-www-form-urlencoded");
    std::string cookie;
    if (session) cookie = session->get_header_value("Set-Cookie");
    // Keeps the name and value and drops the attributes: "a=b; Path=/" becomes "a=b". With no
    // semicolon the whole text stays.
    cookie = cookie.substr(0, cookie.find(';'));
    // The sign-in is over before run_requests starts its clock, so only the list requests are
    // compared.
    const double seconds = run_requests(server.port(), {{"Origin", origin}, {"Cookie", cookie}}, bytes);
    server.stop();
    serving.join();
    return seconds;
}

} // namespace

int main() {
    kvlog::configure_logging();
    const std::string home = bench_support::temporary_folder("bench-webgui");
    if (home.empty()) return 1;
    // Set before the first path is looked up and before a thread starts, so that the bench works
    // in its temporary folder and not in the user's own.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("ORBISK_RUNTIME_DIR", (home + "/run").c_str(), 1);
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < kConnections; ++i) {
        // Entry 7 is "Drive 7" with the id "ID100007" and the path "/bucket-7"; adding 100000
        // keeps every id the same length.
        list.push_back({{"name", "Drive " + std::to_string(i)}, {"id", "ID" + std::to_string(100000 + i)},
                        {"type", "s3"}, {"host", "s3.eu-west-1.amazonaws.com"}, {"username", "AKIAEXAMPLE"},
                        {"remotePath", "/bucket-" + std::to_string(i)}});
    }
    write_favorites("favorites.json", list);
    std::vector<double> b, o;
    std::size_t bare_bytes = 0, our_bytes = 0;
    for (int i = 0; i < kRepeats; ++i) {
        // The two sides take turns, so a slow spell of the machine weighs on both and not on one
        // alone.
        b.push_back(bare(&bare_bytes));
        o.push_back(ours(&our_bytes));
    }
    const double bare_s = bench_support::median(b);
    const double our_s = bench_support::median(o);
    std::printf("GET /api/drives of %d connections, %d requests (%zu and %zu bytes a reply)\n", kConnections,
                kRequests, bare_bytes, our_bytes);
    // Seconds to microseconds a request: 0.25 s for 500 requests is 500 us.
    std::printf("bare cpp-httplib handler: %.3f s (%.0f us a request)\n", bare_s, bare_s / kRequests * 1e6);
    std::printf("web configuration server: %.3f s (%.0f us a request)\n", our_s, our_s / kRequests * 1e6);
    std::printf("ratio ours / bare: %.2f (target <= 2)\n", our_s / bare_s);
    std::filesystem::remove_all(home);
    // A failed run counts as -1 s, so a median that is not above zero gives status 1.
    return bare_s > 0 && our_s > 0 ? 0 : 1;
}
