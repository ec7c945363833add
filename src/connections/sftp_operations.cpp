// SSHConnection's file operations over its SFTP channel: listing, reading
// through kept read handles, folders, uploads (with the replaced file kept
// aside until the new one is complete), rename, unlink, search and usage,
// and the per-chunk upload progress reports. The lock order is in
// ssh_connection.h.
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "connections/cache_fd.h"
#include "connections/client_port.h"
#include "connections/http_upload_handle.h"
#include "connections/ssh_connection.h"
#include "core/logging.h"
#include "core/utils.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"

namespace {

constexpr const char* kCompletionIdAttribute = "com.quorvane.completionid";
constexpr std::chrono::milliseconds kProgressSendTimeout{1000};
constexpr size_t kNameBuffer = 4096;
// Upload chunks handed to libssh2 in one call (each still one SFTP write).
constexpr size_t kChunksPerCall = 16;
constexpr unsigned long kTypeMask = LIBSSH2_SFTP_S_IFMT;

int32_t now_seconds() {
    return static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(orbisk::clock().wall_now().time_since_epoch()).count());
}

bool is_below(const std::string& key, const std::string& path) {
    if (key == path) return true;
    const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
    return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

// The progress reports of one upload: one per written chunk, sent in order by
// one block at a time, each with the position at the moment it goes out.
struct ProgressReports {
    std::mutex mutex;
    std::condition_variable idle;
    int due = 0;
    bool running = false;
};

void send_reports(std::shared_ptr<ProgressReports> reports, std::shared_ptr<CacheFD> file, ClientPortRef port) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(reports->mutex);
            if (reports->due == 0) {
                reports->running = false;
                reports->idle.notify_all();
                return;
            }
            --reports->due;
        }
        const std::string text = upload_progress_text(file->upload_position(), file->size());
        const std::string id_text = xattr_at_path(file->cache_file().c_str(), kCompletionIdAttribute);
        const int32_t message_id = static_cast<int32_t>(std::strtol(id_text.c_str(), nullptr, 10));
        if (port->send(message_id, text, kProgressSendTimeout) == 0) {
            KVLOG("http") << "CFMessagePortSendRequest: success";
        } else {
            KVLOG("http") << "Failed to send progress";
            // A client that does not read gets only the newest report.
            std::lock_guard<std::mutex> lock(reports->mutex);
            reports->due = std::min(reports->due, 1);
        }
    }
}

void report_chunk(const std::shared_ptr<ProgressReports>& reports, const std::shared_ptr<CacheFD>& file,
                  const ClientPortRef& port) {
    if (!port) return;
    {
        std::lock_guard<std::mutex> lock(reports->mutex);
        ++reports->due;
        if (reports->running) return;
        reports->running = true;
    }
    // Marks the sender idle when the queue drops the block unrun (shutdown).
    auto ran = std::make_shared<bool>(false);
    std::shared_ptr<void> dropped(nullptr, [reports, ran](void*) {
        if (*ran) return;
        std::lock_guard<std::mutex> lock(reports->mutex);
        reports->running = false;
        reports->idle.notify_all();
    });
    orbisk::dispatch::global_queue(orbisk::dispatch::Priority::default_)
        .async([reports, file, port, ran, dropped] {
            *ran = true;
            send_reports(reports, file, port);
        });
}

void wait_for_reports(const std::shared_ptr<ProgressReports>& reports) {
    std::unique_lock<std::mutex> lock(reports->mutex);
    reports->idle.wait(lock, [&] { return !reports->running; });
}

} // namespace

long SSHConnection::sftp_status() const {
    if (!session_ || !sftp_) return -1;
    if (libssh2_session_last_errno(session_) != LIBSSH2_ERROR_SFTP_PROTOCOL) return -1;
    return static_cast<long>(libssh2_sftp_last_error(sftp_));
}

// ---- listing ----

ConnectionResult SSHConnection::listdir(std::string path, std::string, std::vector<RepoObject>& out) {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    ensure_authorization();
    std::fprintf(stderr, "libssh2_sftp_open(%s)!\n", path.c_str());
    if (!sftp_) return ConnectionResultError(kResultGenericError);
    const std::string full = full_path(path);
    LIBSSH2_SFTP_HANDLE* dir = libssh2_sftp_open_ex(sftp_, full.c_str(), static_cast<unsigned>(full.size()), 0, 0,
                                                    LIBSSH2_SFTP_OPENDIR);
    if (!dir) {
        const long status = sftp_status();
        std::fprintf(stderr, "Unable to open file with SFTP: %ld\n", status);
        // Only an answer of the server says the folder is missing; anything
        // else (a dropped connection) is the session's failure.
        if (status < 0) mark_disconnected();
        if (status == LIBSSH2_FX_NO_SUCH_FILE && (path == "/" || path.empty()) && base_directory_ != ".") {
            KVLOG("http") << "the drive's folder " << base_directory_ << " is missing; the login folder is the root now";
            base_directory_ = ".";
        }
        return ConnectionResultError(kResultDisconnected);
    }
    KVLOG("http") << "sftp_open" << path;

    std::vector<char> name(kNameBuffer);
    std::vector<char> longentry(kNameBuffer);
    std::vector<RepoObject> found;
    int rc = 0;
    for (;;) {
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        rc = libssh2_sftp_readdir_ex(dir, name.data(), name.size(), longentry.data(), longentry.size(), &attrs);
        if (rc <= 0) break;
        const std::string_view entry(name.data(), static_cast<size_t>(rc));
        if (!is_safe_remote_name(entry)) continue;
        RepoObject r;
        r.name = std::string(entry);
        // SFTP version 3 times are unsigned 32-bit: up to the year 2106.
        r.mtime = static_cast<int64_t>(attrs.mtime);
        r.atime = static_cast<int64_t>(attrs.atime);
        if ((attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (attrs.permissions & kTypeMask) == LIBSSH2_SFTP_S_IFLNK) {
            const std::string link = ReplaceString(full + "/" + r.name, "//", "/");
            std::vector<char> target(4096);
            const int n = libssh2_sftp_symlink_ex(sftp_, link.c_str(), static_cast<unsigned>(link.size()),
                                                  target.data(), static_cast<unsigned>(target.size()),
                                                  LIBSSH2_SFTP_READLINK);
            if (n > 0) {
                std::string to(target.data(), static_cast<size_t>(n));
                if (to[0] != '/') to = ReplaceString(full + "/" + to, "//", "/");
                LIBSSH2_SFTP_ATTRIBUTES target_attrs{};
                if (libssh2_sftp_stat_ex(sftp_, to.c_str(), static_cast<unsigned>(to.size()), LIBSSH2_SFTP_LSTAT,
                                         &target_attrs) == 0 &&
                    (target_attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) &&
                    (target_attrs.permissions & kTypeMask) == LIBSSH2_SFTP_S_IFDIR) {
                    r.isdir = 1;
                }
            }
        }
        if (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) r.size = static_cast<int64_t>(attrs.filesize);
        if ((attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (attrs.permissions & kTypeMask) == LIBSSH2_SFTP_S_IFDIR) {
            r.isdir = 1;
            r.permissions = 0755;
            r.size = 0;
        }
        found.push_back(std::move(r));
    }
    const long status = rc < 0 ? sftp_status() : 0;
    libssh2_sftp_close_handle(dir);
    if (rc < 0) {
        // A listing cut short is no listing: reconciling it would remove the
        // entries that were not read.
        std::fprintf(stderr, "Unable to read the folder %s: %d\n", path.c_str(), rc);
        if (status < 0) mark_disconnected();
        return ConnectionResultError(kResultDisconnected);
    }
    settle_leftovers(full, found);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return ConnectionResultSuccess();
}

namespace {

constexpr size_t kAsideRandom = 10;
const std::string kAsideSuffix = ".orig";
// The longest name a server's file system takes, in bytes.
constexpr size_t kNameMax = 255;
// The longest part of a name that its kept-aside name keeps: a longer name
// is cut there (at a character's start) so that "<name>.<random>.orig" fits.
constexpr size_t kAsideBaseMax = kNameMax - 1 - kAsideRandom - 5;

// The name a kept-aside old file stands for ("a.txt" for
// "a.txt.0F3A9C21B7.orig"), or "" when the name is no such file. For a name
// that was too long to keep whole, the part of it that was kept.
std::string kept_aside_base(const std::string& name) {
    const std::string& suffix = kAsideSuffix;
    if (name.size() < kAsideRandom + suffix.size() + 2 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return "";
    const size_t dot = name.size() - suffix.size() - kAsideRandom - 1;
    if (name[dot] != '.') return "";
    for (size_t i = dot + 1; i < dot + 1 + kAsideRandom; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return "";
    }
    return name.substr(0, dot);
}

// Where the old file at `full` is kept while its name is written anew:
// "<name>.<random>.orig" beside it, the name cut short when the whole would
// pass the file system's limit (a 250-byte name cannot take 16 bytes more).
std::string aside_path(const std::string& full) {
    const size_t slash = full.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string name = full.substr(start);
    if (name.size() > kAsideBaseMax) {
        size_t cut = kAsideBaseMax;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return full.substr(0, start) + name + "." + random_string(kAsideRandom) + kAsideSuffix;
}

} // namespace

void SSHConnection::settle_leftovers(const std::string& full, std::vector<RepoObject>& found) {
    std::set<std::string> names;
    for (const RepoObject& r : found) names.insert(r.name);
    std::vector<RepoObject> kept;
    kept.reserve(found.size());
    for (RepoObject& r : found) {
        const std::string base = r.isdir ? std::string() : kept_aside_base(r.name);
        if (base.empty()) {
            kept.push_back(std::move(r));
            continue;
        }
        const std::string aside = ReplaceString(full + "/" + r.name, "//", "/");
        std::string owner = base;
        // A base as long as a cut one stands for the listed name it begins.
        if (names.count(base) == 0 && base.size() + 3 >= kAsideBaseMax) {
            for (const std::string& name : names) {
                if (name.size() > kAsideBaseMax && name.compare(0, base.size(), base) == 0 &&
                    kept_aside_base(name).empty()) {
                    owner = name;
                    break;
                }
            }
        }
        const std::string original = ReplaceString(full + "/" + owner, "//", "/");
        if (names.count(owner) == 0 && remote_rename(aside, original)) {
            KVLOG("http") << "put back " << original << " from an interrupted upload";
            names.insert(owner);
            r.name = owner;
            kept.push_back(std::move(r));
            continue;
        }
        auto& noted = leftovers_[original];
        if (std::find(noted.begin(), noted.end(), aside) == noted.end()) noted.push_back(aside);
    }
    found = std::move(kept);
}

void SSHConnection::drop_leftovers(const std::string& full) {
    auto it = leftovers_.find(full);
    if (it == leftovers_.end()) return;
    for (const std::string& aside : it->second) {
        libssh2_sftp_unlink_ex(sftp_, aside.c_str(), static_cast<unsigned>(aside.size()));
    }
    leftovers_.erase(it);
}

// ---- reading ----

SFTPHandle* SSHConnection::open(std::string path, std::string, long long) {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    {
        std::lock_guard<std::mutex> table(handles_mutex_);
        auto it = read_handles_.find(path);
        if (it != read_handles_.end() && it->second->generation == generation_) return it->second.get();
    }
    if (!sftp_) return nullptr;
    const std::string full = full_path(path);
    LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open_ex(sftp_, full.c_str(), static_cast<unsigned>(full.size()),
                                                  LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    if (!h) return nullptr;
    auto handle = std::make_unique<SFTPHandle>();
    handle->handle = h;
    handle->path = path;
    handle->generation = generation_;
    SFTPHandle* kept = handle.get();
    std::unique_ptr<SFTPHandle> replaced;
    {
        std::lock_guard<std::mutex> table(handles_mutex_);
        auto& slot = read_handles_[path];
        replaced = std::move(slot);
        slot = std::move(handle);
    }
    if (replaced) close_handle(std::move(replaced));
    return kept;
}

void SSHConnection::close_handle(std::unique_ptr<SFTPHandle> handle) {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    // A handle of a replaced session died with it.
    if (handle && handle->handle && handle->generation == generation_ && session_) {
        libssh2_sftp_close_handle(handle->handle);
    }
}

void SSHConnection::close_handles_under(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    std::vector<std::unique_ptr<SFTPHandle>> taken;
    {
        std::lock_guard<std::mutex> table(handles_mutex_);
        for (auto it = read_handles_.begin(); it != read_handles_.end();) {
            if (is_below(it->first, path)) {
                taken.push_back(std::move(it->second));
                it = read_handles_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& handle : taken) close_handle(std::move(handle));
}

ConnectionResult SSHConnection::download(std::string path, std::string id, char* buffer, off_t offset, off_t length,
                                         off_t size, int* received) {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    if (received) *received = 0;
    ensure_authorization();
    SFTPHandle* handle = open(path, id, offset);
    if (!handle) {
        std::fprintf(stderr, "Unable to open file with SFTP: %ld\n", sftp_status());
        return ConnectionResultError(kResultGenericError);
    }
    // Reading on from where the last piece ended keeps libssh2's read-ahead.
    if (handle->position != offset) {
        libssh2_sftp_seek64(handle->handle, static_cast<libssh2_uint64_t>(offset));
        handle->position = offset;
    }
    off_t got = 0;
    ssize_t rc = 0;
    while (got < length) {
        rc = libssh2_sftp_read(handle->handle, buffer + got, static_cast<size_t>(length - got));
        if (rc <= 0) break;
        got += rc;
        handle->position += rc;
        if (received) *received = static_cast<int>(got);
    }
    if (got < length) {
        const long status = rc < 0 ? sftp_status() : 0;
        close_handles_under(path);
        if (rc < 0 && status < 0) mark_disconnected();
        return ConnectionResultError(kResultGenericError);
    }
    // The file's last piece: its handle is not needed any more.
    if (size > 0 && offset + got >= size) close_handles_under(path);
    return ConnectionResultSuccess();
}

void SSHConnection::close(std::string path) {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    std::unique_ptr<SFTPHandle> handle;
    {
        std::lock_guard<std::mutex> table(handles_mutex_);
        auto it = read_handles_.find(path);
        if (it == read_handles_.end()) return;
        handle = std::move(it->second);
        read_handles_.erase(it);
    }
    close_handle(std::move(handle));
}

// ---- folders ----

bool SSHConnection::remote_is_directory(const std::string& full) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    return sftp_ &&
           libssh2_sftp_stat_ex(sftp_, full.c_str(), static_cast<unsigned>(full.size()), LIBSSH2_SFTP_STAT, &attrs) ==
               0 &&
           (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (attrs.permissions & kTypeMask) == LIBSSH2_SFTP_S_IFDIR;
}

ConnectionResult SSHConnection::mkdir(std::string name, std::string parent, int) {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    ensure_authorization();
    if (!sftp_) return ConnectionResultError(kResultGenericError);
    const std::string relative = (!parent.empty() && parent.back() == '/' ? parent : parent + "/") + name;
    const std::string full = full_path(relative);
    if (libssh2_sftp_mkdir_ex(sftp_, full.c_str(), static_cast<unsigned>(full.size()), 0775) == 0) {
        RepoObject r;
        r.name = basename_from_path(relative);
        r.id = relative;
        r.path = relative;
        r.parent_id = dirname_from_path(relative);
        r.mtime = now_seconds();
        r.last_poll = r.mtime;
        r.size = 4096;
        r.permissions = 0755;
        r.isdir = 1;
        return ConnectionResult(r);
    }
    // Servers answer "failure" (4) for a folder that exists, but also for a
    // full disk: only a folder that is there counts as made.
    const long status = sftp_status();
    if ((status == LIBSSH2_FX_FAILURE || status == LIBSSH2_FX_FILE_ALREADY_EXISTS) && remote_is_directory(full)) {
        return ConnectionResultSuccess();
    }
    if (status < 0) mark_disconnected();
    return ConnectionResultError(kResultGenericError);
}

// ---- upload ----

bool SSHConnection::write_all(LIBSSH2_SFTP_HANDLE* handle, uint64_t generation, const char* data, size_t size) {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    // The session may have been replaced between two chunks.
    if (generation != generation_ || !sftp_) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t rc = libssh2_sftp_write(handle, data + done, size - done);
        if (rc <= 0) {
            if (sftp_status() < 0) mark_disconnected();
            return false;
        }
        done += static_cast<size_t>(rc); // libssh2 may take part of the bytes; the rest goes next
    }
    return true;
}

bool SSHConnection::remote_rename(const std::string& from_full, const std::string& to_full) {
    return sftp_ && libssh2_sftp_rename_ex(sftp_, from_full.c_str(), static_cast<unsigned>(from_full.size()),
                                           to_full.c_str(), static_cast<unsigned>(to_full.size()),
                                           LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC |
                                               LIBSSH2_SFTP_RENAME_NATIVE) == 0;
}

bool SSHConnection::rename_over_file(const std::string& from_full, const std::string& to_full, bool isdir) {
    // Servers of protocol version 3 (OpenSSH among them) refuse a rename
    // onto an existing name: a file there is moved aside, the rename made,
    // and the old file removed, or put back when the rename still fails.
    if (isdir || !sftp_) return false;
    LIBSSH2_SFTP_ATTRIBUTES there{};
    if (libssh2_sftp_stat_ex(sftp_, to_full.c_str(), static_cast<unsigned>(to_full.size()), LIBSSH2_SFTP_LSTAT,
                             &there) != 0 ||
        ((there.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (there.permissions & kTypeMask) == LIBSSH2_SFTP_S_IFDIR)) {
        return false;
    }
    const std::string aside = aside_path(to_full);
    if (!remote_rename(to_full, aside)) return false;
    if (!remote_rename(from_full, to_full)) {
        remote_rename(aside, to_full);
        return false;
    }
    libssh2_sftp_unlink_ex(sftp_, aside.c_str(), static_cast<unsigned>(aside.size()));
    return true;
}

ConnectionResult SSHConnection::upload(std::string path, std::string, std::string, const std::shared_ptr<CacheFD> file,
                                       bool*) {
    if (!file) return ConnectionResultError(kResultGenericError);
    return upload_(path, file);
}

ConnectionResult SSHConnection::upload_(const std::string& path, const std::shared_ptr<CacheFD>& file) {
    std::unique_lock<std::recursive_mutex> lock(connection_mutex_);
    ensure_authorization();
    if (!sftp_) return ConnectionResultError(kResultGenericError);
    const std::string full = full_path(path);
    // Reads of the old content must not continue into the new one.
    close_handles_under(path);

    auto open_new = [&](long mode) {
        return libssh2_sftp_open_ex(sftp_, full.c_str(), static_cast<unsigned>(full.size()),
                                    LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, mode,
                                    LIBSSH2_SFTP_OPENFILE);
    };
    LIBSSH2_SFTP_HANDLE* handle = open_new(0664);
    std::string backup; // the replaced file, kept until the new one is complete
    if (!handle) {
        LIBSSH2_SFTP_ATTRIBUTES old{};
        if (libssh2_sftp_stat_ex(sftp_, full.c_str(), static_cast<unsigned>(full.size()), LIBSSH2_SFTP_STAT, &old) !=
                0 ||
            ((old.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (old.permissions & kTypeMask) == LIBSSH2_SFTP_S_IFDIR)) {
            KVLOG("http") << "upload: " << path << " cannot be created";
            if (sftp_status() < 0) mark_disconnected();
            return ConnectionResultError(kResultGenericError);
        }
        backup = aside_path(full);
        if (!remote_rename(full, backup)) {
            KVLOG("http") << "upload: " << path << " cannot be moved aside";
            return ConnectionResultError(kResultGenericError);
        }
        const long mode = (old.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) ? static_cast<long>(old.permissions & 07777) : 0755;
        handle = open_new(mode);
        if (!handle) {
            remote_rename(backup, full);
            return ConnectionResultError(kResultGenericError);
        }
        LIBSSH2_SFTP_ATTRIBUTES now{};
        if ((old.flags & LIBSSH2_SFTP_ATTR_UIDGID) && libssh2_sftp_fstat_ex(handle, &now, 0) == 0 &&
            (now.flags & LIBSSH2_SFTP_ATTR_UIDGID) && now.uid != old.uid) {
            LIBSSH2_SFTP_ATTRIBUTES owner{};
            owner.flags = LIBSSH2_SFTP_ATTR_UIDGID;
            owner.uid = old.uid;
            owner.gid = old.gid;
            // A login that may not give files away keeps the new file as its
            // own; the old bytes stay intact under the backup name until the
            // new ones are all written.
            if (libssh2_sftp_fstat_ex(handle, &owner, 1) != 0) {
                KVLOG("http") << "upload: the owner of " << path << " cannot be restored";
            }
        }
    }
    const uint64_t generation = generation_;
    lock.unlock();

    // Every failure removes what was written and puts the old file back.
    auto fail = [&]() -> ConnectionResult {
        std::lock_guard<std::recursive_mutex> again(connection_mutex_);
        if (generation == generation_ && sftp_) {
            // A session that has failed gets little time to close the handle.
            if (!connected) libssh2_session_set_timeout(session_, 2000);
            libssh2_sftp_close_handle(handle);
        }
        ensure_authorization();
        if (sftp_) {
            libssh2_sftp_unlink_ex(sftp_, full.c_str(), static_cast<unsigned>(full.size()));
            if (!backup.empty() && !remote_rename(backup, full)) {
                KVLOG("http") << "upload: the old " << path << " stays at " << backup;
            }
        }
        return ConnectionResultError(kResultGenericError);
    };

    auto reports = std::make_shared<ProgressReports>();
    const ClientPortRef port = get_clientPort();
    const size_t size = file->size();
    file->set_upload_position(0);
    uint64_t position = file->upload_position();
    uint64_t written = 0;
    std::vector<char> chunk(kChunkSize);
    // Several chunks go to libssh2 in one call: it sends them as one SFTP
    // write each, back to back, and waits for their answers together, where
    // one call per chunk would wait a round trip for every 30,000 bytes.
    std::vector<char> group(kChunkSize * kChunksPerCall);
    bool ok = true;
    bool local_end = false;
    while (ok && !local_end && written < size) {
        size_t filled = 0;
        int chunks = 0;
        while (chunks < static_cast<int>(kChunksPerCall) && written + filled < size) {
            char* at = group.data() + filled;
            std::fill(at, at + kChunkSize, 0);
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkSize, size - written - filled));
            const ssize_t got = file->read_data(at, want, static_cast<long long>(position));
            if (got <= 0) {
                local_end = true;
                break;
            }
            position += static_cast<uint64_t>(got);
            file->set_upload_position(position);
            file->set_uploading(1);
            filled += static_cast<size_t>(got);
            ++chunks;
        }
        if (filled == 0) break;
        if (!write_all(handle, generation, group.data(), filled)) {
            ok = false;
            break;
        }
        written += filled;
        for (int i = 0; i < chunks; ++i) report_chunk(reports, file, port);
    }
    // A file still being written: its new bytes arrive through the stream buffer.
    while (ok && file->is_stream_buffer_open()) {
        const int avail = file->stream_buffer_bytes_avail();
        if (avail > 0) {
            const size_t n = file->streambuffer_getn(reinterpret_cast<unsigned char*>(chunk.data()),
                                                     std::min<size_t>(kChunkSize, static_cast<size_t>(avail)));
            if (n == 0) continue;
            position += n;
            file->set_upload_position(position);
            if (!write_all(handle, generation, chunk.data(), n)) {
                ok = false;
                break;
            }
            written += n;
            report_chunk(reports, file, port);
        } else if (file->donewriting()) {
            KVLOG("info") << "Breaking because donewriting";
            break;
        } else {
            orbisk::clock().sleep_for(std::chrono::milliseconds(1000));
        }
    }
    wait_for_reports(reports);
    // A short local read leaves the remote file incomplete.
    if (ok && written < file->size()) {
        KVLOG("http") << "upload: " << path << " read " << written << " of " << file->size() << " bytes";
        ok = false;
    }
    if (!ok) return fail();

    lock.lock();
    if (generation != generation_ || !sftp_) {
        lock.unlock();
        return fail();
    }
    // SFTP version 3 carries times as unsigned 32-bit seconds (1970 to
    // 2106): a time outside is sent as the nearest one the server can keep.
    // The drive's own row keeps the full 64-bit time.
    const auto wire_time =
        static_cast<unsigned long>(std::clamp<int64_t>(file->mtime(), 0, std::numeric_limits<uint32_t>::max()));
    LIBSSH2_SFTP_ATTRIBUTES times{};
    times.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
    times.atime = wire_time;
    times.mtime = wire_time;
    libssh2_sftp_fstat_ex(handle, &times, 1);
    if (libssh2_sftp_close_handle(handle) != 0) {
        // The server did not confirm the file: it may be incomplete.
        lock.unlock();
        std::lock_guard<std::recursive_mutex> again(connection_mutex_);
        if (sftp_) {
            libssh2_sftp_unlink_ex(sftp_, full.c_str(), static_cast<unsigned>(full.size()));
            if (!backup.empty()) remote_rename(backup, full);
        }
        return ConnectionResultError(kResultGenericError);
    }
    if (!backup.empty()) libssh2_sftp_unlink_ex(sftp_, backup.c_str(), static_cast<unsigned>(backup.size()));
    // The name holds whole new bytes: old files an interrupted upload left go.
    drop_leftovers(full);
    lock.unlock();

    RepoObject r;
    r.name = basename_from_path(path);
    r.id = path;
    r.path = path;
    r.mtime = static_cast<int64_t>(file->mtime());
    r.size = static_cast<int64_t>(file->size());
    r.isdir = 0;
    return ConnectionResult(r);
}

// ---- rename, unlink, search, usage ----

ConnectionResult SSHConnection::rename(std::string from_path, std::string, std::string, std::string to_path,
                                       std::string, bool isdir) {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    ensure_authorization();
    close_handles_under(from_path);
    close_handles_under(to_path);
    if (!sftp_) return ConnectionResultError(kResultGenericError);
    // The two paths are joined as they stand.
    const std::string from_full = base_directory_ + from_path;
    const std::string to_full = base_directory_ + to_path;
    if (!remote_rename(from_full, to_full) && !rename_over_file(from_full, to_full, isdir)) {
        if (sftp_status() < 0) mark_disconnected();
        return ConnectionResultError(kResultGenericError);
    }
    RepoObject r;
    r.name = basename_from_path(to_path);
    r.id = to_path;
    r.path = to_path;
    r.isdir = isdir ? 1 : 0;
    return ConnectionResult(r);
}

ConnectionResult SSHConnection::unlink(std::string path, std::string, bool isdir) {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    ensure_authorization();
    close_handles_under(path);
    if (!sftp_) return ConnectionResultError(kResultGenericError);
    const std::string full = full_path(path);
    const int rc = isdir ? libssh2_sftp_rmdir_ex(sftp_, full.c_str(), static_cast<unsigned>(full.size()))
                         : libssh2_sftp_unlink_ex(sftp_, full.c_str(), static_cast<unsigned>(full.size()));
    if (rc != 0) {
        const long status = sftp_status();
        if (status < 0) mark_disconnected();
        // The server says the name holds nothing: what was to go is gone (a
        // removal replayed after a restart, or made elsewhere meanwhile).
        if (status == LIBSSH2_FX_NO_SUCH_FILE) return ConnectionResultError(kResultNotFound);
        return ConnectionResultError(kResultGenericError);
    }
    return ConnectionResultSuccess();
}

ConnectionResult SSHConnection::searchBucket(std::string, std::string, std::string& marker,
                                             std::vector<RepoObject>& results) {
    marker = "done";
    RepoObject r;
    r.name = "Search not supported using SFTP";
    r.mtime = now_seconds();
    r.size = 0;
    r.isdir = 0;
    results.push_back(r);
    return ConnectionResultSuccess();
}

std::pair<uint64_t, uint64_t> SSHConnection::usage() {
    std::lock_guard<std::recursive_mutex> lock(connection_mutex_);
    ensure_authorization();
    return {kUsageUnknown, kUsageUnknown};
}
