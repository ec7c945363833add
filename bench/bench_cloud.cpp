// Benchmark of the cloud backends against libcurl sending the same requests
// to the same fakes, TLS on both sides (the fakes' throw-away CA, the real
// host names through connect-to, kept-alive connections):
//   listing a folder of 10,000 entries through listdir against a loop that
//   walks the same pages (cursor, @odata.nextLink, nextPageToken) with one
//   reused easy handle; target: at most 1.5 times its time;
//   uploading a file (OneDrive's 7.5 MiB ranges, Dropbox's 50,000,000-byte
//   chunks, Drive's multipart stream) against the same requests sent from
//   memory; target: at least 0.9 of its throughput.
// The two sides take turns, each reporting its best round.
// Usage: bench_cloud [upload size in MiB, default 256] [entries, default 10000]
//                    [services, default "dropbox,onedrive,gdrive"]
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "connections/cache_fd.h"
#include "core/logging.h"
#include "fakes/fake_dropbox.h"
#include "fakes/fake_gdrive.h"
#include "fakes/fake_onedrive.h"
#include "fakes/fake_s3_drive.h"

namespace {

using orbisk_test::TestCertificateAuthority;
using bench::best_in_turns;
using bench::report;


// The reference client: one easy handle, reused for every request.
class Reference {
public:
    // The list entries are copied by curl_slist_append, so connect_to may go away when the
    // constructor returns. The token is kept because send builds a new header from it each time.
    Reference(std::vector<std::string> connect_to, std::string token) : token_(std::move(token)) {
        curl_ = curl_easy_init();
        for (const auto& entry : connect_to) connect_ = curl_slist_append(connect_, entry.c_str());
    }
    ~Reference() {
        curl_slist_free_all(connect_);
        curl_easy_cleanup(curl_);
    }
    // Up to three strings sent back to back, each from its own offset. The read callback moves
    // offsets up and lengths down as it copies, so a Body is used up by one request and the next
    // needs a new one.
    struct Body {
        const std::string* pieces[3] = {nullptr, nullptr, nullptr};
        size_t offsets[3] = {0, 0, 0};
        size_t lengths[3] = {0, 0, 0};
        int at = 0;
    };
    // One request; `body` is sent from memory when given.
    std::string send(const std::string& method, const std::string& url, std::vector<std::string> headers,
                     Body* body = nullptr, const std::string& small_body = "", bool authorize = true) {
        // Clears the options of the last request, such as a custom method or upload mode, while
        // open connections and cached TLS sessions stay with the handle for reuse.
        curl_easy_reset(curl_);
        std::string reply;
        curl_slist* list = nullptr;
        if (authorize) headers.push_back("Authorization: Bearer " + token_);
        // Suppresses the "Expect: 100-continue" header libcurl may add to uploads, so no chunk
        // waits for an interim answer.
        headers.push_back("Expect:");
        for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, connect_);
        curl_easy_setopt(curl_, CURLOPT_CAINFO, TestCertificateAuthority::shared().ca_file().c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        // The plus sign yields a plain function pointer, as a lambda object cannot go through the
        // variadic curl_easy_setopt. Any return value other than size * n would end the transfer
        // with an error.
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, size * n);
            return size * n;
        });
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
        // This replaces only the method word. A streamed body below uses upload mode, which would
        // otherwise be sent as PUT, so Dropbox and Drive POSTs depend on this line.
        if (method != "GET") curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (body != nullptr) {
            curl_off_t total = 0;
            for (size_t i : {0, 1, 2}) total += static_cast<curl_off_t>(body->lengths[i]);
            curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
            // Knowing the total lets libcurl send a Content-Length; without it an HTTP/1.1 upload
            // would go out with chunked transfer encoding.
            curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, total);
            curl_easy_setopt(curl_, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024L);
            curl_easy_setopt(curl_, CURLOPT_READDATA, body);
            curl_easy_setopt(curl_, CURLOPT_READFUNCTION, +[](char* out, size_t size, size_t n, void* data) -> size_t {
                Body* b = static_cast<Body*>(data);
                size_t written = 0;
                while (b->at < 3 && written < size * n) {
                    // Covers both an unused slot and one whose bytes have all been copied, since
                    // its length has by then counted down to 0.
                    if (b->pieces[b->at] == nullptr || b->lengths[b->at] == 0) {
                        ++b->at;
                        continue;
                    }
                    // The smaller of the room left and the bytes left. With a 100-byte head, a
                    // 5,000,000-byte middle and room for 1,048,576, the first pass takes 100 and
                    // the next two passes step to the middle and take 1,048,476.
                    const size_t take = std::min(size * n - written, b->lengths[b->at]);
                    std::memcpy(out + written, b->pieces[b->at]->data() + b->offsets[b->at], take);
                    b->offsets[b->at] += take;
                    b->lengths[b->at] -= take;
                    written += take;
                }
                // Returns 0 when the three slots are done, which marks the end of the body.
                return written;
            });
        } else if (method == "POST" || method == "PATCH") {
            // libcurl does not copy this buffer; small_body belongs to the caller and lasts until
            // the transfer is over. The explicit size makes an empty body a valid POST of length
            // 0, as the Dropbox finish request sends.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, small_body.c_str());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(small_body.size()));
        }
        curl_easy_perform(curl_);
        // Freed only after the transfer, because CURLOPT_HTTPHEADER stores the pointer and not the
        // headers.
        curl_slist_free_all(list);
        return reply;
    }

private:
    CURL* curl_ = nullptr;
    curl_slist* connect_ = nullptr;
    std::string token_;
};

// Describes a slice of bytes, optionally between a head and a tail, without copying any of them.
// The strings are held by address and must outlive the request; a null head or tail gets length 0
// and is skipped by the read callback.
Reference::Body piece(const std::string& bytes, size_t offset, size_t length, const std::string* head = nullptr,
                      const std::string* tail = nullptr) {
    Reference::Body body;
    body.pieces[0] = head;
    body.lengths[0] = head ? head->size() : 0;
    body.pieces[1] = &bytes;
    body.offsets[1] = offset;
    body.lengths[1] = length;
    body.pieces[2] = tail;
    body.lengths[2] = tail ? tail->size() : 0;
    return body;
}

} // namespace

int main(int argc, char** argv) {
    kvlog::configure_logging();
    const size_t mib = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 256;
    const int entries = argc > 2 ? std::atoi(argv[2]) : 10'000;
    const std::string services = argc > 3 ? argv[3] : "dropbox,onedrive,gdrive";
    // A plain substring search in the list, so the order and the separator do not matter: "gdrive
    // onedrive" runs both of these and leaves Dropbox out.
    auto runs = [&](const char* service) { return services.find(service) != std::string::npos; };
    // Built once and shared by the services: the drives read it through the file's descriptor, the
    // reference straight from memory.
    const std::string bytes = orbisk_test::pattern_bytes(mib * 1024 * 1024, 11);
    orbisk_test::TempDir dir;
    orbisk_test::LocalFile file(dir, "upload.bin", bytes);
    std::printf("listing %d entries, uploading %zu MiB\n", entries, mib);

    if (runs("dropbox")) {
        orbisk_test::FakeDropbox fake;
        // The fake, the drive and the reference client are given the same literal token.
        fake.accept_token("sl.bench");
        fake.server.set_keep_alive(true);
        fake.server.set_record_bodies(false);
        // With 2000 entries to a page, 10,000 entries come in five pages: one list_folder call and
        // four calls to continue.
        fake.set_page_size(2000);
        for (int i = 0; i < entries; ++i) fake.put_file("/big/entry-" + std::to_string(i), "");
        orbisk_test::MemoryKeychain keychain;
        auto drive = orbisk_test::make_dropbox_drive(keychain, fake, "sl.bench");
        Reference ref(fake.connect_to(), "sl.bench");
        auto ours_fn = ([&] {
            std::vector<RepoObject> out;
            drive->listdir("/big", "", out);
        });
        auto theirs_fn = ([&] {
            nlohmann::json page = nlohmann::json::parse(ref.send("POST", "https://api.dropboxapi.com/2/files/list_folder",
                                                                 {"Content-Type: application/json"}, nullptr,
                                                                 R"({"path":"/big","recursive":false})"));
            // A missing has_more counts as false, so the loop ends on the last page. Each continue
            // call sends the cursor of the page before it.
            while (page.value("has_more", false)) {
                page = nlohmann::json::parse(ref.send("POST", "https://api.dropboxapi.com/2/files/list_folder/continue",
                                                      {"Content-Type: application/json"}, nullptr,
                                                      nlohmann::json{{"cursor", page["cursor"]}}.dump()));
            }
        });
        const auto [ours, theirs] = best_in_turns(3, ours_fn, theirs_fn);
        report("Dropbox listing", ours, theirs, false, 1.5);
        auto up_fn = ([&] {
            bool cancel = false;
            drive->upload("/up.bin", "", "", file.fd(), &cancel);
        });
        auto ref_up_fn = ([&] {
            std::string session;
            size_t offset = 0;
            // An empty session marks the first chunk, which goes to "start" with empty arguments;
            // later ones go to "append" with the session and the offset reached. In chunks of
            // 50,000,000 bytes, 256 MiB takes six requests, the last with 18,435,456 bytes.
            while (offset < bytes.size()) {
                const size_t length = std::min<size_t>(DropboxConnection::kChunkSize, bytes.size() - offset);
                Reference::Body body = piece(bytes, offset, length);
                const std::vector<std::string> headers = {"Content-Type: application/octet-stream",
                    session.empty() ? "Dropbox-API-Arg: {}" :
                    "Dropbox-API-Arg: " + nlohmann::json{{"offset", offset}, {"session_id", session}}.dump()};
                const std::string reply = ref.send("POST", std::string("https://content.dropboxapi.com/2/files/upload_session/") +
                                                               (session.empty() ? "start" : "append"), headers, &body);
                // Only the reply to "start" is parsed. This must come after the request is sent,
                // because the headers and the URL above both test whether session is still empty.
                if (session.empty()) session = nlohmann::json::parse(reply).value("session_id", "");
                // Advanced only after the chunk is sent, so the offset in the next append equals
                // the number of bytes already sent.
                offset += length;
            }
            // The bytes were sent with the chunks, so this body is empty. The cursor offset is now
            // the full size, and the overwrite mode lets the second round commit to the same path.
            ref.send("POST", "https://content.dropboxapi.com/2/files/upload_session/finish",
                     {"Content-Type: application/octet-stream",
                      "Dropbox-API-Arg: " + nlohmann::json{{"cursor", {{"session_id", session}, {"offset", offset}}},
                                                           {"commit", {{"path", "/ref.bin"}, {"mode", "overwrite"}}}}.dump()},
                     nullptr, "");
        });
        const auto [up, ref_up] = best_in_turns(2, up_fn, ref_up_fn);
        report("Dropbox upload", up, ref_up, true, 0.9);
    }

    if (runs("onedrive")) {
        orbisk_test::FakeMicrosoftAccount account("onedrive", "onedrive.live.com", "user@example.com");
        account.onedrive.server.set_keep_alive(true);
        account.onedrive.server.set_record_bodies(false);
        const std::string folder = account.onedrive.make_folder("big");
        for (int i = 0; i < entries; ++i) account.onedrive.put_file("big/entry-" + std::to_string(i), "");
        orbisk_test::MemoryKeychain keychain;
        auto drive = orbisk_test::make_onedrive_drive(keychain, account);
        // The drive's listdir takes the folder and drive ids joined by "|", whereas the reference
        // puts the two into separate parts of its URL.
        const std::string id = folder + "|" + orbisk_test::FakeOneDrive::kMeDrive;
        Reference ref(account.connect_to(), drive->get_access_token());
        auto ours_fn = ([&] {
            std::vector<RepoObject> out;
            drive->listdir("/big", id, out);
        });
        auto theirs_fn = ([&] {
            std::string url = std::string(OneDriveConnection::kPersonalApi) + "/drives/" + orbisk_test::FakeOneDrive::kMeDrive +
                              "/items/" + folder + "/children";
            while (!url.empty()) {
                const nlohmann::json page = nlohmann::json::parse(ref.send("GET", url, {}));
                // The link is a complete URL and is requested as it stands. The last page has
                // none, so url becomes empty and the loop ends.
                url = page.value("@odata.nextLink", "");
            }
        });
        const auto [ours, theirs] = best_in_turns(3, ours_fn, theirs_fn);
        report("OneDrive listing", ours, theirs, false, 1.5);
        auto up_fn = ([&] {
            bool cancel = false;
            drive->upload("/up.bin", "x__vqtemp__1", "0", file.fd(), &cancel);
        });
        auto ref_up_fn = ([&] {
            // The reply names the URL that takes the ranges. A new session is opened in each
            // round, inside the timed function, so its cost is part of the reference's time.
            const std::string session = nlohmann::json::parse(ref.send(
                "POST", std::string(OneDriveConnection::kPersonalApi) + "/drives/" + orbisk_test::FakeOneDrive::kMeDrive +
                            "/items/root:/ref.bin:/createUploadSession",
                {"Content-Type: application/json"}, nullptr, "{}")).value("uploadUrl", "");
            // In 7.5 MiB ranges, or 7,864,320 bytes, 256 MiB takes 35 requests, the last of
            // exactly 1 MiB.
            for (size_t offset = 0; offset < bytes.size();) {
                const size_t length = std::min<size_t>(OneDriveConnection::kChunkSize, bytes.size() - offset);
                Reference::Body body = piece(bytes, offset, length);
                // Content-Range counts its last byte inclusively, hence the minus one: the first
                // range of 256 MiB reads "bytes 0-7864319/268435456". The final false leaves out
                // the Authorization header, as the request goes to the session's own URL.
                ref.send("PUT", session,
                         {"Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) + "/" +
                          std::to_string(bytes.size())},
                         &body, "", false);
                offset += length;
            }
        });
        const auto [up, ref_up] = best_in_turns(2, up_fn, ref_up_fn);
        report("OneDrive upload", up, ref_up, true, 0.9);
    }

    if (runs("gdrive")) {
        orbisk_test::FakeGoogleDrive fake;
        fake.server.set_keep_alive(true);
        fake.server.set_record_bodies(false);
        const std::string folder = fake.add_folder("", "big");
        for (int i = 0; i < entries; ++i) fake.add_file(folder, "entry-" + std::to_string(i), "");
        orbisk_test::MemoryKeychain keychain;
        auto drive = orbisk_test::make_gdrive_drive(keychain, fake);
        Reference ref(fake.connect_to(), drive->get_access_token());
        auto ours_fn = ([&] {
            std::vector<RepoObject> out;
            drive->listdir("/big", folder, out);
        });
        CURL* escaper = curl_easy_init();
        // The query holds spaces, quotes and an equals sign, so it must be percent-encoded before
        // it goes into the URL. It is done once, outside the timed function, and the handle made
        // for it is released straight away.
        const std::string q = HTTPConnection::URLEscapeString(escaper, "'" + folder + "' in parents and trashed = false");
        curl_easy_cleanup(escaper);
        auto theirs_fn = ([&] {
            std::string token;
            // The first page is asked for without a token, so the test comes at the end. With at
            // most 1000 files to a page, 10,000 entries need ten requests or more.
            do {
                std::string url = std::string(GDriveConnection::kApi) + "/drive/v3/files?fields=%2A&pageSize=1000&q=" + q +
                                  "&supportsTeamDrives=true";
                if (!token.empty()) url += "&pageToken=" + token;
                // A reply without nextPageToken gives "", which is the end of the listing.
                token = nlohmann::json::parse(ref.send("GET", url, {})).value("nextPageToken", "");
            } while (!token.empty());
        });
        const auto [ours, theirs] = best_in_turns(3, ours_fn, theirs_fn);
        report("Drive listing", ours, theirs, false, 1.5);
        auto up_fn = ([&] {
            bool cancel = false;
            drive->upload("/up.bin", "", "0", file.fd(), &cancel);
        });
        auto ref_up_fn = ([&] {
            // Two parts: the JSON metadata, then the file, whose part has no headers of its own,
            // only the blank line that ends them. The delimiter is the boundary named in the
            // Content-Type below with two hyphens in front; the tail adds two more behind it to
            // close the message.
            const std::string head = "--b0undary\nContent-Type: application/json; charset=UTF-8\n\n{\"name\":\"ref.bin\"}\n\n--b0undary\n\n";
            const std::string tail = "\n--b0undary--";
            // The whole file goes out in a single request. head and tail are locals that body
            // points to, so they have to stay in scope until send returns.
            Reference::Body body = piece(bytes, 0, bytes.size(), &head, &tail);
            ref.send("POST", std::string(GDriveConnection::kApi) + "/upload/drive/v3/files?uploadType=multipart&fields=%2A",
                     {"Content-Type: multipart/related; boundary=b0undary"}, &body);
        });
        const auto [up, ref_up] = best_in_turns(2, up_fn, ref_up_fn);
        report("Drive upload", up, ref_up, true, 0.9);
    }
    // Runs after the service blocks have closed, when their drives, reference clients and fakes
    // are already destroyed.
    orbisk_test::release_idle_curl_handles();
    return 0;
}
