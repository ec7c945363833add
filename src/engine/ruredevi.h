// The engine-to-application bridge. Every message an engine addresses to the
// application passes through Ruredevi::tell_ui, which echoes it to standard
// output (secrets replaced) and hands it to the callback the application
// registered with setPromptCallback. The bridge also asks the user questions
// (prompt_user, prompt_password, the key-passphrase and temporary-credentials
// requests). It owns the local socket server of the peer that shows file
// status icons (ruredevi_server.cpp): one thread per bridge, started by
// start_ruredevi and stopped by stop_ruredevi or the destructor. The layers
// below the engine reach it through the process-wide status sink
// (core/status_sink.h), which ruredevi_sink.cpp installs as the library loads
// and which forwards to the current bridge; the message catalogue is in
// core/status_messages.h.
// Lock order: the prompt turn (kvfs_lib) before the bridge's line mutex; the
// line mutex is never held while waiting for an answer. The socket mutex
// (peer socket, sends) and the state mutex (token, reply, observed folders)
// are leaves: nothing else is locked under them. The status sink takes no
// lock of its own: a call through it takes these in the same order.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/status_messages.h"
#include "core/status_sink.h"
#include "engine/kvfs_lib.h"

class FilesDB;

// The application's callback: the text "<drive id>:<message>" and its length.
// The text is valid only during the call and carries no newline.
typedef void (*TellUICallback)(const char* text, unsigned long length);

// Registered by the application through setPromptCallback.
extern std::atomic<TellUICallback> tellUICallback;


class Ruredevi {
public:
    Ruredevi() = default;
    Ruredevi(std::string mount_path, std::string drive_id, FilesDB* files_db, std::string favorites_file);
    // Stops the socket server and closes its sockets.
    ~Ruredevi();
    Ruredevi(const Ruredevi&) = delete;
    Ruredevi& operator=(const Ruredevi&) = delete;

    // Sends driveId + ":" + message to the application; returns "".
    std::string tell_ui(std::string driveId, std::string message);
    // tell_ui without a bridge instance: the same line, the same lock. The
    // line goes to standard output when that is no terminal (a program
    // reads it) or machine output was asked for; on a terminal it goes to
    // the log, and a person reads the status, background message or failure
    // it carries as a sentence on standard error. Without the application,
    // a failure is that sentence on standard error in either case.
    static void send(const std::string& drive_id, const std::string& message);
    // --machine: the lines go to standard output even on a terminal.
    static void set_machine_output(bool on);
    // Whether status lines reach a person as sentences (no machine output).
    static bool shows_sentences();

    // The text echoed to standard output: the values of messages that carry a
    // token are replaced, so secrets never reach the log.
    static std::string redacted_for_log(const std::string& message);

    // "KESTRUNE_PROMPT:<text>" for the asking drive, then one answer line from
    // standard input. Inert (returns "") while kvfs_v5 is set. One prompt runs
    // at a time process-wide; a prompt that cannot get its turn within the
    // answer limit returns "".
    std::string prompt_user(const std::string& drive_id, const std::string& text);
    std::string prompt_user(const std::string& text) { return prompt_user(drive_id_, text); }
    // "KESTRUNE_PROMPT_PASSWORD:<text>" for the asking drive; returns "" (the
    // answer does not come back this way). Inert while kvfs_v5 is set.
    std::string prompt_password(const std::string& drive_id, const std::string& text);
    std::string prompt_password(const std::string& text) { return prompt_password(drive_id_, text); }

    // Asks the application for the passphrase of a private key: the text
    // "<drive id>:key_passphrase:<key path>" goes straight to the callback (no
    // echo, no line lock) and the answer comes back through promptReply. An
    // empty answer is a refusal; no answer within the limit is a time-out.
    static kvfs_prompt::Answer request_key_passphrase(const std::string& drive_id, const std::string& key_path,
                                                      std::chrono::milliseconds limit = kvfs_prompt::kAnswerLimit);

    // Asks the application for a drive's temporary credentials (a drive that
    // requires MFA): "<drive id>:KESTRUNE_TEMPORARY_CREDENTIALS" goes to the
    // callback and the answer, "access key|secret key|session token", comes
    // back through promptReply, like the key-passphrase request. Without a
    // registered callback (a stand-alone engine) the message is echoed and
    // the answer is one line on standard input. An empty answer is a refusal.
    static kvfs_prompt::Answer request_temporary_credentials(
        const std::string& drive_id, std::chrono::milliseconds limit = kvfs_prompt::kAnswerLimit);

    // Messages to the local socket peer that shows file status icons: the
    // compact JSON line to the authenticated peer. 0 while kvfs_v5 is set; -1
    // when no authenticated peer is connected or the write fails.
    int ruredevi_send_message(const std::string& command, const nlohmann::json& value);
    // "setFileIcons" with {"<mount path>/<path>": 1 or 2}.
    void ruredevi_refresh_path(const std::string& path, int flag);
    // Progress of a transfer as the transport reports it; no effect.
    void ruredevi_set_progress(const std::string& path, double fraction);
    // The compact JSON {"command": ..., "value": ...} followed by "\r\n".
    static std::string socket_message_text(const std::string& command, const nlohmann::json& value);

    // --- the local socket server ---
    struct ServerSettings {
        int first_port = 34001;
        int last_port = 35000;
        // How long "getFileId" waits for a temporary id to be replaced, and
        // how often it looks again meanwhile (on the process clock).
        std::chrono::milliseconds file_id_limit{30000};
        std::chrono::milliseconds file_id_interval{500};
    };
    // Before start_ruredevi only.
    void set_server_settings(const ServerSettings& settings) { settings_ = settings; }
    // Starts ruredevi_server on a thread of its own, once per bridge; inert
    // while kvfs_v5 is set. The mounted mode's initialisation calls it.
    void start_ruredevi();
    // Ends the server thread and waits for it; the server is not restarted.
    void stop_ruredevi();
    // The server: listens on 127.0.0.1 (the first free port of the range),
    // announces "KESTRUNE_START_KVSHELL:<port>:<token>", then serves one peer
    // at a time. Returns -1 when it ends.
    int ruredevi_server();
    // The port listened on, once announced; 0 before.
    int server_port() const { return server_port_.load(); }
    bool is_authenticated() const { return authenticated_.load(); }
    std::string reply() const;
    std::set<std::string> observed_folders() const;

    bool is_started() const { return started_; }
    int ruredevi_stdinserver() { return 0; }

    const std::string& drive_id() const { return drive_id_; }
    const std::string& mount_path() const { return mount_path_; }
    const std::string& favorites_file() const { return favorites_file_; }
    FilesDB* files_db() const { return files_db_; }

    // How many "KESTRUNE_CONNECT_FAILURE" messages were sent for a drive since
    // the process started; lets a caller tell whether a failure was reported.
    static unsigned long failures_reported(const std::string& drive_id);
    // The drive's last status line that reported a failure ("Could not
    // store ...", "Cannot reach ..."); "" after an "Up to date", or before any;
    // an outage ("Cannot reach ...") is over at the next status line of
    // another kind.
    static std::string last_status_failure(const std::string& drive_id);

private:
    // One lock for the lines of every bridge, so messages never interleave.
    static std::mutex& line_mutex();

    std::string mount_path_;
    std::string drive_id_;
    FilesDB* files_db_ = nullptr;
    std::string favorites_file_;
    bool started_ = false;

    // The socket server's state (ruredevi_server.cpp).
    enum class PeerEnd { closed, refused, stopped };
    struct PendingFileId {
        std::string full_path;
        std::string drive_path;
        std::chrono::steady_clock::time_point deadline;
        std::chrono::steady_clock::time_point next_look;
    };
    PeerEnd serve_peer(int fd);
    // Handles one complete line; false when the connection must be refused.
    bool handle_line(const std::string& line, std::deque<PendingFileId>& pending);
    void handle_command(const std::string& command, const nlohmann::json& value, std::deque<PendingFileId>& pending);
    void answer_icon(const std::string& full_path);
    void request_file_id(const std::string& full_path, std::deque<PendingFileId>& pending);
    void look_at_pending(std::deque<PendingFileId>& pending);
    void send_file_id(const std::string& full_path, const std::string& id, int isdir);
    void set_offline_from(const nlohmann::json& value, bool offline);
    // The drive path of a full path on the wire: only the mount path itself
    // ("/") and paths below it have one.
    std::optional<std::string> drive_path_of(std::string full_path, bool convert_backslashes) const;
    // The offline mark of a drive path (0 none, 1 marked, 2 downloaded) and
    // setting or clearing it: the one place that knows where marks are kept.
    int offline_mark(const std::string& drive_path);
    void set_offline_mark(const std::string& drive_path, bool offline);
    void forget_peer();

    ServerSettings settings_;
    std::mutex server_mutex_; // start and stop
    std::thread server_thread_;
    int wake_fd_ = -1;
    std::atomic<int> server_port_{0};
    std::atomic<bool> authenticated_{false};

    mutable std::mutex socket_mutex_;
    int peer_socket_ = -1;

    mutable std::mutex state_mutex_;
    std::string token_;
    std::string reply_;
    std::set<std::string> observed_folders_;
};

// The process-wide bridge; null until the first drive starts. Each drive's
// initialisation replaces it; earlier bridges stay allocated.
extern std::atomic<Ruredevi*> ruredevi;

// Keeps a bridge alive for the rest of the process and makes it the current one.
Ruredevi* install_bridge(std::unique_ptr<Ruredevi> bridge);
