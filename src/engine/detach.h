// The mounted mode's way into the background (kvfs --mount without
// --foreground). The process forks: the first process stays on the terminal
// until the second has mounted the drive or failed, and returns its status;
// the second goes on in a session of its own, with its standard input on
// /dev/null from the start, so it never reads the terminal. The questions the
// second asks while signing in (the drive's secret) travel over a socket to
// the first, which reads the answers from the terminal (a secret with echo
// off) and sends them back. Ctrl-C or SIGTERM to the first sends SIGTERM to
// the second and leaves its question unanswered: it stops without mounting.
#pragma once

#include <atomic>

#include "core/answers.h"

namespace kvfs_detach {

struct Detach {
    int channel = -1;   // the second process: its socket to the first
    bool first = false; // this is the process that stays on the terminal
    int status = 1;     // the first process: the status to return
    // The second process: asks the first (the terminal) a question.
    engine_answers::Source ask;
    // The second process: whether the first one's input is a terminal.
    bool terminal = false;
};

// Forks as above. The first process returns only once the second has
// reported (or ended, or the first was told to stop through `quit`); the
// second returns at once with its channel set and the engine's answer source
// pointed at the first (also kept in `ask`). When the fork fails, neither is set: the caller goes
// on in the foreground.
Detach detach_from_terminal(std::atomic<int>* quit);

// The second process: tells the first its status (0: mounted) and stops
// relaying. On 0 its standard streams go to /dev/null and its working
// folder becomes "/". Does nothing in a process that did not detach.
void report_detached(Detach& detach, unsigned char status);

} // namespace kvfs_detach
