// The mounts the end-to-end benchmarks read through, each started on a fresh
// cache and stopped (and unmounted) when it goes: the File Provider host over
// the engine, `kvfs --mount`, and s3fs-fuse; with plain reads of files
// through them, timed, and the small helpers the figures share (medians,
// ratios, the load of the machine, peak memory of a process).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_mount_engine.h"
#include "bench_stack.h"
#include "platform/fileprovider/host.h"

namespace bench_stack {

constexpr size_t kReadBlock = 1 << 20;

struct Read {
    double first_byte = -1;  // open and the first read
    double total = -1;       // through the last byte
    size_t bytes = 0;
};

// Reads a file to its end with plain read(2).
inline Read read_file(const fs::path& path) {
    Read r;
    std::vector<char> buffer(kReadBlock);
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return r;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        if (r.first_byte < 0) r.first_byte = seconds_since(start);
        r.bytes += static_cast<size_t>(n);
    }
    ::close(fd);
    if (n == 0) r.total = seconds_since(start);
    return r;
}

// The drive mounted by a new File Provider host; unmounted when it goes.
// `extra` >= 0 mounts that extra drive of the stack (Stack::write_drives).
class HostMount {
public:
    HostMount(Stack& stack, bool writable, int extra = -1)
        : folder_(extra < 0 ? stack.home / "CloudStorage" / "Orbisk-BenchDrive" : stack.extra_folder(extra)) {
        const std::string name = extra < 0 ? kDriveName : kDriveName + " " + std::to_string(extra);
        const std::string id = extra < 0 ? kDrive : Stack::extra_drive(extra);
        const std::string domain = "com.tarnwell." + name + "." + id + (writable ? ".rw" : ".ro");
        host_.pid = spawn({(build_dir() / "bin/orbisk-fileprovider").string(), "--domain", domain, "--mount",
                           folder_.string()},
                          (stack.home / (extra < 0 ? std::string("host.log") : "host-" + std::to_string(extra) + ".log")).string());
        for (int i = 0; i < 600 && !orbisk::fileprovider::isMountPoint(folder_); ++i) std::this_thread::sleep_for(50ms);
    }
    ~HostMount() {
        host_.stop();
        if (orbisk::fileprovider::isMountPoint(folder_)) run({"fusermount3", "-u", "-z", folder_.string()});
    }
    HostMount(const HostMount&) = delete;
    HostMount& operator=(const HostMount&) = delete;
    bool ok() const { return orbisk::fileprovider::isMountPoint(folder_); }
    fs::path bucket() const { return folder_ / kBucket; }
    pid_t pid() const { return host_.pid; }

private:
    fs::path folder_;
    Child host_{-1, SIGTERM};
};

// s3fs-fuse mounting the bucket from the same peer, when it is installed; in
// the foreground, so that its process is known. `folder` below the home.
class S3fs {
public:
    explicit S3fs(const Stack& stack, const std::string& folder = "s3fs") : folder_(stack.home / folder) {
        if (!fs::exists("/usr/bin/s3fs")) return;
        fs::create_directories(folder_);
        const fs::path secrets = stack.home / "s3fs.passwd";
        std::ofstream(secrets) << kAccessKey << ":" << kSecret << "\n";
        fs::permissions(secrets, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        process_.pid = spawn({"s3fs", kBucket, folder_.string(), "-f", "-o", "url=" + stack.endpoint, "-o",
                              "use_path_request_style", "-o", "passwd_file=" + secrets.string(), "-o",
                              "endpoint=us-east-1"},
                             (stack.home / (folder + ".log")).string());
        for (int i = 0; i < 200 && !ok(); ++i) std::this_thread::sleep_for(50ms);
    }
    ~S3fs() {
        if (orbisk::fileprovider::isMountPoint(folder_)) run({"fusermount3", "-u", "-z", folder_.string()});
        process_.stop();
    }
    S3fs(const S3fs&) = delete;
    S3fs& operator=(const S3fs&) = delete;
    bool ok() const { return process_.pid > 0 && orbisk::fileprovider::isMountPoint(folder_); }
    const fs::path& folder() const { return folder_; }
    pid_t pid() const { return process_.pid; }

private:
    fs::path folder_;
    Child process_{-1, SIGTERM};
};

// How many times faster `ours` is than `reference` (-1 without both).
// Objects "readers/r-<i>.bin" (i < count) for the concurrent-reader rows:
// copies of "big.bin" made by the peer itself (with nginx in front, their
// bytes served from links to the same file). Their keys, or false after saying why.
inline bool copies_for_readers(const Stack& stack, int count, std::vector<std::string>& keys) {
    for (int i = 0; i < count; ++i) {
        const std::string key = "readers/r-" + std::to_string(i) + ".bin";
        if (!run({"curl", "-s", "-f", "-X", "PUT", "-H", "x-amz-copy-source: /" + kBucket + "/big.bin",
                  stack.url(key)}))
            return Stack::fail("the peer could not copy the large object");
        if (!stack.served().empty()) {
            const fs::path mirror = stack.served() / kBucket / key;
            fs::create_directories(mirror.parent_path());
            std::error_code ec;
            fs::create_hard_link(stack.served() / kBucket / "big.bin", mirror, ec);
            if (ec) return Stack::fail("could not link the copies for nginx");
        }
        keys.push_back(key);
    }
    return true;
}

inline double ratio(double reference, double ours) { return ours > 0 && reference > 0 ? reference / ours : -1; }

// The one-minute load average, printed beside each figure (the machine is
// shared), with a label: "quiet" below half a load per core, else "loaded".
inline std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string first;
    in >> first;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const bool quiet = std::atof(first.c_str()) < 0.5 * cores;
    return "load " + first + " of " + std::to_string(cores) + " cores, " + (quiet ? "quiet" : "loaded");
}

// CPU seconds (user and system) of the waited-for children so far: an
// engine's own once it has been stopped.
inline double children_cpu() {
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds (user and system) a running process used so far, -1 when unknown.
inline double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the name (which may hold blanks) from the state on:
    // utime and stime are the 12th and 13th.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i >= 12) ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The peak resident memory of a running process in bytes (VmHWM), -1 when unknown.
inline double peak_memory(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
    }
    return -1;
}

// `kvfs --mount` on a fresh cache (the drive's cache files and database go
// with the engine); stopped and unmounted when it goes. `extra` >= 0 mounts
// that extra drive of the stack (Stack::write_drives).
class MountedEngine {
public:
    MountedEngine(Stack& stack, const std::string& log, int extra = -1)
        : folder_(extra < 0 ? stack.home / "CloudStorage" / "Orbisk-BenchDrive" : stack.extra_folder(extra)) {
        const std::string drive = extra < 0 ? kDrive : Stack::extra_drive(extra);
        std::error_code ec;
        fs::remove_all(stack.home / "data" / "Orbisk" / ("s3-" + drive), ec);
        log_ = stack.home / log;
        engine_.pid = start_mounted_engine(log_, &secret_, drive);
    }
    ~MountedEngine() {
        engine_.stop();
        if (secret_ >= 0) ::close(secret_);
        if (orbisk::fileprovider::isMountPoint(folder_)) run({"fusermount3", "-u", "-z", folder_.string()});
    }
    MountedEngine(const MountedEngine&) = delete;
    MountedEngine& operator=(const MountedEngine&) = delete;
    // Waits until `key` in the bucket shows `size` bytes through the mount.
    bool shows(const std::string& key, size_t size) { return engine_.pid > 0 && wait_for_size(bucket() / key, size); }
    fs::path bucket() const { return folder_ / kBucket; }
    const fs::path& log() const { return log_; }
    pid_t pid() const { return engine_.pid; }

private:
    fs::path folder_;
    fs::path log_;
    int secret_ = -1;
    Child engine_{-1, SIGTERM};
};

// The median of the figures that were taken (negative ones were not); -1 for none.
inline double median_of(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }), values.end());
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Times of `lines` in the log, polled every 10 ms from `start` until the
// last of them shows (or `limit` passes); seconds since start, -1 for a
// line that did not show. Each line counts only past the log's end at start.
inline std::vector<double> when_logged(const fs::path& log, std::vector<std::string> lines, Clock::time_point start,
                                double limit, const std::atomic<bool>* stop = nullptr) {
    std::vector<double> at(lines.size(), -1);
    std::ifstream in(log);
    in.seekg(0, std::ios::end);
    std::string text;
    size_t found = 0;
    for (;;) {
        // Read after the stop as well: a line written just before it counts.
        const bool last = (stop != nullptr && stop->load()) || seconds_since(start) >= limit;
        std::string chunk(1 << 16, '\0');
        in.clear();
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        text.append(chunk.data(), static_cast<size_t>(in.gcount()));
        const double now = seconds_since(start);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (at[i] < 0 && text.find(lines[i]) != std::string::npos) {
                at[i] = now;
                ++found;
            }
        }
        if (found == lines.size() || (last && in.gcount() == 0)) break;
        if (in.gcount() == 0) std::this_thread::sleep_for(10ms);
    }
    return at;
}

// Runs `argvs` at once; the seconds until the last ends, or -1 when one failed.
inline double run_at_once(const std::vector<std::vector<std::string>>& argvs) {
    const auto start = Clock::now();
    std::vector<pid_t> pids;
    for (const auto& argv : argvs) pids.push_back(spawn(argv));
    bool ok = true;
    for (pid_t pid : pids) ok = pid > 0 && wait_exit(pid) == 0 && ok;
    return ok ? seconds_since(start) : -1;
}

} // namespace bench_stack
