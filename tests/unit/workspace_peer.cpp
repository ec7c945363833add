// Stand-in for the programs the workspace layer starts. One program, three
// parts, told apart by the arguments:
//   "call ..."             gdbus: exits with $WORKSPACE_PEER_GDBUS_EXIT (0 if unset)
//   "--provider-launched"  the application: holds its instance lock until the
//                          file $WORKSPACE_PEER_STOP exists
//   anything else          xdg-open: exits with $WORKSPACE_PEER_OPEN_EXIT (0 if unset)
// Each start appends one line to $WORKSPACE_PEER_LOG:
//   <part> pid=<pid> setsid=<0|1> null=<0|1> args=<arg>|<arg>|...
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/workspace/workspace.h"

namespace {

bool is_dev_null(int fd) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

void record(const std::string& part, int argc, char** argv) {
    std::string line = part + " pid=" + std::to_string(::getpid()) + " setsid=" + (::getsid(0) == ::getpid() ? "1" : "0") +
                       " null=" + (is_dev_null(0) && is_dev_null(1) && is_dev_null(2) ? "1" : "0") + " args=";
    for (int i = 1; i < argc; ++i) line += (i > 1 ? "|" : "") + std::string(argv[i]);
    line += "\n";
    const char* log = std::getenv("WORKSPACE_PEER_LOG");
    if (!log) return;
    int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    std::string first = argc > 1 ? argv[1] : "";
    if (first == "call") {
        record("gdbus", argc, argv);
        const char* code = std::getenv("WORKSPACE_PEER_GDBUS_EXIT");
        return code ? std::atoi(code) : 0;
    }
    if (first == "--provider-launched") {
        auto lock = orbisk::workspace::InstanceLock::acquire(orbisk::workspace::kApplicationId);
        record(lock ? "app" : "app-nolock", argc, argv);
        const char* stop = std::getenv("WORKSPACE_PEER_STOP");
        for (int i = 0; i < 3000 && stop && ::access(stop, F_OK) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    record("xdg-open", argc, argv);
    const char* code = std::getenv("WORKSPACE_PEER_OPEN_EXIT");
    return code ? std::atoi(code) : 0;
}
