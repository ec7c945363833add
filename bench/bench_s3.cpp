// Benchmark of the S3 backend against boto3, both talking to the same
// moto_server on loopback (the test peer, started here and stopped at the end):
//   listing a folder of 10,000 objects through listdir against boto3 paging
//   the same folder with ListObjects (target: time ratio at most 1.2), and
//   uploading and downloading one object through the backend against boto3's
//   managed transfers of the same file (target: at least 0.9 of boto3's
//   throughput). Rounds alternate between the sides; the best round of
//   each side is compared, and every round is printed with the load average.
//   Three references go with the upload: boto3 shaped like the backend
//   (250,000,000-byte parts, one after another), as it comes and without
//   checksums (boto3 announces CRC32 when it initiates, which changes the
//   peer's work on completion), and the backend's upload to an in-process
//   peer that discards the body, which is the client's own cost.
// Usage: bench_s3 [size in MiB, default 256] [rounds, default 3] [objects, default 10000]
//                 [sections: "all" (default), "list", "client", "upload" or "download"]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "connections/cache_fd.h"
#include "connections/s3_connection.h"
#include "core/logging.h"
#include "platform/keychain/keychain.h"

namespace {

using namespace bench_process;

// The kBoto3 script repeats both credentials as literals, so a change here must be made there as
// well. The bucket name is passed to the script as an argument.
constexpr const char* kAccessKey = "AKIDBENCH";
constexpr const char* kSecret = "benchsecretkey";
constexpr const char* kBucket = "bench";

// The boto3 side, run as `python3 -c <this> <mode> <endpoint> ...`. Each mode
// prints the seconds of its timed operation on standard output; client set-up
// and one warm-up call are outside the timing.
constexpr const char* kBoto3 = R"PY(
import sys, time, concurrent.futures
import boto3
from boto3.s3.transfer import TransferConfig
mode, endpoint = sys.argv[1], sys.argv[2]
s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                  aws_access_key_id="AKIDBENCH", aws_secret_access_key="benchsecretkey")
if mode == "seed":
    bucket, prefix, count = sys.argv[3], sys.argv[4], int(sys.argv[5])
    def put(i):
        s3.put_object(Bucket=bucket, Key="%sobject-%05d" % (prefix, i), Body=b"")
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(put, range(count)))
    print(0)
elif mode == "list":
    bucket, prefix = sys.argv[3], sys.argv[4]
    def listing():
        keys = []
        for page in s3.get_paginator("list_objects").paginate(Bucket=bucket, Prefix=prefix, Delimiter="/"):
            keys.extend(c["Key"] for c in page.get("Contents", []))
            keys.extend(p["Prefix"] for p in page.get("CommonPrefixes", []))
        return keys
    listing()
    start = time.perf_counter()
    keys = listing()
    took = time.perf_counter() - start
    sys.stderr.write("boto3 listed %d entries\n" % len(keys))
    print(took)
elif mode == "upload":
    bucket, key, path, shape = sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
    if shape == "same-shape-plain":
        # No checksum announced or sent, like the backend's requests.
        from botocore.config import Config
        s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                          aws_access_key_id="AKIDBENCH", aws_secret_access_key="benchsecretkey",
                          config=Config(request_checksum_calculation="when_required"))
    if shape.startswith("same-shape"):
        config = TransferConfig(multipart_threshold=250000000, multipart_chunksize=250000000,
                                max_concurrency=1, use_threads=False)
    else:
        config = TransferConfig()
    s3.head_bucket(Bucket=bucket)
    start = time.perf_counter()
    s3.upload_file(path, bucket, key, Config=config)
    print(time.perf_counter() - start)
elif mode == "download":
    bucket, key = sys.argv[3], sys.argv[4]
    class Sink:
        def __init__(self): self.n = 0
        def write(self, data): self.n += len(data)
    s3.head_object(Bucket=bucket, Key=key)
    sink = Sink()
    start = time.perf_counter()
    s3.download_fileobj(bucket, key, sink, Config=TransferConfig())
    took = time.perf_counter() - start
    sys.stderr.write("boto3 downloaded %d bytes\n" % sink.n)
    print(took)
)PY";

// Seconds printed by one boto3 run, or a negative value when it failed.
double boto3(const std::vector<std::string>& args) {
    // With -c, Python sets sys.argv[0] to "-c", so the first element of args arrives as
    // sys.argv[1], the mode, and the second as the endpoint.
    std::vector<std::string> argv = {"python3", "-c", kBoto3};
    argv.insert(argv.end(), args.begin(), args.end());
    bool ok = false;
    const std::string out = output_of(argv, &ok);
    if (!ok) return -1;
    // The script prints nothing but the seconds on standard output and sends its entry and byte
    // counts to standard error, so the output can be parsed as one number. The seed mode prints 0,
    // which is why callers test for a negative value and not for zero.
    return std::strtod(out.c_str(), nullptr);
}

// An S3-shaped peer that costs next to nothing: it answers the initiation,
// every part and the commit of a multipart upload (and any other request
// with an empty 200) and discards every body, so an upload against it
// measures the client's own cost, without the work of a real peer.
class DiscardPeer {
public:
    DiscardPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which lets the kernel pick a free one;
        // getsockname reads the choice back for endpoint().
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread starts last, once the socket is listening and the port is known. Connections
        // made before its first accept wait in the backlog.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~DiscardPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // Shutting the listener down makes the blocked accept fail, which ends the loop. After
        // this join no more connections can be added, so the steps below see the complete lists.
        acceptor_.join();
        {
            // Pooled client handles keep their connections open: end them.
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        // The shutdown above makes a blocked recv return, so each serving thread leaves its loop.
        // The descriptors are closed only after these joins, since a closed number could be given
        // to another file while a thread still reads from it.
        for (std::thread& t : connections_) t.join();
        for (int fd : fds_) ::close(fd);
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                fds_.push_back(fd);
            }
            // No lock is needed here: only the accepting thread adds to this vector, and the
            // destructor reads it after joining that thread. The serving function is static and
            // gets just the descriptor, so it shares no state with the object.
            connections_.emplace_back([fd] { serve(fd); });
        }
    }
    // Answers requests on one connection until the client closes it or a call fails. The
    // descriptor stays open on return, because the destructor closes it.
    static void serve(int fd) {
        std::vector<char> buffer(1 << 20);
        // Bytes received but not yet used. They carry over from one request to the next, so the
        // start of a following request that came along with a body is not lost.
        std::string head;
        for (;;) {
            size_t end;
            // The search runs before the first recv, so a complete header already in the buffer is
            // handled without waiting for more data.
            while ((end = head.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) return;
                head.append(buffer.data(), static_cast<size_t>(n));
            }
            // Header names are case-insensitive, so the search works on a lowercase copy. The copy
            // stops before the blank line, and a length in the last header simply ends with the
            // string.
            std::string lower = head.substr(0, end);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            long long length = 0;
            // The line break in the pattern ties the match to the start of a header line, so a
            // longer name such as x-amz-decoded-content-length does not match. The pattern has 17
            // characters, the offset added below, and atoll skips the space before the digits.
            // Without the header the length stays 0.
            const size_t at = lower.find("\r\ncontent-length:");
            if (at != std::string::npos) length = std::atoll(lower.c_str() + at + 17);
            // Only the initiation has "?uploads" in its request line. The commit is a POST too,
            // but its query starts with "?uploadId=", so it gets the empty body.
            const bool initiate = lower.rfind("post ", 0) == 0 && lower.find("?uploads") != std::string::npos;
            // Body bytes that arrived together with the header. With 700 bytes buffered and the
            // blank line at 496, 200 are left over. For a length of 1,000 they are dropped and 800
            // remain to be read; for a length of 150 the last 50 are kept as the start of the next
            // request.
            long long extra = static_cast<long long>(head.size() - end - 4);
            head.erase(0, end + 4);
            if (extra > length) {
                head.erase(0, static_cast<size_t>(length));
                length = 0;
            } else {
                head.clear();
                length -= extra;
            }
            // Each read is capped at what is left of this body, so it cannot swallow the beginning
            // of the next request.
            while (length > 0) {
                const ssize_t n =
                    ::recv(fd, buffer.data(), static_cast<size_t>(std::min<long long>(length, static_cast<long long>(buffer.size()))), 0);
                if (n <= 0) return;
                length -= n;
            }
            const std::string body =
                initiate ? "<InitiateMultipartUploadResult><UploadId>bench-upload</UploadId></InitiateMultipartUploadResult>" : "";
            // The same ETag goes with every reply, so each part of an upload has one to name in
            // the commit. The exact Content-Length tells the client where the reply ends while the
            // connection stays open.
            const std::string reply = "HTTP/1.1 200 OK\r\nETag: \"bench-part\"\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body;
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default
            // SIGPIPE would end the whole benchmark.
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> connections_; // joined by the destructor
    std::mutex mutex_;                      // guards fds_
    std::vector<int> fds_;                  // closed by the destructor
};

// Seconds of processor time this process has used (user and system).
double cpu_seconds() {
    // RUSAGE_SELF covers all threads of this process but no child processes, so the work of
    // moto_server and the boto3 runs is left out. A DiscardPeer runs on threads of this process,
    // so its receiving is included.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The empty case is caught first because min_element would return the end iterator, which must not
// be dereferenced.
double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// The machine's load, printed with every figure: other work on the machine
// changes the results.
void print_load() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) == 3) std::printf("  load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

void print_rounds(const char* what, const std::vector<double>& v) {
    std::printf("  %-30s", what);
    for (double s : v) std::printf(" %8.3f", s);
    std::printf("  s\n");
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int objects = argc > 3 ? std::atoi(argv[3]) : 10'000;
    const std::string sections = argc > 4 ? argv[4] : "all";
    const bool do_list = sections == "all" || sections == "list";
    const bool do_client = sections == "all" || sections == "client";
    // The download section reads the objects that the upload loop stores, so asking for "download"
    // turns the upload on as well; timed_upload then keeps it to one round without figures.
    const bool do_upload = sections == "all" || sections == "upload" || sections == "download";
    const bool do_download = sections == "all" || sections == "download";
    const size_t size = static_cast<size_t>(mib) * 1024 * 1024;
    kvlog::configure_logging();

    MotoPeer moto(fs::temp_directory_path() / ("bench_s3-moto." + std::to_string(::getpid())));
    if (!moto.running()) {
        std::fprintf(stderr, "moto_server did not start (is it on PATH?)\n");
        return 1;
    }
    // With a count of 0 the seed mode stores nothing, so the bucket need not exist. The call only
    // proves that python3 starts, imports boto3 and can create a client.
    if (boto3({"seed", moto.endpoint(), "nonexistent-probe", "x/", "0"}) < 0) {
        std::fprintf(stderr, "python3 with boto3 is needed\n");
        return 1;
    }

    orbisk::keychain::MemoryStore keychain;
    // The store is handed over as a plain pointer, so the keychain must stay alive while it is the
    // default. The regular exits drop the connection first and then set the default back to null.
    orbisk::keychain::set_default_store(&keychain);
    keychain.add(moto.endpoint(), kAccessKey, kSecret);
    auto s3 = std::make_unique<S3Connection>();
    s3->set_options({{"type", "s3"},
                     {"id", "bench"},
                     {"host", moto.endpoint()},
                     {"server", moto.endpoint()},
                     {"username", kAccessKey}});
    s3->finish_setup();
    s3->ensure_authorization();
    // The reply is compared as a whole string, so anything but exactly this text counts as a
    // failure.
    if (s3->createBucket(kBucket, "us-east-1") != R"({"status":"success"})") {
        std::fprintf(stderr, "could not create the bucket\n");
        return 1;
    }

    // ---- listing ----
    std::vector<double> ours_list, boto_list;
    size_t listed = 0;
    if (do_list) {
        std::printf("seeding %d objects ...\n", objects);
        std::fflush(stdout);
        if (boto3({"seed", moto.endpoint(), kBucket, "big/", std::to_string(objects)}) < 0) {
            std::fprintf(stderr, "seeding failed\n");
            return 1;
        }
        {
            // An untimed first listing, matching the warm-up call the boto3 script makes before it
            // starts its own clock.
            std::vector<RepoObject> warm;
            s3->listdir(std::string("/") + kBucket + "/big", "", warm);
        }
        for (int r = 0; r < rounds; ++r) {
            std::vector<RepoObject> out;
            const auto start = Clock::now();
            const bool ok = s3->listdir(std::string("/") + kBucket + "/big", "", out).success();
            ours_list.push_back(seconds_since(start));
            listed = out.size();
            if (!ok) {
                std::fprintf(stderr, "listdir failed\n");
                return 1;
            }
            // The script measures its own listing, so starting Python and importing boto3 do not
            // count against the reference.
            boto_list.push_back(boto3({"list", moto.endpoint(), kBucket, "big/"}));
        }
        // A failed run is stored as -1, which would win as the smallest time, so failures must be
        // ruled out before best() is used.
        if (std::any_of(boto_list.begin(), boto_list.end(), [](double s) { return s < 0; })) {
            std::fprintf(stderr, "a boto3 run failed\n");
            return 1;
        }
        std::printf("listing a folder of %d objects (%zu entries), %d rounds:\n", objects, listed, rounds);
        print_rounds("listdir", ours_list);
        print_rounds("boto3 list_objects pages", boto_list);
        std::printf("  time ratio (best/best, target <= 1.2): %.3f\n", best(ours_list) / best(boto_list));
        print_load();
    }
    // An unknown section name leaves all four flags false and also ends here, after the set-up but
    // without a measurement.
    if (!do_upload && !do_client) {
        s3.reset();
        orbisk::keychain::set_default_store(nullptr);
        return 0;
    }

    // ---- upload and download ----
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("bench_s3." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string file = (folder / "payload.bin").string();
    // The payload is a real file because both sides need it: the backend reads it through the
    // cache object and boto3 opens it by its path.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    auto cache = std::make_shared<CacheFD>();
    cache->set_fd(static_cast<unsigned long long>(fd));
    cache->set_cache_file(file);
    cache->set_size(0);
    {
        std::string chunk(8 * 1024 * 1024, '\0');
        // A fixed seed gives the same payload in every run. The 32-bit arithmetic wraps by design,
        // and the top byte is used because the low bits of such a generator repeat quickly. The
        // state runs on from chunk to chunk, so the chunks differ.
        uint32_t x = 12345;
        for (size_t at = 0; at < size; at += chunk.size()) {
            for (auto& c : chunk) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
            // The last chunk is cut to fit: for 20 MiB the writes start at 0, 8 and 16 MiB and the
            // third one is 4 MiB long.
            cache->write_data(chunk.data(), std::min(chunk.size(), size - at), static_cast<long long>(at));
        }
    }

    // The backend's path starts with the bucket, giving "/bench/ours.bin", while the boto3 script
    // takes bucket and key as separate arguments.
    const std::string ours_key = std::string("/") + kBucket + "/ours.bin";
    if (do_client) {
        // The client alone: the same upload against a peer that only discards.
        DiscardPeer peer;
        keychain.add(peer.endpoint(), kAccessKey, kSecret);
        // Declared after the peer, so it is destroyed before it. The credentials were added once
        // more above because the keychain files them by endpoint, and this peer has its own.
        S3Connection sink;
        sink.set_options({{"type", "s3"},
                          {"id", "sink"},
                          {"host", peer.endpoint()},
                          {"server", peer.endpoint()},
                          {"username", kAccessKey}});
        sink.finish_setup();
        sink.ensure_authorization();
        std::vector<double> wall, cpu;
        for (int r = 0; r < rounds; ++r) {
            bool cancel = false;
            const double cpu_start = cpu_seconds();
            const auto start = Clock::now();
            const ConnectionResult up = sink.upload(ours_key, "", "", cache, &cancel);
            wall.push_back(seconds_since(start));
            cpu.push_back(cpu_seconds() - cpu_start);
            if (!up.success()) {
                std::fprintf(stderr, "upload to the discarding peer failed (code %d)\n", static_cast<int>(up.error_code()));
                return 1;
            }
        }
        // Rates use decimal megabytes although the size is given in MiB: 256 MiB is 268.4 MB, so a
        // best round of 0.5 s prints as 536.9 MB/s.
        const double mb = static_cast<double>(size) / 1e6;
        std::printf("upload of %ld MiB to a peer that discards it (the client's own cost), %d rounds:\n", mib, rounds);
        print_rounds("upload", wall);
        print_rounds("  processor time", cpu);
        std::printf("  client ceiling %8.1f MB/s\n", mb / best(wall));
        print_load();
    }
    // Reached with the "client" section alone. The payload is removed here because the clean-up at
    // the end of main is skipped.
    if (!do_upload) {
        ::close(fd);
        std::filesystem::remove_all(folder);
        s3.reset();
        orbisk::keychain::set_default_store(nullptr);
        return 0;
    }

    // Rounds alternate between the sides: ours, boto3 with its defaults, and
    // boto3 shaped like ours (250,000,000-byte parts, one after another).
    std::vector<double> ours_up, ours_up_cpu, boto_up, boto_same_up, boto_plain_up, ours_down, boto_down;
    std::vector<char> buffer(640'000);
    const bool timed_upload = sections != "download";
    // For "download" one round is enough, as it only has to put the two objects in place.
    for (int r = 0; r < (timed_upload ? rounds : 1); ++r) {
        bool cancel = false;
        const double cpu_start = cpu_seconds();
        const auto start = Clock::now();
        const ConnectionResult up = s3->upload(ours_key, "", "", cache, &cancel);
        ours_up_cpu.push_back(cpu_seconds() - cpu_start);
        if (!up.success()) {
            std::fprintf(stderr, "upload failed (code %d): %s\n", static_cast<int>(up.error_code()),
                         up.data().substr(0, 500).c_str());
            return 1;
        }
        ours_up.push_back(seconds_since(start));
        // Stored even when uploads are not timed, because the boto3 download reads this object.
        // The two shaped variants below serve the upload figures alone.
        boto_up.push_back(boto3({"upload", moto.endpoint(), kBucket, "boto.bin", file, "default"}));
        if (timed_upload) {
            boto_same_up.push_back(boto3({"upload", moto.endpoint(), kBucket, "boto-same.bin", file, "same-shape"}));
            boto_plain_up.push_back(
                boto3({"upload", moto.endpoint(), kBucket, "boto-plain.bin", file, "same-shape-plain"}));
        }
    }
    if (timed_upload) {
        // The loop goes over pointers so that no vector is copied. As with the listing, a negative
        // time has to be caught before the best round is chosen.
        for (const auto* v : {&boto_up, &boto_same_up, &boto_plain_up}) {
            if (std::any_of(v->begin(), v->end(), [](double s) { return s < 0; })) {
                std::fprintf(stderr, "a boto3 run failed\n");
                return 1;
            }
        }
        const double mb = static_cast<double>(size) / 1e6;
        std::printf("upload of %ld MiB, %d rounds:\n", mib, rounds);
        print_rounds("upload", ours_up);
        print_rounds("  processor time", ours_up_cpu);
        print_rounds("boto3 upload_file", boto_up);
        print_rounds("boto3 250 MB parts, 1 thread", boto_same_up);
        print_rounds("  the same without checksums", boto_plain_up);
        // The size cancels out, so the throughput ratio is the boto3 time over ours: 1.9 s against
        // 2.0 s gives 0.95.
        std::printf("  upload   %8.1f MB/s vs %8.1f MB/s: throughput ratio %.3f (target >= 0.9)\n", mb / best(ours_up),
                    mb / best(boto_up), best(boto_up) / best(ours_up));
        std::printf("  same-shape reference %8.1f MB/s: throughput ratio %.3f\n", mb / best(boto_same_up),
                    best(boto_same_up) / best(ours_up));
        std::printf("  same-shape reference without checksums %8.1f MB/s: throughput ratio %.3f\n",
                    mb / best(boto_plain_up), best(boto_plain_up) / best(ours_up));
        print_load();
    }

    if (do_download) {
        for (int r = 0; r < rounds; ++r) {
            const auto start = Clock::now();
            const off_t total = static_cast<off_t>(size);
            // The object is read in order in pieces of 640,000 bytes, the size bench_sftp uses
            // too. For 256 MiB that makes 419 full pieces and a last one of 275,456 bytes, and
            // each piece overwrites the same buffer.
            for (off_t offset = 0; offset < total; offset += static_cast<off_t>(buffer.size())) {
                const off_t want = std::min<off_t>(static_cast<off_t>(buffer.size()), total - offset);
                int received = 0;
                // A call that succeeds but delivers fewer bytes than asked for also ends the run,
                // so a timed round has covered the whole object.
                if (!s3->download(ours_key, "", buffer.data(), offset, want, total, &received).success() ||
                    received != want) {
                    std::fprintf(stderr, "download failed at %lld\n", static_cast<long long>(offset));
                    return 1;
                }
            }
            // The close comes before the clock is read, so its cost belongs to the round.
            s3->close(ours_key);
            ours_down.push_back(seconds_since(start));
            // This object was uploaded from the same payload file as ours. The script's sink only
            // counts the bytes, so neither side pays for writing to disk.
            boto_down.push_back(boto3({"download", moto.endpoint(), kBucket, "boto.bin"}));
        }
        if (std::any_of(boto_down.begin(), boto_down.end(), [](double s) { return s < 0; })) {
            std::fprintf(stderr, "a boto3 run failed\n");
            return 1;
        }
        const double mb = static_cast<double>(size) / 1e6;
        std::printf("download of %ld MiB, %d rounds:\n", mib, rounds);
        print_rounds("download", ours_down);
        print_rounds("boto3 download_fileobj", boto_down);
        std::printf("  download %8.1f MB/s vs %8.1f MB/s: throughput ratio %.3f (target >= 0.9)\n",
                    mb / best(ours_down), mb / best(boto_down), best(boto_down) / best(ours_down));
        print_load();
    }
    ::close(fd);
    std::filesystem::remove_all(folder);

    // The connection is released while the keychain and moto_server still exist; both are declared
    // before it in main and go away only on return.
    s3.reset();
    orbisk::keychain::set_default_store(nullptr);
    return 0;
}
