// Message ports against a bare Unix socket pair, between two processes:
//  - throughput of 64 KiB one-way frames (ratio msgport / bare, target >= 0.7)
//  - round trip of a 100-byte request with a 100-byte reply (ratio msgport /
//    bare, target <= 2)
// The second process is this program started again with "--child MODE".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/dispatch/dispatch.h"
#include "platform/msgport/msgport.h"

namespace msgport = orbisk::msgport;
namespace dispatch = orbisk::dispatch;
using Clock = std::chrono::steady_clock;

namespace {

// Parent and child are the same binary, so both sides compile in these sizes and counts. The
// stream socket keeps no frame boundaries: the bare sink knows it is done only because it reads
// exactly kFrames blocks of kFrame bytes, 65536 * 8192 = 536870912.
constexpr std::size_t kFrame = 64 * 1024;
constexpr int kFrames = 8192;  // 512 MiB per round
constexpr std::size_t kSmall = 100;
constexpr int kRounds = 10000;
// Each measurement runs this many times, bare and port in turn, and the
// median counts, so a busy machine disturbs both sides alike.
constexpr int kRepeats = 5;

// One read may return less than asked, so this loops until n bytes are in. End of file counts as
// failure even after a partial block, which is how a reader notices that the other side has gone.
bool read_all(int fd, char* buf, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, buf, n);
        if (r <= 0) return false;
        buf += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The counterpart of read_all: a write may take only part of the buffer, so pointer and remainder
// advance by what was accepted.
bool write_all(int fd, const char* buf, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, buf, n);
        if (w <= 0) return false;
        buf += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Starts this program as "--child MODE" with `fd` (if any) as its fd 3;
// returns its pid once it printed its ready line.
pid_t start_child(const char* mode, int fd) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        // Port modes pass -1 because they find each other by port name; bare modes pass their end
        // of the socket pair, which child_main expects as 3.
        if (fd >= 0) ::dup2(fd, 3);
        // Running /proc/self/exe starts this same binary however it was called. Between fork and
        // exec only plain system calls are made, since the parent may have other threads whose
        // locks the copy would inherit.
        char self[] = "/proc/self/exe";
        char child[] = "--child";
        char* argv[] = {self, child, const_cast<char*>(mode), nullptr};
        ::execv(self, argv);
        ::_exit(127);
    }
    ::close(out[1]);
    char c = 0;
    // Blocks until the child has flushed its line, so start-up stays out of the timings. The
    // parent has closed its own write end first; a child that exits early therefore gives end of
    // file (n == 0) and not a hang, and the result is -1.
    ssize_t n = ::read(out[0], &c, 1);  // "ready"
    ::close(out[0]);
    return n == 1 ? pid : -1;
}

// The wait matters as much as the kill: the next repeat creates a port under the same name, so the
// old owner must be gone by then.
void stop_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Body of the second process. Each mode sets itself up first and prints "ready" after that,
// because start_child lets the parent begin measuring at that line.
int child_main(const std::string& mode) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mode == "bare-sink") {
        std::puts("ready");
        std::fflush(stdout);
        std::string buf(kFrame, '\0');
        for (int i = 0; i < kFrames; ++i) {
            if (!read_all(3, buf.data(), kFrame)) return 1;
        }
        // One byte back tells the parent that all frames were read, not merely queued in the
        // kernel.
        return write_all(3, "k", 1) ? 0 : 1;
    }
    if (mode == "bare-echo") {
        std::puts("ready");
        std::fflush(stdout);
        char buf[kSmall];
        for (;;) {
            if (!read_all(3, buf, kSmall) || !write_all(3, buf, kSmall)) return 0;
        }
    }
    // Port owners, delivering on the main loop as a client process does.
    std::size_t received = 0;
    auto port = msgport::LocalPort::create(
        mode == "port-sink" ? "bench.sink" : "bench.echo",
        [&](std::int32_t msgid, const std::string& data) -> msgport::ReplyData {
            // Counted in the handler, which runs on the main loop, so the total needs no lock.
            received += data.size();
            if (mode == "port-sink") {
                // Frames are numbered from 0, so -1 is free to ask for the total. Frames
                // themselves get no reply, which keeps them one-way.
                if (msgid == -1) return std::to_string(received);
                return std::nullopt;
            }
            return data;
        },
        dispatch::main_loop());
    if (!port) return 2;
    std::puts("ready");
    std::fflush(stdout);
    dispatch::main_loop().run();
    return 0;
}

double bare_throughput() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    pid_t pid = start_child("bare-sink", sv[1]);
    ::close(sv[1]);
    std::string frame(kFrame, 'x');
    auto t0 = Clock::now();
    for (int i = 0; i < kFrames; ++i) write_all(sv[0], frame.data(), kFrame);
    char ack;
    // The clock runs until the sink's acknowledgement; without it, data still in the socket buffer
    // would count as delivered.
    read_all(sv[0], &ack, 1);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(sv[0]);
    ::waitpid(pid, nullptr, 0);
    // Bytes over seconds, in MiB/s: 512 MiB in 0.25 s gives 2048.
    return static_cast<double>(kFrame) * kFrames / secs / (1024.0 * 1024.0);
}

double port_throughput() {
    pid_t pid = start_child("port-sink", -1);
    auto port = msgport::RemotePort::open("bench.sink");
    if (!port) {
        stop_child(pid);
        return 0;
    }
    std::string frame(kFrame, 'x');
    auto t0 = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
        if (port->send(i, frame, std::chrono::seconds(10)) != msgport::SendResult::success) {
            std::fprintf(stderr, "send %d failed\n", i);
            break;
        }
    }
    msgport::ReplyData reply;
    // Plays the part of the bare sink's acknowledgement, and its reply carries the byte count. A
    // complete run answers "536870912"; a missing reply compares unequal as well and prints as
    // "?".
    port->send_request(-1, "", std::chrono::seconds(10), std::chrono::seconds(60), reply);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (reply != std::to_string(kFrame * kFrames)) std::fprintf(stderr, "sink saw %s bytes\n", reply.value_or("?").c_str());
    port.reset();
    stop_child(pid);
    return static_cast<double>(kFrame) * kFrames / secs / (1024.0 * 1024.0);
}

double bare_round_trip_us() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    pid_t pid = start_child("bare-echo", sv[1]);
    ::close(sv[1]);
    char buf[kSmall];
    std::memset(buf, 'r', sizeof buf);
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        write_all(sv[0], buf, kSmall);
        read_all(sv[0], buf, kSmall);
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(sv[0]);
    ::waitpid(pid, nullptr, 0);
    // Mean time of one trip in microseconds: 0.05 s for 10000 trips gives 5.
    return secs / kRounds * 1e6;
}

double port_round_trip_us() {
    pid_t pid = start_child("port-echo", -1);
    auto port = msgport::RemotePort::open("bench.echo");
    if (!port) {
        stop_child(pid);
        return 0;
    }
    std::string request(kSmall, 'r');
    msgport::ReplyData reply;
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        if (port->send_request(i, request, std::chrono::seconds(5), std::chrono::seconds(5), reply) !=
                msgport::SendResult::success ||
            !reply || reply->size() != kSmall) {
            std::fprintf(stderr, "round trip %d failed\n", i);
            break;
        }
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    port.reset();
    stop_child(pid);
    return secs / kRounds * 1e6;
}

} // namespace

int main(int argc, char** argv) {
    // Must come before the folder is made: a child uses the parent's ORBISK_RUNTIME_DIR, inherited
    // through the environment, so both look for ports in one place.
    if (argc == 3 && std::string(argv[1]) == "--child") return child_main(argv[2]);

    char dir[] = "/tmp/orbisk-bench-XXXXXX";  // the ports' runtime folder
    if (::mkdtemp(dir) == nullptr) return 1;
    ::setenv("ORBISK_RUNTIME_DIR", dir, 1);
    // rmdir takes only an empty folder, so the port files go first. A new port name in child_main
    // needs its two entries here; unlinking an absent file does no harm.
    auto remove_dir = [&dir] {
        std::string folder = dir;
        for (const char* f : {"bench.sink", "bench.sink.lock", "bench.echo", "bench.echo.lock"}) {
            ::unlink((folder + "/" + f).c_str());
        }
        ::rmdir(dir);
    };

    // One phase alone (for profiling): bare-tp, port-tp, bare-rt or port-rt.
    if (argc == 2) {
        std::string phase = argv[1];
        // An unknown phase name gives -1, which becomes exit status 64 after the usual cleanup.
        double v = phase == "bare-tp" ? bare_throughput()
                   : phase == "port-tp" ? port_throughput()
                   : phase == "bare-rt" ? bare_round_trip_us()
                   : phase == "port-rt" ? port_round_trip_us()
                                        : -1;
        std::printf("%s: %.2f\n", phase.c_str(), v);
        msgport::shutdown_watcher();
        remove_dir();
        return v < 0 ? 64 : 0;
    }

    std::vector<double> btp, ptp, brt, prt;
    for (int i = 0; i < kRepeats; ++i) {
        btp.push_back(bare_throughput());
        ptp.push_back(port_throughput());
    }
    for (int i = 0; i < kRepeats; ++i) {
        brt.push_back(bare_round_trip_us());
        prt.push_back(port_round_trip_us());
    }
    // Sorts its own copy, so the lists printed below keep the order of the runs. With kRepeats at
    // 5 this picks v[2]; an even count would give the upper of the two middle values.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto list = [](const std::vector<double>& v) {
        std::string out;
        // Cuts to two decimals, then to seven characters: 2048.567 prints as 2048.56.
        for (double x : v) out += " " + std::to_string(static_cast<long>(x * 100) / 100.0).substr(0, 7);
        return out;
    };
    double bare_tp = median(btp), port_tp = median(ptp), bare_rt = median(brt), port_rt = median(prt);

    std::printf("runs (MiB/s) bare:%s\n             port:%s\n", list(btp).c_str(), list(ptp).c_str());
    std::printf("runs (us)    bare:%s\n             port:%s\n", list(brt).c_str(), list(prt).c_str());
    std::printf("64 KiB one-way frames, %d frames (%d MiB) per run, median of %d\n", kFrames,
                static_cast<int>(kFrame * kFrames >> 20), kRepeats);
    std::printf("  bare socket pair : %9.1f MiB/s\n", bare_tp);
    std::printf("  message port     : %9.1f MiB/s\n", port_tp);
    // More is better here, while for round trips less is, hence the opposite comparisons. A missed
    // target is only printed and leaves the exit status at 0.
    std::printf("  ratio port/bare  : %9.2f   (target >= 0.7) %s\n", port_tp / bare_tp,
                port_tp / bare_tp >= 0.7 ? "ok" : "MISSED");
    std::printf("100-byte request with reply, %d round trips per run, median of %d\n", kRounds, kRepeats);
    std::printf("  bare socket pair : %9.2f us\n", bare_rt);
    std::printf("  message port     : %9.2f us\n", port_rt);
    std::printf("  ratio port/bare  : %9.2f   (target <= 2) %s\n", port_rt / bare_rt,
                port_rt / bare_rt <= 2.0 ? "ok" : "MISSED");

    msgport::shutdown_watcher();
    dispatch::shutdown_global_queues();
    remove_dir();
    return 0;
}
