// The client side of a drive's command server in its own process (see tarnwell_client.h).
#include "fakes/tarnwell_client.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "engine/tarnwell.h"
#include "platform/dispatch/dispatch.h"
#include "support/test_support.h"

namespace orbisk_test {

namespace mp = orbisk::msgport;

EngineProcess::EngineProcess(const std::string& drive_id, const std::string& log_path) : log_path_(log_path) {
    pid_ = spawn_logged({program_path("kvfs"), "--mount", drive_id, "--foreground", "--tarnwell"},
                        log_path_);
}

EngineProcess::~EngineProcess() {
    // The guard matters beyond a failed start: kill() with -1 would signal every process the user
    // may signal, and with 0 the test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child, so no zombie remains and the engine has ended before a test goes on
    // to reuse its drive or log.
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

std::string EngineProcess::output() const { return read_file(log_path_); }

ClientAnswers::ClientAnswers(const std::string& kind, const std::string& drive_id) {
    // The handler runs on a dispatch queue, not on the test's thread, so it stores the message and
    // reads the reply under the mutex, then wakes the waiting calls. Messages are appended and
    // never removed, so one that arrives before anybody waits is still found.
    port_ = mp::LocalPort::create(
        Tarnwell::port_name(kind, drive_id),
        [this](int32_t msgid, const std::string& data) -> mp::ReplyData {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_[msgid].push_back(data);
            changed_.notify_all();
            return reply_;
        },
        orbisk::dispatch::global_queue(orbisk::dispatch::Priority::default_));
}

ClientAnswers::~ClientAnswers() {
    // The port is invalidated while the mutex and the message map its handler uses still exist.
    if (port_) port_->invalidate();
}

std::string ClientAnswers::final_answer(int32_t msgid, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    // Each wake-up scans the messages of this id from the start. After two progress reports and
    // {"status":"done"}, the third is returned. Text that is not a JSON object also counts as
    // final, and after the limit the result stays empty.
    changed_.wait_for(lock, limit, [&] {
        for (const std::string& m : messages_[msgid]) {
            const nlohmann::json parsed = nlohmann::json::parse(m, nullptr, false);
            if (parsed.is_object() && parsed.value("status", "") == "progress") continue;
            found = m;
            return true;
        }
        return false;
    });
    return found;
}

void ClientAnswers::set_reply(std::string reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
}

std::vector<std::string> ClientAnswers::wait(int32_t msgid, size_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Indexing creates an empty list for an id without messages, so the wait starts from a count
    // of zero. More than `count` messages may be returned if they came together.
    changed_.wait_for(lock, limit, [&] { return messages_[msgid].size() >= count; });
    return messages_[msgid];
}

std::vector<std::string> ClientAnswers::now(int32_t msgid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_[msgid];
}

// Opening gives null until the engine has registered its port, so the attempt is repeated and the
// last result is kept.
std::shared_ptr<mp::RemotePort> wait_for_server_port(const std::string& drive_id, std::chrono::seconds limit) {
    std::shared_ptr<mp::RemotePort> server;
    // The port appears once the engine has started.
    wait_until([&] { return (server = mp::RemotePort::open(Tarnwell::port_name("kvserver", drive_id))) != nullptr; },
               std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    return server;
}

// Members are built in the order of their declaration, so both reply ports exist before the wait
// for the server starts and before a command can be sent.
DriveClient::DriveClient(const std::string& drive_id, std::chrono::seconds limit)
    : kv_("kvclient", drive_id), ui_("kvuiclient", drive_id), server_(wait_for_server_port(drive_id, limit)) {}

int32_t DriveClient::send(const std::string& request) {
    // The counter is shared by all clients of the process and starts at 100; being atomic, it
    // gives concurrent senders different ids.
    static std::atomic<int32_t> next_id{100};
    const int32_t id = next_id++;
    // A refused message is recorded as a test failure but its id is still returned, so answer()
    // then waits its full limit and gives "".
    if (!server_ || server_->send(id, request, std::chrono::milliseconds(5000)) != mp::SendResult::success)
        ADD_FAILURE() << "the command server did not take the message " << id;
    return id;
}

std::string DriveClient::answer(const std::string& request, std::chrono::seconds limit) {
    // Waiting after sending loses nothing, since the reply port keeps an answer that arrives in
    // between.
    return kv_.final_answer(send(request), limit);
}

nlohmann::json DriveClient::listing(const std::string& identifier) {
    const nlohmann::json request = {{"command", "enumerateItemsJSON"}, {"identifier", identifier}};
    return nlohmann::json::parse(answer(request.dump()), nullptr, false);
}

// The first entry with the name wins and entries that are not objects are passed over. A discarded
// listing is no array and so ends in the failure below, which prints what was received.
std::string id_in(const nlohmann::json& list, const std::string& name) {
    if (list.is_array()) {
        for (const auto& e : list) {
            if (e.is_object() && e.value("name", "") == name) return e.value("itemID", "");
        }
    }
    ADD_FAILURE() << "no " << name << " in " << list.dump();
    return "";
}

} // namespace orbisk_test
