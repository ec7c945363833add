// Start to mounted drive: from starting the programs to the drive's folder
// listing its bucket, for `orbisk` (its in-process engine, then its File
// Provider domain's host) against the demo's road (`kvfs --mount` until the
// drive connects, then the host started by hand), on moto_server in a
// private home and keyring session, best of five each, in the same run.
// Prints the seconds of both and the ratio orbisk/demo, also without the
// 900 ms that the application waits by design between finishing its launch
// and starting its drives (AppDelegate::kDrivesDelay).
#include <filesystem>
#include <fstream>
#include <string>

#include "app/AppDelegate.h"
#include "bench_stack.h"
#include "platform/fileprovider/domain_manager.h"

namespace {

using namespace bench_stack;
namespace fp = orbisk::fileprovider;

constexpr int kRounds = 5;

bool lists_bucket(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == kBucket) return true;
    return false;
}

template <typename Ready>
bool wait_for(Ready ready, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool contains(const fs::path& file, const std::string& text) {
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

void unmount(const fs::path& folder) {
    if (fp::isMountPoint(folder)) run({"fusermount3", "-u", "-z", folder.string()});
}

// The demo's road: the engine, then the host once the drive connected.
double demo_seconds(Stack& stack, const fs::path& folder) {
    const auto start = Clock::now();
    Child engine;
    engine.pid = spawn({(build_dir() / "src/kvfs").string(), "--mount", kDrive, "--foreground", "--tarnwell"},
                       (stack.home / "kvfs.log").string());
    if (!wait_for([&] { return contains(stack.home / "kvfs.log", kDrive + ":KESTRUNE_CONNECT_PROGRESS:drive_connected"); },
                  120s))
        return -1;
    Child host;
    host.pid = spawn({(build_dir() / "fileprovider/orbisk-fileprovider").string(), "--domain",
                      "com.tarnwell." + kDriveName + "." + kDrive + ".ro", "--mount", folder.string()},
                     (stack.home / "host.log").string());
    const bool ok = wait_for([&] { return lists_bucket(folder); }, 120s);
    const double took = seconds_since(start);
    host.stop();
    engine.stop();
    unmount(folder);
    return ok ? took : -1;
}

// The application: its engine and its domain's host.
double app_seconds(Stack& stack, const fs::path& folder) {
    const auto start = Clock::now();
    Child app;
    app.pid = spawn({(build_dir() / "app/orbisk").string()}, (stack.home / "orbisk.log").string());
    const bool ok = wait_for([&] { return lists_bucket(folder); }, 120s);
    const double took = seconds_since(start);
    app.stop();
    fp::DomainManager manager;
    manager.removeAllDomains();
    unmount(folder);
    return ok ? took : -1;
}

} // namespace

int main(int argc, char** argv) {
    reexec_in_keyring_session(argc, argv);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("ORBISK_APPLICATION_PATH", "/bin/true", 1);  // the demo's host starts no application
    ::setenv("ORBISK_FILEPROVIDER_PATH", (build_dir() / "fileprovider/orbisk-fileprovider").c_str(), 1);
    Stack stack("bench-app-start");
    if (!stack.prepare(1024, 10)) return 1;
    const fs::path folder = stack.home / "CloudStorage" / "Orbisk-BenchDrive";
    double demo = 1e30, app = 1e30;
    for (int i = 0; i < kRounds; ++i) {
        const double d = demo_seconds(stack, folder);
        const double a = app_seconds(stack, folder);
        if (d < 0 || a < 0) {
            std::fprintf(stderr, "round %d: the drive was not mounted (demo %.2f s, orbisk %.2f s); see %s\n", i + 1, d, a,
                         stack.home.c_str());
            return 1;
        }
        demo = std::min(demo, d);
        app = std::min(app, a);
    }
    const double launchBlock = std::chrono::duration<double>(orbisk::app::AppDelegate::kDrivesDelay).count();
    std::printf("start to mounted drive, best of %d\n", kRounds);
    std::printf("demo (kvfs, then the host): %6.2f s\n", demo);
    std::printf("orbisk:                     %6.2f s\n", app);
    std::printf("  of which the launch block's fixed wait: %.2f s\n", launchBlock);
    std::printf("ratio orbisk/demo: %.2f (target <= 1.3)\n", app / demo);
    std::printf("ratio without the fixed wait: %.2f\n", (app - launchBlock) / demo);
    return 0;
}
