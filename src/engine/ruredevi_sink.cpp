// The status sink of the engine: the reports and questions of the layers below
// the engine go to the current bridge, as if they called it themselves. It is
// installed once, while the library loads, so that it is in place before any
// drive starts (a question asked by a mode that runs no bridge, such as a
// key passphrase, still reaches the application) and stays for the process.
#include "core/status_sink.h"
#include "engine/ruredevi.h"

namespace {

class BridgeSink final : public core::StatusSink {
public:
    // Nothing while no bridge runs.
    void tell(const std::string& drive_id, const std::string& message) override {
        if (Ruredevi* bridge = ruredevi.load()) bridge->tell_ui(drive_id, message);
    }
    void send(const std::string& drive_id, const std::string& message) override { Ruredevi::send(drive_id, message); }
    int send_to_peer(const std::string& command, const nlohmann::json& value) override {
        Ruredevi* bridge = ruredevi.load();
        return bridge != nullptr ? bridge->ruredevi_send_message(command, value) : -1;
    }
    std::string prompt_user(const std::string& drive_id, const std::string& text) override {
        Ruredevi* bridge = ruredevi.load();
        return bridge != nullptr ? bridge->prompt_user(drive_id, text) : std::string();
    }
    std::string prompt_password(const std::string& drive_id, const std::string& text) override {
        Ruredevi* bridge = ruredevi.load();
        return bridge != nullptr ? bridge->prompt_password(drive_id, text) : std::string();
    }
    // The requests need no bridge: they go straight to the application's callback.
    kvfs_prompt::Answer request_key_passphrase(const std::string& drive_id, const std::string& key_path) override {
        return Ruredevi::request_key_passphrase(drive_id, key_path);
    }
    kvfs_prompt::Answer request_temporary_credentials(const std::string& drive_id) override {
        return Ruredevi::request_temporary_credentials(drive_id);
    }
};

// Never destroyed: threads still running at exit may report.
struct InstallAtLoad {
    InstallAtLoad() { core::install_status_sink(new BridgeSink()); }
} install_at_load;

} // namespace
