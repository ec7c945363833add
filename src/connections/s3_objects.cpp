// S3Connection listing and object operations: the bucket list, folder
// listings page by page (ListObjects version 1 with delimiter, prefix and
// marker), stored versions, the recursive search, folder markers, rename by
// copy and delete, delete, the opening of streamed downloads, and ranged
// reads that take a request of their own.
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>

#include "connections/s3_connection.h"
#include "connections/s3_xml.h"
#include "core/logging.h"
#include "core/status_sink.h"
#include "platform/clock/clock.h"
#include "core/utils.h"

namespace {

// The listing replies read here yield no mode bits, so buckets, folders, objects and versions are
// all given this one.
constexpr int64_t kMode0755 = 0755;

// The versions view ("!!!" ids, ".versions" folders) is served while the
// engine runs as the application's engine (kvfs_v5 cleared).
bool versions_view_enabled() { return kvfs_v5.load() == 0; }

// Goes through orbisk::clock(), not the system clock directly. It supplies the mtime of a folder
// just made or an item just renamed, whose time has not been read from the service.
int32_t now_seconds() {
    return static_cast<int32_t>(std::chrono::system_clock::to_time_t(orbisk::clock().wall_now()));
}

// For fields held as std::string. std::stoll stops at the first character that is no digit, so
// "12x" gives 12; text without a number, or one too large for the type, throws and gives 0.
int64_t parse_size(const std::string& text) {
    if (text.empty()) return 0;
    try {
        return std::stoll(text);
    } catch (...) {
        return 0;
    }
}

// Empty text is answered with 0 before the parser sees it, so a record without a date still gets a
// defined time.
int64_t parse_time(const std::string& text) { return text.empty() ? 0 : parseIso8601Time(text.c_str()); }

// For the views handed out by scan_list_page, read without making a string first. The whole text
// must be the number: "12x" gives 0 here, and so do an empty view and a value that overflows.
int64_t parse_size(std::string_view text) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}


// For failures found on this side, such as a reply that cannot be parsed: the code is generic and
// the reason travels as the result's data.
ConnectionResult generic_error(const std::string& why) {
    ConnectionResult result;
    result.set_data(why);
    result.set_error_code(kResultGenericError);
    return result;
}

// A listing the server refused, or that never reached it: the transport's
// words in the latter case, so that the caller can say why.
ConnectionResult failed_listing(const HTTPConnectionResponse& response) {
    return ConnectionResultError(response.status, response.status == 600 ? response.transport_error : response.body);
}

} // namespace

// Tells less than failed_listing does: a refusal by the server, say 403 or 404, becomes
// kResultGenericError without its status or body. Status 600, where no answer came, keeps its
// number and the transport's words.
ConnectionResult S3Connection::request_failure(const HTTPConnectionResponse& response) {
    if (response.status == 600) return ConnectionResultError(600, response.transport_error);
    return ConnectionResultError(kResultGenericError);
}

namespace {

// The pages of a listing gathered into out, which receives them only when
// the listing succeeded. The first page is taken over whole: copying it
// would hold a second array of its records.
ConnectionResult whole_listing(std::vector<RepoObject>& out,
                               const std::function<ConnectionResult(const Connection::ListingPage&)>& list) {
    // Gathered apart from out: if the third page fails, the first two are dropped with this vector
    // and the caller's records are as they were.
    std::vector<RepoObject> listed;
    // The callback may empty the page or leave moved-from records in it, because listfolder_
    // clears its vector after each call and the bucket and version lists are not read again after
    // theirs.
    ConnectionResult result = list([&listed](std::vector<RepoObject>& page) {
        if (listed.empty()) {
            listed.swap(page);
        } else {
            listed.insert(listed.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
        }
    });
    if (!result.success()) return result;
    // Records the caller already had stay in front; the new ones are appended. The swap merely
    // spares the move when there are none.
    if (out.empty()) {
        out.swap(listed);
    } else {
        out.insert(out.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    }
    return result;
}

// The listing prefix of a request: its key without the leading "/", plus "/".
std::string prefix_of(const S3Request& r) { return r.key.size() > 1 ? r.key.substr(1) + "/" : std::string(); }

} // namespace

// Capturing by reference is sound because whole_listing runs the lambda before it returns.
ConnectionResult S3Connection::listdir(std::string path, std::string id, std::vector<RepoObject>& out) {
    return whole_listing(out, [&](const ListingPage& page) { return listdir_(path, id, page, 0); });
}

// Hands pages on as they arrive. An error can therefore follow pages the caller has already
// received, unlike listdir, which delivers everything or nothing.
ConnectionResult S3Connection::listdir_pages(const std::string& path, const std::string& id, const ListingPage& page) {
    return listdir_(path, id, page, 0);
}

// Chooses between the bucket list and a folder listing, and passes depth on so that redirects stay
// counted across the restarts of one listing.
ConnectionResult S3Connection::listdir_(const std::string& path, const std::string& id, const ListingPage& page,
                                        int depth) {
    // Used for the choice only; path goes on as given. With no mountpoint, "/" is one character
    // long and means the buckets. With mountpoint "/photos", the same path gives "/photos/" and
    // lists that bucket.
    std::string whole = mountpoint + path;
    if (whole.empty()) whole = "/";
    if (whole.size() < 2) {
        // Collected first, so that page is called once and only after success. An account without
        // buckets still gets a call, with an empty vector.
        std::vector<RepoObject> buckets;
        ConnectionResult result = listbuckets(path, id, buckets);
        if (result.success()) page(buckets);
        return result;
    }
    return listfolder_(path, id, page, depth);
}

// Asks the endpoint itself, with no bucket in the address. There is thus no bucket region to be
// redirected to, and a failure is returned without another try.
ConnectionResult S3Connection::listbuckets(std::string, std::string, std::vector<RepoObject>& out) {
    HTTPConnectionRequest request(endpoint);
    HTTPConnectionResponse response = perform(std::move(request));
    if (!response.success) {
        reload_credentials();
        return failed_listing(response);
    }
    s3xml::BucketList list = s3xml::parse_bucket_list(response.body);
    // A successful status with an unreadable body is an error; passing it on as a list would show
    // an account without buckets.
    if (!list.ok) return generic_error("bucket list could not be read: " + list.error);
    for (const auto& b : list.buckets) {
        RepoObject ro;
        ro.name = b.name;
        // The bucket list gives no modification time, so the creation date takes its place.
        ro.mtime = parse_time(b.creation_date);
        ro.isdir = 1;
        ro.permissions = kMode0755;
        out.push_back(std::move(ro));
    }
    return ConnectionResultSuccess();
}

// Does not test for the root as listdir does. The root reaches listfolder_, which accepts a bucket
// list there as a folder without entries.
ConnectionResult S3Connection::listfolder(std::string path, std::string id, std::vector<RepoObject>& out) {
    return whole_listing(out, [&](const ListingPage& page) { return listfolder_(path, id, page, 0); });
}

// Each turn of the loop obtains one page, scans its objects into listed, adds the common prefixes
// as folders, hands the records over and moves marker on, until a reply is not truncated. Pages
// handed over before a failure stay with the caller. Two forms lead to stored versions instead: an
// id starting with "!!!" and a path under ".versions".
ConnectionResult S3Connection::listfolder_(const std::string& path_in, const std::string& id, const ListingPage& page,
                                           int depth) {
    // Such ids are made further down for objects in the versions view. "!!!/photos/a.txt" loses
    // its three marks and lists the versions of "/photos/a.txt".
    if (id.rfind("!!!", 0) == 0 && versions_view_enabled()) {
        std::vector<RepoObject> versions;
        ConnectionResult result = listRevisions(id.substr(3), versions);
        if (result.success()) page(versions);
        return result;
    }

    std::string path = path_in;
    bool revisions = false;
    if (path.size() > 1) {
        const std::string bucket = container_from_path(path);
        const std::string versions = "/" + bucket + "/.versions";
        if (path.rfind(versions, 0) == 0 && versions_view_enabled()) {
            // Removes the virtual folder, which does not exist in the bucket:
            // "/photos/.versions/2024" is listed as "/photos/2024", with revisions set to change
            // how its objects are shown.
            path = "/" + bucket + path.substr(versions.size());
            KVLOG("http") << "Revisions mode is 1";
            revisions = true;
        }
    }

    const S3Request r = request_for(path);
    // Key "/docs" gives "docs/", and the top of a bucket gives an empty prefix. The closing slash
    // keeps "docs-old/a.txt" out of the listing of "docs".
    const std::string prefix = prefix_of(r);
    // Both the loop and the request sent ahead are built here, so that for the same marker they
    // ask for the same page.
    auto page_request = [&](const std::string& after) {
        HTTPConnectionRequest request(r.url);
        request.query["delimiter"] = "/";
        if (!after.empty()) request.query["marker"] = after;
        if (!prefix.empty()) request.query["prefix"] = prefix;
        if (r.needs_region_header()) request.headers["x-amz-bucket-region"] = r.region;
        return request;
    };
    // Empty for the first page; afterwards the point after which the service continues.
    std::string marker;
    std::vector<RepoObject> listed; // one page's records
    bool handed = false;            // a page went to the caller
    // The next page, asked for while this one is read: its marker is taken
    // from the page's text at a glance, and the request is the one the loop
    // would send next. It is used only when the page, read in full, names
    // that same marker; otherwise it is waited for and dropped.
    std::future<HTTPConnectionResponse> ahead;
    // The marker that ahead was asked with. The reply counts only if the loop arrives at this same
    // value.
    std::string ahead_marker;
    for (;;) {
        HTTPConnectionResponse response;
        if (ahead.valid() && ahead_marker == marker) {
            response = ahead.get();
        } else {
            ahead = {}; // a page asked for under another marker: waited for and dropped
            response = perform(page_request(marker));
        }
        if (!response.success) {
            reload_credentials();
            // The listing starts again in the named region, unless pages went
            // out already: they would go out twice. The region is kept, so
            // the next listing asks there.
            if ((response.status == 301 || response.status == 400) && follow_redirect(r, response, depth) &&
                !handed) {
                return listdir_(path, id, page, depth + 1);
            }
            return failed_listing(response);
        }
        if (auto next = s3xml::glance_next_marker(response.body)) {
            ahead_marker = std::move(*next);
            // The task owns its request, and mutable lets it move that out. A future from
            // std::async waits in its destructor, so any return from this method first waits for a
            // request still running; that also keeps this valid for the task.
            ahead = std::async(std::launch::async, [this, request = page_request(ahead_marker)]() mutable {
                return perform(std::move(request));
            });
        }
        // Kept before the scan overwrites marker, so that the end of the loop can tell whether
        // this page moved it.
        const std::string previous_marker = marker;
        // The callback gets views of the reply, so whatever outlives the page is copied out with
        // assign.
        s3xml::ListPage reply = s3xml::scan_list_page(response.body, [&](const s3xml::ListedObjectView& c) {
            // Set before the test below: a page holding just the folder's own object must still
            // move the marker, or the listing would stop as not advancing.
            marker.assign(c.key);
            // With prefix "docs/", the key "docs/" is skipped and "docs/a.txt" becomes "a.txt".
            // What passes has at least one character left, which name.back() below relies on.
            if (c.key.size() <= prefix.size()) return; // the folder's own marker object
            RepoObject& ro = listed.emplace_back();
            ro.name.assign(c.key.substr(prefix.size()));
            ro.mtime = s3xml::listed_time(c.last_modified) + time_offset();
            ro.size = parse_size(c.size);
            ro.sync_state = s3xml::storage_class_code(c.storage_class);
            ro.etag.assign(c.etag);
            ro.permissions = kMode0755;
            if (ro.name.back() == '/') {
                ro.name.pop_back();
                ro.isdir = 1;
            } else if (revisions) {
                // In the versions view an object poses as a folder. Opening it brings this id back
                // to the top of this method, which then lists its versions.
                ro.id = "!!!" + path + "/" + ro.name;
                ro.isdir = 1;
            }
        });
        // The scan may have added records before it met the fault; a page read in part is not
        // handed out.
        if (!reply.ok) listed.clear();
        // Tried only after the body has failed as a folder listing, and only when the request
        // names no bucket. Elsewhere a bucket list would be a wrong answer and stays an error.
        if (!reply.ok && r.container.empty() && s3xml::parse_bucket_list(response.body).ok) {
            break; // the service root answers with its bucket list: a folder without entries
        }
        if (!reply.ok) return generic_error("folder listing could not be read: " + reply.error);
        for (const auto& p : reply.prefixes) {
            if (p.empty()) continue;
            // Prefixes come whole and with their delimiter: "docs/2024/" becomes "docs/2024", then
            // "2024". A bare "/" leaves no name and is skipped.
            std::string name = p.substr(0, p.size() - 1);
            if (name.empty()) continue;
            const size_t slash = name.rfind('/');
            if (slash != std::string::npos && slash > 0) name = name.substr(slash + 1);
            RepoObject ro;
            ro.name = name;
            // A common prefix carries no time of its own, so the connection's value is used.
            ro.mtime = static_cast<int64_t>(created);
            ro.isdir = 1;
            ro.permissions = kMode0755;
            listed.push_back(std::move(ro));
        }
        // Pages without records are not passed on. The clear is needed even after a callback that
        // took the records, since moved-from ones may remain; handed then rules out a restart in
        // another region.
        if (!listed.empty()) {
            page(listed);
            listed.clear();
            handed = true;
        }
        if (!reply.truncated) break;
        if (reply.next_marker) {
            // The service's own marker goes before the last key scanned. It matters when a page
            // ends in a common prefix, which can lie beyond that key.
            marker = *reply.next_marker;
        } else if (marker == previous_marker && !reply.prefixes.empty()) {
            // A page of common prefixes only: continue after the last of them.
            marker = reply.prefixes.back();
        }
        // Without this check, a truncated reply that names no new position would have the same
        // page asked for endlessly.
        if (marker.empty() || marker == previous_marker) {
            return generic_error("folder listing does not advance past marker \"" + marker + "\"");
        }
    }
    return ConnectionResultSuccess();
}

// The versions query is put to the bucket and the object goes in as a prefix: "/photos/2024/a.txt"
// asks "/photos" for versions under "2024/a.txt". The path of a bucket alone gives an empty
// prefix, so nothing is filtered.
ConnectionResult S3Connection::listRevisions(std::string path, std::vector<RepoObject>& out) {
    KVLOG("http") << "in list revisions";
    const std::string bucket = container_from_path(path);
    const S3Request r = request_for(path.substr(0, bucket.size() + 1));
    HTTPConnectionRequest request = object_request(r, "GET");
    request.query["versions"] = "";
    const std::string head = "/" + bucket + "/";
    request.query["prefix"] = path.size() > head.size() ? path.substr(head.size()) : std::string();
    HTTPConnectionResponse response = perform(std::move(request));
    for (const auto& v : s3xml::parse_versions(response.body)) {
        RepoObject ro;
        const size_t slash = v.key.rfind('/');
        // Versions of one object share a key, so the version id is added to tell them apart:
        // "2024/a.txt" in version "v1" is shown as "a.txt - v1".
        ro.name = (slash == std::string::npos ? v.key : v.key.substr(slash + 1)) + " - " + v.version_id;
        ro.id = v.version_id;
        ro.mtime = parse_time(v.last_modified) + time_offset();
        ro.size = parse_size(v.size);
        ro.permissions = kMode0755;
        out.push_back(std::move(ro));
    }
    return ConnectionResultSuccess();
}

// Reads one page per call. The caller starts with an empty marker, passes it back unchanged and
// stops at "done", which must not be sent on as a marker. A page may add no results although more
// follow. On an error the marker keeps its value.
ConnectionResult S3Connection::searchBucket(std::string container, std::string query, std::string& marker,
                                            std::vector<RepoObject>& results) {
    return searchBucket_(container, query, marker, results, 0);
}

ConnectionResult S3Connection::searchBucket_(const std::string& container, const std::string& query,
                                             std::string& marker, std::vector<RepoObject>& results, int depth) {
    const S3Request r = request_for(container);
    const std::string prefix = prefix_of(r);
    // No delimiter is set, unlike in a folder listing, so keys at every depth below the prefix
    // come back; this makes the search recursive.
    HTTPConnectionRequest request(r.url);
    if (!marker.empty()) request.query["marker"] = marker;
    if (!prefix.empty()) request.query["prefix"] = prefix;
    if (r.needs_region_header()) request.headers["x-amz-bucket-region"] = r.region;
    HTTPConnectionResponse response = perform(std::move(request));
    if (!response.success) {
        reload_credentials();
        if (response.status == 301 && follow_redirect(r, response, depth)) {
            return searchBucket_(container, query, marker, results, depth + 1);
        }
        return ConnectionResultError(kResultGenericError);
    }
    s3xml::ListPage page = s3xml::parse_list_page(response.body);
    if (!page.ok) return generic_error("search listing could not be read: " + page.error);

    // Ends as the last key of the page, skipped ones included. ListObjects names a next marker
    // only when a delimiter was given, so here the last key usually has to serve.
    std::string next = marker;
    for (const auto& c : page.contents) {
        next = c.key;
        if (c.key.size() <= prefix.size()) continue;
        std::string name = c.key.substr(prefix.size());
        RepoObject ro;
        if (name.back() == '/') {
            name.pop_back();
            ro.isdir = 1;
        }
        ro.name = name;
        ro.path = c.key;
        ro.mtime = parse_time(c.last_modified) + time_offset();
        ro.size = parse_size(c.size);
        ro.sync_state = s3xml::search_storage_code(c.storage_class);
        ro.permissions = kMode0755;
        // Compared with the whole key and with regard to case: "2024" also finds "2024/a.txt"
        // through its folder, while "A.txt" does not.
        if (c.key.find(query) != std::string::npos) results.push_back(std::move(ro));
    }
    if (!page.truncated) {
        marker = "done";
    } else {
        if (page.next_marker) next = *page.next_marker;
        // A truncated page that leaves the position where it was would keep the caller asking for
        // it forever.
        if (next.empty() || next == marker) return generic_error("search listing does not advance");
        marker = next;
    }
    return ConnectionResultSuccess();
}

ConnectionResult S3Connection::mkdir(std::string name, std::string parent, int) { return mkdir_(name, parent, 0); }

// S3 has no folders as such: one is made by storing an object without content whose key ends in
// "/".
ConnectionResult S3Connection::mkdir_(const std::string& name, const std::string& parent, int depth) {
    // Parent "/photos/2024" and name "new" give "/photos/2024/new/". The root is left out because
    // it would put two slashes in front.
    const std::string folder = (parent != "/" ? parent : std::string()) + "/" + name + "/";
    const S3Request r = request_for(folder);
    HTTPConnectionRequest request = object_request(r, "PUT");
    request.content_type = "application/directory";
    HTTPConnectionResponse response = perform(std::move(request));
    if (!response.success) {
        if (response.status == 301 && follow_redirect(r, response, depth)) return mkdir_(name, parent, depth + 1);
        // A 301 that could not be followed concerns the region and not the keys, so the
        // credentials are not reloaded for it.
        if (response.status != 301) reload_credentials();
        return request_failure(response);
    }
    // The closing slash belongs to the stored key only; the record's name, id and path go without
    // it.
    const std::string path = folder.substr(0, folder.size() - 1);
    RepoObject ro;
    ro.name = basename_from_path(path);
    ro.id = path;
    ro.path = path;
    ro.parent_id = dirname_from_path(path);
    ro.mtime = now_seconds();
    ro.isdir = 1;
    return ConnectionResult(ro);
}

ConnectionResult S3Connection::rename(std::string from_path, std::string from_id, std::string, std::string to_path,
                                      std::string, bool isdir) {
    return rename_(from_path, from_id, to_path, isdir, 0);
}

// S3 has no rename, so the item is copied by the service and the source deleted afterwards. The
// order matters: until the copy is known to have succeeded, the source is the only one.
ConnectionResult S3Connection::rename_(const std::string& from_path, const std::string& from_id,
                                       const std::string& to_path, bool isdir, int depth) {
    // The source travels in a header and does not pass through request_for, so the mountpoint has
    // to be put in front here.
    std::string source = prepend_mountpoint(from_path);
    std::string destination = to_path;
    if (isdir) {
        source += "/";
        destination += "/";
    }
    const S3Request r = request_for(destination);
    HTTPConnectionRequest request = object_request(r, "PUT");
    request.headers["x-amz-copy-source"] = quote_uri(source);
    request.content_type = "application/octet-stream";
    HTTPConnectionResponse response = perform(std::move(request));
    if (!response.success) {
        reload_credentials();
        if (response.status == 301 && follow_redirect(r, response, depth)) {
            // Starts again from the arguments as given, since source already carries the
            // mountpoint and perhaps a slash, which would otherwise be added twice.
            return rename_(from_path, from_id, to_path, isdir, depth + 1);
        }
        return request_failure(response);
    }
    // A copy can fail after the service has sent status 200: the failure is
    // then in the body. Deleting the source on such a reply would lose data.
    if (s3xml::is_error_document(response.body)) {
        KVLOG("http") << "Copy to " << to_path << " failed after status 200; the source is kept";
        return generic_error(response.body);
    }
    unlink(from_path, from_id, isdir);
    RepoObject ro;
    ro.name = basename_from_path(to_path);
    ro.id = to_path;
    ro.path = to_path;
    ro.parent_id = dirname_from_path(to_path);
    ro.mtime = now_seconds();
    ro.isdir = 1;
    return ConnectionResult(ro);
}

ConnectionResult S3Connection::unlink(std::string path, std::string, bool isdir) { return unlink_(path, isdir, 0); }

// A folder is deleted under its key with the closing slash, the one mkdir_ stores it under.
ConnectionResult S3Connection::unlink_(const std::string& path, bool isdir, int depth) {
    const S3Request r = request_for(isdir ? path + "/" : path);
    HTTPConnectionRequest request = object_request(r, "DELETE");
    request.content_type = "application/octet-stream";
    HTTPConnectionResponse response = perform(std::move(request));
    // S3 answers a delete with 204, also for a key that does not exist, so removing an absent
    // object succeeds. Another success status is treated as a failure.
    if (response.success && response.status == 204) return ConnectionResultSuccess();
    if (response.status == 301 && follow_redirect(r, response, depth)) return unlink_(path, isdir, depth + 1);
    if (response.status != 301) reload_credentials();
    return request_failure(response);
}

bool S3Connection::can_read_ranges() { return true; }

// The buffer must have room for length bytes. Fewer may arrive at the end of the object, so a
// caller goes by received, which stays 0 on failure.
ConnectionResult S3Connection::read_range(const std::string& path, const std::string&, char* buffer, off_t offset,
                                          off_t length, const std::atomic<bool>* cancel, std::string* version,
                                          int* received) {
    *received = 0;
    // An empty range cannot be written in the header: offset 5 with length 0 would become
    // "bytes=5-4".
    if (length <= 0) return ConnectionResultSuccess();
    HTTPConnectionRequest::ReplyBuffer into;
    into.data = buffer;
    into.capacity = static_cast<size_t>(length);
    into.cancel = cancel;
    const ConnectionResult result = read_range_into(path, offset, length, into, version);
    if (result.success()) *received = static_cast<int>(into.filled);
    return result;
}

// As read_range, but the bytes go to the sink and the count is 64 bits wide. It too is filled in
// only on success.
ConnectionResult S3Connection::read_range_to(const std::string& path, const std::string&, off_t offset,
                                             off_t length, const std::atomic<bool>* cancel, std::string* version,
                                             const RangeSink& sink, int64_t* received) {
    *received = 0;
    if (length <= 0) return ConnectionResultSuccess();
    HTTPConnectionRequest::ReplyBuffer into;
    into.sink = sink;
    into.capacity = static_cast<size_t>(length);
    into.cancel = cancel;
    const ConnectionResult result = read_range_into(path, offset, length, into, version);
    if (result.success()) *received = static_cast<int64_t>(into.filled);
    return result;
}

// Shared by both range readers, which differ just in where into puts the bytes. A redirect repeats
// the loop with a newly built request, because request_for may then address another region.
ConnectionResult S3Connection::read_range_into(const std::string& path, off_t offset, off_t length,
                                               HTTPConnectionRequest::ReplyBuffer& into, std::string* version) {
    for (int depth = 0;; ++depth) {
        const S3Request r = request_for(path);
        HTTPConnectionRequest request = object_request(r, "GET");
        // Both ends are inclusive, hence the minus one: offset 100 and length 50 ask for
        // "bytes=100-149".
        request.headers["Range"] = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
        into.first = offset;
        into.last = offset + length - 1;
        // Lent by pointer: the buffer belongs to the caller and has to live until perform returns.
        request.into = &into;
        const HTTPConnectionResponse response = perform(std::move(request));
        // Looked at before the status, so that an answer that does not fit is reported as such
        // even if its status reads as success.
        if (!into.malformed.empty()) {
            KVLOG("http") << "Malformed answer to a ranged read of " << path << ": " << into.malformed;
            return ConnectionResult::malformed_answer(into.malformed);
        }
        if (response.status == 301 && follow_redirect(r, response, depth)) continue;
        // The range starts past the object's end: there is nothing to read.
        if (response.status == 416) {
            // Resets the count, so that the caller reports no bytes and sees the end of the
            // object.
            into.filled = 0;
            return ConnectionResultSuccess();
        }
        // Keeps the server's status, unlike request_failure, so the caller can tell a missing
        // object (404) from a refusal (403).
        if (!response.success) return ConnectionResultError(response.status);
        // A whole body where a range was asked is only the range when the
        // range starts at the first byte (a longer one failed the transfer).
        if (response.status != 206 && !(response.status == 200 && offset == 0))
            return ConnectionResultError(kResultGenericError);
        // The version is optional and is the object's ETag, with which a caller can notice that
        // the object changed between two reads. A reply without one gives an empty string.
        if (version) {
            auto tag = response.headers.find("ETag");
            *version = tag == response.headers.end() ? std::string() : tag->second;
        }
        return ConnectionResultSuccess();
    }
}

std::shared_ptr<HTTPDownloadHandle> S3Connection::open(std::string path, std::string, long long offset) {
    {
        // Held for the lookup alone and taken again for the insertion, so that other users of
        // download_handles do not wait while perform runs.
        std::lock_guard<std::mutex> lock(download_handles_mutex);
        auto it = download_handles.find(path);
        if (it != download_handles.end()) return it->second;
    }
    const S3Request r = request_for(path);
    HTTPConnectionRequest request = object_request(r, "GET");
    // Made before the request is moved away, since it needs the request's curl handle. The request
    // and the map then share it.
    auto handle = std::make_shared<HTTPDownloadHandle>(offset, request.curl);
    handle->error = 0;
    request.download = handle;
    perform(std::move(request));
    std::lock_guard<std::mutex> lock(download_handles_mutex);
    download_handles[path] = handle;
    return handle;
}
