// WorkingCopy construction, the handle table, and the operations on names and
// folders: lookup, folder listing, folder creation and removal, removal and
// renaming of items, links.
#include "mount/working_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "cache/files_db.h"
#include "cache/twin_names.h"
#include "connections/connection.h"
#include "core/logging.h"
#include "core/status_sink.h"
#include "core/utils.h"
#include "platform/unicode/unicode.h"

namespace {

constexpr const char* kLayerPrefix = "com.kestrune.";
constexpr const char* kObjectId = "com.kestrune.objectID";
constexpr const char* kFileIconId = "com.kestrune.fileIconID";
constexpr const char* kReloadProbe = ". ";
// The preferred I/O size an item reports. While its bytes still come from
// the store, small requests let a reader go on as they arrive. Once they are
// all here (a new or written file among them), 1 MiB, the most the kernel
// puts into one request: a copy into the mount then writes 1 MiB at a time
// instead of 128 KiB, each request being a round trip through the engine.
constexpr blksize_t kArrivingIoSize = 4096;
constexpr blksize_t kLocalIoSize = 1 << 20;

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string last_component(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_key(const std::string& key) {
    const auto slash = key.rfind('/');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

int64_t now_seconds() { return files_db_now_seconds(); }

// Mode bits of a row: its permissions, or the usual ones when it has none.
mode_t permission_bits(int64_t permissions, int isdir) {
    const mode_t bits = static_cast<mode_t>(permissions) & 07777;
    if (bits != 0 || (permissions & WorkingCopy::kModeSetHere) != 0) return bits;
    return isdir == 1 ? 0755 : 0644;
}
mode_t permission_bits(const RepoObject& row) { return permission_bits(row.permissions, row.isdir); }

// The fields of a row that its attributes are made from (all but the name);
// `asFile` shows a folder or link as a plain file.
WorkingCopy::DirEntry attributes_of(int64_t size, int64_t mtime, int64_t atime, int isdir, int64_t permissions,
                                    bool asFile) {
    WorkingCopy::DirEntry entry;
    entry.size = size;
    entry.mtime = mtime;
    entry.atime = atime;
    const mode_t type = asFile ? S_IFREG : isdir == 1 ? S_IFDIR : isdir == 2 ? S_IFLNK : S_IFREG;
    entry.mode = type | permission_bits(permissions, isdir);
    return entry;
}
WorkingCopy::DirEntry attributes_of(const RepoObject& row, bool asFile) {
    return attributes_of(row.size, row.mtime, row.atime, row.isdir, row.permissions, asFile);
}
WorkingCopy::DirEntry attributes_of(const StoredRow& row) {
    return attributes_of(row.size, row.mtime, row.atime(), row.isdir, row.permissions(), false);
}

// Children that a listing leaves out: a file removed while open, which lives
// on under the library's hidden name until its last close (as on a local
// disk, no listing shows it), and at the root the layer's own folder.
bool listed_name(std::string_view name, bool root) {
    if (name.starts_with(kHiddenPrefix)) return false;
    return !(root && kvfs_v5.load() == 0 && name == ".kestrune");
}

void fill_stat(const WorkingCopy::DirEntry& entry, struct stat* st) {
    st->st_size = entry.size;
    st->st_mtim.tv_sec = entry.mtime;
    st->st_ctim.tv_sec = entry.mtime;
    st->st_atim.tv_sec = entry.atime != 0 ? entry.atime : entry.mtime;
    st->st_mode = entry.mode;
    st->st_nlink = S_ISDIR(entry.mode) ? 2 : 1;
    // Not the kernel's number (the library gives those): a listing's "." and
    // "..", which the library does not look up, must not carry inode 0, or
    // readdir(3) leaves them out.
    st->st_ino = 1;
    // The engine's own ids, asked once: a listing fills thousands of entries.
    static const uid_t uid = ::geteuid();
    static const gid_t gid = ::getegid();
    st->st_uid = uid;
    st->st_gid = gid;
    st->st_blksize = kArrivingIoSize;
    st->st_blocks = (entry.size + 511) / 512;
}

void fill_stat(const RepoObject& row, struct stat* st, bool asFile) {
    fill_stat(attributes_of(row, asFile), st);
    if (row.cached_size >= row.size) st->st_blksize = kLocalIoSize;
}

} // namespace

WorkingCopy::WorkingCopy(std::string cacheFolder, std::wstring /*wideCacheFolder*/, FilesDB* filesDb,
                         std::map<std::string, std::string> opts)
    : files_db(filesDb), options(std::move(opts)), data_dir(std::move(cacheFolder)) {
    core::status_sink().tell(options["id"], "KESTRUNE_DATACACHE:" + data_dir);
    data_dir += "/data";
    ::mkdir(data_dir.c_str(), 0755);
    make_piece_buffer();
}

WorkingCopy::~WorkingCopy() { stop_fetches(); }

void WorkingCopy::start() { files_db->start(); }

void WorkingCopy::abs_path(std::string& out, const char* path) { out += data_dir + path; }

std::string WorkingCopy::mirror_path(const char* path) const {
    namespace fs = std::filesystem;
    const fs::path base = fs::path(data_dir).lexically_normal();
    const fs::path full = fs::path(data_dir + path).lexically_normal();
    const fs::path relative = full.lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..") return "";
    return full.string();
}

// ---------------------------------------------------------------- helpers

// A name is its bytes on every store: the key is the path as received, never
// a normalised form of it (two spellings of one text are two items).
std::string WorkingCopy::key_for(const char* path) {
    std::string received = path;
    if (received == "/") received.clear();
    return received;
}

bool WorkingCopy::row_at(const std::string& key, RepoObject* row) {
    auto found = files_db->get(key, "FILES");
    if (!found.first) return false;
    if (row != nullptr) *row = found.second;
    return true;
}

uint64_t WorkingCopy::add_handle(const std::string& key, std::shared_ptr<CacheFD> file) {
    std::lock_guard<std::mutex> lock(handles_mutex);
    const uint64_t number = next_handle++;
    Handle handle;
    handle.path = key;
    handle.file = std::move(file);
    handles[number] = std::move(handle);
    return number;
}

WorkingCopy::Handle* WorkingCopy::find_handle(uint64_t fh) {
    auto it = handles.find(fh);
    return it == handles.end() ? nullptr : &it->second;
}

std::shared_ptr<CacheFD> WorkingCopy::open_file(uint64_t fh, std::string* key) {
    std::lock_guard<std::mutex> lock(handles_mutex);
    Handle* handle = find_handle(fh);
    if (handle == nullptr) return nullptr;
    if (key != nullptr) *key = handle->path;
    return handle->file;
}

std::string WorkingCopy::handle_path(uint64_t fh) {
    std::lock_guard<std::mutex> lock(handles_mutex);
    Handle* handle = find_handle(fh);
    return handle != nullptr ? handle->path : std::string();
}

size_t WorkingCopy::open_handles() {
    std::lock_guard<std::mutex> lock(handles_mutex);
    return handles.size();
}

void WorkingCopy::move_handles(const std::string& from, const std::string& to) {
    files_db->rename_open_handles(from, to);
    std::lock_guard<std::mutex> lock(handles_mutex);
    const std::string below = from + "/";
    for (auto& [number, handle] : handles) {
        if (handle.path == from) {
            handle.path = to;
        } else if (starts_with(handle.path, below)) {
            handle.path = to + handle.path.substr(from.size());
        }
    }
}

void WorkingCopy::split_pending_move(const std::string& key, RepoObject& row) {
    files_db->give_up_move_source(row);
    FilesDB::upload_in_place_of_move(key, row);
}

void WorkingCopy::mark_changed(const std::string& key, RepoObject& row) {
    const int64_t now = now_seconds();
    row.dirty = now;
    if (FilesDB::is_move(row.operation)) {
        split_pending_move(key, row);
        row.operation = "write";
    } else if (row.operation.empty() || row.operation == "write_error") {
        row.operation = "write";
    }
}

// ---------------------------------------------------------------- lookup

int WorkingCopy::getattr_(const char* path, struct stat* st) {
    std::memset(st, 0, sizeof(*st));
    const std::string received = path;
    const std::string key = key_for(path);
    const std::string last = last_component(key);
    RepoObject row;
    bool found = row_at(key, &row);
    std::string suffix;
    bool childForm = false;

    if (!found) {
        // The attribute forms of the layer's own names, for paths no row holds.
        const auto colon = received.find(':');
        if (colon != std::string::npos && colon > 0 && starts_with(received.substr(colon + 1), kLayerPrefix)) {
            suffix = received.substr(colon + 1);
            found = row_at(key_for(received.substr(0, colon).c_str()), &row);
        } else if (starts_with(last, kLayerPrefix) && last != kReloadProbe) {
            childForm = true;
            found = row_at(parent_key(key), &row);
        }
    }
    if (last == kReloadProbe) {
        const int64_t now = now_seconds();
        st->st_mode = S_IFDIR | (found ? permission_bits(row) : 0755);
        st->st_mtim.tv_sec = st->st_ctim.tv_sec = st->st_atim.tv_sec = now;
        st->st_nlink = 2;
        st->st_uid = ::geteuid();
        st->st_gid = ::getegid();
        st->st_blksize = kArrivingIoSize;
        return 0;
    }
    if (!found || row.size == -1 || row.deleted != 0) return -ENOENT;

    fill_stat(row, st, childForm || !suffix.empty());
    if (starts_with(suffix, kObjectId)) {
        if (isTempID(row.id)) return -ENOENT;
        st->st_size = static_cast<off_t>(row.id.size());
        st->st_mtim.tv_sec = now_seconds();
    } else if (starts_with(suffix, kFileIconId)) {
        st->st_size = 1;
        st->st_mtim.tv_sec = now_seconds();
    }
    return 0;
}

int WorkingCopy::fgetattr_(const char* path, struct stat* st, struct fuse_file_info* fi) {
    if (fi != nullptr) {
        const std::string current = handle_path(fi->fh);
        if (!current.empty()) return getattr_(current.c_str(), st);
    }
    return getattr_(path, st);
}

int WorkingCopy::access_(const char*, int) { return 0; }

int WorkingCopy::readlink_(const char* path, char* buffer, size_t size) {
    if (size == 0) return -EINVAL;
    const std::string mirror = mirror_path(path);
    if (mirror.empty()) return -EINVAL;
    const ssize_t n = ::readlink(mirror.c_str(), buffer, size - 1);
    if (n < 0) return -errno;
    buffer[n] = '\0';
    return 0;
}

// ---------------------------------------------------------------- folders

int WorkingCopy::opendir_(const char*, struct fuse_file_info* fi) {
    auto* cursor = new (std::nothrow) DirCursor();
    if (cursor == nullptr) return -ENOMEM;
    fi->fh = reinterpret_cast<uint64_t>(cursor);
    return 0;
}

WorkingCopy::DirCursor* WorkingCopy::get_dirp(struct fuse_file_info* fi) {
    return reinterpret_cast<DirCursor*>(fi->fh);
}

int WorkingCopy::readdir_(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset,
                          struct fuse_file_info* fi, enum fuse_readdir_flags) {
    DirCursor* cursor = get_dirp(fi);
    if (cursor == nullptr) return -EBADF;
    const std::string key = key_for(path);
    const bool root = key.empty();
    const std::string folder = root ? "/" : key; // folder queries name the root "/"
    if (offset == 0) {
        // An empty folder still lists "." and ".."; one that is not there lists nothing.
        cursor->listed = row_at(key, nullptr) ||
                         files_db->visit_held_children(folder, nullptr, [](std::string_view, const StoredRow&) {
                             return false;
                         });
    }
    if (!cursor->listed) return 0;
    if (offset == 0 || offset != cursor->offset) {
        // From the start, passing over the children before the offset.
        cursor->offset = std::min<int64_t>(offset, 2);
        cursor->after.clear();
        int64_t skip = offset - cursor->offset;
        if (skip > 0) {
            files_db->visit_held_children(folder, nullptr, [&](std::string_view name, const StoredRow&) {
                if (!listed_name(name, root)) return true;
                cursor->after.assign(name);
                ++cursor->offset;
                return --skip > 0;
            });
        }
    }
    static const char* const kDots[] = {".", ".."};
    while (cursor->offset < 2) {
        struct stat st {};
        fill_stat(attributes_of(1, now_seconds(), 0, 1, 0755, false), &st);
        if (filler(buffer, kDots[cursor->offset], &st, cursor->offset + 1, FUSE_FILL_DIR_PLUS) != 0) return 0;
        ++cursor->offset;
    }
    // The children a piece at a time: the drive's lock is held while a piece
    // is gathered, not while the library fills its buffer and looks the
    // entries up. Pieces grow while the buffer takes them whole.
    std::vector<DirEntry> attributes;
    std::string names; // one after another, each ended by a NUL
    for (size_t piece = 64;; piece = std::min<size_t>(piece * 2, 1024)) {
        attributes.clear();
        names.clear();
        files_db->visit_held_children(folder, cursor->after.empty() ? nullptr : &cursor->after,
                                      [&](std::string_view name, const StoredRow& row) {
                                          if (!listed_name(name, root)) return true;
                                          attributes.push_back(attributes_of(row));
                                          names.append(name);
                                          names.push_back('\0');
                                          return attributes.size() < piece;
                                      });
        const char* name = names.data();
        for (const DirEntry& entry : attributes) {
            struct stat st {};
            fill_stat(entry, &st);
            if (filler(buffer, name, &st, cursor->offset + 1, FUSE_FILL_DIR_PLUS) != 0) return 0;
            cursor->after.assign(name);
            ++cursor->offset;
            name += std::strlen(name) + 1;
        }
        if (attributes.size() < piece) return 0;
    }
}

int WorkingCopy::releasedir_(const char*, struct fuse_file_info* fi) {
    delete get_dirp(fi);
    fi->fh = 0;
    return 0;
}

int WorkingCopy::mknod_(const char* path, mode_t mode, dev_t) {
    if (!S_ISREG(mode)) return -EPERM;
    struct fuse_file_info fi {};
    const int rc = create_(path, mode, &fi);
    if (rc != 0) return rc;
    return release_(path, &fi);
}

int WorkingCopy::mkdir_(const char* path, mode_t mode) {
    // Stores would keep such a name changed (bytes replaced), or not at all.
    if (!orbisk::unicode::is_valid_utf8(path)) return -EILSEQ;
    if (basename_from_path(path).size() > NAME_MAX) return -ENAMETOOLONG;
    Connection* conn = connection.load();
    if (conn != nullptr && !conn->valid_rename_name(path)) return -EIO;
    const std::string key = key_for(path);
    const std::string parent = parent_key(key);
    RepoObject parentRow;
    if (!row_at(parent, &parentRow)) return -ENOENT;
    if (parentRow.isdir != 1) return -ENOTDIR;
    errno = 0;
    const int r = files_db->create_fd(key, 1);
    if (r == -1) return errno == EEXIST ? -EEXIST : -EACCES;
    if (r == -2) {
        core::status_sink().tell(options["id"], "KESTRUNE_MAKE_BUCKET");
        return -EAGAIN;
    }
    if (r == -13) return -EACCES;
    if (r == -EIO) return -EIO;
    if (r < -2) return -EPERM;
    files_db->release_data(key);
    if (r != 1) set_creation_mode(key, mode);
    return 0;
}

void WorkingCopy::set_creation_mode(const std::string& key, mode_t mode) {
    std::lock_guard<std::recursive_mutex> files_lock(files_db->files_mutex);
    auto found = files_db->get(key, "FILES");
    // Office lock files ("~$" names) stay read-only as made.
    if (!found.first || found.second.permissions == 0444) return;
    RepoObject row = found.second;
    row.permissions = kModeSetHere | (static_cast<int64_t>(mode) & 07777);
    files_db->put(key, row, true, "FILES");
}

int WorkingCopy::unlink_(const char* path) {
    const std::string key = key_for(path);
    RepoObject parent;
    if (row_at(parent_key(key), &parent)) {
        const int64_t parentMode = parent.permissions & ~FilesDB::kTimeSetHere;
        if ((parentMode & 0200) == 0 && parentMode != 0) return -EPERM;
    }
    auto found = files_db->get_repo_object(key);
    if (!found.first) return -ENOENT;
    RepoObject row = found.second;
    if (row.isdir == 1) return -EISDIR;
    if (!row.operation.empty()) {
        KVLOG("info") << "Was unlinking" << key << " " << row.name << "and there was operation: " << row.operation;
    }
    if (row.permissions == 0700) return -EPERM;
    if (row.virtualDirectory()) return -EACCES;

    const std::string cacheFile = files_db->cachefile_for_path(key);
    {
        files_db->cancel_active_request(row.cache_file);
        ContentGuard content(*files_db, row.cache_file);
        struct stat st {};
        if (!cacheFile.empty() && ::lstat(cacheFile.c_str(), &st) == 0) files_db->unlink_data(cacheFile.c_str());
    }
    if (FilesDB::is_move(row.operation)) {
        // The item still sits on the store under its old path: delete it there.
        KVLOG("info") << "[" << key << "] Operation was " << row.operation << " now erasing";
        files_db->give_up_move_source(row);
        files_db->give_up_move(key, row);
        return 0;
    }
    KVLOG("info") << "Unlinking" << key;
    return files_db->unlink(key, row);
}

int WorkingCopy::rmdir_(const char* path) {
    const std::string key = key_for(path);
    if (last_component(key) == kReloadProbe) return 0;
    auto found = files_db->get_repo_object(key);
    if (!found.first) return -ENOENT;
    RepoObject row = found.second;
    if (row.isdir != 1) return -ENOTDIR;
    if (row.permissions == 0700) return -EPERM;
    if (row.virtualDirectory()) return -EACCES;
    auto listing = files_db->get_dir(key, "FILES");
    if (listing.first && listing.second.size() > 2) return -ENOTEMPTY;
    if (FilesDB::is_move(row.operation)) {
        KVLOG("info") << "Operation was rename, now erasing";
        files_db->give_up_move_source(row);
        files_db->erase(key, "FILES");
        return 0;
    }
    if (row.operation == "write" && isTempID(row.id)) {
        files_db->erase(key, "FILES");
        return 0;
    }
    return files_db->unlink(key, row);
}

// Links would point into the host's file system: refused.
int WorkingCopy::symlink_(const char*, const char*) { return -EPERM; }
int WorkingCopy::link_(const char*, const char*) { return -EPERM; }

// ---------------------------------------------------------------- rename

int WorkingCopy::hide_open_file(const std::string& src, const std::string& dst, RepoObject S) {
    // For the store the item is gone from src: a deletion there (or nothing,
    // when it never got there). The open handles follow it to dst, a row of
    // this drive only that keeps the cache file until the library removes
    // it at the last release.
    files_db->cancel_active_request(S.cache_file);
    RepoObject hidden = S;
    hidden.name = last_component(dst);
    hidden.id = std::string(kTempIdMarker) + random_string(10);
    hidden.operation.clear();
    hidden.dirty = 0;
    hidden.deleted = 0;
    hidden.permissions &= ~FilesDB::kReplacesStored;
    S.cache_file.clear(); // the deletion leaves the bytes to the open handles
    S.cached_size = 0;
    if (FilesDB::is_move(S.operation)) {
        files_db->give_up_move_source(S);
        files_db->give_up_move(src, S);
    } else if (isTempID(S.id)) {
        files_db->erase(src, "FILES");
    } else {
        files_db->put(src, S, true, "FILES");
        files_db->unlink(src, S);
    }
    files_db->put(dst, hidden, true, "FILES");
    move_handles(src, dst);
    KVLOG("info") << "hid open file " << src << " as " << dst;
    return 0;
}

void WorkingCopy::takes_place_of(const std::string& dst, const RepoObject* O, bool targetLive, const Connection& conn,
                                 RepoObject& D) {
    D.permissions &= ~FilesDB::kReplacesStored;
    if (O == nullptr || D.isdir == 1) return;
    // A pending move replaced at its destination: the item it moved is
    // gone, so its old place on the store goes too.
    if (targetLive && FilesDB::is_move(O->operation)) {
        files_db->give_up_move_source(*O);
    }
    const auto stored = FilesDB::stored_id_under(dst, *O);
    if (!stored) return;
    // The store holds an older object at dst that D replaces. A new upload
    // takes its id, a move carries a mark: should D leave dst before it
    // reaches the store, that object is deleted, not left behind.
    if (D.operation == "write" && isTempID(D.id)) {
        D.id = *stored;
        D.etag = FilesDB::is_move(O->operation) ? std::string() : O->etag;
    } else if (FilesDB::is_move(D.operation) && !conn.is_id_based()) {
        D.permissions |= FilesDB::kReplacesStored;
    }
}

int WorkingCopy::bring_whole(const std::string& key) {
    std::shared_ptr<CacheFD> file;
    {
        std::lock_guard<std::mutex> lock(handles_mutex);
        for (auto& [number, handle] : handles)
            if (handle.path == key && handle.file) file = handle.file;
    }
    if (!file) return 0;
    RepoObject row;
    bool found = false;
    const int64_t prefix = cached_prefix(key, *file, &row, &found);
    if (!found || row.isdir != 0 || isTempID(row.id) || prefix >= row.size) return 0;
    return make_local(key, file, row.size);
}

int WorkingCopy::rename_(const char* from, const char* to) {
    const std::string src = key_for(from);
    const std::string dst = key_for(to);
    // A file hidden while open is no longer the store's: what its open
    // descriptors still read or write of it must be here first. Fetched
    // before the drive's lock is taken, as every fetch is.
    if (starts_with(last_component(dst), kHiddenPrefix)) {
        if (const int rc = bring_whole(src); rc != 0) return rc;
    }
    std::lock_guard<std::recursive_mutex> files_lock(files_db->files_mutex);
    Connection* conn = connection.load();
    if (conn == nullptr) return -EIO;
    if (!orbisk::unicode::is_valid_utf8(to)) return -EILSEQ;
    if (basename_from_path(to).size() > NAME_MAX) return -ENAMETOOLONG;
    const std::string newName = last_component(dst);
    if (src == dst) return 0;

    auto sourceFound = files_db->get_repo_object(src);
    if (!sourceFound.first) return -ENOENT;
    RepoObject S = sourceFound.second;
    if (starts_with(newName, kHiddenPrefix) && S.isdir != 1) return hide_open_file(src, dst, S);
    RepoObject D = S;
    auto targetFound = files_db->get_repo_object(dst);
    RepoObject O = targetFound.second;
    const bool targetLive = targetFound.first && O.deleted == 0 && O.operation != "rename_src" &&
                            O.operation != "unlink";
    auto kids = files_db->get_dir(src, "FILES");
    KVLOG("http") << "rename " << src << " to " << dst;

    if (S.virtualDirectory()) return -EACCES;
    if (S.permissions == 0700) return -EPERM;
    if (!conn->can_rename()) return -EIO;
    // A store that cannot rename a folder as a whole (S3: a folder is a key
    // prefix, its marker object optional) renames none that it holds, nor one
    // with contents: what it holds below may not be listed here yet. EXDEV
    // has the caller copy and delete instead, as across file systems.
    if (S.isdir == 1 && !conn->can_rename_dir() && (!isTempID(S.id) || (kids.first && kids.second.size() > 2))) {
        return -EXDEV;
    }
    if (S.isdir == 1 && starts_with(dst, src + "/")) return -EINVAL;
    if (targetLive) {
        // POSIX: a folder replaces only an empty folder, a file only a file.
        if (S.isdir == 1 && O.isdir != 1) return -ENOTDIR;
        if (S.isdir != 1 && O.isdir == 1) return -EISDIR;
        if (O.isdir == 1) {
            auto targetKids = files_db->get_dir(dst, "FILES");
            if (targetKids.first && targetKids.second.size() > 2) return -ENOTEMPTY;
        }
    }
    {
        RepoObject parent;
        if (!row_at(parent_key(dst), &parent)) return -ENOENT;
        if (parent.isdir != 1) return -ENOTDIR;
    }
    files_db->cancel_active_request(S.cache_file);
    if (targetFound.first) files_db->cancel_active_request(O.cache_file);
    if (!conn->valid_rename_name(newName)) return -ENOENT;

    const int64_t now = now_seconds();
    const bool syncRename = options["syncRename"] == "true";
    const std::string sourceOperation = S.operation;
    const bool onStore = !isTempID(S.id);
    const bool pendingMove = FilesDB::is_move(sourceOperation);
    // Content changed locally and not yet uploaded travels as a new upload;
    // the old object becomes a pending deletion.
    const bool pendingContent = onStore && S.isdir != 1 && sourceOperation == "write";
    bool moveNow = false;

    if (pendingMove) {
        // Moved again before the first move reached the store: one move from
        // where the item still is on the store. Nothing is uploaded: the
        // item's bytes may never have been read here.
        const std::string origin = files_db->move_source_path(S);
        files_db->give_up_move(src, S);
        D.id = S.id;
        if (origin.empty()) {
            D.operation = sourceOperation;
        } else if (origin == dst) { // moved back: nothing left to do on the store
            D.operation.clear();
        } else {
            D.operation = FilesDB::move_from(origin);
        }
    } else if (onStore && !pendingContent) {
        if (!(S.id.empty() && conn->is_id_based())) {
            if (!conn->is_id_based()) S.id = src;
            S.operation = "rename_src";
            S.deleted = 1;
            S.dirty = now;
            if (!syncRename) {
                files_db->put(src, S, true, "FILES");
                KVLOG("info") << "Existing operation";
            }
        }
        D.id = S.id;
        // The move carries its source path: a new item may take that path
        // before the move reaches the store.
        D.operation = FilesDB::move_from(src);
        moveNow = syncRename;
    } else if (pendingContent) {
        RepoObject gone = sourceFound.second;
        files_db->unlink(src, gone);
        D.id = std::string(kTempIdMarker) + random_string(10);
        D.operation = "write";
    } else {
        // Never reached the store: only the local row moves.
        files_db->erase(src, "FILES");
        D.operation = "write";
        D.id = S.id;
    }
    D.name = newName;
    D.dirty = D.operation.empty() ? 0 : now;
    D.deleted = 0;
    // The new name is a name of its own, unless the file replaces one shown
    // under its marked name: then it replaces that object.
    const bool ontoTwin = targetLive && S.isdir != 1 && twin_names::is_twin(O.permissions);
    D.permissions = (D.permissions & ~twin_names::kTwinMark) | (ontoTwin ? twin_names::kTwinMark : 0);
    takes_place_of(dst, targetFound.first ? &O : nullptr, targetLive, *conn, D);

    // dst may be the old place of an item moved away whose move has not
    // reached the store: that move keeps its source path.
    if (targetFound.first && O.operation == "rename_src") files_db->pin_moves_from(dst);
    if (!moveNow) {
        files_db->put(dst, D, true, "FILES");
    } else {
        files_db->op_process_rename(D, dst, S, src);
    }
    if (S.isdir == 1) files_db->rename_dir(src, dst, "FILES");
    move_handles(src, dst);
    return 0;
}
