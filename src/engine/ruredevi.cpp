// The engine-to-application bridge: message lines, prompts, the key-passphrase
// request and the messages to the socket peer.
#include "engine/ruredevi.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <map>
#include <vector>

#include "core/answers.h"
#include "core/logging.h"
#include "platform/clock/clock.h"

// Null while no application has registered a callback. In that case send writes sentences to
// standard error, and request_temporary_credentials reads its answer with read_line.
std::atomic<TellUICallback> tellUICallback{nullptr};
std::atomic<Ruredevi*> ruredevi{nullptr};


namespace {

// Set by --machine.
std::atomic<bool>& machine_output() {
    static std::atomic<bool> on{false};
    return on;
}

} // namespace

namespace {

// How long one line to the socket peer may take to go out.
constexpr std::chrono::milliseconds kPeerSendLimit{5000};

std::mutex failure_mutex;
// The map is allocated once and never freed, so a thread that still reports while the process
// exits does not touch a destroyed map. The reference is handed out unguarded; callers hold
// failure_mutex for as long as they use it.
std::map<std::string, unsigned long>& failure_counts() {
    static auto* counts = new std::map<std::string, unsigned long>();
    return *counts;
}

// compare clamps the length to the text's end, so a text shorter than the prefix is simply unequal
// and does not throw.
bool starts_with(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The last status line of each drive that was not "Up to date" (under failure_mutex).
std::map<std::string, std::string>& status_failures() {
    static auto* failures = new std::map<std::string, std::string>();
    return *failures;
}

} // namespace

Ruredevi::Ruredevi(std::string mount_path, std::string drive_id, FilesDB* files_db, std::string favorites_file)
    : mount_path_(std::move(mount_path)), drive_id_(std::move(drive_id)), files_db_(files_db),
      favorites_file_(std::move(favorites_file)) {}

std::mutex& Ruredevi::line_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Gives the form of a message fit for output: a token update keeps its key only, a shell start
// keeps its key and port, and other messages pass unchanged. A new message that carries a secret
// needs its own case here, because send prints whatever this returns.
std::string Ruredevi::redacted_for_log(const std::string& message) {
    static const std::array<std::string, 2> secret_keys = {
        std::string(kestrune::kUpdateRefreshToken) + ":",
        std::string(kestrune::kUpdateAccessToken) + ":",
    };
    for (const std::string& prefix : secret_keys) {
        if (starts_with(message, prefix)) return prefix + "<redacted>";
    }
    // "KESTRUNE_START_KVSHELL:<port>:<token>": the port stays, the token goes.
    const std::string shell = std::string(kestrune::kStartKvShell) + ":";
    if (starts_with(message, shell)) {
        // The search starts behind the key's own colon, so it finds the one after the port:
        // "KESTRUNE_START_KVSHELL:4100:abc" becomes "KESTRUNE_START_KVSHELL:4100:<redacted>".
        // Without a second colon the whole message stays and the marker is appended.
        const std::size_t colon = message.find(':', shell.size());
        return message.substr(0, colon == std::string::npos ? message.size() : colon) + ":<redacted>";
    }
    return message;
}

// Records failures first, then emits the line. failure_mutex is released before line_mutex is
// taken, so the two are not nested here. The callback runs under line_mutex, which is not
// recursive, so it must not call send on the same thread.
void Ruredevi::send(const std::string& drive_id, const std::string& message) {
    const std::string text = drive_id + ":" + message;
    if (starts_with(message, kestrune::kConnectFailure)) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        ++failure_counts()[drive_id];
    }
    const std::string status_key = std::string(kestrune::kStatus) + ":";
    if (starts_with(message, status_key)) {
        const std::string value = message.substr(status_key.size());
        std::lock_guard<std::mutex> lock(failure_mutex);
        auto known = status_failures().find(drive_id);
        if (value == kestrune::kUpToDate) {
            if (known != status_failures().end()) status_failures().erase(known);
        } else if (starts_with(value, "Could not ") || starts_with(value, "Cannot ")) {
            // Failures are recognised by their opening words, so rewording a report changes what
            // is remembered. After "Cannot reach X: no connection", a line such as "3 changes
            // wait" clears the entry; after "Cannot list docs on X: access denied" the same line
            // leaves it, and only "Up to date" clears it or another failure replaces it.
            status_failures()[drive_id] = value;
        } else if (known != status_failures().end() && starts_with(known->second, "Cannot reach ")) {
            // Any other line means the store answers again.
            status_failures().erase(known);
        }
    }
    std::lock_guard<std::mutex> lock(line_mutex());
    // Loaded once, so the null checks and the call below agree even if another thread changes the
    // callback meanwhile.
    const TellUICallback callback = tellUICallback.load();
    const bool machine = !shows_sentences();
    if (machine) {
        std::cout << drive_id << ":" << redacted_for_log(message) << std::endl;
    } else {
        KVLOG("info") << drive_id << ":" << redacted_for_log(message);
    }
    if (!callback) {
        const kestrune::MessageLine line = kestrune::parse_line(text);
        const bool failure = line.key == kestrune::kConnectFailure || line.key == kestrune::kConnectOAuthFailure;
        const bool sentence = failure || line.key == kestrune::kStatus || line.key == kestrune::kBackgroundMessage;
        // Connection failures reach standard error even in machine mode; status and background
        // sentences do so only when sentences are shown.
        if (line.has_value && sentence && (failure || !machine)) std::cerr << line.value << std::endl;
    }
    // The callback gets the full, unredacted text. The pointer refers to a local string and is
    // valid only during the call.
    if (callback) callback(text.c_str(), static_cast<unsigned long>(text.size()));
}

void Ruredevi::set_machine_output(bool on) { machine_output().store(on); }

bool Ruredevi::shows_sentences() { return !machine_output().load() && ::isatty(STDOUT_FILENO) == 1; }

std::string Ruredevi::tell_ui(std::string driveId, std::string message) {
    send(driveId, message);
    return "";
}

std::string Ruredevi::last_status_failure(const std::string& drive_id) {
    std::lock_guard<std::mutex> lock(failure_mutex);
    auto it = status_failures().find(drive_id);
    return it == status_failures().end() ? std::string() : it->second;
}

unsigned long Ruredevi::failures_reported(const std::string& drive_id) {
    std::lock_guard<std::mutex> lock(failure_mutex);
    auto it = failure_counts().find(drive_id);
    return it == failure_counts().end() ? 0 : it->second;
}

// An empty result covers several cases: kvfs_v5 is set, no turn was acquired within kAnswerLimit,
// or read_line returned nothing. The turn is held until the answer is read.
std::string Ruredevi::prompt_user(const std::string& drive_id, const std::string& text) {
    if (kvfs_v5.load() != 0) return "";
    kvfs_prompt::Turn turn(kvfs_prompt::kAnswerLimit);
    if (!turn.acquired()) return "";
    send(drive_id, kestrune::message(kestrune::kPrompt, text));
    // The questions asked here (a key's passphrase, a server's
    // keyboard-interactive question) are answered with secrets.
    return engine_answers::read_line({true, text + " (typing is not shown): "});
}

std::string Ruredevi::prompt_password(const std::string& drive_id, const std::string& text) {
    if (kvfs_v5.load() != 0) return "";
    send(drive_id, kestrune::message(kestrune::kPromptPassword, text));
    return "";
}

kvfs_prompt::Answer Ruredevi::request_key_passphrase(const std::string& drive_id, const std::string& key_path,
                                                    std::chrono::milliseconds limit) {
    return kvfs_prompt::ask(drive_id + ":" + kestrune::kKeyPassphrase + ":" + key_path, limit, drive_id);
}

// With a callback the request goes through kvfs_prompt::ask; otherwise the line is read here,
// under a turn for the same drive and limit.
kvfs_prompt::Answer Ruredevi::request_temporary_credentials(const std::string& drive_id,
                                                           std::chrono::milliseconds limit) {
    const std::string message = kestrune::message(kestrune::kTemporaryCredentials);
    if (tellUICallback.load() != nullptr) return kvfs_prompt::ask(drive_id + ":" + message, limit, drive_id);
    kvfs_prompt::Answer answer;
    kvfs_prompt::Turn turn(limit, drive_id);
    if (!turn.acquired()) {
        // Without a turn, only a cancellation is marked; otherwise the answer keeps its default
        // outcome.
        if (turn.cancelled()) answer.outcome = kvfs_prompt::Outcome::cancelled;
        return answer;
    }
    send(drive_id, message);
    std::string line =
        engine_answers::read_line({true, "Access key id|secret key|session token (typing is not shown): "});
    if (!line.empty()) {
        answer.outcome = kvfs_prompt::Outcome::answered;
        answer.text = std::move(line);
    } else {
        answer.outcome = kvfs_prompt::Outcome::refused;
    }
    return answer;
}

// JSON escapes line breaks inside strings, so the closing "\r\n" is the only one in the text and
// marks the message's end.
std::string Ruredevi::socket_message_text(const std::string& command, const nlohmann::json& value) {
    nlohmann::json message = {{"command", command}, {"value", value}};
    // Compact, with non-ASCII characters written as UTF-8; invalid UTF-8 is
    // replaced rather than thrown on.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\r\n";
}

// Holds socket_mutex_ for the whole line, so lines from different threads cannot mix. Returns 0
// once every byte was handed to the socket, or at once when kvfs_v5 is set, and -1 without an
// authenticated peer or after a failed send.
int Ruredevi::ruredevi_send_message(const std::string& command, const nlohmann::json& value) {
    if (kvfs_v5.load() != 0) return 0;
    const std::string text = socket_message_text(command, value);
    std::lock_guard<std::mutex> lock(socket_mutex_);
    // Only a peer that has shown the token hears about files.
    if (peer_socket_ < 0 || !authenticated_.load()) return -1;
    // A peer that stops reading must not hold up the engine's writers: a
    // line that cannot be sent in time ends the connection (its stream would
    // be cut in the middle of a line anyway); the server then forgets it.
    const auto deadline = orbisk::clock().now() + kPeerSendLimit;
    std::size_t sent = 0;
    while (sent < text.size()) {
        // MSG_DONTWAIT turns a full socket buffer into EAGAIN, which lets the deadline apply;
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A send may take only part of the
        // text, so the loop continues from `sent`.
        const ssize_t n = ::send(peer_socket_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && orbisk::clock().now() < deadline) {
            pollfd writable{peer_socket_, POLLOUT, 0};
            // Waits in slices of at most 100 ms, so the deadline is checked again between them.
            // The poll's result is not needed, as the next send shows whether there is room.
            const auto wait = std::min<std::chrono::milliseconds>(orbisk::clock().remaining(deadline), std::chrono::milliseconds(100));
            ::poll(&writable, 1, static_cast<int>(wait.count()));
            continue;
        }
        ::shutdown(peer_socket_, SHUT_RDWR);
        return -1;
    }
    return 0;
}

void Ruredevi::ruredevi_refresh_path(const std::string& path, int flag) {
    if (kvfs_v5.load() != 0) return;
    nlohmann::json value = nlohmann::json::object();
    // The key is the full path under the mount: "/mnt/a" and "docs/x" give "/mnt/a/docs/x". A
    // nonzero flag is sent as 1, zero as 2.
    value[mount_path_ + "/" + path] = flag != 0 ? 1 : 2;
    ruredevi_send_message("setFileIcons", value);
}

void Ruredevi::ruredevi_set_progress(const std::string& path, double fraction) {
    (void)path;
    (void)fraction;
}

Ruredevi* install_bridge(std::unique_ptr<Ruredevi> bridge) {
    // Bridges live for the rest of the process: writers on other threads may
    // still hold the previous one.
    static std::mutex keep_mutex;
    static auto* kept = new std::vector<std::unique_ptr<Ruredevi>>();
    // Taken before the move below, which leaves `bridge` empty. The bridge is stored in `kept`
    // before its pointer is published, so readers of `ruredevi` only see one that is already
    // owned.
    Ruredevi* raw = bridge.get();
    {
        std::lock_guard<std::mutex> lock(keep_mutex);
        kept->push_back(std::move(bridge));
    }
    ruredevi.store(raw);
    return raw;
}
