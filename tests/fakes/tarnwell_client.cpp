// The client side of a drive's command server in its own process (see tarnwell_client.h).
#include "fakes/tarnwell_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/tarnwell.h"
#include "platform/dispatch/dispatch.h"
#include "support/test_support.h"

extern char** environ;

namespace orbisk_test {

namespace mp = orbisk::msgport;

EngineProcess::EngineProcess(const std::string& drive_id, const std::string& log_path) : log_path_(log_path) {
    const std::string kvfs = std::string(ORBISK_BINARY_DIR) + "/src/kvfs";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {kvfs, "--mount", drive_id, "--foreground", "--tarnwell"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kvfs.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

EngineProcess::~EngineProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

std::string EngineProcess::output() const {
    std::ifstream in(log_path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ClientAnswers::ClientAnswers(const std::string& kind, const std::string& drive_id) {
    port_ = mp::LocalPort::create(
        Tarnwell::port_name(kind, drive_id),
        [this](int32_t msgid, const std::string& data) -> mp::ReplyData {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_[msgid].push_back(data);
            changed_.notify_all();
            return std::string();
        },
        orbisk::dispatch::global_queue(orbisk::dispatch::Priority::default_));
}

ClientAnswers::~ClientAnswers() {
    if (port_) port_->invalidate();
}

std::string ClientAnswers::final_answer(int32_t msgid, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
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

std::shared_ptr<mp::RemotePort> wait_for_server_port(const std::string& drive_id, std::chrono::seconds limit) {
    std::shared_ptr<mp::RemotePort> server;
    // The port appears once the engine has started.
    wait_until([&] { return (server = mp::RemotePort::open(Tarnwell::port_name("kvserver", drive_id))) != nullptr; },
               std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    return server;
}

} // namespace orbisk_test
