// The Google Drive API v3 fake (see fake_gdrive.h).
#include "fakes/fake_gdrive.h"

#include <algorithm>
#include <cctype>

#include "core/utils.h"
#include "platform/clock/clock.h"

namespace orbisk_test {

namespace {

// Plays the Drive API from files, team drives and a change log held in memory. The constructor's
// handler sends token requests to the OAuth fake and the rest to handle(), which checks the bearer
// token, takes off any pending rate-limit answers and routes by method and path. Files are stored
// by id, with a separate vector for listing order, and additions, edits and deletions append to
// the change log that changes_list() pages through. One mutex guards this state; the private
// helpers expect it to be held already. make_gdrive_drive() signs a real GDriveConnection in
// against the fake.
constexpr const char* kFolder = "application/vnd.google-apps.folder";

FakeReply json_reply(int status, const nlohmann::json& body) {
    FakeReply reply = FakeReply::with_status(status, body.dump());
    reply.content_type = "application/json; charset=UTF-8";
    return reply;
}

// Builds the error body with the reason both in the list and beside the code. The search text
// "ateLimit" leaves out the first letter, so it matches "rateLimitExceeded" as well as
// "userRateLimitExceeded"; with status 403 these get the domain "usageLimits". The location is
// added only when given.
FakeReply drive_error(int status, const std::string& reason, const std::string& message, const std::string& location = "") {
    nlohmann::json error = {{"domain", status == 403 && reason.find("ateLimit") != std::string::npos ? "usageLimits" : "global"},
                            {"reason", reason},
                            {"message", message}};
    if (!location.empty()) {
        error["locationType"] = "parameter";
        error["location"] = location;
    }
    return json_reply(status, {{"error", {{"errors", {error}}, {"code", status}, {"message", message}}}});
}

// Starting rfind at 0 lets it match only at the beginning, so the text is not searched further.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Splits before decoding, so an encoded "&" or "=" stays inside its value: "q=a%3Db&x" gives q as
// "a=b" and x as "". Only the first "=" separates, and the last of several equal keys wins.
std::map<std::string, std::string> parse_query(const std::string& query) {
    std::map<std::string, std::string> out;
    for (const std::string& pair : Connection::split(query, '&')) {
        const size_t eq = pair.find('=');
        out[unquote_uri(pair.substr(0, eq))] = eq == std::string::npos ? "" : unquote_uri(pair.substr(eq + 1));
    }
    return out;
}

// One condition of a query the fake understands.
struct Condition {
    enum Kind { InParents, NotInParents, NotTrashed, SharedWithMe, NameContains } kind;
    // The parent's id or the text searched for; empty for NotTrashed and SharedWithMe, which take
    // no argument.
    std::string value;
};

// Reads a string literal at text[at] ("'"), with "\'" and "\\" escapes.
bool read_literal(const std::string& text, size_t& at, std::string& value) {
    // When the first character is no quote, `at` stays where it was, so parse_q() can use this as
    // a test. On success it is moved behind the closing quote. The literal 'it\'s' gives it's.
    if (at >= text.size() || text[at] != '\'') return false;
    value.clear();
    for (++at; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\\') {
            // A backslash before any other character, or at the very end, makes the literal
            // invalid instead of being kept as text.
            if (at + 1 >= text.size() || (text[at + 1] != '\'' && text[at + 1] != '\\')) return false;
            value += text[++at];
        } else if (c == '\'') {
            ++at;
            return true;
        } else {
            value += c;
        }
    }
    // The text ended before a closing quote.
    return false;
}

// Moves `at` only when the word is there, so the caller can try one alternative after another from
// the same position.
bool eat(const std::string& text, size_t& at, const std::string& word) {
    if (text.compare(at, word.size(), word) != 0) return false;
    at += word.size();
    return true;
}

// Reads conditions joined by " and ", with the spacing exactly as written here. "'root' in parents
// and trashed = false" gives InParents with "root", then NotTrashed. Anything else, an empty query
// included, returns false, which files_list() answers with 400.
bool parse_q(const std::string& q, std::vector<Condition>& out) {
    size_t at = 0;
    for (;;) {
        std::string literal;
        if (eat(q, at, "trashed = false") || eat(q, at, "trashed=false")) {
            out.push_back({Condition::NotTrashed, ""});
        } else if (eat(q, at, "sharedWithMe = true")) {
            out.push_back({Condition::SharedWithMe, ""});
        } else if (eat(q, at, "name contains ")) {
            if (!read_literal(q, at, literal)) return false;
            out.push_back({Condition::NameContains, literal});
        } else if (eat(q, at, "not ")) {
            if (!read_literal(q, at, literal) || !eat(q, at, " in parents")) return false;
            out.push_back({Condition::NotInParents, literal});
        } else if (read_literal(q, at, literal)) {
            if (!eat(q, at, " in parents")) return false;
            out.push_back({Condition::InParents, literal});
        } else {
            return false;
        }
        // The end is accepted only directly after a condition, so a trailing " and " sends the
        // loop round once more and fails.
        if (at == q.size()) return true;
        if (!eat(q, at, " and ")) return false;
    }
}

} // namespace

FakeGoogleDrive::FakeGoogleDrive() : server(TestCertificateAuthority::shared()), oauth(TestCertificateAuthority::shared()) {
    File root;
    root.id = kRoot;
    root.name = "My Drive";
    root.type = kFolder;
    // The root goes into files_ but not into order_. It can be fetched and used as a parent, yet
    // files_list() does not return it.
    files_[root.id] = root;
    // A throwaway connection, set up only to read the client id and secret it ends up with, so
    // that the OAuth fake expects the same pair the drives under test will send.
    GDriveConnection probe(nullptr);
    probe.set_option("tarnwell", "true");
    probe.finish_setup();
    config_.client_id = probe.client_id;
    config_.client_secret = probe.client_secret;
    config_.refresh_token = refresh_token_;
    config_.token_path = "/oauth2/v4/token";
    oauth.configure(config_);
    server.set_handler([this](const RecordedRequest& request, FakeReply& reply) {
        // Must come before handle(), which demands a bearer token: a client asking for its first
        // token has none yet.
        if (request.path == "/oauth2/v4/token") return oauth.answer(request, reply);
        return handle(request, reply);
    });
}

std::vector<std::string> FakeGoogleDrive::connect_to() const { return {server.connect_to("www.googleapis.com")}; }

std::map<std::string, std::string> FakeGoogleDrive::options() const {
    return {{"type", "gdrive"}, {"id", "gdrive-test"}, {"host", "www.googleapis.com"},
            {"username", "user@gmail.com"}, {"tarnwell", "true"}};
}

// Caps files and changes alike. Both listings raise the result to at least 1, so a value of 0
// gives pages of one entry.
void FakeGoogleDrive::set_page_size(int files) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_size_cap_ = files;
}

// A negative usage makes the about request add up the files' sizes instead, and a negative limit
// leaves the limit out of the answer.
void FakeGoogleDrive::set_quota(int64_t limit, int64_t usage) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
    usage_ = usage;
}

// The next `count` requests with a valid token get a 403. Token requests and those with a bad
// token do not use up the count.
void FakeGoogleDrive::rate_limit(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_limited_ = count;
}

// config_ still holds everything the constructor set, so configuring again changes only this one
// setting.
void FakeGoogleDrive::rotate_refresh_tokens() {
    config_.rotate_refresh_token = true;
    oauth.configure(config_);
}

// Call with the mutex held, since it advances next_, which team drives draw their numbers from as
// well.
std::string FakeGoogleDrive::new_id() { return "1Fk" + std::to_string(next_++) + "xYz"; }

std::string FakeGoogleDrive::add_file(const std::string& parent, const std::string& name, std::string bytes,
                                      int64_t modified, const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    File file;
    file.id = new_id();
    file.name = name;
    file.type = type;
    // An empty parent means the root. Other ids are stored as given and not passed through
    // resolve(), so hand in the real id rather than "root".
    file.parents = {parent.empty() ? kRoot : parent};
    file.bytes = std::move(bytes);
    file.modified = modified;
    files_[file.id] = file;
    // files_ and order_ must be kept in step: listings look up the ids of order_ with at(), which
    // throws for one that is missing from files_.
    order_.push_back(file.id);
    record_change(file.id);
    return file.id;
}

// Takes no lock of its own because add_file() does, and locking twice would deadlock. The fixed
// time gives all folders made here the same modification date.
std::string FakeGoogleDrive::add_folder(const std::string& parent, const std::string& name) {
    return add_file(parent, name, "", 1'700'000'000, kFolder);
}

std::string FakeGoogleDrive::add_team_drive(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = "0ATeam" + std::to_string(next_++);
    team_drives_[id] = name;
    // The flag tells changes_list() to look the id up among the team drives, since it is not in
    // files_.
    record_change(id, true);
    return id;
}

void FakeGoogleDrive::add_revision(const std::string& id, const std::string& original_name, std::string bytes,
                                   const std::string& modified) {
    std::lock_guard<std::mutex> lock(mutex_);
    // at() throws for an unknown id, so the file must have been added before.
    File& file = files_.at(id);
    file.revisions.push_back({{"id", "rev" + std::to_string(file.revisions.size() + 1)},
                              {"modifiedTime", modified},
                              {"originalFilename", original_name},
                              {"size", std::to_string(bytes.size())}});
    file.revision_bytes.push_back(std::move(bytes));
}

void FakeGoogleDrive::share_with_me(const std::string& name, std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    File file;
    file.id = new_id();
    file.name = name;
    file.type = "text/plain";
    // A folder id that this fake does not hold. The file therefore does not appear below the root,
    // but the sharedWithMe and "not ... in parents" queries find it.
    file.parents = {"0AOtherOwnersFolder"};
    file.bytes = std::move(bytes);
    file.shared = true;
    files_[file.id] = file;
    order_.push_back(file.id);
    record_change(file.id);
}

void FakeGoogleDrive::delete_forever(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.erase(id);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    // The id is logged after the file is gone, and changes_list() reports an id it no longer finds
    // as removed. Children of a deleted folder stay stored.
    record_change(id);
}

// The log only grows, and its positions serve as page tokens: change number n is at index n - 1.
// Dropping or reordering entries would make tokens already handed out point elsewhere.
void FakeGoogleDrive::record_change(const std::string& id, bool drive) { changes_.push_back({id, drive}); }

// Follows the names down from the root, one folder for each path part. Empty parts are skipped, so
// "/a//b" equals "a/b" and an empty path gives the root. A missing part gives "". Only a file's
// first parent is considered, and trashed files are passed over.
std::string FakeGoogleDrive::id_of(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string current = kRoot;
    for (const std::string& part : Connection::split(path, '/')) {
        if (part.empty()) continue;
        // Of several items of one name, the one a listing shows: the most
        // recently modified, the first listed on equal times.
        std::string next;
        for (const std::string& id : order_) {
            const File& f = files_.at(id);
            if (!f.trashed && f.name == part && !f.parents.empty() && f.parents[0] == current &&
                (next.empty() || f.modified > files_.at(next).modified)) {
                next = id;
            }
        }
        if (next.empty()) return "";
        current = next;
    }
    return current;
}

// nullopt for a folder as well as for an unknown id, so an empty file can be told apart from both.
std::optional<std::string> FakeGoogleDrive::content(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = files_.find(id);
    if (found == files_.end() || found->second.type == kFolder) return std::nullopt;
    return found->second.bytes;
}

// An unknown id gives a null JSON value.
nlohmann::json FakeGoogleDrive::metadata(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = files_.find(id);
    return found == files_.end() ? nlohmann::json() : file_json(found->second);
}

// Maps the alias "root" to the real id and gives "" for an id that is not in files_. Team drive
// ids are not in there either, so callers that accept them must check team_drives_ themselves.
std::string FakeGoogleDrive::resolve(const std::string& id) const {
    const std::string real = id == "root" ? kRoot : id;
    return files_.count(real) ? real : "";
}

nlohmann::json FakeGoogleDrive::file_json(const File& file) const {
    nlohmann::json j = {{"kind", "drive#file"},
                        {"id", file.id},
                        {"name", file.name},
                        {"mimeType", file.type},
                        {"parents", file.parents},
                        {"trashed", file.trashed},
                        {"modifiedTime", iso8601_time_t(static_cast<long>(file.modified))},
                        {"webViewLink", "https://docs.google.com/document/d/" + file.id + "/edit?usp=drivesdk&a=1"},
                        {"capabilities", {{"canAddChildren", file.type == kFolder}, {"canModifyContent", true}}}};
    // Google's own document types have no binary content, so they are reported without a size. For
    // other files it is sent as a string.
    if (file.type != kFolder && file.type.find("vnd.google-apps") == std::string::npos) {
        j["size"] = std::to_string(file.bytes.size());
    }
    if (file.id == kRoot) j.erase("parents");
    return j;
}

// Returns true once reply is filled and false for a method and path it does not serve. The lock is
// held throughout, so the private helpers called from here must not take it again.
bool FakeGoogleDrive::handle(const RecordedRequest& request, FakeReply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string authorization = request.header("Authorization");
    const std::string token = starts_with(authorization, "Bearer ") ? authorization.substr(7) : "";
    if (token.empty() || !oauth.issued(token)) {
        reply = drive_error(401, "authError", "Invalid Credentials", "Authorization");
        reply.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\", error=invalid_token");
        return true;
    }
    // Comes after the token check, so a request with a bad token gets its 401 and leaves the
    // counter alone.
    if (rate_limited_ > 0) {
        --rate_limited_;
        reply = drive_error(403, "userRateLimitExceeded", "User Rate Limit Exceeded");
        return true;
    }
    const std::map<std::string, std::string> query = parse_query(request.query);
    auto q = [&](const char* key) {
        auto found = query.find(key);
        return found == query.end() ? std::string() : found->second;
    };
    const std::string& path = request.path;
    const std::string& method = request.method;
    // Fills reply but returns nothing, which is why the callers below write "return
    // not_found(...), true".
    auto not_found = [&](const std::string& id) { reply = drive_error(404, "notFound", "File not found: " + id + ".", "fileId"); };

    if (method == "GET" && path == "/drive/v3/about") {
        // The lambda is called on the spot when no usage was set. It adds up current contents
        // only, not the bytes of older revisions.
        const int64_t used = usage_ >= 0 ? usage_ : [&] {
            int64_t total = 0;
            for (const auto& [id, f] : files_) total += static_cast<int64_t>(f.bytes.size());
            return total;
        }();
        nlohmann::json quota = {{"usage", std::to_string(used)}};
        if (limit_ >= 0) quota["limit"] = std::to_string(limit_);
        reply = json_reply(200, {{"storageQuota", quota}});
        return true;
    }
    if (method == "GET" && path == "/drive/v3/teamdrives") {
        nlohmann::json drives = nlohmann::json::array();
        for (const auto& [id, name] : team_drives_) drives.push_back({{"id", id}, {"name", name}});
        reply = json_reply(200, {{"teamDrives", drives}});
        return true;
    }
    if (method == "GET" && path == "/drive/v3/files") return files_list(query, reply);
    if (method == "GET" && path == "/drive/v2/changes/startPageToken") {
        // One past the last change: with three changes logged this is "4", and a listing from
        // there stays empty until a fourth is recorded.
        reply = json_reply(200, {{"kind", "drive#startPageToken"}, {"startPageToken", std::to_string(changes_.size() + 1)}});
        return true;
    }
    if (method == "GET" && path == "/drive/v3/changes") return changes_list(query, reply);
    if (method == "POST" && path == "/drive/v3/files") {
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        // With exceptions off, malformed JSON arrives as a discarded value and is answered with
        // 400 instead of throwing inside the handler.
        if (body.is_discarded() || !body.is_object() || !starts_with(request.header("Content-Type"), "application/json")) {
            return reply = drive_error(400, "parseError", "Parse Error"), true;
        }
        File file;
        file.id = new_id();
        file.name = body.value("name", "Untitled");
        file.type = body.value("mimeType", "application/octet-stream");
        for (const auto& parent : body.value("parents", nlohmann::json::array())) {
            const std::string real = resolve(parent.get<std::string>());
            // A parent may be a file id, the alias "root" or a team drive, whose id resolve() does
            // not know and which is therefore kept as sent. An unknown parent returns before the
            // file is stored.
            if (real.empty() && !team_drives_.count(parent.get<std::string>())) return not_found(parent.get<std::string>()), true;
            file.parents.push_back(real.empty() ? parent.get<std::string>() : real);
        }
        if (file.parents.empty()) file.parents = {kRoot};
        if (body.contains("modifiedTime")) file.modified = parseIso8601Time(body["modifiedTime"].get<std::string>().c_str());
        files_[file.id] = file;
        order_.push_back(file.id);
        record_change(file.id);
        reply = json_reply(200, file_json(file));
        return true;
    }
    if (path == "/upload/drive/v3/files" && method == "POST") return multipart(request, "", reply);
    if (starts_with(path, "/upload/drive/v3/files/") && method == "PATCH") {
        // 23 is the length of "/upload/drive/v3/files/".
        const std::string id = resolve(path.substr(23));
        if (id.empty()) return not_found(path.substr(23)), true;
        return multipart(request, id, reply);
    }
    if (!starts_with(path, "/drive/v3/files/")) return false;
    // 16 is the length of "/drive/v3/files/". What follows is the id and, behind a slash, a part
    // such as "revisions".
    const std::string rest = path.substr(16);
    const size_t slash = rest.find('/');
    const std::string id = resolve(rest.substr(0, slash));
    if (id.empty()) return not_found(rest.substr(0, slash)), true;
    File& file = files_.at(id);
    if (slash != std::string::npos) {
        const std::string sub = rest.substr(slash + 1);
        if (method == "GET" && sub == "revisions") {
            reply = json_reply(200, {{"kind", "drive#revisionList"}, {"revisions", file.revisions}});
            return true;
        }
        if (method == "GET" && starts_with(sub, "revisions/") && q("alt") == "media") {
            for (size_t i = 0; i < file.revisions.size(); ++i) {
                // substr(10) drops "revisions/". The index of the matching entry also selects its
                // bytes.
                if (file.revisions[i]["id"] == sub.substr(10)) return reply = FakeReply::with_status(200, file.revision_bytes[i]), true;
            }
            return not_found(sub), true;
        }
        return false;
    }
    if (method == "GET") {
        if (q("alt") == "media") {
            // This covers folders too, since their type contains the same text.
            if (file.type.find("vnd.google-apps") != std::string::npos) {
                return reply = drive_error(403, "fileNotDownloadable", "Only files with binary content can be downloaded."), true;
            }
            reply = FakeReply::with_status(200, file.bytes);
            return true;
        }
        reply = json_reply(200, file_json(file));
        return true;
    }
    if (method == "PATCH") {
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return reply = drive_error(400, "parseError", "Parse Error"), true;
        if (body.contains("name")) file.name = body["name"];
        if (body.contains("trashed")) file.trashed = body["trashed"] == true;
        const std::string add = q("addParents");
        const std::string remove = q("removeParents");
        if (!add.empty()) {
            // Moves the file to another folder. removeParents takes effect only together with
            // addParents; if it is missing or unknown, resolve() gives "" and the old parents
            // stay.
            const std::string target = resolve(add);
            if (target.empty()) return not_found(add), true;
            const std::string from = resolve(remove);
            file.parents.erase(std::remove(file.parents.begin(), file.parents.end(), from), file.parents.end());
            file.parents.push_back(target);
        }
        record_change(file.id);
        reply = json_reply(200, file_json(file));
        return true;
    }
    return false;
}

// Filters all files in listing order, then cuts one page out of the matches. A file has to meet
// every condition of q to be kept.
bool FakeGoogleDrive::files_list(const std::map<std::string, std::string>& query, FakeReply& reply) {
    auto q = [&](const char* key) {
        auto found = query.find(key);
        return found == query.end() ? std::string() : found->second;
    };
    std::vector<Condition> conditions;
    if (!parse_q(q("q"), conditions)) return reply = drive_error(400, "invalid", "Invalid Value", "q"), true;
    // A request that names a team drive must carry the three matching parameters as well, or it is
    // refused.
    if (!q("teamDriveId").empty() && (q("corpora") != "teamDrive" || q("includeTeamDriveItems") != "true" ||
                                      q("supportsTeamDrives") != "true")) {
        return reply = drive_error(400, "invalid", "The includeTeamDriveItems parameter must be set", "teamDriveId"), true;
    }
    // Pointers into files_, valid because the lock is held and nothing here changes the map.
    std::vector<const File*> matches;
    for (const std::string& id : order_) {
        const File& f = files_.at(id);
        bool keep = true;
        for (const Condition& c : conditions) {
            // resolve() turns "root" into the real id. An id it does not know, such as a team
            // drive's, is compared as written. The result matters only to the two parent
            // conditions.
            const bool in_parent = std::find(f.parents.begin(), f.parents.end(), resolve(c.value).empty() ? c.value : resolve(c.value)) != f.parents.end();
            switch (c.kind) {
            case Condition::InParents: keep = keep && in_parent; break;
            case Condition::NotInParents: keep = keep && !in_parent; break;
            case Condition::NotTrashed: keep = keep && !f.trashed; break;
            case Condition::SharedWithMe: keep = keep && f.shared; break;
            case Condition::NameContains: {
                std::string name = f.name;
                std::string text = c.value;
                // Both sides are lowered, so the search ignores case. The parameter is unsigned
                // char because tolower() is undefined for negative values other than EOF.
                for (auto* s : {&name, &text}) std::transform(s->begin(), s->end(), s->begin(), [](unsigned char ch) { return std::tolower(ch); });
                keep = keep && name.find(text) != std::string::npos;
                break;
            }
            }
        }
        if (keep) matches.push_back(&f);
    }
    // atoi gives 0 for a missing or non-numeric size, which then means 100. The cap is applied
    // afterwards: a request for 1000 with a cap of 50 gets 50.
    const int asked = std::atoi(q("pageSize").c_str());
    const size_t page = static_cast<size_t>(std::max(1, std::min(asked > 0 ? asked : 100, page_size_cap_)));
    // The token is an index into the matches. With five matches and pages of two, the tokens are
    // "2" and "4", and the last page has none. The matches are built afresh for each request, so
    // an edit between two pages can shift them.
    const size_t from = static_cast<size_t>(std::atoi(q("pageToken").c_str()));
    nlohmann::json files = nlohmann::json::array();
    size_t next = from;
    for (; next < matches.size() && files.size() < page; ++next) files.push_back(file_json(*matches[next]));
    nlohmann::json body = {{"kind", "drive#fileList"}, {"files", files}, {"incompleteSearch", false}};
    if (next < matches.size()) body["nextPageToken"] = std::to_string(next);
    reply = json_reply(200, body);
    return true;
}

bool FakeGoogleDrive::changes_list(const std::map<std::string, std::string>& query, FakeReply& reply) {
    auto found = query.find("pageToken");
    if (found == query.end()) return reply = drive_error(400, "required", "Required parameter: pageToken", "pageToken"), true;
    const std::string& token = found->second;
    // Only digits are accepted, and fewer than ten of them, which keeps stoul from throwing.
    // Everything else becomes 0 and is refused just below.
    const bool digits = !token.empty() && std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isdigit(c); });
    const size_t first = digits && token.size() < 10 ? static_cast<size_t>(std::stoul(token)) : 0;
    // One past the end is valid and means that nothing has changed since.
    if (first < 1 || first > changes_.size() + 1) return reply = drive_error(400, "invalid", "Invalid Value", "pageToken"), true;
    auto value = [&](const char* key) {
        auto at = query.find(key);
        return at == query.end() ? std::string() : at->second;
    };
    const int asked = std::atoi(value("pageSize").c_str());
    const size_t page = static_cast<size_t>(std::max(1, std::min(asked > 0 ? asked : 100, page_size_cap_)));
    // An item changed several times is listed once, as it is now.
    std::vector<Change> listed;
    // Tokens count from 1, the log from 0.
    size_t next = first - 1;
    for (; next < changes_.size(); ++next) {
        const Change& change = changes_[next];
        const bool seen = std::any_of(listed.begin(), listed.end(), [&](const Change& c) { return c.id == change.id; });
        // Repeats are passed over before the page size is tested, so they take no place and do not
        // end a page. For the changes A, B, A, C and a page of two, the answer lists A and B and
        // the next token is "4", for C. Repeats are known only within one page.
        if (seen) continue;
        if (listed.size() == page) break;
        listed.push_back(change);
    }
    const std::string time = iso8601_time_t(static_cast<long>(std::chrono::system_clock::to_time_t(orbisk::clock().wall_now())));
    nlohmann::json changes = nlohmann::json::array();
    for (const Change& change : listed) {
        nlohmann::json c = {{"kind", "drive#change"}, {"time", time}};
        if (change.drive) {
            const auto drive = team_drives_.find(change.id);
            c["changeType"] = "drive";
            c["driveId"] = change.id;
            // The log keeps just the id, so what is reported is the state at the time of the
            // request, not that of the change.
            c["removed"] = drive == team_drives_.end();
            if (drive != team_drives_.end()) c["drive"] = {{"kind", "drive#drive"}, {"id", change.id}, {"name", drive->second}};
        } else {
            const auto file = files_.find(change.id);
            c["changeType"] = "file";
            c["fileId"] = change.id;
            c["removed"] = file == files_.end();
            if (file != files_.end()) c["file"] = file_json(file->second);
        }
        changes.push_back(c);
    }
    nlohmann::json body = {{"kind", "drive#changeList"}, {"changes", changes}};
    // The answer carries exactly one of the two tokens: nextPageToken while changes remain, or
    // newStartPageToken, from which the client asks again later.
    if (next < changes_.size()) {
        body["nextPageToken"] = std::to_string(next + 1);
    } else {
        body["newStartPageToken"] = std::to_string(changes_.size() + 1);
    }
    reply = json_reply(200, body);
    return true;
}

// Creates a file when id is empty and otherwise updates the file with that id, which the caller
// has already resolved. The whole body is checked before anything is stored, so a malformed upload
// leaves the files and the change log as they were.
bool FakeGoogleDrive::multipart(const RecordedRequest& request, const std::string& id, FakeReply& reply) {
    const std::map<std::string, std::string> query = parse_query(request.query);
    // Returns true, for "handled", so that a check can refuse the upload in a single return
    // statement.
    auto bad = [&](const std::string& why) { reply = drive_error(400, "badContent", why); return true; };
    if (query.count("uploadType") == 0 || query.at("uploadType") != "multipart") return bad("Unsupported upload type");
    const std::string type = request.header("Content-Type");
    const size_t b = type.find("boundary=");
    if (!starts_with(type, "multipart/related") || b == std::string::npos) return bad("Missing multipart boundary");
    std::string boundary = type.substr(b + 9);
    // A quoted boundary ends at its closing quote. In "ab" with its quotes that quote is at index
    // 3, so two characters are taken from index 1.
    if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
    const std::string& body = request.body;
    const std::string delimiter = "--" + boundary;
    // Part 1: the delimiter, headers, a blank line, JSON metadata.
    if (!starts_with(body, delimiter)) return bad("The body does not start with the boundary");
    size_t at = delimiter.size();
    // The length of the line end at `from`: 2 for CRLF, 1 for LF and 0 when there is none.
    auto line_end = [&](size_t from) { return body.compare(from, 2, "\r\n") == 0 ? 2 : body.compare(from, 1, "\n") == 0 ? 1 : 0; };
    size_t eol = line_end(at);
    if (eol == 0) return bad("Malformed delimiter line");
    at += eol;
    const size_t headers_end = body.find("\n\n", at) != std::string::npos ? body.find("\n\n", at) : std::string::npos;
    const size_t crlf_end = body.find("\r\n\r\n", at);
    // Takes whichever blank line comes first, so an LF pair further on in the body does not hide
    // the CRLF one after the headers. If neither was found the value is meaningless, and the next
    // line returns before it is used.
    const size_t meta_start = crlf_end != std::string::npos && crlf_end < headers_end ? crlf_end + 4 : headers_end + 2;
    if (headers_end == std::string::npos && crlf_end == std::string::npos) return bad("Metadata part without headers");
    const std::string headers = body.substr(at, meta_start - at);
    if (headers.find("application/json") == std::string::npos) return bad("The first part must be JSON metadata");
    const size_t second = body.find("\n" + delimiter, meta_start);
    if (second == std::string::npos) return bad("Missing media part");
    // With CRLF line ends the text still has a "\r" at its end, which JSON treats as white space.
    const nlohmann::json metadata = nlohmann::json::parse(body.substr(meta_start, second - meta_start), nullptr, false);
    if (metadata.is_discarded() || !metadata.is_object()) return bad("Metadata part is not JSON");
    // Part 2: headers (possibly none), a blank line, the media up to the
    // next delimiter, which must be the closing one at the end.
    at = second + 1 + delimiter.size();
    eol = line_end(at);
    if (eol == 0) return bad("Malformed delimiter line");
    at += eol;
    // A blank line directly after the delimiter means a media part without headers. Only when
    // there is none are headers looked for, so a blank line inside the media is not mistaken for
    // their end.
    const size_t blank = body.compare(at, 2, "\r\n") == 0 ? at + 2 : body.compare(at, 1, "\n") == 0 ? at + 1 : std::string::npos;
    size_t media_start = blank;
    if (media_start == std::string::npos) {
        const size_t end_headers = body.find("\n\n", at);
        if (end_headers == std::string::npos) return bad("Media part without a blank line");
        media_start = end_headers + 2;
    }
    const size_t closing = body.find("\n" + delimiter, media_start);
    if (closing == std::string::npos) return bad("Missing closing boundary");
    size_t media_end = closing;
    // The "\r" belongs to the delimiter's line end, not to the media. The comparison keeps an
    // empty media part from reaching back into the bytes before it.
    if (media_end > media_start && body[media_end - 1] == '\r') --media_end;
    const std::string tail = body.substr(closing + 1 + delimiter.size());
    // Only the closing "--" and at most one line end may follow, so a third part is refused here.
    if (tail != "--" && tail != "--\r\n" && tail != "--\n") return bad("Malformed multipart body");
    std::string media = body.substr(media_start, media_end - media_start);

    File* file = nullptr;
    if (id.empty()) {
        File created;
        created.id = new_id();
        created.type = metadata.value("mimeType", "application/octet-stream");
        for (const auto& parent : metadata.value("parents", nlohmann::json::array())) {
            const std::string real = resolve(parent.get<std::string>());
            if (real.empty()) return reply = drive_error(404, "notFound", "File not found: " + parent.get<std::string>() + "."), true;
            created.parents.push_back(real);
        }
        if (created.parents.empty()) created.parents = {kRoot};
        files_[created.id] = created;
        order_.push_back(created.id);
        // Points at the stored copy rather than the local one, so the name, time and bytes set
        // below reach files_.
        file = &files_[created.id];
    } else {
        file = &files_.at(id);
        // Moving a file is left to a PATCH with addParents, so an upload that tries it is refused
        // before the file is touched.
        if (metadata.contains("parents")) return bad("The parents field is not directly writable in update requests");
    }
    if (metadata.contains("name")) file->name = metadata["name"];
    // Without a time in the metadata the platform clock is used, the same one that stamps the
    // change list.
    file->modified = metadata.contains("modifiedTime")
                         ? parseIso8601Time(metadata["modifiedTime"].get<std::string>().c_str())
                         : std::chrono::system_clock::to_time_t(orbisk::clock().wall_now());
    // Replaces the current content without keeping the old bytes; revisions are added only by
    // add_revision().
    file->bytes = std::move(media);
    record_change(file->id);
    reply = json_reply(200, file_json(*file));
    return true;
}

std::unique_ptr<GDriveConnection> make_gdrive_drive(MemoryKeychain& keychain, FakeGoogleDrive& fake,
                                                    const std::map<std::string, std::string>& extra_options) {
    std::map<std::string, std::string> options = fake.options();
    for (const auto& [k, v] : extra_options) options[k] = v;
    // The extra options are merged first, so the refresh token is stored under the host and
    // username the drive will really use. It must be there before ensure_authorization() at the
    // end.
    keychain.store().add(options["host"], options["username"], fake.refresh_token());
    auto drive = std::make_unique<GDriveConnection>(nullptr);
    drive->set_options(options);
    // The options name the public host, so the redirection to the fake and its test certificate
    // authority have to be set before the drive makes its first request.
    drive->set_connect_to(fake.connect_to());
    drive->set_ca_file(TestCertificateAuthority::shared().ca_file());
    drive->finish_setup();
    // operator[] adds an empty entry when the option is missing, but only to this local map, since
    // the drive was given its options above.
    if (!options["remotePath"].empty()) drive->set_root_id_path(options["remotePath"]);
    drive->ensure_authorization();
    return drive;
}

} // namespace orbisk_test
