// The engine-to-application bridge. Every message an engine addresses to the
// application passes through Ruredevi::tell_ui, which echoes it to standard
// output (secrets replaced) and hands it to the callback the application
// registered with setPromptCallback. The bridge also asks the user questions
// (prompt_user, prompt_password, the key-passphrase and temporary-credentials
// requests) and holds the
// catalogue of message keys. It owns the local socket server of the peer that
// shows file status icons (ruredevi_server.cpp): one thread per bridge,
// started by start_ruredevi and stopped by stop_ruredevi or the destructor.
// Lock order: the prompt turn (kvfs_lib) before the bridge's line mutex; the
// line mutex is never held while waiting for an answer. The socket mutex
// (peer socket, sends) and the state mutex (token, reply, observed folders)
// are leaves: nothing else is locked under them.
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

#include "engine/kvfs_lib.h"

class FilesDB;

// The application's callback: the text "<drive id>:<message>" and its length.
// The text is valid only during the call and carries no newline.
typedef void (*TellUICallback)(const char* text, unsigned long length);

// Registered by the application through setPromptCallback.
extern std::atomic<TellUICallback> tellUICallback;

// 1 at process start; the engine entry clears it when the drive's options hold
// "kvfs". While it is set, prompts and socket messages are inert.
extern std::atomic<int> kvfs_v5;

// The keys of the engine-to-application messages and their fixed values. A
// message line is "<drive id>:<key>" or "<drive id>:<key>:<value>"; the value
// is free text and may itself hold ":".
namespace kestrune {
inline constexpr const char* kGetUsername = "KESTRUNE_GET_USERNAME";
inline constexpr const char* kGetServer = "KESTRUNE_GET_SERVER";
inline constexpr const char* kAuthPassword = "KESTRUNE_AUTH_PASSWORD";
inline constexpr const char* kOAuth = "KESTRUNE_OAUTH";
inline constexpr const char* kProxyCredentials = "KESTRUNE_PROXY_CREDENTIALS";
inline constexpr const char* kUpdateRefreshToken = "KESTRUNE_UPDATE_REFRESH_TOKEN";
inline constexpr const char* kUpdateAccessToken = "KESTRUNE_UPDATE_ACCESS_TOKEN";
inline constexpr const char* kUpdateApiEndpoint = "KESTRUNE_UPDATE_API_ENDPOINT";
inline constexpr const char* kConnectOAuthFailure = "KESTRUNE_CONNECT_OAUTHFAILURE";
inline constexpr const char* kConnectFailure = "KESTRUNE_CONNECT_FAILURE";
inline constexpr const char* kConnectProgress = "KESTRUNE_CONNECT_PROGRESS";
inline constexpr const char* kTemporaryCredentials = "KESTRUNE_TEMPORARY_CREDENTIALS";
inline constexpr const char* kAuthPrivateKey = "KESTRUNE_AUTH_PRIVATEKEY";
inline constexpr const char* kPrompt = "KESTRUNE_PROMPT";
inline constexpr const char* kPromptPassword = "KESTRUNE_PROMPT_PASSWORD";
inline constexpr const char* kStartKvShell = "KESTRUNE_START_KVSHELL";
inline constexpr const char* kClaimMountpoint = "KESTRUNE_CLAIM_MOUNTPOINT";
inline constexpr const char* kDataCache = "KESTRUNE_DATACACHE";
inline constexpr const char* kMakeBucket = "KESTRUNE_MAKE_BUCKET";
inline constexpr const char* kBackgroundMessage = "KESTRUNE_BACKGROUND_MESSAGE";
inline constexpr const char* kActive = "KESTRUNE_ACTIVE";
inline constexpr const char* kStatus = "KESTRUNE_STATUS";
inline constexpr const char* kInactive = "KESTRUNE_INACTIVE";

// Fixed values.
inline constexpr const char* kDriveConnected = "drive_connected";
inline constexpr const char* kInvalidCredentials = "Invalid credentials";
inline constexpr const char* kNoTls = "This server doesn't support TLS/SSL connections";
inline constexpr const char* kNoHandshake = "SFTP server wouldn't handshake";
inline constexpr const char* kIncorrectKeyPassword = "Incorrect SSH Key Password for "; // + host
inline constexpr const char* kCouldNotAuthenticate = "Could not authenticate to ";     // + host
inline constexpr const char* kUpToDate = "Up to date";
inline constexpr const char* kLockedSuffix = " - locked";
// The key-passphrase request: "<drive id>:key_passphrase:<key file path>".
inline constexpr const char* kKeyPassphrase = "key_passphrase";

// A name as it may stand in a message line: a backslash and the control
// characters (a line break among them) written as escapes ("\\", "\n",
// "\xNN"), so that one message stays one line.
std::string line_safe(const std::string& name);

// The status that names an answer of the store that contradicts itself,
// for the item at `path`: "Cannot read <path> from <server>: <why>".
std::string malformed_answer_status(const std::string& path, const std::string& server, const std::string& why);

// "<key>" or "<key>:<value>".
std::string message(const std::string& key);
std::string message(const std::string& key, const std::string& value);

// One message line split at its first two ":" only.
struct MessageLine {
    std::string drive_id;
    std::string key;
    std::string value;
    bool has_value = false;
};
MessageLine parse_line(const std::string& line);
} // namespace kestrune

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
