// B2Connection: set-up, bucket ids, listings, search, folders, uploads
// (single requests and native large files), rename by server-side copy,
// delete by name, and downloads by name.
#include "connections/b2_connection.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "connections/cache_fd.h"
#include "core/digests.h"
#include "core/logging.h"
#include "core/utils.h"
#include "platform/clock/clock.h"
#include "platform/defaults/defaults.h"

// Presents a B2 bucket store as drive paths. A method turns a drive path into a store path with
// store_path, splits that into bucket and file name, looks up the bucket's id, and sends JSON
// operations through call, which logs in first. File bodies go to upload addresses that the
// service hands out, and downloads are opened by name. Listing records get their paths back
// through drive_path. The bucket id map is static, so connections share it under bucket_ids_mutex,
// keyed by account and bucket name.
std::mutex B2Connection::bucket_ids_mutex;
std::map<std::pair<std::string, std::string>, std::string> B2Connection::bucket_ids;

namespace {

using json = nlohmann::json;

constexpr int64_t kMode0755 = 0755;
// A folder has no object of its own on the store: mkdir uploads an empty file of this name below
// it so that it lists, and unlink removes that file again.
constexpr const char* kFolderMarker = ".bzEmpty";
// Sent by mkdir with its zero-length body, where there is no cache file to ask for a checksum.
constexpr const char* kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

int32_t now_seconds() {
    return static_cast<int32_t>(std::chrono::system_clock::to_time_t(orbisk::clock().wall_now()));
}

// The last component of a name: the text after its last "/" when that "/"
// stands at position 1 or later, else the whole name.
std::string last_component(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos || slash == 0) return name;
    return name.substr(slash + 1);
}

std::string collapse_slashes(std::string path) {
    // Each round drops one slash and searches again from the start, so longer runs shrink too:
    // "/a///b" becomes "/a//b", then "/a/b". The path gets shorter every round, so the loop ends.
    size_t at;
    while ((at = path.find("//")) != std::string::npos) path.erase(at, 1);
    return path;
}

// The file name of a store path below its bucket ("" for the bucket itself).
std::string name_in_bucket(const std::string& store) {
    // For bucket "b" the head is "/b/": "/b/x/y" gives "x/y", while "/b" and "/b/" are no longer
    // than the head and give "". Callers take the empty name to mean the bucket itself.
    const std::string bucket = container_from_path(store);
    const std::string head = "/" + bucket + "/";
    return store.size() > head.size() ? store.substr(head.size()) : std::string();
}

json parse_reply(const HTTPConnectionResponse& response) {
    // With exceptions turned off, a body that is not JSON gives a discarded value. That value is
    // not an object, so json_string returns "" for it and the is_object checks of the callers turn
    // it down.
    return json::parse(response.body, nullptr, false);
}

std::string json_string(const json& object, const char* key) {
    // A missing key, a value of another type and an empty string all come back as "", so callers
    // need one emptiness test only.
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
    return object[key].get<std::string>();
}

bool file_complete(const std::shared_ptr<CacheFD>& file) {
    // True once the file will get no more data from its writer: writing is done, or no stream
    // buffer is open for it. upload_chunk relies on this to tell a short last part from data still
    // on its way.
    return file->donewriting() || !file->is_stream_buffer_open();
}

// The lower-case hex SHA-1 of a range of the cache file ("" when it cannot be read).
std::string sha1_of_range(const std::shared_ptr<CacheFD>& file, uint64_t offset, uint64_t length) {
    SHA1 hasher;
    std::vector<char> buffer(1 << 20);
    uint64_t done = 0;
    while (done < length) {
        // Reads go in blocks of at most 1 MiB, cut to what is left of the range, so bytes of the
        // next part never enter the hash.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
        const ssize_t got = file->read_data(buffer.data(), want, static_cast<long long>(offset + done));
        // A read that gives nothing before the range is complete counts as a failure as well;
        // otherwise the loop would not advance, or a checksum of too few bytes would be sent.
        if (got <= 0) return "";
        hasher.add(buffer.data(), static_cast<size_t>(got));
        done += static_cast<uint64_t>(got);
    }
    return hasher.getHash();
}

// Answers after which the service asks for a new upload URL and a retry.
bool retry_with_new_url(const HTTPConnectionResponse& response) {
    // Other answers, such as 400 or 403, end the upload at once. So does status 0, which
    // post_upload starts with before any request was made.
    return response.status == 401 || response.status == 408 || (response.status >= 500 && response.status < 600);
}

ConnectionResult failure(ConnectionResultErrorCode code = kResultGenericError) { return ConnectionResult(code); }

} // namespace

B2Connection::B2Connection() { auth_kind = AuthKind::b2; }

void B2Connection::finish_setup() {
    http_username = option("username");
    http_password = get_password();
    // The account service's address is a setting: the drive's own, else the
    // user's, else the published one.
    if (!option("b2ApiUrl").empty()) {
        // The first non-empty setting wins. When neither is set, b2_api_url keeps the value it had
        // before.
        b2_api_url = option("b2ApiUrl");
    } else if (auto url = orbisk::defaults::Defaults::standard().string("B2APIURL"); url && !url->empty()) {
        b2_api_url = *url;
    }
    while (!b2_api_url.empty() && b2_api_url.back() == '/') b2_api_url.pop_back();
    // The mount point ends up either empty or with one leading and no trailing slash, which
    // drive_path counts on: "bucket/dir/" becomes "/bucket/dir", and "/" becomes "".
    mountpoint = option("remotePath");
    while (mountpoint.size() > 1 && mountpoint.back() == '/') mountpoint.pop_back();
    if (mountpoint == "/") mountpoint.clear();
    if (!mountpoint.empty() && mountpoint.front() != '/') mountpoint = "/" + mountpoint;
}

void B2Connection::forget_bucket_ids() {
    // Clears the ids of all accounts, not just this connection's. The next bucket_id call for a
    // name then lists the buckets again.
    std::lock_guard<std::mutex> lock(bucket_ids_mutex);
    bucket_ids.clear();
}

// This address comes from the login reply, not from b2_api_url, so it is "" until a login is held.
// That is why call runs ensure_authorization before it builds the request's address.
std::string B2Connection::api_url() const { return json_string(get_b2_authorization(), "apiUrl"); }
std::string B2Connection::account_id() const { return json_string(get_b2_authorization(), "accountId"); }
std::string B2Connection::download_url() const {
    const json login = get_b2_authorization();
    const std::string url = json_string(login, "downloadUrl");
    // A login reply without a download address falls back to the API address.
    return url.empty() ? json_string(login, "apiUrl") : url;
}

// Posts one API operation with a JSON body and returns the reply whether it worked or not; callers
// must test success before they read the body. A failure is logged with its body passed through
// redacted_text.
HTTPConnectionResponse B2Connection::call(const std::string& operation, json body) {
    ensure_authorization();
    HTTPConnectionRequest request(api_url() + "/b2api/v2/" + operation);
    request.method = "POST";
    request.json = std::move(body);
    HTTPConnectionResponse response = _perform(std::move(request), 1, 0);
    if (!response.success) {
        KVLOG("http") << operation << " failed with status " << response.status << ": "
                      << http_log::redacted_text(response.body);
    }
    return response;
}

std::string B2Connection::store_path(const std::string& path) {
    // An empty path means the drive's root. Slashes are collapsed after the mount point is joined
    // on, so doubles made by the join go too.
    std::string p = path.empty() ? "/" : path;
    return collapse_slashes(prepend_mountpoint(p));
}

std::string B2Connection::drive_path(const std::string& store) {
    if (mountpoint.empty()) return store;
    if (store == mountpoint) return "/";
    // The slash after the mount point is part of the comparison, so a sibling with a longer name
    // does not match. With mount point "/b/d", "/b/d/x" becomes "/x" and "/b/d2/x" stays as it is.
    if (store.compare(0, mountpoint.size() + 1, mountpoint + "/") == 0) return store.substr(mountpoint.size());
    return store;
}

// ---- records -----------------------------------------------------------------------

RepoObject B2Connection::ro_from_json(const json& entry) {
    RepoObject ro;
    std::string name = json_string(entry, "fileName");
    // Entries that stand for a folder carry no file id, and their name ends in "/". For "a/b/" the
    // slash is dropped first, as last_component would otherwise find nothing after it; the record
    // is then named "b".
    const bool folder = !entry.contains("fileId") || entry["fileId"].is_null();
    if (folder && !name.empty()) name.pop_back(); // the trailing "/"
    ro.name = last_component(name);
    // The listing time is the fallback. Folders keep it, and files do unless their file info holds
    // a usable time.
    ro.mtime = now_seconds();
    ro.permissions = kMode0755;
    if (folder) {
        ro.isdir = 1;
        return ro;
    }
    ro.id = json_string(entry, "fileId");
    // The first of the two keys that holds a number wins, so entries that name their size either
    // way are read here; with neither, the size keeps the record's default.
    for (const char* key : {"contentLength", "size"}) {
        if (entry.contains(key) && entry[key].is_number()) {
            ro.size = entry[key].get<int64_t>();
            break;
        }
    }
    if (entry.contains("fileInfo") && entry["fileInfo"].is_object()) {
        const std::string millis = json_string(entry["fileInfo"], "src_last_modified_millis");
        if (!millis.empty()) {
            try {
                // The service stores the time as a string of milliseconds while records hold
                // seconds: "1700000" gives 1700. stoll throws on text without a number and on one
                // out of range, and both are caught.
                ro.mtime = std::stoll(millis) / 1000;
            } catch (...) {
                // not a number: the listing time stays
            }
        }
    }
    return ro;
}

RepoObject B2Connection::ro_from_bucket(const json& entry) {
    RepoObject ro;
    ro.name = json_string(entry, "bucketName");
    ro.id = json_string(entry, "bucketId");
    ro.mtime = now_seconds();
    ro.isdir = 1;
    ro.permissions = kMode0755;
    return ro;
}

// ---- buckets -----------------------------------------------------------------------

ConnectionResult B2Connection::listbuckets(std::string, std::vector<RepoObject>& out) {
    ensure_authorization();
    const std::string account = account_id();
    // The operation needs the account id, so a login that yields none is reported as disconnected
    // before any request is sent.
    if (account.empty()) return failure(kResultDisconnected);
    HTTPConnectionResponse response = call("b2_list_buckets", json{{"accountId", account}});
    if (!response.success) return failure(result_code_for_status(response.status));
    const json reply = parse_reply(response);
    if (!reply.is_object() || !reply.contains("buckets") || !reply["buckets"].is_array()) return failure();
    std::vector<RepoObject> buckets;
    for (const json& entry : reply["buckets"]) {
        RepoObject ro = ro_from_bucket(entry);
        // Entries without a name are dropped, since the name is both the id map's key and the
        // path.
        if (!ro.name.empty()) buckets.push_back(std::move(ro));
    }
    {
        // This account's ids are replaced; other accounts' stay.
        std::lock_guard<std::mutex> lock(bucket_ids_mutex);
        // Old entries go before the new ones are added, so a bucket that was deleted or made again
        // does not keep a stale id. The lock is taken only after the network call, so other
        // threads do not wait on the service.
        for (auto it = bucket_ids.begin(); it != bucket_ids.end();) {
            it = it->first.first == account ? bucket_ids.erase(it) : std::next(it);
        }
        // The names and ids are copied here, before the next loop moves the records out.
        for (const RepoObject& ro : buckets) bucket_ids[{account, ro.name}] = ro.id;
    }
    for (RepoObject& ro : buckets) {
        ro.path = "/" + ro.name;
        out.push_back(std::move(ro));
    }
    return ConnectionResult(kResultSuccess);
}

std::string B2Connection::bucket_id(const std::string& bucket) {
    if (bucket.empty()) return "";
    ensure_authorization();
    const std::string account = account_id();
    {
        // The lock must be released before listbuckets runs, because that method takes the same
        // mutex, which is not recursive; holding it across the call would deadlock.
        std::lock_guard<std::mutex> lock(bucket_ids_mutex);
        auto it = bucket_ids.find({account, bucket});
        if (it != bucket_ids.end()) return it->second;
    }
    std::vector<RepoObject> ignored;
    // A name that is not in the map costs one listing of all buckets, which fills the map. Misses
    // are not remembered, so asking for an unknown bucket lists them again each time.
    if (!listbuckets("/", ignored).success()) return "";
    std::lock_guard<std::mutex> lock(bucket_ids_mutex);
    auto it = bucket_ids.find({account, bucket});
    // An empty id stands for an unknown bucket; a failed listing gives the same answer above.
    // Callers mostly report either as not found.
    return it == bucket_ids.end() ? "" : it->second;
}

// ---- listings and search --------------------------------------------------------

ConnectionResult B2Connection::list_page(const json& body, json& reply) {
    HTTPConnectionResponse response = call("b2_list_file_names", body);
    if (!response.success) return failure(result_code_for_status(response.status));
    reply = parse_reply(response);
    // After success, reply["files"] is sure to be an array, so callers loop over it or test it for
    // emptiness without checking again.
    if (!reply.is_object() || !reply.contains("files") || !reply["files"].is_array()) return failure();
    return ConnectionResult(kResultSuccess);
}

ConnectionResult B2Connection::listdir(std::string path, std::string, std::vector<RepoObject>& out) {
    const std::string store = store_path(path);
    // Only "/" is shorter than two characters: with nothing mounted below the root, the drive's
    // root shows the account's buckets.
    if (store.size() < 2) return listbuckets(store, out);
    return listfolder(store, out);
}

// Expects a store path, as listdir hands it on, not a drive path. The bucket's id is needed for
// the request, so an unknown bucket ends here as not found.
ConnectionResult B2Connection::listfolder(std::string path, std::vector<RepoObject>& out) {
    const std::string bucket = container_from_path(path);
    const std::string id = bucket_id(bucket);
    if (id.empty()) return failure(kResultNotFound);
    std::string prefix = name_in_bucket(path);
    // The closing slash keeps siblings out: prefix "docs/" does not match "docs2/a". For the
    // bucket itself the prefix stays empty and is not sent.
    if (!prefix.empty()) prefix += "/";

    std::vector<RepoObject> listed; // handed over only when every page was read
    std::string next;
    for (;;) {
        // The delimiter makes the service fold everything deeper into one folder entry per name,
        // so a page holds only the direct children.
        json body = {{"bucketId", id}, {"delimiter", "/"}, {"maxFileCount", kPageSize}};
        if (!prefix.empty()) body["prefix"] = prefix;
        if (!next.empty()) body["startFileName"] = next;
        json reply;
        if (ConnectionResult page = list_page(body, reply); !page.success()) return page;
        for (const json& entry : reply["files"]) {
            RepoObject ro = ro_from_json(entry);
            // An object whose name ends in a slash, such as "a/", has nothing after it and so no
            // name to show.
            if (ro.name.empty()) continue;
            ro.path = drive_path(path + "/" + ro.name);
            listed.push_back(std::move(ro));
        }
        const std::string following = json_string(reply, "nextFileName");
        if (following.empty()) break;
        // The reply names the file at which the next page starts. Getting the same name twice
        // would ask for the same page forever, so the whole listing fails and out stays untouched.
        if (following == next) return failure(); // the listing does not advance
        next = following;
    }
    out.insert(out.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    return ConnectionResult(kResultSuccess);
}

ConnectionResult B2Connection::searchBucket(std::string path, std::string query, std::string& marker,
                                            std::vector<RepoObject>& out) {
    // One page of every file below the folder (no delimiter), per call.
    const std::string store = store_path(path);
    const std::string bucket = container_from_path(store);
    if (bucket.empty()) {
        // The marker carries the search from call to call: empty starts it, a file name continues
        // there, and "done" tells the caller to stop. With no bucket in the path there is nothing
        // to search, so it ends at once.
        marker = "done";
        return ConnectionResult(kResultSuccess);
    }
    const std::string id = bucket_id(bucket);
    if (id.empty()) return failure(kResultNotFound);
    std::string prefix = name_in_bucket(store);
    if (!prefix.empty()) prefix += "/";
    json body = {{"bucketId", id}, {"maxFileCount", kPageSize}};
    if (!prefix.empty()) body["prefix"] = prefix;
    if (!marker.empty() && marker != "done") body["startFileName"] = marker;
    json reply;
    if (ConnectionResult page = list_page(body, reply); !page.success()) return page;
    for (const json& entry : reply["files"]) {
        RepoObject ro = ro_from_json(entry);
        const std::string name = json_string(entry, "fileName");
        if (ro.name.empty() || name.empty()) continue;
        // The query is matched, with case, against the whole name below the searched folder, not
        // just the last component. Under "docs/", the file "docs/cat/a.txt" matches "cat" but not
        // "docs". Cutting by length relies on the request's prefix, which each listed name starts
        // with.
        if (name.substr(prefix.size()).find(query) == std::string::npos) continue;
        ro.path = drive_path("/" + bucket + "/" + name);
        out.push_back(std::move(ro));
    }
    const std::string following = json_string(reply, "nextFileName");
    if (!following.empty() && following == marker) return failure(); // the listing does not advance
    marker = following.empty() ? "done" : following;
    return ConnectionResult(kResultSuccess);
}

// ---- folders ---------------------------------------------------------------------

std::pair<std::string, std::string> B2Connection::upload_url(const std::string& bucket_id) {
    HTTPConnectionResponse response = call("b2_get_upload_url", json{{"bucketId", bucket_id}});
    // A failed call gives two empty strings, and post_upload gives up when either one is empty.
    if (!response.success) return {};
    const json reply = parse_reply(response);
    return {json_string(reply, "uploadUrl"), json_string(reply, "authorizationToken")};
}

HTTPConnectionResponse B2Connection::post_upload(const std::string& bucket_id, HTTPConnectionRequest request,
                                                 const std::shared_ptr<CacheFD>& file, HTTPUploadHandle* stream) {
    HTTPConnectionResponse response;
    response.status = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto [url, token] = upload_url(bucket_id);
        // On the first round this returns the response with status 0. On the second it returns the
        // refusal that led to the retry, so the caller still sees a real status.
        if (url.empty() || token.empty()) return response;
        // Each attempt sends a copy, because the request is moved into _perform and the original
        // must remain for a second try.
        HTTPConnectionRequest sent = request;
        sent.renew_handle_if_used();
        sent.url = url;
        sent.headers["Authorization"] = token;
        // The file position and the stream's counters go back to the start, or a second attempt
        // would send only what the first had left over.
        if (file) file->set_upload_position(0);
        if (stream) {
            stream->bytes_sent = 0;
            stream->file_done = false;
        }
        response = _perform(std::move(sent), 1, 0);
        if (response.success) return response;
        // Cancelling is tested before the status, so a cancelled upload is not tried again even
        // when its status would allow it.
        if (stream && stream->cancel && *stream->cancel) return response;
        KVLOG("http") << "Upload failed with status " << response.status << ": "
                      << http_log::redacted_text(response.body);
        if (!retry_with_new_url(response)) return response;
    }
    return response;
}

ConnectionResult B2Connection::mkdir(std::string name, std::string parent, int) {
    // A parent of "/" is dropped to avoid a double slash: "x" in "/" gives "/x", and in "/a" it
    // gives "/a/x".
    const std::string folder = (parent == "/" ? std::string() : parent) + "/" + name;
    const std::string marker = store_path(folder + "/" + kFolderMarker);
    const std::string bucket = container_from_path(marker);
    const std::string file_name = name_in_bucket(marker);
    // The bucket must exist already; mkdir does not create one. At the root of a drive that shows
    // buckets, the new folder's own name is looked up as the bucket.
    const std::string id = bucket_id(bucket);
    if (id.empty()) return failure(kResultNotFound);

    HTTPConnectionRequest request;
    request.method = "POST";
    request.headers["X-Bz-File-Name"] = quote_uri(file_name);
    request.headers["X-Bz-Content-Sha1"] = kEmptySha1;
    request.content_type = "b2/x-auto";
    request.content_length = 0;
    HTTPConnectionResponse response = post_upload(id, request, nullptr, nullptr);
    if (!response.success) return failure(result_code_for_status(response.status));
    RepoObject ro;
    ro.name = name;
    ro.path = collapse_slashes(folder);
    // Folders have no file id, so the path stands in as the record's id.
    ro.id = ro.path;
    ro.isdir = 1;
    ro.mtime = now_seconds();
    ro.permissions = kMode0755;
    return ConnectionResult(ro);
}

// ---- uploads ----------------------------------------------------------------------

ConnectionResult B2Connection::upload(std::string path, std::string, std::string, const std::shared_ptr<CacheFD> file,
                                      bool* cancel) {
    if (!file) return failure();
    const std::string store = store_path(path);
    const int64_t size = static_cast<int64_t>(file->size());
    // A file of exactly the limit still goes as a single request; one byte more makes it a large
    // file sent in parts.
    if (size > std::min(part_size, kMaxSingleUpload)) return upload_large(store, file, cancel);

    const std::string bucket = container_from_path(store);
    const std::string file_name = name_in_bucket(store);
    // An empty name means the path is a bucket or the root, which cannot be written as a file.
    if (file_name.empty()) return failure(kResultForbidden);
    const std::string id = bucket_id(bucket);
    if (id.empty()) return failure(kResultNotFound);

    HTTPUploadHandle stream(store, cancel);
    // The stream lives in this method's frame and the request holds only a pointer to it, so it
    // must outlive every attempt in post_upload. Its byte limit equals the announced content
    // length.
    stream.connection = this;
    stream.cache_fd = file;
    stream.byte_limit = static_cast<uint64_t>(size);
    HTTPConnectionRequest request;
    request.method = "POST";
    request.headers["X-Bz-File-Name"] = quote_uri(file_name);
    request.headers["X-Bz-Content-Sha1"] = file->sha1();
    // Seconds are sent as milliseconds, the form ro_from_json divides by 1000 when the file is
    // listed again.
    request.headers["X-Bz-Info-src_last_modified_millis"] = std::to_string(static_cast<int64_t>(file->mtime()) * 1000);
    request.content_type = "b2/x-auto";
    request.content_length = size;
    request.upload = &stream;
    HTTPConnectionResponse response = post_upload(id, request, file, &stream);
    file->set_uploading(0);
    if (!response.success) {
        // A cancelled transfer shows up as a failed response too, so the flag is tested first;
        // otherwise the caller would get an ordinary error.
        if (cancel && *cancel) return failure(kResultCancelled);
        return failure(result_code_for_status(response.status));
    }
    const json reply = parse_reply(response);
    RepoObject ro;
    ro.name = basename_from_path(path);
    ro.path = path;
    ro.id = json_string(reply, "fileId");
    ro.size = size;
    ro.mtime = now_seconds();
    ro.permissions = kMode0755;
    if (ro.id.empty()) return failure(); // the service did not take it as a file
    return ConnectionResult(ro);
}

ConnectionResult B2Connection::upload_large(const std::string& store, const std::shared_ptr<CacheFD>& file,
                                            bool* cancel) {
    file->set_uploading(1);
    file->set_upload_position(0);
    B2UploadHandle handle;
    // upload_chunk answers 1 while more parts follow, 0 when the last was taken and -1 on failure.
    // The file appears under its name only after the commit, so both must succeed.
    int step = 1;
    while (step == 1) step = upload_chunk(store, handle, file, cancel);
    if (step == 0 && commit_chunked_upload(store, handle) == 0) {
        file->set_uploading(0);
        RepoObject ro;
        ro.name = basename_from_path(store);
        ro.path = drive_path(store);
        ro.id = handle.file_id;
        ro.size = static_cast<int64_t>(file->size());
        ro.mtime = now_seconds();
        ro.permissions = kMode0755;
        return ConnectionResult(ro);
    }
    // An unfinished large file keeps its parts at the service: cancel it.
    if (!handle.file_id.empty()) cancel_chunked_upload(handle);
    file->set_uploading(0);
    // The flag decides which error is reported, after the parts were given up. The outcome of the
    // cancel request itself does not change the result.
    return failure(cancel && *cancel ? kResultCancelled : kResultGenericError);
}

int B2Connection::initiate_chunked_upload(const std::string& path, B2UploadHandle& handle, int64_t size,
                                          int64_t mtime_millis) {
    const std::string id = bucket_id(container_from_path(path));
    const std::string file_name = name_in_bucket(path);
    if (id.empty() || file_name.empty()) return -1;
    // Parts within the service's limits: at least the minimum, no more
    // than the allowed count, none above the maximum.
    int64_t part = std::max(part_size, static_cast<int64_t>(1));
    // Whole-number division leaves out a short last part, hence ">=" and the spare part in the
    // divisor. If kMaxParts were 10, size 100 with parts of 10 would give 100 / 9 + 1 = 12, so
    // nine parts: eight of 12 and one of 4.
    if (size / part >= kMaxParts) part = size / (kMaxParts - 1) + 1;
    if (part > kMaxPartSize) return -1; // larger than the service stores
    handle.part_size = part;
    json body = {{"bucketId", id}, {"fileName", file_name}, {"contentType", "b2/x-auto"}};
    body["fileInfo"] = {{"src_last_modified_millis", std::to_string(mtime_millis)}};
    HTTPConnectionResponse response = call("b2_start_large_file", body);
    if (!response.success) return -1;
    handle.file_id = json_string(parse_reply(response), "fileId");
    // The file id ties all later part, finish and cancel calls together. Without one there is
    // nothing to send parts to, so an empty id counts as failure.
    return handle.file_id.empty() ? -1 : 0;
}

int B2Connection::upload_chunk(const std::string& path, B2UploadHandle& handle, const std::shared_ptr<CacheFD>& file,
                               bool* cancel) {
    // The first call starts the large file; later ones find the id in the handle and go straight
    // to the next part.
    if (handle.file_id.empty() &&
        initiate_chunked_upload(path, handle, static_cast<int64_t>(file->size()),
                                static_cast<int64_t>(file->mtime()) * 1000) != 0) {
        return -1;
    }
    const int64_t part = handle.part_size;
    int64_t length = 0;
    for (;;) {
        const int64_t size = static_cast<int64_t>(file->size());
        // The cache file may still be filling, so the loop waits for a full part or for the end of
        // the file. With parts of 100 and a finished file of 250, three calls take 100, 100 and 50
        // bytes.
        if (size >= static_cast<int64_t>(handle.uploaded) + part) {
            length = part;
            break;
        }
        if (file_complete(file)) {
            length = size - static_cast<int64_t>(handle.uploaded);
            break;
        }
        // Tested on every round of the wait, so that a writer which stops delivering does not hold
        // a cancelled upload here.
        if (cancel && *cancel) return -1;
        orbisk::clock().sleep_for(std::chrono::milliseconds(100));
        KVLOG("http") << "Sleeping while cache buffer fills";
    }
    // Nothing is left when the file turned out complete right after a part that ended at its last
    // byte; that is success. With no part sent at all the file is empty, and a large file cannot
    // be finished without parts.
    if (length <= 0) return handle.part_sha1s.empty() ? -1 : 0;
    // The part size was worked out from the file's size at the first call. A file that grew since
    // then can need more parts than allowed.
    if (handle.part_number > kMaxParts) return -1;

    // The checksum is taken once before the attempts, as a retry sends the same range again.
    const std::string sha1 = sha1_of_range(file, handle.uploaded, static_cast<uint64_t>(length));
    if (sha1.empty()) return -1;
    HTTPConnectionResponse response;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // One part address serves several parts: it stays in the handle and is asked for again
        // only after a refusal cleared it.
        if (handle.upload_url.empty()) {
            HTTPConnectionResponse got = call("b2_get_upload_part_url", json{{"fileId", handle.file_id}});
            if (!got.success) return -1;
            const json reply = parse_reply(got);
            handle.upload_url = json_string(reply, "uploadUrl");
            handle.upload_token = json_string(reply, "authorizationToken");
            if (handle.upload_url.empty()) return -1;
        }
        HTTPUploadHandle stream(prepend_mountpoint(path), cancel);
        stream.connection = this;
        stream.cache_fd = file;
        stream.byte_limit = static_cast<uint64_t>(length);
        // Set anew for each attempt, since a failed one may have moved the position part of the
        // way through this range.
        file->set_upload_position(handle.uploaded);
        HTTPConnectionRequest request(handle.upload_url);
        request.method = "POST";
        request.headers["Authorization"] = handle.upload_token;
        request.headers["X-Bz-Part-Number"] = std::to_string(handle.part_number);
        request.headers["X-Bz-Content-Sha1"] = sha1;
        request.content_type = "application/octet-stream";
        request.content_length = length;
        request.upload = &stream;
        response = _perform(std::move(request), 1, 0);
        // A reply of success counts only when the stream sent the whole part. A shorter transfer
        // is marked as failed below, so it cannot slip past the check after the loop.
        if (response.success && stream.bytes_sent == static_cast<uint64_t>(length)) break;
        KVLOG("http") << "Part " << handle.part_number << " failed with status " << response.status << ": "
                      << http_log::redacted_text(response.body);
        response.success = 0;
        if ((cancel && *cancel) || !retry_with_new_url(response)) return -1;
        handle.upload_url.clear(); // the service asks for a new part URL
    }
    if (!response.success) return -1;
    // The handle moves on only after the part was taken. Offset, checksum list and part number
    // change together, so the list stays in part order, as commit_chunked_upload hands it over.
    handle.uploaded += static_cast<uint64_t>(length);
    handle.part_sha1s.push_back(sha1);
    ++handle.part_number;
    // The size is read again, so data that arrived during the transfer leads to another call. A
    // file whose bytes are all sent but which is still open gives 1 as well, and the next call
    // waits for its end.
    return handle.uploaded == file->size() && file_complete(file) ? 0 : 1;
}

int B2Connection::commit_chunked_upload(const std::string&, B2UploadHandle& handle) {
    // Joins the parts into the file. The checksums must be in order of part number, which
    // upload_chunk ensures by adding each one as its part is taken.
    HTTPConnectionResponse response =
        call("b2_finish_large_file", json{{"fileId", handle.file_id}, {"partSha1Array", handle.part_sha1s}});
    return response.success ? 0 : -1;
}

int B2Connection::cancel_chunked_upload(B2UploadHandle& handle) {
    HTTPConnectionResponse response = call("b2_cancel_large_file", json{{"fileId", handle.file_id}});
    return response.success ? 0 : -1;
}

// ---- rename, delete, download ----------------------------------------------------

B2Connection::Found B2Connection::find_current(const std::string& bucket_id, const std::string& name) {
    Found found;
    // The name's versions come first, newest first: two tell the current
    // one and whether older ones remain.
    json body = {{"bucketId", bucket_id}, {"startFileName", name}, {"prefix", name}, {"maxFileCount", 2}};
    HTTPConnectionResponse response = call("b2_list_file_versions", body);
    if (!response.success) return found;
    const json reply = parse_reply(response);
    if (!reply.is_object() || !reply.contains("files") || !reply["files"].is_array()) return found;
    // From here on the service has answered. With ok set and exists unset, the name is known not
    // to list; with ok unset, nothing is known, and callers must not treat that as a missing file.
    found.ok = true;
    const json& files = reply["files"];
    // The prefix also matches longer names: asking for "a" may bring "a.txt" first, which means
    // that "a" itself has no version.
    if (files.empty() || json_string(files[0], "fileName") != name) return found;
    // The newest version may be a marker that hides the name instead of an upload; the file then
    // does not exist for the drive, though older versions may remain.
    found.exists = json_string(files[0], "action") == "upload";
    found.file_id = json_string(files[0], "fileId");
    found.size = ro_from_json(files[0]).size;
    // More versions of the name: the second entry, or a next page that
    // starts at the name again.
    found.older = (files.size() > 1 && json_string(files[1], "fileName") == name) ||
                  (files.size() == 1 && json_string(reply, "nextFileName") == name);
    return found;
}

ConnectionResult B2Connection::unlink_name(const std::string& bucket_id, const std::string& name) {
    const Found found = find_current(bucket_id, name);
    if (!found.ok) return failure();
    // Counting a missing name as success lets unlink delete a folder that never had a marker.
    if (!found.exists) return ConnectionResult(kResultSuccess); // the name does not list: nothing to do
    HTTPConnectionResponse response =
        call("b2_delete_file_version", json{{"fileId", found.file_id}, {"fileName", name}});
    if (!response.success) return failure(result_code_for_status(response.status));
    if (!found.older) return ConnectionResult(kResultSuccess);
    // An older version would show again: hide the name.
    response = call("b2_hide_file", json{{"bucketId", bucket_id}, {"fileName", name}});
    if (!response.success) return failure(result_code_for_status(response.status));
    return ConnectionResult(kResultSuccess);
}

ConnectionResult B2Connection::unlink(std::string path, std::string, bool isdir) {
    const std::string store = store_path(path);
    const std::string bucket = container_from_path(store);
    const std::string name = name_in_bucket(store);
    if (name.empty()) return failure(kResultForbidden); // buckets are not deleted from here
    const std::string id = bucket_id(bucket);
    if (id.empty()) return failure(kResultNotFound);
    // For a file, removing the name is the whole job.
    if (!isdir) return unlink_name(id, name);

    // A folder: its marker goes, and the folder is gone when nothing is left below it.
    ConnectionResult marker = unlink_name(id, name + "/" + kFolderMarker);
    if (!marker.success()) return marker;
    json reply;
    ConnectionResult page = list_page(json{{"bucketId", id}, {"prefix", name + "/"}, {"maxFileCount", 1}}, reply);
    if (!page.success()) return page;
    // The marker was removed just before, so whatever the one-entry listing finds is real content.
    // That content also keeps the folder visible, since listings derive folders from the names
    // below them.
    if (!reply["files"].empty()) {
        KVLOG("http") << "Folder " << path << " is not empty; it stays";
        return failure(kResultConflict);
    }
    return ConnectionResult(kResultSuccess);
}

ConnectionResult B2Connection::rename(std::string from_path, std::string, std::string, std::string to_path,
                                      std::string, bool isdir) {
    if (isdir) return failure(); // see can_rename_dir
    const std::string source = store_path(from_path);
    const std::string destination = store_path(to_path);
    const std::string source_bucket = bucket_id(container_from_path(source));
    const std::string destination_bucket = bucket_id(container_from_path(destination));
    const std::string source_name = name_in_bucket(source);
    const std::string destination_name = name_in_bucket(destination);
    if (source_bucket.empty() || destination_bucket.empty()) return failure(kResultNotFound);
    if (source_name.empty() || destination_name.empty()) return failure(kResultForbidden);

    // The copy works from a file id, not a name, so the current version is looked up first. Its
    // size decides between a single copy and one made in parts.
    const Found found = find_current(source_bucket, source_name);
    if (!found.ok) return failure();
    if (!found.exists) return failure(kResultNotFound);
    const std::string new_id = copy_file(found.file_id, found.size, destination_bucket, destination_name,
                                         destination_bucket != source_bucket);
    if (new_id.empty()) return failure(); // the source stays
    // The source goes only after the copy has its id, so a failure before this point loses
    // nothing. If the removal fails, the rename still succeeds and the file is listed under both
    // names.
    if (!unlink_name(source_bucket, source_name).success()) {
        KVLOG("http") << "Renamed " << from_path << " to " << to_path << " but the source could not be removed";
    }
    RepoObject ro;
    ro.name = basename_from_path(to_path);
    ro.path = to_path;
    ro.id = new_id;
    ro.size = found.size;
    ro.mtime = now_seconds();
    ro.permissions = kMode0755;
    return ConnectionResult(ro);
}

std::string B2Connection::copy_file(const std::string& source_id, int64_t size, const std::string& bucket_id,
                                    const std::string& name, bool other_bucket) {
    if (size <= copy_limit) {
        json body = {{"sourceFileId", source_id}, {"fileName", name}};
        // The destination bucket is named only when it differs from the source's.
        if (other_bucket) body["destinationBucketId"] = bucket_id;
        HTTPConnectionResponse response = call("b2_copy_file", body);
        return response.success ? json_string(parse_reply(response), "fileId") : std::string();
    }
    // Larger than one copy takes: a large file whose parts are ranges of the source.
    HTTPConnectionResponse started =
        call("b2_start_large_file", json{{"bucketId", bucket_id}, {"fileName", name}, {"contentType", "b2/x-auto"}});
    if (!started.success) return "";
    const std::string large_id = json_string(parse_reply(started), "fileId");
    if (large_id.empty()) return "";
    int64_t part = std::max(part_size, static_cast<int64_t>(1));
    if (size / part >= kMaxParts) part = size / (kMaxParts - 1) + 1;
    std::vector<std::string> sha1s;
    // A part may not exceed what one copy call takes or the largest part. If it does, the loop is
    // skipped and the large file that was just started is cancelled below.
    bool ok = part <= std::min(copy_limit, kMaxPartSize);
    for (int64_t first = 0; ok && first < size; first += part) {
        // Ranges include their last byte. Size 250 with parts of 100 gives 0-99, 100-199 and
        // 200-249.
        const int64_t last = std::min(size, first + part) - 1;
        HTTPConnectionResponse copied = call("b2_copy_part", json{{"sourceFileId", source_id},
                                                                  {"largeFileId", large_id},
                                                                  {"partNumber", static_cast<int>(sha1s.size()) + 1},
                                                                  {"range", "bytes=" + std::to_string(first) + "-" +
                                                                                std::to_string(last)}});
        // The service reports the checksum of each copied part, as no data passes through here to
        // be hashed. An empty one stops the loop, and the list is then not used.
        const std::string sha1 = copied.success ? json_string(parse_reply(copied), "contentSha1") : std::string();
        ok = !sha1.empty();
        sha1s.push_back(sha1);
    }
    if (ok && call("b2_finish_large_file", json{{"fileId", large_id}, {"partSha1Array", sha1s}}).success) {
        return large_id;
    }
    // Reached when a part or the finish call failed; without this the parts already copied would
    // stay at the service.
    call("b2_cancel_large_file", json{{"fileId", large_id}});
    return "";
}

std::shared_ptr<HTTPDownloadHandle> B2Connection::open(std::string path, std::string, long long offset) {
    {
        // An open handle for the path is shared as it is, and the offset given now is not applied
        // to it. The lock is dropped before the request, so other paths can be opened in the
        // meantime.
        std::lock_guard<std::mutex> lock(download_handles_mutex);
        auto it = download_handles.find(path);
        if (it != download_handles.end()) return it->second;
    }
    // By name: the current version, whatever id the caller kept.
    ensure_authorization();
    const std::string store = store_path(path);
    HTTPConnectionRequest request(download_url() + "/file/" + quote_uri(container_from_path(store)) + "/" +
                                  quote_uri(name_in_bucket(store)));
    auto handle = std::make_shared<HTTPDownloadHandle>(offset, request.curl);
    handle->error = 0;
    request.download = handle;
    _perform(std::move(request), 1, 0);
    {
        std::lock_guard<std::mutex> lock(last_opened_mutex_);
        // Kept apart from download_handles so that download can still read the transfer's status
        // once its own attempt has ended.
        last_opened_[path] = handle;
    }
    std::lock_guard<std::mutex> lock(download_handles_mutex);
    download_handles[path] = handle;
    return handle;
}

ConnectionResult B2Connection::download(std::string path, std::string id, char* buf, off_t offset, off_t size,
                                        off_t file_size, int* out_len) {
    // The first attempt runs with the token at hand; the code below looks only at how its transfer
    // ended.
    ConnectionResult result = HTTPConnection::download(path, id, buf, offset, size, file_size, out_len);
    std::shared_ptr<HTTPDownloadHandle> last;
    {
        std::lock_guard<std::mutex> lock(last_opened_mutex_);
        auto it = last_opened_.find(path);
        if (it != last_opened_.end()) {
            // The entry is taken out whether the read worked or not, so a later call does not
            // judge its result by an old handle's status.
            last = std::move(it->second);
            last_opened_.erase(it);
        }
    }
    // Only a 401 from the handle that was opened leads to a second read; other failures go back to
    // the caller unchanged.
    if (result.success() || !last || last->status != 401) return result;
    // Streamed transfers are not repeated by the transport: renew the
    // account token here (a download refusal is a token refusal) and read again.
    HTTPConnectionResponse refused;
    // The renewal works from a response, and a streamed transfer leaves only a status, so one is
    // built with the error code of an expired token.
    refused.status = 401;
    refused.body = R"({"code":"expired_auth_token"})";
    if (!renew_authorization_after(refused)) return result;
    // The read is repeated once, and its result is final, so a token refused again cannot cause a
    // loop.
    return HTTPConnection::download(path, id, buf, offset, size, file_size, out_len);
}
