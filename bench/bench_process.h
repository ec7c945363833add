// What the benchmark programs share to run other programs and peers: paths of
// the source and build trees, starting programs (no shell) and timing them,
// loopback ports, the moto peer started and stopped through
// tests/peers/moto/{start,stop}, the benchmarks' own fast S3 peer, and nginx
// on loopback.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace bench_process {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The source tree, as the build configured it.
inline fs::path source_dir() { return ORBISK_SOURCE_DIR; }

inline fs::path own_exe() {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    exe[n] = '\0';
    return exe;
}

// The build folder (the benchmark programs live in <build>/bench).
inline fs::path build_dir() { return own_exe().parent_path().parent_path(); }

// argv as the null-terminated array posix_spawnp takes (pointing into argv).
inline std::vector<char*> c_args(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Starts argv (no shell) with standard output and error to `out_path`;
// the process id, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args = c_args(argv);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for a started program; its exit status, or -1 when it did not exit.
inline int wait_exit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs argv (no shell) with its output to `out_path` (or /dev/null); true
// when it exits with 0.
inline bool run(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null") {
    const pid_t pid = spawn(argv, out_path);
    return pid > 0 && wait_exit(pid) == 0;
}

// Starts argv (no shell) with its standard output into a pipe whose reading
// end goes to *out (the caller closes it); the process id, or -1.
inline pid_t spawn_piped(const std::vector<std::string>& argv, int* out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args = c_args(argv);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    *out = fds[0];
    return pid;
}

// Runs argv (no shell); its standard output, with *ok true when it exited with 0.
inline std::string output_of(const std::vector<std::string>& argv, bool* ok) {
    *ok = false;
    int from = -1;
    const pid_t pid = spawn_piped(argv, &from);
    if (pid < 0) return "";
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(from, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    ::close(from);
    *ok = wait_exit(pid) == 0;
    return out;
}

// Seconds that argv takes, or a negative number when it fails.
inline double timed(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    return run(argv) ? seconds_since(start) : -1.0;
}

// A loopback port nobody listens on at the moment of asking.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Whether something accepts connections on the loopback port.
inline bool answers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// KEY=VALUE lines of a peer's settings file.
inline std::map<std::string, std::string> read_settings(const fs::path& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// moto_server started through the test peer's script, with its state (and
// log) in `state`; stopped and the folder removed with the object.
class MotoPeer {
public:
    explicit MotoPeer(fs::path state) : state_(std::move(state)) {
        std::error_code ec;
        fs::create_directories(state_, ec);
        if (run({(source_dir() / "tests/peers/moto/start").string(), state_.string()}, (state_ / "start.log").string()))
            endpoint_ = read_settings(state_ / "settings")["ENDPOINT"];
    }
    ~MotoPeer() {
        run({(source_dir() / "tests/peers/moto/stop").string(), state_.string()});
        std::error_code ec;
        fs::remove_all(state_, ec);
    }
    MotoPeer(const MotoPeer&) = delete;
    MotoPeer& operator=(const MotoPeer&) = delete;

    bool running() const { return !endpoint_.empty(); }
    const std::string& endpoint() const { return endpoint_; }

private:
    fs::path state_;
    std::string endpoint_;
};

// The benchmarks' fast S3 peer (orbisk-demo-peer of tools/demo-peer, in the
// build's bin folder) with its state in `state`; stopped and the folder removed with
// the object. With FAST_PEER_LOG=<file> in the environment it writes every
// request with its headers there.
class FastPeer {
public:
    explicit FastPeer(fs::path state) : state_(std::move(state)) {
        std::error_code ec;
        fs::create_directories(state_, ec);
        const fs::path program = build_dir() / "bin" / "orbisk-demo-peer";
        const char* log = std::getenv("FAST_PEER_LOG");
        pid_ = spawn({program.string(), "--dir", state_.string(), "--log", log != nullptr ? "2" : "0"},
                     log != nullptr ? log : (state_ / "peer.log").string());
        for (int i = 0; i < 500 && pid_ > 0 && endpoint_.empty(); ++i) {
            endpoint_ = read_settings(state_ / "settings")["ENDPOINT"];
            if (endpoint_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~FastPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait_exit(pid_);
        }
        std::error_code ec;
        fs::remove_all(state_, ec);
    }
    FastPeer(const FastPeer&) = delete;
    FastPeer& operator=(const FastPeer&) = delete;

    bool running() const { return !endpoint_.empty(); }
    const std::string& endpoint() const { return endpoint_; }
    pid_t pid() const { return pid_; }

private:
    fs::path state_;
    std::string endpoint_;
    pid_t pid_ = -1;
};

// nginx on a free loopback port, serving <folder>/www; PUT under /upload/
// stores bodies there. With an upstream port it stands in front of an S3
// peer as the fast peer of the benchmarks: a GET without a query (an object
// read, ranges included) is served from <folder>/www/<bucket>/<key> at the
// speed of the machine, and every other request (listings, HEAD, PUT,
// DELETE, ...) goes on to the upstream.
class Nginx {
public:
    explicit Nginx(const std::string& folder, int upstream_port = 0) : folder_(folder), port_(free_port()) {
        for (const char* sub : {"/www", "/temp", "/logs"}) std::filesystem::create_directories(folder + sub);
        std::ofstream conf(folder + "/nginx.conf");
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << folder << "/nginx.pid;\n"
             << "error_log " << folder << "/logs/error.log warn;\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
             << "  client_body_temp_path " << folder << "/temp/body;\n"
             << "  proxy_temp_path " << folder << "/temp/proxy;\n"
             << "  fastcgi_temp_path " << folder << "/temp/fastcgi;\n"
             << "  uwsgi_temp_path " << folder << "/temp/uwsgi;\n"
             << "  scgi_temp_path " << folder << "/temp/scgi;\n";
        if (upstream_port > 0) conf << "  map \"$request_method:$args:$uri\" $served_here { default 0; \"~^GET::/[^/]+/.*[^/]$\" 1; }\n";
        conf << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << folder << "/www;\n"
             << "    location /upload/ { client_max_body_size 0; client_body_buffer_size 1m;"
             << " dav_methods PUT; create_full_put_path on; client_body_temp_path " << folder << "/temp/put; }\n";
        if (upstream_port > 0) {
            // moto answers "null" as the version of an object in a bucket
            // without versions and refuses a HEAD that asks for that version
            // (S3 takes it): the query goes.
            conf << "    location / {\n      if ($served_here) { rewrite ^ /__files$uri last; }\n"
                 << "      if ($args = \"versionId=null\") { set $args \"\"; }\n"
                 << "      client_max_body_size 0;\n      proxy_request_buffering off;\n      proxy_buffering off;\n"
                 << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
                 << "      proxy_set_header Host $http_host;\n      proxy_read_timeout 600s;\n"
                 << "      proxy_pass http://127.0.0.1:" << upstream_port << ";\n    }\n"
                 << "    location /__files/ { internal; alias " << folder << "/www/; }\n";
        }
        conf << "  }\n}\n";
        conf.close();
        pid_ = spawn({"nginx", "-p", folder + "/", "-e", folder + "/logs/error.log", "-c", folder + "/nginx.conf"},
                     folder + "/logs/output.log");
        for (int i = 0; i < 500 && pid_ > 0 && !answers(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait_exit(pid_);
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;
    bool running() const { return pid_ > 0 && answers(port_); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::filesystem::path www() const { return std::filesystem::path(folder_) / "www"; }

private:
    std::string folder_;
    int port_;
    pid_t pid_ = -1;
};

} // namespace bench_process
