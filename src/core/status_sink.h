// How the layers below the engine (the cache, the backends, the file-operation
// layer) report to the application and ask the user, without knowing the
// engine's bridge: the StatusSink interface, the process-wide sink and its
// installation, the value a question to the user ends with, and the flag of
// the application's mode. The engine installs a sink that forwards to its
// bridge (engine/ruredevi.h); tests install a recorder.
//
// Lock order: installing and looking up the sink take no lock (one atomic
// pointer). A sink's calls take the bridge's locks (the prompt turn, then the
// line mutex; see engine/ruredevi.h), so a caller holding a lock of its own
// keeps it before those.
#pragma once

#include <atomic>
#include <string>

#include <nlohmann/json_fwd.hpp>

// 1 at process start; the engine entry clears it when the drive's options hold
// "kvfs" (the engine runs as the application's engine). While it is set,
// prompts and socket messages are inert.
extern std::atomic<int> kvfs_v5;

namespace kvfs_prompt {

// cancelled: the asking drive was stopped while its question waited.
enum class Outcome { answered, refused, timed_out, cancelled };

// How a question to the user ended.
struct Answer {
    Outcome outcome = Outcome::timed_out;
    std::string text; // the answer; empty unless answered
    bool answered() const { return outcome == Outcome::answered; }
};

} // namespace kvfs_prompt

namespace core {

// Where status lines and questions go. Each call does nothing here (a
// question ends refused, a socket message is not sent); a sink overrides the
// calls it carries. Calls come from any thread.
class StatusSink {
public:
    virtual ~StatusSink() = default;

    // The line "<drive id>:<message>" to the application through the running
    // bridge; nothing while no bridge runs.
    virtual void tell(const std::string& drive_id, const std::string& message);
    // The same line whether or not a bridge runs (without the application it
    // still reaches the terminal or the log).
    virtual void send(const std::string& drive_id, const std::string& message);
    // A message to the local socket peer that shows file status icons: 0 when
    // sent or inert, -1 when it could not go.
    virtual int send_to_peer(const std::string& command, const nlohmann::json& value);

    // A question for the drive's user; its answer, "" when none.
    virtual std::string prompt_user(const std::string& drive_id, const std::string& text);
    // Asks the application for a password; "" (the answer comes back another way).
    virtual std::string prompt_password(const std::string& drive_id, const std::string& text);
    // The passphrase of the private key at `key_path`.
    virtual kvfs_prompt::Answer request_key_passphrase(const std::string& drive_id, const std::string& key_path);
    // A drive's temporary credentials: "access key|secret key|session token".
    virtual kvfs_prompt::Answer request_temporary_credentials(const std::string& drive_id);
};

// Makes `sink` the process-wide sink and returns the one it replaces (null
// when none was installed); null puts back the sink that does nothing. A sink
// must outlive every call that may still be using it: the engine's lives as
// long as the process, and a test puts the previous sink back only once the
// threads it started have stopped.
StatusSink* install_status_sink(StatusSink* sink);

// The installed sink, or one that does nothing when none is.
StatusSink& status_sink();

} // namespace core
