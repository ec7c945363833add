// An engine in the application's mode, as the host's end-to-end tests run
// it: `kvfs --mount <drive> --foreground --tarnwell` with its output in a
// log, ready once its command port answers.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "app/messaging/KvMessages.h"
#include "platform/msgport/msgport.h"
#include "support/test_support.h"

namespace orbisk_test {

// Starts the drive's engine and waits for its command port: its process id
// in *pid, and why it did not come up, or "".
inline std::string start_serving_engine(const std::string& drive, const std::string& log, pid_t* pid) {
    using namespace std::chrono_literals;
    *pid = spawn_logged({program_path("kvfs"), "--mount", drive, "--foreground", "--tarnwell"}, log);
    if (*pid <= 0) return "kvfs could not be started";
    // An engine built without its command server never opens the port.
    if (!wait_until([&] { return orbisk::msgport::RemotePort::open(KvMessages::serverPortName(drive)) != nullptr; },
                    30s))
        return "the engine serves no command port; its output:\n" + read_file(log);
    return {};
}

// Ends the engine started above with `signal` and waits for it; *pid is
// then -1 (nothing to do when it is not running).
inline void stop_serving_engine(pid_t* pid, int signal) {
    if (*pid <= 0) return;
    ::kill(*pid, signal);
    ::waitpid(*pid, nullptr, 0);
    *pid = -1;
}

} // namespace orbisk_test
