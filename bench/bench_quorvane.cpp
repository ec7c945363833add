// Benchmark of the hosted storage service backend against libcurl sending
// the same requests to the same fake, TLS on both sides (the fake's
// throw-away CA, the service's host name through connect-to, kept-alive
// connections):
//   listing a folder of 10,000 entries through listdir against one reused
//   easy handle fetching and parsing the same listing; target: at most 1.5
//   times its time;
//   uploading a file as one streamed multipart form (chunked, no length)
//   against the same form posted from memory; target: at least 0.9 of its
//   throughput.
// Usage: bench_quorvane [upload size in MiB, default 256] [entries, default 10000]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "connections/cache_fd.h"
#include "core/logging.h"
#include "fakes/fake_quorvane.h"
#include "fakes/fake_s3_drive.h"

namespace {

using orbisk_test::FakeQuorvane;
using orbisk_test::TestCertificateAuthority;
using bench::best_in_turns;
using bench::report;


// The reference client: one easy handle, reused for every request.
class Reference {
public:
    // libcurl copies each string it appends, so the caller's list need not outlive the
    // constructor.
    Reference(const std::vector<std::string>& connect_to, std::string token) : token_(std::move(token)) {
        curl_ = curl_easy_init();
        for (const auto& entry : connect_to) connect_ = curl_slist_append(connect_, entry.c_str());
    }
    ~Reference() {
        curl_slist_free_all(connect_);
        curl_easy_cleanup(curl_);
    }
    // A GET, or a chunked POST of head + bytes + tail read from memory.
    std::string send(const std::string& url, std::vector<std::string> headers, const std::string* head = nullptr,
                     const std::string* bytes = nullptr, const std::string* tail = nullptr) {
        // The reset clears the options but keeps live connections, so the next request can reuse
        // the open TLS connection instead of paying for a new handshake. Every option a request
        // needs must therefore be set again below.
        curl_easy_reset(curl_);
        std::string reply;
        headers.push_back("Authorization: Bearer " + token_);
        // A header name with no value removes the header libcurl would add itself. Otherwise a
        // large POST could pause for a 100 Continue reply before sending its body.
        headers.push_back("Expect:");
        curl_slist* list = nullptr;
        for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, connect_);
        curl_easy_setopt(curl_, CURLOPT_CAINFO, TestCertificateAuthority::shared().ca_file().c_str());
        // libcurl keeps this pointer without copying the list, so the list may be freed only after
        // the transfer has ended.
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, size * n);
            return size * n;
        });
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
        Body body{{head, bytes, tail}};
        if (bytes != nullptr) {
            curl_easy_setopt(curl_, CURLOPT_POST, 1L);
            curl_easy_setopt(curl_, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024L);
            curl_easy_setopt(curl_, CURLOPT_READDATA, &body);
            curl_easy_setopt(curl_, CURLOPT_READFUNCTION, +[](char* out, size_t size, size_t n, void* data) -> size_t {
                Body* b = static_cast<Body*>(data);
                size_t written = 0;
                // One call may span several pieces: with a 150-byte head and a 16,384-byte buffer
                // it copies the 150 bytes, moves on and takes the other 16,234 from the next
                // piece. Null, empty and used-up pieces are stepped over. Once all three are done
                // the callback returns 0, which ends the body.
                while (b->at < 3 && written < size * n) {
                    const std::string* piece = b->pieces[b->at];
                    if (piece == nullptr || b->offset == piece->size()) {
                        ++b->at;
                        b->offset = 0;
                        continue;
                    }
                    const size_t take = std::min(size * n - written, piece->size() - b->offset);
                    std::memcpy(out + written, piece->data() + b->offset, take);
                    b->offset += take;
                    written += take;
                }
                return written;
            });
        }
        curl_easy_perform(curl_);
        curl_slist_free_all(list);
        return reply;
    }

private:
    // Read position in the form: the current piece and the offset inside it. It borrows the
    // caller's strings and lives on the stack of send, which is enough because the transfer blocks
    // until it is finished.
    struct Body {
        const std::string* pieces[3];
        int at = 0;
        size_t offset = 0;
    };
    CURL* curl_ = nullptr;
    curl_slist* connect_ = nullptr;
    std::string token_;
};

} // namespace

int main(int argc, char** argv) {
    kvlog::configure_logging();
    const size_t mib = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 256;
    const int entries = argc > 2 ? std::atoi(argv[2]) : 10'000;
    std::printf("listing %d entries, uploading %zu MiB\n", entries, mib);

    FakeQuorvane fake;
    fake.server.set_keep_alive(true);
    fake.server.set_record_bodies(false);
    for (int i = 0; i < entries; ++i) fake.put_file("/big/entry-" + std::to_string(i), "");
    orbisk_test::MemoryKeychain keychain;
    auto drive = orbisk_test::make_quorvane_drive(keychain, fake);
    Reference ref(fake.connect_to(), drive->get_access_token());

    size_t listed = 0;
    size_t fetched = 0;
    // Nine rounds make ours go first in rounds 0, 2, 4, 6 and 8 and the reference first in the
    // other four. Only the fastest round of each side is kept.
    const auto [ours, theirs] = best_in_turns(
        9,
        [&] {
            std::vector<RepoObject> out;
            drive->listdir("/big", "", out);
            listed = out.size();
        },
        [&] {
            // Parsing is part of the timed work, as listdir also delivers finished entries. With
            // exceptions turned off, a reply that is not JSON gives a discarded value, which is no
            // object and so counts as 0 entries.
            const nlohmann::json page = nlohmann::json::parse(
                ref.send(std::string(FakeQuorvane::kServer) + "/api/v2/files/big?verb=ls", {}), nullptr, false);
            fetched = page.is_object() && page.contains("contents") ? page["contents"].size() : 0;
        });
    std::printf("listed %zu, reference fetched %zu\n", listed, fetched);
    // The ratio here is time over time, so lower is better: 0.30 s against 0.25 s gives 1.20,
    // within the limit of 1.5.
    report("Hosted service listing", ours, theirs, false, 1.5);

    {
        const std::string bytes = orbisk_test::pattern_bytes(mib * 1024 * 1024, 11);
        orbisk_test::TempDir dir;
        orbisk_test::LocalFile file(dir, "upload.bin", bytes);
        const std::string boundary = QuorvaneConnection::random_boundary();
        const std::string head = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"ref.bin\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n";
        // The leading line break belongs to the boundary and not to the file, so the stored file
        // keeps exactly the length of the payload.
        const std::string tail = "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"attributes\"\r\n\r\n"
                                 "{\"created_at\":\"0\",\"modified_at\":\"0\"}\r\n--" + boundary + "--\r\n";
        const auto [up, ref_up] = best_in_turns(
            3,
            [&] {
                bool cancel = false;
                const ConnectionResult r = drive->upload("/up.bin", "", "", file.fd(), &cancel);
                if (!r.success()) std::printf("upload failed: code %d\n", static_cast<int>(r.error_code()));
            },
            [&] {
                ref.send(std::string(FakeQuorvane::kServer) + "/api/v2/files/quorvane/ref.bin",
                         {"Content-Type: multipart/form-data; boundary=\"" + boundary + "\"", "Transfer-Encoding: chunked"},
                         &head, &bytes, &tail);
            });
        // A file the fake does not hold is printed as 0 bytes. This is where a failed reference
        // upload shows, since its reply is not looked at.
        std::printf("stored %zu and %zu bytes\n", fake.file("/up.bin").value_or("").size(),
                    fake.file("/ref.bin").value_or("").size());
        // For throughput the ratio is turned over: 2.0 s for ours against 1.9 s gives 0.95, which
        // meets 0.9.
        report("Hosted service upload", up, ref_up, true, 0.9);
    }
    // The drive goes first and the idle handles after it, both while the fake server still exists;
    // the fake is destroyed only when main returns.
    drive.reset();
    orbisk_test::release_idle_curl_handles();
    return 0;
}
