// orbisk-demo-peer: an S3 server on loopback (127.0.0.1) that the demo
// (`make run`) mounts as a drive and the benchmarks run their clients
// against. A small multi-threaded HTTP/1.1 server that answers the S3
// requests at the speed of the machine. With --root it serves a folder
// (peer_folder.h): each folder at its top is a bucket, the files below it
// its objects, and every change is written there. Without it the store
// lives in memory; large bodies past a memory limit go into unnamed files of
// its state folder (peer_store.h).
//
// It checks no signature and no permission: any access key and secret are
// taken. It takes path-style requests (and virtual-host style for a bucket
// that exists), with whatever Authorization headers clients send.
//
// Answered: buckets (create, HEAD, delete, list, location, versioning, ACL
// and the "not configured" answers for policy, CORS, lifecycle, tagging,
// encryption and object lock); objects (GET with a Range and conditions,
// HEAD, PUT with Content-Length, chunked or aws-chunked bodies, DELETE,
// CopyObject, DeleteObjects); multipart uploads (create, upload part, upload
// part copy, complete, abort, list parts, list uploads); ListObjects V1 and
// V2 with prefix, delimiter, max-keys, marker, start-after, continuation
// token and URL encoding. Anything else gets an S3 XML error.
//
// ETags: MD5 of the body, "<MD5 of the parts' MD5s>-<parts>" for a
// multipart upload.
//
// Usage: orbisk-demo-peer --dir <state folder> [--root <served folder>]
//                         [--port N (0: any)] [--log 0|1|2]
//                         [--memory MiB of large bodies held in memory (4096)]
// It prints "ENDPOINT=http://127.0.0.1:<port>" on standard output once it
// listens and writes the same line and "PID=<its process id>" into
// <state folder>/settings.
// --log 1 prints one line per request on standard error; 2 adds its headers
// (of Authorization only the scheme).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peer_exchange.h"
#include "peer_folder.h"

namespace demo_peer {
namespace {

// 5 MiB, 5242880 bytes. complete_upload() asks this of the parts before the last one; the last may
// be smaller.
constexpr uint64_t kSmallestPart = 5u << 20;
// Upper limit for one page of a listing, and the page size when the client names none.
constexpr size_t kMostKeys = 1000;
// Bodies up to this size are sent in one piece with their head.
constexpr uint64_t kOneSend = 64u << 10;

// Set in main() before the first connection thread starts and read without a lock afterwards.
int g_log = 0;
// Held for the whole entry of a request, so the lines of two connections do not mix.
std::mutex g_log_mutex;
std::atomic<uint64_t> g_request_id{1};
// Shared by all connection threads. Its mutex is taken shared for reading and exclusive for
// changes. Code that also needs g_root_mutex takes that one first; the opposite order could
// deadlock two requests.
Store g_store;

// ---------------------------------------------------------------- buckets

bool bucket_exists(const std::string& name) {
    // The lock ends with the call, so the answer describes that moment. It must not be called with
    // the store mutex already held, because a shared_mutex cannot be taken twice by one thread.
    std::shared_lock<std::shared_mutex> lock(g_store.mutex);
    return g_store.buckets.count(name) != 0;
}

void list_buckets(Exchange& ex) {
    std::string inner = std::string(kOwner) + "<Buckets>";
    {
        // Covers the building of the text and ends before the answer is sent, so a slow client
        // does not hold up writers.
        std::shared_lock<std::shared_mutex> lock(g_store.mutex);
        for (const auto& [name, b] : g_store.buckets)
            inner += "<Bucket>" + tag("Name", xml_escape(name)) + tag("CreationDate", iso_date(b.created_ms)) + "</Bucket>";
    }
    ex.xml(200, "ListAllMyBucketsResult", inner + "</Buckets>");
}

// Serves both versions of the listing. Marker, start-after and continuation token are first turned
// into one start key; list_page() then picks the page under the lock, and the XML is built after
// the lock is released.
void list_objects(Exchange& ex, bool v2) {
    const bool url = ex.q("encoding-type") == "url";
    // URL encoding comes first and XML escaping second, so that the escapes belong to the document
    // and not to the key.
    const auto enc = [&](const std::string& s) { return xml_escape(url ? url_encode(s, true) : s); };
    const std::string prefix = ex.q("prefix"), delimiter = ex.q("delimiter");
    size_t max = kMostKeys;
    // A larger wish is cut down, so 5000 gives 1000. Text that is no number gives 0.
    if (ex.has("max-keys")) max = std::min<size_t>(kMostKeys, std::strtoull(ex.q("max-keys").c_str(), nullptr, 10));
    std::string start;
    if (v2) {
        // The token wins over start-after, which clients may repeat with later pages. It is the
        // hex form of the page.next sent with the previous page. For start-after a zero byte is
        // added: "a" followed by a zero byte is the smallest string greater than "a", so the key
        // "a" itself is left out.
        if (ex.has("continuation-token")) start = hex_decode(ex.q("continuation-token"));
        else if (ex.has("start-after")) start = ex.q("start-after") + std::string(1, '\0');
    } else if (ex.has("marker")) {
        const std::string marker = ex.q("marker");
        // Past the marker; past all of a common prefix given as the marker.
        const bool common = !delimiter.empty() && marker.size() >= delimiter.size() &&
                            marker.compare(marker.size() - delimiter.size(), delimiter.size(), delimiter) == 0 &&
                            marker.rfind(prefix, 0) == 0 && marker.size() > prefix.size();
        // With delimiter "/" and no prefix, the marker "photos/" skips everything below photos/,
        // since that group was already reported as one common prefix. The marker "a.txt" is a
        // plain key and just gets the zero byte.
        start = common ? past_prefix(marker) : marker + std::string(1, '\0');
        // An empty start is what a request without a marker uses, so it would begin the listing
        // again. Two 0xff bytes stand for a place past the ordinary keys instead.
        if (common && start.empty()) start = std::string(1, '\xff') + std::string(1, '\xff');
    }
    Page page;
    {
        std::shared_lock<std::shared_mutex> lock(g_store.mutex);
        const auto b = g_store.buckets.find(ex.bucket);
        if (b == g_store.buckets.end()) return ex.error(404, "NoSuchBucket", "The specified bucket does not exist");
        page = list_page(b->second, prefix, delimiter, start, max);
    }
    std::string inner = tag("Name", xml_escape(ex.bucket)) + tag("Prefix", enc(prefix));
    if (!delimiter.empty()) inner += tag("Delimiter", enc(delimiter));
    inner += tag("MaxKeys", std::to_string(max));
    if (url) inner += tag("EncodingType", "url");
    inner += tag("IsTruncated", page.truncated ? "true" : "false");
    // Version 1 carries the owner in its entries; version 2 adds it when the client asks.
    const bool owner = !v2 || ex.q("fetch-owner") == "true";
    if (v2) {
        // Common prefixes count as well: 3 keys and 2 prefixes give 5.
        inner += tag("KeyCount", std::to_string(page.keys.size() + page.prefixes.size()));
        if (ex.has("continuation-token")) inner += tag("ContinuationToken", xml_escape(ex.q("continuation-token")));
        if (ex.has("start-after")) inner += tag("StartAfter", enc(ex.q("start-after")));
        // Hex keeps the token to plain characters whatever bytes the key has, so it needs no
        // escaping here and comes back unchanged in the next request.
        if (page.truncated) inner += tag("NextContinuationToken", hex_encode(page.next));
    } else {
        inner += tag("Marker", enc(ex.q("marker")));
        if (page.truncated) inner += tag("NextMarker", enc(page.last));
    }
    for (const auto& [key, object] : page.keys) {
        inner += "<Contents>" + tag("Key", enc(key)) + tag("LastModified", iso_date(object->modified_ms)) +
                 tag("ETag", "&quot;" + object->etag + "&quot;") + tag("Size", std::to_string(object->size)) +
                 (owner ? kOwner : "") + tag("StorageClass", "STANDARD") + "</Contents>";
    }
    for (const auto& p : page.prefixes) inner += "<CommonPrefixes>" + tag("Prefix", enc(p)) + "</CommonPrefixes>";
    ex.xml(200, "ListBucketResult", inner);
}

// Answers with one page that holds all matching uploads and therefore reports that nothing was cut
// off.
void list_uploads(Exchange& ex) {
    const std::string prefix = ex.q("prefix");
    std::string inner = tag("Bucket", xml_escape(ex.bucket)) + "<KeyMarker></KeyMarker><UploadIdMarker></UploadIdMarker>" +
                        tag("Prefix", xml_escape(prefix)) + tag("MaxUploads", "1000") + tag("IsTruncated", "false");
    {
        std::shared_lock<std::shared_mutex> lock(g_store.mutex);
        const auto b = g_store.buckets.find(ex.bucket);
        if (b == g_store.buckets.end()) return ex.error(404, "NoSuchBucket", "The specified bucket does not exist");
        // Uploads are stored by id, but the answer is ordered by key and then id, so the pairs are
        // collected and sorted first.
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& [id, u] : b->second.uploads) {
            if (u.key.rfind(prefix, 0) == 0) found.emplace_back(u.key, id);
        }
        std::sort(found.begin(), found.end());
        for (const auto& [key, id] : found) {
            // at() finds the id, because the lock has been held since it was collected.
            const Upload& u = b->second.uploads.at(id);
            inner += "<Upload>" + tag("Key", xml_escape(key)) + tag("UploadId", id) + kOwner +
                     tag("StorageClass", "STANDARD") + tag("Initiated", iso_date(u.initiated_ms)) + "</Upload>";
        }
    }
    ex.xml(200, "ListMultipartUploadsResult", inner);
}

// Handles requests that name a bucket and no key. Creation comes first, since it is the one
// request that may name an unknown bucket; after the existence check the method and the query
// choose the answer.
void bucket_request(Exchange& ex) {
    const std::string& m = ex.req.method;
    if (m == "PUT" && ex.query.empty()) {
        // Reads away the body, so that the connection can carry another request.
        discard(ex);
        {
            // Held until the store has the bucket too, so folder and store change together with
            // respect to other writers.
            std::lock_guard<std::mutex> folder(g_root_mutex);
            if (serving_folder()) {
                // The bucket becomes a folder directly below the root, so its name has to be a
                // single path segment.
                if (!path_segment(ex.bucket)) return ex.error(400, "InvalidBucketName", "The specified bucket is not valid.");
                // An existing folder is fine: creating a bucket again succeeds.
                if (::mkdir(bucket_path(ex.bucket).c_str(), 0755) != 0 && errno != EEXIST)
                    return ex.error(500, "InternalError", errno_text("The bucket's folder cannot be made"));
            }
            std::unique_lock<std::shared_mutex> lock(g_store.mutex);
            auto& b = g_store.buckets[ex.bucket];
            // A new entry starts with 0 and gets its date here. A repeated creation keeps the
            // first date, and the objects stay.
            if (b.created_ms == 0) b.created_ms = now_ms();
        }
        return ex.respond(200, {{"Location", "/" + ex.bucket}}, "");
    }
    if (!bucket_exists(ex.bucket)) {
        discard(ex);
        return ex.error(404, "NoSuchBucket", "The specified bucket does not exist");
    }
    if (m == "HEAD") return ex.respond(200, {{"x-amz-bucket-region", "us-east-1"}}, "");
    if (m == "DELETE" && ex.query.empty()) {
        std::lock_guard<std::mutex> folder(g_root_mutex);
        std::unique_lock<std::shared_mutex> lock(g_store.mutex);
        auto& b = g_store.buckets[ex.bucket];
        // Unfinished uploads block the deletion just as objects do.
        if (!b.objects.empty() || !b.uploads.empty()) {
            // Released before answering, so that sending does not keep other requests from the
            // store.
            lock.unlock();
            return ex.error(409, "BucketNotEmpty", "The bucket you tried to delete is not empty");
        }
        g_store.buckets.erase(ex.bucket);
        if (serving_folder()) ::rmdir(bucket_path(ex.bucket).c_str());
        lock.unlock();
        return ex.respond(204, {}, "");
    }
    // DeleteObjects: the body lists keys to delete in one go. In quiet mode the deleted keys are
    // not repeated in the answer.
    if (m == "POST" && ex.has("delete")) {
        const Received body = receive(ex);
        if (!body.ok) return ex.error(400, "IncompleteBody", "The request body was not whole");
        const std::string xml = body.blob->fd < 0 ? std::string(body.blob->bytes(), body.blob->size) : "";
        std::string inner, value;
        size_t from = 0;
        const bool quiet = xml.find("<Quiet>true</Quiet>") != std::string::npos;
        std::lock_guard<std::mutex> folder(g_root_mutex);
        std::unique_lock<std::shared_mutex> lock(g_store.mutex);
        auto& bucket = g_store.buckets[ex.bucket];
        // The position moves past each key found, so the loop ends when none is left.
        while (xml_value(xml, "Key", from, value)) {
            // The result of erase() decides just about the file. A key that did not exist is still
            // reported as deleted.
            if (bucket.objects.erase(value) != 0 && serving_folder()) remove_object(ex.bucket, bucket, value);
            if (!quiet) inner += "<Deleted>" + tag("Key", xml_escape(value)) + "</Deleted>";
        }
        lock.unlock();
        return ex.xml(200, "DeleteResult", inner);
    }
    if (m == "GET") {
        if (ex.has("location")) return ex.xml(200, "LocationConstraint", "");
        if (ex.has("versioning")) return ex.xml(200, "VersioningConfiguration", "");
        if (ex.has("acl"))
            return ex.xml(200, "AccessControlPolicy",
                          std::string(kOwner) + "<AccessControlList><Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/"
                                                "XMLSchema-instance\" xsi:type=\"CanonicalUser\"><ID>75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea54ba06a</ID></Grantee>"
                                                "<Permission>FULL_CONTROL</Permission></Grant></AccessControlList>");
        if (ex.has("uploads")) return list_uploads(ex);
        // Sub-resources that are answered as not configured. Clients ask for these and expect the
        // specific error code, so each has its own instead of a general refusal.
        static const std::map<std::string, std::pair<std::string, std::string>> unset{
            {"policy", {"NoSuchBucketPolicy", "The bucket policy does not exist"}},
            {"cors", {"NoSuchCORSConfiguration", "The CORS configuration does not exist"}},
            {"lifecycle", {"NoSuchLifecycleConfiguration", "The lifecycle configuration does not exist"}},
            {"tagging", {"NoSuchTagSet", "The TagSet does not exist"}},
            {"website", {"NoSuchWebsiteConfiguration", "The specified bucket does not have a website configuration"}},
            {"encryption",
             {"ServerSideEncryptionConfigurationNotFoundError", "The server side encryption configuration was not found"}},
            {"object-lock", {"ObjectLockConfigurationNotFoundError", "Object Lock configuration does not exist for this bucket"}},
            {"replication", {"ReplicationConfigurationNotFoundError", "The replication configuration was not found"}},
        };
        for (const auto& [sub, answer] : unset) {
            if (ex.has(sub)) return ex.error(404, answer.first, answer.second);
        }
        static const std::set<std::string> listing_args{"list-type", "prefix",      "delimiter",  "max-keys",
                                                        "marker",    "start-after", "encoding-type", "fetch-owner",
                                                        "continuation-token", "x-id"};
        // By now the known sub-resources are dealt with. An unknown parameter gets 501, because a
        // plain listing would look like an answer to a question that was not understood.
        for (const auto& [name, value] : ex.query) {
            if (!listing_args.count(name)) return ex.error(501, "NotImplemented", "Not answered here: ?" + name);
        }
        return list_objects(ex, ex.q("list-type") == "2");
    }
    discard(ex);
    ex.error(501, "NotImplemented", "A request this peer does not answer");
}

// ---------------------------------------------------------------- objects

std::shared_ptr<const Object> find_object(const std::string& bucket, const std::string& key, bool& no_bucket) {
    // The caller gets shared ownership, so it can go on sending the object after the lock is gone,
    // even if the key is deleted or overwritten meanwhile. no_bucket is set on every path and
    // tells a missing bucket from a missing key, both of which return null.
    std::shared_lock<std::shared_mutex> lock(g_store.mutex);
    const auto b = g_store.buckets.find(bucket);
    no_bucket = b == g_store.buckets.end();
    if (no_bucket) return nullptr;
    const auto o = b->second.objects.find(key);
    return o == b->second.objects.end() ? nullptr : o->second;
}

// Stores the object under its key, in the served folder first when there
// is one. An error's text, or empty.
std::string put_object(const std::string& bucket, const std::string& key, std::shared_ptr<Object> object) {
    // Held over the file write and the change of the store, so two writers of one key leave the
    // same winner in both.
    std::lock_guard<std::mutex> folder(g_root_mutex);
    if (serving_folder()) {
        if (!bucket_exists(bucket)) return "The specified bucket does not exist";
        // If the file cannot be written the store is left untouched, and readers keep seeing the
        // old object.
        if (std::string why = write_object(bucket, key, *object); !why.empty()) return why;
    }
    // Taken after the slow file write and held just to swap a pointer, so readers are hardly
    // delayed. A download already running keeps the object it started with.
    std::unique_lock<std::shared_mutex> lock(g_store.mutex);
    g_store.buckets[bucket].objects[key] = std::move(object);
    return "";
}

// The answer to a put_object() that failed.
void refuse_put(Exchange& ex, const std::string& why) {
    // put_object() returns text without a status, so the cause is worked out again from the key:
    // first a name that fits no file, then a path through a link, and anything else is an internal
    // error. Without a served folder put_object() reports no error and this is not reached.
    if (!mappable_key(ex.key)) return ex.error(400, "InvalidArgument", why);
    if (through_link(ex.bucket, object_path(ex.bucket, ex.key))) return ex.error(403, "AccessDenied", why);
    ex.error(500, "InternalError", why);
}

Headers object_headers(const Object& o) {
    Headers h{{"ETag", "\"" + o.etag + "\""}, {"Last-Modified", http_date(o.modified_ms)}, {"Accept-Ranges", "bytes"}};
    // Stored metadata may bring its own content type; the default is added when it does not, so
    // the header appears once.
    if (meta_value(o.meta, "content-type").empty()) h.emplace_back("Content-Type", "binary/octet-stream");
    for (const auto& [n, v] : o.meta) h.emplace_back(n, v);
    return h;
}

// 0 when the conditions hold, else the status to answer (304 or 412).
int conditions(const Request& req, const Object& o) {
    const std::string quoted = "\"" + o.etag + "\"";
    // Looks for the object's ETag in a comma-separated list such as "aaa", W/"bbb". Quoted, bare
    // and weak forms all count as equal, and a lone * matches any object.
    const auto matches = [&](const std::string& list) {
        if (trim(list) == "*") return true;
        size_t from = 0;
        while (from <= list.size()) {
            const size_t comma = list.find(',', from);
            const std::string item = trim(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
            if (item == quoted || item == o.etag || item == "W/" + quoted) return true;
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
        return false;
    };
    // HTTP dates have whole seconds. A change at 5900 ms was announced as second 5, so it must
    // count as 5 here; otherwise a client returning that date would be told the object is newer.
    const int64_t modified = o.modified_ms / 1000;
    if (req.has("if-match") && !matches(req.header("if-match"))) return 412;
    // The ETag condition takes precedence; the date is looked at when no If-Match was sent. The
    // same holds for the second pair below.
    if (!req.has("if-match") && req.has("if-unmodified-since")) {
        const int64_t t = parse_http_date(req.header("if-unmodified-since"));
        // A negative time leaves the condition out instead of refusing the request.
        if (t >= 0 && modified > t) return 412;
    }
    if (req.has("if-none-match") && matches(req.header("if-none-match"))) return 304;
    if (!req.has("if-none-match") && req.has("if-modified-since")) {
        const int64_t t = parse_http_date(req.header("if-modified-since"));
        if (t >= 0 && modified <= t) return 304;
    }
    return 0;
}

// Serves GET and HEAD. Conditions come first, then headers and range are settled, and the body
// goes out last, because the status cannot be changed once the head is sent.
void get_object(Exchange& ex) {
    bool no_bucket = false;
    const auto object = find_object(ex.bucket, ex.key, no_bucket);
    if (no_bucket) return ex.error(404, "NoSuchBucket", "The specified bucket does not exist");
    if (!object) return ex.error(404, "NoSuchKey", "The specified key does not exist.");
    if (const int refused = conditions(ex.req, *object)) {
        if (refused == 304) return ex.respond(304, {{"ETag", "\"" + object->etag + "\""}}, "");
        return ex.error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold");
    }
    Headers headers = object_headers(*object);
    static const std::map<std::string, std::string> overrides{
        {"response-content-type", "Content-Type"},         {"response-content-disposition", "Content-Disposition"},
        {"response-content-encoding", "Content-Encoding"}, {"response-content-language", "Content-Language"},
        {"response-cache-control", "Cache-Control"},       {"response-expires", "Expires"}};
    for (const auto& [param, name] : overrides) {
        if (!ex.has(param)) continue;
        // The stored header of that name is removed first, in whatever case it was written, so the
        // client does not receive two.
        headers.erase(std::remove_if(headers.begin(), headers.end(),
                                     [&](const auto& h) { return lower(h.first) == lower(name); }),
                      headers.end());
        headers.emplace_back(name, ex.q(param));
    }
    uint64_t from = 0, length = object->size;
    int code = 200;
    const std::string range = ex.req.header("range");
    // Several ranges, or a unit other than bytes, leave the defaults in place: the whole object
    // with status 200.
    if (range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos) {
        const std::string spec = range.substr(6);
        const size_t dash = spec.find('-');
        if (dash != std::string::npos) {
            const std::string a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
            // For 1000 bytes: "0-99" gives 100 bytes, "900-" gives 900 to 999, "990-2000" is cut
            // to 990 to 999, and "-50" means the last 50, so 950 to 999. Both ends are inclusive.
            uint64_t first = 0, last = object->size == 0 ? 0 : object->size - 1;
            bool valid = true;
            if (a.empty()) {
                const uint64_t suffix = std::strtoull(b.c_str(), nullptr, 10);
                valid = !b.empty() && suffix > 0;
                // A suffix longer than the object starts at 0 instead of wrapping below it.
                first = object->size > suffix ? object->size - suffix : 0;
            } else {
                first = std::strtoull(a.c_str(), nullptr, 10);
                if (!b.empty()) last = std::min(last, static_cast<uint64_t>(std::strtoull(b.c_str(), nullptr, 10)));
                // Compares with the end as the client wrote it, before it was cut to the size.
                // "2000-3000" on 1000 bytes is therefore well formed and gets 416 below, while
                // "9-3" is not and is ignored.
                valid = b.empty() || std::strtoull(b.c_str(), nullptr, 10) >= first;
            }
            // An empty object has no first byte, so a well-formed range on it ends here as well.
            // This also keeps the length below from wrapping.
            if (valid && (first >= object->size)) {
                return ex.error(416, "InvalidRange", "The requested range is not satisfiable",
                                {{"Content-Range", "bytes */" + std::to_string(object->size)}});
            }
            if (valid) {
                from = first;
                length = last - first + 1;
                code = 206;
                headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                          "/" + std::to_string(object->size));
            }
        }
    }
    // response_head() gets the code directly; the status is also kept in the exchange, where
    // serve() reads it for the log.
    ex.status = code;
    Headers all = ex.base_headers();
    for (auto& h : headers) all.push_back(std::move(h));
    const std::string head = response_head(code, all, length, ex.close);
    // HEAD carries the length that GET would send, but no body follows.
    if (ex.req.method == "HEAD" || length == 0) {
        if (!ex.conn.send_all(head.data(), head.size())) ex.close = true;
        return;
    }
    const std::vector<Piece> pieces = slice(object->body, from, length);
    // The body can be joined to the head when it is small, lies in memory and is one piece. Bodies
    // in files or of several pieces take the loop below.
    if (length <= kOneSend && pieces.size() == 1 && pieces[0].blob->fd < 0) {
        // A small body goes out with its head in one send: one wake-up of the reader.
        const std::string whole = head + std::string(pieces[0].blob->bytes() + pieces[0].offset, pieces[0].length);
        if (!ex.conn.send_all(whole.data(), whole.size())) ex.close = true;
        ex.sent = ex.close ? 0 : length;
        return;
    }
    if (!ex.conn.send_all(head.data(), head.size(), true)) {
        ex.close = true;
        return;
    }
    // An object from a multipart upload can have many pieces, some in files and some in memory.
    // Sending them in order yields the body without joining it in memory first.
    for (const Piece& p : pieces) {
        const bool ok = p.blob->fd >= 0 ? ex.conn.send_file(p.blob->fd, p.offset, p.length)
                                        : ex.conn.send_all(p.blob->bytes() + p.offset, p.length);
        // The head has already promised a length, so an error answer is no longer possible.
        // Closing the connection is what tells the client that the body is short.
        if (!ok) {
            ex.close = true;
            return;
        }
        ex.sent += p.length;
    }
}

// "/bucket/key" of x-amz-copy-source, decoded; false when it is not one.
bool copy_source(const Exchange& ex, std::string& bucket, std::string& key) {
    // "/photos/2024/a%20b.jpg?versionId=3" gives bucket "photos" and key "2024/a b.jpg". The query
    // is cut off before decoding, so a question mark written as %3F stays in the key. The leading
    // slash is optional, and the first slash after it separates bucket from key.
    std::string source = ex.req.header("x-amz-copy-source");
    const size_t query = source.find('?');
    if (query != std::string::npos) source.resize(query);
    source = url_decode(source, false);
    if (!source.empty() && source[0] == '/') source.erase(0, 1);
    const size_t slash = source.find('/');
    if (slash == std::string::npos) return false;
    bucket = source.substr(0, slash);
    key = source.substr(slash + 1);
    return !key.empty();
}

// The copy keeps the ETag of its source, also when that is one of a multipart upload, and gets a
// new modification time.
void copy_object(Exchange& ex) {
    std::string from_bucket, from_key;
    if (!copy_source(ex, from_bucket, from_key)) return ex.error(400, "InvalidArgument", "Bad x-amz-copy-source");
    bool no_bucket = false;
    const auto source = find_object(from_bucket, from_key, no_bucket);
    if (!source) return ex.error(404, no_bucket ? "NoSuchBucket" : "NoSuchKey", "The copy source does not exist");
    // The ETag may come with or without its quotes.
    if (ex.req.has("x-amz-copy-source-if-match") &&
        trim(ex.req.header("x-amz-copy-source-if-match")) != "\"" + source->etag + "\"" &&
        trim(ex.req.header("x-amz-copy-source-if-match")) != source->etag)
        return ex.error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold");
    // Copies the description and the list of pieces; the pieces refer to the same blobs, so the
    // body itself is not duplicated in this step.
    auto copy = std::make_shared<Object>(*source);
    copy->modified_ms = now_ms();
    // The source's metadata stays unless the client asks to replace it, and then the headers of
    // this request take its place.
    if (lower(ex.req.header("x-amz-metadata-directive")) == "replace") copy->meta = meta_of(ex.req);
    if (std::string why = put_object(ex.bucket, ex.key, copy); !why.empty()) return refuse_put(ex, why);
    ex.xml(200, "CopyObjectResult",
           tag("LastModified", iso_date(copy->modified_ms)) + tag("ETag", "&quot;" + copy->etag + "&quot;"));
}

void put_object_request(Exchange& ex) {
    const Received body = receive(ex);
    // A request that announces no body length in either way gets 411. Other failures mean that the
    // body broke off or was malformed.
    if (!body.ok) {
        if (!ex.req.has("content-length") && ex.req.header("transfer-encoding").empty())
            return ex.error(411, "MissingContentLength", "You must provide the Content-Length HTTP header.");
        return ex.error(400, "IncompleteBody", "The request body was not whole");
    }
    if (!bucket_exists(ex.bucket)) return ex.error(404, "NoSuchBucket", "The specified bucket does not exist");
    auto object = std::make_shared<Object>();
    object->size = body.blob->size;
    // An empty object has no pieces at all, which get_object() covers with its check for length 0.
    if (object->size > 0) object->body.push_back({body.blob, 0, object->size});
    object->etag = hex(body.md5, 16);
    object->modified_ms = now_ms();
    object->meta = meta_of(ex.req);
    if (std::string why = put_object(ex.bucket, ex.key, object); !why.empty()) return refuse_put(ex, why);
    Headers h{{"ETag", "\"" + object->etag + "\""}};
    // Checksum values return to the client as it sent them. The header that names the algorithm
    // holds no value of this kind and is left out.
    for (const auto& [n, v] : ex.req.headers) {
        if (n.rfind("x-amz-checksum-", 0) == 0 && n != "x-amz-checksum-algorithm") h.emplace_back(n, v);
    }
    ex.respond(200, std::move(h), "");
}

std::string new_upload_id() {
    // The counter separates uploads begun in the same millisecond, and the time separates them
    // from those of an earlier run. The buffer suffices even with 16 digits in both fields: 7 + 16
    // + 1 + 16 characters and the ending zero make 41.
    static std::atomic<uint64_t> next{1};
    char text[48];
    std::snprintf(text, sizeof text, "upload-%016llx-%08llx", static_cast<unsigned long long>(now_ms()),
                  static_cast<unsigned long long>(next++));
    return text;
}

void create_upload(Exchange& ex) {
    discard(ex);
    // Checked at the start, so that a client does not send many parts just to have the finished
    // object refused for its name.
    if (serving_folder() && !mappable_key(ex.key))
        return ex.error(400, "InvalidArgument", "The key names no file of the served folder");
    const std::string id = new_upload_id();
    {
        std::unique_lock<std::shared_mutex> lock(g_store.mutex);
        const auto b = g_store.buckets.find(ex.bucket);
        if (b == g_store.buckets.end()) {
            lock.unlock();
            return ex.error(404, "NoSuchBucket", "The specified bucket does not exist");
        }
        Upload& u = b->second.uploads[id];
        u.key = ex.key;
        u.meta = meta_of(ex.req);
        u.initiated_ms = now_ms();
    }
    ex.xml(200, "InitiateMultipartUploadResult",
           tag("Bucket", xml_escape(ex.bucket)) + tag("Key", xml_escape(ex.key)) + tag("UploadId", id));
}

// Whether the upload exists for this key (under the lock).
Upload* find_upload(const std::string& bucket, const std::string& key, const std::string& id) {
    // The pointer leads into the store and is valid only while the caller holds the lock. An id
    // that belongs to another key counts as not found, so an upload cannot be continued under a
    // different name.
    const auto b = g_store.buckets.find(bucket);
    if (b == g_store.buckets.end()) return nullptr;
    const auto u = b->second.uploads.find(id);
    return u == b->second.uploads.end() || u->second.key != key ? nullptr : &u->second;
}

// The part is built completely, from the body or from an existing object, before the store is
// locked. Receiving a large body thus does not hold up other requests.
void upload_part(Exchange& ex) {
    // A missing or unreadable number becomes 0 and is refused below.
    const int number = std::atoi(ex.q("partNumber").c_str());
    if (number < 1 || number > 10000) {
        discard(ex);
        return ex.error(400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive");
    }
    Part part;
    std::string result;
    if (ex.req.has("x-amz-copy-source")) {
        std::string from_bucket, from_key;
        if (!copy_source(ex, from_bucket, from_key)) return ex.error(400, "InvalidArgument", "Bad x-amz-copy-source");
        bool no_bucket = false;
        const auto source = find_object(from_bucket, from_key, no_bucket);
        if (!source) return ex.error(404, no_bucket ? "NoSuchBucket" : "NoSuchKey", "The copy source does not exist");
        uint64_t first = 0, last = source->size == 0 ? 0 : source->size - 1;
        const std::string range = ex.req.header("x-amz-copy-source-range");
        if (range.rfind("bytes=", 0) == 0) {
            const size_t dash = range.find('-');
            first = std::strtoull(range.c_str() + 6, nullptr, 10);
            last = std::strtoull(range.c_str() + dash + 1, nullptr, 10);
            // Unlike a GET range, this one is not cut to the size: on a source of 1000 bytes
            // "900-999" is valid and "900-1000" is refused.
            if (dash == std::string::npos || last < first || last >= source->size)
                return ex.error(400, "InvalidArgument", "The x-amz-copy-source-range value is not valid");
        }
        part.size = source->size == 0 ? 0 : last - first + 1;
        part.body = slice(source->body, first, part.size);
        // The MD5 of the copied stretch has to be calculated by reading it. The raw digest is kept
        // next to the text form, because complete_upload() needs the raw bytes.
        part.etag = md5_of(part.body, part.md5);
        if (part.etag.empty()) return ex.error(500, "InternalError", "The copy source could not be read");
    } else {
        const Received body = receive(ex);
        if (!body.ok) return ex.error(400, "IncompleteBody", "The request body was not whole");
        part.size = body.blob->size;
        if (part.size > 0) part.body.push_back({body.blob, 0, part.size});
        std::memcpy(part.md5, body.md5, 16);
        part.etag = hex(body.md5, 16);
    }
    part.modified_ms = now_ms();
    // Copied now, because the part is moved into the store before the answer is written.
    const std::string etag = part.etag;
    const int64_t modified = part.modified_ms;
    {
        std::unique_lock<std::shared_mutex> lock(g_store.mutex);
        // Looked up after the body has arrived, since another connection may have completed or
        // aborted the upload in the meantime.
        Upload* u = find_upload(ex.bucket, ex.key, ex.q("uploadId"));
        if (u == nullptr) {
            lock.unlock();
            return ex.error(404, "NoSuchUpload", "The specified upload does not exist.");
        }
        // Sending the same number again replaces the earlier part.
        u->parts[number] = std::move(part);
    }
    if (ex.req.has("x-amz-copy-source"))
        return ex.xml(200, "CopyPartResult", tag("LastModified", iso_date(modified)) + tag("ETag", "&quot;" + etag + "&quot;"));
    ex.respond(200, {{"ETag", "\"" + etag + "\""}}, "");
}

// Reads the client's part list, checks it against the stored parts, joins them to one object and
// stores that. The upload is removed last.
void complete_upload(Exchange& ex) {
    const Received body = receive(ex);
    if (!body.ok) return ex.error(400, "IncompleteBody", "The request body was not whole");
    // A body kept in a file is larger than a part list should be; the code below reads it from
    // memory.
    if (body.blob->fd >= 0) return ex.error(400, "MalformedXML", "The part list is too long");
    const std::string xml(body.blob->bytes(), body.blob->size);
    std::vector<std::pair<int, std::string>> wanted;
    size_t from = 0;
    std::string part_xml;
    while (xml_value(xml, "Part", from, part_xml)) {
        size_t at = 0;
        std::string number, etag;
        if (!xml_value(part_xml, "PartNumber", at, number)) return ex.error(400, "MalformedXML", "A part has no number");
        // Searches from the start of the part again, so number and ETag may come in either order.
        at = 0;
        if (!xml_value(part_xml, "ETag", at, etag)) return ex.error(400, "MalformedXML", "A part has no ETag");
        // Stored ETags have no quotes, while clients usually send them back with quotes.
        etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
        wanted.emplace_back(std::atoi(number.c_str()), trim(etag));
    }
    if (wanted.empty()) return ex.error(400, "MalformedXML", "The part list is empty");
    auto object = std::make_shared<Object>();
    {
        std::unique_lock<std::shared_mutex> lock(g_store.mutex);
        Upload* u = find_upload(ex.bucket, ex.key, ex.q("uploadId"));
        if (u == nullptr) {
            lock.unlock();
            return ex.error(404, "NoSuchUpload", "The specified upload does not exist.");
        }
        std::string digests;
        // Starts at 0, so numbers must be positive and strictly rising, which also refuses
        // duplicates. Gaps are fine: 1, 3, 7 passes.
        int previous = 0;
        for (size_t i = 0; i < wanted.size(); ++i) {
            const auto& [number, etag] = wanted[i];
            if (number <= previous) {
                lock.unlock();
                return ex.error(400, "InvalidPartOrder", "The list of parts was not in ascending order.");
            }
            previous = number;
            const auto p = u->parts.find(number);
            // The ETag must match too, so a part that was replaced after the client made its list
            // is noticed.
            if (p == u->parts.end() || p->second.etag != etag) {
                lock.unlock();
                return ex.error(400, "InvalidPart", "One or more of the specified parts could not be found.");
            }
            if (i + 1 < wanted.size() && p->second.size < kSmallestPart) {
                lock.unlock();
                return ex.error(400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed size");
            }
            // Joins the lists of pieces in part order; no body bytes are copied.
            object->body.insert(object->body.end(), p->second.body.begin(), p->second.body.end());
            object->size += p->second.size;
            digests.append(reinterpret_cast<const char*>(p->second.md5), 16);
        }
        unsigned char md5[16];
        unsigned n = 0;
        // Digests the raw 16-byte MD5s, not their hex text. Two parts make 32 bytes of input and
        // an ETag that ends in "-2".
        EVP_Digest(digests.data(), digests.size(), md5, &n, EVP_md5(), nullptr);
        object->etag = hex(md5, 16) + "-" + std::to_string(wanted.size());
        object->modified_ms = now_ms();
        object->meta = u->meta;
    }
    // The store lock has been released by now, which is necessary: put_object() takes g_root_mutex
    // and then the store mutex itself.
    if (std::string why = put_object(ex.bucket, ex.key, object); !why.empty()) return refuse_put(ex, why);
    {
        std::unique_lock<std::shared_mutex> lock(g_store.mutex);
        // Removed after the object is stored, so a failed write leaves the upload and its parts in
        // place for another attempt.
        g_store.buckets[ex.bucket].uploads.erase(ex.q("uploadId"));
    }
    ex.xml(200, "CompleteMultipartUploadResult",
           tag("Location", "/" + xml_escape(ex.bucket) + "/" + xml_escape(ex.key)) + tag("Bucket", xml_escape(ex.bucket)) +
               tag("Key", xml_escape(ex.key)) + tag("ETag", "&quot;" + object->etag + "&quot;"));
}

void abort_upload(Exchange& ex) {
    std::unique_lock<std::shared_mutex> lock(g_store.mutex);
    // Lookup and removal happen under one exclusive lock, so two aborts of the same upload cannot
    // both succeed.
    if (find_upload(ex.bucket, ex.key, ex.q("uploadId")) == nullptr) {
        lock.unlock();
        return ex.error(404, "NoSuchUpload", "The specified upload does not exist.");
    }
    g_store.buckets[ex.bucket].uploads.erase(ex.q("uploadId"));
    lock.unlock();
    ex.respond(204, {}, "");
}

void list_parts(Exchange& ex) {
    std::string inner = tag("Bucket", xml_escape(ex.bucket)) + tag("Key", xml_escape(ex.key)) +
                        tag("UploadId", xml_escape(ex.q("uploadId"))) + kOwner + tag("StorageClass", "STANDARD") +
                        tag("IsTruncated", "false");
    {
        std::shared_lock<std::shared_mutex> lock(g_store.mutex);
        Upload* u = find_upload(ex.bucket, ex.key, ex.q("uploadId"));
        if (u == nullptr) {
            lock.unlock();
            return ex.error(404, "NoSuchUpload", "The specified upload does not exist.");
        }
        // Without the parameter this is 0 and all parts are listed. With 2 the list begins after
        // part 2.
        const int marker = std::atoi(ex.q("part-number-marker").c_str());
        for (const auto& [number, p] : u->parts) {
            if (number <= marker) continue;
            inner += "<Part>" + tag("PartNumber", std::to_string(number)) + tag("LastModified", iso_date(p.modified_ms)) +
                     tag("ETag", "&quot;" + p.etag + "&quot;") + tag("Size", std::to_string(p.size)) + "</Part>";
        }
    }
    ex.xml(200, "ListPartsResult", inner);
}

// Picks the operation from method, query and headers. Tests for a sub-resource come before the
// plain object operation, because both use the same method and path.
void object_request(Exchange& ex) {
    const std::string& m = ex.req.method;
    if (m == "GET" || m == "HEAD") {
        if (ex.has("uploadId") && m == "GET") return list_parts(ex);
        if (ex.has("acl"))
            return ex.xml(200, "AccessControlPolicy", std::string(kOwner) + "<AccessControlList></AccessControlList>");
        if (ex.has("tagging")) return ex.xml(200, "Tagging", "<TagSet></TagSet>");
        for (const auto& [name, value] : ex.query) {
            if (name.rfind("response-", 0) != 0 && name != "versionId" && name != "partNumber" && name != "x-id")
                return ex.error(501, "NotImplemented", "Not answered here: ?" + name);
        }
        return get_object(ex);
    }
    if (m == "PUT") {
        // Has to come before the test for the copy header: a part can be copied from another
        // object as well and then carries both.
        if (ex.has("uploadId")) return upload_part(ex);
        if (ex.has("tagging") || ex.has("acl")) {
            discard(ex);
            return ex.respond(200, {}, "");
        }
        if (ex.req.has("x-amz-copy-source")) {
            discard(ex);
            return copy_object(ex);
        }
        return put_object_request(ex);
    }
    if (m == "POST") {
        if (ex.has("uploads")) return create_upload(ex);
        if (ex.has("uploadId")) return complete_upload(ex);
    }
    if (m == "DELETE") {
        discard(ex);
        if (ex.has("uploadId")) return abort_upload(ex);
        {
            std::lock_guard<std::mutex> folder(g_root_mutex);
            std::unique_lock<std::shared_mutex> lock(g_store.mutex);
            const auto b = g_store.buckets.find(ex.bucket);
            if (b == g_store.buckets.end()) {
                lock.unlock();
                return ex.error(404, "NoSuchBucket", "The specified bucket does not exist");
            }
            // Deleting a key that does not exist also gets 204. The file is removed while both
            // locks are held, so a new object under the same key cannot slip in between.
            if (b->second.objects.erase(ex.key) != 0 && serving_folder()) remove_object(ex.bucket, b->second, ex.key);
        }
        return ex.respond(204, {}, "");
    }
    discard(ex);
    ex.error(501, "NotImplemented", "A request this peer does not answer");
}

// ---------------------------------------------------------------- routing

void route(Exchange& ex) {
    // Splits the target into path and query, works out bucket and key and passes the exchange on.
    // The split comes before decoding, so a %3F in a key is not taken for the start of the query.
    std::string path = ex.req.target;
    const size_t qmark = path.find('?');
    if (qmark != std::string::npos) {
        const std::string query = path.substr(qmark + 1);
        path.resize(qmark);
        size_t from = 0;
        while (from <= query.size()) {
            const size_t amp = query.find('&', from);
            const std::string item = query.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
            if (!item.empty()) {
                const size_t eq = item.find('=');
                // A name without "=" is kept with an empty value, which is how has() finds flags
                // such as "?uploads". If a name occurs twice, the last one counts.
                ex.query[url_decode(item.substr(0, eq), true)] =
                    eq == std::string::npos ? "" : url_decode(item.substr(eq + 1), true);
            }
            if (amp == std::string::npos) break;
            from = amp + 1;
        }
    }
    // The operation's name some clients add to the query says nothing more.
    ex.query.erase("x-id");
    if (path.rfind("http://", 0) == 0) {
        const size_t slash = path.find('/', 7);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    path = url_decode(path, false);
    // Virtual-host style: "<bucket>.<host>" naming a bucket that exists.
    std::string host = ex.req.header("host");
    // Removes the port: "photos.localhost:9000" becomes "photos.localhost". A host ending in "]"
    // is an IPv6 address without a port, whose last colon belongs to the address.
    host = host.substr(0, host.rfind(':') == std::string::npos || host.back() == ']' ? host.size() : host.rfind(':'));
    const size_t dot = host.find('.');
    if (dot != std::string::npos && dot > 0 && bucket_exists(host.substr(0, dot))) {
        ex.bucket = host.substr(0, dot);
        ex.key = path.size() > 1 ? path.substr(1) : "";
    } else {
        // "/photos/2024/a.jpg" gives bucket "photos" and key "2024/a.jpg". Both "/photos" and
        // "/photos/" leave the key empty and are bucket requests.
        const size_t slash = path.find('/', 1);
        ex.bucket = path.size() > 1 ? path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1) : "";
        ex.key = slash == std::string::npos ? "" : path.substr(slash + 1);
    }
    if (ex.bucket.empty()) {
        if (ex.req.method == "GET") return list_buckets(ex);
        discard(ex);
        return ex.error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
    }
    if (ex.key.empty()) return bucket_request(ex);
    object_request(ex);
}

// Runs in a thread of its own for one connection and answers its requests one after another, until
// no further head can be read or an exchange asks to close.
void serve(int fd) {
    Conn conn(fd);
    for (;;) {
        // A fresh exchange for each request, so no query, status or byte count carries over. The
        // values are matched to the members by position, so a change to the order in Exchange must
        // be followed here.
        Exchange ex{conn, {}, "", "", {}, "", 0, 0, false, false};
        if (!conn.read_head(ex.req)) return;
        const auto started = std::chrono::steady_clock::now();
        char id[32];
        std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(g_request_id++));
        ex.request_id = id;
        // Decided before routing, because the answer's head tells the client whether the
        // connection stays open.
        ex.close = ex.req.version == "HTTP/1.0" || lower(ex.req.header("connection")) == "close";
        route(ex);
        if (g_log > 0) {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            // Covers the whole of route(), including the time to receive the body and send the
            // answer.
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            std::fprintf(stderr, "%s %s -> %d (%llu bytes, %.1f ms)\n", ex.req.method.c_str(), ex.req.target.c_str(),
                         ex.status, static_cast<unsigned long long>(ex.sent), ms);
            if (g_log > 1) {
                // Of the authorization only its scheme: which signature a client uses.
                for (const auto& [n, v] : ex.req.headers)
                    std::fprintf(stderr, "    %s: %s\n", n.c_str(),
                                 n == "authorization" ? (v.substr(0, v.find(' ')) + " ...").c_str() : v.c_str());
            }
        }
        // A body left unread (an answer given before it) ends the connection.
        if (!ex.body_read && (ex.req.has("content-length") && ex.req.header("content-length") != "0"))
            ex.close = true;
        // The bytes of an unread body would otherwise be taken for the head of the next request.
        if (!ex.body_read && !ex.req.header("transfer-encoding").empty()) ex.close = true;
        if (ex.close) return;
    }
}

} // namespace
} // namespace demo_peer

// Prepares everything a request needs before the listener opens, then hands each connection to a
// thread. SIGPIPE is ignored, so a client that goes away causes a failed send and does not end the
// process.
int main(int argc, char** argv) {
    using namespace demo_peer;
    static const char* kUsage = "usage: orbisk-demo-peer --dir <state folder> [--root <served folder>] [--port N] "
                                "[--log 0|1|2] [--memory MiB]\n";
    int port = 0;
    // Options come in pairs of name and value, hence the step of 2. A last argument without a
    // partner prints the usage.
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        if (i + 1 == argc) {
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        } else if (a == "--dir") g_dir = argv[i + 1];
        else if (a == "--root") g_root = argv[i + 1];
        else if (a == "--port") port = std::atoi(argv[i + 1]);
        else if (a == "--log") g_log = std::atoi(argv[i + 1]);
        else if (a == "--memory") g_memory_limit = std::strtoull(argv[i + 1], nullptr, 10) << 20;
        else {
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // Raises the limit of open files as far as allowed without privileges, since each
        // connection takes a descriptor and so does each body kept in an unnamed file.
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // The state folder must take unnamed files.
    const int probe = ::open(g_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Found out at the start rather than when the first large body arrives.
    if (probe < 0) {
        std::fprintf(stderr, "cannot make files in %s\n", g_dir.c_str());
        return 1;
    }
    ::close(probe);
    // Loaded before listening, so the first request already sees the buckets and objects of the
    // folder.
    if (serving_folder()) {
        if (const std::string why = load_folder(g_store); !why.empty()) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Loopback only, so other machines cannot connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // With port 0 the system picks a free port at bind(); getsockname() then reads back which one,
    // and the endpoint below is built from it.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1024) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    const std::string endpoint = "ENDPOINT=http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // Written whole, then renamed: a reader never sees half of it.
    std::ofstream(g_dir + "/settings.new") << endpoint << "\nPID=" << ::getpid() << "\n";
    std::rename((g_dir + "/settings.new").c_str(), (g_dir + "/settings").c_str());
    // Printed once the socket listens and the settings file is in place, so whoever waits for this
    // line can use both at once.
    std::printf("%s\n", endpoint.c_str());
    // Standard output to a pipe is buffered in blocks, and this process goes on running; without
    // the flush the reader might wait for the line indefinitely.
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Nobody joins these threads. What they share are globals, which stay valid because this
        // loop does not end.
        std::thread(serve, fd).detach();
    }
}
