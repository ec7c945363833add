// The mounted mode's fork into the background and the question relay between
// its two processes. Lines on the socket: from the second process "Q" plus
// "1" (secret) or "0" plus the prompt, and at the end "S" plus the status
// digit; from the first "A" plus the answer, or "E" at the end of its input.
#include "engine/detach.h"

#include <cerrno>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/answers.h"
#include "core/logging.h"

namespace kvfs_detach {

namespace {

bool send_line(int fd, const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One line from the socket, a byte at a time (the exchange is a few short
// lines). Nothing at its end, or when `stop` says the wait must end.
template <typename Stop>
std::optional<std::string> receive_line(int fd, Stop stop) {
    std::string line;
    for (;;) {
        if (stop()) return std::nullopt;
        struct pollfd p {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 200);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

// The first process: answers questions until the second reports.
int relay(int channel, pid_t child, std::atomic<int>* quit) {
    auto stopping = [quit] { return quit && quit->load() != 0; };
    int status = 1;
    for (;;) {
        const std::optional<std::string> line = receive_line(channel, stopping);
        if (!line || line->empty()) break;
        if ((*line)[0] == 'S' && line->size() == 2) {
            status = (*line)[1] - '0';
            break;
        }
        if ((*line)[0] != 'Q' || line->size() < 2) break;
        const engine_answers::Question question{(*line)[1] == '1', line->substr(2)};
        const std::optional<std::string> answer = engine_answers::read_standard_input(question);
        if (stopping()) break;
        if (!send_line(channel, answer ? "A" + *answer : std::string("E"))) break;
    }
    if (stopping()) {
        // Told to stop while the drive was not mounted yet: so is the second.
        ::kill(child, SIGTERM);
        std::cerr << "Stopped before the drive was mounted." << std::endl;
        status = 1;
    }
    ::close(channel);
    if (status != 0 && !stopping()) {
        int child_status = 0;
        ::waitpid(child, &child_status, 0);
    }
    return status == 0 ? 0 : 1;
}

} // namespace

Detach detach_from_terminal(std::atomic<int>* quit) {
    Detach result;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return result;
    std::cout.flush();
    std::cerr.flush();
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return result;
    }
    if (child > 0) {
        ::close(fds[1]);
        result.first = true;
        result.status = relay(fds[0], child, quit);
        return result;
    }
    ::close(fds[0]);
    ::setsid();
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    result.channel = fds[1];
    result.terminal = terminal;
    const int channel = fds[1];
    result.ask = [channel](const engine_answers::Question& question) -> std::optional<std::string> {
        if (!send_line(channel, std::string("Q") + (question.secret ? "1" : "0") + question.prompt)) return std::nullopt;
        // A stop request waiting to be taken ends the wait for the answer.
        const std::optional<std::string> line = receive_line(channel, engine_answers::stop_signal_pending);
        if (!line || line->empty() || (*line)[0] != 'A') return std::nullopt;
        return line->substr(1);
    };
    engine_answers::set_source(result.ask);
    return result;
}

void report_detached(Detach& detach, unsigned char status) {
    if (detach.channel < 0) return;
    engine_answers::set_source({}); // standard input, which is /dev/null here
    send_line(detach.channel, std::string("S") + static_cast<char>('0' + (status == 0 ? 0 : 1)));
    ::close(detach.channel);
    detach.channel = -1;
    if (status == 0) {
        // Nothing is left to say on the caller's streams.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
            ::close(null);
        }
        if (::chdir("/") != 0) KVLOG("http") << "cannot change to /";
    }
}

} // namespace kvfs_detach
