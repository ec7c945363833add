// The Box API 2.0 fake (see fake_box.h).
#include "fakes/fake_box.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/utils.h"
#include "platform/clock/clock.h"

namespace orbisk_test {

namespace {

using FormPart = RecordedRequest::FormPart;

// All three host names lead to the same server, and handle() tells them apart by the Host header:
// the API with JSON calls and the token exchange, uploads as multipart forms, and downloads by
// one-off addresses without a token.
constexpr const char* kApiHost = "api.box.com";
constexpr const char* kUploadHost = "upload.box.com";
constexpr const char* kDownloadHost = "dl.boxcloud.com";
// The default applies when a request names no limit, the maximum caps what it names: a folder
// listing asked for 5000 items is cut to 1000, a search to 200.
constexpr int kDefaultLimit = 100;
constexpr int kMaxLimit = 1000;
constexpr int kSearchDefaultLimit = 30;
constexpr int kSearchMaxLimit = 200;

// The body is serialised before the content type is replaced, so every answer built here, errors
// included, is labelled as JSON.
FakeReply json_reply(int status, const nlohmann::json& body) {
    FakeReply reply = FakeReply::with_status(status, body.dump());
    reply.content_type = "application/json";
    return reply;
}

// A client error as Box writes it.
FakeReply box_error(int status, const std::string& code, const std::string& message,
                    const nlohmann::json& context = nullptr) {
    // The status appears both in the HTTP reply and in the body, and the request id is derived
    // from it, so a 409 carries "fake409". A null context leaves context_info out altogether
    // instead of writing a null field.
    nlohmann::json body = {{"type", "error"},
                           {"status", status},
                           {"code", code},
                           {"message", message},
                           {"help_url", "http://developers.box.com/docs/#errors"},
                           {"request_id", "fake" + std::to_string(status)}};
    if (!context.is_null()) body["context_info"] = context;
    return json_reply(status, body);
}

// Searching backwards from position 0 can match only at the very start, so the rest of a long text
// is not scanned.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Keys and values are decoded after splitting, so an encoded "&" or "=" inside a value does not
// cut it. A key without "=" maps to an empty text and a repeated key keeps its last value:
// "a=1&b&a=2" gives a → "2" and b → "".
std::map<std::string, std::string> parse_query(const std::string& query) {
    std::map<std::string, std::string> out;
    for (const std::string& pair : Connection::split(query, '&')) {
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        out[unquote_uri(pair.substr(0, eq))] = eq == std::string::npos ? "" : unquote_uri(pair.substr(eq + 1));
    }
    return out;
}

// Box writes its times in the account's zone (Pacific here), with the offset.
std::string box_time(int64_t t) {
    // The offset is fixed at eight hours with no daylight saving. The time is shifted first and
    // then formatted as if it were UTC, which keeps the machine's own zone out of the result: 0
    // becomes 1969-12-31T16:00:00-08:00.
    const std::time_t local = static_cast<std::time_t>(t - 8 * 3600);
    std::tm parts{};
    gmtime_r(&local, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S-08:00", &parts);
    return text;
}

// Goes through orbisk::clock() instead of reading the system time directly, so item times follow
// whatever clock is installed there. The result is in whole seconds.
int64_t now() { return std::chrono::system_clock::to_time_t(orbisk::clock().wall_now()); }

// Box refuses names it cannot store: empty, "." or "..", with "/" or "\",
// or with leading or trailing blanks.
bool valid_name(const std::string& name) {
    // The empty test must stay first, because front() and back() are undefined on an empty string.
    // The limit of 255 counts bytes, so a name in UTF-8 may hold fewer characters than that.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.front() != ' ' && name.back() != ' ' && name.size() <= 255;
}

std::string percent_decoded(const std::string& text) { return unquote_uri(text); }

} // namespace

// Seeds the root folder, then sets up the token service, and installs the request handler last,
// when the state it reads is ready. The handler captures this object's address, so the object must
// stay where it was constructed.
FakeBox::FakeBox() : server(TestCertificateAuthority::shared()), oauth(TestCertificateAuthority::shared()) {
    Item root;
    root.id = kRoot;
    root.folder = true;
    root.name = "All Files";
    items_[root.id] = root;
    // A throwaway connection supplies the client id and secret, so the token service expects just
    // what a drive set up with the same "tarnwell" option holds. options() passes that option too;
    // the two must stay in step.
    BoxConnection probe;
    probe.set_option("tarnwell", "true");
    probe.finish_setup();
    FakeOAuthService::Config config;
    config.client_id = probe.client_id;
    config.client_secret = probe.client_secret;
    config.refresh_token = first_refresh_token_;
    // Has to match the path that handle() passes on to the token service.
    config.token_path = "/oauth2/token";
    config.rotate_refresh_token = true; // Box hands out a new refresh token with every access token
    config.expires_in = 3600;
    oauth.configure(config);
    server.set_handler([this](const RecordedRequest& request, FakeReply& reply) { return handle(request, reply); });
}

// Redirects each of the three public host names to the one local server. A host missing here would
// not be routed to the fake.
std::vector<std::string> FakeBox::connect_to() const {
    return {server.connect_to(kApiHost), server.connect_to(kUploadHost), server.connect_to(kDownloadHost)};
}

// The host and username here are also the key under which make_box_drive() stores the refresh
// token, after any overrides.
std::map<std::string, std::string> FakeBox::options() const {
    return {{"type", "box"}, {"id", "box-test"}, {"host", "app.box.com"}, {"username", "user@example.com"},
            {"tarnwell", "true"}};
}

// Tokens rotate with each exchange, so the first one is right only until the service has handed
// out another. Asking at the moment of use gives a second drive the current token.
std::string FakeBox::refresh_token() const {
    const std::string rotated = oauth.last_refresh_token();
    return rotated.empty() ? first_refresh_token_ : rotated;
}

// Lowers the page size of folder_items() below what the client asks for, so paging can be tried
// with a handful of items. Search results are not affected.
void FakeBox::set_page_size(int items) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_size_ = items;
}

// A negative `used` means that /users/me reports the sum of the stored bytes instead of a fixed
// figure.
void FakeBox::set_quota(int64_t amount, int64_t used) {
    std::lock_guard<std::mutex> lock(mutex_);
    amount_ = amount;
    used_ = used;
}

// Makes the next `count` API or upload requests with a valid token fail with 429. Token exchanges,
// downloads and requests refused with 401 do not use up the count, because handle() answers them
// earlier.
void FakeBox::rate_limit(int count, int retry_after_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_limited_ = count;
    retry_after_ = retry_after_seconds;
}

// The caller must hold mutex_. The counter only moves forward and deleted items stay in items_, so
// an id is not handed out a second time.
std::string FakeBox::new_id() { return std::to_string(100000 + next_++); }

// Seeds a folder directly, without the checks that a request goes through: neither the parent, the
// name nor a clash with a sibling is looked at. The caller has to pass a consistent tree.
std::string FakeBox::add_folder(const std::string& parent, const std::string& name, bool can_upload) {
    std::lock_guard<std::mutex> lock(mutex_);
    Item folder;
    folder.id = new_id();
    folder.folder = true;
    folder.name = name;
    folder.parent = parent;
    folder.can_upload = can_upload;
    items_[folder.id] = folder;
    return folder.id;
}

// Seeds a file with the same freedom as add_folder(). The one time given serves as both the
// creation and the modification time.
std::string FakeBox::add_file(const std::string& parent, const std::string& name, std::string bytes, int64_t modified,
                              bool can_upload) {
    std::lock_guard<std::mutex> lock(mutex_);
    Item file;
    file.id = new_id();
    file.name = name;
    file.parent = parent;
    file.bytes = std::move(bytes);
    file.created = file.modified = modified;
    file.can_upload = can_upload;
    items_[file.id] = file;
    return file.id;
}

// Looks up an item and treats a deleted one like an unknown one, giving nullptr for both. It takes
// no lock, so the caller must hold mutex_ for as long as it uses the pointer.
const FakeBox::Item* FakeBox::live(const std::string& id) const {
    auto found = items_.find(id);
    return found == items_.end() || found->second.trashed ? nullptr : &found->second;
}

FakeBox::Item* FakeBox::live(const std::string& id) {
    auto found = items_.find(id);
    return found == items_.end() || found->second.trashed ? nullptr : &found->second;
}

// Collects the live direct children; the caller holds mutex_. The fixed order matters because
// folder_items() pages by position in this list: offsets and markers from one request fit the next
// as long as the folder does not change.
std::vector<const FakeBox::Item*> FakeBox::children(const std::string& parent) const {
    std::vector<const Item*> out;
    for (const auto& [id, item] : items_) {
        if (!item.trashed && item.parent == parent && item.id != kRoot) out.push_back(&item);
    }
    // Folders before files, each by name.
    std::sort(out.begin(), out.end(), [](const Item* a, const Item* b) {
        // Names are compared byte by byte, so "B" comes before "a", although child_named() ignores
        // case.
        if (a->folder != b->folder) return a->folder;
        return a->name < b->name;
    });
    return out;
}

// Finds the live sibling that would clash with a name: "Report.txt" is found when asked for
// "report.TXT". On a rename the item found may be the very one being renamed, so callers compare
// ids before reporting a conflict.
const FakeBox::Item* FakeBox::child_named(const std::string& parent, const std::string& name) const {
    // Box names are unique in a folder without regard to case.
    auto lower = [](std::string s) {
        // The unsigned char parameter is needed because tolower() is undefined for negative
        // values, which bytes of UTF-8 names can be where char is signed.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    for (const auto& [id, item] : items_) {
        if (!item.trashed && item.parent == parent && item.id != kRoot && lower(item.name) == lower(name)) return &item;
    }
    return nullptr;
}

// Climbs from `id` through the parents until it meets `folder`. An item counts as inside itself,
// which both the recursive delete and the check on folder moves rely on. Deleted items are climbed
// through as well, and an unknown id gives false.
bool FakeBox::is_inside(const std::string& id, const std::string& folder) const {
    for (std::string at = id; !at.empty();) {
        // Tested before the root check below, so that everything whose chain reaches the root
        // counts as inside it.
        if (at == folder) return true;
        auto found = items_.find(at);
        if (found == items_.end() || at == kRoot) return false;
        at = found->second.parent;
    }
    return false;
}

// Walks the path one name at a time from the root, skipping empty parts, so "/a//b/" equals "a/b"
// and "" or "/" gives the root's id. Names must match in case here. A missing part gives an empty
// id.
std::string FakeBox::id_of(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string current = kRoot;
    for (const std::string& part : Connection::split(path, '/')) {
        if (part.empty()) continue;
        const Item* child = nullptr;
        for (const auto& [id, item] : items_) {
            if (!item.trashed && item.parent == current && item.id != kRoot && item.name == part) child = &item;
        }
        if (child == nullptr) return "";
        current = child->id;
    }
    return current;
}

// An empty file gives an empty string, whereas a folder, a deleted item or an unknown id gives
// nullopt, so a test can tell the two apart.
std::optional<std::string> FakeBox::content(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Item* item = live(id);
    if (item == nullptr || item->folder) return std::nullopt;
    return item->bytes;
}

// Returns the complete representation, permissions included, or a JSON null when no live item has
// the id.
nlohmann::json FakeBox::item(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Item* found = live(id);
    return found == nullptr ? nlohmann::json() : full(*found);
}

int FakeBox::versions(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reads items_ directly instead of using live(), so the count of a deleted file can still be
    // asked for. An unknown id gives 0.
    auto found = items_.find(id);
    return found == items_.end() ? 0 : found->second.versions;
}

// Takes no lock because api() calls it with mutex_ held, and a std::mutex must not be locked twice
// by the same thread.
uint64_t FakeBox::used_bytes() const {
    uint64_t total = 0;
    for (const auto& [id, item] : items_) {
        if (!item.trashed) total += item.bytes.size();
    }
    return total;
}

// The short form used in paths, parents and conflict reports. Etags are written as strings, the
// form that If-Match is compared with, and the root has null in their place.
nlohmann::json FakeBox::mini(const Item& item) const {
    nlohmann::json j = {{"type", item.folder ? "folder" : "file"}, {"id", item.id}, {"name", item.name}};
    if (item.id != kRoot) {
        j["etag"] = std::to_string(item.etag);
        j["sequence_id"] = std::to_string(item.etag);
    } else {
        j["etag"] = nullptr;
        j["sequence_id"] = nullptr;
    }
    return j;
}

// Builds on mini() and works out everything that depends on other items afresh at each call, so
// sizes and paths cannot go stale after a move or delete. The caller holds mutex_.
nlohmann::json FakeBox::full(const Item& item) const {
    nlohmann::json j = mini(item);
    int64_t size = static_cast<int64_t>(item.bytes.size());
    if (item.folder) {
        // A folder's size is the sum of the live files at any depth below it. With a 10-byte file
        // in a/ and a 5-byte file in a/b/, a reports 15 and b reports 5.
        size = 0;
        for (const auto& [id, other] : items_) {
            if (!other.trashed && !other.folder && is_inside(other.parent, item.id)) size += static_cast<int64_t>(other.bytes.size());
        }
    }
    j["size"] = size;
    j["created_at"] = box_time(item.created);
    j["modified_at"] = box_time(item.modified);
    j["content_created_at"] = box_time(item.created);
    j["content_modified_at"] = box_time(item.modified);
    j["item_status"] = item.trashed ? "trashed" : "active";
    nlohmann::json path = nlohmann::json::array();
    std::vector<const Item*> chain;
    // Gathers the ancestors from the nearest parent up to the root; the loop after it reverses
    // them, because path_collection starts at the root. For a file in /a/b the chain is b, a, root
    // and the entries are root, a, b.
    for (std::string at = item.parent; !at.empty();) {
        auto found = items_.find(at);
        if (found == items_.end()) break;
        chain.push_back(&found->second);
        if (at == kRoot) break;
        at = found->second.parent;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path.push_back(mini(**it));
    j["path_collection"] = {{"total_count", path.size()}, {"entries", path}};
    auto parent = items_.find(item.parent);
    // The root has no parent item, so its parent is written as null.
    j["parent"] = parent == items_.end() ? nlohmann::json() : mini(parent->second);
    j["permissions"] = {{"can_download", true}, {"can_upload", item.can_upload}, {"can_rename", true},
                        {"can_delete", true},   {"can_share", true},              {"can_preview", true}};
    return j;
}

// Trims the full representation to what the request's comma-separated "fields" names: "name,size"
// gives type, id, etag, name and size.
nlohmann::json FakeBox::with_fields(const Item& item, const std::string& fields) const {
    nlohmann::json all = full(item);
    if (fields.empty()) {
        // The standard representation leaves permissions out unless asked for.
        all.erase("permissions");
        return all;
    }
    // Asked-for fields, plus the three every item carries.
    nlohmann::json out = {{"type", all["type"]}, {"id", all["id"]}, {"etag", all["etag"]}};
    for (const std::string& field : Connection::split(fields, ',')) {
        // A field the item does not have is left out without an error.
        if (all.contains(field)) out[field] = all[field];
    }
    return out;
}

// Sorts requests by host, then checks the token, then the rate limit, and only then runs the call.
// Apart from the token exchange, whose result is passed on, it returns true with a reply filled
// in, because unknown addresses become 404 here.
bool FakeBox::handle(const RecordedRequest& request, FakeReply& reply) {
    std::string host = request.header("Host");
    // The Host header may carry a port, which is dropped so that the comparisons see the bare
    // name.
    host = host.substr(0, host.find(':'));
    // Answered before mutex_ is taken and without a bearer token, since this is the request by
    // which a client gets one.
    if (host == kApiHost && request.path == "/oauth2/token") return oauth.answer(request, reply);

    // Held until the reply is complete. The functions called from here, such as api(), upload(),
    // live() and children(), therefore take no lock, and the public locking methods must not be
    // called from them.
    std::lock_guard<std::mutex> lock(mutex_);
    if (host == kDownloadHost) {
        // The address itself grants the read; a token sent along is refused.
        if (request.has_header("Authorization")) {
            return reply = FakeReply::with_status(400, "Authorization is not accepted on download addresses"), true;
        }
        // The address maps to a file id and not to bytes, so a download delivers the content as it
        // is at that moment, and 404 once the file is deleted.
        auto found = downloads_.find(request.path);
        const Item* file = found == downloads_.end() ? nullptr : live(found->second);
        if (request.method != "GET" || file == nullptr) return reply = FakeReply::with_status(404, ""), true;
        reply = FakeReply::with_status(200, file->bytes);
        return true;
    }
    if (host != kApiHost && host != kUploadHost) return reply = FakeReply::with_status(404, ""), true;

    const std::string authorization = request.header("Authorization");
    // The prefix "Bearer " is 7 characters long. Another scheme or a missing header leaves the
    // token empty and ends in the same 401 as an unknown token.
    const std::string token = starts_with(authorization, "Bearer ") ? authorization.substr(7) : "";
    if (token.empty() || !oauth.issued(token)) {
        reply = box_error(401, "unauthorized", "Unauthorized");
        reply.headers.emplace_back("WWW-Authenticate",
                                   "Bearer realm=\"Service\", error=\"invalid_token\", error_description=\"The access "
                                   "token provided is invalid.\"");
        return true;
    }
    // Placed after the token check, so an expired token is reported as 401 without using up one of
    // the planned 429 replies.
    if (rate_limited_ > 0) {
        --rate_limited_;
        reply = box_error(429, "rate_limit_exceeded", "Request rate limit exceeded, please try again later");
        reply.headers.emplace_back("Retry-After", std::to_string(retry_after_));
        return true;
    }
    if (host == kUploadHost) {
        if (request.method == "POST" && request.path == "/api/2.0/files/content") return upload(request, "", reply);
        const std::string prefix = "/api/2.0/files/";
        // Requires at least one character between the prefix and "/content", so the length worked
        // out for the id is above zero and cannot wrap round. For "/api/2.0/files/100001/content"
        // it is 29 - 15 - 8 = 6, giving "100001".
        if (request.method == "POST" && starts_with(request.path, prefix) && request.path.size() > prefix.size() + 8 &&
            request.path.compare(request.path.size() - 8, 8, "/content") == 0) {
            return upload(request, request.path.substr(prefix.size(), request.path.size() - prefix.size() - 8), reply);
        }
        return reply = box_error(404, "not_found", "Not Found"), true;
    }
    if (!api(request, reply)) reply = box_error(404, "not_found", "Not Found");
    return true;
}

// Runs the JSON calls with mutex_ already held. A return of false means that the path or method is
// not served, which handle() turns into 404; refusals with a reply of their own return true.
bool FakeBox::api(const RecordedRequest& request, FakeReply& reply) {
    const std::map<std::string, std::string> query = parse_query(request.query);
    auto q = [&](const char* key) {
        auto found = query.find(key);
        return found == query.end() ? std::string() : found->second;
    };
    const std::string& path = request.path;
    const std::string& method = request.method;

    if (method == "GET" && path == "/2.0/users/me") {
        const int64_t used = used_ >= 0 ? used_ : static_cast<int64_t>(used_bytes());
        reply = json_reply(200, {{"type", "user"},
                                 {"id", "11446498"},
                                 {"name", "Aaron Levie"},
                                 {"login", "user@example.com"},
                                 {"space_amount", amount_},
                                 {"space_used", used},
                                 {"max_upload_size", 2147483648LL},
                                 {"status", "active"}});
        return true;
    }
    if (method == "GET" && path == "/2.0/search") return search(query, reply);
    if (method == "POST" && path == "/2.0/folders") {
        // With exceptions turned off, a malformed body yields a discarded value. It becomes a 400
        // reply instead of an exception in the server's handler.
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string() ||
            !body.contains("parent") || !body["parent"].is_object() || !body["parent"].contains("id") ||
            !body["parent"]["id"].is_string()) {
            return reply = box_error(400, "bad_request", "Bad Request"), true;
        }
        const std::string name = body["name"];
        const std::string parent = body["parent"]["id"];
        // Checks run in a fixed order that decides which error a doubly wrong request gets:
        // missing parent 404, bad name 400, name already taken 409. Nothing is stored until all
        // have passed.
        const Item* folder = live(parent);
        if (folder == nullptr || !folder->folder) return reply = box_error(404, "not_found", "Not Found"), true;
        if (!valid_name(name)) return reply = box_error(400, "item_name_invalid", "Item name invalid"), true;
        if (const Item* taken = child_named(parent, name)) {
            return reply = box_error(409, "item_name_in_use", "Item with the same name already exists",
                                     {{"conflicts", nlohmann::json::array({mini(*taken)})}}),
                   true;
        }
        Item made;
        made.id = new_id();
        made.folder = true;
        made.name = name;
        made.parent = parent;
        made.created = made.modified = now();
        items_[made.id] = made;
        reply = json_reply(201, with_fields(made, q("fields")));
        return true;
    }

    const bool files = starts_with(path, "/2.0/files/");
    const bool folders = starts_with(path, "/2.0/folders/");
    if (!files && !folders) return false;
    // 11 and 13 are the lengths of the two prefixes. "/2.0/files/100002/content" leaves
    // "100002/content", which splits into the id "100002" and the sub-resource "content"; without
    // a slash the whole rest is the id.
    const std::string rest = path.substr(files ? 11 : 13);
    const size_t slash = rest.find('/');
    const std::string id = rest.substr(0, slash);
    const std::string sub = slash == std::string::npos ? "" : rest.substr(slash + 1);
    Item* item = live(id);
    // The kind has to match the address as well: a folder's id under /files/ is not found, and
    // neither is a file's id under /folders/.
    if (item == nullptr || item->folder != folders) return reply = box_error(404, "not_found", "Not Found"), true;

    if (method == "GET" && folders && sub == "items") return folder_items(id, query, reply);
    if (method == "GET" && files && sub == "content") {
        // The content is not sent here. The client is redirected to a fresh random address on the
        // download host, which handle() looks up in downloads_; the entry is kept after use, so
        // the same address can be read again.
        const std::string address = "/d/1/" + random_string(24) + "/download";
        downloads_[address] = id;
        reply = FakeReply::with_status(302, "");
        reply.headers.emplace_back("Location", std::string("https://") + kDownloadHost + address);
        return true;
    }
    if (!sub.empty()) return false;
    if (method == "GET") return reply = json_reply(200, with_fields(*item, q("fields"))), true;
    // An update or delete may name the etag it was based on. If a rename has moved the etag from 3
    // to 4, a request still sending 3 gets 412 and changes nothing; "*" or no header skips the
    // check. Reads have already been answered above.
    const std::string if_match = request.header("If-Match");
    if ((method == "PUT" || method == "DELETE") && !if_match.empty() && if_match != "*" &&
        if_match != std::to_string(item->etag)) {
        return reply = box_error(412, "precondition_failed", "The resource has been modified. Please retrieve the resource again and retry"), true;
    }
    if (method == "PUT") return update(*item, request, reply);
    if (method == "DELETE") {
        if (id == kRoot) return reply = box_error(403, "access_denied_insufficient_permissions", "Access denied"), true;
        // children() passes over deleted items, so a folder whose contents were all deleted before
        // counts as empty and needs no "recursive".
        if (folders && q("recursive") != "true" && !children(id).empty()) {
            return reply = box_error(400, "folder_not_empty", "Cannot delete - folder not empty"), true;
        }
        // The trash is not modelled: deleted items keep no content.
        for (auto& [other_id, other] : items_) {
            // True for the item itself and everything below it. It does not look at the trashed
            // flag, so marking a folder before its contents does not hide them from the rest of
            // the loop.
            if (!is_inside(other_id, id)) continue;
            other.trashed = true;
            // Swapping with a temporary releases the memory at once, where clear() could keep the
            // buffer.
            std::string().swap(other.bytes);
        }
        reply = FakeReply::with_status(204, "");
        return true;
    }
    return false;
}

// Renames, moves or does both in one request. The new name and parent start as the current ones,
// so a body with one of them leaves the other alone, and the item is touched only after every
// check has passed.
bool FakeBox::update(Item& item, const RecordedRequest& request, FakeReply& reply) {
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return reply = box_error(400, "bad_request", "Bad Request"), true;
    if (item.id == kRoot) return reply = box_error(403, "access_denied_insufficient_permissions", "Access denied"), true;
    std::string name = item.name;
    std::string parent = item.parent;
    if (body.contains("name")) {
        if (!body["name"].is_string()) return reply = box_error(400, "bad_request", "Bad Request"), true;
        name = body["name"];
    }
    if (body.contains("parent")) {
        if (!body["parent"].is_object() || !body["parent"].contains("id") || !body["parent"]["id"].is_string()) {
            return reply = box_error(400, "bad_request", "Bad Request"), true;
        }
        parent = body["parent"]["id"];
    }
    const Item* target = live(parent);
    if (target == nullptr || !target->folder) return reply = box_error(404, "not_found", "Not Found"), true;
    if (!valid_name(name)) return reply = box_error(400, "item_name_invalid", "Item name invalid"), true;
    // Such a move would close the parent chain into a ring, cut off from the root, and the climb
    // in is_inside() would then not end.
    if (item.folder && is_inside(parent, item.id)) {
        return reply = box_error(400, "bad_request", "Cannot move a folder into itself or a subfolder"), true;
    }
    const Item* taken = child_named(parent, name);
    // Finding the item itself is no conflict. This lets "a.txt" be renamed to "A.txt" and lets a
    // request repeat the current name.
    if (taken != nullptr && taken->id != item.id) {
        return reply = box_error(409, "item_name_in_use", "Item with the same name already exists",
                                 {{"conflicts", nlohmann::json::array({mini(*taken)})}}),
               true;
    }
    item.name = name;
    item.parent = parent;
    ++item.etag;
    reply = json_reply(200, with_fields(item, parse_query(request.query)["fields"]));
    return true;
}

// Lists one page of a folder, either by offset or, with usemarker=true, by marker. Both come down
// to a start position in the list from children(), which is built anew for each request.
bool FakeBox::folder_items(const std::string& id, const std::map<std::string, std::string>& query, FakeReply& reply) {
    auto q = [&](const char* key) {
        auto found = query.find(key);
        return found == query.end() ? std::string() : found->second;
    };
    // A limit that is not a number becomes 0 in atoi() and is refused below together with negative
    // ones; only an absent limit gets the default.
    int limit = q("limit").empty() ? kDefaultLimit : std::atoi(q("limit").c_str());
    if (limit <= 0) return reply = box_error(400, "bad_request", "Invalid value for 'limit'"), true;
    limit = std::min({limit, kMaxLimit, page_size_});
    const std::vector<const Item*> all = children(id);
    const bool markers = q("usemarker") == "true";
    size_t from = 0;
    if (markers) {
        const std::string marker = q("marker");
        if (!marker.empty()) {
            // Markers are opaque to clients; this one names the folder and a position.
            const std::string prefix = "mk" + id + "x";
            if (!starts_with(marker, prefix)) return reply = box_error(400, "bad_request", "Invalid marker"), true;
            from = static_cast<size_t>(std::atoll(marker.c_str() + prefix.size()));
        }
    } else {
        const long long offset = q("offset").empty() ? 0 : std::atoll(q("offset").c_str());
        // Offsets reach only as far as kMaxOffset; a client that has to list beyond that must use
        // markers.
        if (offset < 0 || offset > kMaxOffset) {
            return reply = box_error(400, "bad_request",
                                     "Invalid value '" + q("offset") + "'. 'offset' must be less than or equal to " +
                                         std::to_string(kMaxOffset)),
                   true;
        }
        from = static_cast<size_t>(offset);
    }
    nlohmann::json entries = nlohmann::json::array();
    size_t next = from;
    // Afterwards `next` is the position of the first item not returned. With 5 children and a
    // limit of 2, the pages start at 0, 2 and 4, and the last one stops at 5.
    for (; next < all.size() && entries.size() < static_cast<size_t>(limit); ++next) {
        entries.push_back(with_fields(*all[next], q("fields")));
    }
    // The limit reported is the one really used, after the caps. A client that moves on by the
    // limit it asked for instead would skip items.
    nlohmann::json body = {{"entries", entries}, {"limit", limit}};
    if (markers) {
        // A missing next_marker is how the client learns that this was the last page.
        if (next < all.size()) body["next_marker"] = "mk" + id + "x" + std::to_string(next);
    } else {
        body["total_count"] = all.size();
        body["offset"] = from;
        body["order"] = {{{"by", "type"}, {"direction", "ASC"}}, {{"by", "name"}, {"direction", "ASC"}}};
    }
    reply = json_reply(200, body);
    return true;
}

// Finds live items whose name contains the text, without regard to case, anywhere in the tree.
// File contents are not searched, and hits keep the order of items_ instead of being sorted.
bool FakeBox::search(const std::map<std::string, std::string>& query, FakeReply& reply) {
    auto q = [&](const char* key) {
        auto found = query.find(key);
        return found == query.end() ? std::string() : found->second;
    };
    const std::string text = q("query");
    if (text.empty()) return reply = box_error(400, "bad_request", "Bad Request"), true;
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    std::vector<const Item*> hits;
    for (const auto& [id, item] : items_) {
        if (!item.trashed && id != kRoot && lower(item.name).find(lower(text)) != std::string::npos) hits.push_back(&item);
    }
    const int limit = std::min(q("limit").empty() ? kSearchDefaultLimit : std::atoi(q("limit").c_str()), kSearchMaxLimit);
    // An absent offset is an empty text, which atoll() reads as 0, the first page.
    const size_t offset = static_cast<size_t>(std::atoll(q("offset").c_str()));
    nlohmann::json entries = nlohmann::json::array();
    for (size_t i = offset; i < hits.size() && entries.size() < static_cast<size_t>(limit); ++i) {
        entries.push_back(with_fields(*hits[i], q("fields")));
    }
    // total_count covers all hits, not just this page, so a client can tell whether to ask for
    // more.
    reply = json_reply(200, {{"type", "search_results_items"},
                             {"total_count", hits.size()},
                             {"limit", limit},
                             {"offset", offset},
                             {"entries", entries}});
    return true;
}

// Stores a new file when `id` is empty and a new version of that file otherwise. The form and its
// attributes are checked first for both, the two cases then find or create the item, and the end
// of the method stores the bytes for both.
bool FakeBox::upload(const RecordedRequest& request, const std::string& id, FakeReply& reply) {
    const std::string type = request.header("Content-Type");
    const size_t b = type.find("boundary=");
    if (!starts_with(type, "multipart/form-data") || b == std::string::npos) {
        return reply = box_error(400, "bad_request", "Expected a multipart/form-data body"), true;
    }
    // 9 is the length of "boundary=". The value may be quoted: from "\"abc\"" the part up to the
    // second quote is taken, which gives abc.
    std::string boundary = type.substr(b + 9);
    if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
    std::vector<FormPart> parts;
    std::string why;
    if (!parse_form_data(request.body, boundary, parts, why)) return reply = box_error(400, "bad_request", why), true;
    for (FormPart& part : parts) part.filename = percent_decoded(part.filename);
    const auto attributes_at = std::find_if(parts.begin(), parts.end(), [](const FormPart& p) { return p.name == "attributes"; });
    const auto file_at = std::find_if(parts.begin(), parts.end(), [](const FormPart& p) { return p.name == "file"; });
    if (file_at == parts.end() || !file_at->has_filename) {
        return reply = box_error(400, "bad_request", "The request has no file part"), true;
    }
    if (attributes_at == parts.end()) return reply = box_error(400, "bad_request", "The request has no attributes"), true;
    // Both iterators point into the same vector, so comparing them tells which part came first.
    // The attributes have to precede the file.
    if (attributes_at > file_at) {
        return reply = box_error(400, "metadata_after_file_contents",
                                 "Metadata was sent after file contents. Please send the metadata before the file."),
               true;
    }
    const nlohmann::json attributes = nlohmann::json::parse(attributes_at->content, nullptr, false);
    if (attributes.is_discarded() || !attributes.is_object()) {
        return reply = box_error(400, "bad_request", "The attributes are not JSON"), true;
    }
    // Takes a time from the attributes if it is there as a string, else the fallback. Clients can
    // thus keep a file's own times instead of the moment of upload.
    auto time_of = [&](const char* key, int64_t fallback) {
        return attributes.contains(key) && attributes[key].is_string()
                   ? static_cast<int64_t>(parseIso8601Time(attributes[key].get<std::string>().c_str()))
                   : fallback;
    };

    Item* file = nullptr;
    if (id.empty()) {
        if (!attributes.contains("name") || !attributes["name"].is_string() || !attributes.contains("parent") ||
            !attributes["parent"].is_object() || !attributes["parent"].contains("id") ||
            !attributes["parent"]["id"].is_string()) {
            return reply = box_error(400, "bad_request", "'name' and 'parent.id' are required"), true;
        }
        const std::string name = attributes["name"];
        const std::string parent = attributes["parent"]["id"];
        const Item* folder = live(parent);
        if (folder == nullptr || !folder->folder) return reply = box_error(404, "not_found", "Not Found"), true;
        if (!valid_name(name)) return reply = box_error(400, "item_name_invalid", "Item name invalid"), true;
        // A new file needs the upload right on its folder, while a new version below needs it on
        // the file itself.
        if (!folder->can_upload) return reply = box_error(403, "access_denied_insufficient_permissions", "Access denied"), true;
        if (const Item* taken = child_named(parent, name)) {
            return reply = box_error(409, "item_name_in_use", "Item with the same name already exists",
                                     {{"conflicts", mini(*taken)}}),
                   true;
        }
        Item made;
        made.id = new_id();
        made.name = name;
        made.parent = parent;
        made.created = time_of("content_created_at", now());
        made.modified = time_of("content_modified_at", now());
        // Starts at 0 because the shared end of the method adds one, which makes a newly uploaded
        // file count one version.
        made.versions = 0;
        items_[made.id] = made;
        // Points at the stored copy, not at the local `made`, so that the bytes set below land in
        // items_.
        file = &items_[made.id];
    } else {
        file = live(id);
        if (file == nullptr || file->folder) return reply = box_error(404, "not_found", "Not Found"), true;
        const std::string if_match = request.header("If-Match");
        if (!if_match.empty() && if_match != "*" && if_match != std::to_string(file->etag)) {
            return reply = box_error(412, "precondition_failed", "The resource has been modified. Please retrieve the resource again and retry"), true;
        }
        if (!file->can_upload) return reply = box_error(403, "access_denied_insufficient_permissions", "Access denied"), true;
        // A name sent with a new version also renames the file. It is optional, and the clash
        // check leaves out the file itself, so sending the unchanged name is fine.
        if (attributes.contains("name") && attributes["name"].is_string()) {
            const std::string name = attributes["name"];
            const Item* taken = child_named(file->parent, name);
            if (!valid_name(name)) return reply = box_error(400, "item_name_invalid", "Item name invalid"), true;
            if (taken != nullptr && taken->id != file->id) {
                return reply = box_error(409, "item_name_in_use", "Item with the same name already exists",
                                         {{"conflicts", mini(*taken)}}),
                       true;
            }
            file->name = name;
        }
        file->modified = time_of("content_modified_at", now());
        // Every new version changes the etag, so a second client still holding the old one in
        // If-Match is refused with 412.
        ++file->etag;
    }
    // Moved instead of copied, since the parsed parts are not needed afterwards. No check follows
    // this point, so a refused upload leaves the stored bytes untouched.
    file->bytes = std::move(file_at->content);
    ++file->versions;
    reply = json_reply(201, {{"total_count", 1}, {"entries", nlohmann::json::array({full(*file)})}});
    return true;
}

// Builds a drive that talks to the fake. The refresh token has to be in the keychain, and the
// redirected hosts and the test certificate authority have to be set, before authorisation is
// asked for at the end.
std::unique_ptr<BoxConnection> make_box_drive(MemoryKeychain& keychain, FakeBox& fake,
                                              const std::map<std::string, std::string>& extra_options) {
    std::map<std::string, std::string> options = fake.options();
    // Extra options replace the fake's own, and the keychain entry is made from the merged result,
    // so another username gets its token under the right name.
    for (const auto& [k, v] : extra_options) options[k] = v;
    keychain.store().add(options["host"], options["username"], fake.refresh_token());
    auto drive = std::make_unique<BoxConnection>();
    drive->set_options(options);
    drive->set_connect_to(fake.connect_to());
    drive->set_ca_file(TestCertificateAuthority::shared().ca_file());
    drive->finish_setup();
    // Looking up a missing "remotePath" adds an empty entry to this local map, which does no harm
    // because the drive was given its options earlier.
    if (!options["remotePath"].empty()) drive->set_root_id_path(options["remotePath"]);
    drive->ensure_authorization();
    return drive;
}

} // namespace orbisk_test
