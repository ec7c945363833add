// The OneDrive REST API fake (see fake_onedrive.h).
#include "fakes/fake_onedrive.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/utils.h"

namespace orbisk_test {

namespace {

// Answers the OneDrive REST calls from an in-memory set of items, drives, sites and upload
// sessions, and pairs that service with a fake OAuth service as one test account. Requests enter
// through handle, which holds mutex_ for the whole request and sorts them into downloads, upload
// fragments and API calls; API calls need an accepted token and go on to route, which hands change
// queries to delta. Changes to items are appended to one list, and the delta tokens are positions
// in that list. The private helpers expect mutex_ to be held already, while the public methods
// take it themselves. make_onedrive_drive sets up a real OneDriveConnection whose connections are
// redirected to these fakes.
constexpr int64_t kRangeUnit = 327'680; // 320 KiB
constexpr const char* kApiHost = "api.onedrive.com";

// Sets the content type after with_status, so the JSON answers built here and in error_reply carry
// the same type.
FakeReply json_reply(int status, const nlohmann::json& body) {
    FakeReply reply = FakeReply::with_status(status, body.dump());
    reply.content_type = "application/json";
    return reply;
}

FakeReply error_reply(int status, const std::string& code, const std::string& message) {
    return json_reply(status, {{"error", {{"code", code}, {"message", message}}}});
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// plain char can hold for bytes above 127.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Matches the name together with its "=", so asking for "token" does not pick up "$skiptoken=3".
// The value comes back still percent-encoded, and an absent name gives the same empty string as an
// empty value.
std::string query_value(const std::string& query, const std::string& name) {
    for (const std::string& pair : Connection::split(query, '&')) {
        if (starts_with(pair, name + "=")) return pair.substr(name.size() + 1);
    }
    return "";
}

} // namespace

FakeOneDrive::FakeOneDrive() : server(TestCertificateAuthority::shared()) {
    drives_[kMeDrive] = "OneDrive";
    Item root;
    // Must have the form that root_of builds, because resolve and path_item find a drive's root by
    // that id and not by searching for it.
    root.id = "ROOT" + std::string(kMeDrive);
    root.drive = kMeDrive;
    root.name = "root";
    root.folder = true;
    items_[root.id] = root;
    // The handler captures this, so the object has to stay at its address while the server can
    // still call it. The root item is in place before the handler is set.
    server.set_handler([this](const RecordedRequest& request, FakeReply& reply) { return handle(request, reply); });
}

// One server plays several hosts; handle tells them apart by the Host header where that matters.
std::vector<std::string> FakeOneDrive::connect_to() const {
    return {server.connect_to(kApiHost), server.connect_to(kDownloadHost), server.connect_to(kSiteHost),
            server.connect_to("contoso-my.sharepoint.com")};
}

void FakeOneDrive::set_token_check(std::function<bool(const std::string&)> check) {
    std::lock_guard<std::mutex> lock(mutex_);
    token_check_ = std::move(check);
}

// The size applies to folder listings and delta answers. It must be above 0: with 0 a page holds
// no items and its next link repeats the same offset, so a caller following the links would not
// finish.
void FakeOneDrive::set_page_size(int items) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_size_ = items;
}

// remaining must not exceed total, because the drive answer reports used as the unsigned
// difference: 100 and 40 give 60, while a larger remaining would wrap to a huge number.
void FakeOneDrive::set_quota(uint64_t total, uint64_t remaining) {
    std::lock_guard<std::mutex> lock(mutex_);
    total_ = total;
    remaining_ = remaining;
}

// Makes the next count fragment uploads to live sessions fail with this status and a Retry-After
// header. session_put counts down, so uploads resume by themselves once the count reaches 0.
void FakeOneDrive::busy_sessions(int count, int status, int retry_after_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = count;
    busy_status_ = status;
    busy_retry_ = retry_after_seconds;
}

// Marks the sessions that exist now; one created afterwards is not affected. The entries stay in
// the map and session_put answers 404 for them.
void FakeOneDrive::expire_sessions() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, session] : sessions_) session.expired = true;
}

int FakeOneDrive::download_requests_with_token() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return download_with_token_;
}

// The counter also numbers upload sessions, so item numbers can have gaps. Ids are not reused,
// which lets removed_ and the change list refer to deleted items without confusion. The "!" in the
// id is why the download address quotes it.
std::string FakeOneDrive::new_id() { return "ITEM" + std::to_string(next_++) + "!A1"; }

std::string FakeOneDrive::root_of(const std::string& drive) const { return "ROOT" + drive; }

// Turns an item reference from a request into a real id, with "root" standing for the drive's
// root. An unknown drive, an unknown item and an item that belongs to another drive all give "",
// which the callers turn into an error.
std::string FakeOneDrive::resolve(const std::string& drive, const std::string& item) const {
    if (drives_.count(drive) == 0) return "";
    const std::string id = item == "root" ? root_of(drive) : item;
    auto found = items_.find(id);
    return found == items_.end() || found->second.drive != drive ? "" : id;
}

// Names are compared without regard to case, so "A.txt" and "a.txt" clash within a folder.
// Uploads, folder creation and moves use this lookup to decide between an existing item and a new
// one.
std::string FakeOneDrive::child(const std::string& parent, const std::string& name) const {
    for (const auto& [id, item] : items_) {
        if (item.parent == parent && lower(item.name) == lower(name)) return id;
    }
    return "";
}

// Walks down from the drive's root, one part at a time, and returns the id reached or "" when a
// part is missing and make is false. The caller must hold mutex_. An item that exists already is
// returned whatever its kind; folder matters for created items alone.
std::string FakeOneDrive::path_item(const std::string& path, const std::string& drive, bool make, bool folder) {
    std::string current = root_of(drive);
    const std::vector<std::string> parts = Connection::split(path, '/');
    for (size_t i = 0; i < parts.size(); ++i) {
        // Empty parts are skipped, so leading, doubled and trailing slashes make no difference,
        // and a path without names gives the root.
        if (parts[i].empty()) continue;
        std::string next = child(current, parts[i]);
        if (next.empty()) {
            if (!make) return "";
            Item item;
            item.id = new_id();
            item.drive = drive;
            item.parent = current;
            item.name = parts[i];
            // A part with more parts behind it has to be a folder. For the parts "a" and "b.txt"
            // with folder false, "a" has 1 < 2 and becomes a folder, and "b.txt" has 2 < 2 and
            // becomes a file.
            item.folder = folder || i + 1 < parts.size();
            items_[item.id] = item;
            record_change(item.id);
            next = item.id;
        }
        current = next;
    }
    return current;
}

// Creates missing parent folders on the way, or replaces the bytes of an existing file under the
// same id. A drive other than kMeDrive needs add_drive first, because path_item starts from the
// root's id without checking that the root exists.
std::string FakeOneDrive::put_file(const std::string& path, std::string bytes, const std::string& drive) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = path_item(path, drive, true, false);
    items_[id].bytes = std::move(bytes);
    // A new file is recorded twice, in path_item and here, which does no harm because delta lists
    // an id once per answer. For an existing file this is the record that makes the new bytes
    // visible to delta.
    record_change(id);
    return id;
}

std::string FakeOneDrive::make_folder(const std::string& path, const std::string& drive) {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_item(path, drive, true, true);
}

bool FakeOneDrive::exists(const std::string& path, const std::string& drive) const {
    return !id_of(path, drive).empty();
}

std::string FakeOneDrive::id_of(const std::string& path, const std::string& drive) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The cast is needed because path_item can create items; with make false it returns before it
    // changes anything, so the const promise holds.
    return const_cast<FakeOneDrive*>(this)->path_item(path, drive, false, false);
}

std::optional<std::string> FakeOneDrive::file(const std::string& path, const std::string& drive) const {
    // id_of takes and releases mutex_ itself, so it must run before the lock below: std::mutex is
    // not recursive and calling it under the lock would deadlock. The tree can change between the
    // two locks, hence the second lookup.
    const std::string id = id_of(path, drive);
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = items_.find(id);
    if (id.empty() || found == items_.end() || found->second.folder) return std::nullopt;
    return found->second.bytes;
}

// Registers the drive and gives it a root, both of which resolve requires. The root is not put in
// the change list, but delta still reports it as the ancestor of changed items.
void FakeOneDrive::add_drive(const std::string& drive, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    drives_[drive] = name;
    Item root;
    root.id = root_of(drive);
    root.drive = drive;
    root.name = "root";
    root.folder = true;
    items_[root.id] = root;
}

// site is the part of the request path in front of "/_api/v2.0", leading slash included, since
// handle looks it up by exactly that text. The drives' display names come from add_drive.
void FakeOneDrive::add_site(const std::string& site, std::vector<std::string> drives) {
    std::lock_guard<std::mutex> lock(mutex_);
    sites_[site] = std::move(drives);
}

// Keeps the id alone, so the shared list shows the item's current state and leaves it out once it
// has been deleted.
void FakeOneDrive::share_with_me(const std::string& item_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    shared_.push_back(item_id);
}

// The size is the number of stored bytes, so it follows the content without being updated. An item
// with an empty parent is a drive's root and gets a "root" member in place of a parent id and
// path.
nlohmann::json FakeOneDrive::item_json(const Item& item) const {
    nlohmann::json j = {{"id", item.id},
                        {"name", item.name},
                        {"size", item.bytes.size()},
                        {"lastModifiedDateTime", iso8601_time_t_no_milliseconds(static_cast<long>(item.mtime))},
                        {"fileSystemInfo", {{"lastModifiedDateTime", iso8601_time_t_no_milliseconds(static_cast<long>(item.mtime))}}}};
    if (!item.parent.empty()) {
        // The parent's path on its drive, as "/drive/root:" and the path.
        std::string path;
        // Climbs from the parent to the root and puts each name in front. The loop stops at the
        // root without adding its name, so an item c.txt in /a/b gets "/drive/root:/a/b" and one
        // directly below the root gets "/drive/root:".
        for (auto at = items_.find(item.parent); at != items_.end() && !at->second.parent.empty();
             at = items_.find(at->second.parent)) {
            path = "/" + at->second.name + path;
        }
        j["parentReference"] = {{"driveId", item.drive}, {"id", item.parent}, {"path", "/drive/root:" + path}};
    }
    else {
        j["parentReference"] = {{"driveId", item.drive}};
        j["root"] = nlohmann::json::object();
    }
    if (item.folder) {
        size_t count = 0;
        // Counts direct children, files and folders alike, and nothing deeper.
        for (const auto& [id, other] : items_) count += other.parent == item.id ? 1 : 0;
        j["folder"] = {{"childCount", count}};
    } else {
        j["file"] = {{"mimeType", "application/octet-stream"}};
    }
    return j;
}

// Removes the children before the item itself, so the change list names the contents ahead of
// their folder. Items move to removed_ because delta still needs their name, drive and parent to
// report the deletion.
void FakeOneDrive::remove_tree(const std::string& id) {
    // The ids are copied out first because the recursion erases from items_, which must not happen
    // while a loop runs over it. The copies also keep id valid for record_change after the erase.
    std::vector<std::string> children;
    for (const auto& [key, item] : items_) {
        if (item.parent == id) children.push_back(key);
    }
    for (const std::string& c : children) remove_tree(c);
    auto found = items_.find(id);
    if (found == items_.end()) return;
    removed_[id] = found->second;
    items_.erase(found);
    record_change(id);
}

// The order of the branches matters: downloads and upload fragments come before the token check
// because their addresses carry their own permission and an Authorization header on them is
// refused. Returns false, with reply untouched, when the path belongs to none of the known forms.
bool FakeOneDrive::handle(const RecordedRequest& request, FakeReply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops a port from the Host header; without a colon, find gives npos and the whole value is
    // kept.
    const std::string host = request.header("Host").substr(0, request.header("Host").find(':'));
    if (host == kDownloadHost && starts_with(request.path, "/dl/")) {
        if (request.has_header("Authorization")) {
            // The download host takes its own token in the address; an
            // account token sent there is refused.
            ++download_with_token_;
            reply = error_reply(401, "unauthenticated", "Unexpected Authorization header");
            return true;
        }
        auto found = items_.find(unquote_uri(request.path.substr(4)));
        // The content answer puts tempauth in the redirect address. The fake checks that a value
        // is present but not which one.
        if (found == items_.end() || query_value(request.query, "tempauth").empty()) {
            reply = error_reply(404, "itemNotFound", "The resource could not be found.");
        } else {
            reply = FakeReply::with_status(200, found->second.bytes);
        }
        return true;
    }
    if (starts_with(request.path, "/up/")) return session_put(request, request.path.substr(4), reply);

    const std::string authorization = request.header("Authorization");
    const std::string token = starts_with(authorization, "Bearer ") ? authorization.substr(7) : "";
    // The check runs while mutex_ is held, so it must not call back into this object's locking
    // methods. Until set_token_check has been called, API requests are answered with 401.
    if (token.empty() || !token_check_ || !token_check_(token)) {
        reply = error_reply(401, "InvalidAuthenticationToken", "Access token has expired or is not yet valid.");
        return true;
    }
    // "<prefix>/v1.0/..." or "<site>/_api/v2.0/..."
    for (const std::string prefix : {"/v1.0", "/_api/v2.0"}) {
        const size_t at = request.path.find(prefix);
        if (at == std::string::npos) continue;
        // base repeats the address form the caller used, so next and delta links lead back through
        // the same prefix. For the path "/sites/x/_api/v2.0/drives/D1/root", site is "/sites/x"
        // and rest is "/drives/D1/root".
        const std::string base = "https://" + host + request.path.substr(0, at + prefix.size());
        const std::string site = request.path.substr(0, at);
        const std::string rest = request.path.substr(at + prefix.size());
        if (rest == "/drives" && !site.empty()) {
            auto found = sites_.find(site);
            if (found == sites_.end()) {
                reply = error_reply(404, "itemNotFound", "The site could not be found.");
                return true;
            }
            nlohmann::json value = nlohmann::json::array();
            for (const std::string& d : found->second) {
                value.push_back({{"id", d}, {"name", drives_[d]}, {"driveType", "documentLibrary"}});
            }
            reply = json_reply(200, {{"value", value}});
            return true;
        }
        // route returns false for a call it does not know, and the caller sees a 400 and not an
        // unanswered request.
        if (!route(request, base, rest, reply)) reply = error_reply(400, "invalidRequest", "Invalid request");
        return true;
    }
    return false;
}

// Returns true once reply is set, errors included, and false when method and path match no call.
// Runs under the lock taken in handle. The early exits use the comma operator to set reply and
// return true in one statement.
bool FakeOneDrive::route(const RecordedRequest& request, const std::string& base, const std::string& rest,
                         FakeReply& reply) {
    const std::string& method = request.method;
    auto not_found = [&] { reply = error_reply(404, "itemNotFound", "The resource could not be found."); };
    if (method == "GET" && (rest == "/me/drive" || rest == "/drive")) {
        reply = json_reply(200, {{"id", kMeDrive},
                                 {"driveType", "personal"},
                                 {"quota", {{"total", total_}, {"remaining", remaining_}, {"used", total_ - remaining_}}}});
        return true;
    }
    if (method == "GET" && rest == "/drive/view.sharedWithMe") {
        nlohmann::json value = nlohmann::json::array();
        for (const std::string& id : shared_) {
            auto found = items_.find(id);
            if (found == items_.end()) continue;
            nlohmann::json remote = item_json(found->second);
            // The outer id differs from the item's own id, so a caller has to use remoteItem, with
            // its drive id and item id, to reach the shared item.
            value.push_back({{"id", "SHARED" + id}, {"name", found->second.name}, {"remoteItem", remote}});
        }
        reply = json_reply(200, {{"value", value}});
        return true;
    }
    if (method == "GET" && starts_with(rest, "/me/drive/search(q=")) {
        // The literal, percent-decoded: '...' with "''" standing for "'".
        const std::string literal = unquote_uri(rest.substr(std::string("/me/drive/search(q=").size()));
        // The shortest accepted text is the empty literal, '') with its closing parenthesis, which
        // is 3 characters long. The length test also keeps the size - 3 below from wrapping.
        if (literal.size() < 3 || literal.front() != '\'' || literal.substr(literal.size() - 2) != "')") {
            reply = error_reply(400, "invalidRequest", "Syntax error in the search literal");
            return true;
        }
        std::string text;
        const std::string inner = literal.substr(1, literal.size() - 3);
        for (size_t i = 0; i < inner.size(); ++i) {
            // A quote must be followed by a second one, and the pair yields one: it''s becomes
            // it's. A single quote inside is an error, which exposes a caller that forgets to
            // double it.
            if (inner[i] == '\'') {
                if (i + 1 >= inner.size() || inner[i + 1] != '\'') {
                    reply = error_reply(400, "invalidRequest", "Syntax error: a quote ends the literal early");
                    return true;
                }
                ++i;
            }
            text += inner[i];
        }
        nlohmann::json value = nlohmann::json::array();
        for (const auto& [id, item] : items_) {
            // Matches files and folders at any depth of the user's own drive by a part of the
            // name, ignoring case. Roots are left out by their empty parent.
            if (item.drive == kMeDrive && !item.parent.empty() && lower(item.name).find(lower(text)) != std::string::npos) {
                value.push_back(item_json(item));
            }
        }
        reply = json_reply(200, {{"value", value}});
        return true;
    }
    // /drives/{d}/root, /drives/{d}/items/{i}[...]
    if (!starts_with(rest, "/drives/")) return false;
    // The 8 is the length of "/drives/". For "/drives/D1/items/X", drive becomes "D1" and tail
    // becomes "/items/X"; a path that ends at the drive id is not supported.
    const size_t drive_end = rest.find('/', 8);
    if (drive_end == std::string::npos) return false;
    const std::string drive = rest.substr(8, drive_end - 8);
    std::string tail = rest.substr(drive_end);
    if (method == "GET" && (tail == "/root/oneDrive.delta" || tail == "/root/delta")) {
        if (drives_.count(drive) == 0) return not_found(), true;
        return delta(request, base, drive, reply);
    }
    if (method == "GET" && tail == "/root") {
        const std::string root = resolve(drive, "root");
        if (root.empty()) return not_found(), true;
        reply = json_reply(200, item_json(items_.at(root)));
        return true;
    }
    if (!starts_with(tail, "/items/")) return false;
    tail = tail.substr(7);
    // "{i}:/{name}:/createUploadSession" or "{i}:/{name}:/content"
    const size_t colon = tail.find(":/");
    // Addresses an item by name inside a parent. "P1:/a%20b.txt:/content" gives the parent P1, the
    // name "a b.txt" and the action "content"; without the second ":/" the answer is 404.
    if (colon != std::string::npos) {
        const std::string parent = resolve(drive, tail.substr(0, colon));
        const std::string remainder = tail.substr(colon + 2);
        const size_t end = remainder.find(":/");
        if (parent.empty() || end == std::string::npos) return not_found(), true;
        const std::string name = unquote_uri(remainder.substr(0, end));
        const std::string action = remainder.substr(end + 2);
        if (method == "POST" && action == "createUploadSession") {
            Session session;
            session.drive = drive;
            session.parent = parent;
            session.name = name;
            // With exceptions turned off, bad JSON comes back as a discarded value, which is
            // answered with 400. An empty body counts as an empty object, since the item details
            // are optional.
            const nlohmann::json body = nlohmann::json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
            if (body.is_discarded()) return reply = error_reply(400, "invalidRequest", "Bad JSON"), true;
            if (body.contains("item") && body["item"].contains("fileSystemInfo")) {
                session.mtime = parseIso8601Time(body["item"]["fileSystemInfo"].value("lastModifiedDateTime", "").c_str());
            }
            const std::string id = "S" + std::to_string(next_++);
            sessions_[id] = session;
            // The session id in the address is what identifies the upload: handle sends "/up/"
            // paths to session_put ahead of the token check. No item exists until the last
            // fragment has arrived.
            reply = json_reply(200, {{"uploadUrl", "https://" + std::string(kApiHost) + "/up/" + id},
                                     {"expirationDateTime", "2030-01-01T00:00:00.000Z"},
                                     {"nextExpectedRanges", {"0-"}}});
            return true;
        }
        if (method == "PUT" && action == "content") {
            // Exactly 4 MiB is still accepted; a larger body has to go through an upload session.
            if (request.body.size() > 4 * 1024 * 1024) return reply = error_reply(413, "requestTooLarge", "Use a session"), true;
            std::string id = child(parent, name);
            // An existing item keeps its id and gets new bytes, so a replaced file looks like a
            // change and not like a deletion followed by a creation.
            if (id.empty()) {
                Item item;
                item.id = id = new_id();
                item.drive = drive;
                item.parent = parent;
                item.name = name;
                items_[id] = item;
            }
            items_[id].bytes = request.body;
            record_change(id);
            reply = json_reply(201, item_json(items_[id]));
            return true;
        }
        return false;
    }
    const size_t slash = tail.find('/');
    // Without a slash, substr runs to the end and the whole tail is the id, with an empty action.
    // That is the form PATCH and DELETE take.
    const std::string id = resolve(drive, tail.substr(0, slash));
    const std::string action = slash == std::string::npos ? "" : tail.substr(slash + 1);
    if (id.empty()) return not_found(), true;
    if (method == "GET" && action == "children") {
        // The token is a plain offset into the children. An absent one is read by atoi as 0, the
        // first page. With 5 children and a page size of 2 the links carry 2 and then 4, and the
        // third page has no link.
        const size_t from = static_cast<size_t>(std::atoi(query_value(request.query, "$skiptoken").c_str()));
        std::vector<std::string> kids;
        for (const auto& [key, item] : items_) {
            if (item.parent == id) kids.push_back(key);
        }
        nlohmann::json value = nlohmann::json::array();
        size_t next = from;
        for (; next < kids.size() && value.size() < static_cast<size_t>(page_size_); ++next) value.push_back(item_json(items_.at(kids[next])));
        nlohmann::json body = {{"value", value}};
        if (next < kids.size()) {
            // Repeats the item reference as the caller wrote it, so the alias "root" stays in the
            // link and is resolved again on the next request.
            body["@odata.nextLink"] = base + "/drives/" + drive + "/items/" + tail.substr(0, slash) + "/children?$skiptoken=" + std::to_string(next);
        }
        reply = json_reply(200, body);
        return true;
    }
    if (method == "POST" && action == "children") {
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        // The content type is compared by its beginning, so a charset parameter after it is
        // accepted.
        if (body.is_discarded() || !body.contains("name") || !body["name"].is_string() ||
            !starts_with(request.header("Content-Type"), "application/json")) {
            return reply = error_reply(400, "invalidRequest", "Bad folder request"), true;
        }
        const std::string existing = child(id, body["name"]);
        if (!existing.empty()) {
            // Creating a folder that exists returns the existing one as if it were new, so the
            // call can be repeated. A file of that name is a conflict.
            if (items_.at(existing).folder) return reply = json_reply(201, item_json(items_.at(existing))), true;
            return reply = error_reply(409, "nameAlreadyExists", "An item with the same name exists"), true;
        }
        Item item;
        item.id = new_id();
        item.drive = drive;
        item.parent = id;
        item.name = body["name"];
        item.folder = true;
        items_[item.id] = item;
        record_change(item.id);
        reply = json_reply(201, item_json(item));
        return true;
    }
    if (method == "GET" && action == "content") {
        if (items_.at(id).folder) return not_found(), true;
        // The content is not sent here; the caller must follow the redirect to the download host
        // and leave its Authorization header behind, or handle counts the request and refuses it.
        reply = FakeReply::redirect(302, "https://" + std::string(kDownloadHost) + "/dl/" + quote_uri(id) + "?tempauth=t" + id);
        return true;
    }
    if (method == "PATCH" && action.empty()) {
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return reply = error_reply(400, "invalidRequest", "Bad JSON"), true;
        Item& item = items_.at(id);
        // Starts from the present parent, so a body with just a name renames in place and one with
        // just a parentReference moves the item under its old name.
        std::string parent = item.parent;
        if (body.contains("parentReference")) {
            const std::string target = body["parentReference"].value("id", "");
            // The alias "root" names no item here: the service wants an id.
            parent = target == "root" ? "" : resolve(drive, target);
            if (parent.empty()) return reply = error_reply(400, "invalidRequest", "Invalid parent reference"), true;
        }
        const std::string name = body.value("name", item.name);
        const std::string clash = child(parent, name);
        // The item may clash with itself, which allows a rename that changes nothing but case,
        // such as "a.txt" to "A.txt". The check comes before the assignments, so a refused request
        // leaves the item as it was.
        if (!clash.empty() && clash != id) return reply = error_reply(409, "nameAlreadyExists", "An item with the same name exists"), true;
        item.parent = parent;
        item.name = name;
        record_change(id);
        reply = json_reply(200, item_json(item));
        return true;
    }
    if (method == "DELETE" && action.empty()) {
        if (id == root_of(drive)) return reply = error_reply(403, "accessDenied", "The root cannot be deleted"), true;
        remove_tree(id);
        reply = FakeReply::with_status(204);
        return true;
    }
    return false;
}

// Entries are appended and not removed, because delta tokens are positions in this list and
// dropping an entry would shift them.
void FakeOneDrive::record_change(const std::string& id) { changes_.push_back(id); }

// Lists a whole drive when no token is given, or what changed since the token. The list of ids is
// rebuilt on each request and cut by offset, so no state is kept between pages. The last page
// carries a delta link, earlier ones a next link.
bool FakeOneDrive::delta(const RecordedRequest& request, const std::string& base, const std::string& drive,
                         FakeReply& reply) {
    // The position in the change list the caller has seen ("token"), and
    // within one answer the number of items already handed out (the
    // next link's "$skiptoken", "<position>.<offset>").
    const std::string token = query_value(request.query, "token");
    const std::string skip = query_value(request.query, "$skiptoken");
    // Accepts 1 to 9 decimal digits. The length limit keeps std::stoul from throwing on overflow,
    // and the digit test rejects signs and spaces that it would accept.
    auto number = [](const std::string& text, size_t& out) {
        if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
            return false;
        }
        out = static_cast<size_t>(std::stoul(text));
        return true;
    };
    const std::string link = base + "/drives/" + drive + "/root/oneDrive.delta";
    // Gives a starting point without listing anything: after 7 recorded changes the link says
    // token=7, and the next query reports changes from the eighth on.
    if (token == "latest") {
        return reply = json_reply(200, {{"value", nlohmann::json::array()},
                                        {"@odata.deltaLink", link + "?token=" + std::to_string(changes_.size())}}),
               true;
    }
    size_t since = 0;
    size_t offset = 0;
    bool full = token.empty() && skip.empty();
    if (!skip.empty()) {
        // "f.<offset>" continues a full enumeration.
        const size_t dot = skip.find('.');
        full = skip.rfind("f.", 0) == 0;
        if (dot == std::string::npos || (!full && !number(skip.substr(0, dot), since)) || !number(skip.substr(dot + 1), offset)) {
            return reply = error_reply(400, "invalidRequest", "Invalid skip token"), true;
        }
    } else if (!token.empty() && !number(token, since)) {
        return reply = error_reply(410, "resyncRequired", "The delta token is not valid; resync"), true;
    }
    // A position equal to the list's size is valid and gives an empty answer. A position beyond it
    // cannot have come from this list, and 410 tells the caller to start over.
    if (since > changes_.size()) return reply = error_reply(410, "resyncRequired", "The delta token is not valid; resync"), true;

    // The items of the answer: every item of the drive (parents first), or
    // the changed ones each after its parent folders up to the root.
    std::vector<std::string> ids;
    auto add = [&](const std::string& id) {
        // An id keeps the place where it was first added. Parents are added before their children,
        // so repeated changes do not break that order.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    auto depth = [&](const std::string& id) {
        int d = 0;
        for (auto at = items_.find(id); at != items_.end() && !at->second.parent.empty(); at = items_.find(at->second.parent)) ++d;
        return d;
    };
    if (full) {
        std::vector<std::string> all;
        for (const auto& [id, item] : items_) {
            if (item.drive == drive) all.push_back(id);
        }
        // Sorting by depth puts the root first and folders ahead of their contents, so a caller
        // can attach each item to a parent it has already seen.
        std::stable_sort(all.begin(), all.end(), [&](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
        for (const std::string& id : all) add(id);
    } else {
        for (size_t n = since; n < changes_.size(); ++n) {
            const std::string& id = changes_[n];
            // The list holds ids and not past states, so an item changed several times is reported
            // once as it is now, or as deleted if it is gone.
            const Item* item = items_.count(id) ? &items_.at(id) : removed_.count(id) ? &removed_.at(id) : nullptr;
            // The change list covers every drive, so entries of other drives are skipped here;
            // they still count in the token's position.
            if (item == nullptr || item->drive != drive) continue;
            std::vector<std::string> parents;
            // Inserting at the front turns the climb into root-first order. A parent that has been
            // deleted is not in items_, so the climb ends there; the folder is reported through
            // its own entry in the list.
            for (auto at = items_.find(item->parent); at != items_.end(); at = items_.find(at->second.parent)) {
                parents.insert(parents.begin(), at->first);
                if (at->second.parent.empty()) break;
            }
            for (const std::string& p : parents) add(p);
            add(id);
        }
    }
    nlohmann::json value = nlohmann::json::array();
    size_t next = offset;
    for (; next < ids.size() && value.size() < static_cast<size_t>(page_size_); ++next) {
        const std::string& id = ids[next];
        if (items_.count(id)) {
            value.push_back(item_json(items_.at(id)));
        } else {
            const Item& gone = removed_.at(id);
            // A deleted item has a reduced form with a "deleted" member and without size, times or
            // path; the parent id is the one it had when it was removed.
            value.push_back({{"id", id},
                             {"name", gone.name},
                             {"deleted", {{"state", "deleted"}}},
                             {"parentReference", {{"driveId", gone.drive}, {"id", gone.parent}}}});
        }
    }
    nlohmann::json body = {{"value", value}};
    if (next < ids.size()) {
        // With a page size of 2 and 3 ids since position 5, the first link carries "5.2". That
        // request rebuilds the ids, skips 2, returns the third and ends with a delta link. A full
        // listing carries "f.2".
        body["@odata.nextLink"] = link + "?$skiptoken=" + (full ? std::string("f") : std::to_string(since)) + "." + std::to_string(next);
    } else {
        body["@odata.deltaLink"] = link + "?token=" + std::to_string(changes_.size());
    }
    reply = json_reply(200, body);
    return true;
}

// Takes one fragment of an upload and creates or replaces the file when the last one arrives. The
// checks run before anything is stored, so a refused fragment leaves the received bytes unchanged
// and can be sent again.
bool FakeOneDrive::session_put(const RecordedRequest& request, const std::string& session_id, FakeReply& reply) {
    auto found = sessions_.find(session_id);
    if (request.method != "PUT") return reply = error_reply(405, "invalidRequest", "PUT only"), true;
    if (request.has_header("Authorization")) {
        return reply = error_reply(401, "unauthenticated", "The session address takes no Authorization"), true;
    }
    if (found == sessions_.end() || found->second.expired) {
        return reply = error_reply(404, "itemNotFound", "The upload session was not found or has expired"), true;
    }
    // Comes after the session check, so requests to unknown or expired sessions do not use up the
    // busy count.
    if (busy_ > 0) {
        --busy_;
        reply = error_reply(busy_status_, busy_status_ == 429 ? "activityLimitReached" : "serviceNotAvailable", "Busy");
        reply.headers.emplace_back("Retry-After", std::to_string(busy_retry_));
        return true;
    }
    Session& session = found->second;
    long long first = -1;
    long long last = -1;
    long long total = -1;
    // All three numbers are required, so a range with "*" for the total is refused. The bounds are
    // inclusive: "bytes 0-327679/655360" describes 327680 bytes.
    if (std::sscanf(request.header("Content-Range").c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) != 3 ||
        first < 0 || last < first || total <= 0) {
        return reply = error_reply(400, "invalidRange", "Bad Content-Range"), true;
    }
    const long long length = last - first + 1;
    // A negative session.total means that no fragment has been accepted yet; the first accepted
    // one fixes the total, and later ones must repeat it.
    if (static_cast<size_t>(length) != request.body.size() || (session.total >= 0 && session.total != total) ||
        last >= total) {
        return reply = error_reply(400, "invalidRange", "Content-Range does not match the body"), true;
    }
    // Fragments must arrive in order without gaps or repeats: after 327680 bytes the next one has
    // to start at 327680. The error message names the expected offset.
    if (first != static_cast<long long>(session.bytes.size())) {
        return reply = json_reply(416, {{"error", {{"code", "invalidRange"}, {"message", "Expected " + std::to_string(session.bytes.size())}}}}), true;
    }
    // The last fragment may have any length. A file of 700000 bytes can go as 327680, 327680 and
    // 44640, since the third ends at the total.
    if (last + 1 != total && length % kRangeUnit != 0) {
        return reply = error_reply(400, "invalidRange", "Fragments must be multiples of 320 KiB"), true;
    }
    session.total = total;
    session.bytes += request.body;
    if (static_cast<long long>(session.bytes.size()) < total) {
        return reply = json_reply(202, {{"expirationDateTime", "2030-01-01T00:00:00.000Z"},
                                        {"nextExpectedRanges", {std::to_string(session.bytes.size()) + "-"}}}), true;
    }
    // The name is looked up on completion and not when the session was created, so a file that
    // appeared in the meantime is replaced and keeps its id.
    std::string id = child(session.parent, session.name);
    if (id.empty()) {
        Item item;
        item.id = id = new_id();
        item.drive = session.drive;
        item.parent = session.parent;
        item.name = session.name;
        items_[id] = item;
    }
    items_[id].bytes = std::move(session.bytes);
    items_[id].mtime = session.mtime;
    record_change(id);
    // Must come after the last use of session, which refers into this entry. A further PUT to the
    // same address is answered with 404.
    sessions_.erase(found);
    reply = json_reply(201, item_json(items_[id]));
    return true;
}

FakeMicrosoftAccount::FakeMicrosoftAccount(std::string type, std::string host, std::string username)
    : oauth(TestCertificateAuthority::shared()), type_(std::move(type)), host_(std::move(host)),
      username_(std::move(username)) {
    // The registration and grant fields the backend of this kind sends.
    OneDriveConnection probe;
    // A real connection is set up with the account's options, and its client id, scope, resource
    // and token address are read back. The fake service then expects what a backend with these
    // options uses, without a second copy of the values here.
    for (const auto& [k, v] : options()) probe.set_option(k, v);
    probe.finish_setup();
    FakeOAuthService::Config& config = config_;
    config.client_id = probe.client_id;
    config.client_secret = probe.client_secret;
    config.refresh_token = refresh_token_;
    config.token_path = probe.token_url.substr(probe.token_url.find('/', 8));
    config.required_scope = probe.scope;
    config.required_resource = probe.resource;
    oauth.configure(config);
    // Links the two fakes: the drive accepts the tokens that the OAuth service has issued. The
    // lambda captures this, so the account must outlive the requests made to the drive.
    onedrive.set_token_check([this](const std::string& token) { return oauth.issued(token); });
}

void FakeMicrosoftAccount::rotate_refresh_tokens() {
    // config_ keeps the full configuration from the constructor, so configuring again changes this
    // one setting and leaves the others as they were.
    config_.rotate_refresh_token = true;
    oauth.configure(config_);
}

std::vector<std::string> FakeMicrosoftAccount::connect_to() const {
    std::vector<std::string> entries = onedrive.connect_to();
    // Both sign-in hosts lead to the same OAuth server, so the account's kind does not matter for
    // the redirection.
    entries.push_back(oauth.server.connect_to("login.live.com"));
    entries.push_back(oauth.server.connect_to("login.microsoftonline.com"));
    return entries;
}

std::map<std::string, std::string> FakeMicrosoftAccount::options() const {
    return {{"type", type_}, {"id", type_ + "-test"}, {"host", host_}, {"username", username_}, {"tarnwell", type_}};
}

// Returns a drive that is set up and authorized. The account must stay alive as long as the drive
// is used, because its servers answer the requests.
std::unique_ptr<OneDriveConnection> make_onedrive_drive(MemoryKeychain& keychain, FakeMicrosoftAccount& account,
                                                        const std::map<std::string, std::string>& extra_options) {
    std::map<std::string, std::string> options = account.options();
    for (const auto& [k, v] : extra_options) options[k] = v;
    // Uses the merged options, so the refresh token is stored under the host and user name the
    // drive is given even when extra_options replaces them. It has to be there before
    // ensure_authorization.
    keychain.store().add(options["host"], options["username"], account.refresh_token());
    auto drive = std::make_unique<OneDriveConnection>();
    drive->set_options(options);
    // The redirections and the test authority's certificate file are set before the authorization
    // below, so that requests reach the fakes and their certificates are accepted.
    drive->set_connect_to(account.connect_to());
    drive->set_ca_file(TestCertificateAuthority::shared().ca_file());
    drive->finish_setup();
    // Looking up an absent option inserts an empty string, so a missing and an empty remotePath
    // both leave the root folder as it is.
    if (!options["remotePath"].empty()) drive->set_root_id_path(options["remotePath"]);
    drive->ensure_authorization();
    return drive;
}

} // namespace orbisk_test
