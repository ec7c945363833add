// The client side of a drive's command server running as its own process:
// the `kvfs` program started as "--mount <id> --foreground --tarnwell" with
// its output in a log file, a client's reply port that keeps every message,
// the wait for the drive's server port, and a client of one drive that sends
// commands and waits for their answers. Two-process tests of the backends
// build on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/msgport/msgport.h"

namespace orbisk_test {

// The engine of one drive in its own process; ended (SIGTERM, then waited
// for) with the object.
class EngineProcess {
public:
    EngineProcess(const std::string& drive_id, const std::string& log_path);
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;
    bool started() const { return pid_ > 0; }
    // What the engine wrote so far.
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::string log_path_;
};

// A client's reply port of the drive ("kvclient", "kvuiclient",
// "kvactionclient"): keeps every message and answers each with the configured
// reply (empty unless set).
class ClientAnswers {
public:
    ClientAnswers(const std::string& kind, const std::string& drive_id);
    ~ClientAnswers();
    ClientAnswers(const ClientAnswers&) = delete;
    ClientAnswers& operator=(const ClientAnswers&) = delete;
    bool ok() const { return port_ != nullptr; }
    // The reply given to every later message (search pages ask for one).
    void set_reply(std::string reply);
    // The first message of msgid that is not a progress report ("" after the limit).
    std::string final_answer(int32_t msgid, std::chrono::seconds limit = std::chrono::seconds(60));
    // The messages of msgid once there are `count` of them (fewer after the limit).
    std::vector<std::string> wait(int32_t msgid, size_t count = 1,
                                  std::chrono::seconds limit = std::chrono::seconds(60));
    // The messages of msgid so far.
    std::vector<std::string> now(int32_t msgid);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int32_t, std::vector<std::string>> messages_;
    std::string reply_;
    std::shared_ptr<orbisk::msgport::LocalPort> port_;
};

// The drive's server port once it appears (null after the limit).
std::shared_ptr<orbisk::msgport::RemotePort> wait_for_server_port(const std::string& drive_id,
                                                                  std::chrono::seconds limit = std::chrono::seconds(30));

// The client side of one drive's command server: its "kvclient" and
// "kvuiclient" reply ports and its server port. Message ids are never reused
// in the process, so a late message of an earlier client cannot pass for an
// answer.
// The "itemID" of the entry named `name` in a listing; a test failure and ""
// when there is none.
std::string id_in(const nlohmann::json& list, const std::string& name);

class DriveClient {
public:
    explicit DriveClient(const std::string& drive_id, std::chrono::seconds limit = std::chrono::seconds(30));
    DriveClient(const DriveClient&) = delete;
    DriveClient& operator=(const DriveClient&) = delete;
    bool ok() const { return server_ && kv_.ok() && ui_.ok(); }
    // Sends a command; its message id.
    int32_t send(const std::string& request);
    // Sends a command and waits for its final answer ("" after the limit).
    std::string answer(const std::string& request, std::chrono::seconds limit = std::chrono::seconds(60));
    // The folder's items ("enumerateItemsJSON"); a discarded value when the answer is no JSON.
    nlohmann::json listing(const std::string& identifier);
    ClientAnswers& kv() { return kv_; }
    ClientAnswers& ui() { return ui_; }

private:
    ClientAnswers kv_;
    ClientAnswers ui_;
    std::shared_ptr<orbisk::msgport::RemotePort> server_;
};

} // namespace orbisk_test
