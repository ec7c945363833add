// The Dropbox API v2 fake (see fake_dropbox.h).
#include "fakes/fake_dropbox.h"

#include <algorithm>
#include <cctype>

#include "core/utils.h"

namespace orbisk_test {

namespace {

// Exactly 157,286,400 bytes still pass, one byte more is answered with 400. The check stands late
// in route, so calls answered before it, such as list_folder or move, are not measured.
constexpr uint64_t kMaxRequestBody = 150ULL * 1024 * 1024; // the service's limit per upload request

// Works byte by byte, so the result has the same length as the input. add_item and the move branch
// rely on that when they use an offset found in a key to cut a display path. The unsigned char
// parameter matters because tolower is undefined for negative char values, which UTF-8 bytes can
// be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// "/a/b.txt" gives "/a". "/a" gives "", which is the key of the top, so items directly below the
// top match a listing of "".
std::string parent_key(const std::string& key) {
    const size_t slash = key.rfind('/');
    return slash == std::string::npos || slash == 0 ? "" : key.substr(0, slash);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
std::string last_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

FakeReply json_reply(int status, const nlohmann::json& body) {
    FakeReply reply = FakeReply::with_status(status, body.dump(-1, ' ', true));
    reply.content_type = "application/json";
    return reply;
}

// A 409 as the service writes it: the summary ends in "/..." and a number.
FakeReply endpoint_error(const std::string& summary, nlohmann::json error) {
    return json_reply(409, {{"error_summary", summary + "/.."}, {"error", std::move(error)}});
}

FakeReply bad_input(const std::string& text) {
    FakeReply reply = FakeReply::with_status(400, text);
    reply.content_type = "text/plain; charset=utf-8";
    return reply;
}

// rfind with start 0 can match only at the beginning, so the rest of the text is not searched.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string iso(int64_t t) { return iso8601_time_t_no_milliseconds(static_cast<long>(t)); }

} // namespace

FakeDropbox::FakeDropbox() : FakeDropbox(TestCertificateAuthority::shared()) {}

FakeDropbox::FakeDropbox(const TestCertificateAuthority& tls) : server(tls) {
    // The handler keeps a plain pointer to this object. The mutex member makes the class neither
    // copyable nor movable, so the pointer cannot come to mean another instance.
    server.set_handler([this](const RecordedRequest& request, FakeReply& reply) { return handle(request, reply); });
}

// Both hosts lead to the same server, and handle does not look at the host name: the function is
// chosen by the request path alone.
std::vector<std::string> FakeDropbox::connect_to() const {
    return {server.connect_to("api.dropboxapi.com"), server.connect_to("content.dropboxapi.com")};
}

void FakeDropbox::accept_token(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.insert(token);
}

// Affects only tokens given to accept_token. A token that the token check approves still passes
// after this.
void FakeDropbox::revoke_token(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.erase(token);
}

// The check is called from handle while mutex_ is held. It must not call public methods of this
// object that take the lock, since std::mutex cannot be locked twice by one thread.
void FakeDropbox::set_token_check(std::function<bool(const std::string&)> check) {
    std::lock_guard<std::mutex> lock(mutex_);
    token_check_ = std::move(check);
}

// Use 1 or more. With 0 each page of a non-empty folder is empty while has_more stays true, so a
// client that follows the cursors would not finish.
void FakeDropbox::set_page_size(int entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_size_ = entries;
}

void FakeDropbox::set_root_namespace(std::string id) {
    std::lock_guard<std::mutex> lock(mutex_);
    root_namespace_ = std::move(id);
}

// Zero is a real override and reports an empty account. Only a negative value makes used_bytes add
// up the stored files.
void FakeDropbox::set_quota(uint64_t allocated, int64_t used_override) {
    std::lock_guard<std::mutex> lock(mutex_);
    allocated_ = allocated;
    used_override_ = used_override;
}

// The cursors are marked, not erased, so that continuing one answers "reset" and not "invalid
// cursor". Keeping the entries also keeps the names unique, because new names are built from the
// size of these maps. A listing cursor has no flag of its own: its folder key is replaced by a
// marker starting with \x01, which no path from the top can equal.
void FakeDropbox::reset_cursors() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [cursor, state] : cursors_) state.first = "\x01reset";
    for (auto& [cursor, state] : change_cursors_) state.reset = true;
}

// Replaces a count still running, it does not add to it. Requests refused for their method or
// token do not use up the count, because handle tests those first.
void FakeDropbox::rate_limit(int count, int retry_after_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_limited_ = count;
    retry_after_ = retry_after_seconds;
}

// Turns a request path into a key of items_. True means only that the path is well formed: the
// item itself may be missing, so callers look the key up afterwards. On false the key is left as
// it was. The caller must hold mutex_.
bool FakeDropbox::resolve(const std::string& path, std::string& key) const {
    if (path.empty()) {
        key.clear();
        return true;
    }
    // An id is compared exactly, while the rest of the path is lowered. If "id:fake3" is the
    // folder "/docs", then "id:fake3/New.txt" gives "/docs/new.txt".
    if (starts_with(path, "id:")) {
        const size_t slash = path.find('/');
        const std::string id = path.substr(0, slash);
        for (const auto& [k, item] : items_) {
            if (item.id == id) {
                key = k + (slash == std::string::npos ? "" : lower(path.substr(slash)));
                return true;
            }
        }
        return false;
    }
    // Also refuses "/" alone, since the top is written as "". The marker that route uses for an
    // absent field fails here too, so a missing path ends as an ordinary lookup error.
    if (path[0] != '/' || path.back() == '/') return false;
    key = lower(path);
    return true;
}

// Stores an item under its lowered path and records the change. An item already at that key is
// replaced without question, so conflict rules are the caller's job. It returns false when a
// parent in the path is a file. The caller must hold mutex_.
bool FakeDropbox::add_item(const std::string& path, Item item) {
    // Parents are made as the service makes them: implicitly.
    const std::string key = lower(path);
    // The search starts at 1 to pass over the leading slash. For "/A/B/c.txt" the slashes at 2 and
    // 4 give the parents "/a" and "/a/b", outermost first.
    for (size_t slash = key.find('/', 1); slash != std::string::npos; slash = key.find('/', slash + 1)) {
        const std::string parent = key.substr(0, slash);
        auto found = items_.find(parent);
        if (found == items_.end()) {
            Item folder;
            folder.folder = true;
            // The offset comes from the key but cuts the original path, so a new folder keeps the
            // letter case of the request. A folder that already exists keeps its old spelling.
            folder.path_display = path.substr(0, slash);
            folder.id = "id:fake" + std::to_string(next_id_++);
            items_[parent] = folder;
            record_change(folder.path_display);
        } else if (!found->second.folder) {
            return false;
        }
    }
    item.path_display = path;
    // Moves and overwrites pass in the id they want to keep. Everything else gets a fresh one,
    // even when it replaces an item at the same path.
    if (item.id.empty()) item.id = "id:fake" + std::to_string(next_id_++);
    items_[key] = std::move(item);
    record_change(path);
    return true;
}

// The list only grows, because change cursors hold indexes into it. Removing or reordering entries
// would make existing cursors skip or repeat changes.
void FakeDropbox::record_change(const std::string& path) { changes_.push_back(path); }

// Builds one page of the change feed and a new cursor for the rest. The cursor must exist, as at()
// throws otherwise, and route checks that first. The old cursor is not altered, so a client may
// send it again and read the same span with the items' present state.
nlohmann::json FakeDropbox::change_page(const std::string& cursor) {
    ChangeCursor& from = change_cursors_.at(cursor);
    auto below = [&](const std::string& key) {
        // The added slash keeps out the folder itself and siblings such as "/ab" when the folder
        // is "/a". Without recursive, only direct children count.
        if (from.recursive) return from.folder.empty() || starts_with(key, from.folder + "/");
        return parent_key(key) == from.folder;
    };
    // The latest state of each changed item, once per page.
    std::vector<std::string> keys;
    size_t next = from.next;
    // The full-page test comes after the duplicate test, so repeats of items already on the page
    // are still consumed. With page size 2 and changes /a, /b, /a, /c the page holds /a and /b,
    // and the loop stops with next = 3, at /c.
    for (; next < changes_.size(); ++next) {
        const std::string key = lower(changes_[next]);
        if (!below(key) || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        if (keys.size() == static_cast<size_t>(page_size_)) break;
        keys.push_back(key);
    }
    nlohmann::json entries = nlohmann::json::array();
    for (const std::string& key : keys) {
        // The entry shows what the item is now, not what the change was. An item deleted and made
        // again appears once, as present.
        auto item = items_.find(key);
        if (item != items_.end()) {
            entries.push_back(metadata(item->second));
            continue;
        }
        // A deleted item has no entry left to give its spelling, so it is taken from the change
        // list, where the last match wins.
        std::string display;
        for (const std::string& path : changes_) {
            if (lower(path) == key) display = path;
        }
        entries.push_back({{".tag", "deleted"}, {"name", last_name(display)}, {"path_lower", key}, {"path_display", display}});
    }
    bool more = false;
    // Looks ahead for a change that concerns this folder. Without it, has_more would be true when
    // only changes elsewhere remain, and the next page would be empty.
    for (size_t n = next; n < changes_.size() && !more; ++n) more = below(lower(changes_[n]));
    ChangeCursor after = from;
    // When nothing relevant is left the cursor jumps to the end, so those foreign changes are not
    // scanned again.
    after.next = more ? next : changes_.size();
    // Change cursors are never erased, so the size plus one is always a new name.
    // get_latest_cursor builds names the same way, and both must stay in step.
    const std::string name = "AAL" + std::to_string(change_cursors_.size() + 1) + "changes";
    change_cursors_[name] = after;
    return {{"entries", entries}, {"cursor", name}, {"has_more", more}};
}

// Writes straight to the tree without the conflict rules of an upload: a file already there is
// replaced and gets a new id and revision. False means that a parent in the path is a file.
bool FakeDropbox::put_file(const std::string& path, std::string bytes, int64_t client_modified) {
    std::lock_guard<std::mutex> lock(mutex_);
    Item item;
    item.bytes = std::move(bytes);
    item.client_modified = client_modified;
    return add_item(path, std::move(item));
}

bool FakeDropbox::make_folder(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    Item item;
    item.folder = true;
    return add_item(path, std::move(item));
}

// The top has no entry of its own, so "" gives false. The "id:" forms are not resolved here.
bool FakeDropbox::exists(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.count(lower(path)) != 0;
}

// Returns a copy, so the caller can read it after the lock is released while requests change the
// tree. A folder gives nullopt, like a missing path.
std::optional<std::string> FakeDropbox::file(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = items_.find(lower(path));
    if (found == items_.end() || found->second.folder) return std::nullopt;
    return found->second.bytes;
}

std::string FakeDropbox::id_of(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = items_.find(lower(path));
    return found == items_.end() ? "" : found->second.id;
}

int64_t FakeDropbox::modified(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = items_.find(lower(path));
    return found == items_.end() || found->second.folder ? -1 : found->second.client_modified;
}

// Takes no lock, because route calls it while handle already holds mutex_. Bytes in unfinished
// upload sessions are not counted.
uint64_t FakeDropbox::used_bytes() const {
    if (used_override_ >= 0) return static_cast<uint64_t>(used_override_);
    uint64_t used = 0;
    for (const auto& [key, item] : items_) used += item.bytes.size();
    return used;
}

nlohmann::json FakeDropbox::metadata(const Item& item) const {
    nlohmann::json m = {{"name", last_name(item.path_display)},
                        {"id", item.id},
                        {"path_display", item.path_display},
                        {"path_lower", lower(item.path_display)}};
    if (item.folder) {
        m[".tag"] = "folder";
    } else {
        m[".tag"] = "file";
        m["size"] = item.bytes.size();
        m["client_modified"] = iso(item.client_modified);
        m["server_modified"] = iso(item.client_modified);
        // The revision changes with each overwrite by upload: rev 0 is written as "01a1b2c3d4e5",
        // rev 1 as "02a1b2c3d4e5".
        m["rev"] = "0" + std::to_string(item.rev + 1) + "a1b2c3d4e5";
    }
    return m;
}

// The keys come out in ascending order because items_ is a sorted map. list_page depends on this,
// since its cursors are positions in this list.
std::vector<std::string> FakeDropbox::children(const std::string& folder_key) const {
    std::vector<std::string> out;
    for (const auto& [key, item] : items_) {
        if (parent_key(key) == folder_key) out.push_back(key);
    }
    return out;
}

// The children are collected anew for each page, and from is a position among them as they are
// now. With 5 children and page size 2 the pages start at 0, 2 and 4, and has_more is true, true,
// false. The last page also gets a cursor, and continuing it gives an empty page.
nlohmann::json FakeDropbox::list_page(const std::string& folder_key, size_t from) {
    const std::vector<std::string> keys = children(folder_key);
    nlohmann::json entries = nlohmann::json::array();
    size_t next = from;
    for (; next < keys.size() && entries.size() < static_cast<size_t>(page_size_); ++next) {
        entries.push_back(metadata(items_.at(keys[next])));
    }
    const std::string cursor = "AAE" + std::to_string(cursors_.size() + 1) + "cursor";
    cursors_[cursor] = {folder_key, next};
    return {{"entries", entries}, {"cursor", cursor}, {"has_more", next < keys.size()}};
}

// Answers one request from start to end under the lock. The checks run in a fixed order: method,
// token, rate limit, content type and arguments, path root, then the function itself. The first
// that fails decides the reply. False means that the path is not under "/2/" and the reply was not
// touched.
bool FakeDropbox::handle(const RecordedRequest& request, FakeReply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!starts_with(request.path, "/2/")) return false;
    if (request.method != "POST") {
        reply = bad_input("Bad method: only POST is allowed");
        return true;
    }
    const std::string authorization = request.header("Authorization");
    const std::string token = starts_with(authorization, "Bearer ") ? authorization.substr(7) : "";
    // An empty token is refused before the check is asked. token_check_ is tested before the call
    // because calling an empty std::function throws.
    if (token.empty() || (tokens_.count(token) == 0 && !(token_check_ && token_check_(token)))) {
        reply = json_reply(401, {{"error_summary", "expired_access_token/.."},
                                 {"error", {{".tag", "expired_access_token"}}}});
        return true;
    }
    if (rate_limited_ > 0) {
        --rate_limited_;
        reply = json_reply(429, {{"error_summary", "too_many_requests/.."},
                                 {"error", {{"reason", {{".tag", "too_many_requests"}}}, {"retry_after", retry_after_}}}});
        reply.headers.emplace_back("Retry-After", std::to_string(retry_after_));
        return true;
    }
    const std::string function = request.path.substr(3);
    // The prefix also covers the upload_session calls. These calls use the body for raw file
    // bytes, so their arguments travel in a header.
    const bool content_call = starts_with(function, "files/upload") || function == "files/download";
    const std::string type = request.header("Content-Type");
    nlohmann::json args;
    if (content_call) {
        // A download has no body and may leave the type out, send a blank or use text/plain.
        // Uploads must name application/octet-stream exactly.
        if (function == "files/download" ? !(type.empty() || type == " " || starts_with(type, "text/plain"))
                                         : type != "application/octet-stream") {
            reply = bad_input("Bad HTTP \"Content-Type\" header: \"" + type + "\".");
            return true;
        }
        const std::string arg = request.header("Dropbox-API-Arg");
        if (std::any_of(arg.begin(), arg.end(), [](unsigned char c) { return c > 0x7F; })) {
            reply = bad_input("Error in call to API function \"" + function +
                              "\": HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
            return true;
        }
        // Without the header args stays null. upload_session/start works that way, as it reads no
        // arguments.
        if (!arg.empty()) {
            args = nlohmann::json::parse(arg, nullptr, false);
            if (args.is_discarded()) {
                reply = bad_input("Error in call to API function \"" + function +
                                  "\": HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
                return true;
            }
        }
    } else {
        const bool no_args = function == "users/get_current_account" || function == "users/get_space_usage";
        const bool json_type = type == "application/json" || type == "application/json; charset=utf-8";
        // The two calls without arguments must send neither a type nor a body, not even "null" or
        // "{}". The other calls must send one of the two JSON types.
        if (no_args ? !(type.empty() || type == " ") || !request.body.empty() : !json_type) {
            reply = bad_input("Error in call to API function \"" + function + "\": Bad HTTP \"Content-Type\" header: \"" +
                              type + "\".  Expecting one of \"application/json\", \"application/json; charset=utf-8\", "
                              "\"text/plain; charset=dropbox-cors-hack\".");
            return true;
        }
        if (!no_args) {
            args = nlohmann::json::parse(request.body, nullptr, false);
            // Valid JSON that is not an object, such as a list, is refused too, so the branches
            // for these calls can use contains and value on args.
            if (args.is_discarded() || !args.is_object()) {
                reply = bad_input("Error in call to API function \"" + function + "\": request body: could not decode input as JSON");
                return true;
            }
        }
    }
    // The header is optional. When it is sent, it must name exactly the namespace that
    // get_current_account reports.
    const std::string path_root = request.header("Dropbox-API-Path-Root");
    if (!path_root.empty()) {
        const nlohmann::json root = nlohmann::json::parse(path_root, nullptr, false);
        if (root.is_discarded() || !root.is_object() || root.value(".tag", "") != "namespace_id" ||
            root.value("namespace_id", "") != root_namespace_) {
            reply = json_reply(422, {{"error_summary", "invalid_root/.."}, {"error", {{".tag", "invalid_root"}}}});
            return true;
        }
    }
    if (!route(request, args, reply)) reply = bad_input("Unknown API function: \"" + function + "\"");
    return true;
}

// Finds the function by name and writes the reply. True means that a reply was written, whether
// success or error, and false that no branch knows the name. It runs with mutex_ held by handle,
// so it must not call the public methods that lock.
bool FakeDropbox::route(const RecordedRequest& request, const nlohmann::json& args, FakeReply& reply) {
    const std::string function = request.path.substr(3);
    // An absent field or one that is not a string gives a marker starting with \x01. An empty
    // string could not serve as the signal, because "" is a proper path, the top.
    auto text = [&](const nlohmann::json& object, const char* key) {
        return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>()
                                                                                      : std::string("\x01missing");
    };
    auto missing = [&](const char* key) {
        reply = bad_input("Error in call to API function \"" + function + "\": missing required field '" + key + "'");
    };

    if (function == "users/get_current_account") {
        reply = json_reply(200, {{"account_id", "dbid:AAH4f99T0taONIb-OurWxbNQ6ywGRopQngc"},
                                 {"email", "user@example.com"},
                                 {"root_info", {{".tag", "user"}, {"root_namespace_id", root_namespace_},
                                                {"home_namespace_id", root_namespace_}}}});
        return true;
    }
    if (function == "users/get_space_usage") {
        reply = json_reply(200, {{"used", used_bytes()}, {"allocation", {{".tag", "individual"}, {"allocated", allocated_}}}});
        return true;
    }
    if (function == "files/list_folder") {
        const std::string path = text(args, "path");
        // The comma runs missing, which writes the reply and returns nothing, and then returns
        // true.
        if (path == "\x01missing") return missing("path"), true;
        std::string key;
        // The top always exists but has no entry in items_, so only a non-empty key is looked up.
        if (!resolve(path, key) || (!key.empty() && items_.count(key) == 0)) {
            reply = endpoint_error("path/not_found", {{".tag", "path"}, {"path", {{".tag", "not_found"}}}});
        } else if (!key.empty() && !items_.at(key).folder) {
            reply = endpoint_error("path/not_folder", {{".tag", "path"}, {"path", {{".tag", "not_folder"}}}});
        } else {
            reply = json_reply(200, list_page(key, 0));
        }
        return true;
    }
    if (function == "files/list_folder/get_latest_cursor") {
        const std::string path = text(args, "path");
        if (path == "\x01missing") return missing("path"), true;
        std::string key;
        if (!resolve(path, key) || (!key.empty() && (items_.count(key) == 0 || !items_.at(key).folder))) {
            reply = endpoint_error("path/not_found", {{".tag", "path"}, {"path", {{".tag", "not_found"}}}});
            return true;
        }
        ChangeCursor cursor;
        cursor.folder = key;
        cursor.recursive = args.contains("recursive") && args["recursive"] == true;
        // Starts behind the last recorded change, so the cursor reports only what happens from now
        // on.
        cursor.next = changes_.size();
        const std::string name = "AAL" + std::to_string(change_cursors_.size() + 1) + "changes";
        change_cursors_[name] = cursor;
        reply = json_reply(200, {{"cursor", name}});
        return true;
    }
    // Both kinds of cursor arrive through the same function. Change cursors start with "AAL" and
    // listing cursors with "AAE", so a name is found in one map at most.
    if (function == "files/list_folder/continue" && change_cursors_.count(text(args, "cursor"))) {
        if (change_cursors_.at(text(args, "cursor")).reset) {
            reply = endpoint_error("reset", {{".tag", "reset"}});
        } else {
            reply = json_reply(200, change_page(text(args, "cursor")));
        }
        return true;
    }
    if (function == "files/list_folder/continue") {
        auto found = cursors_.find(text(args, "cursor"));
        if (found == cursors_.end()) {
            reply = bad_input("Error in call to API function \"files/list_folder/continue\": Invalid \"cursor\" parameter");
        } else if (found->second.first == "\x01reset") {
            reply = endpoint_error("reset", {{".tag", "reset"}});
        } else {
            reply = json_reply(200, list_page(found->second.first, found->second.second));
        }
        return true;
    }
    if (function == "files/search_v2") {
        // Matches part of the name regardless of case, in the whole tree and for folders too. All
        // matches come in one page.
        const std::string query = lower(text(args, "query"));
        nlohmann::json matches = nlohmann::json::array();
        for (const auto& [key, item] : items_) {
            if (lower(last_name(item.path_display)).find(query) == std::string::npos) continue;
            matches.push_back({{"match_type", {{".tag", "filename"}}},
                               {"metadata", {{".tag", "metadata"}, {"metadata", metadata(item)}}}});
        }
        reply = json_reply(200, {{"matches", matches}, {"has_more", false}});
        return true;
    }
    if (function == "files/create_folder" || function == "files/create_folder_v2") {
        std::string key;
        const std::string path = text(args, "path");
        if (!resolve(path, key) || key.empty()) {
            reply = endpoint_error("path/malformed_path", {{".tag", "path"}, {"path", {{".tag", "malformed_path"}}}});
        } else if (items_.count(key) != 0) {
            reply = endpoint_error("path/conflict/folder", {{".tag", "path"}, {"path", {{".tag", "conflict"}, {"conflict", {{".tag", "folder"}}}}}});
        } else {
            const std::string parent = parent_key(key);
            std::string display = path;
            // add_item needs a real path, so an id form is rebuilt from the parent's spelling:
            // "id:fake3/New" becomes "/Docs/New" when the id belongs to "/Docs".
            if (starts_with(path, "id:")) display = items_.at(parent).path_display + "/" + last_name(path);
            Item folder;
            folder.folder = true;
            if (!add_item(display, folder)) {
                reply = endpoint_error("path/conflict/file", {{".tag", "path"}, {"path", {{".tag", "conflict"}, {"conflict", {{".tag", "file"}}}}}});
            } else {
                reply = json_reply(200, metadata(items_.at(key)));
            }
        }
        return true;
    }
    if (function == "files/delete" || function == "files/delete_v2") {
        std::string key;
        if (!resolve(text(args, "path"), key) || key.empty() || items_.count(key) == 0) {
            reply = endpoint_error("path_lookup/not_found", {{".tag", "path_lookup"}, {"path_lookup", {{".tag", "not_found"}}}});
            return true;
        }
        // Taken before the loop, since the reply describes an item that no longer exists by then.
        const nlohmann::json gone = metadata(items_.at(key));
        for (auto it = items_.begin(); it != items_.end();) {
            // The slash limits the match to the subtree: deleting "/a" leaves "/ab" alone. Each
            // removed item is recorded by itself, so recursive change cursors report the contents
            // as well as the folder.
            if (it->first == key || starts_with(it->first, key + "/")) {
                // Copied first, because erase destroys the item that the iterator points at.
                const std::string display = it->second.path_display;
                it = items_.erase(it);
                record_change(display);
            } else {
                ++it;
            }
        }
        reply = json_reply(200, gone);
        return true;
    }
    if (function == "files/move" || function == "files/move_v2") {
        std::string from;
        std::string to;
        const std::string to_path = text(args, "to_path");
        if (!resolve(text(args, "from_path"), from) || from.empty() || items_.count(from) == 0) {
            reply = endpoint_error("from_lookup/not_found", {{".tag", "from_lookup"}, {"from_lookup", {{".tag", "not_found"}}}});
            return true;
        }
        if (!resolve(to_path, to) || to.empty() || starts_with(to_path, "id:")) {
            reply = endpoint_error("to/malformed_path", {{".tag", "to"}, {"to", {{".tag", "malformed_path"}}}});
            return true;
        }
        // The same key is allowed as the target, so a rename that changes only letter case,
        // "/a.txt" to "/A.txt", goes through.
        if (items_.count(to) != 0 && to != from) {
            reply = endpoint_error("to/conflict/file", {{".tag", "to"}, {"to", {{".tag", "conflict"}, {"conflict", {{".tag", "file"}}}}}});
            return true;
        }
        // The items are taken out first and added after the loop. Adding them during the walk
        // could make the loop meet them again, for example when only the letter case changes. Key
        // order puts a folder before its contents, so it is back in place, with its old id, when
        // they are added.
        std::vector<std::pair<std::string, Item>> moved;
        for (auto it = items_.begin(); it != items_.end();) {
            if (it->first == from || starts_with(it->first, from + "/")) {
                Item item = it->second;
                // Moving "/docs" to "/old/papers" cuts 5 characters from "/docs/x.txt" and gives
                // "/old/papers/x.txt". This works because key and display path have equal length.
                item.path_display = to_path + item.path_display.substr(from.size());
                moved.emplace_back(item.path_display, item);
                const std::string display = it->second.path_display;
                it = items_.erase(it);
                record_change(display);
            } else {
                ++it;
            }
        }
        for (auto& [path, item] : moved) add_item(path, item);
        reply = json_reply(200, metadata(items_.at(to)));
        return true;
    }
    if (request.body.size() > kMaxRequestBody) {
        reply = bad_input("Request body too large");
        return true;
    }
    // Shared by the plain upload and the end of a session. It writes the reply in every case, so
    // its callers just return true.
    auto store = [&](const nlohmann::json& commit, std::string bytes) {
        std::string key;
        const std::string path = text(commit, "path");
        if (!resolve(path, key) || key.empty() || starts_with(path, "id:")) {
            reply = endpoint_error("path/malformed_path", {{".tag", "path"}, {"reason", {{".tag", "malformed_path"}}}});
            return;
        }
        auto existing = items_.find(key);
        // Only a string is read as the mode, and anything else counts as "add". An existing file
        // is replaced only with "overwrite", a folder never.
        const std::string mode = commit.contains("mode") && commit["mode"].is_string() ? commit["mode"].get<std::string>() : "add";
        if (existing != items_.end() && (existing->second.folder || mode != "overwrite")) {
            reply = endpoint_error("path/conflict/file", {{".tag", "path"}, {"reason", {{".tag", "conflict"}}}});
            return;
        }
        Item item;
        item.bytes = std::move(bytes);
        item.client_modified = commit.contains("client_modified") ? parseIso8601Time(text(commit, "client_modified").c_str()) : 1'700'000'000;
        // An overwrite keeps the file's id and raises its revision, so a client can see that it is
        // the same file with new content.
        if (existing != items_.end()) {
            item.id = existing->second.id;
            item.rev = existing->second.rev + 1;
        }
        if (!add_item(path, std::move(item))) {
            reply = endpoint_error("path/conflict/folder", {{".tag", "path"}, {"reason", {{".tag", "conflict"}}}});
            return;
        }
        reply = json_reply(200, metadata(items_.at(key)));
    };
    if (function == "files/upload") {
        store(args, request.body);
        return true;
    }
    if (function == "files/upload_session/start") {
        const std::string id = "AAAAAAAAAsession" + std::to_string(sessions_.size() + 1);
        // The body of the start call already counts. If it has 4 bytes, the next call must give
        // offset 4.
        sessions_[id].bytes = request.body;
        reply = json_reply(200, {{"session_id", id}});
        return true;
    }
    // Returns the session only if the cursor's offset equals the bytes received so far. Otherwise
    // it writes the error reply and returns null, and the caller must stop there. The pointer
    // holds until the session is erased.
    auto session_at = [&](const nlohmann::json& cursor) -> Session* {
        auto found = sessions_.find(text(cursor, "session_id"));
        if (found == sessions_.end()) {
            reply = endpoint_error("not_found", {{".tag", "not_found"}});
            return nullptr;
        }
        const nlohmann::json& offset = cursor.contains("offset") ? cursor["offset"] : nlohmann::json();
        // An absent, negative or non-numeric offset is refused like a wrong one, and the reply
        // tells the right value.
        if (!offset.is_number_unsigned() || offset.get<uint64_t>() != found->second.bytes.size()) {
            reply = endpoint_error("incorrect_offset", {{".tag", "incorrect_offset"}, {"correct_offset", found->second.bytes.size()}});
            return nullptr;
        }
        return &found->second;
    };
    if (function == "files/upload_session/append" || function == "files/upload_session/append_v2") {
        // The older append has session_id and offset at the top level, append_v2 has them inside
        // "cursor".
        Session* session = session_at(function == "files/upload_session/append" ? args : args.value("cursor", nlohmann::json()));
        if (session == nullptr) return true;
        session->bytes += request.body;
        reply = json_reply(200, nullptr);
        return true;
    }
    if (function == "files/upload_session/finish") {
        Session* session = session_at(args.value("cursor", nlohmann::json()));
        if (session == nullptr) return true;
        // The bytes are moved out before the erase, which makes session invalid. The session is
        // gone even if store then refuses the commit, so another attempt has to start a new one.
        std::string bytes = std::move(session->bytes) + request.body;
        sessions_.erase(text(args["cursor"], "session_id"));
        store(args.value("commit", nlohmann::json()), std::move(bytes));
        return true;
    }
    if (function == "files/download") {
        std::string key;
        // A folder gets the same not_found answer as a missing path.
        if (!resolve(text(args, "path"), key) || key.empty() || items_.count(key) == 0 || items_.at(key).folder) {
            reply = endpoint_error("path/not_found", {{".tag", "path"}, {"path", {{".tag", "not_found"}}}});
            return true;
        }
        const Item& item = items_.at(key);
        reply = FakeReply::with_status(200, item.bytes);
        // The body is the file itself, so the metadata goes into a header, escaped to ASCII.
        reply.headers.emplace_back("Dropbox-API-Result", metadata(item).dump(-1, ' ', true));
        return true;
    }
    return false;
}

// Only stores the token on the client's side. The fake must be told of it separately, through
// accept_token or a token check, or it answers requests with 401.
std::unique_ptr<DropboxConnection> make_dropbox_drive(MemoryKeychain& keychain, FakeDropbox& fake,
                                                      const std::string& token,
                                                      const std::map<std::string, std::string>& extra_options,
                                                      KnownIds* known_ids) {
    // The host and user name are the same as in the options below. Extra options that change
    // either of them do not move the stored secret.
    keychain.store().add("www.dropbox.com", "user@example.com", token);
    auto drive = std::make_unique<DropboxConnection>(known_ids);
    std::map<std::string, std::string> options = {{"type", "dropbox"},
                                                  {"id", "dropbox-test"},
                                                  {"host", "www.dropbox.com"},
                                                  {"username", "user@example.com"},
                                                  {"tarnwell", "dropbox"}};
    // Applied last, so a caller can replace any of the defaults as well as add to them.
    for (const auto& [k, v] : extra_options) options[k] = v;
    drive->set_options(options);
    // The redirect and the CA file are set before finish_setup and ensure_authorization, so that
    // requests made from there on can reach the fake and accept its certificate.
    drive->set_connect_to(fake.connect_to());
    if (fake.server.is_tls()) drive->set_ca_file(TestCertificateAuthority::shared().ca_file());
    drive->finish_setup();
    drive->ensure_authorization();
    return drive;
}

} // namespace orbisk_test
