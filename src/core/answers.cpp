// The answer source of the command-line modes and the terminal reading with
// echo off. The source is guarded by one mutex, held only to copy it.
#include "core/answers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace engine_answers {

namespace {

std::mutex source_mutex;
Source& current_source() {
    static auto* source = new Source();
    return *source;
}

// Turns the terminal's echo off (the newline still shows) while it lives.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        struct termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    struct termios saved_ {};
    bool active_ = false;
};

// Waits until the terminal has a line or the wait must end: a stop signal
// (SIGINT, SIGTERM, SIGHUP) that this thread blocks is waiting to be taken,
// or a handled signal cut the wait short. True when there is input.
bool wait_for_terminal(int fd) {
    for (;;) {
        if (stop_signal_pending()) return false;
        struct pollfd p {fd, POLLIN, 0};
        const int n = ::poll(&p, 1, 200);
        if (n > 0) return true;
        if (n < 0 && errno == EINTR) return false;
        if (n < 0) return true; // let the read report it
    }
}

} // namespace

bool stop_signal_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) != 0) return false;
    return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
           sigismember(&pending, SIGHUP) == 1;
}

void set_source(Source source) {
    std::lock_guard<std::mutex> lock(source_mutex);
    current_source() = std::move(source);
}

std::string read_line(const Question& question) {
    Source source;
    {
        std::lock_guard<std::mutex> lock(source_mutex);
        source = current_source();
    }
    std::optional<std::string> line = source ? source(question) : read_standard_input(question);
    return line ? *line : std::string();
}

std::optional<std::string> read_standard_input(const Question& question) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    if (terminal && !question.prompt.empty()) {
        std::cout.flush();
        std::fprintf(stderr, "%s", question.prompt.c_str());
        std::fflush(stderr);
    }
    std::optional<EchoOff> quiet;
    if (terminal && question.secret) quiet.emplace(STDIN_FILENO);
    // At a terminal a person may never answer: Ctrl-C or a stop request ends the wait.
    if (terminal && !wait_for_terminal(STDIN_FILENO)) return std::nullopt;
    std::string line;
    if (!std::getline(std::cin, line)) {
        std::cin.clear(); // a read cut short by a signal may be followed by another
        return std::nullopt;
    }
    return line;
}

} // namespace engine_answers
