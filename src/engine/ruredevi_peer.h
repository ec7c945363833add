// Who owns the other end of an accepted loopback TCP connection, and the
// secret helpers of the local servers (a random token from getrandom and its
// constant-time comparison). The owner is read from the kernel's socket table
// (NETLINK_SOCK_DIAG, with /proc/net/tcp as fallback) by the connection's
// addresses and ports, before any byte of the connection is read.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace orbisk::loopback {

// The user id that owns the peer's socket of the accepted IPv4 connection
// `fd`; nullopt when it cannot be found (the peer has gone, say).
std::optional<uid_t> peer_uid(int fd);

// The same for a connection known by its addresses: ours (local) and the
// peer's (remote), as dotted IPv4 text.
std::optional<uid_t> peer_uid(const std::string& local_ip, int local_port, const std::string& remote_ip,
                              int remote_port);

// True when the peer's socket belongs to `uid` (default: our effective uid).
bool peer_is_user(int fd, std::optional<uid_t> uid = std::nullopt);

// `length` upper-case hexadecimal digits from getrandom; "" when the kernel
// gives no randomness.
std::string random_token(std::size_t length);

// Compares in time that does not depend on where the texts differ.
bool constant_time_equal(const std::string& a, const std::string& b);

} // namespace orbisk::loopback
