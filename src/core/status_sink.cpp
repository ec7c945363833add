// The process-wide status sink, the sink that does nothing, and the flag of
// the application's mode.
#include "core/status_sink.h"

std::atomic<int> kvfs_v5{1};

namespace core {

namespace {

// Constant-initialised, so a sink installed while the library loads is kept.
std::atomic<StatusSink*> installed_sink{nullptr};

} // namespace

void StatusSink::tell(const std::string&, const std::string&) {}

void StatusSink::send(const std::string&, const std::string&) {}

int StatusSink::send_to_peer(const std::string&, const nlohmann::json&) { return -1; }

std::string StatusSink::prompt_user(const std::string&, const std::string&) { return ""; }

std::string StatusSink::prompt_password(const std::string&, const std::string&) { return ""; }

kvfs_prompt::Answer StatusSink::request_key_passphrase(const std::string&, const std::string&) {
    // Nobody can answer, which counts as a refusal.
    return kvfs_prompt::Answer{kvfs_prompt::Outcome::refused, ""};
}

kvfs_prompt::Answer StatusSink::request_temporary_credentials(const std::string&) {
    return kvfs_prompt::Answer{kvfs_prompt::Outcome::refused, ""};
}

StatusSink* install_status_sink(StatusSink* sink) { return installed_sink.exchange(sink); }

StatusSink& status_sink() {
    // Never destroyed: threads still running at exit may report.
    static StatusSink* const silent = new StatusSink();
    StatusSink* sink = installed_sink.load();
    return sink != nullptr ? *sink : *silent;
}

} // namespace core
