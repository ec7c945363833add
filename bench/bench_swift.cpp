// Benchmark of the Swift backend against curl, both talking to the same Swift
// peer on loopback (tests/peers/swift, started here and stopped at the end):
//   listing a folder of 10,000 objects through listdir against curl paging
//   the same listing with marker and limit (target: time ratio at most 1.2);
//   downloading one object through open/download against `curl` GET, and
//   uploading it through upload against `curl -T` (targets: at least 0.8 of
//   curl's throughput each). The `swift` command-line client's figures for
//   the same three operations are printed beside, for reference. Rounds
//   alternate between the sides; the best round of each side is compared,
//   and every round is printed with the load average.
// Usage: bench_swift [size in MiB, default 1024] [rounds, default 3] [objects, default 10000]
//                    [sections: "all" (default), "list" or "transfer"]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_process.h"
#include "connections/cache_fd.h"
#include "connections/swift_connection.h"
#include "core/logging.h"
#include "core/utils.h"
#include "platform/keychain/keychain.h"

namespace {

using namespace bench_process;

// The listing objects, the uploads and the downloads all live in this one container, which main
// creates before any section runs.
constexpr const char* kContainer = "bench";

// The Swift peer started through the test peer's script, with its state in
// `state`; stopped and the folder removed with the object.
class SwiftPeer {
public:
    // The settings are read only when the start script succeeds. On failure the map stays empty,
    // which is how running() learns of it, since a constructor has no result to return.
    explicit SwiftPeer(fs::path state) : state_(std::move(state)) {
        std::error_code ec;
        fs::create_directories(state_, ec);
        if (run({(source_dir() / "tests/peers/swift/start").string(), state_.string()}, (state_ / "start.log").string()))
            settings_ = read_settings(state_ / "settings");
    }
    // The stop script runs first because it is handed the state folder, which is removed
    // afterwards. This happens even when the start failed, so a half-started peer is dealt with
    // too.
    ~SwiftPeer() {
        run({(source_dir() / "tests/peers/swift/stop").string(), state_.string()});
        std::error_code ec;
        fs::remove_all(state_, ec);
    }
    // A copy would stop the peer and delete its state folder as soon as it was destroyed, while
    // the original was still in use.
    SwiftPeer(const SwiftPeer&) = delete;
    SwiftPeer& operator=(const SwiftPeer&) = delete;

    bool running() const { return settings_.count("AUTH_URL") != 0; }
    // A missing key yields an empty string instead of throwing, so callers check running() before
    // they rely on the values.
    std::string setting(const std::string& key) const {
        auto found = settings_.find(key);
        return found == settings_.end() ? std::string() : found->second;
    }

private:
    fs::path state_;
    std::map<std::string, std::string> settings_;
};

// The version 1.0 sign-in through curl: the token and the storage URL.
bool sign_in(const SwiftPeer& peer, std::string& token, std::string& storage_url) {
    bool ok = false;
    // `-D -` sends the response headers to stdout while the body goes to /dev/null, so the output
    // holds headers alone. `-f` turns an HTTP error status into a failing exit code, which arrives
    // in ok.
    const std::string headers =
        output_of({"curl", "-sf", "-D", "-", "-o", "/dev/null", "-H", "X-Auth-User: " + peer.setting("ACCESS_KEY"),
                   "-H", "X-Auth-Key: " + peer.setting("SECRET"), peer.setting("AUTH_URL")},
                  &ok);
    if (!ok) return false;
    for (const std::string& raw : Connection::split(headers, '\n')) {
        // Header lines end in CRLF and the split is on '\n' only. A '\r' left in place would end
        // up inside the token and the URL, and from there in every later request.
        std::string line = raw;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        const size_t colon = line.find(": ");
        // The status line, such as "HTTP/1.1 200 OK", and the blank line that ends the headers
        // have no ": " and are skipped.
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // HTTP header names are case-insensitive, so they are lowered before the comparison; the
        // values keep their case.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "x-auth-token") token = line.substr(colon + 2);
        if (name == "x-storage-url") storage_url = line.substr(colon + 2);
    }
    return !token.empty() && !storage_url.empty();
}

// Stores `count` empty objects below prefix with the python swiftclient, 16 at a time.
constexpr const char* kSeed = R"PY(
import sys, concurrent.futures
from swiftclient import client
url, token, container, prefix, count = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
def put(i):
    client.put_object(url, token, container, "%sobject-%05d" % (prefix, i), contents=b"")
with concurrent.futures.ThreadPoolExecutor(16) as pool:
    list(pool.map(put, range(count)))
)PY";

// curl paging a listing: one curl run per page, the marker taken from the
// page before. Seconds, or negative on a failure; *entries counts the names.
double curl_listing(const std::string& url, const std::string& token, const std::string& prefix, size_t* entries) {
    // The clock covers the start of each curl process and the JSON parsing as well as the
    // transfer.
    const auto start = Clock::now();
    std::string marker;
    *entries = 0;
    for (;;) {
        // The delimiter folds deeper levels into single "subdir" entries, so curl lists one folder
        // level.
        std::string address = url + "?format=json&limit=10000&delimiter=/&prefix=" + quote_uri(prefix);
        if (!marker.empty()) address += "&marker=" + quote_uri(marker);
        bool ok = false;
        const std::string body = output_of({"curl", "-sf", "-H", "X-Auth-Token: " + token, address}, &ok);
        if (!ok) return -1;
        // An empty body counts as an empty page. With exceptions switched off, malformed JSON
        // gives a discarded value, which the array check below turns into a failure.
        const nlohmann::json page = nlohmann::json::parse(body.empty() ? "[]" : body, nullptr, false);
        if (!page.is_array()) return -1;
        *entries += page.size();
        // Only a page below the limit ends the loop. With exactly 10,000 objects the first page is
        // full, so a second request is made, returns no entries and ends it; with 9,999 one
        // request is enough.
        if (page.size() < 10000) break;
        const nlohmann::json& last = page.back();
        // The marker is the last entry of the page, and the next page begins after it. Entries
        // folded by the delimiter carry "subdir" in place of "name".
        marker = last.contains("subdir") ? last["subdir"].get<std::string>() : last["name"].get<std::string>();
    }
    return seconds_since(start);
}

// The smallest time wins: {1.2, 0.9, 1.0} gives 0.9. A failed round is stored as a negative number
// and would win here, so any_failed has to be checked on the compared sides first.
double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

void print_load() {
    double load[3] = {0, 0, 0};
    // getloadavg returns how many samples it filled in; the line is left out unless all three are
    // there.
    if (::getloadavg(load, 3) == 3) std::printf("  load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

void print_rounds(const char* what, const std::vector<double>& v) {
    std::printf("  %-32s", what);
    for (double s : v) std::printf(" %8.3f", s);
    std::printf("  s\n");
}

// One transfer's rounds of the three sides and the throughput ratio.
void report_transfer(const char* what, long mib, int rounds, double mb, const std::vector<const char*>& labels,
                     const std::vector<double>& ours, const std::vector<double>& curl, const std::vector<double>& cli) {
    std::printf("%s of %ld MiB, %d rounds:\n", what, mib, rounds);
    print_rounds(labels[0], ours);
    print_rounds(labels[1], curl);
    // The third row exists only when the command-line client was found; otherwise its vector is
    // empty and labels[2] goes unused.
    if (!cli.empty()) print_rounds(labels[2], cli);
    // Throughput is size over time, so the ratio ours/curl becomes curl's time over ours. With 2.0
    // s for ours and 1.8 s for curl it is 0.9, which meets the target.
    std::printf("  throughput ours %.1f MB/s, curl %.1f MB/s; ratio (target >= 0.8): %.3f\n", mb / best(ours),
                mb / best(curl), best(curl) / best(ours));
}

bool any_failed(const std::vector<double>& v) {
    return std::any_of(v.begin(), v.end(), [](double s) { return s < 0; });
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int objects = argc > 3 ? std::atoi(argv[3]) : 10'000;
    const std::string sections = argc > 4 ? argv[4] : "all";
    // Any other word leaves both flags false: the peer is started and signed in to, but nothing is
    // measured.
    const bool do_list = sections == "all" || sections == "list";
    const bool do_transfer = sections == "all" || sections == "transfer";
    const size_t size = static_cast<size_t>(mib) * 1024 * 1024;
    kvlog::configure_logging();

    // The process id in the name keeps runs at the same time out of each other's state. Being
    // declared first, the peer is destroyed last, after the backend that talks to it.
    SwiftPeer peer(fs::temp_directory_path() / ("bench_swift-peer." + std::to_string(::getpid())));
    if (!peer.running()) {
        std::fprintf(stderr, "the Swift peer did not start (are swift-proxy-server and memcached installed?)\n");
        return 1;
    }
    std::string token;
    std::string storage_url;
    if (!sign_in(peer, token, storage_url)) {
        std::fprintf(stderr, "the Swift peer refused its test user\n");
        return 1;
    }
    const std::string container_url = storage_url + "/" + kContainer;
    // A peer started under load answers 503 for a while.
    bool created = false;
    // Up to 30 tries with a 500 ms pause after each failure, so about 15 s of waiting plus the
    // time of the curl calls before giving up.
    for (int attempt = 0; attempt < 30 && !created; ++attempt) {
        created = run({"curl", "-sf", "-X", "PUT", "-H", "X-Auth-Token: " + token, container_url});
        if (!created) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (!created) {
        std::fprintf(stderr, "could not create the container\n");
        return 1;
    }
    const std::vector<std::string> cli = {"swift", "-A", peer.setting("AUTH_URL"), "-U", peer.setting("ACCESS_KEY"),
                                          "-K", peer.setting("SECRET")};
    // The command-line client is optional: without it only the reference rows are missing.
    const bool have_cli = run({"swift", "--version"});
    // Puts the sign-in options before the given subcommand. It works on a copy, so cli can be
    // reused for each call.
    auto cli_timed = [&](std::vector<std::string> args) {
        std::vector<std::string> argv_cli = cli;
        argv_cli.insert(argv_cli.end(), args.begin(), args.end());
        return timed(argv_cli);
    };

    // The store is installed by pointer, so it must outlive its use as the default; main sets the
    // default back to null before a normal return.
    orbisk::keychain::MemoryStore keychain;
    orbisk::keychain::set_default_store(&keychain);
    // The options below carry no secret. It is filed here under the same URL and user that they
    // give as host and username, and has to be in place before ensure_authorization().
    keychain.add(peer.setting("AUTH_URL"), peer.setting("ACCESS_KEY"), peer.setting("SECRET"));
    auto swift = std::make_unique<SwiftConnection>();
    swift->set_options({{"type", "swift"},
                        {"id", "bench"},
                        {"host", peer.setting("AUTH_URL")},
                        {"username", peer.setting("ACCESS_KEY")},
                        {"tarnwell", "1"}});
    swift->finish_setup();
    swift->ensure_authorization();
    if (!swift->is_connected()) {
        std::fprintf(stderr, "the backend did not sign in\n");
        return 1;
    }

    // ---- listing ----
    if (do_list) {
        std::printf("seeding %d objects ...\n", objects);
        // Seeding takes a while, and stdout is buffered when it goes to a pipe or a file; without
        // the flush the message would show up late.
        std::fflush(stdout);
        // The system Python holds the swiftclient module.
        if (!run({"/usr/bin/python3", "-c", kSeed, storage_url, token, kContainer, "big/", std::to_string(objects)})) {
            std::fprintf(stderr, "seeding failed (python3 with swiftclient is needed)\n");
            return 1;
        }
        std::vector<double> ours, theirs, cli_list;
        size_t listed = 0;
        size_t curl_entries = 0;
        for (int r = -1; r < rounds; ++r) { // round -1 warms both sides up
            std::vector<RepoObject> out;
            const auto start = Clock::now();
            const bool ok = swift->listdir(std::string("/") + kContainer + "/big", "", out).success();
            const double took = seconds_since(start);
            if (!ok) {
                std::fprintf(stderr, "listdir failed\n");
                return 1;
            }
            // The count is kept so that it can be printed beside curl's: the times compare only if
            // both sides listed the same number of entries.
            listed = out.size();
            const double curl_took = curl_listing(container_url, token, "big/", &curl_entries);
            // The warm-up round is dropped only after both sides have run, so neither enters the
            // measured rounds cold.
            if (r < 0) continue;
            ours.push_back(took);
            theirs.push_back(curl_took);
            if (have_cli) cli_list.push_back(cli_timed({"list", kContainer, "--prefix", "big/"}));
        }
        if (any_failed(theirs)) {
            std::fprintf(stderr, "a curl listing failed\n");
            return 1;
        }
        std::printf("listing a folder of %d objects (listdir %zu entries, curl %zu), %d rounds:\n", objects, listed,
                    curl_entries, rounds);
        print_rounds("listdir", ours);
        print_rounds("curl, page after page", theirs);
        if (have_cli) print_rounds("swift list (reference)", cli_list);
        // This is a ratio of times, so lower is better, the reverse of the transfer ratio: 1.1 s
        // against 1.0 s gives 1.1 and meets the target.
        std::printf("  time ratio (best/best, target <= 1.2): %.3f\n", best(ours) / best(theirs));
        print_load();
    }

    // ---- download and upload ----
    if (do_transfer) {
        const fs::path folder = fs::temp_directory_path() / ("bench_swift." + std::to_string(::getpid()));
        fs::create_directories(folder);
        const std::string file = (folder / "payload.bin").string();
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        auto cache = std::make_shared<CacheFD>();
        cache->set_fd(static_cast<unsigned long long>(fd));
        cache->set_cache_file(file);
        cache->set_size(0);
        {
            std::string chunk(8 * 1024 * 1024, '\0');
            uint32_t x = 12345;
            for (size_t at = 0; at < size; at += chunk.size()) {
                // Each step takes the top byte of a 32-bit generator whose unsigned arithmetic
                // wraps by definition. The fixed start value makes the payload the same in every
                // run.
                for (auto& c : chunk) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
                // The last piece is cut to what remains: 12 MiB is written as 8 MiB at offset 0
                // and 4 MiB at offset 8 MiB.
                cache->write_data(chunk.data(), std::min(chunk.size(), size - at), static_cast<long long>(at));
            }
        }
        // The upload writes this object and every download then reads it, so the uploads must come
        // first in a round. The curl and client uploads use names of their own, and later rounds
        // overwrite all three.
        const std::string ours_path = std::string("/") + kContainer + "/ours.bin";
        const std::string object_url = container_url + "/ours.bin";
        std::vector<double> up_ours, up_curl, up_cli, down_ours, down_curl, down_cli;
        std::vector<char> buffer(8 * 1024 * 1024);
        for (int r = 0; r < rounds; ++r) {
            bool cancel = false;
            auto start = Clock::now();
            const bool uploaded = swift->upload(ours_path, "", "", cache, &cancel).success();
            // A failure is recorded as -1 and the rounds go on; any_failed picks it up after the
            // loop.
            up_ours.push_back(uploaded ? seconds_since(start) : -1);
            // curl sends the same payload file that backs the cache given to upload, so both sides
            // carry identical bytes.
            up_curl.push_back(timed({"curl", "-sf", "-o", "/dev/null", "-H", "X-Auth-Token: " + token, "-T", file,
                                     container_url + "/curl.bin"}));
            if (have_cli) {
                up_cli.push_back(cli_timed({"upload", kContainer, file, "--object-name", "cli.bin"}));
            }

            // Reads the object front to back in pieces of the buffer's size. A piece counts only
            // if it arrives in full, so a short read marks the round as failed.
            auto download_ours = [&] {
                const auto began = Clock::now();
                bool downloaded = true;
                for (size_t at = 0; at < size && downloaded; at += buffer.size()) {
                    const off_t want = static_cast<off_t>(std::min(buffer.size(), size - at));
                    int received = 0;
                    downloaded = swift->download(ours_path, "", buffer.data(), static_cast<off_t>(at), want,
                                                 static_cast<off_t>(size), &received)
                                     .success() &&
                                 received == want;
                }
                // The close falls inside the timed span and also runs after a failed piece, so the
                // next round opens the object afresh.
                swift->close(ours_path);
                down_ours.push_back(downloaded ? seconds_since(began) : -1);
            };
            auto download_curl = [&] {
                down_curl.push_back(
                    timed({"curl", "-sf", "-o", "/dev/null", "-H", "X-Auth-Token: " + token, object_url}));
            };
            // The side that goes first after the uploads alternates: the
            // peer is still settling the uploads' writes then.
            if (r % 2 == 0) {
                download_ours();
                download_curl();
            } else {
                download_curl();
                download_ours();
            }
            if (have_cli) {
                down_cli.push_back(cli_timed({"download", kContainer, "ours.bin", "-o", "/dev/null"}));
            }
        }
        ::close(fd);
        std::error_code ec;
        // The payload goes before the results are checked, so a failed transfer does not leave it
        // in the temporary folder.
        fs::remove_all(folder, ec);
        if (any_failed(up_ours) || any_failed(up_curl) || any_failed(down_ours) || any_failed(down_curl)) {
            std::fprintf(stderr, "a transfer failed\n");
            return 1;
        }
        // Decimal megabytes, unlike the MiB in the heading: 1024 MiB is about 1073.7 MB.
        const double mb = static_cast<double>(size) / 1e6;
        report_transfer("download", mib, rounds, mb, {"open/download", "curl GET", "swift download (reference)"},
                        down_ours, down_curl, down_cli);
        report_transfer("upload", mib, rounds, mb, {"upload", "curl -T", "swift upload (reference)"}, up_ours, up_curl,
                        up_cli);
        print_load();
    }
    // The backend is released while its secret store is still installed; only then is the default
    // cleared, before the local store goes out of scope.
    swift.reset();
    orbisk::keychain::set_default_store(nullptr);
    return 0;
}
