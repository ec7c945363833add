// The low-level FUSE request handlers of the host: each answers one kernel
// request through the rooms of Host::Impl. A handler takes no lock of its
// own but an open file's mutex (a write, a flush, a create) and that file's
// fd_lock around its bytes (the page dropper's lock, a leaf, under it); the
// rooms take Impl::mutex.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/pagecache/read_ahead.h"
#include "platform/unicode/unicode.h"

namespace orbisk::fileprovider {

namespace fs = std::filesystem;

namespace {

constexpr const char* kXattrDecorations = "user.orbisk.decorations";
constexpr const char* kXattrUserInfo = "user.orbisk.userinfo";
constexpr const char* kXattrCapabilities = "user.orbisk.capabilities";
constexpr const char* kXattrIdentifier = "user.orbisk.identifier";
constexpr const char* kXattrDomain = "user.orbisk.domain";

// An open folder: its children as listed at its open, and how often the
// folder had changed through the mount by then (see readdir_common).
struct DirHandle {
    std::shared_ptr<const Children> entries;
    ItemIdentifier folder;
    std::uint64_t drops = 0;
};

Host::Impl* self(fuse_req_t req) { return static_cast<Host::Impl*>(fuse_req_userdata(req)); }

// Why a new name cannot be made here, or 0. The extension speaks JSON, which
// carries UTF-8 only: a name of other bytes would reach the store changed,
// so it is refused rather than stored under another name.
int nameErrno(const char* name) {
    const std::string_view text(name);
    if (text.size() > 255) return ENAMETOOLONG;
    if (!isSafeName(std::string(text))) return EINVAL;
    if (!orbisk::unicode::is_valid_utf8(std::string(text))) return EILSEQ;
    return 0;
}

// Links are not kept on any store the drives speak to: refused as by a file
// system that has none.
void op_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

// Answers an entry from entryFor; its lookup is taken back when the answer
// could not be delivered.
void replyEntry(Host::Impl* h, fuse_req_t req, const fuse_entry_param& e) {
    if (fuse_reply_entry(req, &e) == -ENOENT) h->forget(e.ino, 1);
}

void op_init(void* userdata, struct fuse_conn_info* conn) {
    // Larger reads ahead where this process may set them; without, the
    // kernel's window stays, which is also right.
    pagecache::askWideReadAhead(*conn, static_cast<Host::Impl*>(userdata)->opt.mountPoint.string());
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
    if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
    // Listings always carry attributes, so "ls -l" needs no lookup per entry.
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto* h = self(req);
    auto id = h->idFor(parent);
    if (!id) return void(fuse_reply_err(req, ENOENT));
    auto child = h->findChild(*id, name, req);
    if (!child.ok()) return void(fuse_reply_err(req, child.err));
    auto e = h->entryFor(child.value, *id, name);
    replyEntry(h, req, e);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    self(req)->forget(ino, nlookup);
    fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
    auto* h = self(req);
    for (size_t i = 0; i < count; ++i) h->forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

// The open file behind a request: its descriptor's, else the inode's.
std::shared_ptr<OpenFile> openFileFor(Host::Impl* h, fuse_ino_t ino, struct fuse_file_info* fi) {
    if (fi && fi->fh) return reinterpret_cast<FileHandle*>(fi->fh)->live();
    return h->openFileOf(ino);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    auto* h = self(req);
    auto id = h->idFor(ino);
    if (!id) {
        // A descriptor may hold a reader's own copy, apart from the open
        // file the removal marked: it too answers for itself.
        auto of = openFileFor(h, ino, fi);
        if (!of) return void(fuse_reply_err(req, ENOENT));
        struct stat st = h->unlinkedStat(ino, *of);
        return void(fuse_reply_attr(req, &st, h->opt.cacheSeconds));
    }
    auto item = h->itemForIno(ino);
    if (!item.ok()) return void(fuse_reply_err(req, item.err));
    *id = item.value->itemIdentifier();
    struct stat st = h->statFor(ino, *item.value);
    fuse_reply_attr(req, &st, h->opt.cacheSeconds);
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    auto* h = self(req);
    auto id = h->idFor(ino);
    if (!id) return void(fuse_reply_err(req, ENOENT));
    const std::uint64_t drops = h->dropsOf(*id);
    auto listed = h->childrenToRead(*id, req);
    if (!listed.ok()) return void(fuse_reply_err(req, listed.err));
    auto* dh = new DirHandle{std::move(listed.value), *id, drops};
    fi->fh = reinterpret_cast<uint64_t>(dh);
    if (fuse_reply_open(req, fi) != 0) delete dh;
}

void readdir_common(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi, bool plus) {
    auto* h = self(req);
    auto* dh = reinterpret_cast<DirHandle*>(fi->fh);
    // Left unfilled: the kernel asks for up to a megabyte, and only the pages
    // the entries reach become resident (a zero-filled buffer would keep the
    // whole of it in the thread's heap of every idle host).
    auto buf = std::make_unique_for_overwrite<char[]>(size);
    size_t used = 0;
    std::vector<fuse_ino_t> counted;  // entries with attributes in this answer
    // Offsets: 1 and 2 are "." and "..", 3 + i the i-th entry.
    const Children& entries = *dh->entries;
    auto total = static_cast<off_t>(entries.size()) + 2;
    // Entries with attributes tell the kernel which item each name means.
    // Once the folder changed through the mount after its listing was taken
    // (a new file stored, a name moved, replaced or removed), the listing
    // may name an item no longer there (or a new file by the identifier it
    // had before its store): its names then go without attributes, and the
    // kernel looks each up, as the host knows it now.
    const bool changed = plus && h->dropsOf(dh->folder) != dh->drops;
    for (off_t i = off; i < total; ++i) {
        std::string name;
        struct fuse_entry_param e{};
        if (i == 0 || i == 1) {
            name = i == 0 ? "." : "..";
            e.attr.st_ino = h->numberOf(ino);
            e.attr.st_mode = S_IFDIR;
        } else {
            const auto& item = entries.itemAt(static_cast<size_t>(i - 2));
            name = entries.nameAt(static_cast<size_t>(i - 2));
            if (plus && !changed) {
                e = h->entryFor(item, dh->folder, name);
            } else {
                // Plain entries count no lookup, so they make no node: an
                // item not yet known shows the "unknown" inode number.
                auto known = h->knownIno(item->itemIdentifier());
                e.attr.st_ino = known ? h->numberOf(*known) : 0xffffffffu;
                e.attr.st_mode = isFolder(*item) ? S_IFDIR : S_IFREG;
            }
        }
        size_t len;
        if (plus) {
            // "." and ".." carry no entry: the kernel must not count a lookup.
            if (i < 2) {
                struct fuse_entry_param none{};
                none.attr = e.attr;
                len = fuse_add_direntry_plus(req, buf.get() + used, size - used, name.c_str(), &none, i + 1);
            } else {
                // An entry without an inode (a changed folder's) counts no lookup.
                len = fuse_add_direntry_plus(req, buf.get() + used, size - used, name.c_str(), &e, i + 1);
            }
        } else {
            len = fuse_add_direntry(req, buf.get() + used, size - used, name.c_str(), &e.attr, i + 1);
        }
        if (len > size - used) {
            if (plus && i >= 2 && e.ino) h->forget(e.ino, 1);  // comes again in the next answer
            break;
        }
        used += len;
        if (plus && i >= 2 && e.ino) counted.push_back(e.ino);
    }
    if (fuse_reply_buf(req, buf.get(), used) == -ENOENT)
        for (auto ino : counted) h->forget(ino, 1);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
    readdir_common(req, ino, size, off, fi, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
    readdir_common(req, ino, size, off, fi, true);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
    delete reinterpret_cast<DirHandle*>(fi->fh);
    fuse_reply_err(req, 0);
}

void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    auto* h = self(req);
    const bool first = h->noteOpen(ino);
    const bool writable = (fi->flags & O_ACCMODE) != O_RDONLY;
    Outcome<ItemPtr> item;
    Outcome<FileHandle*> opened;
    for (int tries = 0; tries < 2; ++tries) {
        auto id = h->idFor(ino);
        if (!id) return void(fuse_reply_err(req, ENOENT));
        item = h->itemForIno(ino);
        if (!item.ok()) return void(fuse_reply_err(req, item.err));
        *id = item.value->itemIdentifier();
        if (isFolder(*item.value)) return void(fuse_reply_err(req, EISDIR));
        if (writable && !(item.value->capabilities() & kAllowsWriting)) return void(fuse_reply_err(req, EACCES));
        if (!writable && !(item.value->capabilities() & kAllowsReading)) return void(fuse_reply_err(req, EACCES));
        opened = h->openHandle(ino, *id, writable, writable && (fi->flags & O_TRUNC), item.value->documentSize());
        // A new file whose store ended between its lookup here and the
        // open has no open file of its own any more: its node names the
        // stored item now, which the second round opens.
        if (!Host::Impl::storedMeanwhile(opened, *id)) break;
    }
    if (!opened.ok()) return void(fuse_reply_err(req, opened.err));
    fi->fh = reinterpret_cast<uint64_t>(opened.value);
    // The kernel's cache of the file is dropped at each open (it may hold
    // bytes of an older version), unless it held nothing and the fetched
    // bytes were just put there.
    fi->keep_cache = first && h->storeAtOpen(ino, *opened.value, item.value->documentSize()) ? 1 : 0;
    // The kernel ends reads at the size it holds, which may be an earlier
    // version's for as long as it keeps attributes, or the listing's where
    // the fetch found the item changed: a reader that opens again, or whose
    // copy has another size, makes it ask for them, and so reads the whole
    // of its copy.
    const auto of = opened.value->live();
    const bool otherSize = !of->arrival && of->size != item.value->documentSize().value_or(-1);
    if (!writable && (!first || otherSize)) fuse_lowlevel_notify_inval_inode(h->se, ino, -1, 0);
    // A descriptor that cannot write has nothing to flush (op_flush does
    // nothing for it): its close then costs the kernel no request.
    fi->noflush = writable ? 0 : 1;
    if (fuse_reply_open(req, fi) != 0) h->closeHandle(opened.value);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
    auto* h = self(req);
    std::shared_ptr<OpenFile> of = reinterpret_cast<FileHandle*>(fi->fh)->live();
    // A read past the bytes that have arrived waits for them.
    if (of->arrival) {
        const std::int64_t want = off + static_cast<off_t>(size);
        if (int err = h->awaitArrival(*of->arrival, want, false)) return void(fuse_reply_err(req, err));
        // The whole file came longer than listed: the kernel, which ends
        // reads at the size it holds, is made to ask for it. A shorter one
        // is not notified: the kernel takes the end of a short read as the
        // size, unless the attributes changed while the read was on its way,
        // which a notification would do. Its answers past the real end go
        // after the one that tells that end (a file written here since holds
        // this mount's own bytes and size).
        if (want >= of->arrival->total && of->size > of->arrival->total)
            fuse_lowlevel_notify_inval_inode(h->se, ino, -1, 0);
        if (!of->local) h->awaitEndTold(*of->arrival, off);
    }
    {
        std::shared_lock<std::shared_mutex> use(of->fd_lock);
        struct fuse_bufvec buf{};
        buf.count = 1;
        buf.buf[0].size = size;
        buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        buf.buf[0].fd = of->fd;
        buf.buf[0].pos = off;
        fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
    }
    if (of->arrival) Host::Impl::answeredRead(*of->arrival, off, off + static_cast<off_t>(size));
    // A staged file is this mount's own: its pages stay.
    if (!of->local) h->pages.read(std::to_string(ino), of->fd, off, off + static_cast<off_t>(size));
}

void op_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, struct fuse_file_info* fi) {
    auto* fh = reinterpret_cast<FileHandle*>(fi->fh);
    if (!fh->writable) return void(fuse_reply_err(req, EBADF));
    auto written = self(req)->writeBytes(*fh->live(), data, size, off);
    if (!written.ok()) return void(fuse_reply_err(req, written.err));
    fuse_reply_write(req, written.value);
}

// Every close of a writable descriptor hands the file's bytes over when
// they changed (through it or through another descriptor).
// A new file's first store is handed over without waiting (see startStore);
// fsync waits until the store has it.
void flush_common(fuse_req_t req, struct fuse_file_info* fi, bool wait) {
    auto* h = self(req);
    auto* fh = reinterpret_cast<FileHandle*>(fi->fh);
    int err = 0;
    if (fh->writable || wait) {
        std::shared_ptr<OpenFile> of = fh->live();
        std::lock_guard<std::mutex> lock(of->mutex);
        err = h->flushFile(*of, wait);
    }
    fuse_reply_err(req, err);
}

void op_flush(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) { flush_common(req, fi, false); }

void op_fsync(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info* fi) { flush_common(req, fi, true); }

void op_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
    auto* h = self(req);
    h->closeHandle(reinterpret_cast<FileHandle*>(fi->fh));
    fuse_reply_err(req, 0);
}

// A create (see Impl::createEntry): the entry and the descriptor go to the
// kernel together, and both are taken back when the answer could not be
// delivered.
void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi) {
    auto* h = self(req);
    if (!S_ISREG(mode)) return void(fuse_reply_err(req, EPERM));
    if (int err = nameErrno(name)) return void(fuse_reply_err(req, err));
    auto created = h->createEntry(parent, name, mode & ~fuse_req_ctx(req)->umask, fi->flags, req);
    if (!created.ok()) return void(fuse_reply_err(req, created.err));
    fi->fh = reinterpret_cast<uint64_t>(created.value.fh);
    int replied = fuse_reply_create(req, &created.value.entry, fi);
    if (replied == -ENOENT) h->forget(created.value.entry.ino, 1);
    if (replied != 0) h->abandonCreate(created.value);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    auto* h = self(req);
    if (int err = nameErrno(name)) return void(fuse_reply_err(req, err));
    auto made = h->makeFolder(parent, name);
    if (!made.ok()) return void(fuse_reply_err(req, made.err));
    replyEntry(h, req, made.value);
}

// Removes an entry (see Impl::removeEntry).
void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool dir) {
    fuse_reply_err(req, self(req)->removeEntry(parent, name, dir, req));
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_entry(req, parent, name, false); }
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_entry(req, parent, name, true); }

// Moves an entry (see Impl::moveEntry).
void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
    if (flags & RENAME_EXCHANGE) return void(fuse_reply_err(req, EINVAL));
    if (int err = nameErrno(newname)) return void(fuse_reply_err(req, err));
    fuse_reply_err(req, self(req)->moveEntry(parent, name, newparent, newname, flags, req));
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info* fi) {
    auto* h = self(req);
    FileHandle* fh = fi && fi->fh ? reinterpret_cast<FileHandle*>(fi->fh) : nullptr;
    auto st = h->setAttributes(ino, *attr, to_set, fh);
    if (!st.ok()) return void(fuse_reply_err(req, st.err));
    fuse_reply_attr(req, &st.value, h->opt.cacheSeconds);
}

std::string jsonOf(const UserInfo& info) {
    nlohmann::json j = nlohmann::json::object();
    for (auto& [k, v] : info) {
        if (auto* s = std::get_if<std::string>(&v))
            j[k] = *s;
        else
            j[k] = std::get<long long>(v);
    }
    return j.dump();
}

// The item's extended attributes, name to value: what the item says, its
// identifier and, when the host was given it, the domain it belongs to.
std::vector<std::pair<std::string, std::string>> xattrsOf(const Item& item, const std::string& domain) {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back(kXattrIdentifier, item.itemIdentifier());
    if (!domain.empty()) out.emplace_back(kXattrDomain, domain);
    if (auto d = item.decorations()) out.emplace_back(kXattrDecorations, nlohmann::json(*d).dump());
    out.emplace_back(kXattrUserInfo, jsonOf(item.userInfo()));
    out.emplace_back(kXattrCapabilities, std::to_string(item.capabilities()));
    return out;
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    auto* h = self(req);
    // Only our own names exist, all in the "user." namespace. The others
    // (ACLs, security labels, asked for by every "ls -l") are answered
    // without asking the extension: as not supported, which tells such
    // programs to stop asking for the rest of the mount, where "no such
    // attribute" would have them ask again for every entry.
    if (std::strncmp(name, "user.", 5) != 0) return void(fuse_reply_err(req, EOPNOTSUPP));
    if (std::strncmp(name, "user.orbisk.", 12) != 0) return void(fuse_reply_err(req, ENODATA));
    auto id = h->idFor(ino);
    if (!id) return void(fuse_reply_err(req, ENOENT));
    auto item = h->itemForIno(ino);
    if (!item.ok()) return void(fuse_reply_err(req, item.err));
    *id = item.value->itemIdentifier();
    for (auto& [n, v] : xattrsOf(*item.value, h->opt.domainIdentifier)) {
        if (n != name) continue;
        if (size == 0) return void(fuse_reply_xattr(req, v.size()));
        if (size < v.size()) return void(fuse_reply_err(req, ERANGE));
        return void(fuse_reply_buf(req, v.data(), v.size()));
    }
    fuse_reply_err(req, ENODATA);
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    auto* h = self(req);
    auto id = h->idFor(ino);
    if (!id) return void(fuse_reply_err(req, ENOENT));
    auto item = h->itemForIno(ino);
    if (!item.ok()) return void(fuse_reply_err(req, item.err));
    *id = item.value->itemIdentifier();
    std::string names;
    for (auto& [n, v] : xattrsOf(*item.value, h->opt.domainIdentifier)) {
        names += n;
        names += '\0';
    }
    if (size == 0) return void(fuse_reply_xattr(req, names.size()));
    if (size < names.size()) return void(fuse_reply_err(req, ERANGE));
    fuse_reply_buf(req, names.data(), names.size());
}

void op_setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) { fuse_reply_err(req, ENOTSUP); }
void op_removexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); }

void op_statfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs st{};
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    st.f_blocks = st.f_bfree = st.f_bavail = 1ull << 32;
    st.f_files = st.f_ffree = st.f_favail = 1ull << 32;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

} // namespace

const struct fuse_lowlevel_ops kOps = [] {
    struct fuse_lowlevel_ops ops{};
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.forget = op_forget;
    ops.forget_multi = op_forget_multi;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.readdirplus = op_readdirplus;
    ops.releasedir = op_releasedir;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.flush = op_flush;
    ops.fsync = op_fsync;
    ops.release = op_release;
    ops.create = op_create;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.rename = op_rename;
    ops.symlink = op_symlink;
    ops.link = op_link;
    ops.getxattr = op_getxattr;
    ops.listxattr = op_listxattr;
    ops.setxattr = op_setxattr;
    ops.removexattr = op_removexattr;
    ops.statfs = op_statfs;
    return ops;
}();

} // namespace orbisk::fileprovider
