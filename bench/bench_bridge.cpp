// The bridge's file-icon socket server against a bare loopback TCP echo:
// 10,000 "getFileIconId" round trips (request line, answer line) on one
// connection, against the same number of equally long lines echoed by a
// plain thread. Prints both times and the ratio (target: at most 2).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cache/files_db.h"
#include "bench_bridge_support.h"
#include "core/logging.h"
#include "engine/ruredevi.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRoundTrips = 10000;
// An odd number, so the median is a real middle run: the third of five sorted times.
constexpr int kRepeats = 5;
const std::string kMount = "/home/u/Drive";

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    // Each request is one short line followed by a wait. With Nagle's algorithm on, such small
    // writes could be held back for an acknowledgement, and the benchmark would time that delay.
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    return fd;
}

// send may accept only part of the text, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
// process.
bool send_all(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to and including the next "\n" (buffered in `rest`).
bool read_line(int fd, std::string& rest) {
    for (;;) {
        // The buffer is searched before receiving, so a line that has already arrived is used
        // without blocking in recv. Bytes after the newline stay in rest for the next call.
        const std::size_t end = rest.find('\n');
        if (end != std::string::npos) {
            rest.erase(0, end + 1);
            return true;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        rest.append(chunk, static_cast<std::size_t>(n));
    }
}

// Only one request is under way at a time, so the result is pure round-trip time. A failed send or
// read gives -1, which cannot be mistaken for a duration.
double round_trips(int fd, const std::string& request) {
    std::string rest;
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        if (!send_all(fd, request) || !read_line(fd, rest)) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The reference: a thread that echoes each line it reads.
double bare_echo(const std::string& request) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname then
    // writes it back for connect_to.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread echo([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = buffer.find('\n')) != std::string::npos) {
                // The newline is cut off and "\r\n" put in its place, so "abc\n" comes back as
                // "abc\r\n". read_line stops at the "\n" and accepts either form.
                if (!send_all(fd, buffer.substr(0, end) + "\r\n")) break;
                buffer.erase(0, end + 1);
            }
        }
        ::close(fd);
    });
    const int fd = connect_to(ntohs(address.sin_port));
    const double seconds = round_trips(fd, request);
    ::close(fd);
    // The echo thread leaves its loop when recv returns 0, so the client socket must be closed
    // before this join or both sides would wait forever.
    echo.join();
    ::close(listener);
    return seconds;
}

std::string last_token;
int last_port = 0;
// Splits the value at its first colon: "4711:abc" sets the port to 4711 and the token to "abc".
// Messages with another key leave both globals as they were.
void remember(const char* text, unsigned long length) {
    const kestrune::MessageLine line = kestrune::parse_line(std::string(text, length));
    if (line.key != kestrune::kStartKvShell) return;
    last_port = std::stoi(line.value.substr(0, line.value.find(':')));
    last_token = line.value.substr(line.value.find(':') + 1);
}

double bridge_server(FilesDB& db, const std::string& request) {
    Ruredevi bridge(kMount, "bench", &db, "");
    bridge.start_ruredevi();
    while (bridge.server_port() == 0) std::this_thread::yield();
    const int fd = connect_to(last_port);
    // The token goes out as the first line, before the requests. Starting the server, connecting
    // and sending this line all happen before round_trips starts its clock.
    send_all(fd, last_token + "\n");
    const double seconds = round_trips(fd, request);
    ::close(fd);
    bridge.stop_ruredevi();
    return seconds;
}

} // namespace

int main() {
    kvlog::configure_logging();
    const std::string folder = bench_support::temporary_folder("bench-bridge");
    if (folder.empty()) return 1;
    kvfs_v5.store(0);
    // Has to be set before a bridge starts, because remember is how bridge_server learns the port
    // and token.
    setPromptCallback(&remember);
    int result = 0;
    {
        // This block destroys the database before its folder is removed below.
        FilesDB db(folder, std::wstring(), folder + "/", kMount, nullptr, {});
        RepoObject row;
        row.id = "ID1";
        row.parent_id = "0";
        row.sync_state = 1;
        row.name = "file.txt";
        row.path = "/Folder/file.txt";
        db.put(row.path, row, true, "FILES");
        // dump() without indentation escapes newlines inside strings, so the request stays on one
        // line. It asks for "/home/u/Drive/Folder/file.txt", the mount plus the path of the row
        // just stored.
        const std::string request =
            nlohmann::json{{"command", "getFileIconId"}, {"value", kMount + row.path}}.dump() + "\n";
        std::vector<double> bare, ours;
        // The two sides alternate, so a change in machine load during the run tends to touch both.
        for (int i = 0; i < kRepeats; ++i) {
            bare.push_back(bare_echo(request));
            ours.push_back(bridge_server(db, request));
        }
        const double b = bench_support::median(bare);
        const double o = bench_support::median(ours);
        std::printf("getFileIconId round trips: %d\n", kRoundTrips);
        // Seconds over round trips, times a million: 0.2 s for 10,000 trips prints as 20.0 us.
        std::printf("bare loopback echo: %.3f s (%.1f us per round trip)\n", b, b / kRoundTrips * 1e6);
        std::printf("bridge server:      %.3f s (%.1f us per round trip)\n", o, o / kRoundTrips * 1e6);
        std::printf("ratio bridge / bare: %.2f (target <= 2)\n", o / b);
        // Failure means a median that is not positive, as failed runs give; a ratio above 2 still
        // returns 0.
        result = b > 0 && o > 0 ? 0 : 1;
    }
    setPromptCallback(nullptr);
    std::filesystem::remove_all(folder);
    return result;
}
