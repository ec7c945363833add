// Side-by-side benchmark of the two mounts of this client against the other
// FUSE clients of S3 on one fast loopback peer:
//   mount       `kvfs --mount`
//   FP host     orbisk-fileprovider over the engine in its tarnwell mode
//   rclone off  `rclone mount --vfs-cache-mode off`
//   rclone full `rclone mount --vfs-cache-mode full`
//   s3fs        s3fs-fuse
//   curl        the wire's limit: the same requests without a file system
// A tool that is not installed prints "n/a" with the reason. The peer is
// the demo's peer orbisk-demo-peer (peer=fast, the default): it answers
// every request (reads, listings, writes) from memory, so that the clients
// are measured. peer=moto runs the older setup: nginx serves the objects'
// bytes and moto the rest, whose listing pages take longer the deeper they
// are and whose handling of one large part holds up writes. The curl column
// shows what the peer itself costs.
//
// Rows: time to the first byte of the large object, its first `cat`,
// `ls -l` of each listing folder (first and second; the curl column follows
// the continuation tokens one process a page, a reference row fetches the
// same pages on one connection), the small files read one
// after another, fio with 4 jobs reading 256 MiB each, 4 and 8 readers of
// different large objects at once (with each of the 8 readers' own time),
// `cp` into the mount until the object is on the store (200 MiB on a just
// started mount and a settled one, 200 MiB followed by `sync FILE`, and the
// large size), `tar -xf` of 300 small files until the store has them, and
// a drive left alone after a listing (CPU, memory, wake-ups a second), and
// once after the rounds ten drives mounted at once through each tool, each
// listed once and left alone (memory per drive, CPU, wake-ups). Every
// measurement runs on a freshly started mount with its caches removed; the
// tools take turns row by row, and the order of the tools turns with each
// round. Bytes are checked: sha256 of what a mount
// returns (read again through the same mount after the timed read) and of
// what a write left on the store; a figure whose bytes do not match prints
// as "BAD". What a write row left on the store goes once the tool has
// stopped. Medians over the rounds; each row ends with the ratios of the
// best of rclone and s3fs to each of our mounts (>= 1: ours is at or ahead)
// and of curl to ours. Peak resident memory of each client beside the
// listings, with its growth over the listing per entry; CPU seconds of
// each client's processes (engine and host for ours) in every row. The load average of the machine, labelled quiet or
// loaded, and the round's figures are printed with each round.
//
// Usage: bench_side [size=MiB (1024)] [rounds=N (3)] [small=N (1000)]
//                   [listings=N,N (10000)] [tools=mount,fp,rclone-off,rclone-full,s3fs,curl]
//                   [rows=ttfb,cat,ls,idle,small,fio,readers,write,untar,idle10] [peer=fast|moto (fast)]
//                   [warm=1|0 (1): touch the memory a timed read fills first]
//                   [list_limit=S (300): an `ls -l` taking longer is stopped and shown as "> S s"]
//                   [profile=DIR: `perf record` (DWARF stacks) of our processes during each first `ls -l`,
//                    the first round's first `cat`, small files, eight readers and untar]
#include <fcntl.h>
#include <poll.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_mount_engine.h"
#include "bench_mounts.h"
#include "bench_stack.h"

namespace {

using namespace bench_stack;
namespace fp = orbisk::fileprovider;

constexpr size_t kSmallSize = 4096;
constexpr size_t kFioJobBytes = 256u << 20;
constexpr int kFioJobs = 4;
constexpr int kMostReaders = 8;
constexpr size_t kSmallWrite = 200u << 20;
// A figure that was taken but whose bytes were wrong.
constexpr double kBad = -2;
// A listing stopped at the time limit (list_limit=, shown as "> N s").
constexpr double kOver = -3;
double list_limit = 300;

// ---------------------------------------------------------------- bytes

std::string hex(const unsigned char* digest, unsigned length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

// sha256 of a file's bytes read through read(2) (also through a mount); "" when it cannot be read.
std::string sha256_of(const fs::path& path, size_t* length = nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buffer(kReadBlock);
    ssize_t n;
    size_t total = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
        total += static_cast<size_t>(n);
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    if (length != nullptr) *length = total;
    return n == 0 ? hex(digest, size) : "";
}

// The sha256 of the object as the peer holds it, fetched back with a signed
// request (objects written through a mount are private); "" when it cannot be.
constexpr const char* kPeerSum = R"PY(
import hashlib, sys
import boto3
endpoint, bucket, key = sys.argv[1:4]
s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                  aws_access_key_id="AKIDTWBENCH", aws_secret_access_key="check")
body = s3.get_object(Bucket=bucket, Key=key)["Body"]
h = hashlib.sha256()
for chunk in iter(lambda: body.read(1 << 20), b""):
    h.update(chunk)
print(h.hexdigest())
)PY";

std::string sha256_on_peer(const Stack& stack, const std::string& key) {
    bool ok = false;
    std::string sum = output_of({"python3", "-c", kPeerSum, stack.store_endpoint, kBucket, key}, &ok);
    while (!sum.empty() && std::isspace(static_cast<unsigned char>(sum.back()))) sum.pop_back();
    return ok ? sum : "";
}

// A local file's bytes ("" when it cannot be read).
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The bytes of small file `i` as the stack seeds them.
std::string small_body(int i) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08d", i);
    std::string body;
    while (body.size() < kSmallSize) body += digits;
    body.resize(kSmallSize);
    return body;
}

// ---------------------------------------------------------------- the tools

// One client of the bucket that can be started fresh, read through and stopped.
class Tool {
public:
    virtual ~Tool() = default;
    // Starts it on a fresh cache; false when it did not come up.
    virtual bool start() = 0;
    virtual void stop() = 0;
    // The bucket's folder while it runs.
    virtual fs::path bucket() const = 0;
    // The processes whose peak memory counts ("engine" and "host" for ours).
    virtual std::vector<std::pair<std::string, pid_t>> processes() const = 0;
    // The log of a write-back queue, for `kvfs --mount`: its line for the
    // hand-out of an upload tells the queue's own waits apart from the
    // transfer. The FP host has none: its close hands the bytes over.
    virtual fs::path write_back_log() const { return {}; }
    std::string name;
    std::string missing; // why the tool cannot run here, or ""
};

// The folder our mounts show the bench drive (extra < 0) or an extra drive in.
fs::path drive_folder(const Stack& stack, int extra) {
    return extra < 0 ? stack.home / "CloudStorage" / "Orbisk-BenchDrive" : stack.extra_folder(extra);
}

// The tools take `extra` >= 0 to mount that extra drive of the stack
// (Stack::write_drives) in a folder of its own, for the ten drives at once.

class KvfsTool : public Tool {
public:
    explicit KvfsTool(Stack& stack, int extra = -1) : stack_(stack), extra_(extra) { name = "mount"; }
    bool start() override {
        engine_.emplace(stack_, extra_ < 0 ? std::string("kvfs-side.log") : "kvfs-side-" + std::to_string(extra_) + ".log",
                        extra_);
        return engine_->pid() > 0 && wait_for_size(bucket() / "big.bin", big_size);
    }
    void stop() override { engine_.reset(); }
    fs::path bucket() const override { return drive_folder(stack_, extra_) / kBucket; }
    std::vector<std::pair<std::string, pid_t>> processes() const override {
        return {{"engine", engine_ ? engine_->pid() : -1}};
    }
    fs::path write_back_log() const override { return engine_ ? engine_->log() : fs::path(); }
    size_t big_size = 0;

private:
    Stack& stack_;
    int extra_;
    std::optional<MountedEngine> engine_;
};

class HostTool : public Tool {
public:
    explicit HostTool(Stack& stack, int extra = -1)
        : stack_(stack), extra_(extra), engine_(extra < 0 ? stack.engine : own_engine_) {
        name = "FP host";
    }
    bool start() override {
        // A fresh engine with its cache removed, then a new host.
        engine_.stop();
        std::error_code ec;
        fs::remove_all(stack_.home / "data" / "Orbisk" / ("s3-" + (extra_ < 0 ? kDrive : Stack::extra_drive(extra_))),
                       ec);
        if (!stack_.start_engine(extra_, &engine_)) return false;
        host_.emplace(stack_, true, extra_);
        return host_->ok() && wait_for_size(bucket() / "big.bin", big_size);
    }
    void stop() override {
        host_.reset();
        engine_.stop();
    }
    fs::path bucket() const override { return drive_folder(stack_, extra_) / kBucket; }
    std::vector<std::pair<std::string, pid_t>> processes() const override {
        return {{"engine", engine_.pid}, {"host", host_ ? host_->pid() : -1}};
    }
    size_t big_size = 0;

private:
    Stack& stack_;
    int extra_;
    Child own_engine_{-1, SIGTERM}; // an extra drive's engine; the bench drive's is the stack's
    Child& engine_;
    std::optional<HostMount> host_;
};

class RcloneTool : public Tool {
public:
    RcloneTool(Stack& stack, std::string mode, int extra = -1)
        : stack_(stack), mode_(std::move(mode)), suffix_(extra < 0 ? "" : "-" + std::to_string(extra)) {
        name = "rclone " + mode_;
        bool ok = false;
        output_of({"rclone", "version"}, &ok);
        if (!ok) missing = "rclone is not installed (bench/install-deps)";
    }
    ~RcloneTool() override { stop(); }
    bool start() override {
        stop();
        std::error_code ec;
        fs::remove_all(cache_dir(), ec);
        fs::create_directories(folder());
        std::ofstream(stack_.home / ("rclone" + suffix_ + ".conf")) << "";
        // rclone's S3 client cannot take a CA bundle from the environment on a
        // plain-HTTP endpoint: it starts without one.
        process_.pid = spawn({"env", "-u", "AWS_CA_BUNDLE", "rclone", "mount", ":s3:" + kBucket, folder().string(), "--config",
                              (stack_.home / ("rclone" + suffix_ + ".conf")).string(), "--s3-provider", "Other", "--s3-endpoint",
                              stack_.endpoint, "--s3-access-key-id", kAccessKey, "--s3-secret-access-key", kSecret,
                              "--s3-region", "us-east-1", "--vfs-cache-mode", mode_, "--cache-dir",
                              cache_dir().string()},
                             (stack_.home / ("rclone-" + mode_ + suffix_ + ".log")).string());
        for (int i = 0; i < 200 && !fp::isMountPoint(folder()); ++i) std::this_thread::sleep_for(50ms);
        return fp::isMountPoint(folder());
    }
    void stop() override {
        if (fp::isMountPoint(folder())) run({"fusermount3", "-u", "-z", folder().string()});
        process_.stop();
    }
    fs::path bucket() const override { return folder(); }
    std::vector<std::pair<std::string, pid_t>> processes() const override { return {{"rclone", process_.pid}}; }

private:
    fs::path folder() const { return stack_.home / ("rclone-" + mode_ + suffix_); }
    fs::path cache_dir() const { return stack_.home / ("rclone-cache-" + mode_ + suffix_); }
    Stack& stack_;
    std::string mode_;
    std::string suffix_; // "-<extra>" for an extra drive's mount
    Child process_{-1, SIGTERM};
};

class S3fsTool : public Tool {
public:
    explicit S3fsTool(Stack& stack, int extra = -1)
        : stack_(stack), folder_(extra < 0 ? std::string("s3fs") : "s3fs-" + std::to_string(extra)) {
        name = "s3fs";
        if (!fs::exists("/usr/bin/s3fs")) missing = "s3fs-fuse is not installed (bench/install-deps)";
    }
    bool start() override {
        mount_.reset();
        mount_.emplace(stack_, folder_);
        return mount_->ok();
    }
    void stop() override { mount_.reset(); }
    fs::path bucket() const override { return mount_ ? mount_->folder() : fs::path(); }
    std::vector<std::pair<std::string, pid_t>> processes() const override {
        return {{"s3fs", mount_ ? mount_->pid() : -1}};
    }

private:
    Stack& stack_;
    std::string folder_;
    std::optional<S3fs> mount_;
};

// A tool by its short name (mount, fp, rclone-off, rclone-full, s3fs); of
// the bench drive, or with `extra` >= 0 of that extra drive.
std::unique_ptr<Tool> make_tool(const std::string& name, Stack& stack, size_t big_size, int extra = -1) {
    if (name == "mount") {
        auto kvfs = std::make_unique<KvfsTool>(stack, extra);
        kvfs->big_size = big_size;
        return kvfs;
    }
    if (name == "fp") {
        auto host = std::make_unique<HostTool>(stack, extra);
        host->big_size = big_size;
        if (!fs::exists(build_dir() / "bin/orbisk-fileprovider")) host->missing = "orbisk-fileprovider is not built";
        return host;
    }
    if (name == "s3fs") return std::make_unique<S3fsTool>(stack, extra);
    return std::make_unique<RcloneTool>(stack, name == "rclone-off" ? "off" : "full", extra);
}

// ---------------------------------------------------------------- measurements

struct Setup {
    Stack* stack = nullptr;
    size_t size = 0;
    int small = 0;
    std::string big_sum;     // sha256 of the large object (and of every reader's copy)
    std::vector<std::string> readers; // keys of the copies of the large object
    fs::path write_source;   // the large size of fresh bytes to write
    fs::path small_write_source;
    std::string write_sum, small_write_sum;
    bool warm = true;        // touch the memory a timed read will fill first (see warm_memory)
    fs::path untar_source;   // the untar row's files, and their archive
    fs::path untar_archive;
    std::vector<std::string> untar_files;
    fs::path profile;        // where `perf record` of the first listings goes ("" for none)
};

// On a virtual machine that hands freed memory back to its host, the first
// touch of a page after a pause of a few seconds costs several times what
// later touches cost: a new 256 MiB file took 0.04 s to write right after
// another was deleted and 0.14–0.44 s five seconds later. Every client that
// keeps a cache file (and the kernel's page cache behind any FUSE read)
// fills new pages, curl into /dev/null fills none. So each timed read that
// fills pages starts right after the bench has touched and freed as many as
// it will fill (up to 8 GiB), and no tool pays for when its turn came;
// `warm=0` leaves the step out.
void warm_memory(const Setup& setup, size_t bytes) {
    if (!setup.warm) return;
    bytes = std::min<size_t>(bytes, size_t{8} << 30);
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (pages != MAP_FAILED) ::munmap(pages, bytes);
}

// One figure (seconds) or several (a row with two columns), and the peak
// memory of the tool's processes when taken.
struct Figure {
    std::vector<double> seconds;
    std::string memory;
};

// Peak resident memory of each of a tool's processes, by process name.
std::map<std::string, double> peaks_of(const Tool& tool) {
    std::map<std::string, double> out;
    for (const auto& [what, pid] : tool.processes()) {
        if (pid <= 0) continue;
        const double bytes = peak_memory(pid);
        if (bytes >= 0) out[what] = bytes;
    }
    return out;
}

// Each process's peak memory; with `before` (peaks taken before a listing
// of `entries`) also how far the peak grew over it, per entry.
std::string memory_of(const Tool& tool, const std::map<std::string, double>& before = {}, int entries = 0) {
    std::string out;
    for (const auto& [what, bytes] : peaks_of(tool)) {
        char text[96];
        std::snprintf(text, sizeof text, "%s%s %.0f MB", out.empty() ? "" : ", ", what.c_str(), bytes / 1e6);
        out += text;
        if (const auto was = before.find(what); was != before.end() && entries > 0) {
            std::snprintf(text, sizeof text, " (+%.0f B/entry)", (bytes - was->second) / entries);
            out += text;
        }
    }
    return out;
}

// Context switches of each of a process's threads so far (each is a
// wake-up or a preemption), summed by thread name.
std::map<std::string, double> switches_of(pid_t pid) {
    std::error_code ec;
    std::map<std::string, double> out;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                out[name] += std::atof(line.c_str() + line.find(':') + 1);
        }
    }
    return out;
}

// A mounted drive left alone: after one listing of its bucket, the CPU
// seconds its processes use over `seconds`, with their resident memory and
// wake-ups a second beside it (the threads that woke most named).
Figure idle_cost(const Tool& tool, double seconds) {
    bool ok = false;
    output_of({"ls", "-l", tool.bucket().string()}, &ok);
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the listing's own work settles
    std::map<pid_t, std::pair<double, std::map<std::string, double>>> before;
    for (const auto& [what, pid] : tool.processes())
        if (pid > 0) before[pid] = {cpu_seconds(pid), switches_of(pid)};
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Figure f;
    double cpu = 0;
    for (const auto& [what, pid] : tool.processes()) {
        if (pid <= 0 || before.count(pid) == 0) continue;
        cpu += cpu_seconds(pid) - before[pid].first;
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        double resident = -1;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) resident = std::atof(line.c_str() + 6) * 1024.0;
        std::vector<std::pair<double, std::string>> woke;
        double total = 0;
        for (const auto& [thread, count] : switches_of(pid)) {
            const auto was = before[pid].second.find(thread);
            const double rate = (count - (was != before[pid].second.end() ? was->second : 0)) / seconds;
            total += rate;
            if (rate >= 0.5) woke.emplace_back(rate, thread);
        }
        std::sort(woke.rbegin(), woke.rend());
        char text[128];
        std::snprintf(text, sizeof text, "%s%s %.0f MB, %.1f wake-ups/s", f.memory.empty() ? "" : ", ", what.c_str(),
                      resident / 1e6, total);
        f.memory += text;
        for (size_t i = 0; i < woke.size() && i < 3; ++i) {
            std::snprintf(text, sizeof text, "%s%s %.1f", i == 0 ? " (" : ", ", woke[i].second.c_str(), woke[i].first);
            f.memory += text;
        }
        if (!woke.empty()) f.memory += ")";
    }
    f.seconds.push_back(ok ? cpu : -1);
    return f;
}

// ---------------------------------------------------------------- ten drives

constexpr int kTenDrives = 10;
constexpr double kQuietSeconds = 10;
// What a drive left alone may hold at most (resident memory of its processes).
constexpr double kDriveMemoryGoal = 30e6;

// A line of /proc/<pid>/<file> "<label> <kB> kB" in bytes, -1 when missing.
double proc_kb(pid_t pid, const char* file, const std::string& label) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(label, 0) == 0) return std::atof(line.c_str() + label.size()) * 1024.0;
    return -1;
}

// The system call a thread sits in now, by number ("202" is futex,
// "232" epoll_wait, "7" poll on x86-64), "running" when it is not in one.
std::string blocked_in(pid_t pid, const std::string& tid) {
    std::string call;
    std::ifstream(fs::path("/proc") / std::to_string(pid) / "task" / tid / "syscall") >> call;
    return call;
}

// Ten drives of one tool, all mounted at once, each listed once and then
// left alone for kQuietSeconds.
struct TenIdle {
    std::vector<double> resident, proportional; // per drive, all its processes
    double cpu = 0;                             // all ten over the quiet interval
    double wakeups = 0;                         // all ten, a second
    std::string busiest;                        // the threads that woke most
    std::string failed;                         // why it could not be measured, or ""
};

TenIdle ten_drives_idle(std::vector<std::unique_ptr<Tool>>& drives) {
    TenIdle out;
    for (auto& drive : drives) {
        if (!drive->start()) {
            out.failed = "a drive did not come up";
            return out;
        }
    }
    for (auto& drive : drives) {
        bool ok = false;
        output_of({"ls", "-l", drive->bucket().string()}, &ok);
        if (!ok) {
            out.failed = "a listing failed";
            return out;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the listings' own work settles
    // Before: CPU seconds and context switches per process and thread ("<process>/<thread>/<tid>").
    std::map<pid_t, double> cpu_before;
    std::map<std::string, double> switches_before;
    const auto each_thread = [&](const std::function<void(const std::string& process, pid_t, const std::string& tid,
                                                          double switches)>& visit) {
        for (auto& drive : drives) {
            for (const auto& [what, pid] : drive->processes()) {
                if (pid <= 0) continue;
                std::error_code ec;
                for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
                    double count = 0;
                    std::ifstream in(task.path() / "status");
                    std::string line;
                    while (std::getline(in, line)) {
                        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                            count += std::atof(line.c_str() + line.find(':') + 1);
                    }
                    visit(what, pid, task.path().filename().string(), count);
                }
            }
        }
    };
    for (auto& drive : drives)
        for (const auto& [what, pid] : drive->processes())
            if (pid > 0) cpu_before[pid] = cpu_seconds(pid);
    each_thread([&](const std::string&, pid_t, const std::string& tid, double count) { switches_before[tid] = count; });
    std::this_thread::sleep_for(std::chrono::duration<double>(kQuietSeconds));
    for (const auto& [pid, was] : cpu_before) out.cpu += cpu_seconds(pid) - was;
    // Wake-ups by process and thread name, with the call the busiest thread of each waits in.
    std::map<std::string, std::pair<double, std::string>> woke;
    each_thread([&](const std::string& process, pid_t pid, const std::string& tid, double count) {
        const auto was = switches_before.find(tid);
        const double rate = (count - (was != switches_before.end() ? was->second : 0)) / kQuietSeconds;
        out.wakeups += rate;
        std::string thread;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/task/" + tid + "/comm"), thread);
        auto& [total, call] = woke[process + "/" + thread];
        if (rate > 0 && call.empty()) call = blocked_in(pid, tid);
        total += rate;
    });
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [name, figures] : woke)
        if (figures.first >= 0.5) order.emplace_back(figures.first, name + " in syscall " + figures.second);
    std::sort(order.rbegin(), order.rend());
    for (size_t i = 0; i < order.size() && i < 3; ++i) {
        char text[160];
        std::snprintf(text, sizeof text, "%s%s %.1f", i ? ", " : "", order[i].second.c_str(), order[i].first);
        out.busiest += text;
    }
    for (auto& drive : drives) {
        double resident = 0, proportional = 0;
        for (const auto& [what, pid] : drive->processes()) {
            if (pid <= 0) continue;
            resident += std::max(0.0, proc_kb(pid, "status", "VmRSS:"));
            proportional += std::max(0.0, proc_kb(pid, "smaps_rollup", "Pss:"));
        }
        out.resident.push_back(resident);
        out.proportional.push_back(proportional);
    }
    return out;
}

// The table of the ten drives at once, a column a tool.
void print_ten_drives(const std::vector<std::string>& names, const std::vector<TenIdle>& figures) {
    std::printf("\n%d drives mounted at once through each tool, each listed once, then left alone for %.0f s (%s)\n\n",
                kTenDrives, kQuietSeconds, load().c_str());
    std::printf("| %d drives at once |", kTenDrives);
    for (const auto& name : names) std::printf(" %s |", name.c_str());
    std::printf("\n|---|");
    for (size_t i = 0; i < names.size(); ++i) std::printf("---|");
    std::printf("\n");
    const auto memory_row = [&](const char* title, std::vector<double> TenIdle::*values) {
        std::printf("| %s |", title);
        for (const auto& f : figures) {
            if (!f.failed.empty() || (f.*values).empty()) {
                std::printf(" %s |", f.failed.empty() ? "-" : f.failed.c_str());
                continue;
            }
            const auto [low, high] = std::minmax_element((f.*values).begin(), (f.*values).end());
            std::printf(" %.1f (%.1f–%.1f)%s |", median_of(f.*values) / 1e6, *low / 1e6, *high / 1e6,
                        *high > kDriveMemoryGoal ? " over 30 MB" : "");
        }
        std::printf("\n");
    };
    memory_row("resident memory per drive, MB (median, range)", &TenIdle::resident);
    memory_row("proportional memory (PSS) per drive, MB", &TenIdle::proportional);
    std::printf("| CPU seconds of all %d over %.0f s |", kTenDrives, kQuietSeconds);
    for (const auto& f : figures) std::printf(" %s |", f.failed.empty() ? std::to_string(f.cpu).substr(0, 5).c_str() : "-");
    std::printf("\n| wake-ups a second, all %d (busiest process/thread) |", kTenDrives);
    for (const auto& f : figures) {
        if (!f.failed.empty()) {
            std::printf(" - |");
            continue;
        }
        std::printf(" %.1f%s%s%s |", f.wakeups, f.busiest.empty() ? "" : " (", f.busiest.c_str(),
                    f.busiest.empty() ? "" : ")");
    }
    std::printf("\n");
    std::fflush(stdout);
}

// `perf record` with DWARF call stacks of a tool's processes while `timed`
// runs, one file per process (<dir>/<tool>-<process>-<entries>.data); just
// `timed` without a folder.
double profiled(const Tool& tool, const fs::path& dir, const std::string& what, const std::function<double()>& timed) {
    if (dir.empty()) return timed();
    std::vector<pid_t> recorders;
    for (const auto& [process, pid] : tool.processes()) {
        if (pid <= 0) continue;
        std::string file = tool.name + "-" + process + "-" + what + ".data";
        std::replace(file.begin(), file.end(), ' ', '_');
        recorders.push_back(spawn({"perf", "record", "-q", "--call-graph", "dwarf,16384", "-F", "999", "-p",
                                   std::to_string(pid), "-o", (dir / file).string()},
                                  (dir / (file + ".log")).string()));
    }
    // perf needs a moment to attach before the timed work starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double t = timed();
    for (pid_t recorder : recorders) {
        if (recorder <= 0) continue;
        ::kill(recorder, SIGINT);
        wait_exit(recorder);
    }
    return t;
}

// Open and the first byte, as `head -c 1` takes it.
double first_byte(const fs::path& file) {
    const auto start = Clock::now();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    const double t = seconds_since(start);
    ::close(fd);
    return n == 1 ? t : -1;
}

// The whole file read, timed; kBad when its bytes (read again) are wrong.
double cat(const fs::path& file, const Setup& setup) {
    warm_memory(setup, 2 * setup.size);
    const Read r = read_file(file);
    if (r.bytes != setup.size || r.total < 0) return -1;
    return sha256_of(file) == setup.big_sum ? r.total : kBad;
}

// The large object's size written from memory into a new local file in
// 512 KiB writes, timed (without a sync, as a cache file is written); -1
// when a write fails.
double new_file_write(Stack& stack, const Setup& setup) {
    constexpr size_t kWrite = 512 * 1024;
    const std::vector<char> bytes(kWrite, 'x');
    const fs::path file = stack.home / "new-file.bin";
    warm_memory(setup, setup.size);
    const auto start = Clock::now();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (size_t at = 0; ok && at < setup.size; at += kWrite) {
        const size_t n = std::min(kWrite, setup.size - at);
        ok = ::pwrite(fd, bytes.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    if (fd >= 0) ::close(fd);
    const double t = seconds_since(start);
    std::error_code ec;
    fs::remove(file, ec);
    return ok ? t : -1;
}

// The large object's local copy read through a new bare FUSE mount (see
// bare_fuse_file.cpp), with the kernel's read-ahead or (wide) with ours,
// timed; -1 when the mount did not come up.
double bare_fuse_cat(Stack& stack, const Setup& setup, bool wide) {
    const fs::path folder = stack.home / "bare-fuse";
    fs::create_directories(folder);
    std::vector<std::string> argv{(build_dir() / "bench/bare_fuse_file").string()};
    if (wide) argv.push_back("--wide");
    argv.insert(argv.end(), {stack.big_source().string(), folder.string()});
    Child bare{spawn(argv, (stack.home / "bare-fuse.log").string()), SIGTERM};
    for (int i = 0; i < 200 && !fp::isMountPoint(folder); ++i) std::this_thread::sleep_for(10ms);
    double t = -1;
    if (fp::isMountPoint(folder)) {
        t = cat(folder / "big.bin", setup);
        run({"fusermount3", "-u", "-z", folder.string()});
    }
    bare.stop();
    return t;
}

// `ls -l` of the folder, timed; kBad when it does not show every entry,
// kOver when it took longer than list_limit. It is killed then; one that
// waits on the mount past that (a FUSE request is not given up for a
// signal) ends when the tool's processes are killed, which ends the tool.
double list(const Tool& tool, const fs::path& folder, int entries) {
    int from = -1;
    const auto start = Clock::now();
    const pid_t pid = spawn_piped({"ls", "-l", folder.string()}, &from);
    if (pid < 0) return -1;
    // Lines counted as they come: a million entries' text is not kept.
    long lines = 0;
    bool over = false;
    char buffer[1 << 16];
    for (;;) {
        const double left = list_limit - seconds_since(start);
        if (left <= 0) {
            over = true;
            break;
        }
        struct pollfd ready {from, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0) break;
        lines += std::count(buffer, buffer + n, '\n');
    }
    if (over) {
        ::kill(pid, SIGKILL);
        for (int i = 0; i < 200 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
        if (::kill(pid, 0) == 0) {
            for (const auto& [what, process] : tool.processes())
                if (process > 0) ::kill(process, SIGKILL);
        }
    }
    ::close(from);
    if (over) {
        ::waitpid(pid, nullptr, 0);
        return kOver;
    }
    const bool ok = wait_exit(pid) == 0;
    const double t = seconds_since(start);
    if (!ok) return -1;
    // "total N" and one line per entry.
    return lines == entries + 1 ? t : kBad;
}

// The small files read one after another, each checked.
double small_files(const fs::path& folder, int count) {
    std::vector<char> buffer(kSmallSize * 2);
    const auto start = Clock::now();
    bool right = true;
    char name[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "file-%04d", i);
        const int fd = ::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        size_t got = 0;
        ssize_t n;
        while ((n = ::read(fd, buffer.data() + got, buffer.size() - got)) > 0) got += static_cast<size_t>(n);
        ::close(fd);
        right = right && got == kSmallSize && std::string(buffer.data(), got) == small_body(i);
    }
    const double t = seconds_since(start);
    return right ? t : kBad;
}

// fio: kFioJobs jobs at once, each reading the first kFioJobBytes of its own copy.
double fio(const Tool& tool, const Setup& setup) {
    std::vector<std::string> argv{"fio", "--readonly", "--rw=read", "--bs=1M", "--ioengine=psync",
                                  "--size=" + std::to_string(kFioJobBytes), "--invalidate=0", "--output=/dev/null"};
    for (int i = 0; i < kFioJobs; ++i) {
        argv.push_back("--name=job" + std::to_string(i));
        argv.push_back("--filename=" + (tool.bucket() / setup.readers[static_cast<size_t>(i)]).string());
    }
    warm_memory(setup, 2 * kFioJobs * kFioJobBytes);
    return timed(argv);
}

// `readers` different copies of the large object read at once; kBad when
// one of them (read again) is wrong.
// Each reader's own time of the last readers_at_once of a tool with
// kMostReaders readers, by tool, one list per round: a slow reader hides in
// the row's figure, which is the slowest one's.
std::map<std::string, std::vector<std::vector<double>>> reader_times;

double readers_at_once(const Tool& tool, const Setup& setup, int readers) {
    std::vector<size_t> bytes(static_cast<size_t>(readers), 0);
    std::vector<double> each(static_cast<size_t>(readers), -1);
    std::vector<std::thread> threads;
    warm_memory(setup, 2 * static_cast<size_t>(readers) * setup.size);
    const auto start = Clock::now();
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&, i] {
            const Read r = read_file(tool.bucket() / setup.readers[static_cast<size_t>(i)]);
            bytes[static_cast<size_t>(i)] = r.bytes;
            each[static_cast<size_t>(i)] = r.total;
        });
    }
    for (auto& t : threads) t.join();
    const double t = seconds_since(start);
    if (readers == kMostReaders) reader_times[tool.name].push_back(each);
    for (size_t b : bytes) {
        if (b != setup.size) return -1;
    }
    for (int i = 0; i < readers; ++i) {
        if (sha256_of(tool.bucket() / setup.readers[static_cast<size_t>(i)]) != setup.big_sum) return kBad;
    }
    return t;
}

// Whether the peer lists `key` with `size` bytes now.
bool listed(const Stack& stack, const std::string& key, size_t size) {
    const std::regex entry("<Key>" + key + "</Key>.*?<Size>([0-9]+)</Size>");
    bool ok = false;
    const std::string page =
        output_of({"curl", "-s", "-f", stack.endpoint + "/" + kBucket + "?list-type=2&prefix=" + key}, &ok);
    std::smatch m;
    return ok && std::regex_search(page, m, entry) && std::stoull(m[1].str()) == size;
}

// Waits until the peer lists `key` with `size` bytes (10 minutes at most).
bool on_peer(const Stack& stack, const std::string& key, size_t size) {
    for (int i = 0; i < 60000; ++i) {
        if (listed(stack, key, size)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// By tool: how many of the writes followed by `sync FILE` the store listed
// at once when sync returned, of how many.
std::map<std::string, std::pair<int, int>> stored_at_sync;

// The write-back queue's own waits of our mounts (from the close of a
// written file to its hand-out for upload), by tool: the start pause and the
// settle after the last change, which the design keeps.
std::map<std::string, std::vector<double>> write_waits;
// The same writes until on the store with that wait taken out, by tool and
// by write ("just started", "settled", "large"): the transfers to compare
// with the other clients' rows.
std::map<std::string, std::map<std::string, std::vector<double>>> writes_without_waits;
// How long the `cp` of the large object took until its close returned, by
// tool: for our mount the bytes are then in its cache; for the FP host and
// s3fs the close returns once they are on the store.
std::map<std::string, std::vector<double>> large_closes;

// Keys the write rows left on the store, removed once the tool has stopped
// (so that the peer does not hold every round's writes).
std::vector<std::string> written;

// Folders the untar row wrote (prefixes ending in "/"), removed the same way.
std::vector<std::string> written_prefixes;

std::map<std::string, size_t> keys_on_peer(const Stack& stack, const std::string& prefix, bool markers);

void remove_written(const Stack& stack) {
    for (const std::string& prefix : written_prefixes) {
        for (const auto& [key, size] : keys_on_peer(stack, prefix, true)) written.push_back(key);
    }
    written_prefixes.clear();
    for (const std::string& key : written) run({"curl", "-s", "-f", "-X", "DELETE", stack.url(key)});
    written.clear();
}

// `cp` into the mount until the object is on the store, checked there.
// With `synced`, the `cp` is followed by `sync FILE` (an fsync of the
// file, which our mount answers once the store holds it), and synced gets
// the seconds until it returned.
double write_until_stored(const Tool& tool, const Setup& setup, const fs::path& source, const std::string& sum,
                          const std::string& key, double* synced = nullptr) {
    written.push_back(key);
    const auto start = Clock::now();
    if (!run({"cp", source.string(), (tool.bucket() / key).string()})) return -1;
    const double closed = seconds_since(start);
    if (synced != nullptr) {
        if (!run({"sync", (tool.bucket() / key).string()})) return -1;
        *synced = seconds_since(start);
        auto& [at_once, writes] = stored_at_sync[tool.name];
        at_once += listed(*setup.stack, key, fs::file_size(source)) ? 1 : 0;
        ++writes;
    }
    if (source == setup.write_source && synced == nullptr) large_closes[tool.name].push_back(closed);
    // The log is watched while the peer is asked, so that a log that never
    // names the upload costs the row nothing. A sync skips the queue's waits.
    std::atomic<bool> stored_seen{false};
    double handed = -1;
    std::thread watch;
    if (!tool.write_back_log().empty() && synced == nullptr) {
        watch = std::thread([&] {
            handed = when_logged(tool.write_back_log(), {kDrive + ":KESTRUNE_STATUS:Uploading " + key}, start, 30,
                                 &stored_seen)[0];
        });
    }
    const bool on_store = on_peer(*setup.stack, key, fs::file_size(source));
    const double t = seconds_since(start);
    stored_seen = true;
    if (watch.joinable()) watch.join();
    // Within the start pause and the settle; a log that never names the
    // upload leaves this wait unmeasured, not the row.
    if (handed >= 0) write_waits[tool.name].push_back(handed - closed);
    if (!on_store) return -1;
    if (handed >= 0) {
        const std::string kind = key.find("-started") != std::string::npos   ? "just started"
                                 : key.find("-settled") != std::string::npos ? "settled"
                                                                              : "large";
        writes_without_waits[tool.name][kind].push_back(t - (handed - closed));
    }
    const std::string stored = sha256_on_peer(*setup.stack, key);
    if (stored == sum) return t;
    std::fprintf(stderr, "%s: the store holds other bytes than were written to %s (sha256 %s, written %s)\n",
                 tool.name.c_str(), key.c_str(), stored.c_str(), sum.c_str());
    return kBad;
}

// The peer's raw listing pages of `prefix`, fetched one after another by curl.
double curl_listing(const Stack& stack, const std::string& prefix, int entries) {
    // Plain searches, not std::regex: a regex over each 1,000-key page cost
    // more than the page itself and made the reference look slow.
    static const std::string open_tag = "<NextContinuationToken>";
    const auto start = Clock::now();
    std::string next;
    long keys = 0;
    for (;;) {
        std::string url = stack.endpoint + "/" + kBucket + "?list-type=2&delimiter=/&max-keys=1000&prefix=" + prefix;
        if (!next.empty()) url += "&continuation-token=" + next;
        bool ok = false;
        const std::string page = output_of({"curl", "-s", "-f", "-g", url}, &ok);
        if (!ok) return -1;
        for (size_t at = page.find("<Key>"); at != std::string::npos; at = page.find("<Key>", at + 1)) ++keys;
        const size_t from = page.find(open_tag);
        if (from == std::string::npos) break;
        const size_t to = page.find('<', from + open_tag.size());
        if (to == std::string::npos) break;
        // Tokens are base64: '+', '/' and '=' go escaped.
        next.clear();
        for (char c : page.substr(from + open_tag.size(), to - from - open_tag.size())) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') {
                next += c;
            } else {
                char esc[4];
                std::snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(c));
                next += esc;
            }
        }
    }
    const double t = seconds_since(start);
    return keys == entries ? t : kBad;
}

// The same raw pages without a process or a connection per page: the
// keys are known ("<prefix>object-NNNNN", as the stack seeds them), so every
// page's start-after key is too, and one curl fetches all the pages one
// after another on one connection. The peer's own cost of the listing.
double curl_pages_one_connection(const Stack& stack, const std::string& prefix, int entries) {
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(entries));
    char name[32];
    for (int i = 0; i < entries; ++i) {
        std::snprintf(name, sizeof name, "object-%05d", i);
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    const fs::path config = stack.home / "pages.curl";
    {
        std::ofstream out(config);
        for (size_t at = 0; at < names.size(); at += 1000) {
            out << "url = \"" << stack.endpoint << "/" << kBucket
                << "?list-type=2&delimiter=/&max-keys=1000&prefix=" << prefix;
            if (at > 0) out << "&start-after=" << prefix << names[at - 1];
            out << "\"\n";
        }
    }
    bool ok = false;
    const auto start = Clock::now();
    const std::string pages = output_of({"curl", "-s", "-f", "-g", "-K", config.string()}, &ok);
    const double t = seconds_since(start);
    if (!ok) return -1;
    long keys = 0;
    for (size_t at = pages.find("<Key>"); at != std::string::npos; at = pages.find("<Key>", at + 1)) ++keys;
    return keys == entries ? t : kBad;
}

// ---------------------------------------------------------------- untar

constexpr int kUntarFiles = 300;

// The untar row's files: kUntarFiles of 1–96 KiB of their own bytes in
// three folders (relative paths), written below `folder` and packed into
// `archive` with the folders at its top.
std::vector<std::string> make_untar_source(const fs::path& folder, const fs::path& archive) {
    std::vector<std::string> files;
    uint32_t x = 123456789;
    for (int i = 0; i < kUntarFiles; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "part-%d/file-%03d.dat", i % 3, i);
        const size_t size = 1024 + static_cast<size_t>(i * 7919 % 97) * 1024;
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
        fs::create_directories((folder / name).parent_path());
        std::ofstream(folder / name, std::ios::binary) << bytes;
        files.push_back(name);
    }
    if (!run({"tar", "-cf", archive.string(), "-C", folder.string(), "part-0", "part-1", "part-2"})) return {};
    return files;
}

// The store's keys below `prefix` with their sizes (folder markers left out).
std::map<std::string, size_t> keys_on_peer(const Stack& stack, const std::string& prefix, bool markers = false) {
    const std::regex entry("<Key>([^<]*)</Key>.*?<Size>([0-9]+)</Size>");
    std::map<std::string, size_t> keys;
    bool ok = false;
    // kUntarFiles fit one page.
    const std::string page =
        output_of({"curl", "-s", "-f", stack.store_endpoint + "/" + kBucket + "?list-type=2&prefix=" + prefix}, &ok);
    if (!ok) return keys;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), entry); it != std::sregex_iterator(); ++it) {
        const std::string key = (*it)[1].str();
        if (!key.empty() && (markers || key.back() != '/')) keys[key] = std::stoull((*it)[2].str());
    }
    return keys;
}

// Every untarred file on the store under `prefix` holds its bytes: all
// fetched back with one curl and compared with the source.
bool untar_stored_right(const Stack& stack, const fs::path& source, const std::vector<std::string>& files,
                        const std::string& prefix) {
    const fs::path back = stack.home / "untar-back";
    std::error_code ec;
    fs::remove_all(back, ec);
    const fs::path config = stack.home / "untar-back.curl";
    {
        std::ofstream out(config);
        for (const std::string& file : files) {
            out << "url = \"" << stack.store_endpoint << "/" << kBucket << "/" << prefix << file << "\"\noutput = \""
                << (back / file).string() << "\"\n";
        }
    }
    const bool fetched = run({"curl", "-s", "-f", "--create-dirs", "-K", config.string()});
    bool right = fetched;
    for (const std::string& file : files) {
        right = right && file_bytes(back / file) == file_bytes(source / file);
    }
    fs::remove_all(back, ec);
    return right;
}

// `tar -xf` of the archive into a new folder of the mount, timed until tar
// returned and until the store holds every file; kBad in the second column
// when a file's bytes there are wrong.
Figure untar_into(const Tool& tool, const Stack& stack, const fs::path& source, const fs::path& archive,
                  const std::vector<std::string>& files, const std::string& folder) {
    const std::string prefix = folder + "/";
    written_prefixes.push_back(prefix);
    std::map<std::string, size_t> expected;
    for (const std::string& file : files) expected[prefix + file] = fs::file_size(source / file);
    const auto start = Clock::now();
    std::error_code ec;
    fs::create_directory(tool.bucket() / folder, ec);
    if (ec || !run({"tar", "-xf", archive.string(), "-C", (tool.bucket() / folder).string()})) return {{-1, -1}, ""};
    const double extracted = seconds_since(start);
    bool stored = false;
    for (int i = 0; i < 12000 && !stored; ++i) {
        stored = keys_on_peer(stack, prefix) == expected;
        if (!stored) std::this_thread::sleep_for(50ms);
    }
    const double t = seconds_since(start);
    if (!stored) return {{extracted, -1}, ""};
    return {{extracted, untar_stored_right(stack, source, files, prefix) ? t : kBad}, ""};
}

// The same files put by one curl, one after another on one connection.
Figure untar_by_curl(const Stack& stack, const fs::path& source, const std::vector<std::string>& files,
                     const std::string& folder) {
    const fs::path config = stack.home / "untar-put.curl";
    {
        std::ofstream out(config);
        for (const std::string& file : files) {
            out << "upload-file = \"" << (source / file).string() << "\"\nurl = \"" << stack.url(folder + "/" + file)
                << "\"\n";
        }
    }
    written_prefixes.push_back(folder + "/");
    const double t = timed({"curl", "-s", "-f", "-K", config.string()});
    if (t < 0) return {{-1, -1}, ""};
    return {{t, untar_stored_right(stack, source, files, folder + "/") ? t : kBad}, ""};
}

// ---------------------------------------------------------------- the table

struct Row {
    std::string title;
    std::vector<std::string> columns; // one figure per column ("first / second")
    // Through a tool (started fresh by the caller); through curl.
    std::function<Figure(Tool&, int round)> through;
    std::function<Figure(int round)> wire;
    bool writes = false;
};

std::string shown(const std::vector<double>& values) {
    std::vector<double> taken;
    bool bad = false;
    int over = 0;
    for (double v : values) {
        if (v == kBad) bad = true;
        if (v == kOver) ++over;
        if (v >= 0) taken.push_back(v);
    }
    if (bad) return "BAD";
    char limit[64];
    std::snprintf(limit, sizeof limit, "> %.0f s", list_limit);
    if (taken.empty()) return over > 0 ? limit : "-";
    if (over > 0) return shown(taken) + " (" + std::to_string(over) + " round(s) " + limit + ")";
    const auto [low, high] = std::minmax_element(taken.begin(), taken.end());
    char text[64];
    if (taken.size() > 1 && *high - *low > 0.0005)
        std::snprintf(text, sizeof text, "%.3f (%.3f–%.3f)", median_of(taken), *low, *high);
    else
        std::snprintf(text, sizeof text, "%.3f", median_of(taken));
    return text;
}

bool in_list(const std::string& list, const std::string& name) {
    return list == "all" || ("," + list + ",").find("," + name + ",") != std::string::npos;
}

std::map<std::string, std::string> arguments(int argc, char** argv) {
    std::map<std::string, std::string> out{{"size", "1024"},     {"rounds", "3"},   {"small", "1000"},
                                           {"listings", "10000"}, {"tools", "all"}, {"rows", "all"},
                                           {"peer", "fast"}, {"warm", "1"}, {"list_limit", "300"}};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t eq = a.find('=');
        if (eq != std::string::npos) out[a.substr(0, eq)] = a.substr(eq + 1);
    }
    return out;
}

int bench(const std::map<std::string, std::string>& args) {
    if (!fs::exists("/dev/fuse")) {
        std::puts("skipped: /dev/fuse is missing");
        return 0;
    }
    const long mib = std::atol(args.at("size").c_str());
    const int rounds = std::max(1, std::atoi(args.at("rounds").c_str()));
    const int small = std::atoi(args.at("small").c_str());
    std::vector<int> listings;
    {
        std::stringstream in(args.at("listings"));
        std::string item;
        while (std::getline(in, item, ',')) {
            if (std::atoi(item.c_str()) > 0) listings.push_back(std::atoi(item.c_str()));
        }
    }
    const std::string& rows_wanted = args.at("rows");
    list_limit = std::max(1.0, std::atof(args.at("list_limit").c_str()));
    Setup setup;
    setup.size = static_cast<size_t>(mib) << 20;
    setup.small = small;
    setup.warm = args.at("warm") != "0";
    if (args.count("profile") != 0) {
        setup.profile = fs::absolute(args.at("profile"));
        fs::create_directories(setup.profile);
    }

    if (args.at("peer") != "fast" && args.at("peer") != "moto") {
        std::puts("peer= takes fast or moto");
        return 2;
    }
    const bool fast_peer = args.at("peer") == "fast";
    std::printf("peer: %s\n", fast_peer ? "orbisk-demo-peer (every request)"
                                        : "nginx (objects' bytes) in front of moto (listings, writes)");
    Stack stack("bench_side");
    setup.stack = &stack;
    // The first listing folder is the stack's own "many/"; the others are seeded here.
    if (!stack.prepare(setup.size, listings.empty() ? 0 : listings.front(), small,
                       fast_peer ? Peer::fast : Peer::nginx_moto))
        return 1;
    setenv("ORBISK_APPLICATION_PATH", "/bin/true", 1); // no application runs here
    for (size_t i = 1; i < listings.size(); ++i) {
        std::printf("seeding a folder of %d objects ...\n", listings[i]);
        std::fflush(stdout);
        if (!stack.seed_empty("many" + std::to_string(listings[i]) + "/", listings[i]))
            return Stack::fail("seeding a listing folder failed"), 1;
    }
    const auto folder_of = [&](size_t i) { return i == 0 ? std::string("many") : "many" + std::to_string(listings[i]); };
    setup.big_sum = sha256_of(stack.big_source());
    if (!copies_for_readers(stack, kMostReaders, setup.readers)) return 1;
    if (in_list(rows_wanted, "write")) {
        // Fresh pseudo-random bytes of their own, so that no write is a copy of an object.
        setup.write_source = stack.home / "write.bin";
        {
            std::ofstream out(setup.write_source, std::ios::binary);
            std::string chunk(8 << 20, '\0');
            uint32_t x = 987654321;
            for (size_t at = 0; at < setup.size; at += chunk.size()) {
                for (auto& c : chunk) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
                out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), setup.size - at)));
            }
        }
        setup.small_write_source = stack.home / "write-small.bin";
        fs::copy_file(setup.write_source, setup.small_write_source, fs::copy_options::overwrite_existing);
        fs::resize_file(setup.small_write_source, std::min(kSmallWrite, setup.size));
        setup.write_sum = sha256_of(setup.write_source);
        setup.small_write_sum = sha256_of(setup.small_write_source);
    }
    if (in_list(rows_wanted, "untar")) {
        setup.untar_source = stack.home / "untar-source";
        setup.untar_archive = stack.home / "untar.tar";
        setup.untar_files = make_untar_source(setup.untar_source, setup.untar_archive);
        if (setup.untar_files.empty()) return Stack::fail("the untar row's archive could not be made"), 1;
    }

    // The tools, in the table's order.
    const std::map<std::string, std::string> short_names{
        {"mount", "mount"}, {"FP host", "fp"}, {"rclone off", "rclone-off"}, {"rclone full", "rclone-full"},
        {"s3fs", "s3fs"}};
    std::vector<std::unique_ptr<Tool>> tools;
    for (const char* name : {"mount", "fp", "rclone-off", "rclone-full", "s3fs"})
        tools.push_back(make_tool(name, stack, setup.size));
    for (auto& tool : tools) {
        if (tool->missing.empty() && !in_list(args.at("tools"), short_names.at(tool->name)))
            tool->missing = "left out";
    }
    const bool with_curl = in_list(args.at("tools"), "curl");

    const std::string big_url = stack.url("big.bin");
    std::vector<Row> rows;
    if (in_list(rows_wanted, "ttfb")) {
        rows.push_back({"time to first byte of " + std::to_string(mib) + " MiB (`head -c 1`)", {""},
                        [](Tool& t, int) { return Figure{{first_byte(t.bucket() / "big.bin")}, ""}; },
                        [&](int) { return Figure{{timed({"curl", "-s", "-f", "-r", "0-0", "-o", "/dev/null", big_url})}, ""}; }});
    }
    if (in_list(rows_wanted, "cat")) {
        rows.push_back({"first `cat` of " + std::to_string(mib) + " MiB", {""},
                        [&](Tool& t, int round) {
                            // The first round's `cat` is profiled with profile=DIR.
                            return Figure{{profiled(t, round == 0 ? setup.profile : fs::path(), "cat",
                                                    [&] { return cat(t.bucket() / "big.bin", setup); })},
                                          ""};
                        },
                        [&](int) {
                            warm_memory(setup, 2 * setup.size);
                            return Figure{{timed({"curl", "-s", "-f", "-o", "/dev/null", big_url})}, ""};
                        }});
    }
    if (in_list(rows_wanted, "cat")) {
        // What a client that keeps every byte in a cache file can reach at
        // best here: curl writing the object into a new file.
        rows.push_back({"reference: curl of " + std::to_string(mib) + " MiB into a new file", {""}, nullptr,
                        [&](int round) {
                            const fs::path to = stack.home / ("curl-" + std::to_string(round) + ".bin");
                            warm_memory(setup, 2 * setup.size);
                            const double t = timed({"curl", "-s", "-f", "-o", to.string(), big_url});
                            const std::string sum = sha256_of(to);
                            std::error_code ec;
                            fs::remove(to, ec);
                            return Figure{{sum == setup.big_sum ? t : kBad}, ""};
                        }});
        // What a client that keeps every byte in a cache file pays for that
        // file alone: as many bytes written into a new local file.
        rows.push_back({"reference: " + std::to_string(mib) + " MiB written into a new local file (512 KiB writes)",
                        {""}, nullptr, [&](int) { return Figure{{new_file_write(stack, setup)}, ""}; }});
        // What any FUSE file system can reach here: the same bytes, already
        // local, read through a fresh bare FUSE mount that answers by splice.
        rows.push_back({"reference: `cat` of a local copy through a bare FUSE file system", {""}, nullptr,
                        [&](int) { return Figure{{bare_fuse_cat(stack, setup, false)}, ""}; }});
        // The same with the read-ahead our mounts ask for (as root only).
        rows.push_back({"reference: the same with our mounts' read-ahead", {""}, nullptr,
                        [&](int) { return Figure{{bare_fuse_cat(stack, setup, true)}, ""}; }});
    }
    if (in_list(rows_wanted, "ls")) {
        for (size_t i = 0; i < listings.size(); ++i) {
            const int entries = listings[i];
            const std::string folder = folder_of(i);
            rows.push_back({"`ls -l` of " + std::to_string(entries) + ", first / second (peak memory)", {"", ""},
                            [=, &setup](Tool& t, int) {
                                Figure f;
                                const auto before = peaks_of(t);
                                f.seconds.push_back(profiled(t, setup.profile, std::to_string(entries),
                                                             [&] { return list(t, t.bucket() / folder, entries); }));
                                // A first listing past the time limit is not followed by a second.
                                f.seconds.push_back(f.seconds[0] == kOver ? -1 : list(t, t.bucket() / folder, entries));
                                f.memory = memory_of(t, before, entries);
                                return f;
                            },
                            [=, &stack](int) { return Figure{{curl_listing(stack, folder + "/", entries), -1}, ""}; }});
            rows.push_back({"reference: the " + std::to_string(entries) +
                                " entries' raw pages on one connection (one curl, start-after)",
                            {""}, nullptr,
                            [=, &stack](int) {
                                return Figure{{curl_pages_one_connection(stack, folder + "/", entries)}, ""};
                            }});
        }
    }
    if (in_list(rows_wanted, "idle")) {
        rows.push_back({"left alone for 10 s after a listing: CPU seconds (memory, wake-ups a second)", {""},
                        [](Tool& t, int) { return idle_cost(t, 10); },
                        [](int) { return Figure{{-1}, ""}; }});
    }
    if (in_list(rows_wanted, "small") && small > 0) {
        const fs::path list_file = stack.small_files_curl_config(small);
        rows.push_back({std::to_string(small) + " files of 4 KiB, one after another", {""},
                        [=](Tool& t, int round) {
                            return Figure{{profiled(t, round == 0 ? setup.profile : fs::path(), "small",
                                                    [&] { return small_files(t.bucket() / "small", small); })},
                                          ""};
                        },
                        [=](int) { return Figure{{timed({"curl", "-s", "-f", "-K", list_file.string()})}, ""}; }});
    }
    if (in_list(rows_wanted, "fio") && setup.size >= kFioJobBytes) {
        bool ok = false;
        output_of({"fio", "--version"}, &ok);
        if (ok) {
            rows.push_back({"fio, 4 jobs × 256 MiB sequential read", {""},
                            [&](Tool& t, int) { return Figure{{fio(t, setup)}, ""}; },
                            [&](int) {
                                std::vector<std::vector<std::string>> gets;
                                for (int i = 0; i < kFioJobs; ++i)
                                    gets.push_back({"curl", "-s", "-f", "-r", "0-" + std::to_string(kFioJobBytes - 1),
                                                    "-o", "/dev/null", stack.url(setup.readers[static_cast<size_t>(i)])});
                                return Figure{{run_at_once(gets)}, ""};
                            }});
        } else {
            std::puts("fio row: n/a (fio is not installed; bench/install-deps)");
        }
    }
    if (in_list(rows_wanted, "readers")) {
        rows.push_back({"4 / 8 readers of different " + std::to_string(mib) + " MiB objects", {"", ""},
                        [&](Tool& t, int round) {
                            Figure f;
                            f.seconds.push_back(readers_at_once(t, setup, 4));
                            // The 8 readers on a fresh start of their own; the
                            // first round's are profiled with profile=DIR.
                            t.stop();
                            const fs::path profile = round == 0 ? setup.profile : fs::path();
                            auto eight = [&] { return readers_at_once(t, setup, kMostReaders); };
                            f.seconds.push_back(t.start() ? profiled(t, profile, "readers", eight) : -1);
                            return f;
                        },
                        [&](int) {
                            Figure f;
                            for (int n : {4, kMostReaders}) {
                                std::vector<std::vector<std::string>> gets;
                                for (int i = 0; i < n; ++i)
                                    gets.push_back({"curl", "-s", "-f", "-o", "/dev/null",
                                                    stack.url(setup.readers[static_cast<size_t>(i)])});
                                f.seconds.push_back(run_at_once(gets));
                            }
                            return f;
                        }});
    }
    if (in_list(rows_wanted, "write")) {
        const std::string small_mib = std::to_string(std::min(kSmallWrite, setup.size) >> 20);
        rows.push_back({"`cp` " + small_mib + " MiB until on the store, mount just started / settled", {"", ""},
                        [&](Tool& t, int round) {
                            Figure f;
                            const std::string tag = "-" + std::to_string(round) + ".bin";
                            const std::string base = "w-" + short_names.at(t.name);
                            const auto started = Clock::now();
                            f.seconds.push_back(write_until_stored(t, setup, setup.small_write_source,
                                                                   setup.small_write_sum, base + "-started" + tag));
                            // Settled: 10 s after the start, past every start-up wait.
                            const double left = 10 - seconds_since(started);
                            if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
                            f.seconds.push_back(write_until_stored(t, setup, setup.small_write_source,
                                                                   setup.small_write_sum, base + "-settled" + tag));
                            return f;
                        },
                        [&](int round) {
                            written.push_back("w-curl-small-" + std::to_string(round) + ".bin");
                            const double t = timed({"curl", "-s", "-f", "-T", setup.small_write_source.string(),
                                                    stack.url(written.back())});
                            return Figure{{t, t}, ""};
                        },
                        true});
        rows.push_back({"`cp` " + small_mib + " MiB, then `sync FILE`: until sync returned / on the store", {"", ""},
                        [&](Tool& t, int round) {
                            double synced = -1;
                            const double stored =
                                write_until_stored(t, setup, setup.small_write_source, setup.small_write_sum,
                                                   "w-" + short_names.at(t.name) + "-synced-" + std::to_string(round) +
                                                       ".bin",
                                                   &synced);
                            return Figure{{stored < 0 && stored != kBad ? -1 : synced, stored}, ""};
                        },
                        [&](int round) {
                            written.push_back("w-curl-synced-" + std::to_string(round) + ".bin");
                            const double t = timed({"curl", "-s", "-f", "-T", setup.small_write_source.string(),
                                                    stack.url(written.back())});
                            return Figure{{t, t}, ""};
                        },
                        true});
        rows.push_back({"`cp` " + std::to_string(mib) + " MiB until on the store", {""},
                        [&](Tool& t, int round) {
                            return Figure{{write_until_stored(t, setup, setup.write_source, setup.write_sum,
                                                              "w-" + short_names.at(t.name) + "-large-" +
                                                                  std::to_string(round) + ".bin")},
                                          ""};
                        },
                        [&](int round) {
                            written.push_back("w-curl-large-" + std::to_string(round) + ".bin");
                            return Figure{{timed({"curl", "-s", "-f", "-T", setup.write_source.string(),
                                                  stack.url(written.back())})},
                                          ""};
                        },
                        true});
    }

    if (in_list(rows_wanted, "untar")) {
        rows.push_back({"`tar -xf` of " + std::to_string(kUntarFiles) +
                            " files (1–96 KiB, 3 folders): until tar returned / on the store",
                        {"", ""},
                        [&](Tool& t, int round) {
                            Figure f;
                            // The first round's untar is profiled with profile=DIR.
                            profiled(t, round == 0 ? setup.profile : fs::path(), "untar", [&] {
                                f = untar_into(t, stack, setup.untar_source, setup.untar_archive, setup.untar_files,
                                               "untar-" + short_names.at(t.name) + "-" + std::to_string(round));
                                return 0.0;
                            });
                            return f;
                        },
                        [&](int round) {
                            return untar_by_curl(stack, setup.untar_source, setup.untar_files,
                                                 "untar-curl-" + std::to_string(round));
                        },
                        true});
    }

    // figures[row][tool name][column] -> one value per round; memory per tool.
    std::vector<std::map<std::string, std::vector<std::vector<double>>>> figures(rows.size());
    std::vector<std::map<std::string, std::string>> memory(rows.size());
    // cpu[row][tool name][process] -> CPU seconds per round of the row's
    // figures (from just after the tool's start; a process started within
    // the row, as the 8 readers' fresh mount, from its own start).
    std::vector<std::map<std::string, std::map<std::string, std::vector<double>>>> cpu(rows.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t r = 0; r < rows.size(); ++r) {
            Row& row = rows[r];
            // The tools take turns; who goes first turns with the round.
            for (size_t k = 0; k <= tools.size(); ++k) {
                const size_t at = (k + static_cast<size_t>(round)) % (tools.size() + 1);
                if (at == tools.size()) {
                    if (!with_curl) continue;
                    const Figure f = row.wire(round);
                    auto& cells = figures[r]["curl"];
                    cells.resize(row.columns.size());
                    for (size_t c = 0; c < row.columns.size() && c < f.seconds.size(); ++c)
                        cells[c].push_back(f.seconds[c]);
                    remove_written(stack);
                    continue;
                }
                Tool& tool = *tools[at];
                if (!tool.missing.empty() || !row.through) continue;
                Figure f;
                if (tool.start()) {
                    std::map<pid_t, double> before;
                    for (const auto& [what, pid] : tool.processes()) before[pid] = pid > 0 ? cpu_seconds(pid) : -1;
                    f = row.through(tool, round);
                    for (const auto& [what, pid] : tool.processes()) {
                        const double now = pid > 0 ? cpu_seconds(pid) : -1;
                        if (now < 0) continue;
                        const auto earlier = before.find(pid);
                        cpu[r][tool.name][what].push_back(now - (earlier != before.end() ? earlier->second : 0));
                    }
                } else {
                    std::fprintf(stderr, "%s did not come up for \"%s\" (see its log in %s)\n", tool.name.c_str(),
                                 row.title.c_str(), stack.home.c_str());
                }
                tool.stop();
                remove_written(stack);
                auto& cells = figures[r][tool.name];
                cells.resize(row.columns.size());
                for (size_t c = 0; c < row.columns.size(); ++c)
                    cells[c].push_back(c < f.seconds.size() ? f.seconds[c] : -1);
                if (!f.memory.empty()) memory[r][tool.name] = f.memory;
            }
            // The round's figures (first column) as they come: runs differ, and
            // a median hides which rounds were slow.
            std::string taken;
            for (const auto& [name, cells] : figures[r]) {
                if (cells.empty() || cells[0].size() != static_cast<size_t>(round + 1)) continue;
                char text[96];
                std::snprintf(text, sizeof text, "%s%s %.3f", taken.empty() ? "" : ", ", name.c_str(), cells[0].back());
                taken += text;
            }
            std::printf("round %d: %s done (%s)%s%s\n", round + 1, row.title.c_str(), load().c_str(),
                        taken.empty() ? "" : ": ", taken.c_str());
            std::fflush(stdout);
        }
    }

    // The table: medians in seconds, the ranges over the rounds in brackets.
    std::printf("\nMedians in seconds over %d round(s) (range in brackets), %ld MiB objects, %s at the end\n\n",
                rounds, mib, load().c_str());
    std::printf("| test |");
    for (const auto& tool : tools) std::printf(" %s |", tool->name.c_str());
    std::printf(" curl | best peer / mount | best peer / FP host | curl / mount | curl / FP host |\n|---|");
    for (size_t i = 0; i <= tools.size(); ++i) std::printf("---|");
    std::printf("---|---|---|---|\n");
    for (size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        std::printf("| %s |", row.title.c_str());
        const auto cell = [&](const std::string& name, size_t c) -> std::vector<double> {
            auto found = figures[r].find(name);
            if (found == figures[r].end() || c >= found->second.size()) return {};
            return found->second[c];
        };
        const auto column_text = [&](const std::string& name) {
            std::string text;
            for (size_t c = 0; c < row.columns.size(); ++c) text += (c ? " / " : "") + shown(cell(name, c));
            return text;
        };
        for (const auto& tool : tools) {
            if (!tool->missing.empty()) {
                std::printf(" n/a (%s) |", tool->missing.c_str());
                continue;
            }
            std::string text = column_text(tool->name);
            if (memory[r].count(tool->name)) text += " (" + memory[r][tool->name] + ")";
            std::string used;
            for (const auto& [what, values] : cpu[r][tool->name]) {
                char value[64];
                std::snprintf(value, sizeof value, "%s%s %.2f s", used.empty() ? "" : ", ", what.c_str(),
                              median_of(values));
                used += value;
            }
            if (!used.empty()) text += " [cpu " + used + "]";
            std::printf(" %s |", text.c_str());
        }
        std::printf(" %s |", with_curl ? column_text("curl").c_str() : "n/a (left out)");
        // Ratios per column: the best of rclone and s3fs over ours, curl over ours.
        const auto ratios = [&](const std::string& ours, const std::vector<std::string>& reference) {
            std::string text;
            for (size_t c = 0; c < row.columns.size(); ++c) {
                double best = -1;
                bool at_least = false; // the best is a listing stopped at the limit
                for (const auto& name : reference) {
                    const std::vector<double> values = cell(name, c);
                    double m = median_of(values);
                    const bool stopped = m < 0 && std::count(values.begin(), values.end(), kOver) > 0;
                    if (stopped) m = list_limit;
                    if (m > 0 && (best < 0 || m < best)) {
                        best = m;
                        at_least = stopped;
                    }
                }
                const double mine = median_of(cell(ours, c));
                char value[32];
                if (best > 0 && mine > 0)
                    std::snprintf(value, sizeof value, "%s%.2f", at_least ? "> " : "", best / mine);
                else
                    std::snprintf(value, sizeof value, "-");
                text += (c ? " / " : "") + std::string(value);
            }
            return text;
        };
        const std::vector<std::string> peers{"rclone off", "rclone full", "s3fs"};
        std::printf(" %s | %s | %s | %s |\n", ratios("mount", peers).c_str(), ratios("FP host", peers).c_str(),
                    ratios("mount", {"curl"}).c_str(), ratios("FP host", {"curl"}).c_str());
    }
    for (const auto& [name, waits] : write_waits) {
        const auto [low, high] = std::minmax_element(waits.begin(), waits.end());
        std::printf("\n%s: the write-back queue waited %.3f s (median of %zu writes, %.3f–%.3f) from the close of a "
                    "written file to its hand-out for upload (its start pause and the settle after the last change); "
                    "take it from the write rows to compare the transfers.",
                    name.c_str(), median_of(waits), waits.size(), *low, *high);
    }
    for (const auto& [name, kinds] : writes_without_waits) {
        std::printf("\n%s: until on the store with that wait taken out:", name.c_str());
        for (const char* kind : {"just started", "settled", "large"}) {
            const auto found = kinds.find(kind);
            if (found == kinds.end()) continue;
            const auto [low, high] = std::minmax_element(found->second.begin(), found->second.end());
            std::printf(" %s %.3f (%.3f–%.3f);", kind, median_of(found->second), *low, *high);
        }
    }
    for (const auto& [name, rounds_of] : reader_times) {
        std::printf("\n%s: each of the %d readers at once, in seconds, by round:", name.c_str(), kMostReaders);
        for (const auto& each : rounds_of) {
            std::printf(" [");
            for (size_t i = 0; i < each.size(); ++i) std::printf("%s%.3f", i ? " " : "", each[i]);
            std::printf("]");
        }
    }
    for (const auto& [name, counts] : stored_at_sync) {
        std::printf("\n%s: the store listed the object when `sync FILE` returned in %d of %d writes.", name.c_str(),
                    counts.first, counts.second);
    }
    for (const auto& [name, closes] : large_closes) {
        const auto [low, high] = std::minmax_element(closes.begin(), closes.end());
        std::printf("\n%s: the `cp` of the large object returned after %.3f s (median, %.3f–%.3f).", name.c_str(),
                    median_of(closes), *low, *high);
    }
    std::printf("\n");

    if (in_list(rows_wanted, "idle10")) {
        // Once, after the rounds: ten drives of each tool at once.
        stack.write_drives(kTenDrives);
        std::vector<std::string> names;
        std::vector<TenIdle> figures;
        for (const auto& tool : tools) {
            names.push_back(tool->name);
            TenIdle f;
            if (!tool->missing.empty()) {
                f.failed = "n/a (" + tool->missing + ")";
            } else {
                std::vector<std::unique_ptr<Tool>> drives;
                for (int i = 0; i < kTenDrives; ++i)
                    drives.push_back(make_tool(short_names.at(tool->name), stack, setup.size, i));
                f = ten_drives_idle(drives);
                for (auto& drive : drives) drive->stop();
            }
            figures.push_back(f);
            std::printf("%d drives at once: %s done (%s)\n", kTenDrives, tool->name.c_str(), load().c_str());
            std::fflush(stdout);
        }
        stack.write_drives(0);
        print_ten_drives(names, figures);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    reexec_in_keyring_session(argc, argv);
    return bench(arguments(argc, argv));
}
