// The node table of the host: the inode of each item the kernel was handed,
// the number stat shows for it, where it was last seen, which item an inode
// means now (following an item to a new identifier), and the attributes
// and entries handed to the kernel. Takes Impl::mutex, never while waiting
// for the extension.
//
// Nodes: every entry handed to the kernel (lookup, create, mkdir, each entry
// of a listing with attributes) counts one lookup of its inode; the kernel's
// forget takes counts back, and a node whose count reaches zero is dropped.
// An item replaced or removed through the mount is detached from its node at
// once (its inode answers ENOENT) and the node is dropped at its forget.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host_internal.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace orbisk::fileprovider {

namespace {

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
        const bool there = held != nodes.end() && held->second.named && held->second.name() == place.second;
        if (there) {
            ino = held->first;
            node = &held->second;
        } else {
            ino = next_ino++;
            node = &nodes[ino];
            node->number = made->second.number;
            made->second.ino = ino;
        }
        // A lookup that found a new file while it was local and answers
        // once its store has ended leads to the stored item's node, which
        // holds the file: the local identifier is not given back to it.
        if (!(there && isLocalId(id))) nameNodeLocked(ino, *node, id);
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

// The attributes of an open file whose name is gone (removed or replaced
// while open): what its descriptors still read and write, with no link.
struct stat Host::Impl::unlinkedStat(fuse_ino_t ino, const OpenFile& of) {
    struct stat st{};
    {
        std::shared_lock<std::shared_mutex> use(const_cast<OpenFile&>(of).fd_lock);
        ::fstat(of.fd, &st);
    }
    st.st_ino = numberOf(ino);
    st.st_mode = S_IFREG | 0600;
    st.st_nlink = 0;
    st.st_uid = owner_uid;
    st.st_gid = owner_gid;
    st.st_size = of.size;
    st.st_blksize = kPreferredIoSize;
    st.st_blocks = (st.st_size + 511) / 512;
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

// An item that got a new identifier keeps its inode.
void Host::Impl::remap(const ItemIdentifier& from, const ItemIdentifier& to) {
    if (from == to) return;
    std::lock_guard<std::mutex> lock(mutex);
    const fuse_ino_t ino = inoOfLocked(from);
    if (!ino) return;
    if (auto old = inoOfLocked(to)) dropNodeLocked(old);
    nameNodeLocked(ino, nodes.at(ino), to);
}

} // namespace orbisk::fileprovider
