// The kernel's read-ahead for our FUSE mounts. By default the kernel reads a
// mounted file ahead 128 KiB at a time, one request per 128 KiB, and a FUSE
// file system may only lower that; a sequential reader then waits on the
// round trips of many small requests. Where this process may (as root, who
// may write the setting in sysfs), the init callback widens the window, so
// several requests are in flight at once. Each request stays at most
// kMaxRead: an answer sent by splice must fit, with its header, in a pipe of
// the system's largest default size (1 MiB), or the library copies it
// through memory instead.
#pragma once

#include <string>

namespace orbisk::pagecache {

// The largest read request, in bytes: the mount option (maxReadOption) and
// the connection's max_read (askWideReadAhead) must both say it.
inline constexpr unsigned kMaxRead = 512u << 10;
// The read-ahead window asked for, in bytes: the connection's max_readahead.
inline constexpr unsigned kReadAhead = 2u << 20;

// The mount option that caps read requests at kMaxRead.
inline std::string maxReadOption() { return "-omax_read=" + std::to_string(kMaxRead); }

// Sets the read-ahead window of the file system mounted at mountPoint to
// kReadAhead. Called from the file system's init callback, before the kernel
// takes the connection's max_readahead (the smaller of the two holds).
// Returns an empty text when done, else why not (an ordinary user may not
// write the setting; the kernel's window then stays).
std::string widenReadAhead(const std::string& mountPoint);

// From a FUSE init callback: asks the connection being set up (libfuse's
// fuse_conn_info) for requests of kMaxRead and the window kReadAhead, and
// widens the window (see widenReadAhead, whose answer it returns).
template <class Connection>
std::string askWideReadAhead(Connection& conn, const std::string& mountPoint) {
    conn.max_read = kMaxRead;
    conn.max_readahead = kReadAhead;
    return widenReadAhead(mountPoint);
}

// The sysfs file that holds the read-ahead window of the file system mounted
// at mountPoint, or an empty text when none is mounted there.
std::string readAheadSetting(const std::string& mountPoint);

// The "major:minor" of the file system last mounted at mountPoint, as
// /proc/self/mountinfo lists it, or an empty text when none is. Its mount
// points are written with spaces, tabs, new lines and backslashes escaped.
std::string mountedDevice(const std::string& mountPoint, const std::string& mountinfo = "/proc/self/mountinfo");

} // namespace orbisk::pagecache
