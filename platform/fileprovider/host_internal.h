// What the rooms of the FUSE host share: the declaration of Host::Impl (its
// state and the members each room defines), the helpers more than one
// room calls, and the table of request handlers.
//
// The rooms: host.cpp (mount, unmount, the calls into the extension and
// their waits), host_names.cpp (the node table and which item a name or
// an inode means), host_listings.cpp (listings and their snapshots),
// host_open_files.cpp (open files, their staging, uploads),
// host_new_files.cpp (files made here and their first store),
// host_entries.cpp (creates, new folders, removals, moves and attribute
// changes)
// and host_ops.cpp (the FUSE request handlers).
//
// Lock order: an open file's mutex (two at once only through std::lock, in a
// rename), then its fd_lock, then Impl::mutex (the node table, the open
// files by inode, the local files and the listing snapshots), then the
// change poller's own lock (taken by a poke after a local change and when a
// folder is listed). The page dropper's lock is a leaf, taken under an
// fd_lock held shared, and so is the settler queue's (StoreQueue), taken
// under an open file's mutex.
// Impl::mutex is never held while waiting for the extension; an open file's
// mutex may be (it serialises that file's uploads). Once the kernel has an
// answer it may release (and free) the handle: a request keeps its own
// reference to the open file for as long as it uses it.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse_lowlevel.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/fileprovider/host.h"
#include "platform/fileprovider/host_changes.h"
#include "platform/fileprovider/host_names.h"
#include "platform/fileprovider/host_open_files.h"
#include "platform/fileprovider/host_waits.h"
#include "platform/fileprovider/inode_index.h"
#include "platform/fileprovider/packed_texts.h"
#include "platform/pagecache/page_dropper.h"

namespace orbisk::fileprovider {

// The preferred I/O size each item reports (1 MiB, the most the kernel
// puts into one request).
constexpr blksize_t kPreferredIoSize = 1 << 20;

inline bool isFolder(const Item& item) { return item.contentType() == ContentType::directory; }

// Drives keep times to the second. A local file shows the time its store
// will keep, so its time does not move when the store's answer comes (an
// editor that compares a file's time before saving would take it for
// changed by another program and not save).
inline Date wholeSeconds(Date d) { return std::chrono::floor<std::chrono::seconds>(d); }

inline Date toDate(const struct timespec& ts) { return Date(std::chrono::seconds(ts.tv_sec)); }

// The flags that tell the owner's read, write and execute bits of `mode`.
inline std::uint32_t flagsOf(mode_t mode) {
    std::uint32_t flags = 0;
    if (mode & S_IRUSR) flags |= kUserReadable;
    if (mode & S_IWUSR) flags |= kUserWritable;
    if (mode & S_IXUSR) flags |= kUserExecutable;
    return flags;
}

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
    // An open of the local file `id` found no open file: the file was
    // stored meanwhile (a local file has its open file while it is local),
    // and its node names the stored item.
    static bool storedMeanwhile(const Outcome<FileHandle*>& opened, std::string_view id) {
        return opened.err == ENOENT && isLocalId(id);
    }
    // Snapshots of folders larger than this are dropped after a local change
    // rather than patched (see patchListingLocked).
    static constexpr std::size_t kPatchedListingMax = 20'000;
    fuse_ino_t next_ino = FUSE_ROOT_ID + 1;
    using Names = Children;
    struct Snapshot {
        Clock::steady_time taken;
        // The cache time, or three times as long as the listing took when
        // that was longer.
        Clock::steady_time::duration lifetime;
        // The count of requests that found the engine unreachable as the
        // listing began: once another does, the snapshot answers no more.
        std::uint64_t unreachableAt = 0;
        std::shared_ptr<const Names> byName;
        // The folder's own item as its parent's snapshot showed it when the
        // listing began, while that snapshot is not dropped or changed (its
        // parent's drop count is still `parentDrops`); null when it had none.
        ItemPtr self;
        ItemIdentifier parent;
        std::uint64_t parentDrops = 0;
        bool fresh(Clock::steady_time now, std::uint64_t unreachableNow) const {
            return now - taken < lifetime && unreachableNow == unreachableAt;
        }
    };
    std::unordered_map<ItemIdentifier, Snapshot> listings;
    // Counts the requests whose answer said the engine is unreachable (it
    // ended or was stopped). A snapshot taken before one answers no more:
    // however long it was to last, the kernel's next question about its
    // items goes to the extension and fails at once, as the engine is gone.
    // Shared with completions that may outlive a request's wait.
    std::shared_ptr<std::atomic<std::uint64_t>> unreachable = std::make_shared<std::atomic<std::uint64_t>>(0);
    bool isFresh(const Snapshot& s, Clock::steady_time now) const { return s.fresh(now, unreachable->load()); }
    // errnoFor, counting an unreachable engine's answer on the way.
    int errnoOf(const Error& error) const {
        noteUnreachable(*unreachable, error);
        return errnoFor(error);
    }
    // The listing under way for lookups in each folder whose snapshot ran
    // out: later lookups wait for it instead of listing the folder again.
    // Its value is the folder's children, or null when the listing failed.
    using Refresh = Pending<std::shared_ptr<const Names>>;
    std::unordered_map<ItemIdentifier, std::shared_ptr<Refresh>> refreshing;
    // Counts the drops of each folder's snapshot: a listing that began
    // before a drop (a local change, a change seen elsewhere) leaves no
    // snapshot behind, as it may not show the change.
    std::unordered_map<ItemIdentifier, std::uint64_t> dropped;
    // How often the folder's snapshot was dropped or changed so far: a
    // listing read out later than a change it may not show compares it.
    std::uint64_t dropsOf(const ItemIdentifier& folder) {
        std::lock_guard<std::mutex> lock(mutex);
        return dropsOfLocked(folder);
    }
    std::uint64_t dropsOfLocked(const ItemIdentifier& folder) const {
        auto d = dropped.find(folder);
        return d == dropped.end() ? 0 : d->second;
    }
    std::set<FileHandle*> open_files;
    // The open file of each inode with descriptors open on it.
    std::unordered_map<fuse_ino_t, std::shared_ptr<OpenFile>> open_by_ino;
    // An open that fetches its inode's bytes, for the other opens of the
    // inode that come meanwhile: they wait for its fetch and join what it
    // opened, or fail as it did, instead of fetching the item once more. The
    // engine runs the fetches of one item one after another, so a second
    // fetch would wait for the whole of the first before its first byte.
    // The readers that wait have their descriptors counted on the opened
    // file as the fetch ends, so a first reader's quick close cannot drop
    // the copy before they take it.
    struct Opening {
        bool done = false;
        std::shared_ptr<OpenFile> file;
        int err = 0;
        int readers = 0;  // readers waiting to join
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

    // ---- calls into the extension, each with its time limit (host.cpp) ----

    // True when a wait for the extension on behalf of `req` is to end: the
    // host is unmounting or the kernel interrupted the request.
    bool abandonWait(fuse_req_t req) const { return stopping.load() || (req && fuse_req_interrupted(req)); }
    Outcome<ItemPtr> getItem(const ItemIdentifier& id);
    Outcome<ItemPtr> change(bool create, ItemPtr item, ItemFieldSet fields,
                            std::optional<std::filesystem::path> contents);
    int remove(const ItemPtr& item, bool recursive);
    Outcome<ItemPtr> rename(const ItemPtr& item, const ItemIdentifier& parent, const std::string& name,
                            ItemFieldSet fields);
    Outcome<std::filesystem::path> fetch(const ItemIdentifier& id, const std::shared_ptr<OpenFile>& into = nullptr,
                                         std::int64_t total = 0);

    // ---- changes of entries made through the mount (host_entries.cpp) ----

    // A create's answer: the entry, the descriptor, and for a new local
    // file its open file.
    struct Created {
        fuse_entry_param entry{};
        FileHandle* fh = nullptr;
        std::shared_ptr<OpenFile> local;
    };
    Outcome<Created> createEntry(fuse_ino_t parent, const char* name, mode_t perm, int flags, fuse_req_t req);
    void abandonCreate(const Created& created);
    Outcome<fuse_entry_param> makeFolder(fuse_ino_t parent, const char* name);
    int removeEntry(fuse_ino_t parent, const char* name, bool dir, fuse_req_t req);
    int moveEntry(fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname, unsigned int flags,
                  fuse_req_t req);
    Outcome<struct stat> setAttributes(fuse_ino_t ino, const struct stat& attr, int to_set, FileHandle* fh);
    Outcome<struct stat> setOwnAttr(fuse_ino_t ino, const struct stat& attr, int to_set, FileHandle* fh, bool local);
    static int setOwnTimes(OpenFile& of, const struct stat& attr, int to_set);

    // ---- the node table (host_names.cpp) ----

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
    Outcome<ItemPtr> itemForIno(fuse_ino_t ino);
    struct stat statFor(fuse_ino_t ino, const Item& item);
    struct stat unlinkedStat(fuse_ino_t ino, const OpenFile& of);
    fuse_entry_param entryFor(const ItemPtr& item, const ItemIdentifier& folder, const std::string& name);
    Outcome<ItemPtr> writableFolder(fuse_ino_t parent);
    void placeAt(fuse_ino_t ino, BasicItem& item);
    bool noteOpen(fuse_ino_t ino);
    void remap(const ItemIdentifier& from, const ItemIdentifier& to);

    // ---- listings and their snapshots (host_listings.cpp) ----

    void dropListingLocked(const ItemIdentifier& folder);
    void forgetListing(const ItemIdentifier& folder);
    void patchListingLocked(const ItemIdentifier& folder, std::string_view name, const ItemPtr& item);
    void patchListing(const ItemIdentifier& folder, std::string_view name, const ItemPtr& item);
    ItemPtr snapshotItem(fuse_ino_t ino);
    ItemPtr snapshotItemLocked(fuse_ino_t ino);
    ItemPtr parentSnapshotItemLocked(fuse_ino_t ino, bool& fresh);
    Outcome<std::shared_ptr<const Names>> listChildren(const ItemIdentifier& folder, std::size_t* raw = nullptr,
                                                       fuse_req_t req = nullptr);
    Outcome<std::shared_ptr<const Names>> childrenToRead(const ItemIdentifier& folder, fuse_req_t req);
    void dropExpiredListingsLocked();
    static Outcome<ItemPtr> childIn(const Names& names, const std::string& name);
    Outcome<ItemPtr> findChild(const ItemIdentifier& folder, const std::string& name, fuse_req_t req = nullptr);
    Outcome<ItemPtr> leadRefresh(const ItemIdentifier& folder, const std::string& name,
                                 const std::shared_ptr<Refresh>& refresh, fuse_req_t req);
    HeldItems heldItems();

    // ---- open files (host_open_files.cpp) ----

    std::pair<fuse_ino_t, std::shared_ptr<OpenFile>> heldOpen(const ItemIdentifier& id);
    int replacing(const ItemPtr& item, const std::function<int()>& change);
    int removeStored(const ItemPtr& item);
    int awaitArrival(Arrival& a, std::int64_t want, bool whole);
    void awaitEndTold(Arrival& a, std::int64_t off);
    static void answeredRead(Arrival& a, std::int64_t off, std::int64_t want);
    static bool arrivalFailed(const OpenFile& of);
    static bool finishedCopy(const OpenFile& of);
    Outcome<std::filesystem::path> newStagedFile(int* fd_out);
    Outcome<std::filesystem::path> stageFetched(const std::filesystem::path& fetched, int* fd_out);
    int flushFile(OpenFile& of, bool wait = true);
    int upload(OpenFile& of);
    int makeWritable(OpenFile& of);
    int keepLentBytes(OpenFile& of);
    Outcome<std::filesystem::path> moveToCopy(OpenFile& of);
    int cut(OpenFile& of, off_t length);
    Outcome<std::size_t> writeBytes(OpenFile& of, const char* data, std::size_t size, off_t off);
    std::shared_ptr<OpenFile> openFileOf(fuse_ino_t ino);
    Outcome<FileHandle*> openHandle(fuse_ino_t ino, const ItemIdentifier& id, bool writable, bool truncate,
                                    std::optional<std::int64_t> total = std::nullopt);
    bool forwardLocked(OpenFile& older, const std::shared_ptr<OpenFile>& newer);
    static void releaseBytes(OpenFile& older);
    Outcome<std::shared_ptr<OpenFile>> makeOpenFile(fuse_ino_t ino, const ItemIdentifier& id, bool writable,
                                                    bool truncate, std::optional<std::int64_t> total);
    bool storeAtOpen(fuse_ino_t ino, const FileHandle& fh, std::optional<std::int64_t> listed);
    std::optional<std::int64_t> openSize(fuse_ino_t ino);
    void closeHandle(FileHandle* fh);

    // ---- files made here, not stored yet, and their first store
    // (host_new_files.cpp; see LocalFile) ----

    std::pair<fuse_ino_t, FileHandle*> addLocal(const ItemIdentifier& folder, const std::string& name,
                                                const std::shared_ptr<OpenFile>& of, std::uint32_t flags);
    static ItemPtr localItemLocked(const LocalFile& local);
    std::optional<std::pair<ItemPtr, std::shared_ptr<OpenFile>>> localAt(const ItemIdentifier& folder,
                                                                        const std::string& name);
    std::optional<ItemPtr> localItem(fuse_ino_t ino);
    void setLocalMode(fuse_ino_t ino, mode_t mode);
    bool hasLocalIn(const ItemIdentifier& folder);
    std::shared_ptr<const Names> withLocal(const ItemIdentifier& folder, std::shared_ptr<const Names> names);
    bool dropLocal(fuse_ino_t ino);
    int storeLocal(OpenFile& of);
    int startStore(OpenFile& of);
    static bool storeAnswered(StoreUnderWay& under);
    int settleStore(OpenFile& of);
    void finishStore(OpenFile& of, const BasicItem& tmpl, const ItemPtr& created);
    void takeStoreHold(OpenFile& of);
    void releaseStoreHold(OpenFile& of);
    void releaseStoreHoldLocked(OpenFile& of);
    void retryStoreLater(OpenFile& of);
    void uploadLater(OpenFile& of);
    void queueRetry(OpenFile& of, std::shared_ptr<OpenFile> file);
    void settle(const std::shared_ptr<OpenFile>& of, bool retry);
    void keepUnstored();
    std::filesystem::path keptFolder() const;
    std::filesystem::path waitingFolder() const;
    std::string heldNameLocked(fuse_ino_t ino);
    void noteWaiting(OpenFile& of, const std::string& name);
    void forgetWaiting(OpenFile& of);
    void keepWaitingOfLastRun();
    std::filesystem::path keepAside(const std::filesystem::path& from, const std::string& name);
    void runSettler();
    int handOverStore(OpenFile& of);
};

// The request handlers (host_ops.cpp).
extern const struct fuse_lowlevel_ops kOps;

} // namespace orbisk::fileprovider
