// The command server's frame: the server port and the main loop, the client
// ports, the dispatcher with the command table (which port a command needs,
// where its answers go and with which send time-out, inline or on a block),
// and the S3 administration commands, which relay the backend's reply text.
#include "engine/tarnwell.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include "connections/connection.h"
#include "connections/msgport_client_port.h"
#include "connections/s3_connection.h"
#include "cache/files_db.h"
#include "cache/twin_names.h"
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
constexpr const char* kRootIdentifier = "NSFileProviderRootContainerItemIdentifier";
// A folder answer from this size on (some thousands of entries) gives the
// memory it grew through back to the system once it is sent.
constexpr std::size_t kTrimAfterAnswerBytes = 256 * 1024;

// How long the extension may take to read a listing's answer: a second, and
// one more for each 4 MiB. An answer cut short by its deadline never reaches
// the extension, whose listing then waits for it for ever; a folder of a
// million items answers with some 180 MB, more than a second's reading.
int answer_send_timeout_ms(std::size_t bytes) {
    constexpr std::size_t kBytesPerSecond = 4u << 20;
    return 1000 + static_cast<int>(std::min<std::size_t>(bytes / kBytesPerSecond, 3600) * 1000);
}

// The keys of a request as the command table reads them: texts, except the
// booleans "enable" and the integers "mtime" and "mode" of "updateItem". A key of another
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
    // A JSON value the row reads itself (objects and arrays).
    const json& value(const char* key) const {
        static const json none;
        auto it = request_.find(key);
        return it == request_.end() ? none : *it;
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
    close_and_wait();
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
    // Sleeps until the flag leaves 0: whoever sets it wakes this wait with
    // notify_all (a futex wake, which a signal handler may also make).
    while (quit && quit->load() == 0) quit->wait(0);
    destroy_port();
    // A message being handled, the blocks it started and the commands still
    // queued on the item chain all end before the drive's engine is told
    // that its server is gone.
    close_and_wait();
    return 0;
}

bool Tarnwell::create_port(const std::string& id) {
    drive = id;
    const std::string name = port_name("kvserver", id);
    KVLOG("http") << "port created";
    std::string error;
    // The callback reaches the server only through the activity count: once
    // the server is closing, a message that the port hands over late is
    // refused without touching it.
    std::shared_ptr<Activity> count = activity;
    auto port = mp::LocalPort::create(
        name,
        [this, count](int32_t msgid, const std::string& data) -> mp::ReplyData {
            std::shared_ptr<void> hold = count_in(count, true);
            if (!hold) return std::string(kNoCommand);
            return message_callback2(msgid, data);
        },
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

std::shared_ptr<void> Tarnwell::count_in(const std::shared_ptr<Activity>& count, bool unless_closed) {
    {
        std::lock_guard<std::mutex> lock(count->mutex);
        if (unless_closed && count->closed) return nullptr;
        ++count->running;
    }
    return std::shared_ptr<void>(count.get(), [count](void*) {
        std::lock_guard<std::mutex> lock(count->mutex);
        if (--count->running == 0) count->idle.notify_all();
    });
}

std::shared_ptr<void> Tarnwell::hold_work() { return count_in(activity, false); }

void Tarnwell::close_and_wait() {
    supersede_searches();  // a search of a large bucket would hold the close up
    std::unique_lock<std::mutex> lock(activity->mutex);
    activity->closed = true;
    activity->idle.wait(lock, [this] { return activity->running == 0; });
}

void Tarnwell::run_block(std::function<void()> work) {
    // The token lives in the block, so a block that the queue drops unrun is
    // counted out as well.
    dispatch::global_queue(dispatch::Priority::default_).async([work = std::move(work), hold = hold_work()]() mutable {
        work();
        work = nullptr;
    });
}

// ---------------------------------------------------------------------------
// The item chain

bool Tarnwell::covers(const ItemKey& key, const std::string& path) {
    if (key.path == path) return true;
    if (!key.subtree) return false;
    return path.size() > key.path.size() && path.compare(0, key.path.size(), key.path) == 0 &&
           path[key.path.size()] == '/';
}

bool Tarnwell::overlaps(const ItemKey& a, const ItemKey& b) { return covers(a, b.path) || covers(b, a.path); }

bool Tarnwell::may_start(const std::shared_ptr<ItemJob>& job) const {
    // Earlier unfinished commands only (a job not yet in the list is checked
    // against all of them).
    for (const auto& earlier : item_jobs) {
        if (earlier == job) return true;
        if (job->reads && earlier->reads) continue;
        for (const auto& mine : job->keys) {
            for (const auto& theirs : earlier->keys) {
                if (overlaps(mine, theirs)) return false;
            }
        }
    }
    return true;
}

namespace {

// Ends an item command on the chain however its block or turn ends.
class FinishItemJob {
public:
    explicit FinishItemJob(std::function<void()> finish) : finish_(std::move(finish)) {}
    ~FinishItemJob() { finish_(); }
    FinishItemJob(const FinishItemJob&) = delete;
    FinishItemJob& operator=(const FinishItemJob&) = delete;

private:
    std::function<void()> finish_;
};

} // namespace

void Tarnwell::start_item_block(const std::shared_ptr<ItemJob>& job) {
    // The block owns the end of the command, so the chain moves on even when
    // the queue drops the block unrun.
    auto finish = std::make_shared<FinishItemJob>([this, job] { finish_item_job(job); });
    run_block([job, finish] { job->work(); });
}

void Tarnwell::run_for_items(std::vector<ItemKey> keys, Order order, std::function<void()> work, Access access) {
    auto job = std::make_shared<ItemJob>();
    job->keys = std::move(keys);
    job->in_dispatcher = order == Order::in_dispatcher;
    job->reads = access == Access::reads;
    job->work = std::move(work);
    std::shared_ptr<void> hold = hold_work();
    bool recorded = false;
    bool start_now = false;
    {
        std::lock_guard<std::mutex> lock(items_mutex);
        if (order != Order::now_if_free || !may_start(job)) {
            recorded = true;
            job->hold = std::move(hold);
            item_jobs.push_back(job);
            start_now = may_start(job);
            job->started = start_now;
        }
    }
    if (!recorded) {
        // No earlier command shares its items, and only the dispatcher adds
        // commands: it runs here at once, unrecorded.
        job->work();
        return;
    }
    if (job->in_dispatcher) {
        {
            std::unique_lock<std::mutex> lock(items_mutex);
            items_turn.wait(lock, [&] { return job->started; });
        }
        FinishItemJob finish([this, job] { finish_item_job(job); });
        job->work();
        return;
    }
    if (start_now) start_item_block(job);
}

void Tarnwell::finish_item_job(const std::shared_ptr<ItemJob>& job) {
    std::shared_ptr<void> hold; // released last: the server may be gone once the count reaches zero
    std::vector<std::shared_ptr<ItemJob>> ready;
    {
        std::lock_guard<std::mutex> lock(items_mutex);
        item_jobs.remove(job);
        ++item_tick;
        if (!listings.empty()) {
            for (const auto& key : job->keys) finished_items.emplace_back(key, item_tick);
        }
        bool wake_dispatcher = false;
        for (const auto& next : item_jobs) {
            if (next->started || !may_start(next)) continue;
            next->started = true;
            if (next->in_dispatcher) wake_dispatcher = true;
            else ready.push_back(next);
        }
        if (wake_dispatcher) items_turn.notify_all();
        hold = std::move(job->hold);
    }
    job->work = nullptr;
    for (const auto& next : ready) start_item_block(next);
}

uint64_t Tarnwell::begin_listing() {
    std::lock_guard<std::mutex> lock(items_mutex);
    listings.insert(item_tick);
    return item_tick;
}

void Tarnwell::end_listing(uint64_t since) {
    std::lock_guard<std::mutex> lock(items_mutex);
    auto it = listings.find(since);
    if (it != listings.end()) listings.erase(it);
    // What no running listing can ask about any more is forgotten.
    const uint64_t oldest = listings.empty() ? item_tick : *listings.begin();
    std::erase_if(finished_items, [oldest](const auto& entry) { return entry.second <= oldest; });
}

bool Tarnwell::unsettled(const std::string& path, uint64_t since) {
    std::lock_guard<std::mutex> lock(items_mutex);
    for (const auto& job : item_jobs) {
        for (const auto& key : job->keys) {
            if (covers(key, path)) return true;
        }
    }
    for (const auto& [key, tick] : finished_items) {
        if (tick > since && covers(key, path)) return true;
    }
    return false;
}

Tarnwell::ItemKey Tarnwell::item_key(const std::string& identifier, bool subtree_if_folder) {
    ItemKey key;
    if (identifier == "0" || identifier == "/" || identifier == kRootIdentifier) return key;
    if (!identifier.empty() && identifier[0] == '/') {
        key.path = identifier;
        while (key.path.size() > 1 && key.path.back() == '/') key.path.pop_back();
        if (subtree_if_folder && database) {
            auto row = database->get(key.path, "FILES");
            key.subtree = row.first && row.second.isdir;
        }
        return key;
    }
    if (database) {
        auto row = database->get_by_id(identifier, false, "FILES");
        if (row.first != "_") {
            key.path = row.first;
            key.subtree = subtree_if_folder && row.second.isdir;
            return key;
        }
    }
    // Not known (yet): commands naming the same identifier still keep their order.
    key.path = "\n" + identifier;
    return key;
}

std::string Tarnwell::path_under(const std::string& parentID, const std::string& name) {
    std::string base;
    if (parentID != kRootIdentifier && parentID != "0") {
        if (!database) return {};
        auto parent = database->get_by_id(parentID, false, "FILES");
        if (parent.first == "_") return {};
        base = parent.first;
    }
    if (base == "/") base.clear();
    return base + "/" + name;
}

// ---------------------------------------------------------------------------
// Client ports

namespace {

// A send that found nobody at the port: nothing was delivered.
bool owner_gone(int status) {
    using orbisk::msgport::SendResult;
    return status == static_cast<int>(SendResult::is_invalid) || status == static_cast<int>(SendResult::became_invalid) ||
           status == static_cast<int>(SendResult::transport_error);
}

} // namespace

std::shared_ptr<MsgportClientPort>& Tarnwell::port_slot(Client which) {
    switch (which) {
    case Client::kv: return kv_port;
    case Client::ui: return ui_port;
    case Client::action: break;
    }
    return action_port;
}

std::shared_ptr<MsgportClientPort> Tarnwell::client(Client which) {
    std::lock_guard<std::mutex> lock(ports_mutex);
    return port_slot(which);
}

void Tarnwell::replace_client(Client which, const std::shared_ptr<MsgportClientPort>& old,
                              std::shared_ptr<MsgportClientPort> fresh) {
    std::lock_guard<std::mutex> lock(ports_mutex);
    auto& slot = port_slot(which);
    if (slot == old) slot = std::move(fresh);
}

int Tarnwell::send_to(Client which, int32_t msgid, const std::string& text, int timeout_ms, bool forget_on_failure) {
    std::shared_ptr<MsgportClientPort> port = client(which);
    if (!port) {
        trace()("no port -  %{public}s", text);
        return -1;
    }
    const std::chrono::milliseconds timeout(timeout_ms);
    int status = port->send(msgid, text, timeout);
    if (owner_gone(status)) {
        // The client ended its port, perhaps before anyone noticed, and may
        // have opened a new one under the same name since: a reply to the
        // old port would be lost, so it goes once to the port's new owner.
        if (auto fresh = MsgportClientPort::open(port->name())) {
            replace_client(which, port, fresh);
            if (which == Client::kv && connection) connection->setClientPort(fresh);
            if (which == Client::ui && connection) connection->setClientUIPort(fresh);
            port = fresh;
            status = port->send(msgid, text, timeout);
        }
    }
    if (status != 0 && forget_on_failure) replace_client(which, port, nullptr);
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
    // No failure of one command may end the process and every drive with it.
    std::string command;
    try {
        refresh_client_ports(data);
        json request = json::parse(data, nullptr, false);
        if (request.is_discarded() || !request.is_object()) return kNoCommand;
        auto name = request.find("command");
        if (name == request.end() || !name->is_string()) return kNoCommand;
        command = name->get<std::string>();
        return dispatch(msgid, request, command);
    } catch (const std::exception& e) {
        answer_failure(msgid, command, e.what());
    } catch (...) {
        answer_failure(msgid, command, "unknown exception");
    }
    return "error";
}

void Tarnwell::answer_failure(int32_t msgid, const std::string& command, const std::string& what) {
    KVLOG("http") << "command " << (command.empty() ? std::string("(none)") : command) << " failed: " << what;
    if (command.empty()) return;
    static const std::set<std::string> extension_commands = {
        "itemForIdentifier",    "deletedItemIDs",     "deleteItem", "fetchItem", "uploadItemAtPath", "updateItem",
        "enumerateDeletedJSON", "enumerateItemsJSON"};
    try {
        send_to(extension_commands.count(command) ? Client::kv : Client::ui, msgid, "error", 1000);
    } catch (...) {
        KVLOG("http") << "the failure of " << command << " could not be answered";
    }
}

void Tarnwell::guarded(int32_t msgid, const std::string& command, const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        answer_failure(msgid, command, e.what());
    } catch (...) {
        answer_failure(msgid, command, "unknown exception");
    }
}

std::string Tarnwell::mapped_identifier(const std::string& identifier) {
    // A row's identifier may look like a path (an S3 key it was uploaded
    // under) and still name an item that was renamed since: the row wins.
    if (!database) return identifier;
    auto row = database->get_by_id(identifier, false, "FILES");
    return row.first != "_" ? twin_names::store_path(row.first, row.second.permissions) : object_path(identifier);
}

std::string Tarnwell::object_path(const std::string& path) {
    if (!database) return path;
    auto row = database->get(path, "FILES");
    return row.first ? twin_names::store_path(path, row.second.permissions) : path;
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
        run_for_items(
            {item_key(identifier)}, Order::now_if_free,
            [this, identifier, msgid, command] {
                guarded(msgid, command, [&] {
                    trace()("starting itemForIdentifier -  %{public}s", identifier);
                    const std::string result = itemForIdentifier(identifier);
                    trace()("got itemForIdentifier -  %{public}s", result);
                    send_to(Client::kv, msgid, result, 1000, true);
                });
            },
            Access::reads);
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
        // The outcome is the synchronous reply, so the dispatcher waits for
        // the item's earlier commands (only when there are any).
        std::string answer = "error";
        run_for_items({item_key(identifier, true)}, Order::in_dispatcher, [&] {
            const int outcome = deleteItem(identifier, recursive == "false" ? 0 : 1);
            answer = outcome == 0 ? "ok" : "error";
        });
        // The extension waits for an answer message; the synchronous reply
        // alone never reaches its completion.
        send_to(Client::kv, msgid, answer, 1000);
        return answer;
    }
    if (command == "fetchItem" && has_kv) {
        const std::string identifier = args.text("identifier");
        const std::string to_folder = args.text("toFolder");
        if (!args.ok()) return args.error();
        // Fetches of one item run at once, each into its own folder.
        run_for_items(
            {item_key(identifier)}, Order::block,
            [this, identifier, to_folder, msgid, command] {
                guarded(msgid, command, [&] {
                    std::string result;
                    std::optional<RepoObject> rows;
                    try {
                        result = fetchItem(identifier, to_folder, msgid, &rows);
                    } catch (...) {
                        end_progress(msgid);
                        throw;
                    }
                    end_progress(msgid);
                    // The answer goes out before the fetched copy's rows
                    // are written: they only tell this engine where the copy
                    // went, and the program opening the file waits for the
                    // answer. The item's later commands that change it wait
                    // for this block, rows included.
                    const bool answered = send_to(Client::kv, msgid, result, 1000) == 0;
                    if (rows) record_fetched(*rows);
                    if (!answered) KVLOG("http") << "Break";
                });
            },
            Access::reads);
        return reply_from();
    }
    if (command == "uploadItemAtPath" && has_kv) {
        const std::string path = args.text("path");
        const std::string parent = args.text("parentID");
        const std::string name = args.text("name");
        const std::string mtime = args.text("mtime");
        if (!args.ok()) return args.error();
        std::string target = path_under(parent, name);
        if (target.empty()) target = "\n" + parent + "/" + name;
        // The upload runs on a block: other items are served meanwhile, and
        // later commands on this item wait for it on the chain.
        run_for_items({ItemKey{target, false}}, Order::block,
                      [this, path, parent, name, mtime, msgid, msgid_text, command] {
            guarded(msgid, command, [&] {
                const std::string result = uploadItemAtPath(path, parent, name, mtime, msgid_text);
                if (send_to(Client::kv, msgid, result, 1000) != 0) KVLOG("http") << "Break";
            });
        });
        return reply_from();
    }
    if (command == "updateItem") {
        const std::string identifier = args.text("identifier");
        const std::string parent = args.text("parentID");
        const std::string name = args.text("name");
        const int64_t mtime = request.contains("mtime") ? args.integer("mtime") : 0;
        // Permission bits set through the extension (chmod); absent: unchanged.
        const int64_t mode = request.contains("mode") ? args.integer("mode") : -1;
        if (!args.ok()) return args.error();
        std::vector<ItemKey> keys{item_key(identifier, true)};
        const std::string target = path_under(parent, name);
        if (!target.empty()) keys.push_back(ItemKey{target, keys.front().subtree});
        const std::string mtime_text = std::to_string(mtime);
        if (!has_kv) {
            // Without the extension's port the synchronous reply is the only answer.
            std::string result;
            run_for_items(keys, Order::in_dispatcher,
                          [&] { result = updateItem(identifier, parent, name, mtime_text, msgid_text, mode); });
            return result;
        }
        run_for_items(keys, Order::block, [this, identifier, parent, name, mtime_text, mode, msgid, msgid_text, command] {
            guarded(msgid, command, [&] {
                const std::string result = updateItem(identifier, parent, name, mtime_text, msgid_text, mode);
                if (send_to(Client::kv, msgid, result, 1000) != 0) KVLOG("http") << "Break";
            });
        });
        return reply_from();
    }
    if ((command == "enumerateDeletedJSON" || command == "enumerateItemsJSON") && has_kv) {
        const std::string identifier = args.text("identifier");
        if (!args.ok()) return args.error();
        auto enumerate = [this, identifier, msgid, command] {
            guarded(msgid, command, [&] {
                size_t answered = 0;
                auto reply = [&](std::string& result) {
                    answered = result.size();
                    if (command == "enumerateItemsJSON") trace()("sending enumerateItemsJSON -  %{public}s", identifier);
                    if (send_to(Client::kv, msgid, result, answer_send_timeout_ms(result.size()), true) != 0) {
                        trace()("break enumerateItemsJSON -  %{public}s", identifier);
                        KVLOG("http") << "Break";
                    } else if (command == "enumerateItemsJSON") {
                        trace()("replied enumerateItemsJSON -  %{public}s", identifier);
                    }
                    std::string().swap(result);
                };
                if (command == "enumerateItemsJSON") {
                    trace()("starting enumerateItemsJSON -  id: %{public}s", identifier);
                    enumerateItems(identifier, reply);
                } else {
                    std::string result = enumerateDeletedItems(identifier);
                    reply(result);
                }
                // The answer and the listing behind it are freed by now, on
                // whichever thread's heap they grew: give a large one's pages back.
                if (answered >= kTrimAfterAnswerBytes) ::malloc_trim(0);
            });
        };
        // A folder being renamed or deleted is listed once that is done;
        // uploads into it do not hold its listing up.
        if (command == "enumerateItemsJSON") run_for_items({item_key(identifier)}, Order::now_if_free, enumerate);
        else enumerate();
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
        // Each key stroke in the search box starts a search: the one before
        // stops instead of listing the bucket to its end beside this one.
        const uint64_t serial = supersede_searches();
        run_block([this, identifier, query, msgid, command, serial] {
            guarded(msgid, command, [&] { searchBucket(identifier, query, msgid, serial); });
        });
        return reply_from();
    }
    if (command == "cancelSearch" && has_ui) {
        supersede_searches();
        send_to(Client::ui, msgid, "ok", 1000);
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
        {"getACL", Needs::ui_or_action, 40000, 40000,
         [](Tarnwell& t, S3& s, Args& a) { return s.getACL(t.mapped_identifier(a.text("identifier"))); }},
        {"signURL", Needs::ui, 40000, 0,
         [](Tarnwell& t, S3& s, Args& a) {
             return s.signURL(t.object_path(a.text("identifier")), a.text("expiration"));
         }},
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
             return dump(json{{"url", s.signURL(t.object_path(identifier), expiration)}});
         }},
        {"initiateGlacierRestore", Needs::action, 4000, 4000,
         [](Tarnwell& t, S3& s, Args& a) -> std::string {
             const std::string identifier = a.text("identifier");
             const std::string tier = a.text("tier");
             const std::string days = a.text("days");
             if (!a.ok() || !t.database) return "";
             // A leading "/" is the item's path (what the UI extension
             // sends); anything else an item id.
             if (!identifier.empty() && identifier[0] == '/') {
                 if (!t.database->get(identifier, "FILES").first) return "";
                 return s.initiate_glacier_restore(t.object_path(identifier), tier, days);
             }
             auto row = t.database->get_by_id(identifier, false, "FILES");
             if (row.first == "_") return "";
             return s.initiate_glacier_restore(twin_names::store_path(row.first, row.second.permissions), tier, days);
         }},
        {"getObjectMetadata", Needs::ui_or_action, 4000, 4000,
         [](Tarnwell& t, S3& s, Args& a) { return s.getObjectMetadata(t.mapped_identifier(a.text("identifier"))); }},
        {"setBucketEncryption", Needs::ui, 4000, 0,
         [](Tarnwell&, S3& s, Args& a) {
             return s.setBucketEncryption(a.text("identifier"), a.text("encryptionType"), a.text("encryptionKeyID"));
         }},
        {"setObjectEncryption", Needs::ui_or_action, 4000, 4000,
         [](Tarnwell& t, S3& s, Args& a) {
             return s.setObjectEncryption(t.object_path(a.text("identifier")), a.text("encryptionType"),
                                          a.text("encryptionKeyID"));
         }},
        {"setBucketVersioning", Needs::ui, 4000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.setBucketVersioning(a.text("identifier"), a.boolean("enable")); }},
        {"setBucketAcceleration", Needs::ui, 4000, 0,
         [](Tarnwell&, S3& s, Args& a) { return s.setBucketAcceleration(a.text("identifier"), a.boolean("enable")); }},
        // The UI extension sends these and waits on its own port, which may
        // be the only one open.
        {"setObjectStorageClass", Needs::ui_or_action, 4000, 4000,
         [](Tarnwell& t, S3& s, Args& a) {
             return s.setObjectStorageClass(t.object_path(a.text("identifier")), a.text("storageClass"));
         }},
        {"setObjectACL", Needs::ui_or_action, 4000, 4000,
         [](Tarnwell& t, S3& s, Args& a) -> std::string {
             const std::string identifier = a.text("identifier");
             const json& owner = a.value("owner");
             const json& grants = a.value("grants");
             if (!a.ok() || !owner.is_object() || !owner.contains("ID") || !owner["ID"].is_string() ||
                 !grants.is_array())
                 return "error";
             std::vector<s3xml::AclGrant> list;
             for (const json& g : grants) {
                 auto field = [&g](const char* key) {
                     return g.is_object() && g.contains(key) && g[key].is_string() ? g[key].get<std::string>() : "";
                 };
                 list.push_back({field("type"), field("grantee"), field("permission")});
             }
             // The owner is the object's own and stays so; it is not written.
             return s.setObjectACL(t.object_path(identifier), list);
         }},
        {"listKMS", Needs::ui_or_action, 4000, 4000, [](Tarnwell&, S3& s, Args& a) { return s.listKMS(a.text("identifier")); }},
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
            if (key == "command" || key == "owner" || key == "grants") continue;  // read by their row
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
