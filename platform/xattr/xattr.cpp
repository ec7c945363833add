// Extended attributes on Linux through the l*xattr calls (links are never
// followed), with the "user." namespace added to and stripped from names.
#include "platform/xattr/xattr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string_view>

namespace orbisk::xattr {

namespace {

constexpr std::string_view kUser = "user.";

bool has_linux_namespace(const std::string& name) {
    for (std::string_view ns : {"user.", "trusted.", "security.", "system."}) {
        if (name.size() > ns.size() && name.compare(0, ns.size(), ns) == 0) return true;
    }
    return false;
}

// The size-query-then-read dance of the *xattr calls, repeated while the
// attribute grows between the two calls.
template <typename Query>
int read_sized(std::string* out, Query query) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = query(nullptr, 0);
        if (size < 0) return -errno;
        std::string buffer(static_cast<size_t>(size), '\0');
        const ssize_t got = query(buffer.data(), buffer.size());
        if (got >= 0) {
            buffer.resize(static_cast<size_t>(got));
            *out = std::move(buffer);
            return 0;
        }
        if (errno != ERANGE) return -errno;
    }
    return -ERANGE;
}

} // namespace

std::string linux_name(const std::string& name) {
    if (has_linux_namespace(name)) return name;
    return std::string(kUser) + name;
}

int get(const std::string& path, const std::string& name, std::string* value) {
    if (name.empty()) return -EINVAL;
    const std::string full = linux_name(name);
    return read_sized(value, [&](char* buf, size_t size) { return lgetxattr(path.c_str(), full.c_str(), buf, size); });
}

int set(const std::string& path, const std::string& name, const std::string& value) {
    if (name.empty()) return -EINVAL;
    const std::string full = linux_name(name);
    if (lsetxattr(path.c_str(), full.c_str(), value.data(), value.size(), 0) != 0) return -errno;
    return 0;
}

int remove(const std::string& path, const std::string& name) {
    if (name.empty()) return -EINVAL;
    const std::string full = linux_name(name);
    if (lremovexattr(path.c_str(), full.c_str()) != 0) return -errno;
    return 0;
}

int list(const std::string& path, std::vector<std::string>* names) {
    std::string raw;
    const int rc = read_sized(&raw, [&](char* buf, size_t size) { return llistxattr(path.c_str(), buf, size); });
    if (rc != 0) return rc;
    names->clear();
    // The kernel returns the names one after another, each ending in NUL.
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        std::string_view entry(raw.data() + start, end - start);
        if (entry.size() > kUser.size() && entry.substr(0, kUser.size()) == kUser) {
            names->emplace_back(entry.substr(kUser.size()));
        }
        start = end + 1;
    }
    return 0;
}

} // namespace orbisk::xattr
