// The hosted storage service backend (see quorvane_connection.h).
#include "connections/quorvane_connection.h"
#include "connections/form_data.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <string_view>

#include "connections/cache_fd.h"
#include "connections/cloud_reply.h"
#include "connections/http_upload_handle.h"
#include "core/logging.h"
#include "core/mime_types.h"
#include "core/utils.h"

using cloud_reply::now_seconds;
using cloud_reply::text_of;

namespace {

// The application's registration with the service.
constexpr const char* kClientId = "5b0e9c3f7a2d41e8b6c9f0a1d3e5b7c92f4a6d8e0b1c3e5f7a9b2d4f6e8a0c1e";
constexpr const char* kClientSecret = "e7c3ac0c4faf1d7feaf09ab6a21031c27f5250e6d0627d8a8628ed3d3749c773";
constexpr const char* kRootContainer = "NSFileProviderRootContainerItemIdentifier";
// Content type of the file part in an upload when the name has no dot or its extension is not in
// mime_types_by_extension.
constexpr const char* kFormFile = "application/octet-stream";

// Compares the whole text, so only the bare names mean the top: "0" is the root, while "/0" is an
// ordinary item called "0". An empty path also counts as the top, which lets callers read path[0]
// once this has returned false.
bool is_top(const std::string& path) { return path.empty() || path == "/" || path == "0" || path == kRootContainer; }

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole text is returned:
// "a.txt" stays "a.txt" and "/docs/a.txt" gives "a.txt".
std::string last_component(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether a drive path names something outside the drive's root, or nothing:
// a "." or ".." component, or a NUL.
bool leaves_root(const std::string& path) {
    // Checked on the whole text first, because the loop below compares only complete components
    // and would pass a NUL in the middle of a name.
    if (path.find('\0') != std::string::npos) return true;
    size_t start = 0;
    // Walks the components between slashes. "/a/../b" yields "", "a" and then "..", which is
    // refused, while "a..b" is one component and passes. The last component ends at size(), so
    // start becomes size() + 1 and the loop stops.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view part(path.data() + start, end - start);
        if (part == "." || part == "..") return true;
        start = end + 1;
    }
    return false;
}

// Returns a pointer into the reply, not a copy, so the caller must keep the parsed reply in a
// named variable for as long as it uses the list. The contains() test has to come before the
// subscript: operator[] on a const json object is undefined for a missing key.
const nlohmann::json* contents_of(const nlohmann::json& reply) {
    if (!reply.is_object() || !reply.contains("contents") || !reply["contents"].is_array()) return nullptr;
    return &reply["contents"];
}

} // namespace

// Sets what does not depend on the drive's options; token_url has to wait for finish_setup because
// it is built from the "host" option. The root id "0" is one of the names is_top accepts, so
// service_path maps it to the root path.
QuorvaneConnection::QuorvaneConnection() {
    auth_kind = AuthKind::oauth2;
    client_id = kClientId;
    client_secret = kClientSecret;
    root_id = "0";
    id_based = 0;
}

// Normalises the two options that every request address is built from. Afterwards server_ has no
// trailing slash and mountpoint is either empty or starts with "/" and does not end with one.
// files_url and service_path join texts on that assumption.
void QuorvaneConnection::finish_setup() {
    server_ = option("host");
    // A server named without a scheme is reached over TLS, never in the clear.
    if (!server_.empty() && server_.find("://") == std::string::npos) server_ = "https://" + server_;
    while (!server_.empty() && server_.back() == '/') server_.pop_back();
    // An empty host leaves token_url empty too. The operations that send requests test
    // server_.empty() and fail before sending anything.
    token_url = server_.empty() ? std::string() : server_ + "/oauth/token";
    const std::string remote = option("remotePath");
    // "team/" becomes "/team/" here and "/team" after the loop below. Without the option,
    // mountpoint keeps the value it had.
    if (has_option("remotePath")) mountpoint = remote.empty() || remote[0] == '/' ? remote : "/" + remote;
    while (mountpoint.size() > 1 && mountpoint.back() == '/') mountpoint.pop_back();
    // The loop above stops at a single character, so a root of "/" or "///" arrives here as "/".
    // It is cleared because service_path adds the separating slash itself.
    if (mountpoint == "/") mountpoint.clear();
}

// With the root "/team", both "docs/a" and "/docs/a" give "/team/docs/a", and the top gives
// "/team". This does not look for ".." components, so callers run leaves_root on the drive path
// first.
std::string QuorvaneConnection::service_path(const std::string& path) const {
    if (is_top(path)) return mountpoint;
    return ReplaceString(mountpoint + (path[0] == '/' ? path : "/" + path), "//", "/");
}

// Expects a path that service_path has already put below the root; nothing is added here. Listing
// and moving use the empty prefix, while storing, reading and deleting use "/quorvane". The path
// is escaped here, so callers pass it unescaped.
std::string QuorvaneConnection::files_url(const std::string& prefix, const std::string& path) const {
    return server_ + "/api/v2/files" + prefix + URLEscapeString(nullptr, path);
}

std::string QuorvaneConnection::form_file_name(const std::string& name) {
    return form_data_filename(name);
}

std::string QuorvaneConnection::random_boundary() { return form_data_boundary(); }

namespace {

// One member of a file object into its record; a member of another type than
// expected keeps the record's default.
void take_member(RepoObject& ro, bool& has_mtime, const std::string& key, const nlohmann::json& value) {
    // Shared by ro_from_json and ListingReader, so a record comes out the same whether it was read
    // from a parsed tree or from the parser's events. Unknown keys fall through without effect.
    if (key == "name") {
        if (value.is_string()) ro.name = value.get<std::string>();
    } else if (key == "folder") {
        // blank_record starts as a folder, so it is an explicit false here that turns the record
        // into a file.
        if (value.is_boolean()) ro.isdir = value.get<bool>() ? 1 : 0;
    } else if (key == "id" || key == "parent_id") {
        // Ids come as numbers or as texts; each is kept in the form it came in.
        std::string& id = key == "id" ? ro.id : ro.parent_id;
        // The sign is tested before the unsigned read: 42 becomes "42", while -1 would wrap to a
        // huge number and is left out, as are fractions.
        if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0)) {
            id = std::to_string(value.get<uint64_t>());
        } else if (value.is_string()) {
            id = value.get<std::string>();
        }
    } else if (key == "size") {
        if (value.is_number_integer()) ro.size = value.get<int64_t>();
    } else if (key == "symlink") {
        if (value.is_boolean()) ro.symlink = value.get<bool>() ? 1 : 0;
    } else if (key == "deleted") {
        if (value.is_boolean()) ro.deleted = value.get<bool>() ? 1 : 0;
    } else if (key == "path") {
        if (value.is_string()) ro.path = value.get<std::string>();
    } else if (key == "etag") {
        if (value.is_string()) ro.etag = value.get<std::string>();
    } else if (key == "operation") {
        if (value.is_string()) ro.operation = value.get<std::string>();
    } else if (key == "mtime") {
        if (value.is_number_integer()) {
            // Noted separately because an mtime of 0 sent by the service is a real value, which
            // finish_record must not replace with the current time.
            has_mtime = true;
            // The value is clamped before narrowing so that it cannot wrap: 5000000000 becomes
            // 2147483647 and -5 becomes 0.
            ro.mtime = static_cast<int32_t>(
                std::clamp<int64_t>(value.get<int64_t>(), 0, std::numeric_limits<int32_t>::max()));
        }
    }
}

// take_member reads no permissions, so the mode set here stands unless listdir lowers it for a
// locked document.
RepoObject blank_record() {
    RepoObject ro;
    ro.isdir = 1; // an item that does not say is a folder
    ro.permissions = 0755;
    return ro;
}

// Runs after the last member because the default depends on isdir, and "folder" may come anywhere
// in the object. A folder without a time gets the current one, a file gets 0.
void finish_record(RepoObject& ro, bool has_mtime) {
    if (!has_mtime) ro.mtime = ro.isdir ? now_seconds() : 0;
}

// Reads the records of a listing reply's "contents" as the text is parsed,
// without the reply's whole tree in memory (listings hold thousands of
// items). Members nested deeper than a file object's own are passed over.
class ListingReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit ListingReader(std::function<void(RepoObject&&)> take) : take_(std::move(take)) {}
    bool saw_contents() const { return saw_contents_; }

    // A null reaches take_member like any other scalar and fits none of its type tests, so the
    // field keeps its default and a null mtime counts as missing.
    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
    bool string(string_t& value) override { return scalar(std::move(value)); }
    bool binary(binary_t&) override { return true; }
    bool key(string_t& value) override {
        key_ = std::move(value);
        return true;
    }
    bool start_object(std::size_t) override {
        // Tested before depth_ is raised, and end_object tests after lowering it, so both see the
        // same depth for one element. For {"contents":[{"name":"a"}]} the depth is 1 in the top
        // object, 2 in the array and 3 inside the item, where "name" is taken.
        if (contents_open_ && depth_ == kContentsDepth) {
            item_ = blank_record();
            has_mtime_ = false;
            in_item_ = true;
        }
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        if (in_item_ && depth_ == kContentsDepth) {
            in_item_ = false;
            finish_record(item_, has_mtime_);
            // The record is moved out, so item_ holds nothing usable until the next start_object
            // at this depth replaces it with a blank one.
            take_(std::move(item_));
        }
        return true;
    }
    bool start_array(std::size_t) override {
        // The depth test keeps an array called "contents" inside some item from being taken for
        // the listing. saw_contents_ stays set after the array closes, which lets an empty list be
        // told from a reply without one.
        if (depth_ == 1 && key_ == "contents") {
            contents_open_ = true;
            saw_contents_ = true;
        }
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        if (depth_ == 1) contents_open_ = false;
        return true;
    }
    // Returning false makes sax_parse return false instead of throwing; listdir treats that as a
    // failed listing.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    static constexpr int kContentsDepth = 2; // the top object, then the array
    bool scalar(nlohmann::json value) {
        // Objects and arrays nested in an item sit at depth 4 or more, so a "name" in there cannot
        // overwrite the item's own.
        if (in_item_ && depth_ == kContentsDepth + 1) take_member(item_, has_mtime_, key_, value);
        return true;
    }

    std::function<void(RepoObject&&)> take_;
    int depth_ = 0;
    bool contents_open_ = false;
    bool saw_contents_ = false;
    bool in_item_ = false; // between the braces of one element of "contents"
    std::string key_;
    RepoObject item_;
    bool has_mtime_ = false;
};

} // namespace

RepoObject QuorvaneConnection::ro_from_json(const nlohmann::json& file) {
    RepoObject ro = blank_record();
    bool has_mtime = false;
    if (file.is_object()) {
        for (auto it = file.begin(); it != file.end(); ++it) take_member(ro, has_mtime, it.key(), it.value());
    }
    finish_record(ro, has_mtime);
    return ro;
}

// Appends to entries and leaves the rows already there alone. Records arrive through the lambda
// while the reply is being parsed, so some may be added before an error in the text is found.
ConnectionResult QuorvaneConnection::listdir(std::string path, std::string, std::vector<RepoObject>& entries) {
    if (server_.empty() || leaves_root(path)) return ConnectionResultError();
    HTTPConnectionRequest request(files_url("", service_path(path)), {{"verb", "ls"}});
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    std::string folder = is_top(path) ? std::string() : path;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    const size_t first = entries.size();
    ListingReader reader([&](RepoObject&& ro) {
        if (ro.name.empty()) return;
        // The service names the item by its account path; the engine keeps drive paths.
        ro.path = folder + "/" + ro.name;
        if (ro.name.rfind("~$", 0) == 0) {
            // An open document's lock file: the document listed so far is read-only.
            ro.permissions = 0555;
            for (size_t i = first; i < entries.size(); ++i) {
                // Compares the listed name with the lock file's name from its third character on:
                // "~$plan.docx" matches "plan.docx". The search starts at first, so rows the
                // caller passed in are not touched.
                if (entries[i].name.compare(0, std::string::npos, ro.name, 2) == 0) entries[i].permissions = 0555;
            }
        }
        entries.push_back(std::move(ro));
    });
    // A reply that is no JSON, or without its list, is no empty folder: the
    // rows already known stay.
    if (!nlohmann::json::sax_parse(response.body, &reader) || !reader.saw_contents()) {
        // Takes back the records added before the parse failed, so the caller does not get half a
        // folder with an error.
        entries.resize(first);
        return ConnectionResultError();
    }
    return ConnectionResultSuccess();
}

ConnectionResult QuorvaneConnection::searchBucket(std::string, std::string, std::string& page_token,
                                                  std::vector<RepoObject>&) {
    page_token = "done";
    return ConnectionResultSuccess();
}

// Creates one folder through the batch call. The name must be a single component, since a slash in
// it would place the folder somewhere other than directly in the parent.
ConnectionResult QuorvaneConnection::mkdir(std::string name, std::string parent_path, int mtime) {
    if (server_.empty() || leaves_root(parent_path) || name.empty() || name.find('/') != std::string::npos ||
        leaves_root(name)) {
        return ConnectionResultError();
    }
    // The parent is a folder's path (below the root path) or one of the
    // service's own folder ids, which names the folder wherever it is.
    const bool by_path = is_top(parent_path) || parent_path[0] == '/';
    const std::string parent = by_path ? service_path(parent_path) : parent_path;
    HTTPConnectionRequest request(server_ + "/api/v2/mkdir_batch");
    request.method = "POST";
    // array() makes the outer list explicit, so the body is a list holding one object. The time is
    // sent as text.
    request.json = nlohmann::json::array(
        {{{"modified_at", std::to_string(mtime)}, {"parent_id", parent}, {"name", name}}});
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    // The reply names the folder made; without it the record is built from the request.
    RepoObject made;
    const nlohmann::json reply = cloud_reply::parse(response.body);
    const nlohmann::json* contents = contents_of(reply);
    // front() is undefined on an empty array, hence the test. An empty list leaves made without a
    // name and leads to the record built below.
    if (contents != nullptr && !contents->empty()) made = ro_from_json(contents->front());
    if (made.name.empty()) {
        made = RepoObject();
        made.name = name;
        made.isdir = 1;
        made.permissions = 0755;
        made.mtime = mtime;
    }
    // The path is built from the request, as the one in the reply would include the root path. For
    // a parent given by id the drive path is not known here, so it is left empty.
    if (by_path) made.path = (is_top(parent_path) ? std::string() : parent_path) + "/" + name;
    else made.path.clear();
    return ConnectionResult(made);
}

// Streams the cached file as one multipart form: preamble, file bytes, then a trailer holding the
// attributes part and the closing boundary. The handle lives on the stack and the request keeps a
// pointer to it, so it has to outlive the call to _perform.
ConnectionResult QuorvaneConnection::upload(std::string path, std::string, std::string,
                                            const std::shared_ptr<CacheFD> file, bool* cancel) {
    if (server_.empty() || !file || is_top(path) || leaves_root(path)) return ConnectionResultError();
    const std::string target = service_path(path);
    const std::string name = last_component(target);

    nlohmann::json attributes = {{"created_at", std::to_string(file->mtime())},
                                 {"modified_at", std::to_string(file->mtime())}};
    if (file->is_link()) attributes["symlink"] = "true";
    std::string part_type = kFormFile;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        // The key includes the dot: "a.tar.gz" is looked up as ".gz".
        auto found = mime_types_by_extension.find(name.substr(dot));
        if (found != mime_types_by_extension.end()) part_type = found->second;
    }
    // A boundary drawn for this request: a fixed one could occur in the
    // file's bytes and end the part there.
    const std::string boundary = random_boundary();
    HTTPUploadHandle handle(path, cancel);
    handle.connection = this;
    handle.cache_fd = file;
    handle.preamble = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                      form_file_name(name) + "\"\r\nContent-Type: " + part_type + "\r\n\r\n";
    handle.trailer = "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"attributes\"\r\n\r\n" +
                     attributes.dump() + "\r\n--" + boundary + "--\r\n";
    // Sends the file from its first byte, wherever an earlier upload left the position.
    file->set_upload_position(0);

    HTTPConnectionRequest request(files_url("/quorvane", target));
    request.method = "POST";
    request.content_type = "multipart/form-data; boundary=\"" + boundary + "\"";
    request.upload = &handle; // no length: the body goes out chunked
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    // Cleared before the result is examined, so a failed or cancelled upload resets the mark as
    // well.
    file->set_uploading(0);
    if (!response.success) {
        // The cancel flag is consulted only after a failure: if the service had already accepted
        // the file when the flag was set, the upload still counts as stored.
        if (cancel != nullptr && *cancel) return ConnectionResultError(kResultCancelled);
        return ConnectionResult(response.status);
    }
    RepoObject stored = ro_from_json(cloud_reply::parse(response.body));
    if (stored.name.empty()) {
        // ro_from_json defaults to a folder, so the fallback starts from a plain RepoObject, whose
        // isdir is 0, and takes size and time from the cached file.
        stored = RepoObject();
        stored.name = last_component(path);
        stored.size = static_cast<int64_t>(file->size());
        stored.mtime = static_cast<int64_t>(file->mtime());
        stored.permissions = 0755;
    }
    stored.path = path;
    return ConnectionResult(stored);
}

ConnectionResult QuorvaneConnection::rename(std::string old_path, std::string, std::string, std::string new_path,
                                            std::string, bool) {
    // The drive's root is never moved.
    if (server_.empty() || is_top(old_path) || is_top(new_path) || leaves_root(old_path) || leaves_root(new_path)) {
        return ConnectionResultError();
    }
    // The address names the destination and the source travels in "srcpath". Both go through
    // service_path, so both carry the root path.
    HTTPConnectionRequest request(files_url("", service_path(new_path)),
                                  {{"op", "move"}, {"srcpath", service_path(old_path)}});
    request.method = "PUT";
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    RepoObject moved = ro_from_json(cloud_reply::parse(response.body));
    if (moved.name.empty()) {
        moved = RepoObject();
        moved.name = last_component(new_path);
        moved.permissions = 0755;
    }
    // The drive path replaces whatever path the reply gave, since the service counts from the
    // account's top.
    moved.path = new_path;
    return ConnectionResult(moved);
}

ConnectionResult QuorvaneConnection::unlink(std::string path, std::string, bool) {
    // Deleting the drive's root would take everything below it.
    if (server_.empty() || is_top(path) || leaves_root(path)) return ConnectionResultError();
    HTTPConnectionRequest request(files_url("/quorvane", service_path(path)));
    request.method = "DELETE";
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    return ConnectionResultSuccess();
}

// Returns the handle registered for the path or starts a new download. download_handles_mutex
// guards the map only and is not held during _perform. The caller gets a handle even on failure
// and has to look at its error and status.
std::shared_ptr<HTTPDownloadHandle> QuorvaneConnection::open(std::string path, std::string, long long offset) {
    {
        std::lock_guard<std::mutex> lock(download_handles_mutex);
        auto it = download_handles.find(path);
        if (it != download_handles.end()) return it->second;
    }
    HTTPConnectionRequest request(files_url("/quorvane", service_path(path)), {{"alt", "media"}});
    // The handle needs the request's curl, so the request is built even when the check below ends
    // the call without sending it. That failed handle is not put into the map.
    auto handle = std::make_shared<HTTPDownloadHandle>(offset, request.curl);
    if (server_.empty() || leaves_root(path)) {
        handle->error = 2; // nothing to read: a failed stream, no request
        handle->status = 600;
        handle->done = 1;
        return handle;
    }
    handle->error = 0;
    request.download = handle;
    _perform(std::move(request), 1, 0);
    std::lock_guard<std::mutex> lock(download_handles_mutex);
    download_handles[path] = handle;
    return handle;
}

// Reads one page of the activity feed. An empty page_token means a first run, sent as cursor "0".
// On failure both page_token and entries are left unchanged, so the same page can be asked for
// again.
ConnectionResult QuorvaneConnection::listdirfull(std::vector<RepoObject>& entries, std::string& page_token) {
    if (server_.empty()) return ConnectionResultError();
    const bool first = page_token.empty();
    HTTPConnectionRequest request(server_ + "/api/v2/activity", {{"activityCursor", first ? "0" : page_token}});
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResult(response.status);
    const nlohmann::json reply = cloud_reply::parse(response.body);
    const nlohmann::json* contents = contents_of(reply);
    if (contents == nullptr) return ConnectionResultError();
    std::vector<RepoObject> changes;
    for (const nlohmann::json& event : *contents) {
        if (!event.is_object() || !event.contains("File")) continue;
        RepoObject ro = ro_from_json(event["File"]);
        // A "File" that is not an object also ends here, because ro_from_json then returns a
        // record without a name.
        if (ro.name.empty() || ro.name.find(':') != std::string::npos) continue;
        // Only items below the drive's root, named by their drive paths.
        if (!mountpoint.empty()) {
            // The slash after the root matters: with "/team", "/team/a" is kept and becomes "/a",
            // while "/teamwork/a" and "/team" itself are dropped.
            if (ro.path.rfind(mountpoint + "/", 0) != 0) continue;
            ro.path = ro.path.substr(mountpoint.size());
        }
        // On a first run the records are a starting state rather than changes, so they carry no
        // operation.
        ro.operation = first ? std::string() : text_of(event, "Operation");
        changes.push_back(std::move(ro));
    }
    // The feed gives the newest first; the changes are handed on newest last.
    std::reverse(changes.begin(), changes.end());
    for (RepoObject& ro : changes) entries.push_back(std::move(ro));
    page_token = text_of(reply, "activityCursor");
    // A cursor sent as a number is turned into text here, 1234 into "1234". If neither form is
    // present the token stays empty, and a next call with it counts as a first run.
    if (page_token.empty() && reply.is_object() && reply.contains("activityCursor") &&
        reply["activityCursor"].is_number_integer()) {
        page_token = std::to_string(reply["activityCursor"].get<int64_t>());
    }
    return ConnectionResultSuccess();
}
