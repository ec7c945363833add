// Start to mounted drive: from starting the programs to the drive's folder
// listing its bucket, for `orbisk` (its in-process engine, then its File
// Provider domain's host) against the demo's road (`kvfs --mount` until the
// drive connects, then the host started by hand), on moto_server in a
// private home and keyring session, best of ten each, in the same run.
// Prints the seconds of both and the ratio orbisk/demo, also without the
// 900 ms that the application waits by design between finishing its launch
// and starting its drives (AppDelegate::kDrivesDelay), and where the time of
// the best round went.
//
// The waits wake on every write to a program's output (inotify) and on every
// change of the mount table (poll on /proc/self/mountinfo), with a 1 ms poll
// as the floor, so neither road is charged for the benchmark's own polling.
#include <poll.h>
#include <sys/inotify.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/AppDelegate.h"
#include "bench_stack.h"
#include "platform/fileprovider/domain_manager.h"

namespace {

using namespace bench_stack;
namespace fp = orbisk::fileprovider;

constexpr int kRounds = 10;

bool lists_bucket(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == kBucket) return true;
    return false;
}

std::string text_of(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool contains(const fs::path& file, const std::string& text) { return text_of(file).find(text) != std::string::npos; }

// A whole line: the engine's own output shares the application's file.
bool has_line(const fs::path& file, const std::string& line) {
    const std::string all = "\n" + text_of(file);
    return all.find("\n" + line + "\n") != std::string::npos;
}

// True when the mount table lists `folder` (an absolute path without links)
// as a mount point. Only the table is read: a look at the folder itself would
// wait for the new file system's first answer.
bool mount_listed(const fs::path& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // Field 5 is the mount point, with blanks and the like as octal escapes.
        std::size_t at = 0;
        for (int i = 0; i < 4 && at != std::string::npos; ++i) at = line.find(' ', at + 1);
        if (at == std::string::npos) continue;
        const std::size_t end = line.find(' ', at + 1);
        const std::string raw = line.substr(at + 1, end - at - 1);
        std::string point;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 3 < raw.size()) {
                point += static_cast<char>(std::stoi(raw.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                point += raw[i];
            }
        }
        if (point == folder.string()) return true;
    }
    return false;
}

// Waits that wake when a watched output file is written or the mount table
// changes, and at least every millisecond.
class Waker {
public:
    Waker()
        : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
          mounts_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}
    ~Waker() {
        if (inotify_ >= 0) ::close(inotify_);
        if (mounts_ >= 0) ::close(mounts_);
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // Watches writes to `file`, which is created empty when missing (the
    // programs' output is opened with O_TRUNC, which keeps the inode).
    void watch(const fs::path& file) {
        if (!fs::exists(file)) std::ofstream(file).flush();
        if (inotify_ >= 0) ::inotify_add_watch(inotify_, file.c_str(), IN_MODIFY);
    }

    // The moment `ready` was first seen to hold, or none after `limit`.
    template <typename Ready>
    std::optional<Clock::time_point> until(Ready ready, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (ready()) return Clock::now();
            if (Clock::now() >= deadline) return std::nullopt;
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {mounts_, POLLPRI, 0}};
            ::poll(fds, 2, 1);
            char events[4096];
            while (inotify_ >= 0 && ::read(inotify_, events, sizeof events) > 0) {
            }
        }
    }

private:
    int inotify_;
    int mounts_;
};

void unmount(const fs::path& folder) {
    if (fp::isMountPoint(folder)) run({"fusermount3", "-u", "-z", folder.string()});
}

// One round of a road: seconds from its start to each of its steps, the
// last being the listed bucket; empty when a step did not come.
struct Round {
    std::vector<std::pair<std::string, double>> steps;
    double total() const { return steps.empty() ? -1 : steps.back().second; }
    void note(const std::string& step, Clock::time_point start, Clock::time_point at) {
        steps.emplace_back(step, std::chrono::duration<double>(at - start).count());
    }
};

// Waits for the mount and the listing of `folder`, noting both.
bool mounted_and_listed(Waker& waker, Round& round, Clock::time_point start, const fs::path& folder) {
    const auto mounted = waker.until([&] { return mount_listed(folder); }, 120s);
    if (!mounted) return false;
    round.note("folder mounted", start, *mounted);
    const auto listed = waker.until([&] { return lists_bucket(folder); }, 120s);
    if (!listed) return false;
    round.note("bucket listed", start, *listed);
    return true;
}

// The demo's road: the engine, then the host once the drive connected.
Round demo_round(Stack& stack, const fs::path& folder) {
    Round round;
    Waker waker;
    const fs::path log = stack.home / "kvfs.log";
    waker.watch(log);
    const auto start = Clock::now();
    Child engine;
    engine.pid = spawn({(build_dir() / "bin/kvfs").string(), "--mount", kDrive, "--foreground", "--tarnwell"},
                       log.string());
    const auto connected =
        waker.until([&] { return contains(log, kDrive + ":KESTRUNE_CONNECT_PROGRESS:drive_connected"); }, 120s);
    bool ok = false;
    if (connected) {
        round.note("engine connected", start, *connected);
        Child host;
        host.pid = spawn({(build_dir() / "bin/orbisk-fileprovider").string(), "--domain",
                          "com.tarnwell." + kDriveName + "." + kDrive + ".ro", "--mount", folder.string()},
                         (stack.home / "host.log").string());
        ok = mounted_and_listed(waker, round, start, folder);
        host.stop();
    }
    engine.stop();
    unmount(folder);
    if (!ok) round.steps.clear();
    return round;
}

// The application: its engine and its domain's host.
Round app_round(Stack& stack, const fs::path& folder) {
    Round round;
    Waker waker;
    const fs::path log = stack.home / "orbisk.log";
    waker.watch(log);
    const auto start = Clock::now();
    Child app;
    app.pid = spawn({(build_dir() / "bin/orbisk").string()}, log.string());
    bool ok = true;
    for (const char* line : {"applicationDidFinishLaunching", "added"}) {
        const auto seen = waker.until([&] { return has_line(log, line); }, 120s);
        if (!seen) {
            ok = false;
            break;
        }
        round.note(std::string("\"") + line + "\" printed", start, *seen);
    }
    ok = ok && mounted_and_listed(waker, round, start, folder);
    app.stop();
    fp::DomainManager manager;
    manager.removeAllDomains();
    unmount(folder);
    if (!ok) round.steps.clear();
    return round;
}

void print_steps(const char* road, const Round& round) {
    std::printf("  %s, best round:\n", road);
    double before = 0;
    for (const auto& [step, at] : round.steps) {
        std::printf("    %-36s at %6.1f ms (+%5.1f)\n", step.c_str(), at * 1e3, (at - before) * 1e3);
        before = at;
    }
}

} // namespace

int main(int argc, char** argv) {
    reexec_in_keyring_session(argc, argv);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("ORBISK_APPLICATION_PATH", "/bin/true", 1);  // the demo's host starts no application
    Stack stack("bench-app-start");
    if (!stack.prepare(1024, 10)) return 1;
    const fs::path folder = stack.home / "CloudStorage" / "Orbisk-BenchDrive";
    Round demo, app;
    for (int i = 0; i < kRounds; ++i) {
        const Round d = demo_round(stack, folder);
        const Round a = app_round(stack, folder);
        if (d.total() < 0 || a.total() < 0) {
            std::fprintf(stderr, "round %d: the drive was not mounted (demo %.3f s, orbisk %.3f s); see %s\n", i + 1,
                         d.total(), a.total(), stack.home.c_str());
            return 1;
        }
        if (demo.steps.empty() || d.total() < demo.total()) demo = d;
        if (app.steps.empty() || a.total() < app.total()) app = a;
    }
    const double launchBlock = std::chrono::duration<double>(orbisk::app::AppDelegate::kDrivesDelay).count();
    std::printf("start to mounted drive, best of %d\n", kRounds);
    std::printf("demo (kvfs, then the host): %7.3f s\n", demo.total());
    std::printf("orbisk:                     %7.3f s\n", app.total());
    std::printf("  of which the launch block's fixed wait: %.2f s\n", launchBlock);
    print_steps("demo", demo);
    print_steps("orbisk", app);
    std::printf("ratio orbisk/demo: %.2f (target <= 1.3)\n", app.total() / demo.total());
    std::printf("ratio without the fixed wait: %.2f\n", (app.total() - launchBlock) / demo.total());
    return 0;
}
