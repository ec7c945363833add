// Benchmark of the HTTP transport against the curl program, both talking to
// the same nginx on loopback (started here on a free port with its own
// configuration in a temporary folder, never as a system service):
//   download of a 1 GiB object through open/download in 640,000-byte reads
//   against `curl -o /dev/null`, and upload of 1 GiB through an upload handle
//   against `curl -T`. Prints throughputs and ratios (target: at least 0.9).
// Usage: bench_http [size in MiB, default 1024] [rounds, default 3]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "connections/cache_fd.h"
#include "connections/http_connection.h"
#include "core/logging.h"

namespace {

using namespace bench_process;

// Gives the benchmark a concrete HTTPConnection that talks to one fixed base URL. Only open does
// real work; the other overrides return default results, which is enough because main sends its
// uploads straight through _perform.
class BenchConnection : public HTTPConnection {
public:
    explicit BenchConnection(std::string base) : base(std::move(base)) { auth_kind = 14; }
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string, long long offset) override {
        {
            // The lock covers only the lookup and is released before _perform, so the mutex is not
            // held during network traffic. A handle already stored for the path is returned
            // whatever offset is asked for.
            std::lock_guard<std::mutex> lock(download_handles_mutex);
            auto found = download_handles.find(path);
            if (found != download_handles.end()) return found->second;
        }
        HTTPConnectionRequest request(base + path);
        // The handle is built on the request's own curl object and attached to the request before
        // _perform runs. Storing it under the path afterwards lets later calls for the same path
        // reuse it instead of sending a new request.
        auto handle = std::make_shared<HTTPDownloadHandle>(offset, request.curl);
        handle->error = 0;
        request.download = handle;
        _perform(request, 1, 0);
        std::lock_guard<std::mutex> lock(download_handles_mutex);
        download_handles[path] = handle;
        return handle;
    }
    ConnectionResult listdir(std::string, std::string, std::vector<RepoObject>&) override { return {}; }
    ConnectionResult mkdir(std::string, std::string, int) override { return {}; }
    ConnectionResult upload(std::string, std::string, std::string, const std::shared_ptr<CacheFD>, bool*) override {
        return {};
    }
    ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
        return {};
    }
    ConnectionResult unlink(std::string, std::string, bool) override { return {}; }
    std::string base;
};

} // namespace

int main(int argc, char** argv) {
    const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // The product is computed in long long, so sizes of 2 GiB and more do not overflow. The
    // default 1024 gives 1,073,741,824 bytes.
    const long long size = mib * 1'048'576;
    kvlog::configure_logging();
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false"); // keep the figures readable

    // In memory when possible, so the peer's writes of uploads cost no disk.
    char folder_template[] = "/dev/shm/bench-http-XXXXXX";
    char fallback_template[] = "/tmp/bench-http-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so both templates must be writable
    // arrays rather than string literals.
    if (::mkdtemp(folder_template) == nullptr) {
        if (::mkdtemp(fallback_template) == nullptr) return 1;
        // The fallback array is shorter than the first one and is copied with its terminating
        // null, so it fits and the leftover tail is ignored.
        std::copy(std::begin(fallback_template), std::end(fallback_template), folder_template);
    }
    const std::string folder = folder_template;
    // Declared before nginx and therefore destroyed after it: the folder is removed only once the
    // server object is gone, on every later return from main.
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{folder};

    Nginx nginx(folder);
    // Exit status 2 tells a server that did not start from the other failures, which return 1.
    if (!nginx.running()) {
        std::fprintf(stderr, "bench_http: nginx could not be started (install it with scripts/install-deps)\n");
        return 2;
    }
    // The object: a sparse file, so the peer serves it from memory.
    const std::string object = folder + "/www/object.bin";
    {
        const int fd = ::open(object.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, size) != 0) return 1;
        ::close(fd);
    }
    const double gib = static_cast<double>(size) / (1024.0 * 1024.0 * 1024.0);
    const std::string url = nginx.url("/object.bin");
    BenchConnection connection(nginx.url(""));

    // Download.
    double best_ours = 1e30;
    double best_curl = 1e30;
    std::vector<char> buffer(640'000);
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        long long offset = 0;
        bool ok = true;
        while (offset < size) {
            // The last read is cut to what is left. For 1 GiB that means 1,677 full reads and a
            // final one of 461,824 bytes.
            const off_t piece = static_cast<off_t>(std::min<long long>(640'000, size - offset));
            int got = 0;
            ConnectionResult r = connection.download("/object.bin", "", buffer.data(), offset, piece, size, &got);
            // Since a piece never reaches past the end of the object, a short count is treated as
            // a failure even when the call reports success.
            if (!r.success() || got != piece) {
                ok = false;
                break;
            }
            offset += got;
        }
        const double ours = seconds_since(start);
        if (!ok) {
            std::fprintf(stderr, "bench_http: download failed at %lld\n", offset);
            return 1;
        }
        // A negative time means the curl run gave no usable figure, so the benchmark stops rather
        // than let it win the minimum below.
        const double reference = timed({"curl", "-s", "-o", "/dev/null", url});
        if (reference < 0) return 1;
        best_ours = std::min(best_ours, ours);
        best_curl = std::min(best_curl, reference);
        std::printf("download round %d: transport %.2f GiB/s, curl %.2f GiB/s\n", round + 1, gib / ours,
                    gib / reference);
    }
    // The ratio divides curl's best time by the transport's: 0.9 s against 1.0 s prints 0.90, and
    // a value above 1 means the transport was faster. The two best times may come from different
    // rounds.
    std::printf("download %.2f GiB: transport %.3f s (%.2f GiB/s), curl -o /dev/null %.3f s (%.2f GiB/s), ratio %.2f\n",
                gib, best_ours, gib / best_ours, best_curl, gib / best_curl, best_curl / best_ours);

    // Upload.
    double best_up = 1e30;
    double best_curl_up = 1e30;
    const int source_fd = ::open(object.c_str(), O_RDONLY);
    for (int round = 0; round < rounds; ++round) {
        auto file = std::make_shared<CacheFD>();
        file->set_fd(static_cast<unsigned long long>(source_fd));
        file->set_cache_file(object);
        file->set_size(static_cast<size_t>(size));
        bool cancel = false;
        // The handle takes the address of cancel and the request takes the address of the handle,
        // so both locals must stay alive until _perform returns.
        HTTPUploadHandle handle("/upload/ours.bin", &cancel);
        handle.cache_fd = file;
        HTTPConnectionRequest request(nginx.url("/upload/ours.bin"));
        request.method = "PUT";
        request.content_type = "application/octet-stream";
        request.content_length = size;
        request.upload = &handle;
        const auto start = Clock::now();
        const HTTPConnectionResponse response = connection._perform(request, 1, 0);
        const double ours = seconds_since(start);
        if (!response.success) {
            std::fprintf(stderr, "bench_http: upload failed with status %d\n", response.status);
            return 1;
        }
        // Each uploaded copy is deleted before the next transfer, so the folder, which may be in
        // memory, holds at most one beside the source object, and every upload creates a new file.
        std::filesystem::remove(folder + "/www/upload/ours.bin");
        const double reference = timed({"curl", "-s", "-o", "/dev/null", "-T", object, nginx.url("/upload/curl.bin")});
        if (reference < 0) return 1;
        std::filesystem::remove(folder + "/www/upload/curl.bin");
        best_up = std::min(best_up, ours);
        best_curl_up = std::min(best_curl_up, reference);
        std::printf("upload round %d: transport %.2f GiB/s, curl %.2f GiB/s\n", round + 1, gib / ours, gib / reference);
    }
    ::close(source_fd);
    std::printf("upload %.2f GiB: transport %.3f s (%.2f GiB/s), curl -T %.3f s (%.2f GiB/s), ratio %.2f\n", gib,
                best_up, gib / best_up, best_curl_up, gib / best_curl_up, best_curl_up / best_up);
    return 0;
}
