// WorkingCopy operations on metadata: modes (kept in the drive database),
// owner requests (answered, the store has no owners), times, and extended
// attributes.
//
// Attribute names arrive with their Linux namespace. "user.X" is X on the
// item's cache file, so the layer's own names read as
// "user.com.kestrune.objectID" and "user.com.kestrune.fileIconID"; other
// namespaces are not kept and touch no file.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cache/files_db.h"
#include "connections/cache_fd.h"
#include "core/logging.h"
#include "core/utils.h"
#include "mount/working_copy.h"
#include "platform/xattr/xattr.h"

namespace {

constexpr const char* kUserNamespace = "user.";
constexpr const char* kObjectId = "com.kestrune.objectID";
constexpr const char* kFileIconId = "com.kestrune.fileIconID";

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The name without "user."; nullopt-like empty result for other namespaces.
bool user_name(const char* name, std::string* out) {
    const std::string full = name;
    if (!starts_with(full, kUserNamespace) || full.size() == 5) return false;
    *out = full.substr(5);
    return true;
}

std::string last_component(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies a value into the caller's buffer: its length for a size query,
// -ERANGE when it does not fit.
int answer_value(const std::string& value, char* buffer, size_t size) {
    if (size == 0) return static_cast<int>(value.size());
    if (size < value.size()) return -ERANGE;
    std::memcpy(buffer, value.data(), value.size());
    return static_cast<int>(value.size());
}

} // namespace

int WorkingCopy::chmod_(const char* path, mode_t mode) {
    // The stores keep no modes: a mode set here lives in the drive's
    // database only (listings keep a row's permissions), so it lasts for
    // this drive, not on other machines. Times set here are kept the same
    // way (see utimens_).
    const std::string key = key_for(path);
    std::lock_guard<std::recursive_mutex> files_lock(files_db->files_mutex);
    auto found = files_db->get(key, "FILES");
    if (!found.first) return -ENOENT;
    RepoObject row = found.second;
    // Rows the layer locks keep their marks.
    if (row.permissions == 0700 || row.virtualDirectory()) return -EPERM;
    row.permissions = (row.permissions & FilesDB::kTimeSetHere) | kModeSetHere | (static_cast<int64_t>(mode) & 07777);
    files_db->put(key, row, true, "FILES");
    return 0;
}
int WorkingCopy::chown_(const char*, uid_t, gid_t) { return 0; }

int WorkingCopy::utimens_(const char* path, const struct timespec times[2]) {
    const std::string key = key_for(path);
    std::lock_guard<std::recursive_mutex> files_lock(files_db->files_mutex);
    auto found = files_db->get(key, "FILES");
    if (!found.first) return -ENOENT;
    RepoObject row = found.second;
    int64_t mtime = files_db_now_seconds();
    if (times != nullptr) {
        if (times[1].tv_nsec == UTIME_OMIT) return 0;
        if (times[1].tv_nsec != UTIME_NOW) mtime = times[1].tv_sec;
    }
    // The row keeps this time over the store's own while listings show the
    // same object (rsync -a and make compare it with what they wrote).
    FilesDB::set_time_here(row, mtime);
    if (!row.operation.empty() && row.dirty == 0) row.dirty = files_db_now_seconds();
    files_db->put(key, row, true, "FILES");
    if (auto c = files_db->cache_fd_from_path(key)) c->set_mtime(static_cast<long>(mtime));
    return 0;
}

int WorkingCopy::setxattr_(const char* path, const char* name, const char* value, size_t size, int flags) {
    std::string bare;
    if (!user_name(name, &bare)) return -ENOTSUP;
    const std::string key = key_for(path);
    if (!files_db->get(key, "FILES").first) return -ENOENT;
    if (starts_with(bare, "com.kestrune")) {
        KVLOG("http") << "setting xattr: " << bare << " on: " << key;
    }
    std::string file = files_db->cachefile_for_path(key);
    if (file.empty()) {
        // The attribute needs a local file to live on.
        if (files_db->open_fd(key, true, false, false) < 0) return -EIO;
        files_db->release_data(key);
        file = files_db->cachefile_for_path(key);
        if (file.empty()) return -EIO;
    }
    std::string existing;
    const int present = orbisk::xattr::get(file, bare, &existing);
    if ((flags & XATTR_CREATE) && present == 0) return -EEXIST;
    if ((flags & XATTR_REPLACE) && present != 0) return -ENODATA;
    return orbisk::xattr::set(file, bare, std::string(value, size));
}

int WorkingCopy::getxattr_(const char* path, const char* name, char* buffer, size_t size) {
    std::string bare;
    if (!user_name(name, &bare)) return -ENODATA;
    const std::string key = key_for(path);
    auto found = files_db->get_repo_object(key);
    if (!found.first) return -ENOENT;
    if (bare == kObjectId) {
        if (isTempID(found.second.id)) return -ENODATA;
        return answer_value(found.second.id, buffer, size);
    }
    if (bare == kFileIconId) return answer_value(std::to_string(found.second.sync_state), buffer, size);
    if (starts_with(bare, "com.kestrune") || starts_with(bare, "com.apple.quarantine")) return -ENODATA;
    const std::string file = files_db->cachefile_for_path(key);
    if (file.empty()) return -ENODATA;
    std::string value;
    const int rc = orbisk::xattr::get(file, bare, &value);
    if (rc < 0) return rc;
    return answer_value(value, buffer, size);
}

int WorkingCopy::listxattr_(const char* path, char* buffer, size_t size) {
    const std::string key = key_for(path);
    auto found = files_db->get_repo_object(key);
    if (!found.first) return -ENOENT;
    KVLOG("http") << "listxattr on :" << key;
    std::vector<std::string> names;
    const std::string file = files_db->cachefile_for_path(key);
    if (!file.empty()) orbisk::xattr::list(file, &names);
    std::string list;
    bool hasObjectId = false;
    for (const std::string& n : names) {
        if (n.empty() || n == "com.apple.quarantine" || n == "org.apple.system.Security") continue;
        if (n == kObjectId) hasObjectId = true;
        list += kUserNamespace + n;
        list.push_back('\0');
    }
    if (!hasObjectId && !isTempID(found.second.id) && !starts_with(last_component(key), "~")) {
        list += std::string(kUserNamespace) + kObjectId;
        list.push_back('\0');
    }
    return answer_value(list, buffer, size);
}

int WorkingCopy::removexattr_(const char* path, const char* name) {
    std::string bare;
    if (!user_name(name, &bare)) return -ENODATA;
    if (bare.find("com.kestrune") != std::string::npos) return 0;
    const std::string key = key_for(path);
    if (!files_db->get(key, "FILES").first) return -ENOENT;
    const std::string file = files_db->cachefile_for_path(key);
    if (file.empty()) return -ENODATA;
    const int rc = orbisk::xattr::remove(file, bare);
    return rc == -ENOENT ? -ENODATA : rc;
}
