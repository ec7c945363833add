// The cloud drive API v1 fake (see fake_clouddrive.h).
#include "fakes/fake_clouddrive.h"

#include <algorithm>

#include "core/utils.h"
#include "platform/clock/clock.h"

namespace orbisk_test {

namespace {

// Requests for all of these host names arrive at one server, so the Host header decides which API
// a request belongs to. The two prefixes are stripped before a path is passed on, and the URLs
// given out by the endpoint call end in them.
constexpr const char* kApiHost = "drive.amazonaws.com";
constexpr const char* kTokenHost = "api.amazon.com";
constexpr const char* kTokenPath = "/auth/o2/token";
constexpr const char* kMetadataPrefix = "/drive/v1/";
constexpr const char* kContentPrefix = "/cdproxy/";

FakeReply json_reply(int status, const nlohmann::json& body) {
    FakeReply reply = FakeReply::with_status(status, body.dump());
    reply.content_type = "application/json";
    return reply;
}

// An error as the service writes it.
FakeReply service_error(int status, const std::string& code, const std::string& message) {
    return json_reply(status, {{"logref", "5f0e3b8c-0d4e-11e6-a148-3e1d05defe78"}, {"message", message}, {"code", code}});
}

// The start position 0 lets rfind match only at the very beginning, so the rest of a long text is
// not searched.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The query is split before anything is decoded, so an encoded "&" or "=" inside a value cannot
// break a pair apart. Only the first "=" separates: "a=b=c" gives "a" the value "b=c". A key
// without "=" gets an empty value, and the last of several equal keys wins.
std::map<std::string, std::string> parse_query(const std::string& query) {
    std::map<std::string, std::string> out;
    for (const std::string& pair : Connection::split(query, '&')) {
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        out[unquote_uri(pair.substr(0, eq))] = eq == std::string::npos ? "" : unquote_uri(pair.substr(eq + 1));
    }
    return out;
}

// Drops the port, so "api.amazon.com:8443" compares equal to "api.amazon.com". Without a colon,
// find gives npos and substr keeps the whole text.
std::string host_of(const RecordedRequest& request) {
    const std::string host = request.header("Host");
    return host.substr(0, host.find(':'));
}

} // namespace

// Built on the first call and kept until the program ends, so the server and the OAuth service of
// each FakeCloudDrive share one authority that covers all four host names.
const TestCertificateAuthority& clouddrive_authority() {
    static const TestCertificateAuthority authority(
        {kApiHost, FakeCloudDrive::kMetadataHost, FakeCloudDrive::kContentHost, kTokenHost});
    return authority;
}

// The root goes into nodes_ but not into order_. Listings and path walks go through order_, so the
// root is never found as somebody's child, while a lookup by id still finds it.
FakeCloudDrive::FakeCloudDrive() : server(clouddrive_authority()), oauth(clouddrive_authority()) {
    Node root;
    root.id = kRoot;
    root.folder = true;
    nodes_[root.id] = root;
    // The expected client id and secret are read from a default CloudDriveConnection, so the fake
    // follows the connection class when its credentials change.
    CloudDriveConnection probe;
    config_.client_id = probe.client_id;
    config_.client_secret = probe.client_secret;
    config_.refresh_token = refresh_token_;
    config_.token_path = kTokenPath;
    oauth.configure(config_);
    server.set_handler([this](const RecordedRequest& request, FakeReply& reply) {
        // Token requests go straight to the OAuth service without taking mutex_. The host must
        // match too: the token path on another host falls through to handle, which declines it.
        if (request.path == kTokenPath && host_of(request) == kTokenHost) return oauth.answer(request, reply);
        return handle(request, reply);
    });
}

// Maps every host name the client uses to the one server, including the two it learns from the
// endpoint reply.
std::vector<std::string> FakeCloudDrive::connect_to() const {
    return {server.connect_to(kApiHost), server.connect_to(kMetadataHost), server.connect_to(kContentHost),
            server.connect_to(kTokenHost)};
}

// The host and username here are also the key under which make_clouddrive_drive stores the refresh
// token, unless its extra options replace them.
std::map<std::string, std::string> FakeCloudDrive::options() const {
    return {{"type", "clouddrive"}, {"id", "clouddrive-test"}, {"host", "www.amazon.com"}, {"username", "user@example.com"}, {"tarnwell", "true"}};
}

// The listing code raises a value below 1 to 1.
void FakeCloudDrive::set_page_size(int nodes) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_size_ = nodes;
}

// A negative available means the quota reply works it out as the total less the stored bytes: with
// a total of 1000 and 300 bytes stored it reports 700. Zero is reported as zero.
void FakeCloudDrive::set_quota(int64_t total, int64_t available) {
    std::lock_guard<std::mutex> lock(mutex_);
    total_ = total;
    available_ = available;
}

// Counts only requests that carry a valid token. After rate_limit(2, 5) the next two of those get
// 429 with "Retry-After: 5" and the third is answered normally. Token requests do not use up the
// count.
void FakeCloudDrive::rate_limit(int count, int retry_after_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_limited_ = count;
    retry_after_ = retry_after_seconds;
}

// config_ is kept as a member so that this one setting can change while the credentials, refresh
// token and path are handed over again as they were.
void FakeCloudDrive::fail_token_grants(int count) {
    config_.garbage_replies = count;
    oauth.configure(config_);
}

// The caller must hold mutex_, because the counter is shared. With next_ at 7 the id is
// "nd7Qx4TzW". The counter only moves forward, so the id of a removed node is not given out again.
std::string FakeCloudDrive::new_id() { return "nd" + std::to_string(next_++) + "Qx4TzW"; }

// Writes the node directly, without the parent and name checks of the HTTP calls, so a test can
// set up two files of the same name in one folder. An empty parent means the root.
std::string FakeCloudDrive::add_file(const std::string& parent, const std::string& name, std::string bytes,
                                     int64_t modified) {
    std::lock_guard<std::mutex> lock(mutex_);
    Node node;
    node.id = new_id();
    node.name = name;
    node.parents = {parent.empty() ? kRoot : parent};
    node.bytes = std::move(bytes);
    node.content_type = "application/octet-stream";
    node.modified = modified;
    nodes_[node.id] = node;
    // The position in order_ is the position in folder listings, so nodes are listed in the order
    // they were added.
    order_.push_back(node.id);
    return node.id;
}

// Works as add_file does, but leaves the modification time at the default of Node.
std::string FakeCloudDrive::add_folder(const std::string& parent, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    Node node;
    node.id = new_id();
    node.name = name;
    node.folder = true;
    node.parents = {parent.empty() ? kRoot : parent};
    nodes_[node.id] = node;
    order_.push_back(node.id);
    return node.id;
}

// Walks down from the root one name at a time. Empty parts are skipped, so "/a//b" equals "a/b"
// and an empty path gives the root's id. A trashed node on the way ends the walk with "".
std::string FakeCloudDrive::id_of(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string current = kRoot;
    for (const std::string& part : Connection::split(path, '/')) {
        if (part.empty()) continue;
        std::string next;
        for (const std::string& id : order_) {
            const Node& n = nodes_.at(id);
            // The loop does not stop at a match, so among live nodes of the same name in one
            // folder the one added last is returned.
            if (!n.trashed && n.name == part && !n.parents.empty() && n.parents[0] == current) next = id;
        }
        if (next.empty()) return "";
        current = next;
    }
    return current;
}

// A trashed file still returns its bytes; only an unknown id or a folder gives nullopt.
std::optional<std::string> FakeCloudDrive::content(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = nodes_.find(id);
    if (found == nodes_.end() || found->second.folder) return std::nullopt;
    return found->second.bytes;
}

// An unknown id gives a null JSON value. A trashed node is still returned, with the status
// "TRASH".
nlohmann::json FakeCloudDrive::node(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = nodes_.find(id);
    return found == nodes_.end() ? nlohmann::json() : node_json(found->second);
}

// Erases the node for good, unlike the trash call, which only sets a flag. It must leave both
// containers: the walks over order_ look ids up with at, which throws for an id that nodes_ no
// longer has.
void FakeCloudDrive::remove_node(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.erase(id);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
}

// Takes no lock, so it can be called from handle, which already holds mutex_. The one stored time
// serves as both the created and the modified date.
nlohmann::json FakeCloudDrive::node_json(const Node& node) const {
    const std::string date = iso8601_time_t(static_cast<long>(node.modified));
    nlohmann::json j = {{"id", node.id},
                        {"kind", node.folder ? "FOLDER" : "FILE"},
                        {"version", node.version},
                        {"modifiedDate", date},
                        {"createdDate", date},
                        {"parents", node.parents},
                        {"status", node.trashed ? "TRASH" : "AVAILABLE"},
                        {"restricted", false},
                        {"isShared", false}};
    // The root is marked with "isRoot" and carries no "name" key, so a reader of this JSON must
    // not expect a name on every node.
    if (node.id == kRoot) {
        j["isRoot"] = true;
    } else {
        j["name"] = node.name;
    }
    if (!node.properties.empty()) j["properties"] = node.properties;
    if (!node.folder) {
        // The "md5" field holds the decimal std::hash of the bytes, not an MD5 digest. It can be
        // compared between nodes in the same run, but not with a digest computed elsewhere.
        j["contentProperties"] = {{"size", node.bytes.size()},
                                  {"version", node.version},
                                  {"contentType", node.content_type},
                                  {"md5", std::to_string(std::hash<std::string>()(node.bytes))}};
    }
    return j;
}

// Compares names exactly, case included. A trashed node frees its name. The except id keeps a node
// from conflicting with itself in a PATCH; new nodes pass "", which no id equals.
bool FakeCloudDrive::name_taken(const std::string& parent, const std::string& name, const std::string& except) const {
    for (const auto& [id, n] : nodes_) {
        if (id != except && !n.trashed && n.name == name && std::find(n.parents.begin(), n.parents.end(), parent) != n.parents.end()) {
            return true;
        }
    }
    return false;
}

// Returns false, with reply untouched, for a host and path pair it does not serve. Otherwise the
// token is checked before the rate limit, so a request refused with 401 does not use up one of the
// 429 replies.
bool FakeCloudDrive::handle(const RecordedRequest& request, FakeReply& reply) {
    // Held for the whole request. std::mutex is not recursive, so nothing called from here may
    // lock it again: not add_file, id_of, content or node.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string host = host_of(request);
    const bool api = host == kApiHost && request.path == "/drive/v1/account/endpoint";
    const bool metadata = host == kMetadataHost && starts_with(request.path, kMetadataPrefix);
    const bool content = host == kContentHost && starts_with(request.path, kContentPrefix);
    if (!api && !metadata && !content) return false;
    const std::string authorization = request.header("Authorization");
    const std::string token = starts_with(authorization, "Bearer ") ? authorization.substr(7) : "";
    if (token.empty() || !oauth.issued(token)) {
        reply = service_error(401, "", "Token has expired");
        return true;
    }
    if (rate_limited_ > 0) {
        --rate_limited_;
        reply = service_error(429, "", "Rate exceeded");
        reply.headers.emplace_back("Retry-After", std::to_string(retry_after_));
        return true;
    }
    if (api) {
        // The comma expression fills reply first and then returns true, meaning the request was
        // answered, if only with an error. The early exits further down use the same form.
        if (request.method != "GET") return reply = service_error(405, "", "Method not allowed"), true;
        reply = json_reply(200, {{"customerExists", true},
                                 {"contentUrl", std::string("https://") + kContentHost + kContentPrefix},
                                 {"metadataUrl", std::string("https://") + kMetadataHost + kMetadataPrefix}});
        return true;
    }
    // The handlers get the path without its prefix: "/drive/v1/nodes/nd7Qx4TzW/children" arrives
    // as "nodes/nd7Qx4TzW/children".
    if (metadata) return metadata_call(request, request.path.substr(std::string(kMetadataPrefix).size()), reply);
    return content_call(request, request.path.substr(std::string(kContentPrefix).size()), reply);
}

// True means reply is filled, errors included; false means no route matched. The fixed paths are
// tested first, then what is left is read as a node id with an optional "/children".
bool FakeCloudDrive::metadata_call(const RecordedRequest& request, const std::string& path, FakeReply& reply) {
    const std::map<std::string, std::string> query = parse_query(request.query);
    const std::string& method = request.method;
    auto not_found = [&] { reply = service_error(404, "NOT_FOUND", "Node does not exist"); return true; };
    // Parses with exceptions turned off, so bad JSON comes back as a discarded value. On false the
    // 400 reply is already in place, which is why callers then return true.
    auto body_json = [&](nlohmann::json& out) {
        out = nlohmann::json::parse(request.body, nullptr, false);
        if (out.is_discarded() || !out.is_object()) {
            reply = service_error(400, "INVALID_INPUT", "Malformed JSON body");
            return false;
        }
        return true;
    };

    if (method == "GET" && path == "account/quota") {
        int64_t used = 0;
        // Trashed nodes count as used space, since their bytes are still stored; only remove_node
        // gives the space back.
        for (const auto& [id, n] : nodes_) used += static_cast<int64_t>(n.bytes.size());
        reply = json_reply(200, {{"quota", total_},
                                 {"available", available_ >= 0 ? available_ : total_ - used},
                                 {"lastCalculated", iso8601_time_t(1'700'000'000)}});
        return true;
    }
    if (method == "GET" && path == "nodes") {
        auto filters = query.find("filters");
        if (filters == query.end() || filters->second != "isRoot:true") {
            return reply = service_error(400, "INVALID_INPUT", "Unsupported filter"), true;
        }
        reply = json_reply(200, {{"count", 1}, {"data", {node_json(nodes_.at(kRoot))}}});
        return true;
    }
    if (method == "POST" && path == "nodes") {
        nlohmann::json body;
        if (!body_json(body)) return true;
        if (body.value("kind", "") != "FOLDER" || !body.contains("name") || !body["name"].is_string() ||
            !body.contains("parents") || !body["parents"].is_array() || body["parents"].size() != 1 ||
            !body["parents"][0].is_string()) {
            return reply = service_error(400, "INVALID_INPUT", "A folder needs a kind, a name and one parent"), true;
        }
        const std::string parent = body["parents"][0];
        // The parent is checked before the name, so a bad parent gives 400 even where the name
        // would also conflict.
        auto found = nodes_.find(parent);
        if (found == nodes_.end() || !found->second.folder || found->second.trashed) {
            return reply = service_error(400, "INVALID_PARENT", "Parent " + parent + " does not exist"), true;
        }
        if (name_taken(parent, body["name"], "")) return reply = service_error(409, "NAME_ALREADY_EXISTS", "Node with the name already exists"), true;
        Node node;
        node.id = new_id();
        node.name = body["name"];
        node.folder = true;
        node.parents = {parent};
        // Without a date in the body the node keeps the default time of Node.
        if (body.contains("modifiedDate") && body["modifiedDate"].is_string()) {
            node.modified = parseIso8601Time(body["modifiedDate"].get<std::string>().c_str());
        }
        nodes_[node.id] = node;
        order_.push_back(node.id);
        reply = json_reply(201, node_json(node));
        return true;
    }
    // Only the flag of this node changes. It stays in nodes_ and order_, and its children are not
    // marked. The root is answered as if it did not exist. Trashing a node twice succeeds both
    // times.
    if (method == "PUT" && starts_with(path, "trash/")) {
        auto found = nodes_.find(path.substr(6));
        if (found == nodes_.end() || found->first == kRoot) return not_found();
        found->second.trashed = true;
        reply = json_reply(200, node_json(found->second));
        return true;
    }
    if (!starts_with(path, "nodes/")) return false;
    const std::string rest = path.substr(6);
    const size_t slash = rest.find('/');
    // Without a slash the count is npos and the whole rest is the id. With "nd7Qx4TzW/children"
    // the id is the part before the slash.
    auto found = nodes_.find(rest.substr(0, slash));
    if (found == nodes_.end() || found->second.trashed) return not_found();
    Node& node = found->second;
    if (slash == std::string::npos) {
        if (method == "GET") return reply = json_reply(200, node_json(node)), true;
        if (method != "PATCH") return false;
        nlohmann::json body;
        if (!body_json(body)) return true;
        // The changes are collected in copies that start from the current values, so a field
        // absent from the body stays as it is. The node is written only after every check has
        // passed, and a refused PATCH leaves its name, parent and version alone.
        std::string name = node.name;
        std::vector<std::string> parents = node.parents;
        if (body.contains("name")) {
            if (!body["name"].is_string() || body["name"].get<std::string>().empty()) {
                return reply = service_error(400, "INVALID_INPUT", "Invalid name"), true;
            }
            name = body["name"];
        }
        if (body.contains("parents")) {
            if (!body["parents"].is_array() || body["parents"].size() != 1 || !body["parents"][0].is_string()) {
                return reply = service_error(400, "INVALID_INPUT", "Invalid parents"), true;
            }
            const std::string parent = body["parents"][0];
            auto target = nodes_.find(parent);
            if (target == nodes_.end() || !target->second.folder || target->second.trashed) {
                return reply = service_error(400, "INVALID_PARENT", "Parent " + parent + " does not exist"), true;
            }
            parents = {parent};
        }
        // Tested with the new name and the new parent together, so a move that also renames is
        // judged by where the node ends up.
        if (name_taken(parents[0], name, node.id)) return reply = service_error(409, "NAME_ALREADY_EXISTS", "Node with the name already exists"), true;
        node.name = name;
        node.parents = parents;
        ++node.version;
        reply = json_reply(200, node_json(node));
        return true;
    }
    if (method != "GET" || rest.substr(slash + 1) != "children") return false;
    if (!node.folder) return reply = service_error(400, "INVALID_INPUT", "Not a folder"), true;
    std::vector<const Node*> children;
    for (const std::string& id : order_) {
        const Node& n = nodes_.at(id);
        if (!n.trashed && std::find(n.parents.begin(), n.parents.end(), node.id) != n.parents.end()) children.push_back(&n);
    }
    // The token carries the index of the first child not yet sent. Five children with a page size
    // of 2 give "pg2", then "pg4", then a last page of one child without a token. An index past
    // the end gives an empty last page.
    size_t from = 0;
    auto start = query.find("startToken");
    if (start != query.end()) {
        // Tokens are opaque: "pg" and the index of the next child.
        if (!starts_with(start->second, "pg") || start->second.size() < 3) {
            return reply = service_error(400, "INVALID_INPUT", "Invalid startToken"), true;
        }
        from = static_cast<size_t>(std::atol(start->second.c_str() + 2));
    }
    // At least one child per page; with zero the loop would not advance and the client would get
    // the same token again and again.
    const size_t page = static_cast<size_t>(std::max(1, page_size_));
    nlohmann::json data = nlohmann::json::array();
    size_t next = from;
    for (; next < children.size() && data.size() < page; ++next) data.push_back(node_json(*children[next]));
    // The count is the number of all children of the folder, not of those on this page.
    nlohmann::json body = {{"count", children.size()}, {"data", data}};
    if (next < children.size()) body["nextToken"] = "pg" + std::to_string(next);
    reply = json_reply(200, body);
    return true;
}

// A POST to "nodes" creates a file, which multipart_upload recognises by the empty id. For
// "nodes/<id>/content", GET downloads and PUT replaces the bytes.
bool FakeCloudDrive::content_call(const RecordedRequest& request, const std::string& path, FakeReply& reply) {
    if (request.method == "POST" && path == "nodes") return multipart_upload(request, "", reply);
    if (!starts_with(path, "nodes/")) return false;
    const std::string rest = path.substr(6);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash + 1) != "content") return false;
    const std::string id = rest.substr(0, slash);
    auto found = nodes_.find(id);
    // This check also serves multipart_upload, which looks up the id of a PUT with at and relies
    // on the node being there and being a file.
    if (found == nodes_.end() || found->second.trashed) return reply = service_error(404, "NOT_FOUND", "Node does not exist"), true;
    if (found->second.folder) return reply = service_error(400, "INVALID_INPUT", "A folder has no content"), true;
    if (request.method == "GET") {
        reply = FakeReply::with_status(200, found->second.bytes);
        reply.content_type = found->second.content_type;
        return true;
    }
    if (request.method == "PUT") return multipart_upload(request, id, reply);
    return false;
}

bool FakeCloudDrive::multipart_upload(const RecordedRequest& request, const std::string& id, FakeReply& reply) {
    auto bad = [&](const std::string& why) { reply = service_error(400, "INVALID_INPUT", why); return true; };
    const std::string type = request.header("Content-Type");
    const size_t b = type.find("boundary=");
    if (!starts_with(type, "multipart/form-data") || b == std::string::npos) return bad("Expected multipart/form-data");
    // Skips the nine characters of "boundary=" and takes the rest of the header. A quoted value
    // ends at its closing quote, so the header text boundary="ab c" gives ab c.
    std::string boundary = type.substr(b + 9);
    if (!boundary.empty() && boundary.front() == '"') {
        const size_t close = boundary.find('"', 1);
        if (close == std::string::npos) return bad("Malformed boundary");
        boundary = boundary.substr(1, close - 1);
    }
    // RFC 2046 limits a boundary to 70 characters.
    if (boundary.empty() || boundary.size() > 70) return bad("Malformed boundary");
    // The server split the body into its parts (a malformed body never
    // reaches here): a "metadata" part (optional when new content replaces
    // a node's) and one "content" part with a filename.
    const RecordedRequest::FormPart* metadata_part = nullptr;
    const RecordedRequest::FormPart* content_part = nullptr;
    for (const auto& part : request.form) {
        if (part.name == "metadata" && metadata_part == nullptr) {
            metadata_part = &part;
        } else if (part.name == "content" && content_part == nullptr) {
            content_part = &part;
        } else {
            // A second "metadata" or "content" part ends up here too, since each pointer is set
            // only once.
            return bad("An unexpected form part: \"" + part.name + "\"");
        }
    }
    if (content_part == nullptr || content_part->filename.empty()) return bad("The content part needs a filename");
    if (metadata_part == nullptr && id.empty()) return bad("A new node needs its metadata part");
    // Starts as an empty object so that the lookups below also work for a replacement sent without
    // metadata.
    nlohmann::json metadata = nlohmann::json::object();
    if (metadata_part != nullptr) {
        metadata = nlohmann::json::parse(metadata_part->content, nullptr, false);
        if (metadata.is_discarded() || !metadata.is_object()) return bad("The metadata part is not a JSON object");
    }
    const bool suppress = parse_query(request.query)["suppress"] == "deduplication";

    Node* node = nullptr;
    if (id.empty()) {
        if (metadata.value("kind", "") != "FILE" || !metadata.contains("name") || !metadata["name"].is_string() ||
            !metadata.contains("parents") || !metadata["parents"].is_array() || metadata["parents"].size() != 1 ||
            !metadata["parents"][0].is_string()) {
            return bad("A file needs a kind, a name and one parent");
        }
        const std::string parent = metadata["parents"][0];
        auto target = nodes_.find(parent);
        if (target == nodes_.end() || !target->second.folder || target->second.trashed) {
            return reply = service_error(400, "INVALID_PARENT", "Parent " + parent + " does not exist"), true;
        }
        if (name_taken(parent, metadata["name"], "")) {
            return reply = service_error(409, "NAME_ALREADY_EXISTS", "Node with the name already exists"), true;
        }
        // Looks through the whole tree, not just the target folder. Empty files are exempt, so
        // several can exist at once. It applies to new files only: a PUT may store bytes that
        // another file already has.
        if (!suppress) {
            for (const auto& [other, n] : nodes_) {
                if (!n.folder && !n.trashed && n.bytes == content_part->content && !n.bytes.empty()) {
                    return reply = service_error(409, "DUPLICATE", "Content already exists"), true;
                }
            }
        }
        Node created;
        created.id = new_id();
        created.name = metadata["name"];
        created.parents = {parent};
        nodes_[created.id] = created;
        order_.push_back(created.id);
        // Points at the stored node, not at the local copy, because the properties, bytes and time
        // are still to be written below.
        node = &nodes_[created.id];
    } else {
        node = &nodes_.at(id);
        ++node->version;
    }
    if (metadata.contains("properties") && metadata["properties"].is_object()) {
        // Property values are kept as text, as the service keeps them.
        for (const auto& [owner, values] : metadata["properties"].items()) {
            if (!values.is_object()) return bad("Properties are grouped by owner");
            for (const auto& [key, value] : values.items()) {
                // Strings are kept as they are and other values as their JSON text, so the number
                // 5 becomes "5" and true becomes "true". Keys that the upload does not name keep
                // their earlier values.
                node->properties[owner][key] = value.is_string() ? value.get<std::string>() : value.dump();
            }
        }
    }
    node->bytes = content_part->content;
    node->content_type = content_part->content_type.empty() ? "application/octet-stream" : content_part->content_type;
    // The upload time comes from the program's own clock. A "modifiedDate" in the metadata part is
    // not read here, unlike when a folder is created.
    node->modified = std::chrono::system_clock::to_time_t(orbisk::clock().wall_now());
    reply = json_reply(id.empty() ? 201 : 200, node_json(*node));
    return true;
}

std::unique_ptr<CloudDriveConnection> make_clouddrive_drive(MemoryKeychain& keychain, FakeCloudDrive& fake,
                                                            const std::map<std::string, std::string>& extra_options) {
    std::map<std::string, std::string> options = fake.options();
    // Extra options replace defaults of the same name. They are merged before the keychain entry
    // is written, so a test that changes the host or username gets its token stored under the new
    // key.
    for (const auto& [k, v] : extra_options) options[k] = v;
    keychain.store().add(options["host"], options["username"], fake.refresh_token());
    auto drive = std::make_unique<CloudDriveConnection>();
    drive->set_options(options);
    drive->set_connect_to(fake.connect_to());
    drive->set_ca_file(fake.ca_file());
    drive->finish_setup();
    if (!options["remotePath"].empty()) drive->set_root_id_path(options["remotePath"]);
    // Comes last, when the token is in the keychain and the drive already has the fake's addresses
    // and CA file.
    drive->ensure_authorization();
    return drive;
}

} // namespace orbisk_test
