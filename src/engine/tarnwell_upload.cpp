// Uploading: records a new or changed item of the client's folder under a
// temporary identifier, creates the folder or uploads the file through the
// backend, and on success gives the item its final identifier, commits it and
// answers with its record.
#include <sys/stat.h>

#include <cstdlib>

#include "connections/connection.h"
#include "connections/http_upload_handle.h"
#include "cache/files_db.h"
#include "cache/twin_names.h"
#include "core/logging.h"
#include "engine/tarnwell.h"
#include "engine/tarnwell_internal.h"
#include "mount/working_copy.h"
#include "core/utils.h"

using tarnwell_detail::trace;

namespace {

constexpr const char* kRoot = "NSFileProviderRootContainerItemIdentifier";
constexpr const char* kCompletionId = "com.quorvane.completionid";
constexpr const char* kAttrs = "com.quorvane.attrs";

// Backends that keep no identifiers of their own: their items get fresh
// random ones, so no two items share an empty identifier. An S3 object's
// "identifier" is its key, which a renamed item keeps as its own while a new
// object of the old name would get it again.
bool keeps_no_ids(const std::string& type) {
    return type == "sftp" || type == "webdav" || type == "nextcloud" || type == "ftp" || type == "s3";
}

} // namespace

std::string Tarnwell::uploadItemAtPath(const std::string& path, const std::string& parentID, const std::string& name,
                                       const std::string& mtime, const std::string& msgid) {
    if (!database || !connection) return "{}";
    auto parent = database->get_by_id(parentID, false, "FILES");
    if (parent.first == "_" && parentID != kRoot) return "ok";
    // The name becomes one component of a remote path.
    if (!tarnwell_detail::is_plain_name(name)) return "{}";
    const std::string base = parentID == kRoot ? std::string() : parent.first;
    const std::string new_path = (base == "/" ? std::string() : base) + "/" + name;
    auto existing = database->get(new_path, "FILES");

    setxattr_at_path(path.c_str(), kCompletionId, msgid);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return itemForIdentifier(new_path);

    RepoObject row;
    row.parent_id = parentID;
    row.name = name;
    row.size = S_ISREG(st.st_mode) ? st.st_size : 0;
    char* end = nullptr;
    const long long requested = std::strtoll(mtime.c_str(), &end, 10);
    row.mtime = (mtime.empty() || mtime == "0" || *end != '\0') ? static_cast<int64_t>(st.st_mtime)
                                                                 : static_cast<int64_t>(requested);
    row.cache_file = path;
    row.isdir = S_ISDIR(st.st_mode) ? 1 : 0;
    row.symlink = S_ISLNK(st.st_mode) ? 1 : 0;
    row.path = new_path;
    row.id = existing.first && !existing.second.id.empty() ? existing.second.id : random_string(10) + kTempIdMarker;
    // New bytes for a file shown under its marked name go to its object.
    if (existing.first && row.isdir == 0) row.permissions |= existing.second.permissions & twin_names::kTwinMark;
    database->put(new_path, row, true, "LOCAL");
    return process_local_add(row, msgid);
}

namespace {

// Backends whose records name their parent by path: the answer names the
// parent the extension asked for instead.
bool parents_by_path(const std::string& type) {
    return type == "dropbox" || type == "sftp" || type == "webdav" || type == "nextcloud" || type == "s3";
}

// True when a row of another path than `path` carries the identifier `id`.
bool held_elsewhere(FilesDB& database, const std::string& id, const std::string& path) {
    for (const char* table : {"FILES", "REMOTE"}) {
        auto other = database.get_by_id(id, true, table);
        if (other.first != "_" && other.first != path) return true;
    }
    return false;
}

void keep_requested_parent(ConnectionResult& result, const std::string& parent_id) {
    RepoObject made = result.ro();
    made.parent_id = parent_id;
    const ConnectionResultErrorCode code = result.error_code();
    result.set_ro(made);
    result.set_error_code(code);
}

} // namespace

std::string Tarnwell::process_local_add(RepoObject row, const std::string& msgid) {
    const std::string type = connection_type();
    if (row.isdir) {
        ConnectionResult result;
        if (connection->is_id_based()) {
            result = connection->mkdir(row.name, row.parent_id, row.mtime);
        } else {
            result = connection->mkdir(row.name, dirname_from_path(row.path), row.mtime);
            if (parents_by_path(type)) keep_requested_parent(result, row.parent_id);
        }
        // The request's id is passed on directly: the folder's answer must
        // not depend on an attribute the file system may not store.
        return handleResult(result, row, msgid);
    }

    int fd = database->open_fd(row.cache_file, false, true, true);
    std::shared_ptr<CacheFD> handle;
    if (fd > 0) handle = database->cache_fd_from_fh(static_cast<uint64_t>(fd));
    else if (fd == 0) handle = database->cache_fd_from_path(row.cache_file);
    if (!handle) {
        KVLOG("http") << "upload source cannot be opened";
        return "{}";
    }
    handle->set_size(static_cast<size_t>(row.size));
    handle->set_mtime(row.mtime);
    bool cancel = false;
    ConnectionResult result = connection->upload(twin_names::store_path(row.path, row.permissions), row.id,
                                                 row.parent_id, handle, &cancel);
    // An S3 upload's record names its parent by path ("/bucket"), which is
    // no item identifier: like a new folder, the file keeps the parent the
    // extension named.
    if (parents_by_path(type)) keep_requested_parent(result, row.parent_id);
    std::string text = handleResult(result, row, msgid);
    database->release_data(row.cache_file);
    return text;
}

std::string Tarnwell::handleResult(ConnectionResult result, RepoObject row, std::string msgid) {
    RepoObject made = result.ro();
    made.path = row.path;
    if (row.path.empty()) made.name.clear();
    const std::string local = row.cache_file;

    if (result.success()) {
        std::lock_guard<std::recursive_mutex> lock(database->files_mutex);
        if (msgid.empty()) msgid = xattr_at_path(local.c_str(), kCompletionId);
        setxattr_at_path(local.c_str(), kAttrs, made.id);
        if (isTempID(row.id)) {
            // An identifier names one item: one that another path holds
            // already (a backend that hands out keys as identifiers, an item
            // renamed away from this path) is not taken a second time.
            if (keeps_no_ids(connection_type()) || made.id.empty() || held_elsewhere(*database, made.id, made.path))
                made.id = random_string(32);
        } else {
            made.id = row.id;
        }
        if (made.name.empty() && !made.path.empty()) made.name = basename_from_path(made.path);
        if (row.parent_id == "NSFileProviderRootContainerItemIdentifier") made.parent_id = "0";
        else if (made.parent_id.empty()) made.parent_id = row.parent_id;
        if (made.mtime == 0) made.mtime = row.mtime;
        // A store that keeps no client times answers with the time of the
        // upload; the file keeps the time it was written (or set) here, as a
        // local disk would, until another writer changes the object.
        if (!row.isdir && row.mtime > 0 && made.mtime != row.mtime) FilesDB::set_time_here(made, row.mtime);
        // A mode set here (a chmod while the file was open) stays with the
        // new bytes.
        if (auto committed = database->get(made.path, "FILES");
            committed.first && (committed.second.permissions & WorkingCopy::kModeSetHere) != 0) {
            made.permissions =
                (made.permissions & FilesDB::kTimeSetHere) | (committed.second.permissions & ~FilesDB::kTimeSetHere);
        }
        // The record of the store names the object; the row keeps the name shown.
        made.permissions = (made.permissions & ~twin_names::kTwinMark) | (row.permissions & twin_names::kTwinMark);
        if (twin_names::is_twin(made.permissions)) made.name = basename_from_path(made.path);
        if (made.size == 0 && !row.isdir) made.size = row.size;
        made.isdir = row.isdir;
        database->update_temp_id(row.id, made.id, row, "LOCAL");
        database->put(made.path, made, true, "REMOTE");
        database->put(made.path, made, true, "FILES");
        if (!msgid.empty()) {
            const std::string text = itemForIdentifier(made.id);
            trace()("result: %{public}s", text);
            setxattr_at_path(local.c_str(), kCompletionId, "");
            return text;
        }
        return "{}";
    }
    if (result.error_code() == kResultConflict) {
        std::lock_guard<std::recursive_mutex> lock(database->local_mutex);
        row.etag = "CONFLICT";
        database->put(row.path, row, true, "LOCAL");
    }
    return "{}";
}
