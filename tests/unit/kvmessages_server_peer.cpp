// Stand-in for a drive's engine command server, for the messaging client's
// tests. It owns the drive's server port and answers like the engine does:
// it keeps the three client ports of the drive, checks each command's keys
// and value types, and sends the answer text one way to the client ports the
// command is answered on, under the request's message id.
//
//   kvmessages_server_peer <domain>          serve <domain>; prints "ready"
//   kvmessages_server_peer --provider-launched
//       started as the application: holds the application's instance lock,
//       serves $KVSTANDIN_DOMAIN when set (after $KVSTANDIN_SERVE_AFTER_MS when
//       set), until $KVSTANDIN_STOP exists.
//
// Answers: the request text itself (so the test sees what arrived), except
// "status" -> "active", "shutdown" -> "ok", "deleteItem" -> the reply "ok"
// (or "error" for the identifier "fail-me"), "fetchItem" and
// "uploadItemAtPath" -> progress messages first, "searchBucket" -> pages that
// wait for the client's reply. A request that breaks the command's key table
// is answered "invalid: <why>". The identifier "hang" is never answered; the
// identifier "twice" is answered twice, the second time waiting for the
// client's reply. Lines go to $KVSTANDIN_LOG:
//   req <msgid> <request text>
//   launched args=<arg>|...
//   search pages=<n> canceled=<0|1>
//   second reply=<reply>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/dispatch.h"
#include "platform/msgport/msgport.h"
#include "platform/workspace/workspace.h"

using namespace std::chrono_literals;
namespace msgport = orbisk::msgport;
namespace dispatch = orbisk::dispatch;

namespace {

void logLine(const std::string& text) {
    const char* path = std::getenv("KVSTANDIN_LOG");
    if (!path) return;
    std::string line = text + "\n";
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

using Target = unsigned;
constexpr Target K = 1, U = 2, A = 4;

struct Command {
    std::map<std::string, char> keys;  // key -> 's' text, 'b' boolean, 'i' integer
    unsigned condition;                // ports of which one must exist (0: none needed)
    unsigned answers;                  // ports answered
};

const std::map<std::string, Command>& commands() {
    static const std::map<std::string, Command> table = {
        {"itemForIdentifier", {{{"identifier", 's'}}, K, K}},
        {"pathForIdentifier", {{{"identifier", 's'}}, U, U}},
        {"deletedItemIDs", {{{"identifier", 's'}}, K, K}},
        {"deleteItem", {{{"identifier", 's'}, {"recursive", 's'}}, 0, 0}},
        {"fetchItem", {{{"identifier", 's'}, {"toFolder", 's'}}, K, K}},
        {"uploadItemAtPath", {{{"path", 's'}, {"parentID", 's'}, {"name", 's'}, {"mtime", 's'}}, K, K}},
        {"updateItem", {{{"identifier", 's'}, {"parentID", 's'}, {"name", 's'}, {"mtime", 'i'}}, 0, K}},
        {"enumerateDeletedJSON", {{{"identifier", 's'}}, K, K}},
        {"enumerateItemsJSON", {{{"identifier", 's'}, {"from", 's'}}, K, K}},
        {"getACL", {{{"identifier", 's'}}, U, U | A}},
        {"searchBucket", {{{"identifier", 's'}, {"searchString", 's'}}, U, U}},
        {"signURL", {{{"identifier", 's'}}, U, U}},
        {"createBucket", {{{"name", 's'}, {"region", 's'}}, U, U}},
        {"getBucketPolicy", {{{"identifier", 's'}}, U | A, U | A}},
        {"setBucketPolicy", {{{"identifier", 's'}, {"policy", 's'}}, U, U}},
        {"getBucketCORS", {{{"identifier", 's'}}, U, U}},
        {"setBucketCORS", {{{"identifier", 's'}, {"cors", 's'}}, U, U}},
        {"getBucketReplication", {{{"identifier", 's'}}, U, U}},
        {"setBucketReplication", {{{"identifier", 's'}, {"replication", 's'}}, U, U}},
        {"getBucketLifecycle", {{{"identifier", 's'}}, U, U}},
        {"setBucketLifecycle", {{{"identifier", 's'}, {"lifecycle", 's'}}, U, U}},
        {"getBuckets", {{}, U, U}},
        {"getBucketVersioning", {{{"identifier", 's'}}, U, U}},
        {"getBucketAcceleration", {{{"identifier", 's'}}, U, U}},
        {"getBucketEncryption", {{{"identifier", 's'}}, U, U | A}},
        {"getBucketLogging", {{{"identifier", 's'}}, U, U}},
        {"getObjectURL", {{{"identifier", 's'}, {"expiration", 's'}}, A, U | A}},
        {"initiateGlacierRestore", {{{"identifier", 's'}, {"tier", 's'}, {"days", 's'}}, A, U | A}},
        {"getObjectMetadata", {{{"identifier", 's'}}, U, U | A}},
        {"setBucketEncryption", {{{"identifier", 's'}, {"encryptionType", 's'}, {"encryptionKeyID", 's'}}, U, U}},
        {"setObjectEncryption", {{{"identifier", 's'}, {"encryptionType", 's'}, {"encryptionKeyID", 's'}}, U, U}},
        {"setBucketVersioning", {{{"identifier", 's'}, {"enable", 'b'}}, U, U}},
        {"setBucketAcceleration", {{{"identifier", 's'}, {"enable", 'b'}}, U, U}},
        {"setObjectStorageClass", {{{"identifier", 's'}, {"storageClass", 's'}}, U, U}},
        {"listKMS", {{{"identifier", 's'}}, U, U}},
        {"listKMSKeys", {{{"identifier", 's'}}, U, U}},
        {"shutdown", {{}, U, U}},
        {"status", {{}, U, U}},
    };
    return table;
}

// Why the request breaks its command's key table, or "".
std::string checkKeys(const nlohmann::json& request, const Command& command) {
    for (const auto& [key, value] : request.items()) {
        if (key == "command") continue;
        auto it = command.keys.find(key);
        if (it == command.keys.end()) return "unexpected key " + key;
        bool ok = (it->second == 's' && value.is_string()) || (it->second == 'b' && value.is_boolean()) ||
                  (it->second == 'i' && value.is_number_integer());
        if (!ok) return "wrong type of " + key;
    }
    for (const auto& [key, type] : command.keys) {
        if (!request.contains(key)) return "missing key " + key;
    }
    return "";
}

class Server {
public:
    explicit Server(std::string domain) : domain_(std::move(domain)) {}

    bool start() {
        std::string name = std::string(msgport::group_prefix()) + ".com.kestrune.kvserver." + domain_;
        port_ = msgport::LocalPort::create(
            name, [this](std::int32_t msgid, const std::string& data) { return handle(msgid, data); },
            dispatch::global_queue(dispatch::Priority::background));
        return port_ != nullptr;
    }

private:
    using Remote = std::shared_ptr<msgport::RemotePort>;

    Remote& slot(Target t) { return t == K ? k_ : t == U ? u_ : a_; }

    void refresh() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto [t, kind] : {std::pair{K, "kvclient"}, std::pair{U, "kvuiclient"}, std::pair{A, "kvactionclient"}}) {
            Remote& r = slot(t);
            if (!r || !r->is_valid()) {
                r = msgport::RemotePort::open(std::string(msgport::group_prefix()) + ".com.kestrune." + kind + "." +
                                              domain_);
            }
        }
    }

    unsigned present() {
        std::lock_guard<std::mutex> lock(mutex_);
        return (k_ ? K : 0u) | (u_ ? U : 0u) | (a_ ? A : 0u);
    }

    void answer(unsigned targets, std::int32_t msgid, const std::string& text) {
        std::vector<Remote> to;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Target t : {U, A, K}) {
                if ((targets & t) && slot(t)) to.push_back(slot(t));
            }
        }
        for (auto& r : to) r->send(msgid, text, 4000ms);
    }

    msgport::ReplyData handle(std::int32_t msgid, const std::string& data) {
        logLine("req " + std::to_string(msgid) + " " + data);
        refresh();
        nlohmann::json request = nlohmann::json::parse(data, nullptr, false);
        if (request.is_discarded() || !request.is_object() || !request.contains("command") ||
            !request["command"].is_string()) {
            return std::string("no obvious command");
        }
        std::string name = request["command"];
        auto it = commands().find(name);
        if (it == commands().end()) return std::string("no obvious command");
        const Command& command = it->second;
        if (command.condition != 0 && (present() & command.condition) == 0) return std::string("no obvious command");
        std::string why = checkKeys(request, command);
        std::string identifier = request.value("identifier", std::string());

        if (name == "deleteItem") {
            return std::string(why.empty() && identifier != "fail-me" ? "ok" : "error");
        }
        if (!why.empty()) {
            answer(command.answers, msgid, "invalid: " + why);
            return std::string("reply");
        }
        if (identifier == "hang") return std::string("reply");
        if (name == "status") {
            answer(command.answers, msgid, "active");
        } else if (name == "shutdown") {
            answer(command.answers, msgid, "ok");
        } else if (name == "fetchItem" || name == "uploadItemAtPath") {
            int steps = name == "fetchItem" ? 3 : 2;
            dispatch::global_queue(dispatch::Priority::default_).async([this, msgid, data, steps] {
                for (int i = 1; i <= steps; ++i) {
                    answer(K, msgid,
                           "{\"status\": \"progress\", \"progressPercentage\" : " + std::to_string(i * 25) + "}");
                }
                answer(K, msgid, data);
            });
        } else if (name == "searchBucket") {
            dispatch::global_queue(dispatch::Priority::default_).async([this, msgid] { search(msgid); });
        } else {
            answer(command.answers, msgid, data);
            if (identifier == "twice") {
                std::this_thread::sleep_for(300ms);
                Remote to;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    to = (command.answers & U) && u_ ? u_ : (command.answers & K) && k_ ? k_ : a_;
                }
                msgport::ReplyData reply;
                if (to) to->send_request(msgid, data, 4000ms, 4000ms, reply);
                logLine("second reply=" + reply.value_or("(no data)"));
            }
        }
        return std::string("reply");
    }

    // Five pages, each waiting for the client's reply; "canceled" ends it.
    void search(std::int32_t msgid) {
        Remote to;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            to = u_;
        }
        int sent = 0;
        bool canceled = false;
        for (int page = 1; page <= 5 && to && !canceled; ++page) {
            nlohmann::json body = {{"status", "success"}, {"more", page < 5}, {"items", nullptr}, {"page", page}};
            msgport::ReplyData reply;
            auto result = to->send_request(msgid, body.dump(), 4000ms, 4000ms, reply);
            ++sent;
            // Give the client time to finish with the page before the next.
            std::this_thread::sleep_for(100ms);
            canceled = result == msgport::SendResult::success && reply && *reply == "canceled";
            if (result != msgport::SendResult::success) break;
        }
        logLine("search pages=" + std::to_string(sent) + " canceled=" + (canceled ? "1" : "0"));
    }

    std::string domain_;
    std::shared_ptr<msgport::LocalPort> port_;
    std::mutex mutex_;
    Remote k_, u_, a_;
};

} // namespace

int main(int argc, char** argv) {
    std::string first = argc > 1 ? argv[1] : "";
    if (first == "--provider-launched") {
        auto lock = orbisk::workspace::InstanceLock::acquire(orbisk::workspace::kApplicationId);
        std::string args;
        for (int i = 1; i < argc; ++i) args += (i > 1 ? "|" : "") + std::string(argv[i]);
        logLine("launched args=" + args);
        // An application whose engine takes a while to come up.
        if (const char* after = std::getenv("KVSTANDIN_SERVE_AFTER_MS"))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(after)));
        std::unique_ptr<Server> server;
        if (const char* domain = std::getenv("KVSTANDIN_DOMAIN")) {
            server = std::make_unique<Server>(domain);
            if (!server->start()) logLine("launched server busy");
        }
        const char* stop = std::getenv("KVSTANDIN_STOP");
        for (int i = 0; i < 3000 && (!stop || ::access(stop, F_OK) != 0); ++i) std::this_thread::sleep_for(10ms);
        return 0;
    }
    if (first.empty()) return 2;
    Server server(first);
    if (!server.start()) {
        std::printf("busy\n");
        std::fflush(stdout);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(1s);
}
