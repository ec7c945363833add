// FakeS3: ListObjects version 1 paging and region redirects (see fake_s3.h).
#include "fakes/fake_s3.h"

#include "core/utils.h"

namespace orbisk_test {
namespace {

// Answers requests for a fake bucket store, building list pages from keys held in memory. A
// request enters through the handler set in the constructor, which works in a fixed order: a
// pending redirect for the bucket, then the checks that it is a plain listing, then the test's
// hook, then the page. A false return hands the request back to the server. The setters run on the
// test's thread while requests run on the server's, so both sides take the same mutex.
std::map<std::string, std::string> parse_query(const std::string& raw) {
    std::map<std::string, std::string> query;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('&', start);
        if (end == std::string::npos) end = raw.size();
        const std::string pair = raw.substr(start, end - start);
        const size_t eq = pair.find('=');
        if (eq == std::string::npos) {
            query[unquote_uri(pair)] = "";
        } else {
            // Splitting comes before unquoting, so an escaped & or = inside a value is not taken
            // for a separator: prefix=a%26b stays one pair.
            query[unquote_uri(pair.substr(0, eq))] = unquote_uri(pair.substr(eq + 1));
        }
        start = end + 1;
    }
    return query;
}

std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

FakeS3::FakeS3() {
    server_.set_handler([this](const RecordedRequest& request, FakeReply& reply) { return handle(request, reply); });
}

std::string FakeS3::endpoint() const { return server_.url("/"); }

// Adding a key again replaces its size and storage class. The first key also creates the bucket,
// and a listing of a bucket without keys is not answered here.
void FakeS3::add_key(const std::string& bucket, const std::string& key, int64_t size,
                     const std::string& storage_class) {
    std::lock_guard<std::mutex> lock(mutex_);
    buckets_[bucket][key] = Entry{size, storage_class};
}

void FakeS3::set_page_size(int keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_size_ = keys;
}

void FakeS3::set_next_marker(bool send) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_marker_ = send;
}

// Replaces an earlier setting for the bucket together with what was left of its count. The bucket
// needs no keys, as redirects are looked up before buckets.
void FakeS3::redirect_bucket(const std::string& bucket, const std::string& region, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    redirects_[bucket] = Redirect{region, times};
}

void FakeS3::set_list_hook(std::function<void(const std::string& query)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_hook_ = std::move(hook);
}

std::vector<std::string> FakeS3::list_queries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_queries_;
}

bool FakeS3::handle(const RecordedRequest& request, FakeReply& reply) {
    const std::string path = unquote_uri(request.path);
    if (path.size() < 2) return false;
    const size_t slash = path.find('/', 1);
    // "/b/x/y" gives bucket "b" and key "x/y"; "/b" and "/b/" both give an empty key, which marks
    // a request on the bucket itself.
    const std::string bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string key = slash == std::string::npos ? "" : path.substr(slash + 1);

    std::unique_lock<std::mutex> lock(mutex_);
    auto redirect = redirects_.find(bucket);
    if (redirect != redirects_.end() && redirect->second.remaining != 0) {
        // With times 2 the count goes 2, 1, 0 and the third request passes. A negative count is
        // never lowered, so it redirects for good.
        if (redirect->second.remaining > 0) --redirect->second.remaining;
        reply.status = 301;
        if (!redirect->second.region.empty()) reply.headers.push_back({"x-amz-bucket-region", redirect->second.region});
        reply.content_type = "application/xml";
        reply.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>PermanentRedirect</Code><Message>The "
                     "bucket you are attempting to access must be addressed using the specified endpoint.</Message>"
                     "<Bucket>" + xml_escape(bucket) + "</Bucket></Error>";
        return true;
    }
    if (request.method != "GET" || !key.empty() || !buckets_.count(bucket)) return false;
    const auto query = parse_query(request.query);
    // These queries also address the bare bucket but ask for something other than a version 1
    // listing.
    if (query.count("location") || query.count("versions") || query.count("acl")) return false;
    list_queries_.push_back(request.query);
    if (list_hook_) {
        // The hook is copied under the lock because set_list_hook may replace the member once the
        // lock is released. The query is logged before the call, so a test can already see a
        // listing that its hook is holding, and keys added meanwhile appear in the page.
        const auto hook = list_hook_;
        lock.unlock();
        hook(request.query);
        lock.lock();
    }
    reply.status = 200;
    reply.content_type = "application/xml";
    reply.body = list(bucket, query);
    return true;
}

// One page of ListObjects version 1, as S3 builds it.
std::string FakeS3::list(const std::string& bucket, const std::map<std::string, std::string>& query) {
    auto get = [&](const char* name) {
        auto it = query.find(name);
        return it == query.end() ? std::string() : it->second;
    };
    const std::string prefix = get("prefix");
    const std::string delimiter = get("delimiter");
    const std::string marker = get("marker");
    int max_keys = page_size_;
    // The request can only lower the page size: with 2 keys per page, max-keys=1000 still gives 2,
    // and max-keys=1 gives 1.
    if (!get("max-keys").empty()) max_keys = std::min(max_keys, std::stoi(get("max-keys")));

    std::string contents, prefixes, last;
    int count = 0;
    bool truncated = false;
    std::string last_prefix;
    const auto& keys = buckets_[bucket];
    // upper_bound starts strictly after the marker, so the key that ended the last page is not
    // listed twice. An empty marker starts at the first nonempty key.
    for (auto it = keys.upper_bound(marker); it != keys.end(); ++it) {
        const std::string& k = it->first;
        if (k.compare(0, prefix.size(), prefix) != 0) continue;
        std::string common;
        if (!delimiter.empty()) {
            // The search starts behind the prefix, so its own delimiters do not count: prefix "a/"
            // and key "a/b/c" give the common prefix "a/b/".
            const size_t d = k.find(delimiter, prefix.size());
            if (d != std::string::npos) common = k.substr(0, d + delimiter.size());
        }
        // Keys are sorted, so those sharing a common prefix are adjacent and remembering the last
        // one is enough. The marker test drops a group already reported. This must precede the
        // full-page check: with one entry per page and keys a/1, a/2, b, page one reports "a/" and
        // passes over a/2; b then truncates it. From marker "a/", page two skips both and lists b.
        if (!common.empty() && (common == last_prefix || common <= marker)) continue;
        if (count == max_keys) {
            truncated = true;
            break;
        }
        ++count;
        if (!common.empty()) {
            last_prefix = common;
            last = common;
            prefixes += "<CommonPrefixes><Prefix>" + xml_escape(common) + "</Prefix></CommonPrefixes>";
        } else {
            last = k;
            contents += "<Contents><Key>" + xml_escape(k) +
                        "</Key><LastModified>2021-03-04T05:06:07.000Z</LastModified><ETag>&quot;0&quot;</ETag>"
                        "<Size>" + std::to_string(it->second.size) + "</Size>";
            if (!it->second.storage_class.empty()) {
                contents += "<StorageClass>" + it->second.storage_class + "</StorageClass>";
            }
            contents += "</Contents>";
        }
    }
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
                       xml_escape(bucket) + "</Name><Prefix>" + xml_escape(prefix) + "</Prefix><Marker>" +
                       xml_escape(marker) + "</Marker><MaxKeys>" + std::to_string(max_keys) + "</MaxKeys>";
    if (!delimiter.empty()) body += "<Delimiter>" + xml_escape(delimiter) + "</Delimiter>";
    body += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
    // A page listed without a delimiter carries no NextMarker even when truncated, so the client
    // must continue from the last key it received.
    if (truncated && next_marker_ && !delimiter.empty()) body += "<NextMarker>" + xml_escape(last) + "</NextMarker>";
    body += contents + prefixes + "</ListBucketResult>";
    return body;
}

} // namespace orbisk_test
