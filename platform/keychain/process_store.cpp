// The keychain reached through a short-lived process: each call runs the
// program given, which answers from its own process store. The request is
// the operation's letter and three fields (service, account, secret), each
// a 32-bit length then its bytes; the answer is the Status as one byte, then
// the secret found. Both travel over one socket pair, the child's standard
// input and output; the secret never touches a file.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "platform/keychain/keychain.h"

extern char** environ;

namespace orbisk::keychain {

namespace {

void put_field(std::string& out, const std::string& field) {
    const auto n = static_cast<uint32_t>(field.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out += field;
}

// The next field at `at`, moving past it; false when the request is cut short.
bool take_field(const std::string& in, size_t& at, std::string* field) {
    uint32_t n = 0;
    if (in.size() - at < sizeof n) return false;
    std::memcpy(&n, in.data() + at, sizeof n);
    at += sizeof n;
    if (in.size() - at < n) return false;
    field->assign(in, at, n);
    at += n;
    return true;
}

bool send_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Everything readable from `fd` up to its end; false on a read error.
bool read_all(int fd, std::string* out) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buffer, static_cast<size_t>(n));
    }
}

class ProcessStore final : public Store {
public:
    explicit ProcessStore(std::string program) : program_(std::move(program)) {}

    Status find(const std::string& service, const std::string& account, std::string* secret) override {
        return call('f', service, account, "", secret);
    }
    Status update(const std::string& service, const std::string& account, const std::string& secret) override {
        return call('u', service, account, secret, nullptr);
    }
    Status add(const std::string& service, const std::string& account, const std::string& secret) override {
        return call('a', service, account, secret, nullptr);
    }
    Status remove(const std::string& service, const std::string& account) override {
        return call('r', service, account, "", nullptr);
    }

private:
    Status call(char op, const std::string& service, const std::string& account, const std::string& secret,
                std::string* found) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return kFailure;
        const pid_t child = spawn(ends[1]);
        ::close(ends[1]);
        if (child < 0) {
            ::close(ends[0]);
            return kFailure;
        }
        std::string request(1, op);
        put_field(request, service);
        put_field(request, account);
        put_field(request, secret);
        std::string answer;
        const bool exchanged = send_all(ends[0], request) && ::shutdown(ends[0], SHUT_WR) == 0 &&
                               read_all(ends[0], &answer);
        ::close(ends[0]);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!exchanged || answer.empty()) return kFailure;
        const auto result = static_cast<Status>(static_cast<signed char>(answer[0]));
        if (result != kOk && result != kNotFound) return kFailure;
        if (result == kOk && found != nullptr) found->assign(answer, 1, std::string::npos);
        return result;
    }

    // Runs the program with `end` as its standard input and output, with
    // no signal blocked and the stop signals at their defaults (the caller
    // may block or catch them); its pid, or -1.
    pid_t spawn(int end) const {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, end, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, end, STDOUT_FILENO);
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::string argument = kProcessStoreArgument;
        std::string program = program_;
        char* argv[] = {program.data(), argument.data(), nullptr};
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, program_.c_str(), &actions, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }

    const std::string program_;
};

} // namespace

std::unique_ptr<Store> make_process_store(const std::string& program) {
    return std::make_unique<ProcessStore>(program);
}

int serve_process_store_request(int in, int out) {
    std::string request;
    if (!read_all(in, &request) || request.empty()) return 1;
    size_t at = 1;
    std::string service, account, secret;
    if (!take_field(request, at, &service) || !take_field(request, at, &account) ||
        !take_field(request, at, &secret))
        return 1;
    Store& store = default_store();
    Status result = kFailure;
    std::string found;
    switch (request[0]) {
    case 'f': result = store.find(service, account, &found); break;
    case 'u': result = store.update(service, account, secret); break;
    case 'a': result = store.add(service, account, secret); break;
    case 'r': result = store.remove(service, account); break;
    default: return 1;
    }
    std::string answer(1, static_cast<char>(static_cast<signed char>(result)));
    if (result == kOk) answer += found;
    return write_all(out, answer) ? 0 : 1;
}

} // namespace orbisk::keychain
