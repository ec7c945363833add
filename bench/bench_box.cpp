// Benchmark of the Box backend against libcurl sending the same requests to
// the same fake, TLS on both sides (the fake's throw-away CA, Box's host
// names through connect-to, kept-alive connections):
//   listing a folder of 10,000 entries through listdir against a loop that
//   walks the same marker pages with one reused easy handle; target: at most
//   1.5 times its time;
//   uploading a file as one streamed multipart/form-data request against
//   curl posting the same body from memory; target: at least 0.9 of its
//   throughput.
// Usage: bench_box [upload size in MiB, default 256] [entries, default 10000]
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
#include "fakes/fake_box.h"
#include "fakes/fake_s3_drive.h"

namespace {

using orbisk_test::TestCertificateAuthority;
using bench::best_of;
using bench::report;

// The reference client: one easy handle for every request.
class Reference {
public:
    // curl_slist_append copies the string it is given and returns the head of the list, so the
    // entries need not outlive the constructor and connect_ must take each returned value. With no
    // entries connect_ stays null, which libcurl reads as no redirection.
    Reference(const std::vector<std::string>& connect_to, const std::string& token)
        : authorization_("Authorization: Bearer " + token) {
        curl_ = curl_easy_init();
        for (const auto& entry : connect_to) connect_ = curl_slist_append(connect_, entry.c_str());
    }
    ~Reference() {
        // CURLOPT_CONNECT_TO keeps only the pointer, so this list has to last as long as requests
        // are sent and is released here, not after each send.
        curl_slist_free_all(connect_);
        curl_easy_cleanup(curl_);
    }
    // A GET, or a POST of `body` (pieces sent one after the other) when given.
    std::string send(const std::string& url, const std::vector<const std::string*>& body = {},
                     const std::string& content_type = "") {
        // Reset drops the options of the previous request, so a GET after a POST does not inherit
        // its body settings, but it keeps the open connections and the TLS session cache. That is
        // why every option is set again below while the connection is still reused.
        curl_easy_reset(curl_);
        std::string reply;
        curl_slist* headers = curl_slist_append(nullptr, authorization_.c_str());
        // A header name with nothing after the colon removes the header libcurl would add itself.
        // Without this a large POST could wait for a "100 Continue" before its body is sent, and
        // that pause would count in the measured time.
        headers = curl_slist_append(headers, "Expect:");
        if (!content_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, connect_);
        curl_easy_setopt(curl_, CURLOPT_CAINFO, TestCertificateAuthority::shared().ca_file().c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        // The unary plus turns the lambda into a plain function pointer, which the variadic
        // curl_easy_setopt needs. Returning the full size * n tells libcurl the data was taken;
        // another count would abort the transfer.
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, size * n);
            return size * n;
        });
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
        // Starts at the first byte of the first piece. It refers to the caller's vector and is
        // read by the callback during curl_easy_perform, so it is declared at function level to
        // outlive the block that registers it.
        Body source{body, 0, 0};
        if (!body.empty()) {
            curl_off_t total = 0;
            // The sum becomes the Content-Length: pieces of 200, 1,048,576 and 60 bytes give
            // 1,048,836.
            for (const std::string* piece : body) total += static_cast<curl_off_t>(piece->size());
            // POST without CURLOPT_POSTFIELDS makes libcurl fetch the body through the read
            // callback.
            curl_easy_setopt(curl_, CURLOPT_POST, 1L);
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, total);
            curl_easy_setopt(curl_, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024L);
            curl_easy_setopt(curl_, CURLOPT_READDATA, &source);
            curl_easy_setopt(curl_, CURLOPT_READFUNCTION, +[](char* out, size_t size, size_t n, void* data) -> size_t {
                Body* b = static_cast<Body*>(data);
                size_t written = 0;
                // One call may span several pieces. With pieces of 200, 3,000,000 and 60 bytes and
                // room for 1,048,576, it copies the 200, then 1,048,376 of the second piece, and
                // the next call goes on at that offset.
                while (b->piece < b->pieces.size() && written < size * n) {
                    const std::string& piece = *b->pieces[b->piece];
                    const size_t take = std::min(size * n - written, piece.size() - b->offset);
                    std::memcpy(out + written, piece.data() + b->offset, take);
                    written += take;
                    b->offset += take;
                    // An empty piece matches at offset 0 right away, so it is stepped over and
                    // cannot stall the loop.
                    if (b->offset == piece.size()) {
                        ++b->piece;
                        b->offset = 0;
                    }
                }
                // Once the pieces are used up this is 0, which libcurl takes as the end of the
                // body.
                return written;
            });
        }
        curl_easy_perform(curl_);
        curl_slist_free_all(headers);
        return reply;
    }

private:
    struct Body {
        // A reference, not a copy: the vector, and the strings it points to, must stay alive until
        // send returns.
        const std::vector<const std::string*>& pieces;
        size_t piece;
        size_t offset;
    };
    CURL* curl_ = nullptr;
    curl_slist* connect_ = nullptr;
    std::string authorization_;
};

} // namespace

int main(int argc, char** argv) {
    kvlog::configure_logging();
    const size_t mib = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 256;
    const int entries = argc > 2 ? std::atoi(argv[2]) : 10'000;
    std::printf("listing %d entries, uploading %zu MiB\n", entries, mib);
    {
        orbisk_test::FakeBox fake;
        fake.server.set_keep_alive(true);
        fake.server.set_record_bodies(false);
        const std::string folder = fake.add_folder("0", "big");
        for (int i = 0; i < entries; ++i) fake.add_file(folder, "entry-" + std::to_string(i), "");
        orbisk_test::MemoryKeychain keychain;
        auto drive = orbisk_test::make_box_drive(keychain, fake);
        // Using the drive's own token lets both sides act as the same account on the same fake.
        Reference ref(fake.connect_to(), drive->get_access_token());

        size_t listed = 0;
        const double ours = best_of(5, [&](int) {
            std::vector<RepoObject> out;
            drive->listdir("/big", folder, out);
            listed = out.size();
        });
        size_t walked = 0;
        const double theirs = best_of(5, [&](int) {
            // The count is added up page by page, so it restarts in each round; otherwise five
            // rounds would print five times the folder size.
            walked = 0;
            // A page holds at most 1000 entries, so a folder of 10,000 takes at least ten
            // requests.
            const std::string first = std::string(BoxConnection::kApiHost) + "/2.0/folders/" + folder +
                                      "/items?fields=size%2Cmodified_at%2Cname%2Cpermissions%2Cid%2Ctype%2C"
                                      "content_modified_at&limit=1000&usemarker=true";
            std::string marker;
            do {
                const nlohmann::json page = nlohmann::json::parse(ref.send(first + (marker.empty() ? "" : "&marker=" + marker)));
                walked += page.value("entries", nlohmann::json::array()).size();
                // A missing or null next_marker both become "", which ends the walk. Calling
                // get<std::string>() on a null would throw, hence the type check first.
                marker = page.contains("next_marker") && page["next_marker"].is_string() ? page["next_marker"].get<std::string>() : "";
            } while (!marker.empty());
        });
        std::printf("listed %zu entries, the reference walked %zu\n", listed, walked);
        report("Box listing", ours, theirs, false, 1.5);
    }
    {
        orbisk_test::FakeBox fake;
        fake.server.set_keep_alive(true);
        fake.server.set_record_bodies(false);
        orbisk_test::MemoryKeychain keychain;
        auto drive = orbisk_test::make_box_drive(keychain, fake);
        Reference ref(fake.connect_to(), drive->get_access_token());
        // The default of 256 MiB is 268,435,456 bytes. The reference sends them from this string,
        // while the drive reads them through the descriptor of the file below.
        const std::string bytes = orbisk_test::pattern_bytes(mib * 1024 * 1024, 11);
        orbisk_test::TempDir dir;
        orbisk_test::LocalFile file(dir, "upload.bin", bytes);

        // Shared by both sides and only ever combined with &&, so one failed upload in any round
        // makes the final line print NO.
        bool stored = true;
        const double ours = best_of(2, [&](int round) {
            bool cancel = false;
            const std::string path = "/up-" + std::to_string(round) + ".bin";
            const ConnectionResult up = drive->upload(path, "x__vqtemp__" + std::to_string(round), "0", file.fd(), &cancel);
            stored = stored && up.success() && up.ro().size == static_cast<int64_t>(bytes.size());
            drive->unlink(path, up.ro().id, false); // the fake keeps no deleted content
        });
        const double theirs = best_of(2, [&](int round) {
            // The doubled braces around "id" make a JSON object, giving
            // {"name":"ref-0.bin","parent":{"id":"0"}} in round 0.
            const nlohmann::json attributes = {{"name", "ref-" + std::to_string(round) + ".bin"}, {"parent", {{"id", "0"}}}};
            // The multipart framing comes from BoxConnection itself, and body must outlive the
            // send below, which points into its preamble and trailer.
            const BoxConnection::UploadBody body = BoxConnection::upload_body(attributes, "ref.bin");
            // Parsing with exceptions turned off yields a discarded value for a malformed reply.
            // contains() is then false, the id stays empty and the round counts as not stored.
            const nlohmann::json reply = nlohmann::json::parse(
                ref.send(std::string(BoxConnection::kUploadHost) + "/api/2.0/files/content",
                         {&body.preamble, &bytes, &body.trailer}, body.content_type),
                nullptr, false);
            const std::string id = reply.contains("entries") ? reply["entries"][0].value("id", "") : "";
            stored = stored && !id.empty();
            drive->unlink("", id, false);
        });
        std::printf("uploads stored: %s\n", stored ? "yes" : "NO");
        report("Box upload", ours, theirs, true, 0.9);
    }
    orbisk_test::release_idle_curl_handles();
    // The exit status does not depend on the ratios; a missed target has to be read from the
    // printed report.
    return 0;
}
