// The changes of entries made through the mount: a new folder, a removal,
// a move (onto an existing item too) and a change of attributes, each
// answering an errno (or what the kernel is to hold) for its request
// handler to hand on. Takes an open file's mutex (a move holds those of the
// moved and the replaced item across the move, two at once only through
// std::lock), and Impl::mutex after it through the other rooms, never while
// waiting for the extension.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host_internal.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orbisk::fileprovider {

namespace fs = std::filesystem;

namespace {

// Whether `answered`, the extension's item after a change of `fields`, keeps
// the time (to the second) and the mode that `asked` set: the whole bits
// when it tells them, else the flags.
bool keeps(const Item& answered, const Item& asked, ItemFieldSet fields) {
    if (fields & kFieldContentModificationDate) {
        auto want = asked.contentModificationDate(), got = answered.contentModificationDate();
        if (want && (!got || wholeSeconds(*want) != wholeSeconds(*got))) return false;
    }
    if (fields & kFieldFileSystemFlags) {
        if (auto got = answered.permissions()) {
            if (auto want = asked.permissions(); want && (*want & 07777) != (*got & 07777)) return false;
        } else if ((answered.fileSystemFlags() ^ asked.fileSystemFlags()) &
                   (kUserReadable | kUserWritable | kUserExecutable)) {
            return false;
        }
    }
    return true;
}

} // namespace

// A create of a name that exists opens that file (the kernel's entry for
// the name may be older than the item); a new name becomes a local file,
// which its first close stores. `perm` is the new file's mode with the
// creator's umask applied; `flags` the open's. The entry counts one lookup.
Outcome<Host::Impl::Created> Host::Impl::createEntry(fuse_ino_t parent, const char* name, mode_t perm, int flags,
                                                     fuse_req_t req) {
    auto folder = writableFolder(parent);
    if (!folder.ok()) return {{}, folder.err};
    const ItemIdentifier folder_id = folder.value->itemIdentifier();
    auto existing = findChild(folder_id, name, req);
    for (int tries = 0; existing.ok(); ++tries) {
        if (flags & O_EXCL) return {{}, EEXIST};
        if (isFolder(*existing.value)) return {{}, EISDIR};
        if (!(existing.value->capabilities() & kAllowsWriting)) return {{}, EACCES};
        auto e = entryFor(existing.value, folder_id, name);
        auto opened = openHandle(e.ino, existing.value->itemIdentifier(), true, flags & O_TRUNC,
                                 existing.value->documentSize());
        if (!opened.ok()) {
            forget(e.ino, 1);
            // A new file stored since it was found: the name is looked up
            // again, as the stored item.
            if (tries == 0 && storedMeanwhile(opened, existing.value->itemIdentifier())) {
                existing = findChild(folder_id, name, req);
                continue;
            }
            return {{}, opened.err};
        }
        noteOpen(e.ino);
        e.attr.st_size = opened.value->live()->size;
        return {Created{e, opened.value, nullptr}, 0};
    }
    if (existing.err != ENOENT) return {{}, existing.err};

    auto of = std::make_shared<OpenFile>();
    auto staged = newStagedFile(&of->fd);
    if (!staged.ok()) return {{}, staged.err};
    of->staged = staged.value;
    of->local = true;
    of->dirty = true;
    std::uint32_t fileFlags = kUserReadable | kUserWritable;
    if (perm & S_IXUSR) fileFlags |= kUserExecutable;
    auto [ino, fh] = addLocal(folder_id, name, of, fileFlags);
    fuse_entry_param e{};
    e.ino = ino;
    if (auto item = localItem(ino)) e.attr = statFor(ino, **item);
    e.attr_timeout = opt.cacheSeconds;
    e.entry_timeout = opt.cacheSeconds;
    return {Created{e, fh, of}, 0};
}

// Takes back a create whose answer did not reach the kernel: its
// descriptor closes, and a new local file leaves without a trace.
void Host::Impl::abandonCreate(const Created& created) {
    std::unique_lock<std::mutex> lock;
    if (created.local) {
        lock = std::unique_lock<std::mutex>(created.local->mutex);
        dropLocal(created.entry.ino);
    }
    closeHandle(created.fh);
}

// Removes an entry. A local file leaves without a trace; an open file of a
// removed item goes on for its descriptors only (its mutex is held across
// the removal, so a close running meanwhile uploads it before the removal
// or not at all).
int Host::Impl::removeEntry(fuse_ino_t parent, const char* name, bool dir, fuse_req_t req) {
    auto folder = writableFolder(parent);
    if (!folder.ok()) return folder.err;
    const ItemIdentifier folder_id = folder.value->itemIdentifier();
    if (auto local = localAt(folder_id, name)) {
        if (dir) return ENOTDIR;
        std::lock_guard<std::mutex> lock(local->second->mutex);
        settleStore(*local->second);  // a store under way ends first, stored or not
        if (dropLocal(local->second->ino)) return 0;
        // Stored meanwhile: it is removed as a stored item.
    }
    auto child = findChild(folder_id, name, req);
    if (!child.ok()) return child.err;
    if (dir != isFolder(*child.value)) return dir ? ENOTDIR : EISDIR;
    if (!(child.value->capabilities() & kAllowsDeleting)) return EACCES;
    if (dir) {
        if (hasLocalIn(child.value->itemIdentifier())) return ENOTEMPTY;
        std::size_t raw = 0;
        auto listed = listChildren(child.value->itemIdentifier(), &raw, req);
        if (!listed.ok()) return listed.err;
        if (raw > 0) return ENOTEMPTY;
    }
    int err = removeStored(child.value);
    if (!err) patchListing(folder_id, name, nullptr);
    else forgetListing(folder_id);
    return err;
}

// Moves an entry. A local source is stored first (a move is made on the
// store); a local target leaves without a trace. The open files of the
// moved and the replaced item are held across the move, so that no close
// uploads either under a name it no longer has.
int Host::Impl::moveEntry(fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
                          unsigned int flags, fuse_req_t req) {
    auto from = writableFolder(parent);
    if (!from.ok()) return from.err;
    auto to = newparent == parent ? from : writableFolder(newparent);
    if (!to.ok()) return to.err;
    const ItemIdentifier from_id = from.value->itemIdentifier(), to_id = to.value->itemIdentifier();
    if (auto local = localAt(from_id, name)) {
        std::lock_guard<std::mutex> lock(local->second->mutex);
        if (int err = flushFile(*local->second)) return err;
    }
    auto child = findChild(from_id, name, req);
    if (!child.ok()) return child.err;
    ItemFieldSet fields = 0;
    if (std::string(name) != newname) fields |= kFieldFilename;
    if (from_id != to_id) fields |= kFieldParentItemIdentifier;
    if (!fields) return 0;
    auto caps = child.value->capabilities();
    if (((fields & kFieldFilename) && !(caps & kAllowsRenaming)) ||
        ((fields & kFieldParentItemIdentifier) && !(caps & kAllowsReparenting)))
        return EACCES;
    const bool src_dir = isFolder(*child.value);

    if (auto local = localAt(to_id, newname)) {
        if (flags & RENAME_NOREPLACE) return EEXIST;
        if (src_dir) return ENOTDIR;
        std::lock_guard<std::mutex> lock(local->second->mutex);
        settleStore(*local->second);
        // Stored meanwhile, it is replaced as a stored item below.
        dropLocal(local->second->ino);
    }
    forgetListing(to_id);
    auto target = findChild(to_id, newname, req);
    // The item the move replaces. It is never removed before the source is in
    // its place: the move goes onto it, and it is dropped only when that
    // worked, so a failed move leaves both as they were.
    ItemPtr replaced;
    if (target.ok()) {
        if (flags & RENAME_NOREPLACE) return EEXIST;
        if (target.value->itemIdentifier() == child.value->itemIdentifier()) return 0;
        const bool dst_dir = isFolder(*target.value);
        if (dst_dir && !src_dir) return EISDIR;
        if (!dst_dir && src_dir) return ENOTDIR;
        if (dst_dir) {
            std::size_t raw = 0;
            auto listed = listChildren(target.value->itemIdentifier(), &raw, req);
            if (!listed.ok()) return listed.err;
            if (raw > 0 || hasLocalIn(target.value->itemIdentifier())) return ENOTEMPTY;
        }
        if (!(target.value->capabilities() & kAllowsDeleting)) return EACCES;
        replaced = target.value;
    } else if (target.err != ENOENT) {
        return target.err;
    }

    auto moved_of = heldOpen(child.value->itemIdentifier()).second;
    auto [replaced_ino, replaced_of] =
        replaced ? heldOpen(replaced->itemIdentifier()) : std::pair<fuse_ino_t, std::shared_ptr<OpenFile>>{};
    std::unique_lock<std::mutex> moved_lock, replaced_lock;
    if (moved_of) moved_lock = std::unique_lock<std::mutex>(moved_of->mutex, std::defer_lock);
    if (replaced_of && replaced_of != moved_of)
        replaced_lock = std::unique_lock<std::mutex>(replaced_of->mutex, std::defer_lock);
    if (moved_lock.mutex() && replaced_lock.mutex())
        std::lock(moved_lock, replaced_lock);
    else if (moved_lock.mutex())
        moved_lock.lock();
    else if (replaced_lock.mutex())
        replaced_lock.lock();

    auto result = rename(child.value, to_id, newname, fields);
    if (result.err == EEXIST && replaced) {
        // The extension does not move onto an existing item: the target
        // steps aside under a hidden name first and comes back when the move
        // fails; only after the move is it removed.
        std::string aside = ".orbisk-replaced-" + std::to_string(clock().wall_now().time_since_epoch().count());
        auto stepped = rename(replaced, to_id, aside, kFieldFilename);
        if (!stepped.ok()) {
            forgetListing(to_id);
            return stepped.err;
        }
        result = rename(child.value, to_id, newname, fields);
        if (!result.ok())
            rename(stepped.value, to_id, newname, kFieldFilename);
        else
            remove(stepped.value, false);  // should this fail, the old item stays hidden; the move stands
    }
    if (!result.ok()) {
        forgetListing(from_id);
        forgetListing(to_id);
        return result.err;
    }
    // The replaced item's inode names nothing any more; its open file is
    // its descriptors' only.
    if (replaced) {
        if (replaced_of) replaced_of->unlinked = true;
        if (replaced_ino && replaced->itemIdentifier() != result.value->itemIdentifier()) detach(replaced_ino);
    }
    remap(child.value->itemIdentifier(), result.value->itemIdentifier());
    placeItem(result.value->itemIdentifier(), to_id, newname);
    patchListing(from_id, name, nullptr);
    patchListing(to_id, newname, result.value);
    return 0;
}

// A new folder `name` in the folder of inode `parent`: its entry, counted as
// one lookup.
Outcome<fuse_entry_param> Host::Impl::makeFolder(fuse_ino_t parent, const char* name) {
    auto folder = writableFolder(parent);
    if (!folder.ok()) return {{}, folder.err};
    auto tmpl = std::make_shared<BasicItem>();
    tmpl->parent = folder.value->itemIdentifier();
    tmpl->name = name;
    tmpl->type = ContentType::directory;
    tmpl->modified = wholeSeconds(clock().wall_now());
    if (localAt(tmpl->parent, name)) return {{}, EEXIST};
    auto created = change(true, tmpl, kFieldFilename | kFieldParentItemIdentifier, std::nullopt);
    if (!created.ok()) return {{}, created.err};
    patchListing(tmpl->parent, tmpl->name, created.value);
    auto e = entryFor(created.value, tmpl->parent, tmpl->name);
    madeHere(parent, name, e.ino);
    return {e, 0};
}

// Times set on a file of the host's own: on its staged bytes, whose times
// it shows. Called with the file's mutex held.
int Host::Impl::setOwnTimes(OpenFile& of, const struct stat& attr, int to_set) {
    struct timespec times[2];
    times[0].tv_nsec = times[1].tv_nsec = UTIME_OMIT;
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) times[0].tv_nsec = UTIME_NOW;
    else if (to_set & FUSE_SET_ATTR_ATIME) times[0] = attr.st_atim;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) times[1].tv_nsec = UTIME_NOW;
    else if (to_set & FUSE_SET_ATTR_MTIME) times[1] = attr.st_mtim;
    std::shared_lock<std::shared_mutex> use(of.fd_lock);
    return ::futimens(of.fd, times) == 0 ? 0 : errno;
}

// A change of a file that is the host's own: a local file (`local`), or an
// open one whose name is gone. Nothing of it goes to the extension; the
// local file's first close stores it as it is then.
Outcome<struct stat> Host::Impl::setOwnAttr(fuse_ino_t ino, const struct stat& attr, int to_set, FileHandle* fh,
                                             bool local) {
    auto of = fh ? fh->live() : openFileOf(ino);
    if (!of) return {{}, ENOENT};
    int err = 0;
    {
        std::lock_guard<std::mutex> lock(of->mutex);
        if (to_set & FUSE_SET_ATTR_SIZE) err = cut(*of, attr.st_size);
        if (!err && (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_ATIME |
                               FUSE_SET_ATTR_ATIME_NOW)))
            err = setOwnTimes(*of, attr, to_set);
    }
    if (err) return {{}, err};
    if (local && (to_set & FUSE_SET_ATTR_MODE)) setLocalMode(ino, attr.st_mode);
    auto item = local ? localItem(ino) : std::nullopt;
    struct stat st = item ? statFor(ino, **item) : unlinkedStat(ino, *of);
    return {st, 0};
}

// Changes the attributes of the item of `ino` (through the descriptor `fh`,
// if any): its size, mode and times go to the extension, or to the host's
// own bytes for a file not stored (see setOwnAttr). The attributes the
// kernel is to hold after it.
Outcome<struct stat> Host::Impl::setAttributes(fuse_ino_t ino, const struct stat& attr, int to_set,
                                                FileHandle* fh) {
    // A new file's store under way ends first: what changes then is the item
    // it made (or the local file, should the store have failed).
    if (auto of = openFileOf(ino)) {
        std::lock_guard<std::mutex> lock(of->mutex);
        settleStore(*of);
    }
    auto id = idFor(ino);
    if (!id || isLocalId(*id)) return setOwnAttr(ino, attr, to_set, fh, id.has_value());
    auto item = itemForIno(ino);
    if (!item.ok()) return {{}, item.err};
    *id = item.value->itemIdentifier();
    ItemPtr current = item.value;

    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (isFolder(*current)) return {{}, EISDIR};
        if (!(current->capabilities() & kAllowsWriting)) return {{}, EACCES};
        // An open file is cut where every descriptor sees it. Through a
        // writable descriptor the cut goes with its close; without one
        // (truncate of a path) it is handed over at once.
        std::shared_ptr<OpenFile> of = fh ? fh->live() : openFileOf(ino);
        if (of) {
            int err = 0;
            {
                std::lock_guard<std::mutex> lock(of->mutex);
                err = cut(*of, attr.st_size);
                if (!err && !(fh && fh->writable)) err = flushFile(*of);
                if (!err) *id = of->identifier;
            }
            if (err) return {{}, err};
        } else {
            // No open file: stage, cut and upload at once.
            OpenFile tmp;
            tmp.identifier = *id;
            tmp.ino = ino;
            Outcome<fs::path> staged;
            if (attr.st_size == 0) {
                staged = newStagedFile(&tmp.fd);
            } else {
                auto fetched = fetch(*id);
                if (!fetched.ok()) return {{}, fetched.err};
                staged = stageFetched(fetched.value, &tmp.fd);
            }
            if (!staged.ok()) return {{}, staged.err};
            tmp.staged = staged.value;
            int err = ::ftruncate(tmp.fd, attr.st_size) == 0 ? upload(tmp) : errno;
            if (err) return {{}, err};
            *id = tmp.identifier;
        }
    }

    ItemFieldSet fields = 0;
    auto changed = BasicItem::copyOf(*current);
    placeAt(ino, *changed);
    if (to_set & FUSE_SET_ATTR_MODE) {
        changed->flags = flagsOf(attr.st_mode);
        changed->mode = attr.st_mode & 07777;
        fields |= kFieldFileSystemFlags;
    }
    if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
        changed->modified =
            (to_set & FUSE_SET_ATTR_MTIME_NOW) ? wholeSeconds(clock().wall_now()) : toDate(attr.st_mtim);
        fields |= kFieldContentModificationDate;
        // An open file's staged bytes take the time too: their next upload
        // carries it rather than the time of their last write.
        if (auto of = openFileOf(ino)) {
            std::lock_guard<std::mutex> lock(of->mutex);
            if (of->local) setOwnTimes(*of, attr, to_set & ~(FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW));
        }
    }
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
        changed->lastUsed =
            (to_set & FUSE_SET_ATTR_ATIME_NOW) ? wholeSeconds(clock().wall_now()) : toDate(attr.st_atim);
        fields |= kFieldLastUsedDate;
    }
    // Owners are not kept remotely; a change of owner is accepted and dropped.
    if (fields) {
        if (!(current->capabilities() & kAllowsWriting) && (fields & kFieldContentModificationDate))
            return {{}, EACCES};
        changed->identifier = *id;
        auto result = change(false, changed, fields, std::nullopt);
        if (!result.ok()) return {{}, result.err};
        remap(*id, result.value->itemIdentifier());
        current = result.value;
        patchListing(changed->parentItemIdentifier(), changed->filename(), current);
        // A time or mode the extension answered without is not kept: the
        // program hears so rather than find it gone later.
        if (!keeps(*current, *changed, fields)) return {{}, EPERM};
    } else if (to_set & FUSE_SET_ATTR_SIZE) {
        auto again = getItem(*id);
        if (again.ok()) current = again.value;
    }
    struct stat st = statFor(ino, *current);
    if (to_set & FUSE_SET_ATTR_SIZE) st.st_size = attr.st_size;
    return {st, 0};
}

} // namespace orbisk::fileprovider
