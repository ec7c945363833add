// The client side of a drive's command server running as its own process:
// the `kvfs` program started as "--mount <id> --foreground --tarnwell" with
// its output in a log file, a client's reply port that keeps every message,
// and the wait for the drive's server port. Two-process tests of the
// backends build on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// A client's reply port of the drive ("kvclient", "kvuiclient"): keeps every
// message and answers each with an empty reply.
class ClientAnswers {
public:
    ClientAnswers(const std::string& kind, const std::string& drive_id);
    ~ClientAnswers();
    ClientAnswers(const ClientAnswers&) = delete;
    ClientAnswers& operator=(const ClientAnswers&) = delete;
    bool ok() const { return port_ != nullptr; }
    // The first message of msgid that is not a progress report ("" after the limit).
    std::string final_answer(int32_t msgid, std::chrono::seconds limit = std::chrono::seconds(60));

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int32_t, std::vector<std::string>> messages_;
    std::shared_ptr<orbisk::msgport::LocalPort> port_;
};

// The drive's server port once it appears (null after the limit).
std::shared_ptr<orbisk::msgport::RemotePort> wait_for_server_port(const std::string& drive_id,
                                                                  std::chrono::seconds limit = std::chrono::seconds(30));

} // namespace orbisk_test
