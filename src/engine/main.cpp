// The stand-alone engine program kvfs: real_main with a stop flag that SIGINT
// and SIGTERM set, so a drive served in the foreground stops cleanly. Its log
// goes to the support folder's kvfs.log, or to standard error with
// --verbose: standard output carries only what the user asked for and the
// drive's messages. The keychain is read through a short-lived run of this
// program (orbisk::keychain::make_process_store): a drive serving for hours
// keeps neither libsecret nor GLib, their threads or their memory.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "core/logging.h"
#include "engine/main_entry.h"
#include "engine/support_paths.h"
#include "platform/keychain/keychain.h"

namespace {
std::atomic<int> quit_flag{0};

// The wake is a bare futex wake in this library (no lock is taken), so it
// is safe here; it ends the command server's sleep on the flag.
extern "C" void request_stop(int) {
    quit_flag.store(1);
    quit_flag.notify_all();
}

bool asks_for_verbose(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] && std::strcmp(argv[i], "--verbose") == 0) return true;
    }
    return false;
}
} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], orbisk::keychain::kProcessStoreArgument) == 0)
        return orbisk::keychain::serve_process_store_request(STDIN_FILENO, STDOUT_FILENO);
    static const auto keychain = orbisk::keychain::make_process_store("/proc/self/exe");
    orbisk::keychain::set_default_store(keychain.get());
    static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set from a signal handler");
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGABRT, on_sigabrt);
    if (asks_for_verbose(argc, argv)) {
        kvlog::send_logs_to_standard_error();
    } else {
        const std::string folder = orbisk::paths::support_folder();
        orbisk::paths::make_private_folder(folder, 0700);
        kvlog::send_logs_to_file(folder + "/kvfs.log");
    }
    return real_main(argc, argv, &quit_flag);
}
