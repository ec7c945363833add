// Benchmark of an object action window: from making the window (its state
// filled, the storage class view on the Qt host offscreen) to the object's
// storage class shown, against the bare messaging client asking the same
// engine the same question (getObjectMetadata) and reading the answer. The
// engine is a real `kvfs --tarnwell` process on moto_server; both sides ask
// as the UI extension's client kind, one after the other, each many times
// (target: median ratio window/bare at most 3). Process start and Qt's own
// start-up are not in either side.
// Usage: bench_app_object_views [rounds, default 20]
#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/objects/FPUIViews.h"
#include "app/messaging/KvMessages.h"
#include "bench_stack.h"
#include "core/logging.h"
#include "platform/ui/qt/qt_host.h"

namespace {

using namespace bench_stack;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the Qt loop until `done` or 30 s.
bool pump(const std::function<bool()>& done) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!done() && Clock::now() < until) QApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

int bench(int argc, char** argv, int rounds) {
    Stack stack("bench_app_object_views");
    if (!stack.prepare(1024 * 1024, 10)) return 1;
    auto server = stack.start_engine();
    if (!server) return 1;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    orbisk::ui::install_qt_main_queue();
    KvMessages::sharedInstance().setKvMessagesName("kvactionclient");
    const std::string item = "/" + kBucket + "/big.bin";

    // The bare client: one request, its answer read for the class.
    auto bare = [&]() -> bool {
        bool answered = false, read = false;
        KvMessages::sharedInstance().getObjectMetadata(item, kDrive, [&](const std::string& text, const KvMessages::Error&) {
            auto j = parseAnswer(text);
            read = j && j->is_object();
            answered = true;
        });
        return pump([&] { return answered; }) && read;
    };
    // The window: made, filled, shown, until its radio group shows the class.
    auto window = [&](bool ask = true) -> bool {
        using namespace orbisk::app;
        auto state = std::make_shared<FPState>(ModalMode::objectStorageClass, ask ? item : "", kDrive);
        orbisk::ui::QtHost host(orbisk::dispatch::main_queue(), [state] {
            return orbisk::ui::ScrollView({orbisk::ui::view(DContentView{})}).environmentObject(state);
        });
        host.raise();
        auto shown = [&] {
            for (const std::string& line : host.dump())
                if (line.rfind("picker", 0) == 0 && line.find("= \"Standard\"") != std::string::npos &&
                    line.find("disabled") == std::string::npos)
                    return true;
            return false;
        };
        if (!ask) return pump([&] { return !host.dump().empty(); });
        return pump(shown);
    };
    if (!bare() || !window()) {  // unmeasured: ports found, answers flowing
        std::fprintf(stderr, "the engine did not answer\n");
        return 1;
    }
    std::vector<double> bareTimes, windowTimes, emptyTimes;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (!bare()) return std::fprintf(stderr, "bare request failed\n"), 1;
        bareTimes.push_back(seconds_since(start));
        start = Clock::now();
        if (!window()) return std::fprintf(stderr, "the window showed no class\n"), 1;
        windowTimes.push_back(seconds_since(start));
        start = Clock::now();
        window(false);
        emptyTimes.push_back(seconds_since(start));
    }
    const double b = median(bareTimes), w = median(windowTimes);
    std::printf("storage class of one object, %d rounds (medians):\n", rounds);
    std::printf("  bare messaging client   %8.2f ms\n", b * 1000);
    std::printf("  window to class shown   %8.2f ms\n", w * 1000);
    std::printf("  (window alone, nothing asked %6.2f ms)\n", median(emptyTimes) * 1000);
    std::printf("  time ratio window/bare (target <= 3): %.3f\n", w / b);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    reexec_in_keyring_session(argc, argv);
    kvlog::configure_logging();
    return bench(argc, argv, argc > 1 ? std::max(1, std::atoi(argv[1])) : 20);
}
