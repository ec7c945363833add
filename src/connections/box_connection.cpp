// The Box API 2.0 backend (see box_connection.h).
#include "connections/box_connection.h"
#include "connections/oauth_registrations.h"
#include "connections/form_data.h"
#include "connections/cloud_reply.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <set>

#include "connections/cache_fd.h"
#include "connections/http_upload_handle.h"
#include "core/logging.h"
#include "core/mime_types.h"
#include "core/utils.h"

using cloud_reply::now_seconds;
using cloud_reply::text_of;

namespace {

// Turns the engine's file operations into Box REST requests that address items by id, and turns
// the JSON answers back into RepoObject records. Folder listings are streamed page by page through
// a SAX handler, while other answers are parsed whole; both routes end in one record builder, so
// mode, time and deletion are worked out by the same rules. Parent ids pass through one mapping
// that puts the drive's root folder in place of the engine's names for the top. A read takes two
// requests, one for a redirect and one to its target, and the resulting transfers are kept by path
// in a map guarded by a mutex.
nlohmann::json parse_reply(const std::string& body) { return cloud_reply::parse(body); }

// The two app registrations: the engine's own, and the one the application's
// Box sign-in uses (drives the application runs).
constexpr const char* kClientId = "q3n8v1x6c4m7z2b5k9w0e3r6t8y1u4i7";
constexpr const char* kClientSecret = "Hd7Kp2Lx9Vb4Nq6Rz1Wc8Fj3Ts5Gm0Ye";
constexpr const char* kAppClientId = "f5j2p8d1s6a9g3h7l0k4z2x8c5v1b6n3";
constexpr const char* kAppClientSecret = "Xr4Tz8Qw2Ep6Ly1Uk9Mo3Ni7Bh5Vg0Cd";
constexpr const char* kRootContainer = "NSFileProviderRootContainerItemIdentifier";
// ItemsPage fills its records from these keys, so a key dropped here also drops out of the
// listing. Without content_modified_at, for instance, record_from would fall back to modified_at.
constexpr const char* kListFields = "size,modified_at,name,permissions,id,type,content_modified_at";

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole string comes back.
// "/docs/a.txt" gives "a.txt", and a path ending in a slash gives "".
std::string last_component(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The top folder is "/" itself, so it is dropped before joining: "/" and "a" give "/a", not "//a",
// while "/docs" and "a" give "/docs/a".
std::string child_path(const std::string& folder, const std::string& name) {
    return (folder == "/" ? "" : folder) + "/" + name;
}

// Box keeps files and folders under separate addresses, so the caller has to know which kind the
// id belongs to.
std::string item_url(const std::string& id, bool is_folder) {
    return std::string(BoxConnection::kApiHost) + (is_folder ? "/2.0/folders/" : "/2.0/files/") + id;
}

// Records gathered by name: a later one of a name replaces the first only
// when it was modified later; they come out in byte-wise name order.
void gather(std::map<std::string, RepoObject>& by_name, RepoObject ro) {
    auto found = by_name.find(ro.name);
    // With equal times the record that came first stays.
    if (found == by_name.end() || ro.mtime > found->second.mtime) by_name[ro.name] = std::move(ro);
}

// A byte count of a reply: a number that is not negative, else 0.
uint64_t byte_count(const nlohmann::json& value) {
    // This test must come first: is_number_integer is also true for unsigned values, and reading
    // one above INT64_MAX as int64_t would turn it negative and then into 0.
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) return static_cast<uint64_t>(std::max<int64_t>(0, value.get<int64_t>()));
    if (value.is_number_float()) {
        const double bytes = value.get<double>();
        // Converting a double that does not fit the target type is undefined, so values close to
        // 2^64 (about 1.845e19) are capped before the cast. A count written as 1e15 is parsed as a
        // float and comes out as 1000000000000000.
        if (bytes >= 1.8e19) return UINT64_MAX;
        return bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    }
    return 0;
}

// What a record is made of: the fields of one Box item.
struct ItemFields {
    std::string type;
    std::string id;
    std::string name;
    std::string item_status;
    std::string modified_at;
    std::string content_modified_at;
    int64_t size = 0;
    bool read_only = false; // "permissions"."can_upload" is false
};

// Shared by ItemsPage and ro_from_json, so a rule changed here applies to listings and single
// items alike. The path is not set here; listings and search fill it in afterwards.
RepoObject record_from(ItemFields fields) {
    RepoObject ro;
    ro.name = std::move(fields.name);
    ro.isdir = fields.type == "folder" ? 1 : 0;
    ro.size = fields.size;
    // A read-only folder keeps its execute bits (0555) because entering a directory needs them; a
    // read-only file gets 0444.
    ro.permissions = fields.read_only ? (ro.isdir ? 0555 : 0444) : 0755;
    if (fields.item_status == "trashed") ro.deleted = 1;
    ro.id = std::move(fields.id);
    // upload sends the local file's time as content_modified_at, so preferring it here gives back
    // that time and not the moment of the transfer.
    const std::string& modified = fields.content_modified_at.empty() ? fields.modified_at : fields.content_modified_at;
    // An item with neither time counts as modified now, not in 1970.
    ro.mtime = modified.empty() ? now_seconds() : parseIso8601Time(modified.c_str());
    return ro;
}

// Reads a folder-items page as it is parsed, without building the whole
// reply as a document: each element of "entries" becomes a record, and
// "next_marker" is kept. Listings of many thousands of items spend most of
// their time here.
class ItemsPage : public nlohmann::json_sax<nlohmann::json> {
public:
    // Both arguments are kept as references, so the path and the vector must outlive the page.
    // Records are appended, which lets one vector collect several pages.
    ItemsPage(const std::string& folder_path, std::vector<RepoObject>& entries)
        : folder_path_(folder_path), entries_(entries) {}
    std::string next_marker;

    // A null changes nothing, so a "next_marker" of null leaves the marker empty, and listdir
    // takes that as the last page.
    bool null() override { return true; }
    bool boolean(bool value) override {
        // Only an explicit false makes the item read-only; a missing permission leaves it
        // writable.
        if (in_permissions() && keys_.back() == "can_upload" && !value) item_.read_only = true;
        return true;
    }
    bool number_integer(number_integer_t value) override { return number(value); }
    bool number_unsigned(number_unsigned_t value) override {
        // Capped before the cast, since a value above INT64_MAX would otherwise become a negative
        // size.
        return number(static_cast<int64_t>(std::min<number_unsigned_t>(value, INT64_MAX)));
    }
    bool number_float(number_float_t value, const string_t&) override { return number(static_cast<int64_t>(value)); }
    bool string(string_t& value) override {
        // Depth 1 means directly in the reply object, so a key of the same name deeper down is not
        // taken for the page marker.
        if (stack_.size() == 1 && keys_.back() == "next_marker") {
            // The parser hands over its string by non-const reference, so the text can be moved
            // out without a copy.
            next_marker = std::move(value);
        } else if (in_item()) {
            const std::string& key = keys_.back();
            if (key == "type") item_.type = std::move(value);
            else if (key == "id") item_.id = std::move(value);
            else if (key == "name") item_.name = std::move(value);
            else if (key == "item_status") item_.item_status = std::move(value);
            else if (key == "modified_at") item_.modified_at = std::move(value);
            else if (key == "content_modified_at") item_.content_modified_at = std::move(value);
        }
        return true;
    }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        // The object goes on the stack before the test, because in_item describes the innermost
        // open container. Starting a nested object such as "permissions" makes the depth 4, so the
        // item being gathered is not reset.
        open('o');
        if (in_item()) item_ = ItemFields();
        return true;
    }
    bool key(string_t& name) override {
        // Overwrites the slot of the innermost object. The outer slots keep the keys that lead
        // here, and in_item and in_permissions read those.
        keys_.back() = std::move(name);
        return true;
    }
    bool end_object() override {
        // Tested before close() pops the stack, while the ending object still counts as open.
        // Afterwards the depth would be 2 and no item would be recorded.
        if (in_item()) {
            RepoObject ro = record_from(std::move(item_));
            // An item without an id or a name cannot be addressed or shown.
            if (!ro.id.empty() && !ro.name.empty()) {
                ro.path = child_path(folder_path_, ro.name);
                entries_.push_back(std::move(ro));
            }
        }
        return close();
    }
    bool start_array(std::size_t) override {
        open('a');
        return true;
    }
    bool end_array() override { return close(); }
    // Returning false makes sax_parse report failure. Items completed before the error have
    // already been appended to the entries.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // The reply object, its "entries" array, an item, the item's "permissions".
    bool in_item() const {
        // For {"entries":[{"id":"5"}]} the stack at "id" is o, a, o and keys_[0] is "entries". The
        // size is compared first, so the indexing stays within bounds.
        return stack_.size() == 3 && stack_[1] == 'a' && stack_[2] == 'o' && keys_[0] == "entries";
    }
    bool in_permissions() const {
        // keys_[2] is the item's own key slot, which still holds "permissions" while the object
        // below it is being read.
        return stack_.size() == 4 && stack_[1] == 'a' && keys_[0] == "entries" && keys_[2] == "permissions";
    }
    bool number(int64_t value) {
        // Only a "size" directly in the item counts; a number in a nested object sits deeper and
        // is ignored.
        if (in_item() && keys_.back() == "size") item_.size = value;
        return true;
    }
    // Arrays get a key slot too, though it stays empty. That keeps both vectors the same length,
    // so one index names the same level in each.
    void open(char kind) {
        stack_.push_back(kind);
        keys_.emplace_back();
    }
    bool close() {
        // Once both are popped, keys_.back() is again the key under which the closed container
        // stood in its parent.
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }

    const std::string& folder_path_;
    std::vector<RepoObject>& entries_;
    std::vector<char> stack_;       // 'o' object, 'a' array, outermost first
    std::vector<std::string> keys_; // the current key of each open object
    ItemFields item_;
};

} // namespace

BoxConnection::BoxConnection() {
    // Box gives the top folder of every account the id "0".
    root_id = "0";
    id_based = 1;
    auth_kind = AuthKind::oauth2;
    token_url = kTokenUrl;
    client_id = kClientId;
    client_secret = kClientSecret;
}

// An OAuth refresh token is bound to the client it was issued to, so the client id and secret are
// always replaced as a pair. The built-in pair is set first and remains when no registration is
// found.
void BoxConnection::finish_setup() {
    if (option("tarnwell") == "true") {
        client_id = kAppClientId;
        client_secret = kAppClientSecret;
        // The application's registration, when its settings name one.
        if (auto registration = oauth_registration("box")) {
            client_id = registration->client_id;
            client_secret = registration->client_secret;
        }
    }
}

// The calls that send a parent or folder id use this mapping. With a drive root of "77", the ids
// "" and "0" both become "77", while "123" passes unchanged.
std::string BoxConnection::folder_id(const std::string& parent_id) {
    // The engine names the top "0" or "" and the File Provider its root
    // container; with a "remotePath" the drive's root is another folder
    // than the account's "0".
    if (parent_id.empty() || parent_id == "0" || parent_id == kRootContainer) return root_object_id();
    return parent_id;
}

// Builds the record from an already parsed item, for search hits, change events and the answers to
// mkdir, upload and rename. The path stays unset.
RepoObject BoxConnection::ro_from_json(const nlohmann::json& item) {
    ItemFields fields;
    fields.type = text_of(item, "type");
    fields.id = text_of(item, "id");
    fields.name = text_of(item, "name");
    fields.item_status = text_of(item, "item_status");
    fields.modified_at = text_of(item, "modified_at");
    fields.content_modified_at = text_of(item, "content_modified_at");
    // The type is checked first because get<int64_t> throws on a string or null; the size then
    // stays 0.
    if (item.contains("size") && item["size"].is_number()) fields.size = item["size"].get<int64_t>();
    fields.read_only = item.contains("permissions") && item["permissions"].is_object() &&
                       item["permissions"].contains("can_upload") && item["permissions"]["can_upload"] == false;
    return record_from(std::move(fields));
}

// Pages are appended to the entries as they arrive, so after an error the vector may already hold
// the items of earlier pages. The caller has to go by the result, not by whether entries were
// added.
ConnectionResult BoxConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& entries) {
    // Marker paging: offset paging is refused beyond the 10,000th item.
    std::map<std::string, std::string> query = {
        {"fields", kListFields}, {"limit", std::to_string(kPageSize)}, {"usemarker", "true"}};
    const std::string url = std::string(kApiHost) + "/2.0/folders/" + folder_id(id) + "/items";
    std::set<std::string> markers_seen;
    for (;;) {
        const HTTPConnectionResponse response = _perform(HTTPConnectionRequest(url, query), 1, 0);
        if (!response.success) return ConnectionResult(response.status);
        // A new page object for each reply starts with an empty marker, so an old marker cannot
        // carry over into a page that has none.
        ItemsPage page(path, entries);
        if (!nlohmann::json::sax_parse(response.body, &page)) {
            KVLOG("http") << "Box listing page is not JSON; listing ended";
            return ConnectionResultError(kResultGenericError);
        }
        const std::string marker = page.next_marker;
        // An absent, null or empty marker ends the listing.
        if (marker.empty()) return ConnectionResultSuccess();
        // A marker handed out twice would page for ever.
        if (!markers_seen.insert(marker).second) {
            KVLOG("http") << "Box listing repeated a page marker; listing ended";
            return ConnectionResultError(kResultGenericError);
        }
        // The first request carries no marker; each later one repeats the same query with the
        // marker of the page before.
        query["marker"] = marker;
    }
}

// Returns "" for an item outside the drive's root or without a usable path collection, and
// searchBucket drops such hits. With root "77" and the folders "0", "77", "91" (Notes), the item
// a.txt becomes "/Notes/a.txt".
std::string BoxConnection::drive_path_of(const nlohmann::json& item) {
    const std::string root = root_object_id();
    if (!item.contains("path_collection") || !item["path_collection"].is_object() ||
        !item["path_collection"].contains("entries") || !item["path_collection"]["entries"].is_array()) {
        return "";
    }
    // The collection runs from the account's top down to the item's folder;
    // the drive's part of it starts below the drive's root.
    const nlohmann::json& folders = item["path_collection"]["entries"];
    // When the drive's root is the account's top, every folder already lies inside.
    bool inside = root == "0";
    std::string path;
    for (const nlohmann::json& folder : folders) {
        const std::string folder_id = text_of(folder, "id");
        if (!inside) {
            // The root folder itself only switches the flag and adds no name, because drive paths
            // start below it.
            inside = folder_id == root;
            continue;
        }
        // The account's top folder has a display name of its own, which must not become part of a
        // path.
        if (folder_id == "0") continue;
        path += "/" + text_of(folder, "name");
    }
    if (!inside) return "";
    return path + "/" + text_of(item, "name");
}

ConnectionResult BoxConnection::searchBucket(std::string path, std::string text, std::string& page_token,
                                             std::vector<RepoObject>& entries) {
    const HTTPConnectionResponse response =
        _perform(HTTPConnectionRequest(std::string(kApiHost) + "/2.0/search", {{"query", text}}), 1, 0);
    const nlohmann::json reply = parse_reply(response.body);
    if (!response.success || reply.contains("error")) return ConnectionResult(response.status);
    // The search covers the whole account; hits are kept below the searched
    // folder of the drive.
    const std::string folder = path == "/" ? "" : path;
    std::map<std::string, RepoObject> by_name;
    if (reply.contains("entries") && reply["entries"].is_array()) {
        for (const nlohmann::json& item : reply["entries"]) {
            if (text_of(item, "id").empty() || text_of(item, "name").empty()) continue;
            const std::string where = drive_path_of(item);
            // The slash after the folder keeps siblings apart: a search in "/Notes" accepts
            // "/Notes/a.txt" but not "/Notes2/a.txt".
            if (where.empty() || where.rfind(folder + "/", 0) != 0) continue;
            RepoObject ro = ro_from_json(item);
            ro.path = where;
            gather(by_name, std::move(ro));
        }
    }
    for (auto& [name, ro] : by_name) entries.push_back(std::move(ro));
    page_token = "done";
    return ConnectionResultSuccess();
}

// The mode is ignored. The answer describes the new folder, so the caller receives its id without
// another request.
ConnectionResult BoxConnection::mkdir(std::string name, std::string parent_id, int) {
    HTTPConnectionRequest request(std::string(kApiHost) + "/2.0/folders");
    request.method = "POST";
    request.json = {{"name", name}, {"parent", {{"id", folder_id(parent_id)}}}};
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    return ConnectionResult(ro_from_json(parse_reply(response.body)));
}

std::string BoxConnection::header_filename(const std::string& name) {
    return form_data_filename(name);
}

// Builds the text around the file's bytes: the request body is the preamble, the file, then the
// trailer. The attributes part comes before the file part, as Box requires.
BoxConnection::UploadBody BoxConnection::upload_body(const nlohmann::json& attributes, const std::string& name) {
    UploadBody body;
    // Drawn for each request: a fixed boundary could occur in the file's bytes.
    body.boundary = form_data_boundary();
    body.content_type = "multipart/form-data; boundary=\"" + body.boundary + "\"";
    std::string type = "application/octet-stream";
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        // The lookup key includes the dot, as in ".txt". A name without a dot or with an unlisted
        // extension stays application/octet-stream.
        auto found = mime_types_by_extension.find(name.substr(dot));
        if (found != mime_types_by_extension.end()) type = found->second;
    }
    const std::string delimiter = "--" + body.boundary + "\r\n";
    // Each part's headers end with an empty line, and the preamble stops right after the file
    // part's, so the first byte of the file follows directly. With the replace handler, a name
    // that is not valid UTF-8 gets replacement characters; the default handler would throw.
    body.preamble = delimiter + "Content-Disposition: form-data; name=\"attributes\"\r\n\r\n" +
                    attributes.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\r\n" + delimiter +
                    "Content-Disposition: form-data; name=\"file\"; filename=\"" + header_filename(name) +
                    "\"\r\nContent-Type: " + type + "\r\n\r\n";
    // The leading line break belongs to the delimiter, not to the file, and the two closing dashes
    // mark the end of the body.
    body.trailer = "\r\n--" + body.boundary + "--\r\n";
    return body;
}

ConnectionResult BoxConnection::upload(std::string path, std::string id, std::string parent_id,
                                       const std::shared_ptr<CacheFD> file, bool* cancel) {
    const std::string name = last_component(path);
    // A real id means new content for an existing file, sent to /files/<id>/content. An empty or
    // temporary id creates a file through /files/content.
    const bool version = !id.empty() && !isTempID(id);
    nlohmann::json attributes = {{"name", name}};
    // An unknown time (0) is not sent as 1970: the service then keeps the upload's time.
    const int64_t mtime = file->mtime();
    if (mtime > 0) {
        const std::string when = iso8601_time_t_no_milliseconds(static_cast<long>(mtime));
        attributes["content_modified_at"] = when;
        // The creation time and the parent are sent only for a new file; a new version leaves both
        // as they are on the service.
        if (!version) attributes["content_created_at"] = when;
    }
    if (!version) attributes["parent"] = {{"id", folder_id(parent_id)}};
    const UploadBody body = upload_body(attributes, name);

    // The request holds only a pointer to this handle, so the handle must stay alive until
    // _perform returns.
    HTTPUploadHandle handle(path, cancel);
    handle.connection = this;
    handle.cache_fd = file;
    handle.byte_limit = file->size();
    handle.preamble = body.preamble;
    handle.trailer = body.trailer;
    // Reading starts at the first byte, wherever an earlier upload of the same CacheFD stopped.
    file->set_upload_position(0);
    HTTPConnectionRequest request(std::string(kUploadHost) + "/api/2.0/files" + (version ? "/" + id : "") + "/content");
    request.method = "POST";
    request.headers["if-match"] = "*";
    request.content_type = body.content_type;
    request.upload = &handle;
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    // Cleared before the result is examined, so the success, failure and cancel paths all leave
    // the file marked as not uploading.
    file->set_uploading(0);
    if (!response.success) {
        // The flag is looked at only after a failed request: an upload that finished before the
        // cancel took effect still counts as done.
        if (cancel != nullptr && *cancel) return ConnectionResultError(kResultCancelled);
        KVLOG("http") << "Box upload failed with status " << response.status;
        return ConnectionResult(response.status);
    }
    const nlohmann::json reply = parse_reply(response.body);
    // A success status without an entry gives no id to hand back, so it is reported as an error.
    if (!reply.contains("entries") || !reply["entries"].is_array() || reply["entries"].empty()) {
        return ConnectionResultError(kResultGenericError);
    }
    return ConnectionResult(ro_from_json(reply["entries"][0]));
}

// Name and parent go out in one request, so a move and a rename happen together and the item keeps
// its id. The old path and old parent are not needed.
ConnectionResult BoxConnection::rename(std::string, std::string id, std::string, std::string new_path,
                                       std::string new_parent_id, bool is_folder) {
    HTTPConnectionRequest request(item_url(id, is_folder));
    request.method = "PUT";
    request.json = {{"name", last_component(new_path)}, {"parent", {{"id", folder_id(new_parent_id)}}}};
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    return ConnectionResult(ro_from_json(parse_reply(response.body)));
}

ConnectionResult BoxConnection::unlink(std::string, std::string id, bool is_folder) {
    HTTPConnectionRequest request(item_url(id, is_folder));
    request.method = "DELETE";
    request.headers["if-match"] = "*";
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    return ConnectionResultSuccess();
}

// Returns free bytes first, then the total: 10 GB of space with 3 GB used gives 7 GB and 10 GB. A
// failed request or a missing total gives two zeros.
std::pair<uint64_t, uint64_t> BoxConnection::usage() {
    const HTTPConnectionResponse response =
        _perform(HTTPConnectionRequest(std::string(kApiHost) + "/2.0/users/me"), 1, 0);
    if (!response.success) return {0, 0};
    const nlohmann::json reply = parse_reply(response.body);
    if (!reply.contains("space_amount") || !reply["space_amount"].is_number()) return {0, 0};
    const uint64_t total = byte_count(reply["space_amount"]);
    // A missing "space_used" counts as 0, which reports the whole space as free.
    const uint64_t used = reply.contains("space_used") ? byte_count(reply["space_used"]) : 0;
    // Over quota there is nothing left (the difference would wrap around).
    if (used > total) return {0, total};
    return {total - used, total};
}

// Asks for the file's content but wants only the redirect, so this relies on _perform handing the
// 3xx answer back instead of following it. Any status outside 301 to 307 gives "".
std::string BoxConnection::get_content_url(const std::string& id) {
    const HTTPConnectionResponse response =
        _perform(HTTPConnectionRequest(std::string(kApiHost) + "/2.0/files/" + id + "/content"), 1, 0);
    if (response.status < 301 || response.status > 307) return "";
    auto found = response.headers.find("Location");
    return found == response.headers.end() ? "" : found->second;
}

std::shared_ptr<HTTPDownloadHandle> BoxConnection::open(std::string path, std::string id, long long offset) {
    {
        // The lock covers only the map lookup and, further down, the store. It is released during
        // both requests, so a slow transfer does not hold up opens of other paths.
        std::lock_guard<std::mutex> lock(download_handles_mutex);
        auto it = download_handles.find(path);
        if (it != download_handles.end()) return it->second;
    }
    HTTPConnectionRequest request(get_content_url(id));
    // The redirect names a download host of its own: the address itself
    // grants the read, and the account's token is not sent there.
    request.headers["Authorization"] = "";
    // The handle takes request.curl, so it has to be created before the request is moved into
    // _perform.
    auto handle = std::make_shared<HTTPDownloadHandle>(offset, request.curl);
    handle->error = 0;
    request.download = handle;
    _perform(std::move(request), 1, 0);
    std::lock_guard<std::mutex> lock(download_handles_mutex);
    download_handles[path] = handle;
    return handle;
}

ConnectionResult BoxConnection::list_changes(std::vector<RepoObject>& entries, std::string* page_token) {
    // Not reached by the engine (is_list_changes_supported is false): it
    // reads one page of the change stream without placing the entries.
    if (page_token == nullptr) return ConnectionResultError(kResultGenericError);
    // "now" is Box's word for the current end of the event stream; the position in the reply
    // replaces it below.
    if (*page_token == "latest") *page_token = "now";
    HTTPConnectionRequest request(std::string(kApiHost) + "/2.0/events",
                                  {{"stream_type", "changes"}, {"limit", "500"}, {"stream_position", *page_token}});
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    const nlohmann::json reply = parse_reply(response.body);
    static const std::set<std::string> kinds = {"ITEM_CREATE", "ITEM_UPLOAD", "ITEM_MOVE", "ITEM_COPY",
                                                "ITEM_TRASH", "ITEM_RENAME", "ITEM_UNDELETE_VIA_TRASH"};
    if (reply.contains("entries") && reply["entries"].is_array()) {
        for (const nlohmann::json& event : reply["entries"]) {
            if (!kinds.count(text_of(event, "event_type")) || event.contains("drive")) continue;
            // An event whose source is missing or not an object still adds an entry, an empty
            // record, so callers cannot count on an id being set.
            entries.push_back(event.contains("source") && event["source"].is_object() ? ro_from_json(event["source"])
                                                                                       : RepoObject());
        }
    }
    if (reply.contains("next_stream_position")) {
        // The position may arrive as a string or a number. A string is taken without its quotes,
        // and dump() turns a number such as 1348 into "1348".
        const nlohmann::json& next = reply["next_stream_position"];
        *page_token = next.is_string() ? next.get<std::string>() : next.dump();
    }
    return ConnectionResultSuccess();
}
