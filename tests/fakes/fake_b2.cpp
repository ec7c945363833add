// FakeB2Service: the B2 native API (see fake_b2.h).
#include "fakes/fake_b2.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "core/digests.h"
#include "core/utils.h"
#include "fakes/fake_auth_servers.h"

namespace orbisk_test {

namespace {

using json = nlohmann::json;

// The status goes out twice, as the HTTP status and inside the JSON body beside the code and
// message, so a client can read the error from the body alone.
FakeReply error_reply(int status, const std::string& code, const std::string& message) {
    FakeReply reply;
    reply.status = status;
    reply.content_type = "application/json";
    reply.body = json{{"status", status}, {"code", code}, {"message", message}}.dump();
    return reply;
}

// Leaves the status at the default of FakeReply, so this is for successful answers; failures go
// through error_reply().
FakeReply json_reply(const json& body) {
    FakeReply reply;
    reply.content_type = "application/json";
    reply.body = body.dump();
    return reply;
}

// Percent-decoding as the service applies it to names in headers and URLs
// ("+" is a blank).
std::string decode_name(const std::string& text) {
    // Blanks have to be put in before the percent-decoding. "a%2Bb+c" first becomes "a%2Bb c" and
    // then "a+b c"; in the other order the decoded plus would turn into a blank as well.
    std::string plus;
    for (char c : text) plus += c == '+' ? ' ' : c;
    return unquote_uri(plus);
}

// The file-name rules of the service.
std::string name_problem(const std::string& name) {
    // An empty result means the name is acceptable, so callers test the returned text for
    // emptiness. This check also has to come first because front() and back() below need at least
    // one character.
    if (name.empty()) return "File name is empty";
    // The limit counts bytes, not characters, so a name in multi-byte UTF-8 reaches it with fewer
    // than 1024 characters.
    if (name.size() > 1024) return "File name is too long";
    // Reading the bytes as unsigned keeps UTF-8 bytes of 128 and above from looking negative,
    // which would make them fail the control character test.
    for (unsigned char c : name) {
        if (c < 32 || c == 127) return "File names must not contain control characters";
        if (c == '\\') return "File names must not contain backslashes";
    }
    if (name.front() == '/' || name.back() == '/') return "File names must not start or end with '/'";
    if (name.find("//") != std::string::npos) return "File names must not contain '//'";
    return "";
}

// The parameters of a call: its JSON body, or for GET its query.
json call_parameters(const RecordedRequest& request, bool& ok) {
    // ok turns false only when a body is not a JSON object; a GET without a query gives an empty
    // object and stays ok.
    ok = true;
    if (request.method == "GET") {
        json params = json::object();
        // Values from a query are strings even when they stand for numbers, which is why the
        // listing calls accept maxFileCount in both forms.
        for (const auto& [key, value] : parse_form(request.query)) params[key] = value;
        return params;
    }
    // With exceptions switched off, a malformed body yields a discarded value instead of throwing.
    // That value is not an object, so the next line catches bad syntax and wrong types alike.
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) ok = false;
    return body;
}

// A missing key and a value of another type both come back as "", so callers treat them the same.
// The contains() test must come first, because operator[] on a const json requires the key to
// exist.
std::string string_param(const json& params, const char* key) {
    if (!params.contains(key) || !params[key].is_string()) return "";
    return params[key].get<std::string>();
}

// Accepts lowercase digits only; a digest written in uppercase is refused.
bool is_hex_sha1(const std::string& text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string header_token(const RecordedRequest& request) { return request.header("Authorization"); }

} // namespace

// Registers the default account, which create_bucket() relies on when no owner is given. The
// handler captures this, so the object has to stay at its address for as long as the server may
// call it.
FakeB2Service::FakeB2Service() {
    accounts_.push_back(Account{kKeyId, kKey, "acc0001"});
    server.set_handler([this](const RecordedRequest& request, FakeReply& reply) { return handle(request, reply); });
}

std::string FakeB2Service::add_account(const std::string& key_id, const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The number follows from how many accounts exist: with only the default one present, the next
    // id is 1000 + 1 + 1, "acc1002".
    const std::string id = "acc" + std::to_string(1000 + accounts_.size() + 1);
    accounts_.push_back(Account{key_id, key, id});
    return id;
}

std::string FakeB2Service::create_bucket(const std::string& name, const std::string& account_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The count makes the id differ from the name, so a test that mixes the two up gets no match.
    // The first bucket, named "photos", becomes "b2bucket1xphotos". Creating a name again replaces
    // its entry under a new id, and files stored under the old id are then no longer found by
    // name.
    const std::string id = "b2bucket" + std::to_string(buckets_.size() + 1) + "x" + name;
    // front() is valid because the constructor has already added an account.
    buckets_[name] = Bucket{id, name, account_id.empty() ? accounts_.front().account_id : account_id};
    return id;
}

// Like the other public accessors, this takes the mutex that handle() holds during a request. The
// private helpers expect it to be held already: std::mutex is not recursive, so locking again
// inside them would break.
std::string FakeB2Service::bucket_id(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Bucket* b = bucket_by_name(name);
    return b ? b->id : "";
}

void FakeB2Service::set_limits(Limits limits) {
    std::lock_guard<std::mutex> lock(mutex_);
    limits_ = limits;
}

// Drops account tokens as well as the tokens for uploads and parts. The next call with an old one
// gets a 401 with "expired_auth_token", while files, unfinished large files and counters stay as
// they are.
void FakeB2Service::expire_tokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.clear();
    upload_tokens_.clear();
}

// Keys are the operation names from the API path, plus "upload" and "upload_part" for the two
// upload URLs. Attempts that were refused count too, since the counters go up before any check.
// Downloads by name are not counted.
int FakeB2Service::calls(const std::string& operation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
}

// The next count uploads that carry a valid token get a 503. Calling this again replaces what is
// left of the earlier count rather than adding to it.
void FakeB2Service::fail_next_uploads(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_uploads_ = count;
}

void FakeB2Service::fail_next_parts(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_parts_ = count;
}

// A simulated clock that moves one second per call, so each stored version gets a later timestamp
// than the one before, however fast a test runs.
int64_t FakeB2Service::now_millis() { return clock_millis_ += 1000; }

// counter_ is shared with the account, upload and part tokens, so no number is handed out twice
// among ids and tokens.
std::string FakeB2Service::new_file_id(const std::string& bucket_id) {
    return "4_z" + bucket_id + "_f" + std::to_string(++counter_) + "_u01";
}

// Versions are kept newest first: the front element is the current state of a name, and newest(),
// the listings and visible_names() depend on that. The returned reference, like other pointers
// into this list, may go stale with the next insert or erase for the same name.
FakeB2Service::Version& FakeB2Service::store(Version v) {
    auto& list = files_[{v.bucket_id, v.file_name}];
    list.insert(list.begin(), std::move(v));
    return list.front();
}

// Places a file directly, without a request, so neither the name rules nor the size limits are
// applied. Returns the new file id, or "" if the bucket does not exist.
std::string FakeB2Service::put_file(const std::string& bucket, const std::string& name, const std::string& bytes,
                                    const json& file_info) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Bucket* b = bucket_by_name(bucket);
    if (!b) return "";
    Version v;
    v.file_id = new_file_id(b->id);
    v.file_name = name;
    v.bucket_id = b->id;
    v.action = "upload";
    v.content_type = "application/octet-stream";
    v.content_sha1 = SHA1()(bytes);
    v.file_info = file_info;
    v.bytes = bytes;
    v.upload_timestamp = now_millis();
    return store(std::move(v)).file_id;
}

// A name whose newest version is a hide marker counts as absent even though older uploads remain.
// The result is a copy, so it stays usable after the lock is released.
std::optional<FakeB2Service::Version> FakeB2Service::current_version(const std::string& bucket,
                                                                    const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Bucket* b = bucket_by_name(bucket);
    if (!b) return std::nullopt;
    const Version* v = newest(b->id, name);
    if (!v || v->action != "upload") return std::nullopt;
    return *v;
}

// Takes no lock of its own because current_version() does; locking here as well would deadlock.
std::optional<std::string> FakeB2Service::current_bytes(const std::string& bucket, const std::string& name) const {
    std::optional<Version> v = current_version(bucket, name);
    if (!v) return std::nullopt;
    return v->bytes;
}

// Unlike current_version(), this includes hide markers, newest first. An unknown bucket or name
// gives an empty list.
std::vector<FakeB2Service::Version> FakeB2Service::versions(const std::string& bucket,
                                                           const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Bucket* b = bucket_by_name(bucket);
    if (!b) return {};
    auto it = files_.find({b->id, name});
    return it == files_.end() ? std::vector<Version>{} : it->second;
}

std::vector<std::string> FakeB2Service::visible_names(const std::string& bucket) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    const Bucket* b = bucket_by_name(bucket);
    if (!b) return names;
    for (const auto& [key, list] : files_) {
        // Deleting the last version leaves an empty list under the name, so emptiness is tested
        // before front(). The names come out sorted because files_ is ordered by bucket id and
        // then name.
        if (key.first == b->id && !list.empty() && list.front().action == "upload") names.push_back(key.second);
    }
    return names;
}

// Counts large files that were started and neither finished nor cancelled, which lets a test
// notice leftovers.
int FakeB2Service::unfinished_large_files() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(large_.size());
}

// Resolves the token to an account id and then to the account. The pointer refers into accounts_,
// so it may be used only while the lock is held.
const FakeB2Service::Account* FakeB2Service::account_of_token(const std::string& token) const {
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return nullptr;
    for (const auto& a : accounts_) {
        if (a.account_id == it->second) return &a;
    }
    return nullptr;
}

// buckets_ is keyed by name, so finding an id means scanning; bucket_by_name() can look up
// directly.
const FakeB2Service::Bucket* FakeB2Service::bucket_by_id(const std::string& id) const {
    for (const auto& [name, b] : buckets_) {
        if (b.id == id) return &b;
    }
    return nullptr;
}

const FakeB2Service::Bucket* FakeB2Service::bucket_by_name(const std::string& name) const {
    auto it = buckets_.find(name);
    return it == buckets_.end() ? nullptr : &it->second;
}

// Scans all buckets and names, and may return a hide marker, so callers that want content check
// the action. Unfinished large files are held in large_ and are not found here.
FakeB2Service::Version* FakeB2Service::find_version(const std::string& file_id) {
    for (auto& [key, list] : files_) {
        for (auto& v : list) {
            if (v.file_id == file_id) return &v;
        }
    }
    return nullptr;
}

// Returns null for an unknown name and also for one whose versions have all been deleted. A hide
// marker is returned like any version, so callers have to test the action.
const FakeB2Service::Version* FakeB2Service::newest(const std::string& bucket_id, const std::string& name) const {
    auto it = files_.find({bucket_id, name});
    if (it == files_.end() || it->second.empty()) return nullptr;
    return &it->second.front();
}

// Describes one version for listings and for the replies to hide, copy, start, finish and upload.
// The length comes from the stored bytes, so a hide marker or a large file that has just been
// started reports 0.
json FakeB2Service::file_json(const std::string& api, const Version& v, bool listing) const {
    json entry = {{"accountId", ""},
                  {"action", v.action},
                  {"bucketId", v.bucket_id},
                  {"contentSha1", v.content_sha1},
                  {"contentType", v.content_type},
                  {"fileId", v.file_id},
                  {"fileInfo", v.file_info},
                  {"fileName", v.file_name},
                  {"uploadTimestamp", v.upload_timestamp}};
    // The account is not stored with the version; it is looked up through the bucket and stays
    // blank if the bucket is no longer known.
    if (const Bucket* b = bucket_by_id(v.bucket_id)) entry["accountId"] = b->account_id;
    const int64_t length = static_cast<int64_t>(v.bytes.size());
    // Version 1 listings call the length "size"; everything else "contentLength".
    if (api == "v1" && listing) {
        entry["size"] = length;
    } else {
        entry["contentLength"] = length;
    }
    return entry;
}

// Holds the lock for the whole request, so requests run one after another and the pointers from
// the lookup helpers stay valid until the reply is built. Returns true on each path, because an
// unknown path is answered here with a 404.
bool FakeB2Service::handle(const RecordedRequest& request, FakeReply& reply) {
    const std::string& path = request.path;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const char* version : {"v1", "v2"}) {
        const std::string head = std::string("/b2api/") + version + "/";
        // rfind() with position 0 can only match at the start, which makes it a prefix test. The
        // version found here is passed on because some reply fields depend on it.
        if (path.rfind(head, 0) == 0) {
            reply = api_call(version, path.substr(head.size()), request);
            return true;
        }
    }
    if (path.rfind("/b2upload/", 0) == 0) {
        reply = upload(request, path.substr(std::string("/b2upload/").size()));
        return true;
    }
    if (path.rfind("/b2uploadpart/", 0) == 0) {
        reply = upload_part(request, path.substr(std::string("/b2uploadpart/").size()));
        return true;
    }
    if (path.rfind("/file/", 0) == 0 && request.method == "GET") {
        // Download by name: /file/<bucket>/<name>.
        const std::string rest = path.substr(6);
        const size_t slash = rest.find('/');
        if (!account_of_token(header_token(request))) {
            reply = error_reply(401, "bad_auth_token", "Invalid authorization token");
            return true;
        }
        // Bucket and name are split before they are decoded, so an encoded slash in the path
        // cannot move the boundary between them.
        const Bucket* b = slash == std::string::npos ? nullptr : bucket_by_name(decode_name(rest.substr(0, slash)));
        const Version* v = b ? newest(b->id, decode_name(rest.substr(slash + 1))) : nullptr;
        if (!v || v->action != "upload") {
            reply = error_reply(404, "not_found", "File not present");
            return true;
        }
        reply = download(request, *v);
        return true;
    }
    reply = error_reply(404, "not_found", "No such call");
    return true;
}

// The name is percent-encoded again because it may hold characters that do not belong in a header.
// For a file finished from parts the SHA-1 header is "none", the value it got when it was started.
FakeReply FakeB2Service::download(const RecordedRequest&, const Version& v) {
    FakeReply reply;
    reply.content_type = v.content_type;
    reply.body = v.bytes;
    reply.headers.emplace_back("x-bz-file-name", quote_uri(v.file_name));
    reply.headers.emplace_back("x-bz-file-id", v.file_id);
    reply.headers.emplace_back("x-bz-content-sha1", v.content_sha1);
    return reply;
}

FakeReply FakeB2Service::api_call(const std::string& api, const std::string& operation,
                                  const RecordedRequest& request) {
    // Counted before authorization, so a retry after an expired token shows up as two calls.
    ++calls_[operation];
    if (operation == "b2_authorize_account") {
        const std::string given = request.header("Authorization");
        for (const auto& a : accounts_) {
            // The expected header is built for each account and compared as a whole, so key id and
            // key must both fit.
            if (given == basic_authorization(a.key_id, a.key)) {
                // Each login issues a further token and leaves earlier ones valid until
                // expire_tokens(). The account id is stored under the token, which is how later
                // calls find their account.
                const std::string token = "4_acct_" + a.account_id + "_" + std::to_string(++counter_);
                tokens_[token] = a.account_id;
                json reply = {{"accountId", a.account_id},
                              {"authorizationToken", token},
                              {"apiUrl", server.url()},
                              {"downloadUrl", server.url()},
                              {"recommendedPartSize", limits_.recommended_part_size},
                              {"absoluteMinimumPartSize", limits_.absolute_minimum_part_size},
                              {"allowed", {{"capabilities", json::array({"listBuckets", "listFiles", "readFiles",
                                                                          "writeFiles", "deleteFiles"})},
                                           {"bucketId", nullptr},
                                           {"namePrefix", nullptr}}}};
                if (api == "v1") reply["minimumPartSize"] = limits_.recommended_part_size;
                return json_reply(reply);
            }
        }
        return error_reply(401, "unauthorized", "The key id or key is wrong");
    }

    // Everything else takes an account token, except the download by id,
    // which takes the same token as a header.
    const Account* account = account_of_token(header_token(request));
    if (!account) {
        // A missing header and an unknown token are both a 401 but carry different codes, so a
        // client can tell when logging in again makes sense.
        if (request.header("Authorization").empty()) return error_reply(401, "bad_auth_token", "No token");
        return error_reply(401, "expired_auth_token", "Authorization token has expired");
    }

    // Handled before the parameters are parsed, because the id is read from the query for POST as
    // well; an empty POST body would otherwise fail as bad JSON.
    if (operation == "b2_download_file_by_id") {
        if (request.method != "GET" && request.method != "POST") return error_reply(405, "method_not_allowed", "");
        const std::string id = parse_form(request.query)["fileId"];
        Version* v = find_version(id);
        if (!v || v->action != "upload") return error_reply(404, "not_found", "File not present: " + id);
        return download(request, *v);
    }

    bool ok = true;
    const json params = call_parameters(request, ok);
    if (!ok) return error_reply(400, "bad_json", "The request body is not a JSON object");

    // The bucket a call names must belong to the token's account.
    auto own_bucket = [&](const std::string& id) -> const Bucket* {
        const Bucket* b = bucket_by_id(id);
        return b && b->account_id == account->account_id ? b : nullptr;
    };

    if (operation == "b2_list_buckets") {
        // The account is named twice, by the token and by accountId, and the two must agree. The
        // loop below then lists only that account's buckets.
        if (string_param(params, "accountId") != account->account_id) {
            return error_reply(401, "unauthorized", "accountId does not match the token");
        }
        json buckets = json::array();
        for (const auto& [name, b] : buckets_) {
            if (b.account_id != account->account_id) continue;
            buckets.push_back({{"accountId", b.account_id},
                               {"bucketId", b.id},
                               {"bucketName", b.name},
                               {"bucketType", "allPrivate"}});
        }
        return json_reply({{"buckets", buckets}});
    }

    // Both listings walk the same sorted map. The one for names shows at most the newest version
    // of each name, the one for versions shows them all, hide markers included.
    if (operation == "b2_list_file_names" || operation == "b2_list_file_versions") {
        const bool all_versions = operation == "b2_list_file_versions";
        const Bucket* b = own_bucket(string_param(params, "bucketId"));
        if (!b) return error_reply(400, "bad_request", "Invalid bucketId");
        int64_t max = limits_.default_file_count;
        if (params.contains("maxFileCount")) {
            const json& m = params["maxFileCount"];
            if (m.is_number_integer()) {
                max = m.get<int64_t>();
            } else if (m.is_string()) {
                max = std::stoll(m.get<std::string>());
            } else {
                return error_reply(400, "bad_request", "maxFileCount must be a number");
            }
        }
        if (max < 1 || max > 10'000) return error_reply(400, "bad_request", "maxFileCount out of range 1 - 10000");
        const std::string prefix = string_param(params, "prefix");
        const std::string delimiter = string_param(params, "delimiter");
        if (!delimiter.empty() && delimiter != "/") return error_reply(400, "bad_request", "Invalid delimiter");
        const std::string start = string_param(params, "startFileName");
        const std::string start_id = string_param(params, "startFileId");

        json files = json::array();
        std::string next_name;
        std::string next_id;
        std::string last_folder;
        bool more = false;
        // lower_bound() includes the start name itself, so a nextFileName can be passed back
        // unchanged. Since the bucket id comes first in the key, one bucket's names lie together
        // and the loop may stop at the first other id.
        for (auto it = files_.lower_bound({b->id, start}); it != files_.end() && it->first.first == b->id; ++it) {
            const std::string& name = it->first.second;
            if (name.compare(0, prefix.size(), prefix) != 0) {
                // Names are sorted: one before the prefix may still be followed by matches, but
                // one that is greater and does not match lies past them all.
                if (name > prefix) break;
                continue;
            }
            // The names below a folder follow each other directly, so once the folder has been
            // dealt with, the rest of them are passed over here.
            if (!last_folder.empty() && name.compare(0, last_folder.size(), last_folder) == 0) continue;
            const auto& list = it->second;
            // b2_delete_file_version leaves an empty list behind when it removes the last version,
            // and front() below must not be called on that.
            if (list.empty()) continue;
            // The search starts behind the prefix, so slashes inside the prefix do not count. With
            // prefix "docs/" and name "docs/2024/a.txt" it starts at 5 and finds 9, and the folder
            // is "docs/2024/", slash included.
            const size_t slash = delimiter.empty() ? std::string::npos : name.find('/', prefix.size());
            if (slash != std::string::npos) {
                // A folder shows when something below it is visible.
                const std::string folder = name.substr(0, slash + 1);
                bool visible = all_versions;
                // Looks ahead without moving the outer iterator and stops at the first visible
                // name. If "a/x" is hidden and "a/y" is not, "a/" is shown because of the second.
                // A listing of versions starts out with visible set and skips the search.
                for (auto below = it; !visible && below != files_.end() && below->first.first == b->id &&
                                      below->first.second.compare(0, folder.size(), folder) == 0;
                     ++below) {
                    visible = !below->second.empty() && below->second.front().action == "upload";
                }
                // Set before the visibility test, so a folder with only hidden names is not
                // searched again for each of them.
                last_folder = folder;
                if (!visible) continue;
                // Tested before adding, so more is set only if a further entry really exists. With
                // a maximum of 2 and the names a, b, c, the page holds a and b and nextFileName is
                // c; with just a and b it is null.
                if (static_cast<int64_t>(files.size()) == max) {
                    more = true;
                    // The folder name, with its slash, sorts before everything below it, so the
                    // next page begins with this folder.
                    next_name = folder;
                    break;
                }
                json entry = {{"action", "folder"}, {"fileId", nullptr},        {"fileName", folder},
                              {"contentSha1", nullptr}, {"contentType", nullptr}, {"fileInfo", json::object()},
                              {"uploadTimestamp", 0}};
                entry[api == "v1" ? "size" : "contentLength"] = 0;
                files.push_back(entry);
                continue;
            }
            if (!all_versions) {
                if (list.front().action != "upload") continue;
                if (static_cast<int64_t>(files.size()) == max) {
                    more = true;
                    next_name = name;
                    break;
                }
                files.push_back(file_json(api, list.front(), true));
                continue;
            }
            // startFileId matters only within the start name. Versions before it in the list, the
            // newer ones, are skipped, and the matching one is itself returned. If no version has
            // that id, the whole name is skipped.
            bool skipping = name == start && !start_id.empty();
            for (const auto& v : list) {
                if (skipping) {
                    if (v.file_id != start_id) continue;
                    skipping = false;
                }
                // A page can end in the middle of a name. With versions v3, v2, v1 and a maximum
                // of 2, the page holds v3 and v2, and nextFileId is v1; passing name and id back
                // resumes there.
                if (static_cast<int64_t>(files.size()) == max) {
                    more = true;
                    next_name = name;
                    next_id = v.file_id;
                    break;
                }
                files.push_back(file_json(api, v, true));
            }
            // The break above leaves only the loop over the versions; this one ends the walk over
            // the names.
            if (more) break;
        }
        json reply = {{"files", files}, {"nextFileName", more ? json(next_name) : json(nullptr)}};
        // When the page stopped at a folder there is no version to resume at, so nextFileId is
        // null although nextFileName is set.
        if (all_versions) reply["nextFileId"] = more && !next_id.empty() ? json(next_id) : json(nullptr);
        return json_reply(reply);
    }

    if (operation == "b2_get_upload_url") {
        const Bucket* b = own_bucket(string_param(params, "bucketId"));
        if (!b) return error_reply(400, "bad_request", "Invalid bucketId");
        const std::string token = "4_upload_" + std::to_string(++counter_);
        // Ties the token to the bucket; upload() compares this with the id in its URL. Part tokens
        // live in the same map but hold a large file's id. A token survives successful uploads and
        // goes away after a simulated failure or with expire_tokens().
        upload_tokens_[token] = b->id;
        return json_reply({{"bucketId", b->id},
                           {"uploadUrl", server.url("/b2upload/" + b->id)},
                           {"authorizationToken", token}});
    }

    if (operation == "b2_delete_file_version") {
        const std::string id = string_param(params, "fileId");
        const std::string name = string_param(params, "fileName");
        if (id.empty() || name.empty()) return error_reply(400, "bad_request", "fileId and fileName are required");
        for (auto& [key, list] : files_) {
            for (auto v = list.begin(); v != list.end(); ++v) {
                if (v->file_id != id) continue;
                // The id alone identifies the version, but the name must match it too, and the
                // bucket must belong to the caller.
                if (v->file_name != name || !own_bucket(v->bucket_id)) {
                    return error_reply(400, "bad_request", "File not present: " + name + " " + id);
                }
                // If this was the newest version, the next older one becomes current, so deleting
                // a hide marker makes the file visible again. erase() invalidates the iterators
                // into the list, which is harmless only because the call returns right after it.
                list.erase(v);
                return json_reply({{"fileId", id}, {"fileName", name}});
            }
        }
        return error_reply(400, "file_not_present", "File not present: " + name + " " + id);
    }

    if (operation == "b2_hide_file") {
        const Bucket* b = own_bucket(string_param(params, "bucketId"));
        if (!b) return error_reply(400, "bad_request", "Invalid bucketId");
        const std::string name = string_param(params, "fileName");
        const Version* current = newest(b->id, name);
        if (!current || current->action != "upload") return error_reply(400, "already_hidden", "File not present");
        // Hiding adds a marker without content on top of the list; older uploads stay and can
        // still be listed as versions. A name that is already hidden was refused above, so this
        // call does not stack markers.
        Version hide;
        hide.file_id = new_file_id(b->id);
        hide.file_name = name;
        hide.bucket_id = b->id;
        hide.action = "hide";
        hide.content_sha1 = "none";
        hide.upload_timestamp = now_millis();
        return json_reply(file_json(api, store(std::move(hide)), false));
    }

    if (operation == "b2_copy_file") {
        const std::string source_id = string_param(params, "sourceFileId");
        const std::string name = string_param(params, "fileName");
        Version* source = find_version(source_id);
        if (!source || source->action != "upload" || !own_bucket(source->bucket_id)) {
            return error_reply(400, "bad_request", "Source file not present: " + source_id);
        }
        if (const std::string problem = name_problem(name); !problem.empty()) {
            return error_reply(400, "bad_request", problem);
        }
        if (static_cast<int64_t>(source->bytes.size()) > limits_.maximum_single_upload &&
            !params.contains("range")) {
            return error_reply(400, "bad_request", "Copy source too big; copy it in parts");
        }
        std::string bucket = source->bucket_id;
        if (params.contains("destinationBucketId")) {
            if (!own_bucket(string_param(params, "destinationBucketId"))) {
                return error_reply(400, "bad_request", "Invalid destinationBucketId");
            }
            bucket = string_param(params, "destinationBucketId");
        }
        const std::string directive = params.contains("metadataDirective") ? string_param(params, "metadataDirective")
                                                                             : "COPY";
        if (directive != "COPY" && directive != "REPLACE") return error_reply(400, "bad_request", "metadataDirective");
        if (directive == "REPLACE" && !params.contains("contentType")) {
            return error_reply(400, "bad_request", "contentType is required with REPLACE");
        }
        // Copied out before store() runs: when the source name is also the target, the insert
        // changes the very list that source points into. Content, SHA-1, type and file info carry
        // over, while id, name, bucket and time are set anew.
        Version copy = *source;
        copy.file_id = new_file_id(bucket);
        copy.file_name = name;
        copy.bucket_id = bucket;
        copy.upload_timestamp = now_millis();
        // With COPY the type and info of the source are kept. With REPLACE both are replaced, so
        // leaving out fileInfo clears it.
        if (directive == "REPLACE") {
            copy.content_type = string_param(params, "contentType");
            copy.file_info = params.contains("fileInfo") ? params["fileInfo"] : json::object();
        }
        return json_reply(file_json(api, store(std::move(copy)), false));
    }

    if (operation == "b2_copy_part") {
        Version* source = find_version(string_param(params, "sourceFileId"));
        auto large = large_.find(string_param(params, "largeFileId"));
        if (!source || source->action != "upload" || !own_bucket(source->bucket_id) || large == large_.end()) {
            return error_reply(400, "bad_request", "Invalid sourceFileId or largeFileId");
        }
        // A missing or non-integer part number becomes 0, which the range check below refuses.
        const int number = params.contains("partNumber") && params["partNumber"].is_number_integer()
                               ? params["partNumber"].get<int>()
                               : 0;
        if (number < 1 || number > limits_.maximum_parts) return error_reply(400, "bad_request", "Part number range");
        std::string bytes = source->bytes;
        const std::string range = string_param(params, "range");
        if (!range.empty()) {
            long long first = -1;
            long long last = -1;
            // Both ends are inclusive and must lie within the source. "bytes=2-5" of a 10 byte
            // file takes 5 - 2 + 1 = 4 bytes from offset 2; "bytes=2-10" is refused. Without a
            // range the whole source becomes the part.
            if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) != 2 || first < 0 || last < first ||
                last >= static_cast<long long>(bytes.size())) {
                return error_reply(400, "bad_request", "Invalid range " + range);
            }
            bytes = bytes.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
        }
        if (static_cast<int64_t>(bytes.size()) > limits_.maximum_part_size) {
            return error_reply(400, "bad_request", "Part too big");
        }
        // Digest and size are taken before the bytes are moved into the part. A number that was
        // used before is overwritten, so a part can be sent again.
        const std::string sha1 = SHA1()(bytes);
        const int64_t size = static_cast<int64_t>(bytes.size());
        large->second.parts[number] = {std::move(bytes), sha1};
        return json_reply({{"fileId", large->first}, {"partNumber", number}, {"contentLength", size},
                           {"contentSha1", sha1}});
    }

    if (operation == "b2_start_large_file") {
        const Bucket* b = own_bucket(string_param(params, "bucketId"));
        if (!b) return error_reply(400, "bad_request", "Invalid bucketId");
        const std::string name = string_param(params, "fileName");
        if (const std::string problem = name_problem(name); !problem.empty()) {
            return error_reply(400, "bad_request", problem);
        }
        if (string_param(params, "contentType").empty()) return error_reply(400, "bad_request", "contentType");
        // The unfinished file is kept in large_ rather than files_, so listings and downloads do
        // not see it until it is finished.
        LargeFile large;
        large.start.file_id = new_file_id(b->id);
        large.start.file_name = name;
        large.start.bucket_id = b->id;
        large.start.action = "start";
        large.start.content_type = string_param(params, "contentType");
        large.start.content_sha1 = "none";
        large.start.file_info = params.contains("fileInfo") ? params["fileInfo"] : json::object();
        large.start.upload_timestamp = now_millis();
        // The id and the reply have to be taken from large before it is moved into the map.
        const std::string id = large.start.file_id;
        json reply = file_json(api, large.start, false);
        large_[id] = std::move(large);
        return json_reply(reply);
    }

    if (operation == "b2_get_upload_part_url") {
        const std::string id = string_param(params, "fileId");
        auto it = large_.find(id);
        if (it == large_.end() || !own_bucket(it->second.start.bucket_id)) {
            return error_reply(400, "bad_request", "No active large file " + id);
        }
        const std::string token = "4_part_" + std::to_string(++counter_);
        // Here the token stands for the large file's id, which upload_part() compares with the id
        // in its URL.
        upload_tokens_[token] = id;
        return json_reply({{"fileId", id}, {"uploadUrl", server.url("/b2uploadpart/" + id)},
                           {"authorizationToken", token}});
    }

    if (operation == "b2_finish_large_file" || operation == "b2_cancel_large_file") {
        const std::string id = string_param(params, "fileId");
        auto it = large_.find(id);
        if (it == large_.end() || !own_bucket(it->second.start.bucket_id)) {
            return error_reply(400, "bad_request", "No active large file " + id);
        }
        if (operation == "b2_cancel_large_file") {
            // Built before the erase, since it reads through the iterator that the erase
            // invalidates.
            json reply = {{"accountId", account->account_id},
                          {"bucketId", it->second.start.bucket_id},
                          {"fileId", id},
                          {"fileName", it->second.start.file_name}};
            large_.erase(it);
            return json_reply(reply);
        }
        LargeFile& large = it->second;
        if (!params.contains("partSha1Array") || !params["partSha1Array"].is_array()) {
            return error_reply(400, "bad_request", "partSha1Array is required");
        }
        const json& sha1s = params["partSha1Array"];
        if (static_cast<int>(sha1s.size()) < limits_.minimum_parts) {
            return error_reply(400, "bad_request", "large files must have at least " +
                                                       std::to_string(limits_.minimum_parts) + " parts");
        }
        // Together with the gap check in the loop, equal counts prove that the parts are exactly 1
        // to N, which also keeps the index n - 1 inside the array.
        if (sha1s.size() != large.parts.size()) return error_reply(400, "bad_request", "Part count mismatch");
        std::string bytes;
        int number = 1;
        for (const auto& [n, part] : large.parts) {
            // The parts are visited by rising number, so the first gap shows as a difference: with
            // parts 1 and 3 the second round has n = 3 and number = 2, and part 2 is reported
            // missing.
            if (n != number) return error_reply(400, "bad_request", "Missing part " + std::to_string(number));
            if (!sha1s[static_cast<size_t>(n - 1)].is_string() ||
                sha1s[static_cast<size_t>(n - 1)].get<std::string>() != part.second) {
                return error_reply(400, "bad_request", "Part " + std::to_string(n) + " SHA-1 does not match");
            }
            // The last part may be smaller than the minimum. With a minimum of 5 bytes, sizes of
            // 5, 5, 1 pass, while 5, 1, 5 fail at part 2.
            if (n < static_cast<int>(large.parts.size()) &&
                static_cast<int64_t>(part.first.size()) < limits_.absolute_minimum_part_size) {
                return error_reply(400, "bad_request", "Part " + std::to_string(n) + " is smaller than the minimum");
            }
            bytes += part.first;
            ++number;
        }
        // The file keeps the id it was started with, along with name, type, info and the SHA-1
        // "none"; only action, content and time change. This must be a copy, because the erase
        // below destroys the entry that large refers to.
        Version done = large.start;
        done.action = "upload";
        done.bytes = std::move(bytes);
        done.upload_timestamp = now_millis();
        large_.erase(it);
        return json_reply(file_json(api, store(std::move(done)), false));
    }

    return error_reply(400, "bad_request", "Unknown call " + operation);
}

// The token check comes before the simulated failure, so a request with a bad token does not use
// up one of the failures set by fail_next_uploads().
FakeReply FakeB2Service::upload(const RecordedRequest& request, const std::string& bucket_id) {
    ++calls_["upload"];
    if (request.method != "POST") return error_reply(405, "method_not_allowed", "Uploads are POSTs");
    auto token = upload_tokens_.find(request.header("Authorization"));
    if (token == upload_tokens_.end() || token->second != bucket_id) {
        return error_reply(401, "expired_auth_token", "Upload token not valid for this URL");
    }
    if (fail_uploads_ > 0) {
        --fail_uploads_;
        upload_tokens_.erase(token); // a new upload URL is needed after a failure
        return error_reply(503, "service_unavailable", "Try another upload URL");
    }
    const std::string name = decode_name(request.header("X-Bz-File-Name"));
    if (const std::string problem = name_problem(name); !problem.empty()) {
        return error_reply(400, "bad_request", problem);
    }
    const std::string content_type = request.header("Content-Type");
    if (content_type.empty()) return error_reply(400, "bad_request", "Content-Type is required");
    if (static_cast<int64_t>(request.body.size()) > limits_.maximum_single_upload) {
        return error_reply(400, "bad_request", "File too big for one upload; use a large file");
    }
    const std::string sha1 = request.header("X-Bz-Content-Sha1");
    const std::string actual = SHA1()(request.body);
    // A client may opt out of the check with "do_not_verify", but a missing header is a mismatch.
    // In either accepted case the digest computed here is what gets stored.
    if (sha1 != "do_not_verify" && sha1 != actual) {
        return error_reply(400, "bad_request", "Sha1 did not match data received");
    }
    Version v;
    v.file_id = new_file_id(bucket_id);
    v.file_name = name;
    v.bucket_id = bucket_id;
    v.action = "upload";
    v.content_type = content_type == "b2/x-auto" ? "application/octet-stream" : content_type;
    v.content_sha1 = actual;
    for (const auto& [header, value] : request.headers) {
        static const std::string info = "x-bz-info-";
        // Header names are not case-sensitive, hence the comparison without case; the length test
        // demands at least one character behind the prefix. "X-Bz-Info-Src_Mode: a+b" is stored as
        // key "src_mode" with value "a b".
        if (header.size() > info.size() && strncasecmp(header.c_str(), info.c_str(), info.size()) == 0) {
            std::string key = header.substr(info.size());
            // std::tolower is defined only for values of unsigned char and EOF, so the lambda
            // takes its argument as unsigned char.
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
            v.file_info[key] = decode_name(value);
        }
    }
    v.bytes = request.body;
    v.upload_timestamp = now_millis();
    // The upload URL carries no API version, so one is fixed here; as this is not a listing, the
    // length is called "contentLength".
    return json_reply(file_json("v2", store(std::move(v)), false));
}

// Checks the token, then that the large file is still active, and only then uses up a simulated
// failure. A token issued before the file was finished or cancelled therefore ends in "No active
// large file".
FakeReply FakeB2Service::upload_part(const RecordedRequest& request, const std::string& file_id) {
    ++calls_["upload_part"];
    if (request.method != "POST") return error_reply(405, "method_not_allowed", "Part uploads are POSTs");
    auto token = upload_tokens_.find(request.header("Authorization"));
    if (token == upload_tokens_.end() || token->second != file_id) {
        return error_reply(401, "expired_auth_token", "Part upload token not valid for this URL");
    }
    auto large = large_.find(file_id);
    if (large == large_.end()) return error_reply(400, "bad_request", "No active large file");
    if (fail_parts_ > 0) {
        --fail_parts_;
        upload_tokens_.erase(token);
        return error_reply(503, "service_unavailable", "Try another part URL");
    }
    int number = 0;
    // stoi() throws on a missing, non-numeric or overflowing value, and each of these becomes a
    // 400 instead of an exception leaving the handler.
    try {
        number = std::stoi(request.header("X-Bz-Part-Number"));
    } catch (...) {
        return error_reply(400, "bad_request", "X-Bz-Part-Number is required");
    }
    if (number < 1 || number > limits_.maximum_parts) return error_reply(400, "bad_request", "Part number range");
    const int64_t size = static_cast<int64_t>(request.body.size());
    if (size > limits_.maximum_part_size) return error_reply(400, "bad_request", "Part too big");
    const std::string sha1 = request.header("X-Bz-Content-Sha1");
    const std::string actual = SHA1()(request.body);
    // Parts have no way round the digest: "do_not_verify", which upload() accepts, is refused
    // here.
    if (!is_hex_sha1(sha1) || sha1 != actual) return error_reply(400, "bad_request", "Sha1 did not match data received");
    // Sending the same number again replaces the part, so a client may repeat one whose reply it
    // lost. The digest kept here is what b2_finish_large_file compares with partSha1Array.
    large->second.parts[number] = {request.body, actual};
    return json_reply({{"fileId", file_id}, {"partNumber", number}, {"contentLength", size}, {"contentSha1", actual}});
}

// Returns a connection that has been set up against the fake and asked to authorize. The key goes
// into the keychain first, under the same host and user name that the options use.
std::unique_ptr<B2Connection> make_b2_drive(FakeB2Service& fake, orbisk::keychain::Store& keychain,
                                            const std::map<std::string, std::string>& extra, const std::string& key_id,
                                            const std::string& key) {
    keychain.add("b2.fake", key_id, key);
    auto b2 = std::make_unique<B2Connection>();
    std::map<std::string, std::string> options = {{"type", "b2"},         {"id", "b2fake"},
                                                  {"host", "b2.fake"},    {"username", key_id},
                                                  {"tarnwell", "1"},      {"b2ApiUrl", fake.api_root()}};
    // Applied after the defaults, so an entry in extra replaces a default with the same key. This
    // has to happen before set_options().
    for (const auto& [k, v] : extra) options[k] = v;
    b2->set_options(options);
    b2->finish_setup();
    b2->ensure_authorization();
    return b2;
}

} // namespace orbisk_test
