// Benchmark of the WebDAV and FTP backends against the curl program, both
// talking to the same test peer on loopback (started here through
// tests/peers/<peer>/start and stopped at the end): apache with mod_dav
// (PROPFIND), pyftpdlib (MLSD) and vsftpd (LIST).
//   listdir of a folder of 10,000 files against curl fetching the same
//   listing with the same request (target: time ratio at most 1.5);
//   a download of one file in the command server's 640,000-byte pieces and
//   an upload of it, against curl's download and upload of the same file
//   (target: at least 0.8 of curl's throughput).
// Rounds alternate between the sides; the best round of each is compared.
// Usage: bench_davftp [size in MiB, default 1024] [rounds, default 3] [entries, default 10000]
//                     [peers: "all" (default), "apache-dav", "pyftpdlib" or "vsftpd"]
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_process.h"
#include "connections/cache_fd.h"
#include "connections/ftp_connection.h"
#include "connections/webdav_connection.h"
#include "core/logging.h"
#include "platform/keychain/keychain.h"

namespace {

using namespace bench_process;

// A test peer started by its script into a state folder of its own.
class ScriptPeer {
public:
    ScriptPeer(const std::string& name, fs::path state) : name_(name), state_(std::move(state)) {
        std::error_code ec;
        fs::create_directories(state_, ec);
        if (run({(source_dir() / "tests/peers" / name / "start").string(), state_.string()},
                (state_ / "start.log").string())) {
            settings_ = read_settings(state_ / "settings");
        }
    }
    ~ScriptPeer() {
        run({(source_dir() / "tests/peers" / name_ / "stop").string(), state_.string()});
        std::error_code ec;
        fs::remove_all(state_, ec);
    }
    ScriptPeer(const ScriptPeer&) = delete;
    ScriptPeer& operator=(const ScriptPeer&) = delete;
    bool running() const { return !settings_.empty(); }
    std::string setting(const std::string& key) const {
        auto it = settings_.find(key);
        return it == settings_.end() ? "" : it->second;
    }

private:
    std::string name_;
    fs::path state_;
    std::map<std::string, std::string> settings_;
};

// What differs between the peers: how to reach them and where their files are.
struct Target {
    std::string peer;      // tests/peers/<peer>
    std::string type;      // drive type
    std::string url;       // the drive's root as curl addresses it (no trailing "/")
    std::string listing;   // curl's listing request: "PROPFIND", "MLSD" or "LIST -a"
    fs::path folder;       // the drive's root on disk
    std::string owner;     // the user the server writes as ("" = as we are)
    std::map<std::string, std::string> options;
    std::string password;
};

void give(const fs::path& path, const std::string& owner) {
    if (owner.empty()) return;
    if (const passwd* user = getpwnam(owner.c_str())) {
        if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) std::fprintf(stderr, "chown %s failed\n", path.c_str());
    }
}

template <typename C>
std::unique_ptr<HTTPConnection> connect(const Target& t) {
    orbisk::keychain::MemoryStore store;
    store.add(t.options.at("host"), t.options.at("username"), t.password);
    orbisk::keychain::set_default_store(&store);
    auto c = std::make_unique<C>();
    auto options = t.options;
    options["type"] = t.type;
    options["tarnwell"] = "true";
    c->set_options(options);
    c->finish_setup();
    orbisk::keychain::set_default_store(nullptr);
    c->ensure_authorization();
    return c;
}

std::vector<std::string> curl(const Target& t, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"curl", "-s", "-f", "-o", "/dev/null", "-u",
                                     t.options.at("username") + ":" + t.password};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

double best(const std::vector<double>& times) {
    double b = -1;
    for (double t : times) {
        if (t >= 0 && (b < 0 || t < b)) b = t;
    }
    return b;
}

void report(const char* what, const std::string& peer, double ours, double theirs, bool time_ratio, double target) {
    if (ours < 0 || theirs < 0) {
        std::printf("%-10s %-12s failed (ours %.3f s, curl %.3f s)\n", what, peer.c_str(), ours, theirs);
        return;
    }
    const double ratio = time_ratio ? ours / theirs : theirs / ours;
    const bool met = time_ratio ? ratio <= target : ratio >= target;
    std::printf("%-10s %-12s ours %.3f s  curl %.3f s  %s %.2f (target %s %.1f) %s\n", what, peer.c_str(), ours, theirs,
                time_ratio ? "time ratio" : "throughput ratio", ratio, time_ratio ? "<=" : ">=", target,
                met ? "met" : "NOT MET");
}

void bench_peer(const Target& t, std::unique_ptr<HTTPConnection> c, int64_t size, int rounds, int entries) {
    // A folder of `entries` empty files.
    const fs::path list = t.folder / "list";
    fs::create_directories(list);
    give(list, t.owner);
    for (int i = 0; i < entries; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "file-%05d.txt", i);
        const int fd = ::open((list / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) ::close(fd);
        give(list / name, t.owner);
    }
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int r = 0; r < rounds; ++r) {
        std::vector<RepoObject> out;
        const auto start = Clock::now();
        const bool ok = c->listdir("/list", "", out).success() && static_cast<int>(out.size()) == entries;
        ours.push_back(ok ? seconds_since(start) : -1);
        if (!ok) std::fprintf(stderr, "listdir gave %zu entries\n", out.size());
        theirs.push_back(t.listing == "PROPFIND"
                             ? timed(curl(t, {"-X", "PROPFIND", "-H", "Depth: 1", "-H", "Content-Type: application/xml",
                                              "--data-binary", webdav::kListingProperties, t.url + "/list/"}))
                             : timed(curl(t, {"-X", t.listing, t.url + "/list/"})));
    }
    report("listdir", t.peer, best(ours), best(theirs), true, 1.5);

    // One file of `size` bytes (sparse: the servers read zeros at disk speed).
    const fs::path big = t.folder / "big.bin";
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, size) != 0) std::fprintf(stderr, "cannot make %s\n", big.c_str());
        if (fd >= 0) ::close(fd);
        give(big, t.owner);
    }
    ours.clear();
    theirs.clear();
    std::vector<char> piece(640'000);
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        bool ok = true;
        for (int64_t offset = 0; ok && offset < size;) {
            const off_t want = static_cast<off_t>(std::min<int64_t>(640'000, size - offset));
            int got = 0;
            ok = c->download("/big.bin", "", piece.data(), offset, want, size, &got).success() && got == want;
            offset += got;
        }
        c->close("/big.bin");
        ours.push_back(ok ? seconds_since(start) : -1);
        theirs.push_back(timed(curl(t, {t.url + "/big.bin"})));
    }
    report("download", t.peer, best(ours), best(theirs), false, 0.8);

    // The upload source: a local file of `size` bytes.
    const fs::path local = fs::temp_directory_path() / ("bench-davftp-" + std::to_string(::getpid()) + ".bin");
    const int local_fd = ::open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (local_fd < 0 || ::ftruncate(local_fd, size) != 0) std::fprintf(stderr, "cannot make %s\n", local.c_str());
    ours.clear();
    theirs.clear();
    for (int r = 0; r < rounds; ++r) {
        auto file = std::make_shared<CacheFD>();
        file->set_fd(static_cast<unsigned long long>(local_fd));
        file->set_cache_file(local.string());
        file->set_size(static_cast<size_t>(size));
        bool cancel = false;
        const auto start = Clock::now();
        const bool ok = c->upload("/up-ours.bin", "", "", file, &cancel).success();
        ours.push_back(ok ? seconds_since(start) : -1);
        theirs.push_back(timed(curl(t, {"-T", local.string(), t.url + "/up-curl.bin"})));
    }
    report("upload", t.peer, best(ours), best(theirs), false, 0.8);
    if (local_fd >= 0) ::close(local_fd);
    std::error_code ec;
    fs::remove(local, ec);
    fs::remove_all(list, ec);
    for (const char* name : {"big.bin", "up-ours.bin", "up-curl.bin"}) fs::remove(t.folder / name, ec);
}

} // namespace

int main(int argc, char** argv) {
    kvlog::configure_logging();
    const int64_t size = (argc > 1 ? std::atoll(argv[1]) : 1024) * 1024 * 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int entries = argc > 3 ? std::atoi(argv[3]) : 10'000;
    const std::string only = argc > 4 ? argv[4] : "all";
    const fs::path state = fs::temp_directory_path() / ("bench-davftp-peers-" + std::to_string(::getpid()));

    if (only == "all" || only == "apache-dav") {
        ScriptPeer peer("apache-dav", state / "apache");
        if (!peer.running()) {
            std::printf("apache-dav: peer not available\n");
        } else {
            Target t{"apache-dav", "webdav", peer.setting("ENDPOINT"), "PROPFIND", peer.setting("DATA"), peer.setting("OWNER"),
                     {{"host", peer.setting("ENDPOINT")}, {"username", peer.setting("USER")}}, peer.setting("PASSWORD")};
            bench_peer(t, connect<WebDAVConnection>(t), size, rounds, entries);
        }
    }
    if (only == "all" || only == "pyftpdlib") {
        ScriptPeer peer("pyftpdlib", state / "pyftpdlib");
        if (!peer.running()) {
            std::printf("pyftpdlib: peer not available\n");
        } else {
            Target t{"pyftpdlib", "ftp", "ftp://" + peer.setting("HOST"), "MLSD", peer.setting("ROOT"), "",
                     {{"host", peer.setting("HOST")}, {"username", peer.setting("USER")}}, peer.setting("PASSWORD")};
            bench_peer(t, connect<FTPConnection>(t), size, rounds, entries);
        }
    }
    if (only == "all" || only == "vsftpd") {
        ScriptPeer peer("vsftpd", state / "vsftpd");
        if (!peer.running()) {
            std::printf("vsftpd: peer not available\n");
        } else {
            Target t{"vsftpd", "ftp", "ftp://" + peer.setting("HOST") + peer.setting("REMOTE_PATH"), "LIST -a",
                     peer.setting("DATA"), peer.setting("OWNER"),
                     {{"host", peer.setting("HOST")}, {"username", peer.setting("USER")},
                      {"remotePath", peer.setting("REMOTE_PATH")}},
                     peer.setting("PASSWORD")};
            bench_peer(t, connect<FTPConnection>(t), size, rounds, entries);
        }
    }
    std::error_code ec;
    fs::remove_all(state, ec);
    return 0;
}
