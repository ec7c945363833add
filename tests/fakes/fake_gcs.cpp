// FakeGcsService: the Google Cloud Storage JSON API v1 (see fake_gcs.h).
#include "fakes/fake_gcs.h"

#include <cstdio>

#include "core/digests.h"
#include "core/utils.h"
#include "fakes/fake_auth_servers.h"

namespace orbisk_test {

namespace {

using json = nlohmann::json;

// Answers Cloud Storage JSON requests from maps in memory, so that a storage client can be tested
// without the network. The server's handler passes a request to handle(), which checks the bearer
// token, takes the mutex and routes by path to a listing, an upload, or an object's metadata,
// media or deletion. Those private helpers rely on the lock handle() holds, while the public
// methods that tests call take it themselves. Buckets and objects sit in sorted maps, and a page
// token is the hex form of the name at which the next page starts. make_gcs_drive() then connects
// a real GCloudConnection to the fake.
FakeReply error_reply(int status, const std::string& reason, const std::string& message) {
    FakeReply reply;
    reply.status = status;
    reply.content_type = "application/json";
    reply.body = json{{"error",
                       {{"code", status},
                        {"message", message},
                        {"errors", json::array({{{"domain", "global"}, {"reason", reason}, {"message", message}}})}}}}
                     .dump();
    return reply;
}

FakeReply json_reply(const json& body) {
    FakeReply reply;
    reply.content_type = "application/json";
    reply.body = body.dump();
    return reply;
}

// Two digits for each byte, so from_hex() can step through the text in pairs: "a/b" becomes
// "612f62". The loop variable is unsigned because a negative char would be widened to an int and
// print as eight digits.
std::string to_hex(const std::string& text) {
    std::string out;
    // Two hex digits and the terminating NUL that snprintf writes.
    char pair[3];
    for (unsigned char c : text) {
        std::snprintf(pair, sizeof pair, "%02x", c);
        out += pair;
    }
    return out;
}

// Turns a page token back into a name. An odd length or a pair that is not hex gives nullopt,
// while an empty text gives an empty name, which the bucket listing takes as "from the start".
std::optional<std::string> from_hex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

// Formats in UTC, with a fixed fraction because the input has whole seconds: 1'700'000'000 gives
// "2023-11-14T22:13:20.000Z". Those 24 characters and the NUL fit the buffer.
std::string rfc3339(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
    return text;
}

// The two parts of a multipart/related body, or the reason it is refused.
struct Multipart {
    std::vector<std::pair<std::string, std::string>> parts; // (headers, body)
    // Empty on success. When it is set, parts may already hold the parts read before the failure,
    // so test this first.
    std::string error;
};

// Walks the body from delimiter to delimiter, with pos at the first byte after a delimiter line.
// "--b\r\nA: 1\r\n\r\nhi\r\n--b--" gives one part with headers "A: 1" and content "hi". Both CRLF
// and bare LF line ends are accepted.
Multipart split_multipart(const std::string& body, const std::string& boundary) {
    Multipart out;
    const std::string delimiter = "--" + boundary;
    if (body.compare(0, delimiter.size(), delimiter) != 0) {
        out.error = "Multipart body does not start with its boundary";
        return out;
    }
    // Returns the position after the line end at `at`, or npos when something else stands there,
    // such as further characters of a longer boundary.
    auto skip_line_end = [&](size_t at) -> size_t {
        if (body.compare(at, 2, "\r\n") == 0) return at + 2;
        if (body.compare(at, 1, "\n") == 0) return at + 1;
        return std::string::npos;
    };
    size_t pos = skip_line_end(delimiter.size());
    if (pos == std::string::npos) {
        out.error = "Malformed boundary line";
        return out;
    }
    for (;;) {
        // The newline belongs to the search text, so a delimiter in the middle of a line stays
        // content. The newline of the previous delimiter line is already behind pos and cannot
        // match again.
        const size_t next = body.find("\n" + delimiter, pos);
        if (next == std::string::npos) {
            out.error = "Multipart body is not closed";
            return out;
        }
        std::string part = body.substr(pos, next - pos);
        // The line end before a delimiter is not content. The search matched from its "\n", which
        // leaves the "\r" of a CRLF at the end of the part.
        if (!part.empty() && part.back() == '\r') part.pop_back();
        std::string headers;
        std::string content;
        // A part that opens with a blank line has no headers. This has to be tested before the
        // search below, which would otherwise take the first blank line inside the content as the
        // end of the headers.
        if (part.compare(0, 2, "\r\n") == 0) {
            content = part.substr(2);
        } else if (part.compare(0, 1, "\n") == 0) {
            content = part.substr(1);
        } else {
            size_t blank = part.find("\r\n\r\n");
            // Length of the separator between headers and content: 4 for "\r\n\r\n", 2 for "\n\n".
            size_t skip = 4;
            if (blank == std::string::npos) {
                blank = part.find("\n\n");
                skip = 2;
            }
            if (blank == std::string::npos) {
                out.error = "Multipart part without a blank line after its headers";
                return out;
            }
            headers = part.substr(0, blank);
            content = part.substr(blank + skip);
        }
        out.parts.emplace_back(headers, content);
        const size_t after = next + 1 + delimiter.size();
        // "--" directly after the delimiter closes the body; whatever follows it is ignored.
        if (body.compare(after, 2, "--") == 0) break;
        pos = skip_line_end(after);
        if (pos == std::string::npos) {
            out.error = "Malformed boundary line";
            return out;
        }
    }
    return out;
}

// The boundary parameter of a multipart Content-Type ("" when missing).
std::string boundary_of(const std::string& content_type) {
    const size_t at = content_type.find("boundary=");
    if (at == std::string::npos) return "";
    std::string value = content_type.substr(at + 9);
    const size_t semicolon = value.find(';');
    if (semicolon != std::string::npos) value = value.substr(0, semicolon);
    // Quotes are removed only as a pair. The size test keeps a lone quote, which is both front and
    // back, from being cut twice.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

} // namespace

FakeGcsService::FakeGcsService(TokenCheck check) : check_(std::move(check)) {
    // The handler keeps `this`, so the service must stay at its address for as long as the server
    // runs.
    server.set_handler([this](const RecordedRequest& request, FakeReply& reply) { return handle(request, reply); });
}

// Replaces a bucket of the same name together with its objects, so call it before put_object().
void FakeGcsService::create_bucket(const std::string& project, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    buckets_[name] = Bucket{project, rfc3339(1'650'000'000), {}};
}

// Creates a missing bucket on the way, but with an empty project. Such a bucket can be read by
// name, yet list_buckets() does not show it, since that demands a project and compares it with the
// bucket's.
void FakeGcsService::put_object(const std::string& bucket, const std::string& name, const std::string& bytes,
                                const std::string& content_type) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter is shared by all buckets and by insert(), so writing a name again gives it a
    // higher generation than before.
    buckets_[bucket].objects[name] = Object{bytes, content_type, ++generation_, rfc3339(1'690'000'000)};
}

// Returns a copy, because the server's thread may replace the object as soon as the lock is
// released. nullopt means that the bucket or object is missing; an empty object gives an empty
// string.
std::optional<std::string> FakeGcsService::object(const std::string& bucket, const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto b = buckets_.find(bucket);
    if (b == buckets_.end()) return std::nullopt;
    auto o = b->second.objects.find(name);
    if (o == b->second.objects.end()) return std::nullopt;
    return o->second.bytes;
}

std::string FakeGcsService::content_type(const std::string& bucket, const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto b = buckets_.find(bucket);
    if (b == buckets_.end()) return "";
    auto o = b->second.objects.find(name);
    return o == b->second.objects.end() ? "" : o->second.content_type;
}

std::vector<std::string> FakeGcsService::names(const std::string& bucket) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    auto b = buckets_.find(bucket);
    if (b == buckets_.end()) return out;
    for (const auto& [name, o] : b->second.objects) out.push_back(name);
    return out;
}

// A value below 1 makes page_limit() fail, so listings are then answered with 400.
void FakeGcsService::set_page_size(int entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_size_ = entries;
}

int FakeGcsService::listings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listings_;
}

// Builds the metadata that listings, metadata requests and uploads share. Generation and size are
// sent as strings, and md5Hash is the base64 of the digest's bytes, not of its hex text. "updated"
// repeats the creation time because an overwrite stores a new Object. It reads under the caller's
// lock.
json FakeGcsService::resource(const std::string& bucket, const std::string& name, const Object& o) const {
    unsigned char md5[MD5::HashBytes];
    MD5 hasher;
    hasher.add(o.bytes.data(), o.bytes.size());
    hasher.getHash(md5);
    return {{"kind", "storage#object"},
            {"id", bucket + "/" + name + "/" + std::to_string(o.generation)},
            {"name", name},
            {"bucket", bucket},
            {"generation", std::to_string(o.generation)},
            {"contentType", o.content_type},
            {"size", std::to_string(o.bytes.size())},
            {"md5Hash", encode_base64(md5, MD5::HashBytes)},
            {"timeCreated", o.created},
            {"updated", o.created}};
}

// The smaller of maxResults and the configured page size, or -1 when the request is to be refused.
// With a page size of 1000, "5000" gives 1000 and "2" gives 2, while "0" and "abc" give -1.
int FakeGcsService::page_limit(const std::map<std::string, std::string>& query) const {
    int limit = page_size_;
    auto it = query.find("maxResults");
    if (it != query.end()) {
        try {
            limit = std::min(limit, std::stoi(it->second));
        } catch (...) {
            return -1;
        }
    }
    return limit < 1 ? -1 : limit;
}

bool FakeGcsService::handle(const RecordedRequest& request, FakeReply& reply) {
    const std::string authorization = request.header("Authorization");
    // Runs before the mutex is taken, so the caller's check is not called under this lock.
    // substr(7) is reached only after the seven characters of "Bearer " have matched.
    if (authorization.compare(0, 7, "Bearer ") != 0 || !check_(authorization.substr(7))) {
        reply = error_reply(401, "authError", "Invalid Credentials");
        return true;
    }
    const std::map<std::string, std::string> query = parse_form(request.query);
    // Held until the reply is complete. The mutex is not recursive, so nothing below may call the
    // public methods that lock it.
    std::lock_guard<std::mutex> lock(mutex_);

    static const std::string kMeta = "/storage/v1/b";
    static const std::string kUpload = "/upload/storage/v1/b";
    const std::string& path = request.path;
    if (path == kMeta && request.method == "GET") {
        reply = list_buckets(query);
        return true;
    }
    // Splits a path below head. "/storage/v1/b/photos/o/a%2Fb" gives bucket "photos" and rest
    // "/o/a%2Fb". The split comes before decoding, so an encoded slash does not separate segments,
    // and rest stays encoded for the checks further down.
    auto bucket_and_rest = [&](const std::string& head, std::string& bucket, std::string& rest) {
        if (path.compare(0, head.size() + 1, head + "/") != 0) return false;
        const std::string tail = path.substr(head.size() + 1);
        const size_t slash = tail.find('/');
        bucket = unquote_uri(tail.substr(0, slash));
        rest = slash == std::string::npos ? "" : tail.substr(slash);
        return true;
    };
    std::string bucket;
    std::string rest;
    if (bucket_and_rest(kUpload, bucket, rest)) {
        if (request.method != "POST" || rest != "/o") {
            reply = error_reply(404, "notFound", "Not Found");
        } else if (!buckets_.count(bucket)) {
            reply = error_reply(404, "notFound", "The specified bucket does not exist.");
        } else {
            // insert() reaches the bucket with operator[], which would create a missing one; the
            // test above prevents that.
            reply = insert(bucket, request, query);
        }
        return true;
    }
    if (!bucket_and_rest(kMeta, bucket, rest)) {
        reply = error_reply(404, "notFound", "Not Found");
        return true;
    }
    auto b = buckets_.find(bucket);
    if (b == buckets_.end()) {
        reply = error_reply(404, "notFound", "The specified bucket does not exist.");
        return true;
    }
    if (rest == "/o" && request.method == "GET") {
        reply = list_objects(bucket, query);
        return true;
    }
    // Size 3 is "/o/" with no name after it. "/o" with a method other than GET ends here as well.
    if (rest.compare(0, 3, "/o/") != 0 || rest.size() == 3) {
        reply = error_reply(404, "notFound", "Not Found");
        return true;
    }
    // The object name is one path segment: its "/" arrive as %2F.
    const std::string encoded = rest.substr(3);
    if (encoded.find('/') != std::string::npos) {
        reply = error_reply(404, "notFound", "Not Found");
        return true;
    }
    const std::string name = unquote_uri(encoded);
    auto o = b->second.objects.find(name);
    if (o == b->second.objects.end()) {
        reply = error_reply(404, "notFound", "No such object: " + bucket + "/" + name);
        return true;
    }
    if (request.method == "DELETE") {
        b->second.objects.erase(o);
        // The iterator is invalid after the erase, so this branch must return without touching the
        // object again.
        reply = FakeReply::with_status(204);
        return true;
    }
    if (request.method != "GET") {
        reply = error_reply(405, "methodNotAllowed", "Method not allowed");
        return true;
    }
    auto alt = query.find("alt");
    if (alt != query.end() && alt->second == "media") {
        reply = FakeReply();
        reply.body = o->second.bytes;
        reply.content_type = o->second.content_type;
        reply.headers.emplace_back("x-goog-generation", std::to_string(o->second.generation));
        return true;
    }
    reply = json_reply(resource(bucket, name, o->second));
    return true;
}

FakeReply FakeGcsService::list_buckets(const std::map<std::string, std::string>& query) {
    // Counted before the parameters are checked, so a listing refused with 400 counts too. One
    // refused for its token does not get this far.
    ++listings_;
    auto project = query.find("project");
    if (project == query.end() || project->second.empty()) {
        return error_reply(400, "required", "Required parameter: project");
    }
    const int limit = page_limit(query);
    if (limit < 0) return error_reply(400, "invalid", "Invalid maxResults");
    std::string start;
    if (auto token = query.find("pageToken"); token != query.end()) {
        std::optional<std::string> decoded = from_hex(token->second);
        if (!decoded) return error_reply(400, "invalid", "Invalid pageToken");
        start = *decoded;
    }
    json items = json::array();
    json reply = {{"kind", "storage#buckets"}};
    // An empty start begins at the first bucket. Because lower_bound is used, a token whose bucket
    // has since been removed continues with the next name.
    for (auto it = buckets_.lower_bound(start); it != buckets_.end(); ++it) {
        if (it->second.project != project->second) continue;
        // Tested after the project filter and before adding, so a token is given only when another
        // matching bucket exists. With a, b and c and a limit of 2, the first page has a, b and
        // token "63"; the second has c and no token.
        if (static_cast<int>(items.size()) == limit) {
            reply["nextPageToken"] = to_hex(it->first);
            break;
        }
        items.push_back({{"kind", "storage#bucket"},
                         {"id", it->first},
                         {"name", it->first},
                         {"timeCreated", it->second.created},
                         {"updated", it->second.created},
                         {"location", "US"},
                         {"storageClass", "STANDARD"}});
    }
    if (!items.empty()) reply["items"] = items;
    return json_reply(reply);
}

FakeReply FakeGcsService::list_objects(const std::string& bucket, const std::map<std::string, std::string>& query) {
    ++listings_;
    const int limit = page_limit(query);
    if (limit < 0) return error_reply(400, "invalid", "Invalid maxResults");
    auto get = [&](const char* key) {
        auto it = query.find(key);
        return it == query.end() ? std::string() : it->second;
    };
    const std::string prefix = get("prefix");
    const std::string delimiter = get("delimiter");
    // Names are sorted, so those with the prefix lie together from here on, and the first name
    // without it ends the loop.
    std::string start = prefix;
    if (!get("pageToken").empty()) {
        std::optional<std::string> decoded = from_hex(get("pageToken"));
        // A token from a listing with another prefix could start outside this prefix's range,
        // where the loop would stop at once and look like an empty result.
        if (!decoded || decoded->compare(0, prefix.size(), prefix) != 0) {
            return error_reply(400, "invalid", "Invalid pageToken");
        }
        start = *decoded;
    }
    const auto& objects = buckets_[bucket].objects;
    json items = json::array();
    json prefixes = json::array();
    json reply = {{"kind", "storage#objects"}};
    std::string last_prefix;
    int count = 0;
    for (auto it = objects.lower_bound(start); it != objects.end(); ++it) {
        const std::string& name = it->first;
        if (name.compare(0, prefix.size(), prefix) != 0) break;
        // Skips the other names below the prefix just reported. This must precede the limit test:
        // with a limit of 1 and a/1, a/2, b, the page holds "a/" and its token names b. A token
        // for a/2 would report "a/" again.
        if (!last_prefix.empty() && name.compare(0, last_prefix.size(), last_prefix) == 0) continue;
        // Searches behind the prefix, so delimiters inside it do not count. With prefix "a/", the
        // name "a/b/c" is reported as "a/b/".
        const size_t cut = delimiter.empty() ? std::string::npos : name.find(delimiter, prefix.size());
        if (count == limit) {
            reply["nextPageToken"] = to_hex(name);
            break;
        }
        ++count;
        if (cut != std::string::npos) {
            last_prefix = name.substr(0, cut + delimiter.size());
            prefixes.push_back(last_prefix);
        } else {
            items.push_back(resource(bucket, name, it->second));
        }
    }
    if (!items.empty()) reply["items"] = items;
    if (!prefixes.empty()) reply["prefixes"] = prefixes;
    return json_reply(reply);
}

// Stores an upload in either of two forms. Every check comes before the write at the end, so a
// refused upload changes neither the objects nor the generation counter.
FakeReply FakeGcsService::insert(const std::string& bucket, const RecordedRequest& request,
                                 const std::map<std::string, std::string>& query) {
    auto type = query.find("uploadType");
    if (type == query.end()) return error_reply(400, "required", "Required parameter: uploadType");
    std::string name;
    std::string content_type;
    std::string bytes;
    if (type->second == "media") {
        auto n = query.find("name");
        if (n == query.end() || n->second.empty()) return error_reply(400, "required", "Required parameter: name");
        name = n->second;
        content_type = request.header("Content-Type");
        bytes = request.body;
    } else if (type->second == "multipart") {
        const std::string header = request.header("Content-Type");
        if (header.compare(0, 17, "multipart/related") != 0) {
            return error_reply(400, "invalid", "Multipart uploads take multipart/related");
        }
        const std::string boundary = boundary_of(header);
        if (boundary.empty()) return error_reply(400, "invalid", "Missing multipart boundary");
        Multipart parts = split_multipart(request.body, boundary);
        if (!parts.error.empty()) return error_reply(400, "invalid", parts.error);
        if (parts.parts.size() != 2) {
            return error_reply(400, "invalid", "Multipart upload must have exactly two parts, not " +
                                                   std::to_string(parts.parts.size()));
        }
        if (parts.parts[0].first.find("application/json") == std::string::npos) {
            return error_reply(400, "invalid", "The first part must be JSON metadata");
        }
        // Parsing with exceptions off turns malformed text into a discarded value, which is not an
        // object and so is refused on the next line.
        const json meta = json::parse(parts.parts[0].second, nullptr, false);
        if (!meta.is_object()) return error_reply(400, "parseError", "Metadata is not JSON");
        if (meta.contains("name") && meta["name"].is_string()) name = meta["name"].get<std::string>();
        // The name in the metadata wins; the query's is used only when that one is missing, empty
        // or not a string.
        if (auto n = query.find("name"); name.empty() && n != query.end()) name = n->second;
        if (name.empty()) return error_reply(400, "required", "Required: name");
        content_type = meta.contains("contentType") && meta["contentType"].is_string()
                           ? meta["contentType"].get<std::string>()
                           : "application/octet-stream";
        bytes = parts.parts[1].second;
    } else {
        return error_reply(400, "invalid", "Unsupported uploadType " + type->second);
    }
    // The length is counted in bytes, not characters. Both upload forms pass through here.
    if (name.size() > 1024 || name.find('\r') != std::string::npos || name.find('\n') != std::string::npos) {
        return error_reply(400, "invalid", "Invalid object name");
    }
    if (content_type.empty()) content_type = "application/octet-stream";
    Object& o = buckets_[bucket].objects[name];
    o = Object{bytes, content_type, ++generation_, rfc3339(1'700'000'000)};
    return json_reply(resource(bucket, name, o));
}

// The order matters: the refresh token must be in the keychain and the options set before
// ensure_authorization() signs in.
std::unique_ptr<GCloudConnection> make_gcs_drive(FakeGcsService& fake, FakeOAuthService& oauth,
                                                 orbisk::keychain::Store& keychain, const std::string& project,
                                                 const std::map<std::string, std::string>& extra) {
    keychain.add(project, kGoogleUser, "refresh");
    auto g = std::make_unique<GCloudConnection>();
    std::map<std::string, std::string> options = {{"type", "gcloud"},
                                                  {"id", "gcsfake"},
                                                  {"host", project},
                                                  {"username", kGoogleUser},
                                                  {"tarnwell", "1"},
                                                  {"gcsApiUrl", fake.api_root()},
                                                  {"googleTokenUrl", oauth.token_url()},
                                                  {"googleClientId", "client"},
                                                  {"googleClientSecret", "secret"}};
    // Extra options replace defaults of the same key. The keychain entry is already made under
    // project and kGoogleUser, so a different host or username here does not move it.
    for (const auto& [k, v] : extra) options[k] = v;
    g->set_options(options);
    g->finish_setup();
    g->ensure_authorization();
    return g;
}

} // namespace orbisk_test
