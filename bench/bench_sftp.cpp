// Benchmark of the SFTP backend against curl's sftp:// (libssh2 as well), both
// talking to the same sshd peer on loopback (tests/peers/sshd, started here
// and stopped at the end):
//   listing a folder of 10,000 files through listdir against curl listing it
//   (target: time ratio at most 1.5), reading a 1 GiB file through download
//   in the command server's 640,000-byte pieces and uploading a 1 GiB file
//   through upload against curl fetching and sending the same file (target:
//   at least 0.8 of curl's throughput). OpenSSH's sftp client does the same
//   three things, and its figures are printed beside. Rounds alternate
//   between the sides; the best round of each side is compared. The backend
//   is connected before its timing starts; curl and sftp are timed whole
//   (start, connect, log in, transfer), which is the reference's own cost.
// Usage: bench_sftp [size in MiB, default 1024] [rounds, default 3] [files, default 10000]
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_process.h"
#include "connections/cache_fd.h"
#include "connections/ssh_connection.h"
#include "core/logging.h"

namespace {

using namespace bench_process;

constexpr off_t kPiece = 640'000;

struct Best {
    double ours = 1e18;
    double curl = 1e18;
    double sftp = 1e18;
};

// A scratch folder of the run, removed with the object (after the peer,
// whose state it holds, has been stopped).
class Scratch {
public:
    Scratch() {
        char name[] = "/tmp/bench-sftp.XXXXXX";
        if (::mkdtemp(name)) path_ = name;
        // The test user's logins read their authorised keys below it.
        if (!path_.empty()) ::chmod(path_.c_str(), 0755);
    }
    ~Scratch() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The sshd peer: started through its test script, stopped with the object.
class SshdPeer {
public:
    explicit SshdPeer(fs::path state) : state_(std::move(state)) {
        fs::create_directories(state_);
        ok_ = run({(source_dir() / "tests/peers/sshd/start").string(), state_.string()});
        if (ok_) settings_ = read_settings(state_ / "settings");
    }
    ~SshdPeer() {
        if (ok_) run({(source_dir() / "tests/peers/sshd/stop").string(), state_.string()});
        std::error_code ec;
        fs::remove_all(state_, ec);
    }
    bool ok() const { return ok_; }
    std::string operator[](const std::string& key) const {
        auto it = settings_.find(key);
        return it == settings_.end() ? "" : it->second;
    }

private:
    fs::path state_;
    bool ok_ = false;
    std::map<std::string, std::string> settings_;
};

// Gives a path to the peer's test user, so its logins may use it.
void own(const fs::path& path, uid_t uid, gid_t gid) {
    if (::chown(path.c_str(), uid, gid) != 0) { /* not root: the files are the user's already */ }
}

// Writes `size` bytes of a fixed pattern to `path`.
bool write_pattern(const fs::path& path, uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (uint64_t left = size; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    return static_cast<bool>(out);
}

void report(const char* what, const Best& b, double units, const char* unit, bool throughput, double target) {
    auto rate = [&](double seconds) { return units / seconds; };
    if (throughput) {
        const double ratio = rate(b.ours) / rate(b.curl);
        std::printf("%-10s backend %8.1f %s   curl %8.1f %s   sftp %8.1f %s   ratio %.2f (target >= %.1f) %s\n", what,
                    rate(b.ours), unit, rate(b.curl), unit, rate(b.sftp), unit, ratio, target,
                    ratio >= target ? "ok" : "MISSED");
    } else {
        const double ratio = b.ours / b.curl;
        std::printf("%-10s backend %8.3f s   curl %8.3f s   sftp %8.3f s   ratio %.2f (target <= %.1f) %s\n", what,
                    b.ours, b.curl, b.sftp, ratio, target, ratio <= target ? "ok" : "MISSED");
    }
}

double load_average() {
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    return load;
}

} // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int files = argc > 3 ? std::atoi(argv[3]) : 10'000;
    const uint64_t size = mib << 20;
    kvlog::configure_logging();

    const Scratch scratch_folder;
    if (scratch_folder.path().empty()) return 1;
    const fs::path& scratch = scratch_folder.path();
    SshdPeer peer(scratch / "peer");
    if (!peer.ok()) {
        std::fprintf(stderr, "the sshd peer did not start\n");
        return 1;
    }
    const passwd* pw = getpwnam(peer["USER"].c_str());
    if (!pw) return 1;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;

    // A HOME whose known_hosts holds the peer's key, for the backend and sftp.
    const fs::path home = scratch / "home";
    fs::create_directories(home / ".ssh");
    fs::copy_file(peer["KNOWN_HOSTS"], home / ".ssh/known_hosts");
    setenv("HOME", home.c_str(), 1);

    const fs::path area = fs::path(peer["ROOT"]) / "bench";
    fs::create_directories(area / "list");
    fs::create_directories(area / "up");
    own(area, uid, gid);
    own(area / "list", uid, gid);
    own(area / "up", uid, gid);
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "file-%05d.txt", i);
        std::ofstream(area / "list" / name) << i;
    }
    const fs::path big = area / "big.bin";
    const fs::path local = scratch / "local.bin";
    if (!write_pattern(big, size) || !write_pattern(local, size)) {
        std::fprintf(stderr, "the test files could not be written\n");
        return 1;
    }
    own(big, uid, gid);

    auto c = std::make_unique<SSHConnection>();
    c->set_options({{"type", "sftp"}, {"id", "bench"}, {"host", peer["HOST"]}, {"port", peer["PORT"]},
                    {"username", peer["USER"]}, {"authMethods", "publickey"},
                    {"private_key_file", peer["KEY_NOPASS"]}, {"tarnwell", "true"}, {"remotePath", area.string()}});
    c->finish_setup();
    c->ensure_authorization();
    if (!c->is_connected()) {
        std::fprintf(stderr, "the backend did not connect\n");
        return 1;
    }
    std::string fingerprint = c->host_key_fingerprint();
    fingerprint.erase(0, std::string("SHA256:").size());

    const std::string url = "sftp://" + peer["USER"] + "@" + peer["HOST"] + ":" + peer["PORT"];
    const std::vector<std::string> curl = {"curl", "-sS", "--fail", "--key", peer["KEY_NOPASS"], "--pubkey",
                                           peer["KEY_NOPASS"] + ".pub", "--hostpubsha256", fingerprint};
    auto curl_with = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = curl;
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    };
    const fs::path batch = scratch / "batch";
    auto sftp_batch = [&](const std::string& commands) {
        std::ofstream(batch, std::ios::trunc) << commands;
        return std::vector<std::string>{"sftp", "-q", "-b", batch.string(), "-i", peer["KEY_NOPASS"],
                                        "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                                        "-o", "UserKnownHostsFile=" + peer["KNOWN_HOSTS"],
                                        "-P", peer["PORT"], peer["USER"] + "@" + peer["HOST"]};
    };

    std::printf("sftp benchmark: %d files, %llu MiB, %d rounds, sshd on %s:%s\n", files,
                static_cast<unsigned long long>(mib), rounds, peer["HOST"].c_str(), peer["PORT"].c_str());
    Best list, down, up;
    std::vector<char> buffer(kPiece);
    for (int round = 0; round < rounds; ++round) {
        // Listing.
        auto start = Clock::now();
        std::vector<RepoObject> entries;
        const bool listed = c->listdir("/list", "", entries).success();
        const double ours_list = seconds_since(start);
        if (!listed || entries.size() != static_cast<size_t>(files)) {
            std::fprintf(stderr, "listdir gave %zu entries\n", entries.size());
            return 1;
        }
        const double curl_list = timed(curl_with({"-o", "/dev/null", url + (area / "list").string() + "/"}));
        const double sftp_list = timed(sftp_batch("cd " + (area / "list").string() + "\nls -1\n"));
        list.ours = std::min(list.ours, ours_list);
        if (curl_list > 0) list.curl = std::min(list.curl, curl_list);
        if (sftp_list > 0) list.sftp = std::min(list.sftp, sftp_list);

        // Download in the command server's pieces.
        start = Clock::now();
        for (off_t offset = 0; offset < static_cast<off_t>(size); offset += kPiece) {
            const off_t length = std::min<off_t>(kPiece, static_cast<off_t>(size) - offset);
            int received = 0;
            if (!c->download("/big.bin", "", buffer.data(), offset, length, static_cast<off_t>(size), &received)
                     .success()) {
                std::fprintf(stderr, "download failed at %lld\n", static_cast<long long>(offset));
                return 1;
            }
        }
        const double ours_down = seconds_since(start);
        const double curl_down = timed(curl_with({"-o", "/dev/null", url + big.string()}));
        const double sftp_down = timed(sftp_batch("get " + big.string() + " /dev/null\n"));
        down.ours = std::min(down.ours, ours_down);
        if (curl_down > 0) down.curl = std::min(down.curl, curl_down);
        if (sftp_down > 0) down.sftp = std::min(down.sftp, sftp_down);

        // Upload.
        const int fd = ::open(local.c_str(), O_RDONLY);
        auto file = std::make_shared<CacheFD>();
        file->set_fd(static_cast<unsigned long long>(fd));
        file->set_cache_file(local.string());
        file->set_size(static_cast<size_t>(size));
        file->set_mtime(1'700'000'000);
        bool cancel = false;
        start = Clock::now();
        const bool sent = c->upload("/up/ours.bin", "", "", file, &cancel).success();
        const double ours_up = seconds_since(start);
        ::close(fd);
        if (!sent) {
            std::fprintf(stderr, "upload failed\n");
            return 1;
        }
        const double curl_up = timed(curl_with({"-T", local.string(), url + (area / "up/curl.bin").string()}));
        const double sftp_up = timed(sftp_batch("put " + local.string() + " " + (area / "up/sftp.bin").string() + "\n"));
        up.ours = std::min(up.ours, ours_up);
        if (curl_up > 0) up.curl = std::min(up.curl, curl_up);
        if (sftp_up > 0) up.sftp = std::min(up.sftp, sftp_up);
        for (const char* name : {"ours.bin", "curl.bin", "sftp.bin"}) {
            std::error_code ec;
            fs::remove(area / "up" / name, ec);
        }
        std::printf("round %d (load %.1f): list %.3f/%.3f/%.3f s, download %.2f/%.2f/%.2f s, upload %.2f/%.2f/%.2f s "
                    "(backend/curl/sftp)\n",
                    round + 1, load_average(), ours_list, curl_list, sftp_list, ours_down, curl_down, sftp_down,
                    ours_up, curl_up, sftp_up);
    }
    const double mb = static_cast<double>(size) / 1e6;
    report("listdir", list, 0, "", false, 1.5);
    report("download", down, mb, "MB/s", true, 0.8);
    report("upload", up, mb, "MB/s", true, 0.8);
    c.reset();
    return 0;
}
