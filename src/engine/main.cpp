// The stand-alone engine program kvfs: real_main with a stop flag that SIGINT
// and SIGTERM set, so a drive served in the foreground stops cleanly.
#include <atomic>
#include <csignal>

#include "engine/main_entry.h"

namespace {
std::atomic<int> quit_flag{0};

extern "C" void request_stop(int) { quit_flag.store(1); }
} // namespace

int main(int argc, char** argv) {
    static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set from a signal handler");
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGABRT, on_sigabrt);
    return real_main(argc, argv, &quit_flag);
}
