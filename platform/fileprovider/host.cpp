// The FUSE host of one domain: the node table, the waits for the extension's
// completions and the low-level request handlers.
//
// Lock order: an open file's mutex (two at once only through std::lock, in a
// rename), then its fd_lock, then Impl::mutex (the node table, the open
// files by inode, the local files and the listing snapshots), then the
// change poller's own lock (taken by a poke after a local change). The page
// dropper's lock is a leaf, taken under an fd_lock held shared, and so is
// the settler queue's (StoreQueue), taken under an open file's mutex.
// Impl::mutex is never held while waiting for the extension; an open file's
// mutex may be (it serialises that file's uploads). Once the kernel has an
// answer it may release (and free) the handle: a request keeps its own
// reference to the open file for as long as it uses it.
//
// Open files: every descriptor of an inode shares one OpenFile (its bytes,
// its size and whether they still wait for an upload), made by the first
// open and dropped at the last release.
//
// Nodes: every entry handed to the kernel (lookup, create, mkdir, each entry
// of a listing with attributes) counts one lookup of its inode; the kernel's
// forget takes counts back, and a node whose count reaches zero is dropped.
// An item replaced or removed through the mount is detached from its node at
// once (its inode answers ENOENT) and the node is dropped at its forget.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <limits>
#include <numeric>
#include <map>
#include <set>
#include <shared_mutex>
#include <sys/stat.h>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/fileprovider/host_changes.h"
#include "platform/fileprovider/inode_index.h"
#include "platform/fileprovider/packed_texts.h"
#include "platform/pagecache/page_dropper.h"
#include "platform/unicode/unicode.h"

namespace orbisk::fileprovider {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kXattrDecorations = "user.orbisk.decorations";
constexpr const char* kXattrUserInfo = "user.orbisk.userinfo";
constexpr const char* kXattrCapabilities = "user.orbisk.capabilities";
constexpr const char* kXattrIdentifier = "user.orbisk.identifier";
constexpr const char* kXattrDomain = "user.orbisk.domain";
// A folder with more pages than this is refused rather than listed for ever.
constexpr int kMaxPages = 1'000'000;
// The preferred I/O size each item reports (1 MiB, the most the kernel
// puts into one request).
constexpr blksize_t kPreferredIoSize = 1 << 20;
// How long after its last listing a folder is watched for changes at least.
constexpr std::chrono::seconds kFolderInUse{60};
// A file fetched whole for reading and at most this large has its bytes put
// into the kernel's cache with the open, so that reading it costs no further
// round trip.
constexpr std::int64_t kStoredAtOpen = 64 * 1024;
// How long a read past the real end of a file that came shorter than listed
// waits for the answer that tells the kernel that end (see awaitEndTold).
constexpr std::chrono::milliseconds kEndToldGrace{50};

// An answer or an errno.
template <typename T>
struct Outcome {
    T value{};
    int err = 0;
    bool ok() const { return err == 0; }
};

// Shared between a waiting request and its completion, which may run on any
// thread, at any time, or never.
template <typename T>
struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    T value{};

    void complete(T v) {
        if (settle(std::move(v))) cv.notify_all();
    }
    // Stores the value without waking the waiter (the caller notifies `cv`
    // once it has let go of locks the waiter takes next); false when it was
    // done already, and a second call changes nothing.
    bool settle(T v) {
        std::lock_guard<std::mutex> lock(mutex);
        if (done) return false;
        value = std::move(v);
        done = true;
        return true;
    }
};

// Waits for `pending` up to `timeout` after the last change of `progress`
// (no limit: until it is done or `stop` says so; `stop` is asked at least
// every 200 ms). True when it is done, or when `ready` says the waiter can go
// on without it; false when the time ran out or it was stopped.
template <typename T>
bool await(Pending<T>& pending, const ProgressPtr& progress, std::optional<std::chrono::milliseconds> timeout,
           const std::function<bool()>& stop = {}, const std::function<bool()>& ready = {}) {
    Clock& c = clock();
    auto last_seen = progress ? progress->completedUnitCount() : 0;
    auto deadline = timeout ? c.now() + *timeout : Clock::steady_time::max();
    std::unique_lock<std::mutex> lock(pending.mutex);
    auto go_on = [&] { return pending.done || (ready && ready()); };
    for (;;) {
        auto slice = timeout ? std::min(deadline, c.now() + 200ms) : c.now() + 200ms;
        if (c.wait_until(lock, pending.cv, slice, go_on)) return true;
        if (stop && stop()) return go_on();
        if (progress) {
            auto seen = progress->completedUnitCount();
            if (seen != last_seen) {
                last_seen = seen;
                if (timeout) deadline = c.now() + *timeout;
            }
        }
        if (c.now() >= deadline) return go_on();
    }
}

struct ChangeResult {
    ItemPtr item;
    std::optional<Error> error;
};
struct FetchResult {
    std::optional<fs::path> file;
    ItemPtr item;
    std::optional<Error> error;
};

bool isFolder(const Item& item) { return item.contentType() == ContentType::directory; }

// Drives keep times to the second. A local file shows the time its store
// will keep, so its time does not move when the store's answer comes (an
// editor that compares a file's time before saving would take it for
// changed by another program and not save).
Date wholeSeconds(Date d) { return std::chrono::floor<std::chrono::seconds>(d); }

Date toDate(const struct timespec& ts) { return Date(std::chrono::seconds(ts.tv_sec)); }

// The flags that tell the owner's read, write and execute bits of `mode`.
std::uint32_t flagsOf(mode_t mode) {
    std::uint32_t flags = 0;
    if (mode & S_IRUSR) flags |= kUserReadable;
    if (mode & S_IWUSR) flags |= kUserWritable;
    if (mode & S_IXUSR) flags |= kUserExecutable;
    return flags;
}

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

struct timespec toTimespec(std::optional<Date> d) {
    struct timespec ts{};
    if (!d) return ts;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d->time_since_epoch()).count();
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1'000'000'000;
        ts.tv_sec -= 1;
    }
    return ts;
}

} // namespace

struct OpenFile;

// The contents of a file opened for reading while its fetch still runs. The
// extension writes them in order into the file it named, so the size of
// that file is how much has arrived; the completion then hands over the
// whole file, which takes the place of the arriving one.
struct Arrival {
    std::mutex mutex;  // guards the members below but `partial`
    std::condition_variable cv;
    // Taken (under the mutex) once the fetch completes: the open file is then
    // the completion's to finish; until then the completion leaves the file
    // it hands over to the opener.
    bool streaming = false;
    bool done = false;
    int err = 0;              // the fetch failed: reads of bytes that never came fail
    std::int64_t total = 0;   // the size the item was listed with
    std::uint64_t reports = 0;  // progress reports of the fetch so far
    std::weak_ptr<OpenFile> file;
    int partial = -1;         // the arriving file, for its size
    // Once done: the size of the whole file. When it came shorter than
    // listed, the kernel, which holds the listed size, reads ahead past the
    // real end in several requests and takes the end of the first short
    // answer it meets as the size; `endTold` is set once the answer that
    // ends at the real end has gone out.
    std::int64_t end = -1;
    bool endTold = false;

    // The whole file came, shorter than listed (with `mutex` held).
    bool cameShorter() const { return done && !err && end >= 0 && end < total; }

    ~Arrival() {
        if (partial >= 0) ::close(partial);
    }

    std::int64_t arrived() const {
        struct stat st{};
        return ::fstat(partial, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    }
};

// The first store of a new file under way: the extension took its bytes
// (it copies them before createItem returns) and answers later.
struct StoreUnderWay {
    Pending<ChangeResult> answer;
    ProgressPtr progress;
    std::shared_ptr<BasicItem> tmpl;  // the new item as it was handed over
};

// The new files whose handed-over store answered, or whose retry is due,
// by when they are due: what the host's settler thread works through.
struct StoreQueue {
    std::mutex mutex;  // a leaf: nothing else is taken under it
    std::condition_variable cv;
    bool stopped = false;
    struct Due {
        std::shared_ptr<OpenFile> file;
        bool retry;  // a failed store is to be tried again (else: a store answered)
    };
    std::multimap<Clock::steady_time, Due> due;

    void add(std::shared_ptr<OpenFile> file, Clock::steady_time at, bool retry = false) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopped) return;
            due.emplace(at, Due{std::move(file), retry});
        }
        cv.notify_one();
    }
};

// The bytes of one open file, shared by every descriptor of it, so that
// they all see and store one file as on a local disk: a cut or a write
// through one shows through the others at once, and each close hands the
// whole of it to the extension. A file opened for reading only holds the
// fetched copy; the first writable descriptor turns it into a staged file
// (the staging folder), which is what uploads hand over.
struct OpenFile {
    // Serialises changes of the bytes (writes, cuts, the staging of a
    // read-only copy) and uploads; guards the members below but `fd`.
    std::mutex mutex;
    // `fd` is replaced (under this lock held exclusively) only when a
    // read-only copy becomes a staged file; reads and writes hold it shared.
    std::shared_mutex fd_lock;
    int fd = -1;
    fs::path staged;  // empty while the file holds a read-only copy
    // Set with `staged`, for readers that hold only Impl::mutex: the bytes
    // are this mount's own from then on, not a copy of what the store held.
    std::atomic<bool> local{false};
    bool dirty = false;
    // The staged file was handed to the extension, which may hold it by a
    // link instead of a copy until it answers: its bytes must not change
    // before then. A write or cut meanwhile first moves the open file to a
    // copy of its own (see Impl::keepLentBytes); times set on it change
    // nothing the store gets (the hand-over names the file's time).
    bool lent = false;
    // A write to the staged file failed: its bytes are not what was written,
    // so they are never uploaded and every flush fails with this errno.
    int broken = 0;
    // Created through the mount and not stored yet: the host's own file (see
    // Impl::LocalFile), which its first close hands over as a new item.
    bool fresh = false;
    // That first store, handed to the extension by a close that did not
    // wait for its answer (see Impl::startStore); null once its answer was
    // taken.
    std::shared_ptr<StoreUnderWay> storing;
    // A new file counts one descriptor of its own from the close that hands
    // it over until it is stored or gone: it keeps its open file (which
    // later opens join) and its place among the local files meanwhile.
    bool heldForStore = false;
    int storeTries = 0;  // handed-over stores of it that failed in a row
    bool retryQueued = false;  // the settler holds a retry of its store
    // Its name was removed or replaced while it was open: its descriptors
    // go on reading and writing it, as on a local disk, and nothing of it
    // reaches the store any more.
    std::atomic<bool> unlinked{false};
    ItemIdentifier identifier;
    fuse_ino_t ino = 0;
    // The size of the bytes, read without the locks (attributes).
    std::atomic<std::int64_t> size{0};
    // Descriptors open on it (guarded by Impl::mutex).
    int handles = 0;
    // Set when it was opened while its contents still arrive; never changed.
    std::shared_ptr<Arrival> arrival;
    // Set (once, under Impl::mutex) when a newer copy of the item took this
    // one's place while descriptors still had it open: they read and write
    // the newer one from then on, so that every descriptor of the inode
    // sees one file, as on a local disk. `next` owns what `successor` names.
    std::shared_ptr<OpenFile> next;
    std::atomic<OpenFile*> successor{nullptr};

    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        if (!staged.empty()) fs::remove(staged, ec);
    }
};

// The completion of a fetch whose file was opened while the contents
// arrived: the whole file takes the arriving one's place (the same bytes),
// or, when the fetch failed, reads of what never came fail from now on.
static void finishArrival(Arrival& a, std::optional<fs::path> file, std::optional<Error> error, const fs::path& folder) {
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

// One descriptor: the open file it shares, and whether it may write.
struct FileHandle {
    std::shared_ptr<OpenFile> file;  // as opened; see live()
    bool writable = false;

    // The open file this descriptor reads and writes now: the one it opened,
    // or the newest copy that took its place (OpenFile::successor).
    std::shared_ptr<OpenFile> live() const {
        OpenFile* at = file.get();
        while (OpenFile* newer = at->successor.load(std::memory_order_acquire)) at = newer;
        return std::shared_ptr<OpenFile>(file, at);  // `file` owns the chain
    }
};

// A folder's children as one listing gave them: in the listing's order, and
// by name. The names sit one after another in one text and the index by
// name is their positions sorted by name, so a folder of many entries costs
// little more than its items and the bytes of their names.
class Children {
public:
    // Adds a child (before seal). False when the names would pass the 4 GiB
    // the index can point into.
    bool add(std::string_view name, ItemPtr item) {
        if (name.size() > std::numeric_limits<std::uint32_t>::max() - names_.size()) return false;
        names_.append(name);
        ends_.push_back(static_cast<std::uint32_t>(names_.size()));
        items_.push_back(std::move(item));
        return true;
    }
    // Ends the adding: repeated names are left out (the first stands) and
    // the index by name is made.
    void seal() {
        byName_.resize(items_.size());
        std::iota(byName_.begin(), byName_.end(), std::uint32_t{0});
        auto byNameThenPlace = [&](std::uint32_t a, std::uint32_t b) {
            const auto na = nameAt(a), nb = nameAt(b);
            return na != nb ? na < nb : a < b;
        };
        std::sort(byName_.begin(), byName_.end(), byNameThenPlace);
        std::vector<bool> repeated(items_.size(), false);
        bool any = false;
        for (std::size_t i = 1; i < byName_.size(); ++i)
            if (nameAt(byName_[i]) == nameAt(byName_[i - 1])) repeated[byName_[i]] = any = true;
        if (any) {
            Children kept;
            for (std::size_t i = 0; i < items_.size(); ++i)
                if (!repeated[i]) kept.add(nameAt(i), std::move(items_[i]));
            *this = std::move(kept);
            return seal();
        }
        names_.shrink_to_fit();
        ends_.shrink_to_fit();
        items_.shrink_to_fit();
    }

    std::size_t size() const { return items_.size(); }
    std::string_view nameAt(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(names_).substr(begin, ends_[i] - begin);
    }
    const ItemPtr& itemAt(std::size_t i) const { return items_[i]; }
    // The child named `name`, if any.
    ItemPtr find(std::string_view name) const {
        auto it = std::lower_bound(byName_.begin(), byName_.end(), name,
                                   [&](std::uint32_t i, std::string_view n) { return nameAt(i) < n; });
        if (it == byName_.end() || nameAt(*it) != name) return nullptr;
        return items_[*it];
    }

private:
    std::string names_;
    std::vector<std::uint32_t> ends_;  // where each name ends in `names_`
    std::vector<ItemPtr> items_;
    std::vector<std::uint32_t> byName_;  // positions, sorted by name
};

// The records of the inodes, by inode number. Inode numbers are handed out
// one after another, so records sit in pages of consecutive numbers: a record
// costs its own size and a listing's thousands of records a few pages, where
// a node-based map would add a block, a link and a bucket to each. A page goes
// when its last record does. Lookups give a slot (`first` the number,
// `second` the record) or null.
template <typename T>
class InodeTable {
public:
    struct Slot {
        fuse_ino_t first = 0;  // 0: the slot is free
        T second{};
    };
    using iterator = Slot*;

    iterator end() const { return nullptr; }
    std::size_t size() const { return count_; }

    iterator find(fuse_ino_t ino) const {
        auto page = pages_.find(ino / kPageSlots);
        if (page == pages_.end()) return nullptr;
        Slot& slot = page->second->slots[ino % kPageSlots];
        return slot.first == ino ? &slot : nullptr;
    }
    // The record of `ino`, which must be there.
    T& at(fuse_ino_t ino) const { return find(ino)->second; }
    // The record of `ino`, made (empty) when there is none.
    T& operator[](fuse_ino_t ino) {
        auto& page = pages_[ino / kPageSlots];
        if (!page) page = std::make_unique<Page>();
        Slot& slot = page->slots[ino % kPageSlots];
        if (slot.first != ino) {
            slot.first = ino;
            ++page->used;
            ++count_;
        }
        return slot.second;
    }
    void erase(iterator slot) {
        const fuse_ino_t ino = slot->first;
        *slot = Slot{};
        --count_;
        auto page = pages_.find(ino / kPageSlots);
        if (--page->second->used == 0) pages_.erase(page);
    }

private:
    static constexpr fuse_ino_t kPageSlots = 256;
    struct Page {
        std::array<Slot, kPageSlots> slots{};
        std::size_t used = 0;
    };
    std::unordered_map<fuse_ino_t, std::unique_ptr<Page>> pages_;
    std::size_t count_ = 0;
};

struct DirHandle {
    std::shared_ptr<const Children> entries;
    ItemIdentifier folder;
};

struct Host::Impl {
    std::shared_ptr<ReplicatedExtension> ext;
    HostOptions opt;
    struct fuse_session* se = nullptr;
    // The session's arguments as libfuse rewrote them (its own copies, freed
    // once the session is gone).
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    Date started = clock().wall_now();  // shown for items that carry no date
    // The owner every item shows: the host's own user and group, asked once
    // rather than at each of the many attributes a listing hands out.
    const uid_t owner_uid = ::getuid();
    const gid_t owner_gid = ::getgid();
    std::thread loop;
    // Gives back the page cache of fetched copies behind sequential readers:
    // the kernel keeps the bytes it read in pages of its own.
    orbisk::pagecache::PageDropper pages;
    std::atomic<bool> is_mounted{false};
    // Set while unmounting: waits without a time limit give up.
    std::atomic<bool> stopping{false};
    std::mutex run_mutex;  // guards mount/unmount
    std::mutex wait_mutex;
    std::condition_variable wait_cv;
    bool loop_ended = false;

    std::mutex mutex;  // guards the members below
    // One record per inode: the item it names, where it was last seen and
    // the kernel's lookups of it. A record stays while the kernel still
    // counts lookups of an inode that names nothing any more.
    //
    // A listing of many entries makes as many records, so a record is kept
    // small: its two texts sit in one packed block.
    struct Node {
        // The identifier (meaningful while `named`) and the name the inode
        // was last seen under.
        PackedTexts texts;
        // Where the inode was last seen (parent identifier and name), so an
        // item whose identifier the extension replaced can be found again.
        // Null when unknown; siblings share their parent's identifier.
        std::shared_ptr<const ItemIdentifier> parent;
        // The number stat shows: derived from the identifier the node was
        // made for, so an item the kernel forgot and looks up again shows
        // the same number under a new inode, and kept while the node
        // follows its item to a new identifier.
        std::uint64_t number = 0;
        std::uint64_t lookups : 62 = 0;  // never counted for the root
        std::uint64_t named : 1 = 0;
        // Opened since the node was made: until then the kernel's inode holds
        // no cached bytes (they come only through open files, and the inode
        // goes with its last lookup, as the node does).
        std::uint64_t opened : 1 = 0;

        std::string_view id() const { return texts.get(0).value_or(std::string_view()); }
        std::string_view name() const { return texts.get(1).value_or(std::string_view()); }
    };
    InodeTable<Node> nodes;
    // The inode of each named node by a hash of its identifier (see
    // inoOfLocked).
    InodeIndex by_id;
    // The hash each entry of `by_id` was entered under: that of its node's
    // identifier.
    const InodeIndex::HashOf hashOfIno = [this](fuse_ino_t ino) { return idHash(nodes.at(ino).id()); };
    static std::size_t idHash(std::string_view id) { return std::hash<std::string_view>{}(id); }
    // The parent identifier last given to a node, shared by the siblings
    // a listing hands out one after another.
    std::shared_ptr<const ItemIdentifier> last_parent;
    // Items made through the mount, by place (parent identifier, name), and
    // the inode each place leads to now. The extension may give such an item
    // its lasting identifier some time after it was made (once the store has
    // it): a lookup that then finds the item at that place under the new
    // identifier keeps the inode, so `cp` or an editor that compares a file's
    // inode before and after opening it sees one file.
    struct Made {
        fuse_ino_t ino;
        std::uint64_t number;  // the number stat shows for it, kept for the place
    };
    std::map<std::pair<ItemIdentifier, std::string>, Made> made_here;
    static constexpr std::size_t kMadeHereKept = 4096;
    // Files created through the mount and not stored yet, by inode and by
    // place. Such a file is the host's own until its first close (or fsync)
    // hands its whole bytes to the extension as a new item: nothing of it
    // reaches the store before then, one removed or renamed over before then
    // never does, and lookups and listings of its folder show it meanwhile.
    // Its node names it by an identifier of the host's own (kLocalMark
    // first), which never goes to the extension. A local file always counts
    // a descriptor: the kernel flushes before the last release, and from the
    // close that hands it over until its store is settled it counts one of
    // its own (see startStore), so its node and open file stay meanwhile.
    struct LocalFile {
        ItemIdentifier parent;
        std::string name;
        std::shared_ptr<OpenFile> file;
        std::uint32_t flags = kUserReadable | kUserWritable;
        std::optional<std::uint32_t> mode;  // bits a chmod set, stored with the file
    };
    std::unordered_map<fuse_ino_t, LocalFile> local_files;
    std::map<std::pair<ItemIdentifier, std::string>, fuse_ino_t> local_by_place;
    std::uint64_t next_local = 0;
    static constexpr char kLocalMark = '\x1f';
    static bool isLocalId(std::string_view id) { return !id.empty() && id.front() == kLocalMark; }
    // Snapshots of folders larger than this are dropped after a local change
    // rather than patched (see patchListingLocked).
    static constexpr std::size_t kPatchedListingMax = 20'000;
    fuse_ino_t next_ino = FUSE_ROOT_ID + 1;
    using Names = Children;
    struct Snapshot {
        Clock::steady_time taken;
        // The cache time, or for a costly listing as long as it took.
        Clock::steady_time::duration lifetime;
        std::shared_ptr<const Names> byName;
        bool fresh(Clock::steady_time now) const { return now - taken < lifetime; }
    };
    std::unordered_map<ItemIdentifier, Snapshot> listings;
    // The listing under way for lookups in each folder whose snapshot ran
    // out: later lookups wait for it instead of listing the folder again.
    // Its value is the folder's children, or null when the listing failed.
    using Refresh = Pending<std::shared_ptr<const Names>>;
    std::unordered_map<ItemIdentifier, std::shared_ptr<Refresh>> refreshing;
    // Counts the drops of each folder's snapshot: a listing that began
    // before a drop (a local change, a change seen elsewhere) leaves no
    // snapshot behind, as it may not show the change.
    std::unordered_map<ItemIdentifier, std::uint64_t> dropped;
    std::set<FileHandle*> open_files;
    // The open file of each inode with descriptors open on it.
    std::unordered_map<fuse_ino_t, std::shared_ptr<OpenFile>> open_by_ino;
    // An open that fetches its inode's bytes, for the other opens of the
    // inode that come meanwhile: they wait for its fetch and join what it
    // opened, or fail as it did, instead of fetching the item once more. The
    // engine runs the fetches of one item one after another, so a second
    // fetch would wait for the whole of the first before its first byte.
    struct Opening {
        bool done = false;
        std::shared_ptr<OpenFile> file;
        int err = 0;
    };
    std::unordered_map<fuse_ino_t, std::shared_ptr<Opening>> opening;
    std::condition_variable opening_ended;  // with `mutex`

    // When each folder was last listed: the folders in use, which the change
    // poller watches.
    struct Listed {
        Clock::steady_time at;
        Clock::steady_time::duration took;
    };
    std::unordered_map<ItemIdentifier, Listed> last_listed;
    // Made by mount() before requests are served, stopped by unmount().
    std::unique_ptr<ChangePoller> changes;
    // Takes the answers of the first stores that closes handed over without
    // waiting (see startStore); started by mount(), stopped by unmount().
    std::shared_ptr<StoreQueue> settler = std::make_shared<StoreQueue>();
    std::thread settler_thread;

    Impl(std::shared_ptr<ReplicatedExtension> e, HostOptions o);

    // ---- node table ----

    fuse_ino_t holdIno(const ItemIdentifier& id, std::pair<ItemIdentifier, std::string> place);
    void madeHere(fuse_ino_t parent, const std::string& name, fuse_ino_t ino);
    static std::uint64_t numberFor(const ItemIdentifier& id);
    std::uint64_t numberOf(fuse_ino_t ino);
    void nameNodeLocked(fuse_ino_t ino, Node& node, const ItemIdentifier& id);
    void unnameNodeLocked(fuse_ino_t ino, Node& node);
    fuse_ino_t inoOfLocked(std::string_view id) const;
    void unindexLocked(std::string_view id, fuse_ino_t ino);
    void placeNodeLocked(Node& node, ItemIdentifier parent, std::string_view name);
    void placeItem(const ItemIdentifier& id, const ItemIdentifier& parent, const std::string& name);
    std::optional<ItemIdentifier> idFor(fuse_ino_t ino);
    std::optional<fuse_ino_t> knownIno(const ItemIdentifier& id);
    void forget(fuse_ino_t ino, std::uint64_t n);
    void detach(fuse_ino_t ino);
    void dropNodeLocked(fuse_ino_t ino);
    std::size_t nodeCount();
    void dropListingLocked(const ItemIdentifier& folder);
    void forgetListing(const ItemIdentifier& folder);
    void patchListingLocked(const ItemIdentifier& folder, std::string_view name, const ItemPtr& item);
    void patchListing(const ItemIdentifier& folder, std::string_view name, const ItemPtr& item);

    // ---- files made here, not stored yet (see LocalFile) ----

    std::pair<fuse_ino_t, FileHandle*> addLocal(const ItemIdentifier& folder, const std::string& name,
                                                const std::shared_ptr<OpenFile>& of, std::uint32_t flags);
    static ItemPtr localItemLocked(const LocalFile& local);
    std::optional<std::pair<ItemPtr, std::shared_ptr<OpenFile>>> localAt(const ItemIdentifier& folder,
                                                                        const std::string& name);
    std::optional<ItemPtr> localItem(fuse_ino_t ino);
    void setLocalMode(fuse_ino_t ino, mode_t mode);
    bool hasLocalIn(const ItemIdentifier& folder);
    std::shared_ptr<const Names> withLocal(const ItemIdentifier& folder, std::shared_ptr<const Names> names);
    std::pair<fuse_ino_t, std::shared_ptr<OpenFile>> heldOpen(const ItemIdentifier& id);
    int replacing(const ItemPtr& item, const std::function<int()>& change);
    int removeStored(const ItemPtr& item);
    bool dropLocal(fuse_ino_t ino);

    // ---- the first store of a local file ----
    //
    // A close hands a new file's bytes to the extension and answers without
    // waiting for the store (kvfs --mount's close does not wait for its
    // upload either): the extension copies the bytes before createItem
    // returns and the engine has the request, so a kill of the host after
    // the close loses nothing of it. Until the answer is taken the file stays
    // local (lookups, listings and opens see it as before) and holds one
    // descriptor count of its own. Whatever then acts on the file under its
    // mutex (a further close, fsync, a rename or removal of it, a change of
    // its attributes) first takes the answer (settleStore), waiting for it
    // when it has not come; the settler thread takes the answers nobody
    // waits for, and tries a failed store again later.

    int storeLocal(OpenFile& of);
    int startStore(OpenFile& of);
    static bool storeAnswered(StoreUnderWay& under);
    int settleStore(OpenFile& of);
    void finishStore(OpenFile& of, const BasicItem& tmpl, const ItemPtr& created);
    void takeStoreHold(OpenFile& of);
    void releaseStoreHold(OpenFile& of);
    void releaseStoreHoldLocked(OpenFile& of);
    void retryStoreLater(OpenFile& of);
    void settle(const std::shared_ptr<OpenFile>& of, bool retry);
    void keepUnstored();
    void runSettler();
    int handOverStore(OpenFile& of);

    // ---- calls into the extension, each with its time limit ----

    // True when a wait for the extension on behalf of `req` is to end: the
    // host is unmounting or the kernel interrupted the request.
    bool abandonWait(fuse_req_t req) const { return stopping.load() || (req && fuse_req_interrupted(req)); }

    Outcome<ItemPtr> getItem(const ItemIdentifier& id);
    Outcome<ItemPtr> itemForIno(fuse_ino_t ino);
    ItemPtr snapshotItem(fuse_ino_t ino);
    Outcome<std::shared_ptr<const Names>> listChildren(const ItemIdentifier& folder, std::size_t* raw = nullptr,
                                                       fuse_req_t req = nullptr);
    Outcome<std::shared_ptr<const Names>> childrenToRead(const ItemIdentifier& folder, fuse_req_t req);
    void dropExpiredListingsLocked();
    static Outcome<ItemPtr> childIn(const Names& names, const std::string& name);
    Outcome<ItemPtr> findChild(const ItemIdentifier& folder, const std::string& name, fuse_req_t req = nullptr);
    Outcome<ItemPtr> leadRefresh(const ItemIdentifier& folder, const std::string& name,
                                 const std::shared_ptr<Refresh>& refresh, fuse_req_t req);
    Outcome<ItemPtr> change(bool create, ItemPtr item, ItemFieldSet fields, std::optional<fs::path> contents);
    int remove(const ItemPtr& item, bool recursive);
    Outcome<ItemPtr> rename(const ItemPtr& item, const ItemIdentifier& parent, const std::string& name,
                            ItemFieldSet fields);
    Outcome<fs::path> fetch(const ItemIdentifier& id, const std::shared_ptr<OpenFile>& into = nullptr,
                            std::int64_t total = 0);
    int awaitArrival(Arrival& a, std::int64_t want, bool whole);
    void awaitEndTold(Arrival& a, std::int64_t off);
    static void answeredRead(Arrival& a, std::int64_t off, std::int64_t want);
    static bool arrivalFailed(const OpenFile& of);
    static bool finishedCopy(const OpenFile& of);

    // ---- attributes ----

    struct stat statFor(fuse_ino_t ino, const Item& item);
    fuse_entry_param entryFor(const ItemPtr& item, const ItemIdentifier& folder, const std::string& name);
    Outcome<ItemPtr> writableFolder(fuse_ino_t parent);
    void placeAt(fuse_ino_t ino, BasicItem& item);
    Outcome<fs::path> newStagedFile(int* fd_out);
    Outcome<fs::path> stageFetched(const fs::path& fetched, int* fd_out);
    int flushFile(OpenFile& of, bool wait = true);
    int upload(OpenFile& of);
    int makeWritable(OpenFile& of);
    int keepLentBytes(OpenFile& of);
    Outcome<fs::path> moveToCopy(OpenFile& of);
    int cut(OpenFile& of, off_t length);
    std::shared_ptr<OpenFile> openFileOf(fuse_ino_t ino);
    Outcome<FileHandle*> openHandle(fuse_ino_t ino, const ItemIdentifier& id, bool writable, bool truncate,
                                    std::optional<std::int64_t> total = std::nullopt);
    bool forwardLocked(OpenFile& older, const std::shared_ptr<OpenFile>& newer);
    static void releaseBytes(OpenFile& older);
    Outcome<std::shared_ptr<OpenFile>> makeOpenFile(fuse_ino_t ino, const ItemIdentifier& id, bool writable,
                                                    bool truncate, std::optional<std::int64_t> total);
    bool noteOpen(fuse_ino_t ino);
    bool storeAtOpen(fuse_ino_t ino, const FileHandle& fh, std::optional<std::int64_t> listed);
    std::optional<std::int64_t> openSize(fuse_ino_t ino);
    void remap(const ItemIdentifier& from, const ItemIdentifier& to);
    HeldItems heldItems();
    void closeHandle(FileHandle* fh);
};

Host::Impl::Impl(std::shared_ptr<ReplicatedExtension> e, HostOptions o) : ext(std::move(e)), opt(std::move(o)) {
    nameNodeLocked(FUSE_ROOT_ID, nodes[FUSE_ROOT_ID], kRootContainerItemIdentifier);
}

// The inode of `id`, made when there is none, seen at `place`, with one
// more lookup counted: all at once, so a forget running meanwhile either
// leaves the node with this count or drops it before a new one is made.
fuse_ino_t Host::Impl::holdIno(const ItemIdentifier& id, std::pair<ItemIdentifier, std::string> place) {
    std::lock_guard<std::mutex> lock(mutex);
    fuse_ino_t ino;
    Node* node;
    if (auto known = inoOfLocked(id)) {
        ino = known;
        node = &nodes.at(ino);
    } else if (auto made = made_here.find(place); made != made_here.end()) {
        // A place made here: the inode it led to, when that still names
        // the item there; else a new one, which the place leads to now.
        auto held = nodes.find(made->second.ino);
        if (held != nodes.end() && held->second.named && held->second.name() == place.second) {
            ino = held->first;
            node = &held->second;
        } else {
            ino = next_ino++;
            node = &nodes[ino];
            node->number = made->second.number;
            made->second.ino = ino;
        }
        nameNodeLocked(ino, *node, id);
    } else {
        ino = next_ino++;
        node = &nodes[ino];
        nameNodeLocked(ino, *node, id);
    }
    if (node->number == 0) node->number = ino == FUSE_ROOT_ID ? FUSE_ROOT_ID : numberFor(id);
    if (ino == FUSE_ROOT_ID) return ino;
    placeNodeLocked(*node, std::move(place.first), std::move(place.second));
    ++node->lookups;
    return ino;
}

// The item of `ino` was made through the mount as `name` in the folder
// of inode `parent`. Its place is keyed by the folder's identifier as
// lookups there name it: the folder inode's, which may differ from the
// one the folder's item gave when the item was made.
void Host::Impl::madeHere(fuse_ino_t parent, const std::string& name, fuse_ino_t ino) {
    std::lock_guard<std::mutex> lock(mutex);
    auto folder = nodes.find(parent);
    if (folder == nodes.end() || !folder->second.named) return;
    if (made_here.size() >= kMadeHereKept) made_here.erase(made_here.begin());
    auto made = nodes.find(ino);
    if (made == nodes.end()) return;
    made_here[{ItemIdentifier(folder->second.id()), name}] = {ino, made->second.number};
}

// The number stat shows for an item: a 64-bit hash of its identifier
// with the top bit set, so it never meets the root's 1 or the unknown
// inode number readdir shows.
std::uint64_t Host::Impl::numberFor(const ItemIdentifier& id) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : id) hash = (hash ^ c) * 1099511628211ull;
    return hash | (1ull << 63);
}

// The number stat shows for `ino` (the inode itself when it has no node).
std::uint64_t Host::Impl::numberOf(fuse_ino_t ino) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = nodes.find(ino);
    return it == nodes.end() || it->second.number == 0 ? ino : it->second.number;
}

// Gives `node` (the record of `ino`) the identifier `id`, in the index too.
void Host::Impl::nameNodeLocked(fuse_ino_t ino, Node& node, const ItemIdentifier& id) {
    unnameNodeLocked(ino, node);
    // Another record of the identifier drops out of the index.
    if (auto other = inoOfLocked(id)) unindexLocked(id, other);
    node.texts.set(0, id);
    node.named = true;
    by_id.insert(idHash(id), ino, hashOfIno);
}

void Host::Impl::unnameNodeLocked(fuse_ino_t ino, Node& node) {
    if (!node.named) return;
    unindexLocked(node.id(), ino);
    node.named = false;
    node.texts.set(0, std::nullopt);
}

// The inode the index gives for `id`; 0 when none.
fuse_ino_t Host::Impl::inoOfLocked(std::string_view id) const {
    return by_id.find(idHash(id), [&](fuse_ino_t ino) {
        auto node = nodes.find(ino);
        return node != nodes.end() && node->second.named && node->second.id() == id;
    });
}

// Takes the index entry of `id` that leads to `ino` out, if there is one.
void Host::Impl::unindexLocked(std::string_view id, fuse_ino_t ino) {
    by_id.erase(idHash(id), ino, hashOfIno);
}

void Host::Impl::placeNodeLocked(Node& node, ItemIdentifier parent, std::string_view name) {
    if (!node.parent || *node.parent != parent) {
        if (!last_parent || *last_parent != parent)
            last_parent = std::make_shared<const ItemIdentifier>(std::move(parent));
        node.parent = last_parent;
    }
    if (node.name() != name || !node.texts.get(1)) node.texts.set(1, name);
}

// Records where the item `id` now is, when the kernel was handed it.
void Host::Impl::placeItem(const ItemIdentifier& id, const ItemIdentifier& parent, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    const fuse_ino_t ino = inoOfLocked(id);
    if (!ino) return;
    placeNodeLocked(nodes.at(ino), parent, name);
    // A moved item leaves the place it was made at to whatever comes there.
    std::erase_if(made_here, [ino](const auto& made) { return made.second.ino == ino; });
}

std::optional<ItemIdentifier> Host::Impl::idFor(fuse_ino_t ino) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = nodes.find(ino);
    if (it == nodes.end() || !it->second.named) return std::nullopt;
    return ItemIdentifier(it->second.id());
}

// The inode of an item the kernel was already handed, if any.
std::optional<fuse_ino_t> Host::Impl::knownIno(const ItemIdentifier& id) {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto ino = inoOfLocked(id)) return ino;
    return std::nullopt;
}

// The kernel dropped `n` lookups of `ino`; at zero the node goes.
void Host::Impl::forget(fuse_ino_t ino, std::uint64_t n) {
    if (ino == FUSE_ROOT_ID) return;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = nodes.find(ino);
    if (it == nodes.end() || it->second.lookups == 0) return;
    auto& node = it->second;
    node.lookups -= std::min<std::uint64_t>(n, node.lookups);
    if (node.lookups > 0) return;
    // A local file keeps its node while it is local (its store may still
    // be under way after its last close): it names the file's bytes.
    if (local_files.count(ino)) return;
    unnameNodeLocked(ino, node);
    nodes.erase(it);
}

// The item behind `ino` is gone or replaced: the inode names nothing any
// more, while the kernel's lookups of it are still counted.
void Host::Impl::detach(fuse_ino_t ino) {
    if (ino == FUSE_ROOT_ID) return;
    std::lock_guard<std::mutex> lock(mutex);
    dropNodeLocked(ino);
}

// The inode names nothing any more; its record goes unless the kernel
// still counts lookups of it.
void Host::Impl::dropNodeLocked(fuse_ino_t ino) {
    auto it = nodes.find(ino);
    if (it == nodes.end()) return;
    auto& node = it->second;
    if (node.lookups == 0) {
        unnameNodeLocked(ino, node);
        nodes.erase(it);
        return;
    }
    unnameNodeLocked(ino, node);
    node.parent.reset();
    node.texts.set(1, std::nullopt);
}

std::size_t Host::Impl::nodeCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return nodes.size();
}

// The folder's snapshot (and any refresh under way) no longer answers
// lookups: they list the folder again.
void Host::Impl::dropListingLocked(const ItemIdentifier& folder) {
    listings.erase(folder);
    refreshing.erase(folder);
    ++dropped[folder];
}

void Host::Impl::forgetListing(const ItemIdentifier& folder) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        dropListingLocked(folder);
    }
    // Every local change ends here: look for changes elsewhere soon.
    if (changes) changes->poke();
}

// A change made here goes into the folder's snapshot at once (`item` at
// `name`, or no item there), rather than dropping the snapshot: the next
// lookup in the folder (the next file of an untar) needs no new listing.
// A listing already on its way may not show the change and leaves no
// snapshot behind.
void Host::Impl::patchListingLocked(const ItemIdentifier& folder, std::string_view name, const ItemPtr& item) {
    auto it = listings.find(folder);
    if (it == listings.end() || !it->second.fresh(clock().now()) ||
        it->second.byName->size() > kPatchedListingMax) {
        dropListingLocked(folder);
        return;
    }
    refreshing.erase(folder);
    ++dropped[folder];
    const Names& old = *it->second.byName;
    auto patched = std::make_shared<Names>();
    for (std::size_t i = 0; i < old.size(); ++i)
        if (old.nameAt(i) != name) patched->add(old.nameAt(i), old.itemAt(i));
    if (item) patched->add(name, item);
    patched->seal();
    it->second.byName = std::move(patched);
}

void Host::Impl::patchListing(const ItemIdentifier& folder, std::string_view name, const ItemPtr& item) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        patchListingLocked(folder, name, item);
    }
    if (changes) changes->poke();
}

// Makes `of` (a new empty staged file) the local file `name` in
// `folder`: its node, counted as one lookup for the entry handed to the
// kernel, and its first descriptor.
std::pair<fuse_ino_t, FileHandle*> Host::Impl::addLocal(const ItemIdentifier& folder, const std::string& name,
                                                        const std::shared_ptr<OpenFile>& of, std::uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex);
    const fuse_ino_t ino = next_ino++;
    Node& node = nodes[ino];
    ItemIdentifier id(1, kLocalMark);
    id += std::to_string(++next_local);
    nameNodeLocked(ino, node, id);
    node.number = numberFor(id);
    placeNodeLocked(node, folder, name);
    node.lookups = 1;
    node.opened = 1;
    of->ino = ino;
    of->identifier = id;
    of->fresh = true;
    local_by_place[{folder, name}] = ino;
    local_files[ino] = LocalFile{folder, name, of, flags, std::nullopt};
    ++of->handles;
    open_by_ino[ino] = of;
    auto* fh = new FileHandle{of, true};
    open_files.insert(fh);
    // The folder's snapshot keeps answering lookups of its other names.
    ++dropped[folder];
    refreshing.erase(folder);
    return {ino, fh};
}

// What a local file shows as its item.
ItemPtr Host::Impl::localItemLocked(const LocalFile& local) {
    auto item = std::make_shared<BasicItem>();
    item->identifier = local.file->identifier;  // constant while the file is local
    item->parent = local.parent;
    item->name = local.name;
    item->size = local.file->size.load();
    item->flags = local.flags;
    item->mode = local.mode;
    item->caps = kAllowsReading | kAllowsWriting | kAllowsRenaming | kAllowsReparenting | kAllowsDeleting;
    struct stat st{};
    if (::fstat(local.file->fd, &st) == 0) item->modified = toDate(st.st_mtim);
    return item;
}

// The local file at a place: its item and its open file.
std::optional<std::pair<ItemPtr, std::shared_ptr<OpenFile>>> Host::Impl::localAt(const ItemIdentifier& folder,
                                                                                 const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto at = local_by_place.find({folder, name});
    if (at == local_by_place.end()) return std::nullopt;
    const LocalFile& local = local_files.at(at->second);
    return std::make_pair(localItemLocked(local), local.file);
}

std::optional<ItemPtr> Host::Impl::localItem(fuse_ino_t ino) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = local_files.find(ino);
    if (it == local_files.end()) return std::nullopt;
    return localItemLocked(it->second);
}

void Host::Impl::setLocalMode(fuse_ino_t ino, mode_t mode) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = local_files.find(ino);
    if (it == local_files.end()) return;
    it->second.flags = flagsOf(mode);
    it->second.mode = mode & 07777;
}

bool Host::Impl::hasLocalIn(const ItemIdentifier& folder) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = local_by_place.lower_bound({folder, std::string()});
    return it != local_by_place.end() && it->first.first == folder;
}

// The local files of `folder` join its children as a program reads them.
std::shared_ptr<const Host::Impl::Names> Host::Impl::withLocal(const ItemIdentifier& folder,
                                                               std::shared_ptr<const Names> names) {
    std::lock_guard<std::mutex> lock(mutex);
    auto first = local_by_place.lower_bound({folder, std::string()});
    if (first == local_by_place.end() || first->first.first != folder) return names;
    std::set<std::string_view> shadowed;
    for (auto it = first; it != local_by_place.end() && it->first.first == folder; ++it)
        shadowed.insert(it->first.second);
    auto merged = std::make_shared<Names>();
    for (std::size_t i = 0; i < names->size(); ++i)
        if (!shadowed.count(names->nameAt(i))) merged->add(names->nameAt(i), names->itemAt(i));
    for (auto it = first; it != local_by_place.end() && it->first.first == folder; ++it)
        merged->add(it->first.second, localItemLocked(local_files.at(it->second)));
    merged->seal();
    return merged;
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

// The local file `ino` leaves the mount without reaching the store (it
// was removed or replaced, or its first upload failed); false when it is
// no longer local (stored meanwhile). Called with its file's mutex held.
bool Host::Impl::dropLocal(fuse_ino_t ino) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = local_files.find(ino);
    if (it == local_files.end()) return false;
    local_by_place.erase({it->second.parent, it->second.name});
    it->second.file->fresh = false;
    it->second.file->unlinked = true;
    releaseStoreHoldLocked(*it->second.file);
    ++dropped[it->second.parent];
    refreshing.erase(it->second.parent);
    local_files.erase(it);
    dropNodeLocked(ino);
    return true;
}

// Hands a local file's bytes to the extension as a new item and waits
// for its answer; the node names that item from then on. Called with
// the file's mutex held.
int Host::Impl::storeLocal(OpenFile& of) {
    if (int err = startStore(of)) return err;
    return settleStore(of);
}

// Hands a local file's bytes to the extension as a new item; its answer
// is taken by settleStore. Called with the file's mutex held and no
// store under way.
int Host::Impl::startStore(OpenFile& of) {
    auto under = std::make_shared<StoreUnderWay>();
    auto tmpl = under->tmpl = std::make_shared<BasicItem>();
    std::shared_ptr<OpenFile> file;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = local_files.find(of.ino);
        if (it == local_files.end()) return 0;
        tmpl->parent = it->second.parent;
        tmpl->name = it->second.name;
        tmpl->flags = it->second.flags;
        tmpl->mode = it->second.mode;
        file = it->second.file;
    }
    if (int err = keepLentBytes(of)) return err;
    struct stat st{};
    if (::fstat(of.fd, &st) != 0) return errno;
    tmpl->size = st.st_size;
    tmpl->modified = toDate(st.st_mtim);
    of.storing = under;
    of.lent = true;
    of.dirty = false;  // a write from now on waits for an upload of its own
    std::weak_ptr<StoreUnderWay> answered = under;
    under->progress = ext->createItem(
        tmpl, kFieldContents | kFieldFilename | kFieldParentItemIdentifier | kFieldContentModificationDate,
        of.staged,
        [answered, file, queue = settler](ItemPtr result, ItemFieldSet, bool, std::optional<Error> error) {
            if (auto under = answered.lock()) under->answer.complete(ChangeResult{std::move(result), std::move(error)});
            queue->add(file, clock().now());
        });
    return 0;
}

bool Host::Impl::storeAnswered(StoreUnderWay& under) {
    std::lock_guard<std::mutex> lock(under.answer.mutex);
    return under.answer.done;
}

// Takes the answer of the store under way (waiting for it, within the
// request time limit): the node names the new item from then on. A
// store that failed leaves the file local, its bytes waiting; one that a
// close handed over is tried again later. Called with the file's mutex
// held.
int Host::Impl::settleStore(OpenFile& of) {
    std::shared_ptr<StoreUnderWay> under = std::move(of.storing);
    of.storing.reset();
    if (!under) return 0;
    int err = 0;
    ItemPtr made;
    if (!await(under->answer, under->progress, opt.requestTimeout)) {
        err = ETIMEDOUT;
    } else {
        of.lent = false;  // answered: the extension let go of the file
        std::lock_guard<std::mutex> lock(under->answer.mutex);
        if (under->answer.value.error) err = errnoFor(*under->answer.value.error);
        else if (!(made = under->answer.value.item)) err = EIO;
    }
    if (err) {
        of.dirty = true;
        if (of.heldForStore) retryStoreLater(of);
        return err;
    }
    finishStore(of, *under->tmpl, made);
    releaseStoreHold(of);
    return 0;
}

// The local file became the stored item `created`.
void Host::Impl::finishStore(OpenFile& of, const BasicItem& tmpl, const ItemPtr& created) {
    const ItemIdentifier id = created->itemIdentifier();
    {
        std::lock_guard<std::mutex> lock(mutex);
        local_by_place.erase({tmpl.parent, tmpl.name});
        local_files.erase(of.ino);
        // An object of that name the store held (made elsewhere since the
        // folder was listed) was replaced: its inode names nothing now.
        if (auto old = inoOfLocked(id); old && old != of.ino) dropNodeLocked(old);
        auto node = nodes.find(of.ino);
        if (node != nodes.end() && node->second.lookups == 0) {
            // The kernel forgot the inode while the store was under way.
            unnameNodeLocked(of.ino, node->second);
            nodes.erase(node);
        } else if (node != nodes.end()) {
            nameNodeLocked(of.ino, node->second, id);
            if (made_here.size() >= kMadeHereKept) made_here.erase(made_here.begin());
            made_here[{tmpl.parent, tmpl.name}] = {of.ino, node->second.number};
        }
        patchListingLocked(tmpl.parent, tmpl.name, created);
    }
    if (changes) changes->poke();
    of.identifier = id;
    of.fresh = false;
}

// Counts the descriptor a handed-over file holds of its own (see above).
void Host::Impl::takeStoreHold(OpenFile& of) {
    std::lock_guard<std::mutex> lock(mutex);
    if (of.heldForStore) return;
    of.heldForStore = true;
    of.storeTries = 0;
    ++of.handles;
}

void Host::Impl::releaseStoreHold(OpenFile& of) {
    std::lock_guard<std::mutex> lock(mutex);
    releaseStoreHoldLocked(of);
}

void Host::Impl::releaseStoreHoldLocked(OpenFile& of) {
    if (!of.heldForStore) return;
    of.heldForStore = false;
    if (--of.handles == 0) {
        auto it = open_by_ino.find(of.ino);
        if (it != open_by_ino.end() && it->second.get() == &of) open_by_ino.erase(it);
    }
}

// A handed-over store failed: it is tried again after a pause that
// doubles with each failure, up to a minute.
void Host::Impl::retryStoreLater(OpenFile& of) {
    if (of.retryQueued) return;
    std::shared_ptr<OpenFile> file;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = local_files.find(of.ino);
        if (it == local_files.end()) return;
        file = it->second.file;
    }
    const std::chrono::milliseconds pause = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(1000LL << std::min(of.storeTries, 6)), 60s);
    ++of.storeTries;
    of.retryQueued = true;
    settler->add(file, clock().now() + pause, true);
}

// What the settler does for `of` when its store answered, or when the
// retry of a failed one is due.
void Host::Impl::settle(const std::shared_ptr<OpenFile>& of, bool retry) {
    std::lock_guard<std::mutex> lock(of->mutex);
    if (retry) of->retryQueued = false;
    if (of->storing) {
        // Not answered yet: its completion brings the file back.
        if (!storeAnswered(*of->storing)) return;
        settleStore(*of);
        return;
    }
    if (!of->heldForStore) return;
    if (!of->fresh || of->unlinked) return releaseStoreHold(*of);
    if (!retry) return;  // its retry is queued
    // Its bytes are not what was written (a close reported it): nothing
    // more of it goes to the store.
    if (of->broken) return void(dropLocal(of->ino));
    if (int err = startStore(*of)) {
        (void)err;
        retryStoreLater(*of);
    }
}

// When the host stops: new files whose store failed and waits to be
// tried again are nobody's but the host's, and the staging folder is
// cleared at the next start. Their bytes move to the kept folder under
// their names, and the log says where. Called once the FUSE loop and
// the settler thread ended.
void Host::Impl::keepUnstored() {
    std::vector<std::pair<std::string, std::shared_ptr<OpenFile>>> unstored;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [ino, local] : local_files) unstored.emplace_back(local.name, local.file);
    }
    const fs::path kept = !opt.keptFolder.empty() ? opt.keptFolder : opt.stagingFolder.parent_path() / "Not stored";
    for (auto& [name, file] : unstored) {
        std::lock_guard<std::mutex> lock(file->mutex);
        if (!file->heldForStore || file->storing || file->unlinked || file->staged.empty()) continue;
        std::error_code ec;
        fs::create_directories(kept, ec);
        ::chmod(kept.c_str(), 0700);
        fs::path to = kept / name;
        for (int n = 2; fs::exists(to, ec); ++n) to = kept / (name + " (" + std::to_string(n) + ")");
        if (::rename(file->staged.c_str(), to.c_str()) != 0) {
            std::cerr << "orbisk-fileprovider: " << name << " was not stored and could not be kept: "
                      << std::strerror(errno) << "\n";
            continue;
        }
        file->staged.clear();
        std::cerr << "orbisk-fileprovider: " << name << " was not stored; its bytes are kept in " << to.string()
                  << "\n";
    }
}

// The settler thread: settles each file of the queue once it is due.
void Host::Impl::runSettler() {
    Clock& c = clock();
    const std::shared_ptr<StoreQueue> queue = settler;
    std::unique_lock<std::mutex> lock(queue->mutex);
    auto ready = [&] { return queue->stopped || (!queue->due.empty() && queue->due.begin()->first <= c.now()); };
    while (!queue->stopped) {
        if (!ready()) {
            auto until = c.now() + 1s;
            if (!queue->due.empty()) until = std::min(until, queue->due.begin()->first);
            c.wait_until(lock, queue->cv, until, ready);
            continue;
        }
        std::shared_ptr<OpenFile> file = std::move(queue->due.begin()->second.file);
        const bool retry = queue->due.begin()->second.retry;
        queue->due.erase(queue->due.begin());
        lock.unlock();
        settle(file, retry);
        file.reset();
        lock.lock();
    }
}

// The first store of `of` as a close hands it over: answered without
// waiting. A store that fails (also at once, with no engine to take it)
// is tried again later; the file stays on the mount meanwhile. Called
// with the file's mutex held.
int Host::Impl::handOverStore(OpenFile& of) {
    if (int err = startStore(of)) return err;
    if (of.storing) takeStoreHold(of);
    return 0;
}

Outcome<ItemPtr> Host::Impl::getItem(const ItemIdentifier& id) {
    auto pending = std::make_shared<Pending<ChangeResult>>();
    auto progress = ext->item(id, [pending](ItemPtr item, std::optional<Error> error) {
        pending->complete(ChangeResult{std::move(item), std::move(error)});
    });
    if (!await(*pending, progress, opt.requestTimeout)) return {nullptr, ETIMEDOUT};
    std::lock_guard<std::mutex> lock(pending->mutex);
    if (pending->value.error) return {nullptr, errnoFor(*pending->value.error)};
    if (!pending->value.item) return {nullptr, EIO};
    return {pending->value.item, 0};
}

// The item of an inode. When its identifier names no item any more (the
// extension may hand out a new identifier after an upload), the item is
// looked for again by parent and name, and the inode follows it.
Outcome<ItemPtr> Host::Impl::itemForIno(fuse_ino_t ino) {
    if (auto local = localItem(ino)) return {*local, 0};
    if (auto listed = snapshotItem(ino)) return {listed, 0};
    auto id = idFor(ino);
    if (!id) return {nullptr, ENOENT};
    auto item = getItem(*id);
    if (item.err != ENOENT || ino == FUSE_ROOT_ID) return item;
    std::pair<ItemIdentifier, std::string> place;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = nodes.find(ino);
        if (it == nodes.end() || !it->second.parent) return item;
        place = {*it->second.parent, std::string(it->second.name())};
        dropListingLocked(place.first);
    }
    auto again = findChild(place.first, place.second);
    if (!again.ok()) return item;
    remap(*id, again.value->itemIdentifier());
    return again;
}

// The item of `ino` as its folder's snapshot shows it, while that
// snapshot is fresh and names the same item there: what a lookup in the
// folder would hand the kernel now, without a call into the extension
// (the attributes, opens and time changes of an untar's files).
ItemPtr Host::Impl::snapshotItem(fuse_ino_t ino) {
    std::lock_guard<std::mutex> lock(mutex);
    auto node = nodes.find(ino);
    if (node == nodes.end() || !node->second.named || !node->second.parent) return nullptr;
    auto it = listings.find(*node->second.parent);
    if (it == listings.end() || !it->second.fresh(clock().now())) return nullptr;
    ItemPtr item = it->second.byName->find(node->second.name());
    return item && item->itemIdentifier() == node->second.id() ? item : nullptr;
}

// Every child of a folder, all pages, with unsafe, repeated and
// self-referring entries left out; `raw` counts what the extension gave.
//
// A listing has no time limit: however slow the store, the folder is
// listed once the extension has it. The wait ends early only when the
// kernel's request is interrupted (the program was signalled: EINTR) or
// the host is unmounted (EIO).
//
// With a cache time, the children are kept as the folder's snapshot:
// for that time, or for as long as the listing took when it was costly.
Outcome<std::shared_ptr<const Host::Impl::Names>> Host::Impl::listChildren(const ItemIdentifier& folder,
                                                                           std::size_t* raw, fuse_req_t req) {
    struct Observer final : EnumerationObserver {
        struct Result {
            std::vector<ItemPtr> items;
            std::optional<Page> next;
            std::optional<Error> error;
        };
        std::shared_ptr<Pending<Result>> pending = std::make_shared<Pending<Result>>();
        std::vector<ItemPtr> collected;  // guarded by pending->mutex
        void didEnumerateItems(std::vector<ItemPtr> items) override {
            std::lock_guard<std::mutex> lock(pending->mutex);
            if (pending->done) return;
            for (auto& i : items) collected.push_back(std::move(i));
        }
        void finishEnumerating(std::optional<Page> next) override {
            std::vector<ItemPtr> items;
            {
                std::lock_guard<std::mutex> lock(pending->mutex);
                items.swap(collected);
            }
            pending->complete(Result{std::move(items), std::move(next), std::nullopt});
        }
        void finishEnumeratingWithError(Error error) override {
            pending->complete(Result{{}, std::nullopt, std::move(error)});
        }
        std::optional<std::int64_t> suggestedPageSize() const override { return 200; }
    };

    const auto began = clock().now();
    std::uint64_t drops;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto d = dropped.find(folder);
        drops = d == dropped.end() ? 0 : d->second;
    }
    auto enumerator = ext->enumerator(folder);
    if (!enumerator) return {{}, EIO};
    std::vector<ItemPtr> all;
    Page page = Page::initialPageSortedByName();
    std::set<std::string> seen_pages;
    int err = 0;
    for (int n = 0;; ++n) {
        if (n >= kMaxPages) {
            err = EIO;
            break;
        }
        auto observer = std::make_shared<Observer>();
        auto pending = observer->pending;
        enumerator->enumerateItems(observer, page);
        if (!await(*pending, nullptr, std::nullopt, [&] { return abandonWait(req); })) {
            err = stopping ? EIO : EINTR;
            break;
        }
        std::lock_guard<std::mutex> lock(pending->mutex);
        if (pending->value.error) {
            err = errnoFor(*pending->value.error);
            break;
        }
        for (auto& i : pending->value.items) all.push_back(i);
        if (!pending->value.next) break;
        // A token that comes round again would list the folder for ever.
        if (!seen_pages.insert(pending->value.next->data).second) {
            err = EIO;
            break;
        }
        page = *pending->value.next;
    }
    enumerator->invalidate();
    if (err) return {{}, err};
    if (raw) *raw = all.size();
    // Repeated names are left out (the first stands).
    auto names = std::make_shared<Names>();
    for (auto& item : all) {
        if (!item) continue;
        std::string name = item->filename();
        ItemIdentifier id = item->itemIdentifier();
        if (!isSafeName(name)) continue;
        if (id.empty() || id == folder || id == kRootContainerItemIdentifier ||
            id == kTrashContainerItemIdentifier || id == kWorkingSetContainerItemIdentifier)
            continue;
        if (!names->add(name, std::move(item))) return {{}, EIO};  // a folder too large to hold
    }
    std::vector<ItemPtr>().swap(all);
    names->seal();
    const auto now = clock().now();
    const auto took = now - began;
    std::lock_guard<std::mutex> lock(mutex);
    last_listed[folder] = Listed{now, took};
    dropExpiredListingsLocked();
    if (opt.cacheSeconds > 0) {
        Clock::steady_time::duration lifetime = std::chrono::duration_cast<Clock::steady_time::duration>(
            std::chrono::duration<double>(opt.cacheSeconds));
        if (took > kCostlyListing) lifetime = std::max(lifetime, took);
        auto d = dropped.find(folder);
        if ((d == dropped.end() ? 0 : d->second) == drops) listings[folder] = Snapshot{now, lifetime, names};
    }
    return {std::move(names), 0};
}

// The children of a folder a program reads: its snapshot while it
// lasts, else a listing.
Outcome<std::shared_ptr<const Host::Impl::Names>> Host::Impl::childrenToRead(const ItemIdentifier& folder,
                                                                             fuse_req_t req) {
    std::shared_ptr<const Names> names;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = listings.find(folder);
        if (it != listings.end() && it->second.fresh(clock().now())) names = it->second.byName;
    }
    if (!names) {
        auto listed = listChildren(folder, nullptr, req);
        if (!listed.ok()) return listed;
        names = std::move(listed.value);
    }
    return {withLocal(folder, std::move(names)), 0};
}

// Snapshots whose time ran out answer no lookup any more: they go, and
// the items they hold with them.
void Host::Impl::dropExpiredListingsLocked() {
    const auto now = clock().now();
    std::erase_if(listings, [&](const auto& entry) { return !entry.second.fresh(now); });
}

Outcome<ItemPtr> Host::Impl::childIn(const Names& names, const std::string& name) {
    auto found = names.find(name);
    if (!found) return {nullptr, ENOENT};
    return {std::move(found), 0};
}

// A child by name: from the folder's snapshot while it lasts, else from
// a listing. Lookups that find the snapshot run out share one listing:
// the first lists the folder, the others wait for its answer (each as
// long as its own request lasts), so a folder is listed once per expiry
// however many of its entries the kernel looks up meanwhile.
Outcome<ItemPtr> Host::Impl::findChild(const ItemIdentifier& folder, const std::string& name, fuse_req_t req) {
    if (!isSafeName(name)) return {nullptr, ENOENT};
    if (auto local = localAt(folder, name)) return {local->first, 0};
    if (opt.cacheSeconds <= 0) {
        auto listed = listChildren(folder, nullptr, req);
        if (!listed.ok()) return {nullptr, listed.err};
        return childIn(*listed.value, name);
    }
    for (;;) {
        std::shared_ptr<Refresh> refresh;
        bool lead = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = listings.find(folder);
            if (it != listings.end() && it->second.fresh(clock().now())) return childIn(*it->second.byName, name);
            auto& slot = refreshing[folder];
            if (!slot) {
                slot = std::make_shared<Refresh>();
                lead = true;
            }
            refresh = slot;
        }
        if (lead) return leadRefresh(folder, name, refresh, req);
        if (!await(*refresh, nullptr, std::nullopt, [&] { return abandonWait(req); }))
            return {nullptr, stopping ? EIO : EINTR};
        std::shared_ptr<const Names> names;
        {
            std::lock_guard<std::mutex> lock(refresh->mutex);
            names = refresh->value;
        }
        if (names) return childIn(*names, name);
        // The listing failed (its own request may have been interrupted):
        // this lookup lists the folder itself.
    }
}

// Lists `folder` for the lookups waiting on `refresh` and answers `name`.
Outcome<ItemPtr> Host::Impl::leadRefresh(const ItemIdentifier& folder, const std::string& name,
                                         const std::shared_ptr<Refresh>& refresh, fuse_req_t req) {
    auto listed = listChildren(folder, nullptr, req);
    std::shared_ptr<const Names> names = listed.ok() ? listed.value : nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = refreshing.find(folder);
        if (it != refreshing.end() && it->second == refresh) refreshing.erase(it);
    }
    refresh->complete(names);
    if (!names) return {nullptr, listed.err};
    return childIn(*names, name);
}

Outcome<ItemPtr> Host::Impl::change(bool create, ItemPtr item, ItemFieldSet fields, std::optional<fs::path> contents) {
    auto pending = std::make_shared<Pending<ChangeResult>>();
    auto done = [pending](ItemPtr result, ItemFieldSet, bool, std::optional<Error> error) {
        pending->complete(ChangeResult{std::move(result), std::move(error)});
    };
    ProgressPtr progress = create ? ext->createItem(item, fields, std::move(contents), done)
                                  : ext->modifyItem(item, item->itemVersion(), fields, std::move(contents), done);
    if (!await(*pending, progress, opt.requestTimeout)) return {nullptr, ETIMEDOUT};
    std::lock_guard<std::mutex> lock(pending->mutex);
    if (pending->value.error) return {nullptr, errnoFor(*pending->value.error)};
    if (!pending->value.item) return {nullptr, EIO};
    return {pending->value.item, 0};
}

int Host::Impl::remove(const ItemPtr& item, bool recursive) {
    auto pending = std::make_shared<Pending<std::optional<Error>>>();
    auto progress = ext->deleteItem(item->itemIdentifier(), item->itemVersion(), recursive,
                                    [pending](std::optional<Error> error) { pending->complete(std::move(error)); });
    if (!await(*pending, progress, opt.requestTimeout)) return ETIMEDOUT;
    std::lock_guard<std::mutex> lock(pending->mutex);
    return pending->value ? errnoFor(*pending->value) : 0;
}

// Renames or moves `item` and checks the answer: an extension may answer
// a rename it did not carry out with the item as it was.
Outcome<ItemPtr> Host::Impl::rename(const ItemPtr& item, const ItemIdentifier& parent, const std::string& name,
                                    ItemFieldSet fields) {
    auto changed = BasicItem::copyOf(*item);
    changed->name = name;
    changed->parent = parent;
    auto result = change(false, changed, fields, std::nullopt);
    if (!result.ok()) return result;
    if (result.value->filename() != name ||
        ((fields & kFieldParentItemIdentifier) && result.value->parentItemIdentifier() != parent))
        return {nullptr, EIO};
    return result;
}

// Fetches an item's contents; the returned file is the host's to remove.
//
// With `into` (a file being opened for reading, whose listed size
// `total` is known), the wait ends as soon as the contents begin to
// arrive: `into` then reads them as they come (see Arrival), its
// completion is finished by finishArrival, and the path returned is
// empty. Without an arriving file it waits for the whole, as without.
Outcome<fs::path> Host::Impl::fetch(const ItemIdentifier& id, const std::shared_ptr<OpenFile>& into,
                                    std::int64_t total) {
    auto pending = std::make_shared<Pending<FetchResult>>();
    // Set when the wait gave up: a file handed over after that belongs
    // to no one and is removed by whichever side sees it last.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto arrival = into ? std::make_shared<Arrival>() : nullptr;
    auto progress = ext->fetchContents(
        id, std::nullopt,
        [pending, abandoned, arrival, folder = opt.fetchFolder](std::optional<fs::path> file, ItemPtr item,
                                                                std::optional<Error> e) {
            std::unique_lock<std::mutex> streaming;
            if (arrival) {
                streaming = std::unique_lock<std::mutex>(arrival->mutex);
                if (arrival->streaming) {
                    streaming.unlock();
                    return finishArrival(*arrival, std::move(file), std::move(e), folder);
                }
            }
            std::optional<fs::path> handed = file;
            // The waiter is woken only once the arrival is let go: it
            // takes that lock first thing, and would otherwise wake only
            // to wait for it.
            const bool settled = pending->settle(FetchResult{std::move(file), std::move(item), std::move(e)});
            if (streaming) streaming.unlock();
            if (settled) pending->cv.notify_all();
            std::error_code ec;
            if (handed && abandoned->load()) fs::remove(*handed, ec);
        });
    auto stop = [this] { return stopping.load(); };
    auto timedOut = [&]() -> Outcome<fs::path> {
        abandoned->store(true);
        std::lock_guard<std::mutex> lock(pending->mutex);
        std::error_code ec;
        if (pending->done && pending->value.file) fs::remove(*pending->value.file, ec);
        return {{}, stopping ? EIO : ETIMEDOUT};
    };
    std::function<bool()> arriving;
    if (arrival && progress) {
        // Only the arriving file ends the wait early; other changes (the
        // count set on success, just before the completion) leave the
        // waiter asleep.
        std::weak_ptr<Progress> watched = progress;
        progress->setChangeHandler([pending, watched] {
            auto p = watched.lock();
            if (!p || !p->fileURL()) return;
            { std::lock_guard<std::mutex> lock(pending->mutex); }
            pending->cv.notify_all();
        });
        arriving = [progress] { return progress->fileURL().has_value(); };
    }
    if (!await(*pending, progress, opt.requestTimeout, stop, arriving)) return timedOut();
    if (arrival) {
        std::unique_lock<std::mutex> lock(arrival->mutex);
        bool done;
        {
            std::lock_guard<std::mutex> p(pending->mutex);
            done = pending->done;
        }
        if (!done) {
            auto url = progress->fileURL();
            int fd = -1;
            if (url && (opt.fetchFolder.empty() || isStrictlyInside(opt.fetchFolder, *url)))
                fd = ::open(url->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            int sized = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
            if (sized >= 0) {
                arrival->partial = sized;
                arrival->total = total;
                arrival->file = into;
                arrival->streaming = true;
                into->fd = fd;
                into->size = total;
                into->arrival = arrival;
                progress->setChangeHandler([arrival] {
                    {
                        std::lock_guard<std::mutex> l(arrival->mutex);
                        ++arrival->reports;
                    }
                    arrival->cv.notify_all();
                });
                return {{}, 0};
            }
            if (fd >= 0) ::close(fd);
            // The arriving file could not be opened (it may have been
            // put in its place just now): wait for the whole.
            lock.unlock();
            progress->setChangeHandler(nullptr);
            if (!await(*pending, progress, opt.requestTimeout, stop)) return timedOut();
        }
    }
    if (progress) progress->setChangeHandler(nullptr);
    std::lock_guard<std::mutex> lock(pending->mutex);
    if (pending->value.error) return {{}, errnoFor(*pending->value.error)};
    if (!pending->value.file) return {{}, EIO};
    const fs::path& file = *pending->value.file;
    if (!opt.fetchFolder.empty() && !isStrictlyInside(opt.fetchFolder, file)) return {{}, EACCES};
    return {file, 0};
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

struct stat Host::Impl::statFor(fuse_ino_t ino, const Item& item) {
    struct stat st{};
    st.st_ino = numberOf(ino);
    bool dir = isFolder(item);
    auto caps = item.capabilities();
    auto flags = item.fileSystemFlags();
    mode_t perm = 0;
    if ((caps & kAllowsReading) && (flags & kUserReadable)) perm |= 0444;
    if ((caps & kAllowsWriting) && (flags & kUserWritable)) perm |= 0200;
    if (dir && (perm & 0444)) perm |= 0111;
    // Executable as it is readable, as chmod +x under the usual umask
    // leaves a file on a local disk.
    if (!dir && (flags & kUserExecutable)) perm |= (perm & 0444) ? 0111 : 0100;
    // Bits a program set and the item keeps show as they were set.
    if (auto kept = item.permissions()) perm = *kept & 07777;
    st.st_mode = (dir ? S_IFDIR : S_IFREG) | perm;
    st.st_nlink = dir ? 2 : 1;
    st.st_uid = owner_uid;
    st.st_gid = owner_gid;
    std::int64_t size = item.documentSize().value_or(0);
    if (!dir) size = openSize(ino).value_or(size);
    st.st_size = size < 0 ? 0 : size;
    // The size programs like `cp` take for each write: every write of a
    // file is one request to the host, so large pieces (the kernel's
    // most per request) cost fewer round trips than 4 KiB-based ones.
    st.st_blksize = kPreferredIoSize;
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_mtim = toTimespec(item.contentModificationDate().value_or(started));
    auto used = item.lastUsedDate();
    st.st_atim = used ? toTimespec(used) : st.st_mtim;
    st.st_ctim = st.st_mtim;
    return st;
}

// The entry of `item`, found in the folder `folder` under `name`. It
// counts as one lookup: an entry that does not reach the kernel is
// forgotten again by the caller.
fuse_entry_param Host::Impl::entryFor(const ItemPtr& item, const ItemIdentifier& folder, const std::string& name) {
    fuse_entry_param e{};
    e.ino = holdIno(item->itemIdentifier(), {folder, name});
    e.attr = statFor(e.ino, *item);
    e.attr_timeout = opt.cacheSeconds;
    e.entry_timeout = opt.cacheSeconds;
    return e;
}

// The folder's item, checked to allow new, removed or renamed entries.
Outcome<ItemPtr> Host::Impl::writableFolder(fuse_ino_t parent) {
    auto folder = itemForIno(parent);
    if (!folder.ok()) return folder;
    if (!isFolder(*folder.value)) return {nullptr, ENOTDIR};
    if (!(folder.value->capabilities() & kAllowsWriting)) return {nullptr, EACCES};
    return folder;
}

// Gives `item` the folder and name the host knows the inode by: a record
// may describe its parent in another form than the folder's identifier.
void Host::Impl::placeAt(fuse_ino_t ino, BasicItem& item) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = nodes.find(ino);
    if (it == nodes.end() || !it->second.parent) return;
    item.parent = *it->second.parent;
    item.name = it->second.name();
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
// stands for it. Called with the file's mutex held.
// With `wait` false (a close), a new file's first store is handed over
// without waiting for its answer.
int Host::Impl::flushFile(OpenFile& of, bool wait) {
    // A file whose name is gone keeps its bytes for its descriptors only.
    if (of.unlinked) return 0;
    int err = of.broken;
    if (!err && of.storing) err = settleStore(of);
    if (!err && of.fresh) err = wait ? storeLocal(of) : handOverStore(of);
    else if (!err && of.dirty) err = upload(of);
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
            opening_ended.wait(lock, [&] { return theirs->done; });
            if (theirs->err) return {nullptr, theirs->err};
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

// Notes an open of `ino`; true when it is the first since its node was
// made, so the kernel holds no cached bytes of it.
bool Host::Impl::noteOpen(fuse_ino_t ino) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = nodes.find(ino);
    if (it == nodes.end()) return false;
    const bool first = !it->second.opened;
    it->second.opened = 1;
    return first;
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

// An item that got a new identifier keeps its inode.
void Host::Impl::remap(const ItemIdentifier& from, const ItemIdentifier& to) {
    if (from == to) return;
    std::lock_guard<std::mutex> lock(mutex);
    const fuse_ino_t ino = inoOfLocked(from);
    if (!ino) return;
    if (auto old = inoOfLocked(to)) dropNodeLocked(old);
    nameNodeLocked(ino, nodes.at(ino), to);
}

// What the change poller reads of the node table.
HeldItems Host::Impl::heldItems() {
    HeldItems held;
    // A folder is in use while the kernel may hold entries from its last
    // listing, and while the extension may answer from its caches.
    const auto window = std::max<std::chrono::duration<double>>(kFolderInUse, 2 * opt.cacheSeconds * 1s);
    held.folders = [this, window] {
        auto now = clock().now();
        std::lock_guard<std::mutex> lock(mutex);
        dropExpiredListingsLocked();
        std::vector<HeldItems::Folder> out;
        for (auto it = last_listed.begin(); it != last_listed.end();) {
            if (now - it->second.at > window) {
                it = last_listed.erase(it);
                continue;
            }
            if (auto ino = inoOfLocked(it->first))
                out.push_back({it->first, ino, quietAfterListing(it->second.at, it->second.took)});
            ++it;
        }
        return out;
    };
    held.placeOf = [this](const ItemIdentifier& id) -> std::optional<HeldItems::Place> {
        std::lock_guard<std::mutex> lock(mutex);
        HeldItems::Place place;
        place.ino = inoOfLocked(id);
        if (!place.ino) return std::nullopt;
        const auto& seen = nodes.at(place.ino);
        if (seen.parent) {
            place.parent = *seen.parent;
            place.name = seen.name();
            place.parentIno = inoOfLocked(place.parent);
        }
        return place;
    };
    held.forgetListing = [this](const ItemIdentifier& folder) {
        std::lock_guard<std::mutex> lock(mutex);
        dropListingLocked(folder);
    };
    held.snapshotAgrees = [this](const ItemIdentifier& folder, const std::vector<ItemPtr>& items) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = listings.find(folder);
        if (it == listings.end() || !it->second.fresh(clock().now())) return false;
        const Names& names = *it->second.byName;
        std::size_t shown = 0;
        for (const auto& item : items) {
            if (!item || !isSafeName(item->filename())) continue;
            // A local file whose store is under way: the item is what
            // its store made, which the snapshot takes once it is settled.
            if (local_by_place.count({folder, item->filename()})) continue;
            ++shown;
            auto held = names.find(item->filename());
            if (!held || held->itemIdentifier() != item->itemIdentifier() ||
                held->documentSize() != item->documentSize() || isFolder(*held) != isFolder(*item))
                return false;
        }
        return shown == names.size();
    };
    held.madeHere = [this](const ItemIdentifier& folder, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        return local_by_place.count({folder, name}) > 0 || made_here.count({folder, name}) > 0;
    };
    return held;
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

namespace {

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

void op_init(void*, struct fuse_conn_info* conn) {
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

// The attributes of an open file whose name is gone (removed or replaced
// while open): what its descriptors still read and write, with no link.
struct stat unlinkedStat(Host::Impl* h, fuse_ino_t ino, const OpenFile& of) {
    struct stat st{};
    {
        std::shared_lock<std::shared_mutex> use(const_cast<OpenFile&>(of).fd_lock);
        ::fstat(of.fd, &st);
    }
    st.st_ino = h->numberOf(ino);
    st.st_mode = S_IFREG | 0600;
    st.st_nlink = 0;
    st.st_uid = h->owner_uid;
    st.st_gid = h->owner_gid;
    st.st_size = of.size;
    st.st_blksize = kPreferredIoSize;
    st.st_blocks = (st.st_size + 511) / 512;
    return st;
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
        struct stat st = unlinkedStat(h, ino, *of);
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
    auto listed = h->childrenToRead(*id, req);
    if (!listed.ok()) return void(fuse_reply_err(req, listed.err));
    auto* dh = new DirHandle{std::move(listed.value), *id};
    fi->fh = reinterpret_cast<uint64_t>(dh);
    if (fuse_reply_open(req, fi) != 0) delete dh;
}

void readdir_common(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi, bool plus) {
    auto* h = self(req);
    auto* dh = reinterpret_cast<DirHandle*>(fi->fh);
    std::vector<char> buf(size);
    size_t used = 0;
    std::vector<fuse_ino_t> counted;  // entries with attributes in this answer
    // Offsets: 1 and 2 are "." and "..", 3 + i the i-th entry.
    const Children& entries = *dh->entries;
    auto total = static_cast<off_t>(entries.size()) + 2;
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
            if (plus) {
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
                len = fuse_add_direntry_plus(req, buf.data() + used, size - used, name.c_str(), &none, i + 1);
            } else {
                len = fuse_add_direntry_plus(req, buf.data() + used, size - used, name.c_str(), &e, i + 1);
            }
        } else {
            len = fuse_add_direntry(req, buf.data() + used, size - used, name.c_str(), &e.attr, i + 1);
        }
        if (len > size - used) {
            if (plus && i >= 2) h->forget(e.ino, 1);  // comes again in the next answer
            break;
        }
        used += len;
        if (plus && i >= 2) counted.push_back(e.ino);
    }
    if (fuse_reply_buf(req, buf.data(), used) == -ENOENT)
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
    auto id = h->idFor(ino);
    if (!id) return void(fuse_reply_err(req, ENOENT));
    auto item = h->itemForIno(ino);
    if (!item.ok()) return void(fuse_reply_err(req, item.err));
    *id = item.value->itemIdentifier();
    if (isFolder(*item.value)) return void(fuse_reply_err(req, EISDIR));
    int mode = fi->flags & O_ACCMODE;
    bool writable = mode != O_RDONLY;
    if (writable && !(item.value->capabilities() & kAllowsWriting)) return void(fuse_reply_err(req, EACCES));
    if (!writable && !(item.value->capabilities() & kAllowsReading)) return void(fuse_reply_err(req, EACCES));

    auto opened = h->openHandle(ino, *id, writable, writable && (fi->flags & O_TRUNC), item.value->documentSize());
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
    auto* h = self(req);
    auto* fh = reinterpret_cast<FileHandle*>(fi->fh);
    if (!fh->writable) return void(fuse_reply_err(req, EBADF));
    std::shared_ptr<OpenFile> of = fh->live();
    ssize_t n = -1;
    int err = 0;
    {
        std::lock_guard<std::mutex> lock(of->mutex);
        // A file handed to the extension by a link gets bytes of its own first.
        err = h->keepLentBytes(*of);
        if (!err) {
            std::shared_lock<std::shared_mutex> use(of->fd_lock);
            n = ::pwrite(of->fd, data, size, off);
            if (n < 0) {
                err = errno;
                if (!of->broken) of->broken = err;
            } else {
                of->dirty = true;
                if (off + n > of->size) of->size = off + n;
            }
        }
    }
    if (err) return void(fuse_reply_err(req, err));
    fuse_reply_write(req, static_cast<size_t>(n));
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

// A create of a name that exists opens that file (the kernel's entry for
// the name may be older than the item); a new name becomes a local file,
// which its first close stores.
void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi) {
    auto* h = self(req);
    if (!S_ISREG(mode)) return void(fuse_reply_err(req, EPERM));
    if (int err = nameErrno(name)) return void(fuse_reply_err(req, err));
    auto folder = h->writableFolder(parent);
    if (!folder.ok()) return void(fuse_reply_err(req, folder.err));
    const ItemIdentifier folder_id = folder.value->itemIdentifier();
    auto existing = h->findChild(folder_id, name, req);
    if (existing.ok()) {
        if (fi->flags & O_EXCL) return void(fuse_reply_err(req, EEXIST));
        if (isFolder(*existing.value)) return void(fuse_reply_err(req, EISDIR));
        if (!(existing.value->capabilities() & kAllowsWriting)) return void(fuse_reply_err(req, EACCES));
        auto e = h->entryFor(existing.value, folder_id, name);
        auto opened = h->openHandle(e.ino, existing.value->itemIdentifier(), true, fi->flags & O_TRUNC,
                                    existing.value->documentSize());
        if (!opened.ok()) {
            h->forget(e.ino, 1);
            return void(fuse_reply_err(req, opened.err));
        }
        h->noteOpen(e.ino);
        e.attr.st_size = opened.value->live()->size;
        fi->fh = reinterpret_cast<uint64_t>(opened.value);
        int replied = fuse_reply_create(req, &e, fi);
        if (replied == -ENOENT) h->forget(e.ino, 1);
        if (replied != 0) h->closeHandle(opened.value);
        return;
    }
    if (existing.err != ENOENT) return void(fuse_reply_err(req, existing.err));

    auto of = std::make_shared<OpenFile>();
    auto staged = h->newStagedFile(&of->fd);
    if (!staged.ok()) return void(fuse_reply_err(req, staged.err));
    of->staged = staged.value;
    of->local = true;
    of->dirty = true;
    const mode_t perm = mode & ~fuse_req_ctx(req)->umask;
    std::uint32_t flags = kUserReadable | kUserWritable;
    if (perm & S_IXUSR) flags |= kUserExecutable;
    auto [ino, fh] = h->addLocal(folder_id, name, of, flags);
    fuse_entry_param e{};
    e.ino = ino;
    if (auto item = h->localItem(ino)) e.attr = h->statFor(ino, **item);
    e.attr_timeout = h->opt.cacheSeconds;
    e.entry_timeout = h->opt.cacheSeconds;
    fi->fh = reinterpret_cast<uint64_t>(fh);
    int replied = fuse_reply_create(req, &e, fi);
    if (replied == -ENOENT) h->forget(e.ino, 1);
    if (replied != 0) {
        std::lock_guard<std::mutex> lock(of->mutex);
        h->dropLocal(ino);
        h->closeHandle(fh);
    }
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    auto* h = self(req);
    if (int err = nameErrno(name)) return void(fuse_reply_err(req, err));
    auto folder = h->writableFolder(parent);
    if (!folder.ok()) return void(fuse_reply_err(req, folder.err));
    auto tmpl = std::make_shared<BasicItem>();
    tmpl->parent = folder.value->itemIdentifier();
    tmpl->name = name;
    tmpl->type = ContentType::directory;
    tmpl->modified = wholeSeconds(clock().wall_now());
    if (h->localAt(tmpl->parent, name)) return void(fuse_reply_err(req, EEXIST));
    auto created = h->change(true, tmpl, kFieldFilename | kFieldParentItemIdentifier, std::nullopt);
    if (!created.ok()) return void(fuse_reply_err(req, created.err));
    h->patchListing(tmpl->parent, tmpl->name, created.value);
    auto e = h->entryFor(created.value, tmpl->parent, tmpl->name);
    h->madeHere(parent, name, e.ino);
    replyEntry(h, req, e);
}

// Removes an entry. A local file leaves without a trace; an open file of a
// removed item goes on for its descriptors only (its mutex is held across
// the removal, so a close running meanwhile uploads it before the removal
// or not at all).
void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool dir) {
    auto* h = self(req);
    auto folder = h->writableFolder(parent);
    if (!folder.ok()) return void(fuse_reply_err(req, folder.err));
    const ItemIdentifier folder_id = folder.value->itemIdentifier();
    if (auto local = h->localAt(folder_id, name)) {
        if (dir) return void(fuse_reply_err(req, ENOTDIR));
        std::lock_guard<std::mutex> lock(local->second->mutex);
        h->settleStore(*local->second);  // a store under way ends first, stored or not
        if (h->dropLocal(local->second->ino)) return void(fuse_reply_err(req, 0));
        // Stored meanwhile: it is removed as a stored item.
    }
    auto child = h->findChild(folder_id, name, req);
    if (!child.ok()) return void(fuse_reply_err(req, child.err));
    if (dir != isFolder(*child.value)) return void(fuse_reply_err(req, dir ? ENOTDIR : EISDIR));
    if (!(child.value->capabilities() & kAllowsDeleting)) return void(fuse_reply_err(req, EACCES));
    if (dir) {
        if (h->hasLocalIn(child.value->itemIdentifier())) return void(fuse_reply_err(req, ENOTEMPTY));
        std::size_t raw = 0;
        auto listed = h->listChildren(child.value->itemIdentifier(), &raw, req);
        if (!listed.ok()) return void(fuse_reply_err(req, listed.err));
        if (raw > 0) return void(fuse_reply_err(req, ENOTEMPTY));
    }
    int err = h->removeStored(child.value);
    if (!err) h->patchListing(folder_id, name, nullptr);
    else h->forgetListing(folder_id);
    fuse_reply_err(req, err);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_entry(req, parent, name, false); }
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { remove_entry(req, parent, name, true); }

// Moves an entry. A local source is stored first (a move is made on the
// store); a local target leaves without a trace. The open files of the
// moved and the replaced item are held across the move, so that no close
// uploads either under a name it no longer has.
void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
    auto* h = self(req);
    if (flags & RENAME_EXCHANGE) return void(fuse_reply_err(req, EINVAL));
    if (int err = nameErrno(newname)) return void(fuse_reply_err(req, err));
    auto from = h->writableFolder(parent);
    if (!from.ok()) return void(fuse_reply_err(req, from.err));
    auto to = newparent == parent ? from : h->writableFolder(newparent);
    if (!to.ok()) return void(fuse_reply_err(req, to.err));
    const ItemIdentifier from_id = from.value->itemIdentifier(), to_id = to.value->itemIdentifier();
    if (auto local = h->localAt(from_id, name)) {
        std::lock_guard<std::mutex> lock(local->second->mutex);
        if (int err = h->flushFile(*local->second)) return void(fuse_reply_err(req, err));
    }
    auto child = h->findChild(from_id, name, req);
    if (!child.ok()) return void(fuse_reply_err(req, child.err));
    ItemFieldSet fields = 0;
    if (std::string(name) != newname) fields |= kFieldFilename;
    if (from_id != to_id) fields |= kFieldParentItemIdentifier;
    if (!fields) return void(fuse_reply_err(req, 0));
    auto caps = child.value->capabilities();
    if (((fields & kFieldFilename) && !(caps & kAllowsRenaming)) ||
        ((fields & kFieldParentItemIdentifier) && !(caps & kAllowsReparenting)))
        return void(fuse_reply_err(req, EACCES));
    const bool src_dir = isFolder(*child.value);

    if (auto local = h->localAt(to_id, newname)) {
        if (flags & RENAME_NOREPLACE) return void(fuse_reply_err(req, EEXIST));
        if (src_dir) return void(fuse_reply_err(req, ENOTDIR));
        std::lock_guard<std::mutex> lock(local->second->mutex);
        h->settleStore(*local->second);
        // Stored meanwhile, it is replaced as a stored item below.
        h->dropLocal(local->second->ino);
    }
    h->forgetListing(to_id);
    auto target = h->findChild(to_id, newname, req);
    // The item the move replaces. It is never removed before the source is in
    // its place: the move goes onto it, and it is dropped only when that
    // worked, so a failed move leaves both as they were.
    ItemPtr replaced;
    if (target.ok()) {
        if (flags & RENAME_NOREPLACE) return void(fuse_reply_err(req, EEXIST));
        if (target.value->itemIdentifier() == child.value->itemIdentifier()) return void(fuse_reply_err(req, 0));
        const bool dst_dir = isFolder(*target.value);
        if (dst_dir && !src_dir) return void(fuse_reply_err(req, EISDIR));
        if (!dst_dir && src_dir) return void(fuse_reply_err(req, ENOTDIR));
        if (dst_dir) {
            std::size_t raw = 0;
            auto listed = h->listChildren(target.value->itemIdentifier(), &raw, req);
            if (!listed.ok()) return void(fuse_reply_err(req, listed.err));
            if (raw > 0 || h->hasLocalIn(target.value->itemIdentifier())) return void(fuse_reply_err(req, ENOTEMPTY));
        }
        if (!(target.value->capabilities() & kAllowsDeleting)) return void(fuse_reply_err(req, EACCES));
        replaced = target.value;
    } else if (target.err != ENOENT) {
        return void(fuse_reply_err(req, target.err));
    }

    auto moved_of = h->heldOpen(child.value->itemIdentifier()).second;
    auto [replaced_ino, replaced_of] =
        replaced ? h->heldOpen(replaced->itemIdentifier()) : std::pair<fuse_ino_t, std::shared_ptr<OpenFile>>{};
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

    auto result = h->rename(child.value, to_id, newname, fields);
    if (result.err == EEXIST && replaced) {
        // The extension does not move onto an existing item: the target
        // steps aside under a hidden name first and comes back when the move
        // fails; only after the move is it removed.
        std::string aside = ".orbisk-replaced-" + std::to_string(clock().wall_now().time_since_epoch().count());
        auto stepped = h->rename(replaced, to_id, aside, kFieldFilename);
        if (!stepped.ok()) {
            h->forgetListing(to_id);
            return void(fuse_reply_err(req, stepped.err));
        }
        result = h->rename(child.value, to_id, newname, fields);
        if (!result.ok())
            h->rename(stepped.value, to_id, newname, kFieldFilename);
        else
            h->remove(stepped.value, false);  // should this fail, the old item stays hidden; the move stands
    }
    if (!result.ok()) {
        h->forgetListing(from_id);
        h->forgetListing(to_id);
        return void(fuse_reply_err(req, result.err));
    }
    // The replaced item's inode names nothing any more; its open file is
    // its descriptors' only.
    if (replaced) {
        if (replaced_of) replaced_of->unlinked = true;
        if (replaced_ino && replaced->itemIdentifier() != result.value->itemIdentifier()) h->detach(replaced_ino);
    }
    h->remap(child.value->itemIdentifier(), result.value->itemIdentifier());
    h->placeItem(result.value->itemIdentifier(), to_id, newname);
    h->patchListing(from_id, name, nullptr);
    h->patchListing(to_id, newname, result.value);
    fuse_reply_err(req, 0);
}

// Times set on a file of the host's own: on its staged bytes, whose times
// it shows. Called with the file's mutex held.
int setOwnTimes(OpenFile& of, const struct stat* attr, int to_set) {
    struct timespec times[2];
    times[0].tv_nsec = times[1].tv_nsec = UTIME_OMIT;
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) times[0].tv_nsec = UTIME_NOW;
    else if (to_set & FUSE_SET_ATTR_ATIME) times[0] = attr->st_atim;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) times[1].tv_nsec = UTIME_NOW;
    else if (to_set & FUSE_SET_ATTR_MTIME) times[1] = attr->st_mtim;
    std::shared_lock<std::shared_mutex> use(of.fd_lock);
    return ::futimens(of.fd, times) == 0 ? 0 : errno;
}

// A change of a file that is the host's own: a local file (`local`), or an
// open one whose name is gone. Nothing of it goes to the extension; the
// local file's first close stores it as it is then.
void setOwnAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info* fi, bool local) {
    auto* h = self(req);
    auto of = openFileFor(h, ino, fi);
    if (!of) return void(fuse_reply_err(req, ENOENT));
    int err = 0;
    {
        std::lock_guard<std::mutex> lock(of->mutex);
        if (to_set & FUSE_SET_ATTR_SIZE) err = h->cut(*of, attr->st_size);
        if (!err && (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_ATIME |
                               FUSE_SET_ATTR_ATIME_NOW)))
            err = setOwnTimes(*of, attr, to_set);
    }
    if (err) return void(fuse_reply_err(req, err));
    if (local && (to_set & FUSE_SET_ATTR_MODE)) h->setLocalMode(ino, attr->st_mode);
    auto item = local ? h->localItem(ino) : std::nullopt;
    struct stat st = item ? h->statFor(ino, **item) : unlinkedStat(h, ino, *of);
    fuse_reply_attr(req, &st, h->opt.cacheSeconds);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info* fi) {
    auto* h = self(req);
    // A new file's store under way ends first: what changes then is the item
    // it made (or the local file, should the store have failed).
    if (auto of = h->openFileOf(ino)) {
        std::lock_guard<std::mutex> lock(of->mutex);
        h->settleStore(*of);
    }
    auto id = h->idFor(ino);
    if (!id || Host::Impl::isLocalId(*id)) return setOwnAttr(req, ino, attr, to_set, fi, id.has_value());
    auto item = h->itemForIno(ino);
    if (!item.ok()) return void(fuse_reply_err(req, item.err));
    *id = item.value->itemIdentifier();
    ItemPtr current = item.value;

    if (to_set & FUSE_SET_ATTR_SIZE) {
        if (isFolder(*current)) return void(fuse_reply_err(req, EISDIR));
        if (!(current->capabilities() & kAllowsWriting)) return void(fuse_reply_err(req, EACCES));
        FileHandle* fh = fi && fi->fh ? reinterpret_cast<FileHandle*>(fi->fh) : nullptr;
        // An open file is cut where every descriptor sees it. Through a
        // writable descriptor the cut goes with its close; without one
        // (truncate of a path) it is handed over at once.
        std::shared_ptr<OpenFile> of = fh ? fh->live() : h->openFileOf(ino);
        if (of) {
            int err = 0;
            {
                std::lock_guard<std::mutex> lock(of->mutex);
                err = h->cut(*of, attr->st_size);
                if (!err && !(fh && fh->writable)) err = h->flushFile(*of);
                if (!err) *id = of->identifier;
            }
            if (err) return void(fuse_reply_err(req, err));
        } else {
            // No open file: stage, cut and upload at once.
            OpenFile tmp;
            tmp.identifier = *id;
            tmp.ino = ino;
            Outcome<fs::path> staged;
            if (attr->st_size == 0) {
                staged = h->newStagedFile(&tmp.fd);
            } else {
                auto fetched = h->fetch(*id);
                if (!fetched.ok()) return void(fuse_reply_err(req, fetched.err));
                staged = h->stageFetched(fetched.value, &tmp.fd);
            }
            if (!staged.ok()) return void(fuse_reply_err(req, staged.err));
            tmp.staged = staged.value;
            int err = ::ftruncate(tmp.fd, attr->st_size) == 0 ? h->upload(tmp) : errno;
            if (err) return void(fuse_reply_err(req, err));
            *id = tmp.identifier;
        }
    }

    ItemFieldSet fields = 0;
    auto changed = BasicItem::copyOf(*current);
    h->placeAt(ino, *changed);
    if (to_set & FUSE_SET_ATTR_MODE) {
        changed->flags = flagsOf(attr->st_mode);
        changed->mode = attr->st_mode & 07777;
        fields |= kFieldFileSystemFlags;
    }
    if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
        changed->modified = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? wholeSeconds(clock().wall_now()) : toDate(attr->st_mtim);
        fields |= kFieldContentModificationDate;
        // An open file's staged bytes take the time too: their next upload
        // carries it rather than the time of their last write.
        if (auto of = h->openFileOf(ino)) {
            std::lock_guard<std::mutex> lock(of->mutex);
            if (of->local) setOwnTimes(*of, attr, to_set & ~(FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW));
        }
    }
    if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
        changed->lastUsed = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? wholeSeconds(clock().wall_now()) : toDate(attr->st_atim);
        fields |= kFieldLastUsedDate;
    }
    // Owners are not kept remotely; a change of owner is accepted and dropped.
    if (fields) {
        if (!(current->capabilities() & kAllowsWriting) && (fields & kFieldContentModificationDate))
            return void(fuse_reply_err(req, EACCES));
        changed->identifier = *id;
        auto result = h->change(false, changed, fields, std::nullopt);
        if (!result.ok()) return void(fuse_reply_err(req, result.err));
        h->remap(*id, result.value->itemIdentifier());
        current = result.value;
        h->patchListing(changed->parentItemIdentifier(), changed->filename(), current);
        // A time or mode the extension answered without is not kept: the
        // program hears so rather than find it gone later.
        if (!keeps(*current, *changed, fields)) return void(fuse_reply_err(req, EPERM));
    } else if (to_set & FUSE_SET_ATTR_SIZE) {
        auto again = h->getItem(*id);
        if (again.ok()) current = again.value;
    }
    struct stat st = h->statFor(ino, *current);
    if (to_set & FUSE_SET_ATTR_SIZE) st.st_size = attr->st_size;
    fuse_reply_attr(req, &st, h->opt.cacheSeconds);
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

} // namespace

Host::Host(std::shared_ptr<ReplicatedExtension> extension, HostOptions options)
    : impl_(std::make_unique<Impl>(std::move(extension), std::move(options))) {}

Host::~Host() {
    unmount();
    std::set<FileHandle*> left;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        left = impl_->open_files;
    }
    for (auto* fh : left) impl_->closeHandle(fh);
}

std::optional<Error> Host::mount() {
    std::lock_guard<std::mutex> run(impl_->run_mutex);
    if (impl_->is_mounted) return std::nullopt;
    if (impl_->opt.stagingFolder.empty()) return posixError(EINVAL, "no staging folder");
    std::error_code ec;
    fs::create_directories(impl_->opt.stagingFolder, ec);
    if (ec) return posixError(ec.value(), "cannot create " + impl_->opt.stagingFolder.string());
    ::chmod(impl_->opt.stagingFolder.c_str(), 0700);

    std::string fsname = "-ofsname=" + impl_->opt.fsName;
    std::vector<std::string> argv_s{"orbisk-fileprovider", fsname, "-osubtype=orbisk"};
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    impl_->args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    impl_->se = fuse_session_new(&impl_->args, &kOps, sizeof(kOps), impl_.get());
    if (!impl_->se) {
        fuse_opt_free_args(&impl_->args);
        return posixError(EIO, "cannot create the FUSE session");
    }
    if (fuse_session_mount(impl_->se, impl_->opt.mountPoint.c_str()) != 0) {
        fuse_session_destroy(impl_->se);
        fuse_opt_free_args(&impl_->args);
        impl_->se = nullptr;
        return posixError(EIO, "cannot mount at " + impl_->opt.mountPoint.string());
    }
    impl_->is_mounted = true;
    impl_->stopping = false;
    {
        std::lock_guard<std::mutex> lock(impl_->wait_mutex);
        impl_->loop_ended = false;
    }
    if (impl_->opt.changeInterval.count() > 0) {
        impl_->changes = std::make_unique<ChangePoller>(impl_->ext, impl_->heldItems(), impl_->se,
                                                        impl_->opt.changeInterval, impl_->opt.requestTimeout);
        impl_->changes->start();
    }
    Impl* impl = impl_.get();
    impl_->settler = std::make_shared<StoreQueue>();
    impl_->settler_thread = std::thread([impl] { impl->runSettler(); });
    impl_->loop = std::thread([impl] {
        struct fuse_loop_config* cfg = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(cfg, impl->opt.maxThreads);
        fuse_session_loop_mt(impl->se, cfg);
        fuse_loop_cfg_destroy(cfg);
        {
            std::lock_guard<std::mutex> lock(impl->wait_mutex);
            impl->loop_ended = true;
        }
        impl->wait_cv.notify_all();
    });
    return std::nullopt;
}

void Host::unmount() {
    std::lock_guard<std::mutex> run(impl_->run_mutex);
    if (!impl_->se) return;
    impl_->stopping = true;
    // Before the session goes: the poller notifies through it.
    if (impl_->changes) impl_->changes->stop();
    fuse_session_exit(impl_->se);
    fuse_session_unmount(impl_->se);  // the kernel ends the connection; the loop returns
    if (impl_->loop.joinable()) impl_->loop.join();
    // Stores still under way are the engine's to finish.
    {
        std::lock_guard<std::mutex> lock(impl_->settler->mutex);
        impl_->settler->stopped = true;
        impl_->settler->due.clear();
    }
    impl_->settler->cv.notify_all();
    if (impl_->settler_thread.joinable()) impl_->settler_thread.join();
    impl_->keepUnstored();
    fuse_session_destroy(impl_->se);
    fuse_opt_free_args(&impl_->args);
    impl_->se = nullptr;
    impl_->is_mounted = false;
}

void Host::wait() {
    std::unique_lock<std::mutex> lock(impl_->wait_mutex);
    impl_->wait_cv.wait(lock, [&] { return impl_->loop_ended || !impl_->is_mounted; });
}

bool Host::mounted() const { return impl_->is_mounted; }

std::size_t Host::nodeCount() const { return impl_->nodeCount(); }

bool isMountPoint(const fs::path& path) {
    std::error_code ec;
    fs::path want = fs::weakly_canonical(path, ec);
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // Field 5 is the mount point, with blanks and the like as octal escapes.
        std::size_t pos = 0;
        for (int i = 0; i < 4 && pos != std::string::npos; ++i) pos = line.find(' ', pos + 1);
        if (pos == std::string::npos) continue;
        std::size_t end = line.find(' ', pos + 1);
        std::string raw = line.substr(pos + 1, end - pos - 1), mp;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 3 < raw.size()) {
                mp += static_cast<char>(std::stoi(raw.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                mp += raw[i];
            }
        }
        if (mp == want.string()) return true;
    }
    return false;
}

} // namespace orbisk::fileprovider
