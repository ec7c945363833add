// Benchmark of the cloud drive backend against libcurl sending the same
// requests to the same fake, TLS on both sides (the fake's throw-away CA,
// the service's host names through connect-to, kept-alive connections):
//   listing a folder of 10,000 entries through listdir against a loop that
//   asks for the same children pages (startToken) with one reused easy
//   handle; target: at most 1.5 times its time;
//   uploading a file as one streamed multipart/form-data request against
//   the same body posted from memory; target: at least 0.9 of its
//   throughput.
// Usage: bench_clouddrive [upload size in MiB, default 256] [entries, default 10000]
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_ratio.h"
#include "connections/cache_fd.h"
#include "core/logging.h"
#include "fakes/fake_clouddrive.h"
#include "fakes/fake_s3_drive.h"

namespace {

using bench::best_in_turns;
using bench::report;

// The reference client: one easy handle for every request, bodies from memory.
class CurlClient {
public:
    // The CA path, the connect-to list and the finished header line are kept as members because
    // perform() clears the handle before every request and has to set them again.
    CurlClient(const orbisk_test::FakeCloudDrive& fake, const std::string& token) : ca_file_(fake.ca_file()) {
        curl_ = curl_easy_init();
        for (const auto& entry : fake.connect_to()) connect_ = curl_slist_append(connect_, entry.c_str());
        authorization_ = "Authorization: Bearer " + token;
    }
    ~CurlClient() {
        curl_slist_free_all(connect_);
        curl_easy_cleanup(curl_);
    }
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    std::string get(const std::string& url) { return perform(url, nullptr, ""); }
    std::string post(const std::string& url, const std::string& body, const std::string& type) {
        return perform(url, &body, type);
    }

private:
    // A transfer that breaks returns an empty or cut-off reply; the callers in main notice this
    // when they parse it.
    std::string perform(const std::string& url, const std::string* body, const std::string& type) {
        // The reset drops the previous request's options, so a GET after a POST carries no old
        // body, but it keeps the open connections for reuse.
        curl_easy_reset(curl_);
        std::string reply;
        curl_slist* headers = curl_slist_append(nullptr, authorization_.c_str());
        // The empty value removes the header: libcurl could otherwise send Expect: 100-continue
        // before a large body and wait for the answer, which would distort the upload time.
        headers = curl_slist_append(headers, "Expect:");
        if (!type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + type).c_str());
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, connect_);
        curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file_.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        // The plus turns the lambda into a plain function pointer, which the variadic
        // curl_easy_setopt needs.
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, size * n);
            return size * n;
        });
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
        if (body != nullptr) {
            // libcurl reads the body in place, so it must outlive the transfer; the explicit size
            // lets it contain zero bytes.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        }
        curl_easy_perform(curl_);
        // The handle only points at this list, so it is freed after the transfer; the next call's
        // reset drops the stale pointer.
        curl_slist_free_all(headers);
        return reply;
    }

    CURL* curl_ = nullptr;
    curl_slist* connect_ = nullptr;
    std::string ca_file_;
    std::string authorization_;
};

} // namespace

int main(int argc, char** argv) {
    kvlog::configure_logging();
    const size_t mib = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 256;
    const int entries = argc > 2 ? std::atoi(argv[2]) : 10'000;
    std::printf("listing %d entries, uploading %zu MiB\n", entries, mib);

    orbisk_test::FakeCloudDrive fake;
    fake.server.set_keep_alive(true);
    fake.server.set_record_bodies(false);
    const std::string folder = fake.add_folder("", "big");
    for (int i = 0; i < entries; ++i) fake.add_file(folder, "entry-" + std::to_string(i), "");
    orbisk_test::MemoryKeychain keychain;
    auto drive = orbisk_test::make_clouddrive_drive(keychain, fake);
    CurlClient curl(fake, drive->get_access_token());
    bool met = true;

    size_t listed = 0;
    size_t fetched = 0;
    const std::string children = drive->metadata_url() + "nodes/" + folder + "/children";
    const auto [ours, theirs] = best_in_turns(
        3,
        [&](int) {
            std::vector<RepoObject> out;
            drive->listdir("/big", folder, out);
            listed = out.size();
        },
        [&](int) {
            // Starts again each round; otherwise three rounds would add up to 30,000 for 10,000
            // entries and fail the check below.
            fetched = 0;
            std::string token;
            do {
                // With exceptions off, a malformed reply parses to a value that is not an object:
                // it adds nothing, empties the token and so ends the loop.
                const nlohmann::json page = nlohmann::json::parse(
                    curl.get(token.empty() ? children : children + "?startToken=" + token), nullptr, false);
                fetched += page.is_object() && page.contains("data") ? page["data"].size() : 0;
                token = page.is_object() ? page.value("nextToken", "") : "";
            } while (!token.empty());
        });
    if (listed != static_cast<size_t>(entries) || fetched != listed) {
        std::printf("listing incomplete: listdir %zu, curl %zu of %d\n", listed, fetched, entries);
        met = false;
    }
    // report() stands first so that its line is printed even when met is already false.
    met = report("Cloud drive listing", ours, theirs, false, 1.5) && met;

    const std::string bytes = orbisk_test::pattern_bytes(mib * 1024 * 1024, 13);
    orbisk_test::TempDir dir;
    orbisk_test::LocalFile file(dir, "upload.bin", bytes);
    file.fd()->set_mtime(1'700'000'000);
    const CloudDriveConnection::UploadFrame frame =
        CloudDriveConnection::upload_frame("curl.bin", orbisk_test::FakeCloudDrive::kRoot, 1'700'000'000);
    // Joined before the timing starts, so the curl side is not charged for the copy, though memory
    // then holds the file's bytes a second time.
    const std::string body = frame.preamble + bytes + frame.trailer;
    const auto [up, ref_up] = best_in_turns(
        3,
        [&](int round) {
            bool cancel = false;
            const ConnectionResult result =
                drive->upload("/ours.bin", "x__vqtemp__" + std::to_string(round), "0", file.fd(), &cancel);
            // The size is compared too, so an upload that was cut short cannot count as a success.
            if (!result.success() || result.ro().size != static_cast<int64_t>(bytes.size())) met = false;
            // Removing the node lets each round create the same name afresh.
            fake.remove_node(result.ro().id);
        },
        [&](int) {
            // The header must name the same boundary that the frame's preamble and trailer were
            // built with. A reply without an id counts as a failed upload.
            const nlohmann::json reply = nlohmann::json::parse(
                curl.post(drive->content_url() + "nodes?suppress=deduplication", body,
                          "multipart/form-data; boundary=\"" + frame.boundary + "\""),
                nullptr, false);
            const std::string id = reply.is_object() ? reply.value("id", "") : "";
            if (id.empty()) met = false;
            fake.remove_node(id);
        });
    met = report("Cloud drive upload", up, ref_up, true, 0.9) && met;
    // The drive goes first, then the idle handles, while the fake still exists; it was declared
    // before both clients and so is destroyed after them.
    drive.reset();
    orbisk_test::release_idle_curl_handles();
    return met ? 0 : 1;
}
