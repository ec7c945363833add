// The owner of a loopback TCP peer from the kernel's socket table, and the
// token helpers of the local servers.
#include "engine/ruredevi_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

namespace orbisk::loopback {

namespace {

// Both addresses stay in network byte order, as the socket calls fill them in, so they can be
// copied into the kernel query and compared with its answer without conversion.
struct Endpoints {
    sockaddr_in local{};  // our end of the connection
    sockaddr_in remote{}; // the peer's end
};

// Gives nullopt when either end can't be read, for instance because the peer has already
// disconnected, or when the connection is not IPv4, since both lookups below handle IPv4 addresses
// only.
std::optional<Endpoints> endpoints_of(int fd) {
    Endpoints e;
    socklen_t length = sizeof(e.local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.local), &length) != 0 || e.local.sin_family != AF_INET)
        return std::nullopt;
    // The length is an in-out argument that getsockname has overwritten, so it is set again before
    // the second call.
    length = sizeof(e.remote);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e.remote), &length) != 0 || e.remote.sin_family != AF_INET)
        return std::nullopt;
    return e;
}

// Asks the kernel for the one TCP socket whose local end is the peer's
// address and port and whose remote end is ours.
std::optional<uid_t> uid_from_sock_diag(const Endpoints& e) {
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return std::nullopt;
    // Header and request must lie next to each other because they go out as one datagram, and
    // nlmsg_len counts both. The empty braces zero the fields not set below.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag this asks for a single socket rather than the whole table, so one recv
    // is enough.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    // Source and destination are swapped on purpose: the query describes the connection as the
    // peer's socket sees it. With our server on 34001 and the peer on 50000, sport is 50000 and
    // dport 34001. Unswapped, the kernel would find our own socket and the answer would be our own
    // user id.
    message.request.id.idiag_sport = e.remote.sin_port;
    message.request.id.idiag_dport = e.local.sin_port;
    message.request.id.idiag_src[0] = e.remote.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = e.local.sin_addr.s_addr;
    // The no-cookie value makes the kernel match by addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> uid;
    if (::sendto(nl, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
        static_cast<ssize_t>(sizeof(message))) {
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t got = ::recv(nl, buffer, sizeof(buffer), 0);
        int left = static_cast<int>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); got > 0 && NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            // An error reply, such as one for a socket that was not found, has another type. It
            // leaves uid empty, so uid_of goes on to the text table.
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
            const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The kernel's lookup can settle for a listening socket on that port when no
            // connection matches, so the owner is taken only if all four parts of the answer
            // agree.
            if (answer->id.idiag_sport == e.remote.sin_port && answer->id.idiag_dport == e.local.sin_port &&
                answer->id.idiag_src[0] == e.remote.sin_addr.s_addr &&
                answer->id.idiag_dst[0] == e.local.sin_addr.s_addr) {
                uid = answer->idiag_uid;
            }
            break;
        }
    }
    ::close(nl);
    return uid;
}

// The same from the text table: "local_address rem_address ... uid", with
// addresses as the hexadecimal dump of the network-order value and ports in
// hexadecimal.
std::optional<uid_t> uid_from_proc(const Endpoints& e) {
    std::ifstream table("/proc/net/tcp");
    if (!table) return std::nullopt;
    char wanted_local[32];
    char wanted_remote[32];
    std::snprintf(wanted_local, sizeof(wanted_local), "%08X:%04X", static_cast<unsigned>(e.remote.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(e.remote.sin_port)));
    std::snprintf(wanted_remote, sizeof(wanted_remote), "%08X:%04X", static_cast<unsigned>(e.local.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(e.local.sin_port)));
    std::string line;
    std::getline(table, line); // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0;
        // The user id is the eighth field; the seven before it are read as text just to get past
        // them. A row that doesn't parse is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (local == wanted_local && remote == wanted_remote) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> uid_of(const Endpoints& e) {
    // This tests whether an answer exists, not its value, so user id 0 counts as found.
    if (auto uid = uid_from_sock_diag(e)) return uid;
    return uid_from_proc(e);
}

} // namespace

std::optional<uid_t> peer_uid(int fd) {
    const std::optional<Endpoints> e = endpoints_of(fd);
    if (!e) return std::nullopt;
    return uid_of(*e);
}

std::optional<uid_t> peer_uid(const std::string& local_ip, int local_port, const std::string& remote_ip,
                              int remote_port) {
    Endpoints e;
    for (auto [address, ip, port] : {std::tuple{&e.local, &local_ip, local_port}, std::tuple{&e.remote, &remote_ip, remote_port}}) {
        address->sin_family = AF_INET;
        // The range is checked before the cast to 16 bits, which would otherwise turn 65537 into
        // port 1.
        if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, ip->c_str(), &address->sin_addr) != 1) return std::nullopt;
        address->sin_port = htons(static_cast<uint16_t>(port));
    }
    return uid_of(e);
}

bool peer_is_user(int fd, std::optional<uid_t> uid) {
    const std::optional<uid_t> owner = peer_uid(fd);
    // An owner that can't be determined counts as a mismatch, so a failed lookup refuses the peer.
    return owner && *owner == uid.value_or(::geteuid());
}

std::string random_token(std::size_t length) {
    // One byte gives two digits, so an odd length is rounded up and cut at the end: length 5 takes
    // 3 bytes, makes 6 digits and keeps 5.
    std::string bytes((length + 1) / 2, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the
        // loop continues from what is already filled.
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return "";
        }
        filled += static_cast<std::size_t>(got);
    }
    static const char digits[] = "0123456789ABCDEF";
    std::string token;
    for (unsigned char c : bytes) {
        token += digits[c >> 4];
        token += digits[c & 15];
    }
    token.resize(length);
    return token;
}

bool constant_time_equal(const std::string& a, const std::string& b) {
    // Texts of different length return at once, so the length itself is not hidden by the timing.
    if (a.size() != b.size()) return false;
    // Differing bits are gathered with OR and never cleared, so one mismatch anywhere leaves a
    // non-zero result. The volatile keeps the loop from being shortened to an early exit.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference = static_cast<unsigned char>(difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return difference == 0;
}

} // namespace orbisk::loopback
