// Renaming, moving and deleting items: the new path comes from the committed
// rows, the backend renames or deletes, and on success the three tables
// follow, folders with everything below them. A folder is renamed only on a
// backend that renames folders as a whole; elsewhere (S3 copies one object
// at a time) the rename is refused and the item answered as it was, so the
// caller copies and deletes instead.
#include <exception>
#include <mutex>
#include <string>

#include "connections/connection.h"
#include "connections/msgport_client_port.h"
#include "cache/files_db.h"
#include "cache/twin_names.h"
#include "core/logging.h"
#include "engine/tarnwell.h"
#include "engine/tarnwell_internal.h"
#include "mount/working_copy.h"
#include "core/utils.h"

namespace {

// On S3 a folder without a marker object is only the common prefix of the
// keys below it, so deleting its last item would take the folder along (and
// a following rmdir would find nothing). Such a folder gets its marker first
// and stays until it is removed itself.
void keep_folder_of(Connection& connection, FilesDB& database, const std::string& path) {
    const std::string parent = dirname_from_path(path);
    if (parent.empty() || parent == "/" || parent.find('/', 1) == std::string::npos) return;  // root or bucket
    for (const auto& child : database.get_dir(parent, "FILES").second) {
        if (child.name == "." || child.name == "..") continue;
        if (parent + "/" + child.name != path) return;  // another item keeps the folder
    }
    connection.mkdir(basename_from_path(parent), dirname_from_path(parent), 0);
}

} // namespace

namespace {

// A modification time the extension set (touch -d, rsync -a through the
// host): kept in the item's rows over the store's own, as long as listings
// show the same object (FilesDB::keep_time_set_here).
// A mode (chmod through the host) is kept the same way as through
// `kvfs --mount`: in the rows only, marked WorkingCopy::kModeSetHere.
void keep_time_and_mode(FilesDB& database, const std::string& path, int64_t mtime, int64_t mode) {
    std::lock_guard<std::recursive_mutex> lock(database.files_mutex);
    for (const char* table : {"REMOTE", "FILES", "LOCAL"}) {
        auto [found, row] = database.get(path, table);
        if (!found) continue;
        const RepoObject before = row;
        // Marked even when the row shows that time now: a folder's store
        // time moves with its entries, and the time asked for must stay.
        if (mtime > 0) FilesDB::set_time_here(row, mtime);
        if (mode >= 0) {
            row.permissions = (row.permissions & FilesDB::kTimeSetHere) | WorkingCopy::kModeSetHere | (mode & 07777);
        }
        if (row.mtime != before.mtime || row.permissions != before.permissions) database.put(path, row, true, table);
    }
}

int64_t seconds_of(const std::string& text) {
    try {
        return text.empty() ? 0 : std::stoll(text);
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

std::string Tarnwell::updateItem(const std::string& identifier, std::string parentID, const std::string& name,
                                 const std::string& mtime, const std::string&, int64_t mode) {
    if (!database || !connection) return "{}";
    // The time shown is the one asked for unless the move below fails; a
    // rename carries the item's own time, which changes nothing.
    const int64_t wanted = seconds_of(mtime);
    auto found = database->get_by_id(identifier, false, "FILES");
    if (parentID == "NSFileProviderRootContainerItemIdentifier") parentID = "0";
    if (found.first != "_") {
        // The name becomes one component of a remote path.
        if (!tarnwell_detail::is_plain_name(name)) return itemForIdentifier(identifier);
        RepoObject row = found.second;
        const std::string old_path = row.path;
        const std::string old_parent = row.parent_id;
        row.name = name;
        std::string base;
        if (parentID == row.parent_id) {
            base = dirname_from_path(old_path);
        } else if (parentID == "0") {
            row.parent_id = "0";
        } else {
            auto parent = database->get_by_id(parentID, false, "FILES");
            // A move into a parent no committed row has would land in the
            // drive's root; it is refused instead.
            if (parent.first == "_") return itemForIdentifier(identifier);
            base = parent.first;
            row.parent_id = parentID;
        }
        if (base == "/") base.clear();
        const std::string new_path = base + "/" + name;
        row.path = new_path;
        if (new_path != old_path) {
            if (row.isdir && !connection->can_rename_dir()) return itemForIdentifier(identifier);
            // The name given is a name of its own, unless it replaces a file
            // shown under its marked name: then the move replaces that object.
            const auto replaced = database->get(new_path, "FILES");
            const bool onto_twin = !row.isdir && replaced.first && replaced.second.isdir == 0 &&
                                   twin_names::is_twin(replaced.second.permissions);
            row.permissions = (row.permissions & ~twin_names::kTwinMark) | (onto_twin ? twin_names::kTwinMark : 0);
            row.src_path = old_path;
            row.src_parent_id = old_parent;
            if (!process_local_rename(row).success()) return itemForIdentifier(identifier);
        }
        if (wanted > 0 || mode >= 0) keep_time_and_mode(*database, new_path, wanted, mode);
    }
    return itemForIdentifier(identifier);
}

ConnectionResult Tarnwell::process_local_rename(RepoObject row) {
    // Renaming only a folder's own object would leave everything below it.
    if (row.isdir && !connection->can_rename_dir()) return ConnectionResult(kResultGenericError);
    // A file shown under its marked name is its object, at either end of
    // the move: the destination's row says (updateItem).
    const auto source = database->get(row.src_path, "FILES");
    const std::string from =
        source.first ? twin_names::store_path(row.src_path, source.second.permissions) : row.src_path;
    ConnectionResult result = connection->rename(from, row.id, row.src_parent_id,
                                                 twin_names::store_path(row.path, row.permissions), row.parent_id,
                                                 row.isdir != 0);
    if (!result.success()) return ConnectionResult(kResultGenericError);
    RepoObject renamed = result.ro();
    renamed.path = row.path;
    renamed.name = basename_from_path(row.path);
    renamed.size = row.size;
    renamed.mtime = row.mtime;
    renamed.permissions = row.permissions;  // with a mode or time kept here
    // A store that names no tag for the moved object keeps the row's, which
    // may be the store time a kept time is checked against.
    if (renamed.etag.empty()) renamed.etag = row.etag;
    renamed.id = row.id;
    renamed.parent_id = row.parent_id;
    renamed.isdir = row.isdir;
    for (const char* table : {"REMOTE", "LOCAL", "FILES"}) {
        database->put(row.path, renamed, true, table);
        database->erase(row.src_path, table);
    }
    if (row.isdir) {
        for (const char* table : {"REMOTE", "LOCAL", "FILES"}) database->rename_dir(row.src_path, row.path, table);
    }
    ConnectionResult done;
    done.set_ro(renamed);
    return done;
}

int Tarnwell::deleteItem(const std::string& identifier, int recursive) {
    if (!database || !connection) return -1;
    auto found = database->get_by_id(identifier, false, "FILES");
    if (found.first == "_") return 0;  // nothing of that id is left to delete
    const RepoObject row = found.second;
    const std::string type = connection_type();
    const bool subtree = recursive != 0 && row.isdir &&
                         ((!connection->is_id_based() && type != "dropbox" && type != "sftp" && type != "webdav") ||
                          type == "nextcloud" || type == "s3");
    if (subtree) {
        // Search answers keys inside the bucket ("folder/x"), which become
        // drive paths again under the bucket's name.
        const std::string bucket = container_from_path(row.path);
        std::string token;
        for (int page = 0; page < kMaxPages && token != "done"; ++page) {
            std::vector<RepoObject> items;
            ConnectionResult listed = connection->searchBucket(row.path, "", token, items);
            for (const auto& item : items) {
                std::string key = item.path;
                while (!key.empty() && key.back() == '/') key.pop_back();
                if (key.empty()) continue;
                const std::string path = key[0] == '/' ? key : "/" + bucket + "/" + key;
                KVLOG("http") << "Delete: " << path;
                if (connection->unlink(path, item.id, item.isdir != 0).success()) {
                    for (const char* table : {"REMOTE", "FILES", "LOCAL"}) database->erase(path, table);
                }
            }
            // A failing search leaves the token as it was; stop instead of
            // asking for the same page again.
            if (!listed.success()) {
                KVLOG("http") << "Delete: search failed below " << row.path;
                return -1;
            }
            if (token != "done") KVLOG("http") << "d";
        }
    }
    if (type == "s3") keep_folder_of(*connection, *database, row.path);
    if (!connection->unlink(twin_names::store_path(row.path, row.permissions), row.id, row.isdir != 0).success())
        return -1;
    for (const char* table : {"LOCAL", "REMOTE", "FILES"}) database->erase(row.path, table);
    return 0;
}
