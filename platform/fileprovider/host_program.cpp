// The host program's body: arguments, the domain lock, signals and the
// main queue around one mounted Host.
#include "platform/fileprovider/host_program.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include "platform/dispatch/dispatch.h"
#include "platform/fileprovider/host.h"

namespace orbisk::fileprovider {

namespace fs = std::filesystem;

std::optional<HostProgramArgs> parseHostArguments(int argc, char** argv, std::string* error) {
    HostProgramArgs args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--domain" && i + 1 < argc) {
            args.domain = argv[++i];
        } else if (a == "--mount" && i + 1 < argc) {
            args.mount = argv[++i];
        } else {
            if (error) *error = "unknown or incomplete argument: " + a;
            return std::nullopt;
        }
    }
    if (args.domain.empty() || args.mount.empty()) {
        if (error) *error = "usage: orbisk-fileprovider --domain <identifier> --mount <folder>";
        return std::nullopt;
    }
    return args;
}

fs::path hostLockPath(const std::string& domainIdentifier) { return domainFolder(domainIdentifier) / "host.lock"; }

pid_t runningHost(const std::string& domainIdentifier) {
    int fd = ::open(hostLockPath(domainIdentifier).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    pid_t pid = 0;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        char buf[32] = {};
        ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        if (n > 0) pid = static_cast<pid_t>(std::atol(buf));
        if (pid <= 0) pid = 0;
    }
    ::close(fd);
    return pid;
}

namespace {
void clearFolder(const fs::path& folder) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec)) fs::remove_all(e.path(), ec);
}
} // namespace

int runHostProgram(const HostProgramArgs& args, const ExtensionFactory& makeExtension,
                   const std::function<void()>& onStop) {
    // Signals are taken by a thread of ours; every thread started from here
    // on inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Watched from the start: making the extension may wait for the engine.
    // The watcher sleeps in poll on a signalfd and on an eventfd that the
    // end of this function writes to let it go.
    std::atomic<bool> signalled{false};
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (signalFd < 0 || wakeFd < 0) {
        std::cerr << "orbisk-fileprovider: cannot watch for signals: " << std::strerror(errno) << "\n";
        if (signalFd >= 0) ::close(signalFd);
        if (wakeFd >= 0) ::close(wakeFd);
        return 1;
    }
    std::thread signalWatcher([&] {
        struct pollfd watched[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        for (;;) {
            if (::poll(watched, 2, -1) < 0 && errno != EINTR) break;
            if (watched[1].revents != 0) break;
            struct signalfd_siginfo info {};
            if (watched[0].revents != 0 && ::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                signalled = true;
                if (onStop) onStop();
                break;
            }
        }
        orbisk::dispatch::main_loop().quit();
    });
    struct JoinWatcher {
        int signalFd;
        int wakeFd;
        std::thread& thread;
        ~JoinWatcher() {
            const uint64_t one = 1;
            if (::write(wakeFd, &one, sizeof one) < 0) std::cerr << "orbisk-fileprovider: cannot end the watcher\n";
            thread.join();
            ::close(signalFd);
            ::close(wakeFd);
        }
    } joinWatcher{signalFd, wakeFd, signalWatcher};

    fs::path folder = domainFolder(args.domain);
    std::error_code ec;
    fs::create_directories(folder, ec);
    int lock = ::open(hostLockPath(args.domain).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::cerr << "orbisk-fileprovider: a host for this domain runs already or its lock cannot be made\n";
        return 1;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock, 0) != 0 || ::pwrite(lock, pid.data(), pid.size(), 0) < 0) {
        std::cerr << "orbisk-fileprovider: cannot write the lock file\n";
        return 1;
    }

    auto manager = Manager::forDomain(Domain{args.domain, ""});
    auto temp = manager->temporaryDirectory();
    if (auto* err = std::get_if<Error>(&temp)) {
        std::cerr << "orbisk-fileprovider: " << err->message << "\n";
        return 1;
    }
    fs::path tempFolder = std::get<fs::path>(temp);
    fs::path staging = folder / "staging";
    clearFolder(tempFolder);
    clearFolder(staging);
    fs::create_directories(args.mount, ec);

    // The extension is made on a thread of its own while this thread runs
    // the main queue: making it may wait for the drive's engine (up to about
    // a minute), and the launch of the application that this wait asks for
    // goes out on the main queue, so it must not wait for the end of it.
    std::shared_ptr<ReplicatedExtension> extension;
    std::thread maker([&] {
        extension = makeExtension(Domain{args.domain, ""}, manager);
        orbisk::dispatch::main_loop().quit();
    });
    orbisk::dispatch::main_loop().run();  // until it is made, or a stop signal
    maker.join();
    if (signalled) {
        if (extension) extension->invalidate();
        clearFolder(tempFolder);
        ::close(lock);
        std::cout << "stopped before mounting " << args.mount.string() << std::endl;
        return 0;
    }
    if (!extension) {
        std::cerr << "orbisk-fileprovider: the extension could not be made\n";
        return 1;
    }
    HostOptions options;
    options.mountPoint = args.mount;
    options.stagingFolder = staging;
    options.fetchFolder = tempFolder;
    options.fsName = "orbisk-" + safeFolderName(args.domain);
    options.domainIdentifier = args.domain;
    Host host(extension, options);
    if (auto err = host.mount()) {
        std::cerr << "orbisk-fileprovider: " << err->message << "\n";
        return 1;
    }
    std::cout << "mounted " << args.mount.string() << std::endl;

    std::thread mountWatcher([&] {
        host.wait();
        orbisk::dispatch::main_loop().quit();
    });
    orbisk::dispatch::main_loop().run();
    // Requests still waiting for the engine end now, so unmounting does not
    // wait for them.
    if (onStop) onStop();
    host.unmount();
    mountWatcher.join();
    extension->invalidate();
    clearFolder(tempFolder);
    clearFolder(staging);
    ::close(lock);
    std::cout << "unmounted " << args.mount.string() << std::endl;
    return 0;
}

int hostMain(int argc, char** argv, const ExtensionFactory& makeExtension, const std::function<void()>& onStop) {
    std::string error;
    auto args = parseHostArguments(argc, argv, &error);
    if (!args) {
        std::cerr << error << "\n";
        return 2;
    }
    return runHostProgram(*args, makeExtension, onStop);
}

} // namespace orbisk::fileprovider
