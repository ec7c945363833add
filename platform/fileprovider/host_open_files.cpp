// The open files of the host (see host_open_files.h): opening (joining
// the inode's open file or fetching its bytes), reads while the contents
// arrive, the staged copy a writer makes, the copy-on-write of bytes lent
// to the extension, cuts, uploads at close, and the last release. Takes an
// open file's mutex, then its fd_lock, then Impl::mutex; an Arrival's mutex
// is a leaf.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host_internal.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orbisk::fileprovider {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file fetched whole for reading and at most this large has its bytes put
// into the kernel's cache with the open, so that reading it costs no further
// round trip.
constexpr std::int64_t kStoredAtOpen = 64 * 1024;
// How long a read past the real end of a file that came shorter than listed
// waits for the answer that tells the kernel that end (see awaitEndTold).
constexpr std::chrono::milliseconds kEndToldGrace{50};

} // namespace

// The completion of a fetch whose file was opened while the contents
// arrived: the whole file takes the arriving one's place (the same bytes),
// or, when the fetch failed, reads of what never came fail from now on.
void finishArrival(Arrival& a, std::optional<fs::path> file, std::optional<Error> error, const fs::path& folder) {
    int err = 0;
    std::int64_t end = -1;
    if (error || !file || (!folder.empty() && !isStrictlyInside(folder, *file))) {
        err = EIO;
    } else {
        int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        std::error_code ec;
        fs::remove(*file, ec);  // the open descriptor keeps the data
        auto of = a.file.lock();
        if (fd < 0) {
            err = EIO;
        } else if (!of) {
            ::close(fd);
        } else {
            std::unique_lock<std::shared_mutex> swap(of->fd_lock);
            ::close(of->fd);
            of->fd = fd;
            struct stat st{};
            if (::fstat(fd, &st) == 0) of->size = end = st.st_size;
        }
    }
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        a.done = true;
        a.err = err;
        a.end = end;
    }
    a.cv.notify_all();
}

// The inode of a stored item and the open file on it, if any.
std::pair<fuse_ino_t, std::shared_ptr<OpenFile>> Host::Impl::heldOpen(const ItemIdentifier& id) {
    std::lock_guard<std::mutex> lock(mutex);
    const fuse_ino_t ino = inoOfLocked(id);
    if (!ino) return {0, nullptr};
    auto it = open_by_ino.find(ino);
    return {ino, it == open_by_ino.end() ? nullptr : it->second};
}

// Runs `change` (a removal of `item`, or a move onto it) with the open
// file of `item`'s inode held, so that no close uploads it meanwhile;
// when `change` answers 0 the inode names nothing any more and its open
// file is its descriptors' only (nothing of it reaches the store).
int Host::Impl::replacing(const ItemPtr& item, const std::function<int()>& change) {
    auto [ino, of] = heldOpen(item->itemIdentifier());
    std::unique_lock<std::mutex> held;
    if (of) held = std::unique_lock<std::mutex>(of->mutex);
    const int err = change();
    if (err) return err;
    if (of) of->unlinked = true;
    if (ino) detach(ino);
    return 0;
}

int Host::Impl::removeStored(const ItemPtr& item) {
    return replacing(item, [&] { return remove(item, false); });
}

// Waits until the bytes below `want` of a file whose contents still
// arrive are there (all of them: `whole`, and the completed file in
// place). 0, or EIO when the fetch failed short of them, when nothing
// arrived for the request time limit, or when the host is unmounting.
int Host::Impl::awaitArrival(Arrival& a, std::int64_t want, bool whole) {
    Clock& c = clock();
    std::unique_lock<std::mutex> lock(a.mutex);
    std::int64_t seen = -1;
    auto deadline = c.now() + opt.requestTimeout;
    // How long until the size is looked at again: soon while the file
    // grows (its last bytes come with no progress report after them),
    // less and less often while it stands still.
    std::chrono::milliseconds look = 1ms;
    for (;;) {
        if (a.done) return !a.err || (!whole && a.arrived() >= want) ? 0 : EIO;
        const std::int64_t have = a.arrived();
        // A read that reaches the listed end waits for the whole: the
        // object may have changed since it was listed, and only the
        // completion tells its size.
        if (!whole && want < a.total && have >= want) return 0;
        if (have != seen) {
            seen = have;
            deadline = c.now() + opt.requestTimeout;
            look = 1ms;
        } else {
            look = std::min<std::chrono::milliseconds>(look * 2, 20ms);
        }
        if (stopping || c.now() >= deadline) return EIO;
        // The extension tells of progress now and then, which ends the
        // wait at once; the size of the arriving file is looked at in
        // between.
        const std::uint64_t heard = a.reports;
        c.wait_until(lock, a.cv, std::min(deadline, c.now() + look),
                     [&] { return a.done || a.reports != heard; });
    }
}

// A read of a file that came shorter than listed, starting past its real
// end, waits (a short while at most) until the answer that ends at the
// real end has gone out. Answered first, its empty answer would make
// its offset the size the kernel holds, and the bytes between the real
// end and that offset would read as zeros.
void Host::Impl::awaitEndTold(Arrival& a, std::int64_t off) {
    std::unique_lock<std::mutex> lock(a.mutex);
    if (!a.cameShorter() || off <= a.end) return;
    Clock& c = clock();
    c.wait_until(lock, a.cv, c.now() + kEndToldGrace, [&] { return a.endTold || stopping.load(); });
}

// Called once the answer of the read [off, want) has gone out (the
// kernel has then taken the size it tells).
void Host::Impl::answeredRead(Arrival& a, std::int64_t off, std::int64_t want) {
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        if (!a.cameShorter() || a.endTold || off > a.end || want <= a.end) return;
        a.endTold = true;
    }
    a.cv.notify_all();
}

// True when `of` was opened while its contents arrived and the fetch failed.
bool Host::Impl::arrivalFailed(const OpenFile& of) {
    if (!of.arrival) return false;
    std::lock_guard<std::mutex> lock(of.arrival->mutex);
    return of.arrival->done && of.arrival->err;
}

// True when `of` holds a copy of the store's bytes whose fetch is over
// (or failed) and that no writable descriptor has made the mount's own.
bool Host::Impl::finishedCopy(const OpenFile& of) {
    if (of.local) return false;
    if (!of.arrival) return true;
    std::lock_guard<std::mutex> lock(of.arrival->mutex);
    return of.arrival->done;
}

// A new empty file in the staging folder. The mount made the folder; it
// is made again (private) only when it went away since, so a create
// costs the kernel one file creation.
Outcome<fs::path> Host::Impl::newStagedFile(int* fd_out) {
    const std::string tmpl = (opt.stagingFolder / "stage-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    if (fd < 0 && errno == ENOENT) {
        std::error_code ec;
        fs::create_directories(opt.stagingFolder, ec);
        ::chmod(opt.stagingFolder.c_str(), 0700);
        std::copy(tmpl.begin(), tmpl.end(), buf.begin());
        fd = ::mkstemp(buf.data());
    }
    if (fd < 0) return {{}, errno};
    *fd_out = fd;
    return {fs::path(buf.data()), 0};
}

// Copies a fetched file into a new staged file; the fetched one is removed.
Outcome<fs::path> Host::Impl::stageFetched(const fs::path& fetched, int* fd_out) {
    int fd = -1;
    auto staged = newStagedFile(&fd);
    if (!staged.ok()) {
        std::error_code ec;
        fs::remove(fetched, ec);
        return staged;
    }
    int in = ::open(fetched.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    std::error_code ec;
    fs::remove(fetched, ec);
    if (in < 0) {
        int e = errno;
        ::close(fd);
        fs::remove(staged.value, ec);
        return {{}, e};
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0 || ::write(fd, buf.data(), static_cast<size_t>(n)) != n) {
            int e = errno ? errno : EIO;
            ::close(in);
            ::close(fd);
            fs::remove(staged.value, ec);
            return {{}, e};
        }
    }
    ::close(in);
    *fd_out = fd;
    return staged;
}

// Hands a dirty staged file to the extension as the item's new contents;
// a file whose staging failed is never handed over. A new file whose
// first contents do not arrive is removed again, so no empty object
// stands for it; changed contents that do not arrive are kept and tried
// again. Called with the file's mutex held.
// With `wait` false (a close), a new file's first store is handed over
// without waiting for its answer.
int Host::Impl::flushFile(OpenFile& of, bool wait) {
    // A file whose name is gone keeps its bytes for its descriptors only.
    if (of.unlinked) return 0;
    int err = of.broken;
    if (!err && of.storing) err = settleStore(of);
    if (!err && of.fresh) {
        err = wait ? storeLocal(of) : handOverStore(of);
    } else if (!err && of.dirty) {
        err = upload(of);
        // Changed bytes the store did not take stay the inode's open file,
        // which later opens join, and are tried again (see settle); once
        // stored they are the store's again.
        if (err) uploadLater(of);
        else releaseStoreHold(of);
    }
    if (!err) return 0;
    // A new file whose first contents did not reach the store leaves the
    // mount (close() says why); nothing of it may be uploaded later. One
    // that a close already handed over stays, and is tried again.
    if (of.fresh && (!of.heldForStore || of.broken) && dropLocal(of.ino) && !of.broken) of.broken = err;
    return err;
}

// Hands a staged file to the extension as the item's new contents.
// Called with the file's mutex held.
int Host::Impl::upload(OpenFile& of) {
    auto current = itemForIno(of.ino);
    if (!current.ok()) return current.err;
    of.identifier = current.value->itemIdentifier();
    auto changed = BasicItem::copyOf(*current.value);
    placeAt(of.ino, *changed);
    // The staged bytes' own time: that of their last write, or the one
    // a program set since (see op_setattr), as a local disk keeps it.
    changed->modified = wholeSeconds(clock().wall_now());
    struct stat st{};
    if (::fstat(of.fd, &st) == 0) {
        changed->size = st.st_size;
        changed->modified = toDate(st.st_mtim);
    }
    if (int err = keepLentBytes(of)) return err;
    of.lent = true;
    auto result = change(false, changed, kFieldContents | kFieldContentModificationDate, of.staged);
    if (result.err != ETIMEDOUT) of.lent = false;
    if (!result.ok()) return result.err;
    remap(of.identifier, result.value->itemIdentifier());
    of.identifier = result.value->itemIdentifier();
    patchListing(changed->parent, changed->name, result.value);
    of.dirty = false;
    return 0;
}

// Turns a read-only copy into a staged file with the same bytes, so it
// can be written and uploaded. Called with the file's mutex held.
int Host::Impl::makeWritable(OpenFile& of) {
    if (!of.staged.empty()) return 0;
    // Only the whole contents may become the staged file, which close()
    // uploads: never a part of them.
    if (of.arrival)
        if (int err = awaitArrival(*of.arrival, 0, true)) return err;
    auto staged = moveToCopy(of);
    if (!staged.ok()) return staged.err;
    of.staged = staged.value;
    of.local = true;
    return 0;
}

// Moves a staged file that was lent to the extension (see
// OpenFile::lent) to a copy of the open file's own, before its bytes
// change. Called with the file's mutex held.
int Host::Impl::keepLentBytes(OpenFile& of) {
    if (!of.lent) return 0;
    auto staged = moveToCopy(of);
    if (!staged.ok()) return staged.err;
    std::error_code ec;
    fs::remove(of.staged, ec);  // the extension's link keeps what it was handed
    of.staged = staged.value;
    of.lent = false;
    if (!of.waiting.empty()) {
        // The waiting link follows the bytes that are the file's now.
        fs::remove(of.waiting, ec);
        if (::link(of.staged.c_str(), of.waiting.c_str()) != 0) of.waiting.clear();
    }
    return 0;
}

// Copies the open file's bytes into a new staged file, which its
// descriptor reads and writes from then on; the new file's path. Called
// with the file's mutex held.
Outcome<fs::path> Host::Impl::moveToCopy(OpenFile& of) {
    int fd = -1;
    auto staged = newStagedFile(&fd);
    if (!staged.ok()) return staged;
    std::vector<char> buf(1 << 20);
    int err = 0;
    for (off_t pos = 0;;) {
        ssize_t n = ::pread(of.fd, buf.data(), buf.size(), pos);
        if (n == 0) break;
        if (n < 0 || ::write(fd, buf.data(), static_cast<size_t>(n)) != n) {
            err = errno ? errno : EIO;
            break;
        }
        pos += n;
    }
    if (err) {
        ::close(fd);
        std::error_code ec;
        fs::remove(staged.value, ec);
        return {{}, err};
    }
    {
        std::unique_lock<std::shared_mutex> swap(of.fd_lock);
        ::close(of.fd);
        of.fd = fd;
    }
    return staged;
}

// Cuts (or extends) the file's bytes to `length`; they then wait for an
// upload. Called with the file's mutex held.
int Host::Impl::cut(OpenFile& of, off_t length) {
    if (int err = makeWritable(of)) return err;
    if (int err = keepLentBytes(of)) return err;
    std::shared_lock<std::shared_mutex> use(of.fd_lock);
    if (::ftruncate(of.fd, length) != 0) return errno;
    of.size = length;
    of.dirty = true;
    return 0;
}

// Writes `size` bytes at `off` into the open file; how many it wrote. A
// failed write marks the file broken (its bytes are never uploaded).
Outcome<std::size_t> Host::Impl::writeBytes(OpenFile& of, const char* data, std::size_t size, off_t off) {
    ssize_t n = -1;
    int err = 0;
    {
        std::lock_guard<std::mutex> lock(of.mutex);
        // A file handed to the extension by a link gets bytes of its own first.
        err = keepLentBytes(of);
        if (!err) {
            std::shared_lock<std::shared_mutex> use(of.fd_lock);
            n = ::pwrite(of.fd, data, size, off);
            if (n < 0) {
                err = errno;
                if (!of.broken) of.broken = err;
            } else {
                of.dirty = true;
                if (off + n > of.size) of.size = off + n;
            }
        }
    }
    if (err) return {0, err};
    return {static_cast<std::size_t>(n), 0};
}

// The open file of `ino`, when a descriptor is open on it.
std::shared_ptr<OpenFile> Host::Impl::openFileOf(fuse_ino_t ino) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = open_by_ino.find(ino);
    return it == open_by_ino.end() ? nullptr : it->second;
}

// A new descriptor on the item `id` at `ino`: it joins the open file of
// the inode, or makes it (an empty staged file for a truncating open,
// else the fetched bytes: staged for writing, a read-only copy for
// reading, whose reads may start while the bytes arrive when `total`,
// the item's size, is known). A truncating open cuts the shared bytes to
// nothing.
Outcome<FileHandle*> Host::Impl::openHandle(fuse_ino_t ino, const ItemIdentifier& id, bool writable, bool truncate,
                                            std::optional<std::int64_t> total) {
    std::shared_ptr<OpenFile> of;
    std::shared_ptr<Opening> mine;
    std::shared_ptr<OpenFile> older;  // the copy a new one replaces
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            auto it = open_by_ino.find(ino);
            // A file whose fetch failed is fetched anew, and so is a
            // finished read-only copy for a reader: each reader reads
            // what the store holds at its open, even while the kernel
            // has yet to send the release of the descriptor that read
            // the last copy (close() does not wait for it). The earlier
            // descriptors move to the new copy once it is made (see
            // forwardLocked). A writer joins the copy, so that its
            // readers see what it writes, and a reader joins a fetch
            // still arriving or the mount's own bytes.
            if (it != open_by_ino.end() && (writable ? arrivalFailed(*it->second) : finishedCopy(*it->second))) {
                older = it->second;
                open_by_ino.erase(it);
                it = open_by_ino.end();
            }
            if (it != open_by_ino.end()) {
                of = it->second;
                ++of->handles;
                break;
            }
            auto other = opening.find(ino);
            if (truncate || other == opening.end()) {
                if (!truncate) opening.emplace(ino, mine = std::make_shared<Opening>());
                break;
            }
            // Another open fetches the bytes now, which are as new as
            // this open needs: wait for it, then join what it opened.
            auto theirs = other->second;
            if (!writable) ++theirs->readers;
            opening_ended.wait(lock, [&] { return theirs->done; });
            if (theirs->err) return {nullptr, theirs->err};
            if (!writable) {
                of = theirs->file;  // counted for this reader as the fetch ended
                break;
            }
            it = open_by_ino.find(ino);
            if (it != open_by_ino.end() && it->second == theirs->file && !(writable && arrivalFailed(*it->second))) {
                of = it->second;
                ++of->handles;
                break;
            }
            // Closed already, or failed since: look again.
        }
    }
    if (!of) {
        auto made = makeOpenFile(ino, id, writable, truncate, total);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (made.ok()) {
                // Another open of the inode may have finished first: join it.
                auto [it, added] = open_by_ino.emplace(ino, made.value);
                of = it->second;
                ++of->handles;
                if (older && !forwardLocked(*older, of)) older.reset();
            } else if (older && older->handles > 0) {
                // No newer copy: the descriptors of the older one keep it
                // as the inode's open file.
                open_by_ino.emplace(ino, older);
            }
            if (mine) {
                mine->done = true;
                mine->file = of;
                mine->err = made.err;
                if (made.ok()) of->handles += mine->readers;
                opening.erase(ino);
            }
        }
        if (mine) opening_ended.notify_all();
        if (!made.ok()) return {nullptr, made.err};
        if (older) releaseBytes(*older);
    }
    auto* fh = new FileHandle{of, writable};
    {
        std::lock_guard<std::mutex> lock(mutex);
        open_files.insert(fh);
    }
    if (writable || truncate) {
        int err = 0;
        {
            std::lock_guard<std::mutex> lock(of->mutex);
            err = truncate ? cut(*of, 0) : makeWritable(*of);
        }
        if (err) {
            closeHandle(fh);
            return {nullptr, err};
        }
    }
    return {fh, 0};
}

// Moves the descriptors still open on `older`, a copy that `newer` took
// the place of, to `newer`, with their count: they then see what later
// descriptors write, and the last close of any of them ends `newer`.
// True when it moved them (releaseBytes then closes what `older` held).
bool Host::Impl::forwardLocked(OpenFile& older, const std::shared_ptr<OpenFile>& newer) {
    if (older.handles == 0 || older.successor.load() || &older == newer.get()) return false;
    newer->handles += older.handles;
    older.handles = 0;
    older.next = newer;
    older.successor.store(newer.get(), std::memory_order_release);
    return true;
}

// Closes the descriptors of a copy whose descriptors moved to a newer
// one: nothing reads it any more (a read that resolved to it before the
// move holds its fd_lock shared, which this waits for), and a file kept
// open while it is reopened many times would otherwise hold a copy and
// its descriptors for each reopen.
void Host::Impl::releaseBytes(OpenFile& older) {
    {
        std::unique_lock<std::shared_mutex> use(older.fd_lock);
        if (older.fd >= 0) ::close(older.fd);
        older.fd = -1;
    }
    if (older.arrival) {
        std::lock_guard<std::mutex> lock(older.arrival->mutex);
        if (older.arrival->partial >= 0) ::close(older.arrival->partial);
        older.arrival->partial = -1;
    }
}

// The open file of a new descriptor on the item `id` at `ino` when no
// other descriptor has it: an empty staged file for a truncating open,
// else the fetched bytes (see openHandle).
Outcome<std::shared_ptr<OpenFile>> Host::Impl::makeOpenFile(fuse_ino_t ino, const ItemIdentifier& id, bool writable,
                                                            bool truncate, std::optional<std::int64_t> total) {
    // A local file has its open file for as long as it is local.
    if (isLocalId(id)) return {nullptr, ENOENT};
    auto made = std::make_shared<OpenFile>();
    made->identifier = id;
    made->ino = ino;
    if (truncate) {
        auto staged = newStagedFile(&made->fd);
        if (!staged.ok()) return {nullptr, staged.err};
        made->staged = staged.value;
        made->local = true;
        made->dirty = true;
        return {made, 0};
    }
    // A file opened for reading is read while its bytes arrive.
    const bool stream = !writable && total && *total > 0;
    auto fetched = stream ? fetch(id, made, *total) : fetch(id);
    if (!fetched.ok()) return {nullptr, fetched.err};
    if (made->arrival) {
        // made->fd is the arriving file
    } else if (writable) {
        auto staged = stageFetched(fetched.value, &made->fd);
        if (!staged.ok()) return {nullptr, staged.err};
        made->staged = staged.value;
        made->local = true;
    } else {
        made->fd = ::open(fetched.value.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        int e = errno;
        std::error_code ec;
        fs::remove(fetched.value, ec);  // the open descriptor keeps the data
        if (made->fd < 0) return {nullptr, e};
    }
    if (!made->arrival) {
        struct stat st{};
        if (::fstat(made->fd, &st) == 0) made->size = st.st_size;
    }
    return {made, 0};
}

// Puts the whole of a file just fetched for reading into the kernel's
// cache of `ino`; true when it did. Only at the inode's first open (see
// noteOpen) and for the descriptor that made the open file, fetched
// whole and as large as the kernel was told: every byte the kernel can
// then read from its cache is the fetched one, and the open may keep it.
bool Host::Impl::storeAtOpen(fuse_ino_t ino, const FileHandle& fh, std::optional<std::int64_t> listed) {
    const std::shared_ptr<OpenFile> of = fh.live();
    if (fh.writable || of->arrival || !listed) return false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (of->handles != 1) return false;
    }
    std::lock_guard<std::mutex> bytes(of->mutex);
    std::shared_lock<std::shared_mutex> use(of->fd_lock);
    const std::int64_t size = of->size;
    if (!of->staged.empty() || of->dirty || size != *listed || size <= 0 || size > kStoredAtOpen) return false;
    struct fuse_bufvec buf = FUSE_BUFVEC_INIT(static_cast<size_t>(size));
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = of->fd;
    buf.buf[0].pos = 0;
    return fuse_lowlevel_notify_store(se, ino, 0, &buf, FUSE_BUF_NO_SPLICE) == 0;
}

// The size the kernel is to see for `ino`: that of its open file, which
// holds the latest bytes, while one is open.
std::optional<std::int64_t> Host::Impl::openSize(fuse_ino_t ino) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = open_by_ino.find(ino);
    if (it == open_by_ino.end()) return std::nullopt;
    return it->second->size.load();
}

// Ends a descriptor; the last one of an inode drops its open file (whose
// bytes go with the last reference).
void Host::Impl::closeHandle(FileHandle* fh) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        open_files.erase(fh);
        auto of = fh->live();
        if (--of->handles == 0) {
            auto it = open_by_ino.find(of->ino);
            if (it != open_by_ino.end() && it->second == of) open_by_ino.erase(it);
        }
    }
    delete fh;
}

} // namespace orbisk::fileprovider
