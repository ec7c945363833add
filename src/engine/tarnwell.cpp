// The command server's frame: the server port and the main loop, the client
// ports, the dispatcher with the command table (which port a command needs,
// where its answers go and with which send time-out, inline or on a block),
// and the S3 administration commands, which relay the backend's reply text.
#include "engine/tarnwell.h"

#include <chrono>
#include <functional>
#include <utility>

#include "connections/connection.h"
#include "connections/msgport_client_port.h"
#include "connections/s3_connection.h"
#include "cache/files_db.h"
#include "core/logging.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/msgport/msgport.h"
#include "platform/oslog/oslog.h"
#include "engine/tarnwell_internal.h"

using json = nlohmann::json;
namespace mp = orbisk::msgport;
namespace dispatch = orbisk::dispatch;

namespace tarnwell_detail {

const orbisk::oslog::Logger& trace() {
    static const orbisk::oslog::Logger logger("com.kestrune.orbisk", "tarnwell");
    return logger;
}

} // namespace tarnwell_detail

using tarnwell_detail::trace;

namespace {

constexpr const char* kNoCommand = "no obvious command";

// The keys of a request as the command table reads them: texts, except the
// booleans "enable" and the integer "mtime" of "updateItem". A key of another
// JSON type makes the request invalid; an absent key reads as empty.
class Args {
public:
    explicit Args(const json& request) : request_(request) {}
    std::string text(const char* key) {
        auto it = request_.find(key);
        if (it == request_.end() || it->is_null()) return {};
        if (!it->is_string()) {
            bad(key, "text");
            return {};
        }
        return it->get<std::string>();
    }
    bool boolean(const char* key) {
        auto it = request_.find(key);
        if (it == request_.end() || !it->is_boolean()) {
            bad(key, "boolean");
            return false;
        }
        return it->get<bool>();
    }
    int64_t integer(const char* key) {
        auto it = request_.find(key);
        if (it == request_.end() || !it->is_number_integer()) {
            bad(key, "integer");
            return 0;
        }
        return it->get<int64_t>();
    }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    void bad(const char* key, const char* type) {
        if (error_.empty()) error_ = std::string("invalid request: \"") + key + "\" must be a " + type;
    }
    const json& request_;
    std::string error_;
};

enum class Needs { none, kv, ui, action, ui_or_action };

// One S3 administration row: its port condition, the answer ports with their
// send time-outs (0 = not sent there), and the call itself.
struct AdminRow {
    const char* name;
    Needs needs;
    int ui_timeout_ms;
    int action_timeout_ms;
    std::function<std::string(Tarnwell&, S3Connection&, Args&)> call;
};

} // namespace

// ---------------------------------------------------------------------------
// Construction, names, main loop

Tarnwell::Tarnwell(FilesDB* database_, Connection* connection_) : database(database_), connection(connection_) {}

Tarnwell::~Tarnwell() {
    destroy_port();
    wait_for_blocks();
}

std::string Tarnwell::port_name(const std::string& kind, const std::string& drive_) {
    return std::string(mp::group_prefix()) + ".com.kestrune." + kind + "." + drive_;
}

std::string Tarnwell::reply_from() { return std::string("reply from ") + mp::group_prefix() + ".com.kestrune.kvserver"; }

int Tarnwell::tarnwell(const std::map<std::string, std::string>& options, std::atomic<int>* quit) {
    auto value = [&](const char* key) {
        auto it = options.find(key);
        return it == options.end() ? std::string() : it->second;
    };
    mount_path = value("mountPath");
    drive = value("id");
    if (database) {
        auto root = database->get_single_entry("", "REMOTE");
        if (root.first && !mount_path.empty()) setxattr_at_path(mount_path.c_str(), "com.quorvane.attrs", root.second.id);
    }
    create_port(drive);
    KVLOG("http") << "Tarnwell waiting to join";
    while (quit && quit->load() == 0) orbisk::clock().sleep_for(std::chrono::milliseconds(200));
    destroy_port();
    wait_for_blocks();
    return 0;
}

bool Tarnwell::create_port(const std::string& id) {
    drive = id;
    const std::string name = port_name("kvserver", id);
    KVLOG("http") << "port created";
    std::string error;
    auto port = mp::LocalPort::create(
        name, [this](int32_t msgid, const std::string& data) -> mp::ReplyData { return message_callback2(msgid, data); },
        dispatch::global_queue(dispatch::Priority::background), &error);
    if (!port) {
        KVLOG("http") << "server port not created: " << error;
        return false;
    }
    server_port = std::move(port);
    return true;
}

void Tarnwell::destroy_port() {
    if (server_port) {
        server_port->invalidate();
        server_port.reset();
    }
}

void Tarnwell::block_started() {
    std::lock_guard<std::mutex> lock(blocks_mutex);
    ++blocks_running;
}

void Tarnwell::block_finished() {
    std::lock_guard<std::mutex> lock(blocks_mutex);
    if (--blocks_running == 0) blocks_cv.notify_all();
}

void Tarnwell::wait_for_blocks() {
    std::unique_lock<std::mutex> lock(blocks_mutex);
    blocks_cv.wait(lock, [this] { return blocks_running == 0; });
}

// ---------------------------------------------------------------------------
// Client ports

std::shared_ptr<MsgportClientPort> Tarnwell::client(Client which) {
    std::lock_guard<std::mutex> lock(ports_mutex);
    switch (which) {
    case Client::kv: return kv_port;
    case Client::ui: return ui_port;
    case Client::action: return action_port;
    }
    return nullptr;
}

int Tarnwell::send_to(Client which, int32_t msgid, const std::string& text, int timeout_ms, bool forget_on_failure) {
    std::shared_ptr<MsgportClientPort> port = client(which);
    if (!port) {
        trace()("no port -  %{public}s", text);
        return -1;
    }
    const int status = port->send(msgid, text, std::chrono::milliseconds(timeout_ms));
    if (status != 0 && forget_on_failure) {
        std::lock_guard<std::mutex> lock(ports_mutex);
        auto& slot = which == Client::kv ? kv_port : which == Client::ui ? ui_port : action_port;
        if (slot == port) slot.reset();
    }
    return status;
}

void Tarnwell::refresh_client_ports(const std::string& request_text) {
    auto stale = [this](Client which) {
        auto port = client(which);
        return !port || !port->is_valid();
    };
    if (stale(Client::kv)) {
        const std::string name = port_name("kvclient", drive);
        trace()("creating port! -  %{public}s, %{public}s", request_text, name);
        auto port = MsgportClientPort::open(name);
        if (port) {
            trace()("creatinged -  %{public}s, %{public}s", request_text, name);
            port->set_invalidation_callback([] { KVLOG("http") << "client port invalidated"; });
            if (connection) connection->setClientPort(port);
        } else {
            trace()("failed creating port! -  %{public}s, %{public}s", request_text, name);
        }
        std::lock_guard<std::mutex> lock(ports_mutex);
        kv_port = port;
    }
    if (stale(Client::ui)) {
        auto port = MsgportClientPort::open(port_name("kvuiclient", drive));
        if (connection) connection->setClientUIPort(port);
        std::lock_guard<std::mutex> lock(ports_mutex);
        ui_port = port;
    }
    if (stale(Client::action)) {
        auto port = MsgportClientPort::open(port_name("kvactionclient", drive));
        std::lock_guard<std::mutex> lock(ports_mutex);
        action_port = port;
    }
}

// ---------------------------------------------------------------------------
// Dispatcher

std::string Tarnwell::message_callback2(int32_t msgid, const std::string& data) {
    refresh_client_ports(data);
    json request = json::parse(data, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return kNoCommand;
    auto command = request.find("command");
    if (command == request.end() || !command->is_string()) return kNoCommand;
    return dispatch(msgid, request, command->get<std::string>());
}

std::string Tarnwell::mapped_identifier(const std::string& identifier) {
    if (!identifier.empty() && identifier[0] == '/') return identifier;
    if (!database) return identifier;
    auto row = database->get_by_id(identifier, false, "FILES");
    return row.first != "_" ? row.first : identifier;
}

std::string Tarnwell::connection_type() const { return connection ? connection->option("type") : std::string(); }

bool Tarnwell::is_s3() const { return dynamic_cast<S3Connection*>(connection) != nullptr; }

std::string Tarnwell::dispatch(int32_t msgid, const json& request, const std::string& command) {
    const bool has_kv = client(Client::kv) != nullptr;
    const bool has_ui = client(Client::ui) != nullptr;
    Args args(request);
    const std::string msgid_text = std::to_string(msgid);

    if (command == "itemForIdentifier" && has_kv) {
        const std::string identifier = args.text("identifier");
        if (!args.ok()) return args.error();
        trace()("starting itemForIdentifier -  %{public}s", identifier);
        const std::string result = itemForIdentifier(identifier);
        trace()("got itemForIdentifier -  %{public}s", result);
        send_to(Client::kv, msgid, result, 1000, true);
        return reply_from();
    }
    if (command == "pathForIdentifier" && has_ui) {
        const std::string identifier = args.text("identifier");
        if (!args.ok()) return args.error();
        trace()("starting pathForIdentifier -  %{public}s", identifier);
        const std::string result = pathForIdentifier(identifier);
        trace()("got pathForIdentifier -  %{public}s", result);
        send_to(Client::ui, msgid, result, 1000, true);
        return reply_from();
    }
    if (command == "deletedItemIDs" && has_kv) {
        const std::string identifier = args.text("identifier");
        if (!args.ok()) return args.error();
        const std::string result = deletedItemIDs(identifier);
        send_to(Client::kv, msgid, result, 1000);
        return result;
    }
    if (command == "deleteItem") {
        const std::string identifier = args.text("identifier");
        const std::string recursive = args.text("recursive");
        if (!args.ok()) return args.error();
        const int outcome = deleteItem(identifier, recursive == "false" ? 0 : 1);
        const std::string answer = outcome == 0 ? "ok" : "error";
        // The extension waits for an answer message; the synchronous reply
        // alone never reaches its completion.
        send_to(Client::kv, msgid, answer, 1000);
        return answer;
    }
    if (command == "fetchItem" && has_kv) {
        const std::string identifier = args.text("identifier");
        const std::string to_folder = args.text("toFolder");
        if (!args.ok()) return args.error();
        block_started();
        dispatch::global_queue(dispatch::Priority::default_).async([this, identifier, to_folder, msgid] {
            const std::string result = fetchItem(identifier, to_folder, msgid);
            if (send_to(Client::kv, msgid, result, 1000) != 0) KVLOG("http") << "Break";
            block_finished();
        });
        return reply_from();
    }
    if (command == "uploadItemAtPath" && has_kv) {
        const std::string path = args.text("path");
        const std::string parent = args.text("parentID");
        const std::string name = args.text("name");
        const std::string mtime = args.text("mtime");
        if (!args.ok()) return args.error();
        const std::string result = uploadItemAtPath(path, parent, name, mtime, msgid_text);
        if (send_to(Client::kv, msgid, result, 1000) != 0) KVLOG("http") << "Break";
        return result;
    }
    if (command == "updateItem") {
        const std::string identifier = args.text("identifier");
        const std::string parent = args.text("parentID");
        const std::string name = args.text("name");
        const int64_t mtime = request.contains("mtime") ? args.integer("mtime") : 0;
        if (!args.ok()) return args.error();
        const std::string result = updateItem(identifier, parent, name, std::to_string(mtime), msgid_text);
        if (has_kv && send_to(Client::kv, msgid, result, 1000) != 0) KVLOG("http") << "Break";
        return result;
    }
    if ((command == "enumerateDeletedJSON" || command == "enumerateItemsJSON") && has_kv) {
        const std::string identifier = args.text("identifier");
        if (!args.ok()) return args.error();
        std::string result;
        if (command == "enumerateItemsJSON") {
            trace()("starting enumerateItemsJSON -  id: %{public}s", identifier);
            result = enumerateItems(identifier);
            trace()("sending enumerateItemsJSON -  %{public}s", identifier);
        } else {
            result = enumerateDeletedItems(identifier);
        }
        if (send_to(Client::kv, msgid, result, 1000, true) != 0) {
            trace()("break enumerateItemsJSON -  %{public}s", identifier);
            KVLOG("http") << "Break";
        } else if (command == "enumerateItemsJSON") {
            trace()("replied enumerateItemsJSON -  %{public}s", identifier);
        }
        return reply_from();
    }
    if (command == "enumeratorForContainerItemIdentifier") {
        const std::string identifier = args.text("identifier");
        if (!args.ok()) return args.error();
        return enumerateChangesForObserverFromSyncAnchor("abc", identifier);
    }
    if (command == "currentSyncAnchorWithCompletionHandler") return reply_from();
    if (command == "searchBucket" && has_ui) {
        const std::string identifier = args.text("identifier");
        const std::string query = args.text("searchString");
        if (!args.ok()) return args.error();
        block_started();
        dispatch::global_queue(dispatch::Priority::default_).async([this, identifier, query, msgid] {
            searchBucket(identifier, query, msgid);
            block_finished();
        });
        return reply_from();
    }
    if (command == "getBuckets" && has_ui) {
        send_to(Client::ui, msgid, getBuckets(), 4000);
        return reply_from();
    }
    if (command == "shutdown" && has_ui) {
        send_to(Client::ui, msgid, "ok", 4000);
        return reply_from();
    }
    if (command == "status" && has_ui) {
        send_to(Client::ui, msgid, "active", 4000);
        return reply_from();
    }
    bool handled = false;
    std::string reply = s3_command(msgid, request, command, &handled);
    return handled ? reply : kNoCommand;
}

// ---------------------------------------------------------------------------
// S3 administration

std::string Tarnwell::s3_command(int32_t msgid, const json& request, const std::string& command, bool* handled) {
    using S3 = S3Connection;
    static const std::vector<AdminRow> rows = {
        {"getACL", Needs::ui, 40000, 40000,
         [](Tarnwell& t, S3& s, Args& a) { return s.getACL(t.mapped_identifier(a.text("identifier"))); }},
        {"signURL", Needs::ui, 40000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.signURL(a.text("identifier"), a.text("expiration")); }},
        {"createBucket", Needs::ui, 40000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.createBucket(a.text("name"), a.text("region")); }},
        {"getBucketPolicy", Needs::ui_or_action, 40000, 40000,
         [](Tarnwell&, S3& s, Args& a) { return s.getBucketPolicy(a.text("identifier")); }},
        {"setBucketPolicy", Needs::ui, 4000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.setBucketPolicy(a.text("identifier"), a.text("policy")); }},
        {"getBucketCORS", Needs::ui, 40000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.getBucketCORS(a.text("identifier")); }},
        {"setBucketCORS", Needs::ui, 4000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.setBucketCORS(a.text("identifier"), a.text("cors")); }},
        {"getBucketReplication", Needs::ui, 40000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.getBucketReplication(a.text("identifier")); }},
        {"setBucketReplication", Needs::ui, 4000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.setBucketReplication(a.text("identifier"), a.text("replication")); }},
        {"getBucketLifecycle", Needs::ui, 40000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.getBucketLifecycle(a.text("identifier")); }},
        {"setBucketLifecycle", Needs::ui, 4000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.setBucketLifecycle(a.text("identifier"), a.text("lifecycle")); }},
        {"getBucketVersioning", Needs::ui, 4000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.getBucketVersioning(a.text("identifier")); }},
        {"getBucketAcceleration", Needs::ui, 4000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.getBucketAcceleration(a.text("identifier")); }},
        {"getBucketEncryption", Needs::ui, 4000, 40000,
         [](Tarnwell&, S3& s, Args& a) { return s.getBucketEncryption(a.text("identifier")); }},
        {"getBucketLogging", Needs::ui, 4000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.getBucketLogging(a.text("identifier")); }},
        {"getObjectURL", Needs::action, 4000, 4000,
         [](Tarnwell& t, S3& s, Args& a) -> std::string {
             std::string identifier = a.text("identifier");
             const std::string expiration = a.text("expiration");
             // A bare bucket name is the bucket's drive path.
             if (!identifier.empty() && identifier[0] != '/') identifier = "/" + identifier;
             if (!a.ok() || !t.database || !t.database->get(identifier, "FILES").first) return "{}";
             return dump(json{{"url", s.signURL(identifier, expiration)}});
         }},
        {"initiateGlacierRestore", Needs::action, 4000, 4000,
         [](Tarnwell& t, S3& s, Args& a) -> std::string {
             const std::string identifier = a.text("identifier");
             const std::string tier = a.text("tier");
             const std::string days = a.text("days");
             if (!a.ok() || !t.database) return "";
             auto row = t.database->get_by_id(identifier, false, "FILES");
             if (row.first == "_") return "";
             return s.initiate_glacier_restore(row.first, tier, days);
         }},
        {"getObjectMetadata", Needs::ui, 4000, 4000,
         [](Tarnwell& t, S3& s, Args& a) { return s.getObjectMetadata(t.mapped_identifier(a.text("identifier"))); }},
        {"setBucketEncryption", Needs::ui, 4000, 0,
         [](Tarnwell&, S3& s, Args& a) {
             return s.setBucketEncryption(a.text("identifier"), a.text("encryptionType"), a.text("encryptionKeyID"));
         }},
        {"setObjectEncryption", Needs::ui, 4000, 0,
         [](Tarnwell&, S3& s, Args& a) {
             return s.setObjectEncryption(a.text("identifier"), a.text("encryptionType"), a.text("encryptionKeyID"));
         }},
        {"setBucketVersioning", Needs::ui, 4000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.setBucketVersioning(a.text("identifier"), a.boolean("enable")); }},
        {"setBucketAcceleration", Needs::ui, 4000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.setBucketAcceleration(a.text("identifier"), a.boolean("enable")); }},
        // The UI extension sends these two and waits on its own port.
        {"setObjectStorageClass", Needs::ui, 4000, 4000,
         [](Tarnwell&, S3& s, Args& a) { return s.setObjectStorageClass(a.text("identifier"), a.text("storageClass")); }},
        {"listKMS", Needs::ui, 4000, 4000, [](Tarnwell&, S3& s, Args& a) { return s.listKMS(a.text("identifier")); }},
        {"listKMSKeys", Needs::ui, 4000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.listKMSKeys(a.text("identifier")); }},
    };

    *handled = false;
    const AdminRow* row = nullptr;
    for (const auto& candidate : rows) {
        if (command == candidate.name) row = &candidate;
    }
    if (!row) return kNoCommand;
    const bool has_ui = client(Client::ui) != nullptr;
    const bool has_action = client(Client::action) != nullptr;
    bool allowed = false;
    switch (row->needs) {
    case Needs::ui: allowed = has_ui; break;
    case Needs::action: allowed = has_action; break;
    case Needs::ui_or_action: allowed = has_ui || has_action; break;
    default: allowed = true; break;
    }
    if (!allowed) return kNoCommand;
    *handled = true;

    // Check the request's value types before any remote call.
    {
        Args probe(request);
        for (const auto& [key, value] : request.items()) {
            if (key == "command") continue;
            if (key == "enable") probe.boolean("enable");
            else probe.text(key.c_str());
        }
        if ((command == "setBucketVersioning" || command == "setBucketAcceleration") && !request.contains("enable")) {
            probe.boolean("enable");
        }
        if (!probe.ok()) return probe.error();
    }

    std::string answer;
    if (auto* s3 = dynamic_cast<S3Connection*>(connection)) {
        Args args(request);
        answer = row->call(*this, *s3, args);
    } else {
        // A drive of another kind has none of these operations.
        KVLOG("http") << command << " on a drive of type " << connection_type();
        answer = "error";
    }
    if (row->ui_timeout_ms) send_to(Client::ui, msgid, answer, row->ui_timeout_ms);
    if (row->action_timeout_ms) send_to(Client::action, msgid, answer, row->action_timeout_ms);
    return reply_from();
}

std::string Tarnwell::getBuckets() {
    KVLOG("http") << "getting buckets";
    std::vector<RepoObject> list;
    ConnectionResult result;
    auto* s3 = dynamic_cast<S3Connection*>(connection);
    if (s3 && connection_type() == "s3") result = s3->listbuckets("/", "/", list);
    if (!result.success()) {
        KVLOG("http") << "failure";
        return "";
    }
    json answer;  // null until the first bucket
    for (const auto& bucket : list) answer.push_back(json{{"name", bucket.name}, {"ctime", bucket.mtime}});
    if (answer.is_null()) KVLOG("http") << "NO BUCKETS";
    return dump(answer);
}

std::string Tarnwell::dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------
// The engine entry's call

int run_command_server(FilesDB* files_db, Connection* connection, const std::map<std::string, std::string>& options,
                       std::atomic<int>* quit) {
    Tarnwell server(files_db, connection);
    return server.tarnwell(options, quit);
}
