// The read-ahead window of our FUSE mounts: see read_ahead.h.
#include "platform/pagecache/read_ahead.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orbisk::pagecache {
namespace {

// Undoes mountinfo's octal escapes ("\040" for a space).
std::string unescaped(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// The mount point as mountinfo names it: the real path of its folder, and
// its own name. The mount point itself is not looked at: during the file
// system's init, a look would wait for the init's answer.
std::string realMountPoint(const std::string& mountPoint) {
    std::filesystem::path point = std::filesystem::path(mountPoint).lexically_normal();
    if (point.filename().empty()) point = point.parent_path(); // a trailing slash
    char* folder = ::realpath(point.parent_path().c_str(), nullptr);
    if (folder == nullptr) return point.string();
    const std::string real = (std::filesystem::path(folder) / point.filename()).string();
    std::free(folder);
    return real;
}

} // namespace

std::string mountedDevice(const std::string& mountPoint, const std::string& mountinfo) {
    std::ifstream in(mountinfo);
    std::string line;
    std::string device;
    // Fields: mount id, parent id, major:minor, root, mount point, ...
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, majorMinor, root, point;
        if (fields >> id >> parent >> majorMinor >> root >> point && unescaped(point) == mountPoint)
            device = majorMinor; // a later line is a mount on top of an earlier one
    }
    return device;
}

std::string readAheadSetting(const std::string& mountPoint) {
    const std::string device = mountedDevice(realMountPoint(mountPoint));
    return device.empty() ? std::string() : "/sys/class/bdi/" + device + "/read_ahead_kb";
}

std::string widenReadAhead(const std::string& mountPoint) {
    const std::string setting = readAheadSetting(mountPoint);
    if (setting.empty()) return "no file system is mounted at " + mountPoint;
    std::ofstream out(setting);
    if (!out) return "cannot write " + setting + ": " + std::strerror(errno);
    out << (kReadAhead >> 10);
    out.flush();
    if (!out) return "cannot write " + setting + ": " + std::strerror(errno);
    return {};
}

} // namespace orbisk::pagecache
