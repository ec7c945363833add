// The bridge's local socket server: a TCP listener on 127.0.0.1 (ports 34001
// to 35000) for the peer process that shows the drive's files with status
// icons. One peer at a time; it must belong to our user (checked before a
// byte is read) and send the announced token first. Then it sends one JSON
// command per line and gets JSON lines back. The thread is started by
// start_ruredevi and ends with stop_ruredevi, on a wrong token, or when no
// port can be bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cache/files_db.h"
#include "connections/http_connection.h"
#include "core/logging.h"
#include "core/utils.h"
#include "engine/ruredevi.h"
#include "engine/ruredevi_peer.h"
#include "platform/clock/clock.h"
#include "platform/unicode/unicode.h"

namespace {

// 16 hexadecimal digits, made from 8 random bytes. The same number limits what a peer may send
// without a newline before it has authenticated.
constexpr std::size_t kTokenLength = 16;
// The longest command line after the token; longer ones close the connection.
constexpr std::size_t kMaxLine = 1 << 20;
constexpr std::size_t kReadChunk = 4096;
// While a "getFileId" waits, the loop wakes this often (real time) to look at
// the process clock.
constexpr int kPendingTickMs = 20;

// Takes the descriptor by reference and resets it to -1, so a second call does nothing and can't
// close a number the system has since given to something else.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A listening socket on 127.0.0.1:port, or -1. SO_REUSEADDR lets a port
// whose last connection waits out TIME_WAIT be taken again at once.
int listen_on(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int yes = 1;
    // A failure here is only logged, because the port can still be bound when no old connection
    // lingers on it.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0) KVLOG("info") << "SO_RESUSE failed";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 5) != 0) {
        close_fd(fd);
        return -1;
    }
    return fd;
}

} // namespace

// The server thread uses this object, and destroying a std::thread that is still joinable ends the
// process, so the thread must be joined before the members go.
Ruredevi::~Ruredevi() { stop_ruredevi(); }

void Ruredevi::start_ruredevi() {
    if (kvfs_v5.load() != 0) return;
    std::lock_guard<std::mutex> lock(server_mutex_);
    if (started_) return;
    // The event descriptor has to exist before the thread starts, since both of the server's poll
    // loops watch it. If it can't be made, started_ stays false and a later call may try again.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        KVLOG("info") << "Cannot start the file-icon server: no event descriptor";
        return;
    }
    started_ = true;
    server_thread_ = std::thread([this] { ruredevi_server(); });
}

// Wakes the server through the event descriptor, joins it and only then closes the descriptor,
// which the thread may be polling until it ends. It also works when the server has already ended
// by itself, as the thread stays joinable. It must not be called on the server thread, which would
// then wait for itself. started_ stays true, so a later start_ruredevi does nothing.
void Ruredevi::stop_ruredevi() {
    std::lock_guard<std::mutex> lock(server_mutex_);
    if (server_thread_.joinable()) {
        // The server never reads this counter, so the descriptor stays readable: a stop written
        // before the thread reaches poll is still seen, and so is one that arrives while a peer is
        // being served.
        const uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof(one));
        server_thread_.join();
    }
    close_fd(wake_fd_);
}

std::string Ruredevi::reply() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return reply_;
}

std::set<std::string> Ruredevi::observed_folders() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return observed_folders_;
}

// Runs on the server thread: finds a port, makes the token, announces both and then accepts peers
// in turn. While one peer is served, others wait in the listen queue. A peer that disconnects
// makes room for the next, while a stop request or a refused peer ends the loop and with it the
// server.
int Ruredevi::ruredevi_server() {
    kvlog::configure_logging();
    // Each port gets a socket of its own: a socket that was bound but lost
    // the port to another listener before its own listen stays bound to it
    // and could never be bound to the next port.
    int listener = -1;
    int port = 0;
    // Stops at the first port that can be both bound and listened on. With the default range and
    // 34001 taken, the next try is 34002. If none is free, port stays 0.
    for (int candidate = settings_.first_port; candidate <= settings_.last_port && listener < 0; ++candidate) {
        listener = listen_on(candidate);
        if (listener >= 0) port = candidate;
    }
    if (port == 0) {
        KVLOG("info") << "No free port for the file-icon server between " << settings_.first_port << " and "
                      << settings_.last_port;
        close_fd(listener);
        return -1;
    }
    const std::string token = orbisk::loopback::random_token(kTokenLength);
    // random_token returns an empty text on failure. Going on with it would let an empty first
    // line pass as the token.
    if (token.size() != kTokenLength) {
        KVLOG("info") << "No randomness for the file-icon server's token";
        close_fd(listener);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        token_ = token;
    }
    // The socket is already listening at this point, so a peer that connects as soon as it reads
    // the announcement is queued until the loop below accepts it.
    tell_ui(drive_id_, kestrune::message(kestrune::kStartKvShell, std::to_string(port) + ":" + token));
    // Stored after the announcement, so a non-zero server_port() means that the message has been
    // handed to tell_ui.
    server_port_.store(port);
    KVLOG("http") << "In ruredevi server";

    int result = -1;
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            KVLOG("http") << "ERROR on accept";
            break;
        }
        // The stop request is looked at before the listener, so no further peer is accepted once a
        // stop is asked for.
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            KVLOG("http") << "ERROR on accept";
            break;
        }
        // A connection of another user is closed before anything is read.
        if (!orbisk::loopback::peer_is_user(fd)) {
            KVLOG("info") << "Refused a file-icon peer of another user";
            close_fd(fd);
            // Another user's connection doesn't end the server, unlike a wrong token from a
            // process of our own user.
            continue;
        }
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        {
            std::lock_guard<std::mutex> lock(socket_mutex_);
            // From here peer_socket_ owns the descriptor. serve_peer only borrows it, and
            // forget_peer closes it.
            peer_socket_ = fd;
        }
        // Each connection has to present the token anew; nothing carries over from the previous
        // peer.
        authenticated_.store(false);
        const PeerEnd end = serve_peer(fd);
        forget_peer();
        if (end != PeerEnd::closed) break;
    }
    close_fd(listener);
    return result;
}

// Clears the flag and closes the socket under the lock that guards sends, so a message from
// another thread can't go to a closed descriptor or to one reused for something else.
void Ruredevi::forget_peer() {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    authenticated_.store(false);
    close_fd(peer_socket_);
}

// Returns closed when the peer has gone or sent an overlong command, refused when it failed to
// authenticate, and stopped on a stop request. The caller accepts another peer only after closed.
// File id requests still pending are dropped with the connection.
Ruredevi::PeerEnd Ruredevi::serve_peer(int fd) {
    std::string buffer;
    std::deque<PendingFileId> pending;
    char chunk[kReadChunk];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // With nothing pending the loop sleeps until data or a stop arrives. With a pending file
        // id it wakes every 20 ms to see whether an answer is due.
        const int ready = ::poll(fds, 2, pending.empty() ? -1 : kPendingTickMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return PeerEnd::closed;
        }
        if (fds[1].revents != 0) return PeerEnd::stopped;
        // Any event leads to recv, not just readable data, because a hang-up or an error shows
        // itself there as a result of 0 or less.
        if (fds[0].revents != 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return PeerEnd::closed; // the peer went away: wait for the next one
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0;
            // One read may hold several lines or only part of one. Two full commands followed by
            // half a third give two calls to handle_line, and the half stays in the buffer until
            // its newline comes.
            for (std::size_t newline; (newline = buffer.find('\n', start)) != std::string::npos; start = newline + 1) {
                if (!handle_line(buffer.substr(start, newline - start), pending)) {
                    KVLOG("info") << "The file-icon peer sent a wrong token";
                    return PeerEnd::refused;
                }
            }
            // The unterminated tail waits for the rest of its line.
            buffer.erase(0, start);
            // Before authentication the tail may hold 16 bytes, a whole token still waiting for
            // its newline; a 17th byte shows that it can't be the token. The flag is read after
            // the lines above are handled, since one of them may just have authenticated the peer.
            if (buffer.size() > (authenticated_.load() ? kMaxLine : kTokenLength)) {
                KVLOG("info") << "The file-icon peer sent an overlong line";
                return authenticated_.load() ? PeerEnd::closed : PeerEnd::refused;
            }
        }
        look_at_pending(pending);
    }
}

// The first line must be the token, and the lines after it are commands. Only a wrong token
// returns false; a malformed command is ignored and the connection stays open.
bool Ruredevi::handle_line(const std::string& line, std::deque<PendingFileId>& pending) {
    if (!authenticated_.load()) {
        std::string token;
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            token = token_;
        }
        // The line is compared without trimming, so a token ended by "\r\n" is 17 characters long
        // and is refused. Commands may end that way, because JSON treats the "\r" as white space.
        if (!orbisk::loopback::constant_time_equal(line, token)) return false;
        authenticated_.store(true);
        return true;
    }
    // With exceptions switched off, bad input gives a discarded value instead of a throw, which
    // would leave the thread function and end the process.
    const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return true;
    const auto command = message.find("command");
    const auto value = message.find("value");
    if (command == message.end() || !command->is_string() || value == message.end()) return true;
    handle_command(command->get<std::string>(), *value, pending);
    return true;
}

// Every branch checks the type of the value before converting it, as a conversion from the wrong
// JSON type throws. Unknown commands and values of the wrong type get no answer.
void Ruredevi::handle_command(const std::string& command, const nlohmann::json& value,
                              std::deque<PendingFileId>& pending) {
    if (command == "getFileIconId") {
        if (value.is_string()) answer_icon(value.get<std::string>());
    } else if (command == "promptReply") {
        if (!value.is_string()) return;
        std::lock_guard<std::mutex> lock(state_mutex_);
        // Only the latest reply is kept; each one overwrites the one before.
        reply_ = value.get<std::string>();
    } else if (command == "setOnlineStatus") {
        if (!value.is_string()) return;
        const std::string status = value.get<std::string>();
        KVLOG("http") << "Setting online mode: " << status;
        if (status == "offline") kvfs_online.store(0);
        else if (status == "online") kvfs_online.store(1);
    } else if (command == "setSyncStateOffline") {
        set_offline_from(value, true);
    } else if (command == "setSyncStateOnline") {
        set_offline_from(value, false);
    } else if (command == "startObservingFolder") {
        if (!value.is_string()) return;
        std::lock_guard<std::mutex> lock(state_mutex_);
        // The folders form a set, so starting twice and ending once leaves the folder unobserved.
        observed_folders_.insert(value.get<std::string>());
    } else if (command == "endObservingFolder") {
        if (!value.is_string()) return;
        std::lock_guard<std::mutex> lock(state_mutex_);
        observed_folders_.erase(value.get<std::string>());
    } else if (command == "getFileId") {
        if (value.is_string()) request_file_id(value.get<std::string>(), pending);
    }
}

// With the mount path "/mnt/d/", "/mnt/d/a.txt" becomes "/a.txt" and "/mnt/d" becomes "/".
// "/mnt/dx" has no drive path, because the character after the prefix must be a slash.
std::optional<std::string> Ruredevi::drive_path_of(std::string full_path, bool convert_backslashes) const {
    if (convert_backslashes) {
        for (char& c : full_path)
            if (c == '\\') c = '/';
    }
    std::string mount = mount_path_;
    while (!mount.empty() && mount.back() == '/') mount.pop_back();
    if (full_path == mount) return std::string("/");
    if (full_path.size() <= mount.size() || full_path.compare(0, mount.size(), mount) != 0 ||
        full_path[mount.size()] != '/')
        return std::nullopt;
    return full_path.substr(mount.size());
}

int Ruredevi::offline_mark(const std::string& drive_path) {
    if (files_db_ == nullptr) return 0;
    // A negative state from the database is treated as no mark.
    return std::max(files_db_->offline_state(drive_path), 0);
}

void Ruredevi::set_offline_mark(const std::string& drive_path, bool offline) {
    if (files_db_ != nullptr) files_db_->set_offline_state(drive_path, offline ? 1 : 0);
}

// Sends nothing for the mount path itself or for a path outside it. The reply uses the path
// exactly as it was received, backslashes included, so the peer can match it to its question.
void Ruredevi::answer_icon(const std::string& full_path) {
    const std::optional<std::string> drive_path = drive_path_of(full_path, true);
    if (!drive_path || *drive_path == "/") return;
    // Names that normalisation changes are not answered.
    if (orbisk::unicode::to_nfd(full_path) != orbisk::unicode::to_nfc(full_path)) return;
    const int mark = offline_mark(*drive_path);
    // Mark 1 (marked) gives icon 3, mark 2 (downloaded) gives icon 1, and no mark gives icon 2.
    const int icon = mark == 1 ? 3 : mark == 2 ? 1 : 2;
    ruredevi_send_message("setFileIcons", nlohmann::json{{full_path, icon}});
}

// Expects an object such as {"files": ["/mnt/d/a.txt"]} and reads its first entry. The empty check
// must come before the index, since reading past the end of a constant JSON array is undefined.
// The mount path itself is accepted here, as the drive path "/".
void Ruredevi::set_offline_from(const nlohmann::json& value, bool offline) {
    if (!value.is_object()) return;
    const auto files = value.find("files");
    if (files == value.end() || !files->is_array() || files->empty() || !(*files)[0].is_string()) return;
    const std::optional<std::string> drive_path = drive_path_of((*files)[0].get<std::string>(), true);
    if (!drive_path) return;
    const std::string& path = *drive_path;
    KVLOG("http") << (offline ? "Marking for offline: " : "Marking for on: ") << path;
    set_offline_mark(path, offline);
}

void Ruredevi::send_file_id(const std::string& full_path, const std::string& id, int isdir) {
    nlohmann::json value = nlohmann::json::object();
    value[full_path] = id;
    value["isdir"] = isdir;
    ruredevi_send_message("setFileId", value);
}

// Answers at once in every case but one: an item that still has a temporary id is queued for
// look_at_pending. An unknown path, or a bridge without a database, gets an empty id, so the peer
// isn't left waiting. Backslashes are not converted here.
void Ruredevi::request_file_id(const std::string& full_path, std::deque<PendingFileId>& pending) {
    const std::optional<std::string> drive_path = drive_path_of(full_path, false);
    if (!drive_path || files_db_ == nullptr) return send_file_id(full_path, "", 0);
    const auto [found, row] = files_db_->get(*drive_path, "FILES");
    if (!found) return send_file_id(full_path, "", 0);
    if (!isTempID(row.id)) return send_file_id(full_path, row.id, row.isdir != 0 ? 1 : 0);
    // The item is still being uploaded: answer once it has its permanent id,
    // serving other commands meanwhile.
    const auto now = orbisk::clock().now();
    // With the default settings, a request at second 0 is looked at again from 0.5 s on and given
    // up at 30 s.
    pending.push_back({full_path, *drive_path, now + settings_.file_id_limit, now + settings_.file_id_interval});
}

// Uses files_db_ without a null check, which holds because request_file_id is the only place that
// queues entries and it returns earlier when there is no database.
void Ruredevi::look_at_pending(std::deque<PendingFileId>& pending) {
    const auto now = orbisk::clock().now();
    for (auto it = pending.begin(); it != pending.end();) {
        // An entry is due at its next look or at its deadline, whichever comes first, so a long
        // interval can't delay the final answer.
        if (now < it->next_look && now < it->deadline) {
            ++it;
            continue;
        }
        // The row is read again each time, and the id is tested before the deadline, so a
        // permanent id found on the last look is still sent. An item that has vanished meanwhile
        // gets an empty id.
        const auto [found, row] = files_db_->get(it->drive_path, "FILES");
        if (!found) {
            send_file_id(it->full_path, "", 0);
        } else if (!isTempID(row.id)) {
            send_file_id(it->full_path, row.id, row.isdir != 0 ? 1 : 0);
        } else if (now >= it->deadline) {
            // The upload did not finish in time (it may have been refused):
            // the id stays unknown.
            KVLOG("http") << "No permanent id in time for " << it->drive_path;
            send_file_id(it->full_path, "", row.isdir != 0 ? 1 : 0);
        } else {
            it->next_look = now + settings_.file_id_interval;
            ++it;
            continue;
        }
        // Reached only when an answer was sent. erase returns the following entry, so the loop
        // doesn't advance by itself.
        it = pending.erase(it);
    }
}
