// The hosted storage service fake (see fake_quorvane.h).
#include "fakes/fake_quorvane.h"

#include <algorithm>
#include <cctype>

namespace orbisk_test {

namespace {

// The second prefix lies below the first, so an address in the space matches both. route() has to
// cut off the prefix that belongs to the operation, or "/quorvane" would stay at the head of the
// account path.
constexpr const char* kApi = "/api/v2/";
constexpr const char* kFiles = "/api/v2/files";
constexpr const char* kSpaceFiles = "/api/v2/files/quorvane";

// Compares plain text and knows nothing of path segments. Callers that mean "below this folder"
// append "/" to the prefix, or "/a" would also match "/ab".
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of a path or query value; false for a broken escape.
bool url_decode(const std::string& text, std::string& out) {
    // On failure `out` keeps what was decoded up to the broken escape, so callers must look at the
    // result before using it.
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" at the end is refused, while "%41" gives 4 *
        // 16 + 1 = 65, which is "A". A "+" is left as it is.
        if (i + 2 >= text.size() || hex_digit(text[i + 1]) < 0 || hex_digit(text[i + 2]) < 0) return false;
        out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
        i += 2;
    }
    return true;
}

// Keys and values are decoded after the split, so an encoded "&" or "=" stays inside its value.
// "verb=ls&x" gives verb → "ls" and x → "". When a key is repeated, the last value wins.
std::map<std::string, std::string> parse_query(const std::string& query) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start < query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        std::string key;
        std::string value;
        url_decode(pair.substr(0, equals), key);
        if (equals != std::string::npos) url_decode(pair.substr(equals + 1), value);
        out[key] = value;
        start = end + 1;
    }
    return out;
}

FakeReply json_reply(int status, const nlohmann::json& body) {
    FakeReply reply = FakeReply::with_status(status, body.dump());
    reply.content_type = "application/json";
    return reply;
}

FakeReply error_reply(int status, const std::string& error, const std::string& description) {
    return json_reply(status, {{"error", error}, {"error_description", description}});
}

// "/a/b" gives "/a", while "/a" and "" both give "", the key under which items_ holds the top.
std::string parent_path(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "" : path.substr(0, slash);
}

// Without a "/" rfind returns npos, and npos + 1 wraps to 0, so the whole text is the name. The
// top "" gives "".
std::string last_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The lambda takes an unsigned char because isdigit is undefined for negative values, which a
// plain char can hold for bytes above 127. Signs, blanks and the empty text are refused.
bool is_decimal(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A request path below `prefix` as an account path: "" for the top, else
// "/..." without a trailing "/"; false when it is malformed.
bool account_path(const std::string& raw, const std::string& prefix, std::string& path) {
    // Decoding comes before the checks, so "%2F" counts as a separator and "%2E%2E" is refused
    // like "..". `raw` must begin with `prefix`, which is cut off by length without a comparison.
    if (!url_decode(raw.substr(prefix.size()), path)) return false;
    if (path == "/") path.clear();
    if (!path.empty() && (path[0] != '/' || path.back() == '/' || path.find("//") != std::string::npos)) return false;
    if (path.find('\0') != std::string::npos) return false;
    // Walks the names between slashes: "/a/../b" yields "a", then "..", and fails. Starting at
    // index 0 relies on the check above that a non-empty path begins with "/".
    for (size_t slash = 0; slash != std::string::npos && !path.empty(); slash = path.find('/', slash + 1)) {
        const size_t end = path.find('/', slash + 1);
        const std::string name = path.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
        if (name == "." || name == "..") return false;
    }
    return true;
}

// The parameter of a header value ("boundary" of a content type), quoted or not.
std::string header_parameter(const std::string& value, const std::string& name) {
    // The text before the first ";" is the media type and is skipped. Each later parameter must
    // match the name and "=" exactly, case included: "multipart/form-data; boundary=abc" gives
    // "abc".
    size_t at = 0;
    while ((at = value.find(';', at)) != std::string::npos) {
        ++at;
        while (at < value.size() && value[at] == ' ') ++at;
        if (value.compare(at, name.size() + 1, name + "=") != 0) continue;
        std::string rest = value.substr(at + name.size() + 1);
        if (!rest.empty() && rest[0] == '"') {
            const size_t close = rest.find('"', 1);
            // A quote that is not closed gives "", the same as a missing parameter, so store()
            // refuses both with one check.
            return close == std::string::npos ? "" : rest.substr(1, close - 1);
        }
        return rest.substr(0, rest.find(';'));
    }
    return "";
}

// The filename of a form part as browsers write it: '"', CR and LF percent-encoded.
std::string decode_form_file_name(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Near the end substr returns fewer than three characters, which match none of the escapes
        // and are copied one by one. Other escapes such as "%25" also stay as written.
        const std::string three = text.substr(i, 3);
        if (three == "%22") {
            out += '"';
        } else if (three == "%0D" || three == "%0d") {
            out += '\r';
        } else if (three == "%0A" || three == "%0a") {
            out += '\n';
        } else {
            out += text[i];
            continue;
        }
        // Together with the loop's own step this passes over the three characters of the escape.
        i += 2;
    }
    return out;
}

} // namespace

FakeQuorvane::FakeQuorvane() : server(TestCertificateAuthority::shared()), oauth(TestCertificateAuthority::shared()) {
    // The top must exist from the start: parent_path("/a") is "", and store(), mkdir_batch() and
    // move() answer 404 when the parent is not in items_.
    items_[""].folder = true;
    items_[""].id = 0;
    // The client id and secret are read from a default connection, so the token endpoint expects
    // the same registration that the connection under test presents.
    QuorvaneConnection probe;
    FakeOAuthService::Config config;
    config.client_id = probe.client_id;
    config.client_secret = probe.client_secret;
    config.refresh_token = refresh_token_;
    config.token_path = "/oauth/token";
    oauth.configure(config);
    // The handler keeps a pointer to this object, so the fake must stay at its address for as long
    // as the server can take requests.
    server.set_handler([this](const RecordedRequest& request, FakeReply& reply) { return handle(request, reply); });
}

std::vector<std::string> FakeQuorvane::connect_to() const { return {server.connect_to(kHost)}; }

// The host and user name here are also the key under which make_quorvane_drive() puts the refresh
// token in the keychain.
std::map<std::string, std::string> FakeQuorvane::options() const {
    return {{"type", "quorvane"}, {"id", "quorvane-test"}, {"host", kServer},
            {"username", "user@example.com"}, {"tarnwell", "true"}};
}

// handle() accepts these tokens beside the ones the token endpoint issued, so a test can use a
// token without going through a refresh.
void FakeQuorvane::accept_token(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.insert(token);
}

// handle() counts down after the token check, so a request refused with 401 does not use up one of
// the `count` answers. Requests to the token endpoint are not limited either.
void FakeQuorvane::rate_limit(int count, int retry_after_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_limited_ = count;
    retry_after_ = retry_after_seconds;
}

// Switches how ids are shown, not how they are stored: number 7 appears as 7 or as "f7". An id
// handed out before the switch no longer matches in path_of_id(), and feed entries keep the form
// they were recorded in.
void FakeQuorvane::set_text_ids(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ids_ = on;
}

// The caller must hold mutex_. Missing parent folders are made on the way down, for "/a/b/c" first
// "/a", then "/a/b", and they take the item's mtime. A file in the place of a parent makes it
// fail.
bool FakeQuorvane::add(const std::string& path, Item item) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        auto found = items_.find(parent);
        if (found == items_.end()) {
            Item folder;
            folder.folder = true;
            folder.id = next_id_++;
            folder.mtime = item.mtime;
            items_[parent] = folder;
        } else if (!found->second.folder) {
            return false;
        }
    }
    // An id of 0 means that none was given yet. Callers that replace a file pass its old id, which
    // has to survive here.
    if (item.id == 0) item.id = next_id_++;
    items_[path] = std::move(item);
    return true;
}

// Replacing a file keeps its id and raises rev, so the etag changes while the id stays stable. The
// change leaves no entry in the activity feed, because record() is called from the request
// handlers and not from here.
bool FakeQuorvane::put_file(const std::string& path, std::string bytes, int64_t mtime) {
    std::lock_guard<std::mutex> lock(mutex_);
    Item item;
    item.bytes = std::move(bytes);
    item.mtime = mtime;
    auto existing = items_.find(path);
    if (existing != items_.end()) {
        if (existing->second.folder) return false;
        item.id = existing->second.id;
        item.rev = existing->second.rev + 1;
    }
    return add(path, std::move(item));
}

bool FakeQuorvane::make_folder(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An existing folder counts as success and is left unchanged, while a file of that name gives
    // false.
    if (items_.count(path) != 0) return items_.at(path).folder;
    Item item;
    item.folder = true;
    item.mtime = 1'700'000'000;
    return add(path, std::move(item));
}

bool FakeQuorvane::exists(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.count(path) != 0;
}

std::optional<std::string> FakeQuorvane::file(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = items_.find(path);
    if (found == items_.end() || found->second.folder) return std::nullopt;
    return found->second.bytes;
}

// Gives the id as text in the form the service currently shows, "7" or "f7", so a test can compare
// it with what a client holds. A missing path gives "".
std::string FakeQuorvane::id_of(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = items_.find(path);
    if (found == items_.end()) return "";
    const nlohmann::json id = id_json(found->second.id);
    return id.is_string() ? id.get<std::string>() : std::to_string(id.get<uint64_t>());
}

int64_t FakeQuorvane::mtime_of(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = items_.find(path);
    return found == items_.end() ? -1 : found->second.mtime;
}

int FakeQuorvane::uploads_with_length() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_with_length_;
}

nlohmann::json FakeQuorvane::id_json(uint64_t id) const {
    if (text_ids_) return "f" + std::to_string(id);
    return id;
}

// The path and its parent must both be in items_, since at() throws otherwise. Callers look the
// item up or add it first, and hold mutex_.
nlohmann::json FakeQuorvane::file_json(const std::string& path) const {
    const Item& item = items_.at(path);
    nlohmann::json file = {{"id", id_json(item.id)},
                           {"name", last_name(path)},
                           {"path", path.empty() ? "/" : path},
                           {"folder", item.folder},
                           {"mtime", item.mtime},
                           {"etag", "\"" + std::to_string(item.id) + "-" + std::to_string(item.rev) + "\""}};
    // The top has no parent and so no parent_id; an item directly below it carries the top's id.
    if (!path.empty()) file["parent_id"] = id_json(items_.at(parent_path(path)).id);
    if (!item.folder) file["size"] = item.bytes.size();
    return file;
}

// Compares ids as text, so a number and its decimal text both match while ids are shown as
// numbers. It searches all items one by one.
std::string FakeQuorvane::path_of_id(const std::string& id) const {
    for (const auto& [path, item] : items_) {
        const nlohmann::json own = id_json(item.id);
        if ((own.is_string() && own.get<std::string>() == id) ||
            (own.is_number() && std::to_string(own.get<uint64_t>()) == id)) {
            return path;
        }
    }
    // "" is the path of the top and cannot stand for "not found". This value has no entry in
    // items_, so the lookup in mkdir_batch() ends in a 404.
    return "\x01";
}

void FakeQuorvane::record(const char* operation, const std::string& path) {
    // The entry is a snapshot taken now, and later changes to the item do not alter it. remove()
    // therefore records before it erases, while the other handlers record once the item is in
    // place. An unknown path gets just its name and path.
    nlohmann::json file = items_.count(path) != 0 ? file_json(path) : nlohmann::json{{"name", last_name(path)}, {"path", path}};
    feed_.push_back({{"Operation", operation}, {"File", std::move(file)}});
}

bool FakeQuorvane::handle(const RecordedRequest& request, FakeReply& reply) {
    // The token endpoint is answered before the Bearer check, because a client asks it for a token
    // when it has no valid one.
    if (request.path == "/oauth/token") return oauth.answer(request, reply);
    if (!starts_with(request.path, kApi)) return false;
    const std::string authorization = request.header("Authorization");
    const std::string token = starts_with(authorization, "Bearer ") ? authorization.substr(7) : "";
    // The OAuth service is asked before mutex_ is taken, so this lock is not held during that
    // call.
    bool live = !token.empty() && oauth.issued(token);
    // Held until the answer is complete, so route() and the handlers below it see one consistent
    // tree. They must not call the public methods, which lock the same non-recursive mutex and
    // would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    live = live || (!token.empty() && tokens_.count(token) != 0);
    if (!live) {
        reply = error_reply(401, "invalid_token", "The access token is missing, expired or revoked");
        reply.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
        return true;
    }
    if (rate_limited_ > 0) {
        --rate_limited_;
        reply = error_reply(429, "rate_limited", "Too many requests");
        reply.headers.emplace_back("Retry-After", std::to_string(retry_after_));
        return true;
    }
    route(request, reply);
    return true;
}

void FakeQuorvane::route(const RecordedRequest& request, FakeReply& reply) {
    const std::map<std::string, std::string> query = parse_query(request.query);
    // The "\x01" result marks an absent key, which keeps it apart from a key that is present with
    // an empty value.
    auto query_value = [&](const char* key) {
        auto found = query.find(key);
        return found == query.end() ? std::string("\x01") : found->second;
    };
    std::string path;
    // Either the exact address or one followed by "/", so that "/api/v2/filesystem" does not pass
    // as "/api/v2/files".
    const bool in_space = request.path == kSpaceFiles || starts_with(request.path, std::string(kSpaceFiles) + "/");
    const bool in_files = request.path == kFiles || starts_with(request.path, std::string(kFiles) + "/");

    // Listing counts its path from the shorter prefix, unlike reading, storing and deleting: here
    // "/api/v2/files/a" means the folder "/a".
    if (request.method == "GET" && in_files && query_value("verb") == "ls") {
        if (!account_path(request.path, kFiles, path)) return void(reply = error_reply(400, "bad_path", "Malformed path"));
        return list(path, reply);
    }
    if (request.method == "GET" && in_space && query_value("alt") == "media") {
        if (!account_path(request.path, kSpaceFiles, path)) return void(reply = error_reply(400, "bad_path", "Malformed path"));
        return read(request, path, reply);
    }
    if (request.method == "POST" && in_space) {
        if (!account_path(request.path, kSpaceFiles, path) || path.empty()) {
            return void(reply = error_reply(400, "bad_path", "Malformed path"));
        }
        return store(request, path, reply);
    }
    if (request.method == "DELETE" && in_space) {
        // The top is let through here, as remove() has its own answer for it.
        if (!account_path(request.path, kSpaceFiles, path)) return void(reply = error_reply(400, "bad_path", "Malformed path"));
        return remove(path, reply);
    }
    if (request.method == "PUT" && in_files && query_value("op") == "move") {
        // The destination is in the address and the source in the query. Prefixing `from` with "/"
        // builds a separate text, so account_path() can write its result back into `from` while
        // reading the input. Neither side may be the top.
        std::string from = query_value("srcpath");
        if (from == "\x01" || !account_path(request.path, kFiles, path) ||
            !account_path("/" + from, "/", from) || path.empty() || from.empty()) {
            return void(reply = error_reply(400, "bad_path", "Malformed path or srcpath"));
        }
        return move(path, from, reply);
    }
    if (request.method == "POST" && request.path == "/api/v2/mkdir_batch") return mkdir_batch(request, reply);
    if (request.method == "GET" && request.path == "/api/v2/activity") {
        const std::string cursor = query_value("activityCursor");
        // Without a cursor the feed is read from its beginning.
        return activity(cursor == "\x01" ? "0" : cursor, reply);
    }
    reply = error_reply(400, "invalid_request", "Unknown operation " + request.method + " " + request.path);
}

void FakeQuorvane::list(const std::string& path, FakeReply& reply) {
    auto folder = items_.find(path);
    if (folder == items_.end()) return void(reply = error_reply(404, "not_found", "No such folder"));
    if (!folder->second.folder) return void(reply = error_reply(400, "not_a_folder", "Not a folder"));
    nlohmann::json contents = nlohmann::json::array();
    const std::string prefix = path + "/";
    // The map is sorted, so all paths with this prefix stand together and the walk can stop at the
    // first that differs. Listing "/a" keeps "/a/b" and skips "/a/b/c", which has a further "/"
    // after the prefix.
    for (auto it = items_.lower_bound(prefix); it != items_.end() && starts_with(it->first, prefix); ++it) {
        if (it->first.find('/', prefix.size()) == std::string::npos) contents.push_back(file_json(it->first));
    }
    reply = json_reply(200, {{"contents", std::move(contents)}});
}

void FakeQuorvane::read(const RecordedRequest&, const std::string& path, FakeReply& reply) {
    auto found = items_.find(path);
    if (found == items_.end()) return void(reply = error_reply(404, "not_found", "No such file"));
    if (found->second.folder) return void(reply = error_reply(400, "not_a_file", "Not a file"));
    // The server answers a Range with 206 and the bytes asked for.
    reply = FakeReply::with_status(200, found->second.bytes);
}

void FakeQuorvane::store(const RecordedRequest& request, const std::string& path, FakeReply& reply) {
    const std::string type = request.header("Content-Type");
    const std::string boundary = header_parameter(type, "boundary");
    if (!starts_with(type, "multipart/form-data") || boundary.empty() || boundary.size() > 70) {
        return void(reply = error_reply(400, "invalid_request", "Expected multipart/form-data with a boundary"));
    }
    // Counted before the form is checked, so an upload that is refused further down is included.
    if (request.has_header("Content-Length")) ++uploads_with_length_;
    // The server split the body at the boundary as a form parser does: every
    // part ends at the first delimiter that follows it; a body that does not
    // parse never reaches this point (400).
    const RecordedRequest::FormPart* file = nullptr;
    const RecordedRequest::FormPart* attributes = nullptr;
    // Exactly one file part with a filename and one attributes part without one are accepted, in
    // either order. A second part of the same name falls through to the error.
    for (const auto& part : request.form) {
        if (part.name == "file" && !part.filename.empty() && file == nullptr) file = &part;
        else if (part.name == "attributes" && part.filename.empty() && attributes == nullptr) attributes = &part;
        else return void(reply = error_reply(400, "invalid_form", "An unexpected part \"" + part.name + "\""));
    }
    if (file == nullptr || attributes == nullptr) {
        return void(reply = error_reply(400, "invalid_form", "The form needs a file part and an attributes part"));
    }
    // The address names the file; the part's filename must agree with it,
    // read as browsers write it (a name holding "%22" itself stands as it is).
    if (file->filename.find_first_of("\"\r\n") != std::string::npos ||
        (decode_form_file_name(file->filename) != last_name(path) && file->filename != last_name(path))) {
        return void(reply = error_reply(400, "invalid_form", "The file part's filename does not name the file"));
    }
    // With exceptions turned off, broken JSON gives a value that is not an object, so it ends in
    // the 400 for the attributes below.
    const nlohmann::json attrs = nlohmann::json::parse(attributes->content, nullptr, false);
    // The times must be JSON strings: "1700000000" passes and the bare number does not. contains()
    // has to come first, because [] on a const object with a missing key is undefined.
    auto decimal_text = [&](const char* key) {
        return attrs.is_object() && attrs.contains(key) && attrs[key].is_string() && is_decimal(attrs[key].get<std::string>());
    };
    if (!decimal_text("created_at") || !decimal_text("modified_at")) {
        return void(reply = error_reply(400, "invalid_attributes", "created_at and modified_at must be decimal texts"));
    }
    // Checked before add(), which would otherwise make the missing folders as it does for
    // put_file().
    auto parent = items_.find(parent_path(path));
    if (parent == items_.end() || !parent->second.folder) {
        return void(reply = error_reply(404, "parent_not_found", "The folder does not exist"));
    }
    auto existing = items_.find(path);
    if (existing != items_.end() && existing->second.folder) {
        return void(reply = error_reply(409, "conflict", "A folder of that name exists"));
    }
    Item item;
    item.bytes = file->content;
    item.mtime = std::stoll(attrs["modified_at"].get<std::string>());
    if (existing != items_.end()) {
        item.id = existing->second.id;
        item.rev = existing->second.rev + 1;
    }
    const bool replaced = existing != items_.end();
    add(path, std::move(item));
    record(replaced ? "modify" : "create", path);
    reply = json_reply(200, file_json(path));
}

void FakeQuorvane::mkdir_batch(const RecordedRequest& request, FakeReply& reply) {
    if (!starts_with(request.header("Content-Type"), "application/json")) {
        return void(reply = error_reply(400, "invalid_request", "Expected application/json"));
    }
    const nlohmann::json batch = nlohmann::json::parse(request.body, nullptr, false);
    if (!batch.is_array() || batch.empty()) return void(reply = error_reply(400, "invalid_request", "Expected an array"));
    // The first loop checks every entry and the second makes the folders, so a bad entry leaves
    // the tree and the feed untouched. Parents are looked up in the tree as it was before the
    // batch, so an entry cannot name a folder made by the same request.
    std::vector<std::pair<std::string, int64_t>> made;
    for (const nlohmann::json& entry : batch) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() || !entry.contains("parent_id") ||
            !entry.contains("modified_at") || !entry["modified_at"].is_string() ||
            !is_decimal(entry["modified_at"].get<std::string>())) {
            return void(reply = error_reply(400, "invalid_request", "Each folder needs name, parent_id and modified_at"));
        }
        const std::string name = entry["name"].get<std::string>();
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            return void(reply = error_reply(400, "invalid_name", "Not a folder name"));
        }
        // The parent is a folder's path or its id.
        const nlohmann::json& parent_id = entry["parent_id"];
        std::string parent;
        // A string that is empty or begins with "/" is a path, with "" for the top. Other strings,
        // such as "f7", and unsigned numbers are ids.
        if (parent_id.is_string() && (parent_id.get<std::string>().empty() || parent_id.get<std::string>()[0] == '/')) {
            if (!account_path(parent_id.get<std::string>(), "", parent)) {
                return void(reply = error_reply(400, "bad_path", "Malformed parent path"));
            }
        } else if (parent_id.is_string() || parent_id.is_number_unsigned()) {
            parent = path_of_id(parent_id.is_string() ? parent_id.get<std::string>()
                                                      : std::to_string(parent_id.get<uint64_t>()));
        } else {
            return void(reply = error_reply(400, "invalid_request", "parent_id must be a path or an id"));
        }
        auto folder = items_.find(parent);
        if (folder == items_.end() || !folder->second.folder) {
            return void(reply = error_reply(404, "parent_not_found", "The parent folder does not exist"));
        }
        const std::string path = parent + "/" + name;
        if (items_.count(path) != 0) return void(reply = error_reply(409, "already_exists", "The name is in use"));
        made.emplace_back(path, std::stoll(entry["modified_at"].get<std::string>()));
    }
    nlohmann::json contents = nlohmann::json::array();
    for (const auto& [path, mtime] : made) {
        Item folder;
        folder.folder = true;
        folder.mtime = mtime;
        add(path, std::move(folder));
        record("create", path);
        contents.push_back(file_json(path));
    }
    reply = json_reply(200, {{"contents", std::move(contents)}});
}

void FakeQuorvane::move(const std::string& to, const std::string& from, FakeReply& reply) {
    if (items_.count(from) == 0) return void(reply = error_reply(404, "not_found", "The source does not exist"));
    // A move onto itself succeeds without a feed entry. This has to come before the check for an
    // existing destination, which would answer 409.
    if (to == from) return void(reply = json_reply(200, file_json(to)));
    // The "/" keeps siblings apart: "/a" may move to "/ab" but not to "/a/b".
    if (starts_with(to, from + "/")) return void(reply = error_reply(400, "invalid_move", "A folder cannot move into itself"));
    if (items_.count(to) != 0) return void(reply = error_reply(409, "conflict", "The destination exists"));
    auto parent = items_.find(parent_path(to));
    if (parent == items_.end() || !parent->second.folder) {
        return void(reply = error_reply(404, "parent_not_found", "The destination folder does not exist"));
    }
    // The items are taken out first and put back after the walk, so it cannot meet a path it has
    // already rewritten. Moving "/a" to "/b" turns "/a/x" into "/b" + "/x". Ids, revisions and
    // times go along unchanged.
    std::vector<std::pair<std::string, Item>> moved;
    for (auto it = items_.begin(); it != items_.end();) {
        if (it->first == from || starts_with(it->first, from + "/")) {
            moved.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
            it = items_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [path, item] : moved) items_[path] = std::move(item);
    // One entry with the new path stands for the whole subtree; the items below a moved folder get
    // none of their own.
    record("move", to);
    reply = json_reply(200, file_json(to));
}

void FakeQuorvane::remove(const std::string& path, FakeReply& reply) {
    if (path.empty()) return void(reply = error_reply(400, "invalid_request", "The top cannot be deleted"));
    if (items_.count(path) == 0) return void(reply = error_reply(404, "not_found", "No such item"));
    record("delete", path);
    for (auto it = items_.begin(); it != items_.end();) {
        // erase() returns the next position, which the loop needs because the erased iterator is
        // no longer valid.
        it = it->first == path || starts_with(it->first, path + "/") ? items_.erase(it) : std::next(it);
    }
    reply = json_reply(200, nlohmann::json::object());
}

void FakeQuorvane::activity(const std::string& cursor, FakeReply& reply) {
    // The cursor is the number of feed entries already seen. A cursor equal to the feed's size is
    // valid and gives empty contents. The digit check runs first because stoull throws on text
    // that is not a number.
    if (!is_decimal(cursor) || std::stoull(cursor) > feed_.size()) {
        return void(reply = error_reply(400, "invalid_cursor", "Unknown activityCursor"));
    }
    nlohmann::json contents = nlohmann::json::array();
    // With 5 entries and cursor "3" this returns feed_[4], then feed_[3], and the new cursor is
    // "5".
    for (size_t i = feed_.size(); i > std::stoull(cursor); --i) contents.push_back(feed_[i - 1]); // newest first
    reply = json_reply(200, {{"activityCursor", std::to_string(feed_.size())}, {"contents", std::move(contents)}});
}

std::unique_ptr<QuorvaneConnection> make_quorvane_drive(MemoryKeychain& keychain, FakeQuorvane& fake,
                                                        const std::map<std::string, std::string>& extra_options) {
    std::map<std::string, std::string> options = fake.options();
    // Extra options replace the fake's own. The token is stored after this merge, so it lies under
    // the host and user name the drive really uses.
    for (const auto& [k, v] : extra_options) options[k] = v;
    keychain.store().add(options["host"], options["username"], fake.refresh_token());
    auto drive = std::make_unique<QuorvaneConnection>();
    drive->set_options(options);
    // The redirect to the fake and its certificate authority are set before authorization is asked
    // for at the end, so that step already has them.
    drive->set_connect_to(fake.connect_to());
    drive->set_ca_file(TestCertificateAuthority::shared().ca_file());
    drive->finish_setup();
    // Looking up a missing remotePath adds an empty entry to the local map, after the drive was
    // given its options.
    if (!options["remotePath"].empty()) drive->set_root_id_path(options["remotePath"]);
    drive->ensure_authorization();
    return drive;
}

} // namespace orbisk_test
