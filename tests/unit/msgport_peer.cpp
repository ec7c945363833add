// The other process of the message-port tests. Modes:
//   serve NAME MODE      own port NAME on this process's main loop; MODE is
//                        "echo" (replies "echo:<data>"; data "none" gets no
//                        data, "empty" an empty reply, "slow:<ms>" waits
//                        first, "open-file" answers "opened" when this
//                        process can still open a file, else "error <why>"),
//                        or "stall" (the first frame never returns)
//   send NAME COUNT TAG  send COUNT one-way frames "TAG:<i>" with id i
//   rawsend PATH         connect to socket PATH by hand and send one frame;
//                        prints "closed" when the owner hangs up on us
//   rawserve PATH        listen on socket PATH by hand, accept and hold
// "--uid N" first switches to user N (and its group) before anything else;
// "--nofile N" lowers this process's descriptor limit to N.
// Prints "ready" (or "error <why>") on standard output once set up; dies
// with its parent.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/dispatch/dispatch.h"
#include "platform/msgport/msgport.h"

namespace msgport = orbisk::msgport;
namespace dispatch = orbisk::dispatch;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int connect_raw(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

int serve(const std::string& name, const std::string& mode) {
    auto& loop = dispatch::main_loop();
    std::string error;
    auto port = msgport::LocalPort::create(
        name,
        [mode](std::int32_t, const std::string& data) -> msgport::ReplyData {
            if (mode == "stall") {
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            if (data == "none") return std::nullopt;
            if (data == "empty") return std::string();
            if (data == "open-file") {
                int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd < 0) return std::string("error ") + std::strerror(errno);
                ::close(fd);
                return std::string("opened");
            }
            if (data.rfind("slow:", 0) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(data.c_str() + 5)));
            }
            return "echo:" + data;
        },
        loop, &error);
    if (!port) {
        say("error " + error);
        return 2;
    }
    say("ready");
    loop.run();
    return 0;
}

int send(const std::string& name, int count, const std::string& tag) {
    std::shared_ptr<msgport::RemotePort> port;
    for (int i = 0; i < 500 && !port; ++i) {
        port = msgport::RemotePort::open(name);
        if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!port) {
        say("error no port");
        return 2;
    }
    say("ready");
    for (int i = 0; i < count; ++i) {
        auto rc = port->send(i, tag + ":" + std::to_string(i), std::chrono::milliseconds(5000));
        if (rc != msgport::SendResult::success) {
            say(std::string("error ") + msgport::to_string(rc));
            return 1;
        }
    }
    say("sent");
    return 0;
}

int rawsend(const std::string& path) {
    int fd = connect_raw(path);
    if (fd < 0) {
        say(std::string("error connect ") + std::strerror(errno));
        return 2;
    }
    say("ready");
    msgport::FrameHeader h;
    h.flags = msgport::kWantsReply;
    h.msgid = 1;
    h.seq = 1;
    h.length = 5;
    auto head = msgport::encode_header(h);
    ssize_t n1 = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    ssize_t n2 = ::send(fd, "hello", 5, MSG_NOSIGNAL);
    (void)n1;
    (void)n2;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) {
        char c;
        ssize_t n = ::recv(fd, &c, 1, 0);
        say(n <= 0 ? "closed" : "answered");
    } else {
        say("open");
    }
    return 0;
}

int rawserve(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        say(std::string("error listen ") + std::strerror(errno));
        return 2;
    }
    say("ready");
    for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) break;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int i = 1;
    if (argc > i + 1 && std::string(argv[i]) == "--uid") {
        auto id = static_cast<uid_t>(std::atoi(argv[i + 1]));
        if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
            say("error cannot switch user");
            return 2;
        }
        i += 2;
    }
    if (argc > i + 1 && std::string(argv[i]) == "--nofile") {
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(std::atoi(argv[i + 1]));
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            say(std::string("error setrlimit ") + std::strerror(errno));
            return 2;
        }
        i += 2;
    }
    if (argc - i < 2) return 64;
    std::string mode = argv[i];
    if (mode == "serve" && argc - i >= 3) return serve(argv[i + 1], argv[i + 2]);
    if (mode == "send" && argc - i >= 4) return send(argv[i + 1], std::atoi(argv[i + 2]), argv[i + 3]);
    if (mode == "rawsend") return rawsend(argv[i + 1]);
    if (mode == "rawserve") return rawserve(argv[i + 1]);
    return 64;
}
