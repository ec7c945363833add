// Helpers of the S3 backend tests (see fake_s3_drive.h).
#include "fakes/fake_s3_drive.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace orbisk_test {

// Helpers that let a test open an S3 drive and move bytes through it or around it. A
// MemoryKeychain must exist first, since its store becomes the process-wide default and
// make_s3_drive puts the secret there. Objects are then stored from a LocalFile and read back by a
// listing followed by ranged downloads, while plain_request talks to a server with curl alone,
// bypassing the backend.
MemoryKeychain::MemoryKeychain() { orbisk::keychain::set_default_store(&store_); }
// Resets the default to null, not to the store set before, so the lifetimes of two keychains must
// not overlap.
MemoryKeychain::~MemoryKeychain() { orbisk::keychain::set_default_store(nullptr); }

std::unique_ptr<S3Connection> make_s3_drive(MemoryKeychain& keychain, const std::string& endpoint,
                                            const std::string& access_key, const std::string& secret,
                                            const std::map<std::string, std::string>& extra_options) {
    // The secret goes only into the keychain, under the same endpoint and access key that the
    // options carry as host and username.
    keychain.store().add(endpoint, access_key, secret);
    auto s3 = std::make_unique<S3Connection>();
    std::map<std::string, std::string> options = {{"type", "s3"},       {"id", "s3test"},
                                                  {"host", endpoint},   {"server", endpoint},
                                                  {"username", access_key}, {"tarnwell", "s3"}};
    // Extra options are applied last and win over the defaults. Overriding host or username does
    // not move the keychain entry.
    for (const auto& [k, v] : extra_options) options[k] = v;
    s3->set_options(options);
    s3->finish_setup();
    s3->ensure_authorization();
    return s3;
}

LocalFile::LocalFile(const TempDir& dir, const std::string& name, const std::string& bytes)
    : path_(dir.str() + "/" + name) {
    descriptor_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    fd_ = std::make_shared<CacheFD>();
    fd_->set_fd(static_cast<unsigned long long>(descriptor_));
    fd_->set_cache_file(path_);
    // The size must be 0 before the first append, which takes its write offset from it.
    fd_->set_size(0);
    if (!bytes.empty()) append(bytes);
}

// The descriptor is closed here even if a CacheFD is still shared elsewhere, so users of it must
// be finished by then.
LocalFile::~LocalFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

void LocalFile::append(const std::string& bytes) {
    fd_->write_data(bytes.data(), bytes.size(), static_cast<long long>(fd_->size()));
}

// The same seed gives the same bytes on each run, and a shorter result is the start of a longer
// one. Seed 0 starts x at 1, so the first step gives 1015568748 and the byte 60.
std::string pattern_bytes(size_t count, unsigned seed) {
    std::string out(count, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top eight bits are taken because the low bits of such a generator repeat after short
        // periods.
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

namespace {

size_t collect_body(void* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(static_cast<char*>(data), size * count);
    // curl treats any other count as a write error and aborts the transfer.
    return size * count;
}

size_t collect_header(char* line, size_t size, size_t count, void* out) {
    std::string text(line, size * count);
    // The status line and the closing blank line have no colon and are skipped. Cutting at the
    // first colon keeps later ones in the value.
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        std::string name = text.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = text.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        static_cast<PlainReply*>(out)->headers.emplace(name, value);
    }
    return size * count;
}

} // namespace

// When the transfer fails, status keeps the initial value of PlainReply, though part of the body
// or headers may have arrived.
PlainReply plain_request(const std::string& method, const std::string& url, const std::string& body,
                         const std::vector<std::string>& headers, const std::vector<std::string>& connect_to) {
    PlainReply reply;
    CURL* curl = curl_easy_init();
    curl_slist* header_list = nullptr;
    curl_slist* connect_list = nullptr;
    for (const auto& h : headers) header_list = curl_slist_append(header_list, h.c_str());
    for (const auto& c : connect_to) connect_list = curl_slist_append(connect_list, c.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    if (method == "HEAD") {
        // NOBODY tells curl to expect no body; with only a custom HEAD verb it would wait for the
        // bytes that Content-Length announces.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (!body.empty()) {
        // curl keeps this pointer without copying, so body must live until the transfer ends. The
        // explicit size lets it contain null bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (header_list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    if (connect_list) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // curl does not copy these lists either, so they are freed only after the transfer.
    curl_slist_free_all(header_list);
    curl_slist_free_all(connect_list);
    curl_easy_cleanup(curl);
    return reply;
}

void release_idle_curl_handles() {
    std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
    while (!curl_handle_queue.empty()) {
        curl_easy_cleanup(static_cast<CURL*>(curl_handle_queue.front()));
        curl_handle_queue.pop();
    }
}

// Reads in order, so 1,500,000 bytes take pieces of 640,000, 640,000 and 220,000. A short piece
// counts as failure, and the path is closed on either outcome. Size 0 downloads nothing and
// succeeds.
bool download_all(S3Connection& s3, const std::string& path, int64_t size, std::string& out) {
    out.assign(static_cast<size_t>(size), '\0');
    const off_t piece = 640'000;
    for (off_t offset = 0; offset < size; offset += piece) {
        const off_t want = std::min<off_t>(piece, size - offset);
        int received = 0;
        ConnectionResult r = s3.download(path, "", out.data() + offset, offset, want, size, &received);
        if (!r.success() || received != want) {
            s3.close(path);
            return false;
        }
    }
    s3.close(path);
    return true;
}

// Finds the size by listing the parent: bucket "b" and key "x/y.txt" list "/b/x" for "y.txt". An
// empty result means that the object is absent or that the listing or download failed.
std::optional<std::string> fetch_object(S3Connection& s3, const std::string& bucket, const std::string& key) {
    const auto slash = key.rfind('/');
    const std::string folder = "/" + bucket + (slash == std::string::npos ? "" : "/" + key.substr(0, slash));
    const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    std::vector<RepoObject> items;
    if (!s3.listdir(folder, "", items).success()) return std::nullopt;
    for (const RepoObject& item : items) {
        if (item.name != name || item.isdir) continue;
        std::string out;
        if (item.size == 0) return out;
        if (!download_all(s3, folder + "/" + name, item.size, out)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

bool put_object(S3Connection& s3, const std::string& bucket, const std::string& key, const std::string& bytes) {
    TempDir dir;
    // Declared after dir, so the file is closed before the directory object is destroyed.
    LocalFile file(dir, "object", bytes);
    bool cancel = false;
    return s3.upload("/" + bucket + "/" + key, "", "", file.fd(), &cancel).success();
}

} // namespace orbisk_test
