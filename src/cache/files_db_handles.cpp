// FilesDB registry of open local-file handles (CacheFD) by path and by
// descriptor, the creation of new items' cache files, the registry of
// cancellable requests, and extended attributes on local files.
//
// Lock order: files_mutex -> cache_fds_mutex -> handles_mutex.
// Cache files are named by generated names under data_root; every local path
// built from a row's cache_file is checked to stay inside data_root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "cache/files_db.h"
#include "cache/files_db_sql.h"
#include "core/logging.h"
#include "platform/xattr/xattr.h"
#include "core/utils.h"

namespace {

// readlink adds no terminator and cuts a longer target short without an error, so open_fd refuses
// a target that fills this buffer: the longest one it accepts is 4095 bytes.
constexpr size_t kLinkTargetBuffer = 4096;

// Whether candidate, taken lexically, names something strictly below root.
bool inside_folder(const std::string& root, const std::string& candidate) {
    // An embedded NUL would end the path early in a system call, so the name checked here would
    // not be the name that gets opened.
    if (root.empty() || candidate.empty() || candidate.find('\0') != std::string::npos) return false;
    const std::filesystem::path base = std::filesystem::path(root).lexically_normal();
    const std::filesystem::path full = std::filesystem::path(candidate).lexically_normal();
    // Both sides are normalised first, so "/d/a/../../etc" against the root "/d" becomes "/etc",
    // whose relative form "../etc" starts with ".." and is rejected below.
    const std::filesystem::path relative = full.lexically_relative(base);
    // Empty means that no relative form exists, as between an absolute and a relative path; "."
    // means the root itself, which is not below the root.
    if (relative.empty() || relative == ".") return false;
    // The whole first component is compared, so a file called "..x" directly under the root still
    // passes.
    return *relative.begin() != "..";
}

// "/docs/a.txt" gives "/docs", and "/a.txt" gives "", which is the key create_fd then looks up as
// the parent of a top-level item.
std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// Returns "" both for a row without a cache file and for a refused path, so callers must test for
// empty before any system call. An absolute name is taken as it stands, and it too must lie below
// data_root.
std::string FilesDB::local_cache_path(const std::string& cacheFile) const {
    if (cacheFile.empty()) return "";
    // No separator is put in between, so data_root has to end in one: "/d" and "abc" would give
    // "/dabc", which the check below refuses.
    const std::string joined = cacheFile[0] == '/' ? cacheFile : data_root + cacheFile;
    if (!inside_folder(data_root, joined)) {
        KVLOG("http") << "Refusing a cache file outside the data folder";
        return "";
    }
    return joined;
}

// O_CLOEXEC keeps the descriptor out of programs that the process starts. The mode 0700 matters
// only when O_CREAT really makes the file, and the umask still applies to it.
int FilesDB::open_data(const char* path, bool create, bool readOnly) {
    int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    if (create) flags |= O_CREAT;
    return ::open(path, flags, 0700);
}

// Returns a descriptor, 0 for a symbolic link, or -1. A success adds one reference to the path's
// CacheFD, which the caller gives back with release_data. files_mutex is held to the end so that
// the row's cache_file cannot change between reading it and registering the handle.
int FilesDB::open_fd(std::string path, bool create, bool readOnly, bool localPath) {
    std::lock_guard<std::recursive_mutex> files_lock(files_mutex);
    RepoObject row;
    if (!localPath) {
        auto stored = get(path, "FILES");
        if (!stored.first && !create) return -1;
        row = stored.second;
        // The generated name is stored before the file is opened, so the row and the file agree
        // from the start. A path without a row gets one here, built from the empty RepoObject.
        if (create && row.cache_file.empty()) {
            row.cache_file = random_string(10);
            put(path, row, true, "FILES");
        }
        if (row.cache_file.empty()) return -1;
    }
    const std::string localFile = localPath ? path : local_cache_path(row.cache_file);
    if (localFile.empty()) return -1;

    std::lock_guard<std::mutex> fds_lock(cache_fds_mutex);
    std::lock_guard<std::mutex> handles_lock(handles_mutex);
    // One path has one handle: a second open shares the descriptor that is there and only raises
    // the count, so the access mode of the first open holds for later ones too.
    auto existing = cache_fds.find(path);
    if (existing != cache_fds.end()) {
        existing->second->refcount_increment();
        return static_cast<int>(existing->second->fd());
    }

    auto handle = std::make_shared<CacheFD>();
    struct stat st {};
    if (::lstat(localFile.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::vector<char> target(kLinkTargetBuffer, '\0');
        const ssize_t length = ::readlink(localFile.c_str(), target.data(), target.size());
        // From here on a link is registered under its path without being opened; the handle's
        // cache file becomes the text of the link's target.
        if (length < 0) return -1;
        if (static_cast<size_t>(length) >= target.size()) { // the target may have been cut short
            errno = ENAMETOOLONG;
            return -1;
        }
        handle->set_link(true);
        handle->set_cache_file(std::string(target.data(), static_cast<size_t>(length)));
        handle->refcount_increment();
        // A link has no descriptor, and 0 stands in for it. It is not entered in handles, so a
        // lookup by descriptor does not find it; upload_row therefore goes by path when it gets 0.
        handle->set_fd(0);
        cache_fds[path] = handle;
        return 0;
    }

    int fd = open_data(localFile.c_str(), create, readOnly);
    if (fd < 0) {
        ::fchmodat(AT_FDCWD, localFile.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
        fd = open_data(localFile.c_str(), create, readOnly);
        if (fd < 0) return -1;
    }
    handle->refcount_increment();
    handle->set_fd(static_cast<unsigned long long>(fd));
    // The handle keeps the name as the row has it, not the joined path; a local file has no row
    // and keeps its full path.
    handle->set_cache_file(localPath ? path : row.cache_file);
    cache_fds[path] = handle;
    handles[static_cast<uint64_t>(fd)] = handle;
    return fd;
}

// Makes the row, the cache file and the open handle of a new item, for folders as well as files.
// Success returns the descriptor with one reference that the caller must release; a negative value
// means that nothing was created.
int FilesDB::create_fd(std::string path, int isdir) {
    std::lock_guard<std::recursive_mutex> files_lock(files_mutex);
    auto existing = get(path, "FILES");
    const std::string parentPath = parent_of(path);
    auto parent = get(parentPath, "FILES");
    const std::string name = name_of(path);
    KVLOG("http") << "create_fd" << path;

    Connection* conn = connection.load();
    if (parent.first) {
        std::string parentId = parent.second.id;
        // A parent row without an id is taken as the root, whose id the connection knows.
        if (parentId.empty() && conn != nullptr) parentId = conn->root_object_id();
        if (parentId == "sharedWithMe") return -1;
        // One slash means a top-level item such as "/a.txt". On these two store types nothing is
        // created there while remotePath is empty; the default names of a new folder get -2 so
        // that the caller can tell them apart.
        if (conn != nullptr && std::count(path.begin(), path.end(), '/') == 1) {
            const std::string type = conn->option("type");
            if ((type == "s3" || type == "swift") && conn->option("remotePath").empty()) {
                const bool newFolderName = path.rfind("/untitled folder", 0) == 0 || path.rfind("/New Folder", 0) == 0;
                return newFolderName ? -2 : -1;
            }
        }
    }
    if (name == ". ") return 1;
    const std::string& previousOperation = existing.second.operation;
    // Rows of these two kinds stand for an item that has already left the path and only waits for
    // the store, so the name is free to be used again.
    const bool replacing = previousOperation == "rename_src" || previousOperation == "unlink";
    if (existing.first && !replacing) {
        errno = EEXIST;
        return -1;
    }

    const int64_t now = files_db_now_seconds();
    RepoObject row;
    row.name = name;
    row.cache_file = random_string(10);
    // Over a pending deletion the new item takes the old one's place on the
    // store. Over the place a pending move left, it is a new item: the move
    // keeps its source and its id.
    const bool overDeletion = existing.first && previousOperation == "unlink";
    // Has to run before put replaces the "rename_src" row below: a plain "rename" row finds its
    // source only through that row, and would lose it.
    if (existing.first && previousOperation == "rename_src") pin_moves_from(path);
    row.id = overDeletion ? existing.second.id : std::string(kTempIdMarker) + random_string(10);
    row.operation = "write";
    // The worker takes a settled row once the clock is past dirty + 2, so an item created at
    // second 100 has dirty 101 and goes out at 104 at the earliest.
    row.dirty = now + 1;
    row.size = 0;
    row.mtime = now;
    row.permissions = name.rfind("~$", 0) == 0 ? 0444 : 0755;
    row.isdir = isdir;
    // A new item in a folder kept offline starts with the folder's offline state.
    if (parent.first) row.offline_state = parent.second.offline_state;
    row.in_store = 1;

    const std::string localFile = local_cache_path(row.cache_file);
    if (localFile.empty()) return -1;
    int fd = -1;
    {
        std::lock_guard<std::mutex> fds_lock(cache_fds_mutex);
        std::lock_guard<std::mutex> handles_lock(handles_mutex);
        fd = open_data(localFile.c_str(), true, false);
        if (fd < 0) return -1;

        std::shared_ptr<CacheFD> handle;
        auto registered = cache_fds.find(path);
        if (registered != cache_fds.end()) {
            // The path's earlier item is still open: its handle carries on with the
            // new file, and the earlier descriptor is retired.
            handle = registered->second;
            const uint64_t previous = handle->fd();
            // A link's handle carries 0, which is not a descriptor it owns, so there is nothing to
            // close or take out of handles for it.
            if (!handle->is_link()) {
                auto old = handles.find(previous);
                // The entry goes only if it still belongs to this handle, since descriptor numbers
                // are reused.
                if (old != handles.end() && old->second == handle) handles.erase(old);
                ::close(static_cast<int>(previous));
            }
            handle->set_link(false);
        } else {
            handle = std::make_shared<CacheFD>();
        }
        // This reference comes on top of those of the earlier openers. All of them release by
        // path, so the new file closes after the last one.
        handle->refcount_increment();
        handle->set_fd(static_cast<unsigned long long>(fd));
        handle->set_cache_file(row.cache_file);
        cache_fds[path] = handle;
        handles[static_cast<uint64_t>(fd)] = handle;
        // put may wake the worker, but the worker needs files_mutex to pick a row and so cannot
        // see this one before create_fd has returned.
        put(path, row, true, "FILES");
    }

    auto syncMkdir = options.find("syncMkdir");
    if (isdir != 0 && syncMkdir != options.end() && syncMkdir->second == "true") {
        // The folder is made on the store at once; when that fails it is not
        // made here either.
        const int made = op_process_mkdir(row, path);
        // Undone in the reverse order of its making: the handle's reference, the row, then the
        // file. The store's negative code goes back to the caller.
        if (made < 0) {
            release_data(path);
            erase(path, "FILES");
            ::unlink(localFile.c_str());
            return made;
        }
    }
    return fd;
}

std::string FilesDB::cachefile_for_path(std::string path) {
    std::lock_guard<std::recursive_mutex> lock(files_mutex);
    auto stored = get(path, "FILES");
    if (!stored.first || stored.second.cache_file.empty()) return "";
    const std::string joined = data_root + stored.second.cache_file;
    return inside_folder(data_root, joined) ? joined : "";
}

// The shared pointer keeps the CacheFD object alive, not its descriptor, which release_data closes
// at the last reference. Code that needs the descriptor to stay open must hold a reference from
// open_fd or create_fd.
std::shared_ptr<CacheFD> FilesDB::cache_fd_from_fh(uint64_t fh) {
    std::lock_guard<std::mutex> fds_lock(cache_fds_mutex);
    std::lock_guard<std::mutex> handles_lock(handles_mutex);
    auto it = handles.find(fh);
    return it == handles.end() ? nullptr : it->second;
}

std::shared_ptr<CacheFD> FilesDB::cache_fd_from_path(std::string path) {
    std::lock_guard<std::mutex> fds_lock(cache_fds_mutex);
    std::lock_guard<std::mutex> handles_lock(handles_mutex);
    auto it = cache_fds.find(path);
    return it == cache_fds.end() ? nullptr : it->second;
}

// Gives back one reference by path and closes the file at the last one. Returns 0 also while other
// references remain; a path with no open handle gets -1 with ENOENT.
int FilesDB::release_data(std::string path) {
    std::lock_guard<std::recursive_mutex> files_lock(files_mutex);
    {
        std::lock_guard<std::mutex> fds_lock(cache_fds_mutex);
        std::lock_guard<std::mutex> handles_lock(handles_mutex);
        auto it = cache_fds.find(path);
        if (it == cache_fds.end()) {
            errno = ENOENT;
            return -1;
        }
        std::shared_ptr<CacheFD> handle = it->second;
        handle->refcount_decrement();
        if (handle->refcount() != 0) return 0;

        if (!handle->is_link()) {
            const uint64_t fd = handle->fd();
            ::close(static_cast<int>(fd));
            // The number may be handed out again once it is closed, but opening and registering
            // take handles_mutex, which is held here, so no other handle can claim the entry in
            // between.
            auto registered = handles.find(fd);
            if (registered != handles.end() && registered->second == handle) handles.erase(registered);
        }
        // A streamed upload's cache file stays: it holds every byte written,
        // and a stream that fails is sent again from it.
        cache_fds.erase(it);
    }
    return 0;
}

void FilesDB::unlink_data(const char* path) { ::unlink(path); }

// Only cache_fds is keyed by path; handles is keyed by descriptor and needs no change, so programs
// keep using the files they have open while a folder moves.
void FilesDB::rename_open_handles(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> fds_lock(cache_fds_mutex);
    // The slash keeps siblings out: moving "/a" to "/b" turns "/a/x" into "/b/x" and leaves "/ab"
    // alone.
    const std::string below = from + "/";
    // Moved entries are collected and put back after the loop; inserted during it, a new key could
    // be met again, for instance when the new path lies below the old one.
    std::vector<std::pair<std::string, std::shared_ptr<CacheFD>>> moved;
    for (auto it = cache_fds.begin(); it != cache_fds.end();) {
        if (it->first == from || it->first.compare(0, below.size(), below) == 0) {
            moved.emplace_back(to + it->first.substr(from.size()), it->second);
            it = cache_fds.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [path, handle] : moved) cache_fds[path] = handle;
}

// The map stores the caller's pointer itself, so the flag must outlive its entry: remove the entry
// before the variable goes out of scope, as the queue does after each transfer.
void FilesDB::insert_active_request(std::string key, bool* cancel) {
    std::lock_guard<std::mutex> lock(active_requests_mutex);
    active_requests[key] = cancel;
}

void FilesDB::remove_active_request(std::string key) {
    std::lock_guard<std::mutex> lock(active_requests_mutex);
    active_requests.erase(key);
}

int FilesDB::is_active_request(std::string key) {
    std::lock_guard<std::mutex> lock(active_requests_mutex);
    return active_requests.count(key) != 0 ? 1 : 0;
}

// Only raises the flags and leaves the entries, which their owners remove when the transfer
// returns. Holding the mutex keeps an owner from removing its flag meanwhile.
void FilesDB::cancel_active_requests() {
    std::lock_guard<std::mutex> lock(active_requests_mutex);
    for (auto& [key, cancel] : active_requests)
        if (cancel != nullptr) *cancel = true;
}

// Also drops the entry, so a second cancel of the same key returns false, and the owner's later
// remove_active_request finds nothing to erase.
bool FilesDB::cancel_active_request(std::string key) {
    std::lock_guard<std::mutex> lock(active_requests_mutex);
    auto it = active_requests.find(key);
    if (it == active_requests.end()) return false;
    if (it->second != nullptr) *it->second = true;
    active_requests.erase(it);
    return true;
}

void FilesDB::set_connection(Connection* conn) { connection.store(conn); }

// Tries the plain write first. A failure that cannot be helped by lending the write bit reports
// the first result; otherwise the second attempt decides, after the mode has been put back.
int setxattr_at_path(const char* path, std::string name, std::string value) {
    const int first = orbisk::xattr::set(path, name, value);
    if (first == 0) return 0;
    struct stat st {};
    // chmod follows a link and would change the mode of its target, so links are left alone.
    if (::lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return first;
    // A read-only file: lend it the owner-write bit for the one write.
    if (::chmod(path, st.st_mode | S_IWUSR) != 0) return first;
    const int second = orbisk::xattr::set(path, name, value);
    ::chmod(path, st.st_mode & 07777);
    return second;
}

// Gives everyone who works on the same file name the same mutex. The map holds only weak
// references, so a caller must keep the returned pointer for as long as it holds the lock; once it
// is gone, the next caller gets a different mutex.
std::shared_ptr<std::mutex> FilesDB::content_lock(const std::string& file) {
    std::lock_guard<std::mutex> lock(content_locks_mutex);
    if (auto found = content_locks.find(file); found != content_locks.end()) {
        if (std::shared_ptr<std::mutex> held = found->second.lock()) return held;
    }
    // Names nobody holds any more go once the map has doubled since the last sweep.
    if (content_locks.size() >= content_locks_prune_at) {
        for (auto it = content_locks.begin(); it != content_locks.end();) {
            it = it->second.expired() ? content_locks.erase(it) : std::next(it);
        }
        // With 100 names left the next sweep comes at 200, with 10 left at 64, so the cost of
        // sweeping stays small against the number of names added.
        content_locks_prune_at = std::max<size_t>(64, 2 * content_locks.size());
    }
    auto held = std::make_shared<std::mutex>();
    content_locks[file] = held;
    return held;
}
