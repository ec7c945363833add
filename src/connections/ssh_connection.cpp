// SSHConnection set-up, connecting, host-key check, authentication passes and
// keep-alive. The file operations are in sftp_operations.cpp; the lock order
// is in ssh_connection.h.
#include "connections/ssh_connection.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "connections/http_connection.h"
#include "core/logging.h"
#include "core/status_messages.h"
#include "core/status_sink.h"
#include "core/utils.h"
#include "platform/clock/clock.h"

namespace {

// libssh2's process-wide state is set up once and kept for the life of the
// process: several drives share it, so no single drive may release it.
bool init_library() {
    // The function-local static runs libssh2_init on the first call only, even when several
    // threads arrive together. Its result is kept, so a failure is not retried: each later call
    // prints the message again and returns false.
    static const int rc = libssh2_init(0);
    if (rc != 0) std::fprintf(stderr, "libssh2 initialization failed (%d)\n", rc);
    return rc == 0;
}

// A set but empty HOME counts as unset and falls through to the passwd entry. The result is empty
// when neither source gives a folder, so callers have to cope with "".
std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "";
}

// An empty user means a plain "~", the current user's own home. An unknown user gives "", which
// expand_key_path takes as a sign to leave the tilde as typed.
std::string home_of_user(const std::string& user) {
    if (user.empty()) return home_folder();
    if (const passwd* pw = getpwnam(user.c_str()); pw && pw->pw_dir) return pw->pw_dir;
    return "";
}

// The known-hosts key type of a host key type libssh2 reports.
int known_host_key_type(int type) {
    switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
    }
}

// Opening the file tests the real permission to read it, not just its existence. An empty file
// still counts as readable, because nothing is read.
bool readable_file(const std::string& path) {
    std::ifstream in(path);
    return in.good();
}

} // namespace

SSHConnection::SSHConnection() { id_based = 0; }

// The thread has to be joined before connection_mutex_ is taken: keep_alive_once locks the same
// mutex, so joining while holding it could deadlock. Once the thread is gone, nothing can
// reconnect behind drop_session.
SSHConnection::~SSHConnection() {
    stop_keep_alive();
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    drop_session();
}

// ---- set-up ----

std::string SSHConnection::base_directory_for(const std::string& remote_path) {
    // An empty path gives ".", "docs" becomes "./docs", "/srv" stays absolute, and "~/docs" skips
    // the prefix and becomes "./docs" through the final replacement.
    std::string base = ".";
    if (!remote_path.empty()) {
        base = remote_path;
        if (base[0] != '.' && base[0] != '/' && base[0] != '~') base = "./" + base;
    }
    // The login folder is the server's "~"; SFTP paths are relative to it.
    return ReplaceString(base, "~", ".");
}

// Works in two steps: a leading "~" or "~user" is replaced by a home folder, then the rest is
// copied character by character with $NAME and ${NAME} replaced from the environment. Text that
// cannot be expanded is mostly kept as typed; only an unset variable disappears.
std::string SSHConnection::expand_key_path(const std::string& text) {
    std::string in = trim_copy(text);
    std::string out;
    size_t i = 0;
    if (!in.empty() && in[0] == '~') {
        const size_t slash = in.find('/');
        // For "~bob/key" the slash is at 4, so three characters from position 1 give "bob". For
        // "~/key" the slash is at 1 and the name is empty. Without a slash, all that follows the
        // tilde is the name.
        const std::string user = in.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        const std::string home = home_of_user(user);
        // Without a home, i stays 0 and the loop below copies the tilde literally. With one, i
        // moves to the slash, so "~/.ssh/id_rsa" continues from "/.ssh/id_rsa".
        if (!home.empty()) {
            out = home;
            i = slash == std::string::npos ? in.size() : slash;
        }
    }
    while (i < in.size()) {
        const char c = in[i];
        // A "$" as the last character has no name after it and is copied like ordinary text.
        if (c != '$' || i + 1 >= in.size()) {
            out += c;
            ++i;
            continue;
        }
        size_t start = i + 1;
        // From here start and end enclose the name. "$HOME/k" gives 1 and 5, and copying resumes
        // at 5. "${HOME}/k" gives 2 and 6, and copying resumes at 7, past the closing brace.
        size_t end = start;
        bool braced = false;
        if (in[start] == '{') {
            braced = true;
            end = in.find('}', start + 1);
            if (end == std::string::npos) { // no closing brace: taken as it stands
                out += in.substr(i);
                break;
            }
            start += 1;
        } else {
            while (end < in.size() && (std::isalnum(static_cast<unsigned char>(in[end])) || in[end] == '_')) ++end;
        }
        const std::string name = in.substr(start, end - start);
        // Only the "$" is copied and i moves by one, so the following characters go through the
        // loop as plain text: "$/x" and "${}" both come out unchanged.
        if (name.empty()) {
            out += c;
            ++i;
            continue;
        }
        // The value goes straight to the output and is not scanned again, so a "$" inside a
        // variable's value stays literal.
        if (const char* value = std::getenv(name.c_str())) out += value;
        i = braced ? end + 1 : end;
    }
    return out;
}

void SSHConnection::finish_setup() {
    base_directory_ = base_directory_for(option("remotePath"));
    // The default leaves out "publickey", so try_key_file runs only when "authMethods" names it.
    // The agent is covered by its own entry although the server sees it as publickey too.
    allowed_methods_ = has_option("authMethods") ? split(option("authMethods"), ',')
                                                  : split("agent,password,keyboard-interactive", ',');
    // allowed() compares whole strings, so without trimming, the second entry of "agent, password"
    // would not match.
    for (std::string& method : allowed_methods_) trim(method);
    sftp_ = nullptr;
    // The port is kept in two forms: the text goes to getaddrinfo and into messages, the number to
    // the known-hosts lookup. Without the option both keep the values they had.
    if (has_option("port")) {
        port_text_ = option("port");
        port_ = std::atoi(port_text_.c_str());
    }
    socket_ = -1;
    init_library();
    // Assigning to a std::thread that is still joinable ends the process, so a repeated set-up
    // keeps the thread already running. The thread does no network work until a session exists.
    if (!keep_alive_.joinable()) keep_alive_ = std::thread([this] { keepAliveThread(); });
}

std::string SSHConnection::root_object_id() { return ""; }
int64_t SSHConnection::cache_max_filesize() { return 500'000'000; }
int64_t SSHConnection::cache_max_size() { return 900'000'000; }

std::string SSHConnection::base_directory() const {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    return base_directory_;
}

// The replacement removes the doubled slash from the join: base "/" with "/a" gives "//a" and then
// "/a", while "./docs" with "/a" is already right.
std::string SSHConnection::full_path(const std::string& path) const {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    return ReplaceString(base_directory_ + path, "//", "/");
}

// Accepts just a single path component. A slash or ".." would lead out of the folder the name is
// joined to, and a NUL would cut the path short once it is passed as a C string.
bool SSHConnection::is_safe_remote_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string SSHConnection::host_key_fingerprint() const {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    return fingerprint_sha256_;
}

// The value is -1 while there is no connection. The descriptor stays owned by this object, and
// drop_session closes it.
int SSHConnection::socket_descriptor() const {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    return socket_;
}

// Takes only the table's own mutex, so the count does not have to wait for a network operation
// that holds connection_mutex_.
size_t SSHConnection::open_read_handles() const {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    return read_handles_.size();
}

// ---- keep-alive ----

void SSHConnection::keepAliveThread() {
    // Named, so that a drive's threads can be told apart (and counted) in
    // /proc and in a debugger.
    pthread_setname_np(pthread_self(), kKeepAliveThreadName);
    orbisk::Clock& clock = orbisk::clock();
    std::unique_lock<std::mutex> lock(keep_alive_mutex_);
    while (!keep_alive_stop_) {
        // The deadline is set anew in each round, so the interval runs from the end of the
        // previous check, however long a reconnect took.
        const auto deadline = clock.now() + kKeepAliveInterval;
        if (clock.wait_until(lock, keep_alive_cv_, deadline, [this] { return keep_alive_stop_; })) break;
        // The check may block on the network. Keeping keep_alive_mutex_ through it would hold up
        // stop_keep_alive before it could even set the flag. A stop requested meanwhile is seen by
        // the loop condition after relocking.
        lock.unlock();
        keep_alive_once();
        lock.lock();
    }
}

void SSHConnection::keep_alive_once() {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    if (!session_) return; // nothing to keep alive until an operation connects
    int next = 0;
    // The cheap flag and socket tests come first, so nothing is sent on a connection already known
    // to be dead. A zero result also covers the case where no keep-alive was due yet.
    if (connected && !socket_closed() && libssh2_keepalive_send(session_, &next) == 0) return;
    // ensure_authorization returns at once while the flag is set, so it has to be cleared first.
    // If the reconnect fails, session_ ends up null and later rounds do nothing until an operation
    // connects again.
    mark_disconnected();
    KVLOG("http") << "Reconnecting ";
    ensure_authorization();
}

bool SSHConnection::socket_closed() const {
    if (socket_ < 0) return true;
    // A keep-alive is only sent when one is due, and a send may still succeed
    // on a connection whose peer has gone: the socket's state tells at once.
    pollfd p{};
    p.fd = socket_;
    // Only POLLRDHUP has to be requested; poll reports POLLHUP, POLLERR and POLLNVAL regardless of
    // the events asked for.
    p.events = POLLRDHUP;
    // The zero timeout makes this a look at the present state without waiting. A poll that fails
    // or reports nothing counts as still open.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0;
}

void SSHConnection::stop_keep_alive() {
    {
        // The flag changes under the mutex the thread waits with, so the notification cannot fall
        // between its test of the flag and its going to sleep.
        std::lock_guard<std::mutex> lock(keep_alive_mutex_);
        keep_alive_stop_ = true;
    }
    keep_alive_cv_.notify_all();
    // Waits for a keep_alive_once in progress, including a reconnect, so the caller must not hold
    // connection_mutex_. The joinable test allows a repeated call, or one made before
    // finish_setup.
    if (keep_alive_.joinable()) keep_alive_.join();
}

// ---- connecting ----

bool SSHConnection::connect_socket() {
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted; the loop below tries them in the order the resolver
    // gives and keeps the first that connects.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(option("host").c_str(), port_text_.c_str(), &hints, &found);
    if (rc != 0) {
        std::fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
        return false;
    }
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Close-on-exec keeps the descriptor from being inherited by programs this process starts,
        // which would hold the connection open after it is closed here.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            socket_ = fd;
            break;
        }
        ::close(fd);
    }
    freeaddrinfo(found);
    // Success is read from socket_ itself, so it must be -1 on entry. ensure_authorization sees to
    // that by calling drop_session first.
    if (socket_ < 0) {
        std::fprintf(stderr, "failed to connect\n");
        return false;
    }
    return true;
}

// Returns an empty string when the key matches known_hosts, otherwise the reason for refusing,
// ready to be shown to the user. It needs a completed handshake, since the key arrives with it.
std::string SSHConnection::check_host_key() {
    size_t length = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(session_, &length, &type);
    const std::string where = option("host") + (port_ == kDefaultPort ? "" : ":" + port_text_);
    if (!key) return "The server " + where + " sent no host key";

    if (const char* sha1 = libssh2_hostkey_hash(session_, LIBSSH2_HOSTKEY_HASH_SHA1)) {
        std::fprintf(stderr, "Fingerprint: ");
        for (int i = 0; i < 20; ++i) std::fprintf(stderr, "%02X ", static_cast<unsigned char>(sha1[i]));
        std::fprintf(stderr, "\n");
    }
    // Cleared first so that the fingerprint of an earlier session does not remain when no SHA-256
    // hash is available.
    fingerprint_sha256_.clear();
    if (const char* sha256 = libssh2_hostkey_hash(session_, LIBSSH2_HOSTKEY_HASH_SHA256)) {
        // The 32 hash bytes encode to 44 characters and a terminating NUL, which fits in 64.
        // Dropping the one "=" of padding leaves the 43 characters that OpenSSH shows.
        unsigned char encoded[64] = {};
        const int n = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(sha256), 32);
        std::string text(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
        while (!text.empty() && text.back() == '=') text.pop_back();
        fingerprint_sha256_ = "SHA256:" + text;
    }

    // A missing file is not an error of its own: no lines are read, the lookup finds nothing, and
    // the host is refused as unknown.
    const std::string file = home_folder() + "/.ssh/known_hosts";
    LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(session_);
    if (!hosts) return "The known hosts of " + where + " could not be read";
    // Line by line: an entry libssh2 cannot parse (a key type it does not
    // know) is passed over instead of ending the file there.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) libssh2_knownhost_readline(hosts, line.c_str(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    }
    libssh2_knownhost* entry = nullptr;
    // With a port other than 22 the entry "[host]:port" is looked for.
    const int check = libssh2_knownhost_checkp(hosts, option("host").c_str(), port_, key, length,
                                               LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW |
                                                   known_host_key_type(type),
                                               &entry);
    // The entry pointer leads into this collection and is invalid from here on; the switch needs
    // only the result code.
    libssh2_knownhost_free(hosts);
    switch (check) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH: return "";
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
        return "The host key of " + where + " has changed (it is now " + fingerprint_sha256_ +
               "); someone may be intercepting the connection. If the change is expected, replace the entry in " +
               file;
    // Not found and a failed lookup both end here, so only an explicit match lets the connection
    // go on.
    default:
        return "The host key of " + where + " is unknown (" + fingerprint_sha256_ + "); add it to " + file +
               " after checking it with the server's administrator";
    }
}

// Does nothing when already connected; otherwise it builds a whole new session or leaves none.
// There is no return value, so the outcome shows in connected. connection_mutex_ is taken before
// auth_mutex_, and both stay held through any prompts to the user.
void SSHConnection::ensure_authorization() {
    std::lock_guard<std::recursive_mutex> connection_lock(connection_mutex_);
    std::lock_guard<std::mutex> lock(auth_mutex_);
    if (connected) return;
    // Whatever a previous session left behind belongs to a broken connection.
    drop_session();
    if (!init_library()) return;
    if (!connect_socket()) return;

    // The null allocators select malloc and free, which kbd_callback relies on for its answers.
    // The last argument is the pointer it gets back as its abstract, and so finds this connection.
    session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (!session_) {
        drop_session();
        return;
    }
    // drop_session raises the number as well, so the values before, during and after a session all
    // differ.
    ++generation_;
    // In blocking mode a call waits for its result instead of returning LIBSSH2_ERROR_EAGAIN; the
    // timeout below bounds that wait on a silent server.
    libssh2_session_set_blocking(session_, 1);
    libssh2_session_set_timeout(session_, static_cast<long>(std::chrono::milliseconds(kSessionTimeout).count()));
    if (libssh2_session_handshake(session_, socket_) != 0) {
        tell_application(kestrune::message(kestrune::kConnectFailure, kestrune::kNoHandshake));
        drop_session();
        return;
    }
    // This must come before authenticate, so that no password or other answer goes to a server
    // whose key does not match.
    if (const std::string refused = check_host_key(); !refused.empty()) {
        KVLOG("http") << "host key refused: " << refused;
        tell_application(kestrune::message(kestrune::kConnectFailure, refused));
        drop_session();
        return;
    }

    const std::string user = option("username");
    if (!authenticate(user)) {
        std::fprintf(stderr, "No supported authentication methods found!\n");
        fail_connection(kestrune::kCouldNotAuthenticate + option("host"));
        return;
    }

    std::fprintf(stderr, "libssh2_sftp_init()!\n");
    sftp_ = libssh2_sftp_init(session_);
    if (!sftp_) {
        std::fprintf(stderr, "Unable to init SFTP session\n");
        fail_connection(kestrune::kCouldNotAuthenticate + option("host"));
        return;
    }
    // Asks the server to reply to keep-alives and sets them 10 seconds apart. libssh2 sends none
    // by itself: that happens in keep_alive_once.
    libssh2_keepalive_config(session_, 1, 10);
    // Set last, once the SFTP channel exists, so a nonzero value means that both session_ and
    // sftp_ were set up.
    connected = 1;
    kvfs_online = 1;
}

void SSHConnection::fail_connection(const std::string& reason) {
    drop_session();
    std::fprintf(stderr, "all done\n");
    tell_application(kestrune::message(kestrune::kConnectFailure, reason));
}

// Only the flag changes. The session, socket and handles stay allocated until the next
// ensure_authorization clears them through drop_session.
void SSHConnection::mark_disconnected() { connected = 0; }

// Can be called in any state, including half-way through connecting or twice in a row. It locks
// connection_mutex_ again, which is recursive, but must not lock auth_mutex_: ensure_authorization
// already holds that plain mutex when it calls here.
void SSHConnection::drop_session() {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    connected = 0;
    std::map<std::string, std::unique_ptr<SFTPHandle>> handles;
    {
        std::lock_guard<std::mutex> table(handles_mutex_);
        // The table is emptied in one step, so handles_mutex_ is not held while the handles are
        // closed over the network.
        handles.swap(read_handles_);
    }
    if (session_) {
        // A broken connection must not hold the teardown for long.
        libssh2_session_set_timeout(session_, 2000);
        // The order goes from the inside out: file handles, agent, SFTP channel, then the session
        // they all depend on. The socket is closed last because the earlier steps may still send
        // through it.
        for (auto& entry : handles) {
            if (entry.second->handle) libssh2_sftp_close_handle(entry.second->handle);
        }
        if (agent_) {
            libssh2_agent_disconnect(agent_);
            libssh2_agent_free(agent_);
            agent_ = nullptr;
        }
        if (sftp_) libssh2_sftp_shutdown(sftp_);
        libssh2_session_disconnect_ex(session_, SSH_DISCONNECT_BY_APPLICATION, "Normal Shutdown, Thank you for playing",
                                      "");
        libssh2_session_free(session_);
    }
    sftp_ = nullptr;
    session_ = nullptr;
    method_list_.clear();
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    // Write handles of uploads in flight belonged to this session too.
    ++generation_;
}

bool SSHConnection::is_authenticated() const { return session_ && libssh2_userauth_authenticated(session_) != 0; }

// ---- authentication ----

bool SSHConnection::allowed(const std::string& method) const {
    for (const std::string& m : allowed_methods_) {
        if (m == method) return true;
    }
    return false;
}

bool SSHConnection::server_offers(const std::string& method) const {
    for (const std::string& m : split(method_list_, ',')) {
        if (m == method) return true;
    }
    return false;
}

// Asks the server again and stores the answer in method_list_, which server_offers reads. With a
// pass list of "publickey,password", an accepted key may leave just "password", and the result is
// true. The text is copied because the returned pointer belongs to the session.
bool SSHConnection::method_list_changed(const std::string& user, const std::string& pass_list) {
    const char* list = libssh2_userauth_list(session_, user.c_str(), static_cast<unsigned>(user.size()));
    if (!list) return false; // authenticated already, or no answer: the caller looks at the state
    method_list_ = list;
    return method_list_ != pass_list;
}

bool SSHConnection::authenticate(const std::string& user) {
    const char* list = libssh2_userauth_list(session_, user.c_str(), static_cast<unsigned>(user.size()));
    if (!list) return is_authenticated(); // the server let the user in without any method
    method_list_ = list;
    std::fprintf(stderr, "Authentication methods: %s\n", list);

    using TryMethod = Attempt (SSHConnection::*)(const std::string&, const std::string&);
    struct Method {
        const char* name;   // in "authMethods"
        const char* server; // in the server's list
        TryMethod run;
    };
    // Tried in this order whatever the order of "authMethods".
    static const Method methods[] = {
        {"agent", "publickey", &SSHConnection::try_agent},
        {"publickey", "publickey", &SSHConnection::try_key_file},
        {"keyboard-interactive", "keyboard-interactive", &SSHConnection::try_keyboard_interactive},
        {"password", "password", &SSHConnection::try_password},
    };
    // Each pass starts with the server's current list; a list that changes
    // after a method (a partial success) starts a new pass. Every pass needs a
    // shorter list or a new factor, so a handful is plenty.
    for (int pass = 0; pass < 8; ++pass) {
        // A copy is needed because the methods overwrite method_list_ through method_list_changed,
        // and the comparison must be with the list the pass began with.
        const std::string pass_list = method_list_;
        bool new_pass = false;
        for (const Method& m : methods) {
            // With the default settings and a server offering "publickey,password", the agent is
            // tried, the key file is not allowed, keyboard-interactive is not offered, and the
            // password comes last.
            if (!allowed(m.name) || !server_offers(m.server)) continue;
            const Attempt result = (this->*m.run)(user, pass_list);
            if (result == Attempt::succeeded || is_authenticated()) return true;
            if (result == Attempt::list_changed) {
                new_pass = true;
                break;
            }
        }
        // A full round without a change of list would only repeat itself, so it ends the attempt.
        if (!new_pass) return false;
    }
    return false;
}

SSHConnection::Attempt SSHConnection::try_agent(const std::string& user, const std::string& pass_list) {
    // The agent object is kept for later passes and is released by drop_session, not here.
    if (!agent_) agent_ = libssh2_agent_init(session_);
    if (!agent_) return Attempt::skipped;
    if (libssh2_agent_connect(agent_) == 0 && libssh2_agent_list_identities(agent_) == 0) {
        libssh2_agent_publickey* identity = nullptr;
        libssh2_agent_publickey* previous = nullptr;
        for (;;) {
            const int rc = libssh2_agent_get_identity(agent_, &identity, previous);
            // The call returns 1 at the end of the list, 0 with an identity and a negative value
            // on error. Passing the previous identity moves it on to the next one.
            if (rc == 1) break;
            if (rc < 0) {
                std::fprintf(stderr, "Failure obtaining identity from ssh-agent support\n");
                break;
            }
            if (libssh2_agent_userauth(agent_, user.c_str(), identity) == 0) {
                std::fprintf(stderr, "\tAuthentication with username %s and public key %s succeeded!\n", user.c_str(),
                             identity->comment);
                return Attempt::succeeded;
            }
            std::fprintf(stderr, "\tAuthentication with username %s and public key %s failed!\n", user.c_str(),
                         identity->comment);
            if (is_authenticated()) return Attempt::succeeded;
            previous = identity;
        }
    }
    return method_list_changed(user, pass_list) ? Attempt::list_changed : Attempt::failed;
}

SSHConnection::Attempt SSHConnection::try_key_file(const std::string& user, const std::string& pass_list) {
    std::string key;
    // Only the path taken from the options goes through expand_key_path. An answer typed at the
    // prompt is just trimmed, so "~" and "$" in it stay literal.
    if (option("tarnwell") == "true") {
        key = expand_key_path(has_option("private_key_file") ? option("private_key_file") : "~/.ssh/id_rsa");
    } else {
        tell_application(kestrune::kAuthPrivateKey);
        key = trim_copy(read_answer_line({false, "Private key file (empty to skip): "}));
    }
    // A key that cannot be read has no passphrase to ask for.
    if (key.empty() || !readable_file(key)) return Attempt::skipped;

    // The null public key path makes libssh2 derive the public key from the private one. An empty
    // passphrase is passed as null, meaning none.
    auto try_key = [&](const std::string& passphrase) {
        return libssh2_userauth_publickey_fromfile_ex(session_, user.c_str(), static_cast<unsigned>(user.size()),
                                                      nullptr, key.c_str(),
                                                      passphrase.empty() ? nullptr : passphrase.c_str());
    };
    int rc = try_key("");
    // This code is taken as a key that the passphrase did not open, and it alone leads to another
    // passphrase. Any other failure goes straight to the checks at the end. The stored password is
    // tried before anyone is asked.
    if (rc == LIBSSH2_ERROR_FILE) {
        const std::string stored = get_password();
        if (!stored.empty()) rc = try_key(stored);
    }
    bool drive_stopped = false;
    // The connection test asks nobody: only the secret it was given counts.
    for (int request = 0; rc == LIBSSH2_ERROR_FILE && !secret_given() && request < kPassphraseRequests; ++request) {
        std::string passphrase;
        if (option("tarnwell") == "true") {
            // Ends with an answer, a refusal (the sheet was cancelled), the
            // drive's stop or the answer limit; a drive never waits beyond that.
            const kvfs_prompt::Answer answer = core::status_sink().request_key_passphrase(option("id"), key);
            drive_stopped = answer.outcome == kvfs_prompt::Outcome::cancelled;
            // Without an answer rc keeps its file error, so a refusal still produces the message
            // below, while a stopped drive does not.
            if (!answer.answered()) break;
            passphrase = answer.text;
        } else {
            passphrase = core::status_sink().prompt_user(option("id"), "Enter password for key");
        }
        if (passphrase.empty()) break;
        rc = try_key(passphrase);
    }
    if (rc == LIBSSH2_ERROR_FILE && !drive_stopped) {
        tell_application(kestrune::message(kestrune::kConnectFailure, kestrune::kIncorrectKeyPassword + option("host")));
    }
    if (rc == 0) {
        std::fprintf(stderr, "\tAuthentication by public key succeeded.\n");
        return Attempt::succeeded;
    }
    if (is_authenticated()) return Attempt::succeeded;
    if (method_list_changed(user, pass_list)) return Attempt::list_changed;
    std::fprintf(stderr, "\tAuthentication by public key failed!\n");
    return Attempt::failed;
}

SSHConnection::Attempt SSHConnection::try_keyboard_interactive(const std::string& user, const std::string& pass_list) {
    // The call blocks while kbd_callback supplies the answers on this same thread, so the locks
    // taken by ensure_authorization are still held during it.
    const int rc = libssh2_userauth_keyboard_interactive_ex(session_, user.c_str(), static_cast<unsigned>(user.size()),
                                                            &kbd_callback);
    if (rc == 0) {
        std::fprintf(stderr, "\tAuthentication by keyboard-interactive succeeded.\n");
        return Attempt::succeeded;
    }
    std::fprintf(stderr, "\tAuthentication by keyboard-interactive failed!\n");
    if (is_authenticated()) return Attempt::succeeded;
    return method_list_changed(user, pass_list) ? Attempt::list_changed : Attempt::failed;
}

SSHConnection::Attempt SSHConnection::try_password(const std::string& user, const std::string& pass_list) {
    const std::string prompt = user + "@" + option("host");
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The stored password is used in the first round only; later rounds ask the user. When the
        // secret was given in advance nobody is asked, so the remaining rounds pass without
        // contacting the server.
        std::string password = attempt == 0 ? get_password() : "";
        if (password.empty() && !secret_given()) {
            password = core::status_sink().prompt_password(option("id"), prompt);
        }
        // An empty answer uses up one of the three rounds without being sent.
        if (password.empty()) continue;
        if (libssh2_userauth_password_ex(session_, user.c_str(), static_cast<unsigned>(user.size()), password.c_str(),
                                         static_cast<unsigned>(password.size()), nullptr) == 0) {
            return Attempt::succeeded;
        }
        std::fprintf(stderr, "Authentication by password failed.\n");
        if (is_authenticated()) return Attempt::succeeded;
        if (method_list_changed(user, pass_list)) return Attempt::list_changed;
    }
    return Attempt::failed;
}

std::string SSHConnection::answer_prompt(const std::string& prompt) {
    // rfind with position 0 tests only the start: "Password: " gets the stored password, while
    // "Enter Password:" goes to the user, or gets an empty answer if the secret was given in
    // advance.
    if (prompt.rfind("Password", 0) == 0 || prompt.rfind("password", 0) == 0) return get_password();
    if (secret_given()) return "";
    return core::status_sink().prompt_user(option("id"), prompt);
}

void kbd_callback(const char* name, int name_len, const char* instruction, int instruction_len, int num_prompts,
                  const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts, LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses,
                  void** abstract) {
    std::fprintf(stderr, "Performing keyboard-interactive authentication.\n");
    // These texts come with a length and need not end in a NUL, so the precision limits what is
    // printed.
    std::fprintf(stderr, "Authentication name: '%.*s'\n", name_len, name ? name : "");
    std::fprintf(stderr, "Authentication instruction: '%.*s'\n", instruction_len, instruction ? instruction : "");
    std::fprintf(stderr, "Number of prompts: %d\n\n", num_prompts);
    auto* connection = abstract ? static_cast<SSHConnection*>(*abstract) : nullptr;
    for (int i = 0; i < num_prompts; ++i) {
        const std::string prompt(reinterpret_cast<const char*>(prompts[i].text), prompts[i].length);
        const std::string answer = connection ? connection->answer_prompt(prompt) : "";
        // libssh2 frees each answer with its default allocator.
        char* copy = static_cast<char*>(std::malloc(answer.size() + 1));
        // When memory runs out this prompt gets an empty answer, and the loop goes on so that
        // every response is filled in.
        if (!copy) {
            responses[i].text = nullptr;
            responses[i].length = 0;
            continue;
        }
        std::memcpy(copy, answer.data(), answer.size());
        copy[answer.size()] = '\0';
        responses[i].text = copy;
        // The length leaves out the added NUL, which would otherwise be sent as part of the
        // answer.
        responses[i].length = static_cast<unsigned>(answer.size());
    }
    std::fprintf(stderr, "Done. Sending keyboard-interactive responses to server now.\n");
}
