// The files made through the mount and not stored yet (see
// Impl::LocalFile) and their first store: handed to the extension by a
// close that does not wait for it, its answer taken by whatever acts on
// the file next or by the settler thread, a failed store tried again; and
// the changed bytes of stored files whose upload failed, tried again. Takes
// an open file's mutex, then Impl::mutex; the settler queue's lock is a
// leaf, never held while settling.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orbisk::fileprovider {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
        if (under->answer.value.error) err = errnoOf(*under->answer.value.error);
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

// Counts the descriptor a handed-over file holds of its own (see above),
// and links its bytes into the waiting folder. Called with the file's
// mutex held.
void Host::Impl::takeStoreHold(OpenFile& of) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (of.heldForStore) return;
        of.heldForStore = true;
        of.storeTries = 0;
        ++of.handles;
        name = heldNameLocked(of.ino);
    }
    noteWaiting(of, name);
}

// The name a held file is kept under: a new file's own, else its node's.
std::string Host::Impl::heldNameLocked(fuse_ino_t ino) {
    std::string name;
    if (auto local = local_files.find(ino); local != local_files.end()) {
        name = local->second.name;
    } else if (auto node = nodes.find(ino); node != nodes.end()) {
        name = node->second.name();
    }
    return name.empty() ? "unnamed" : name;
}

void Host::Impl::releaseStoreHold(OpenFile& of) {
    std::lock_guard<std::mutex> lock(mutex);
    releaseStoreHoldLocked(of);
}

void Host::Impl::releaseStoreHoldLocked(OpenFile& of) {
    if (!of.heldForStore) return;
    of.heldForStore = false;
    forgetWaiting(of);
    if (--of.handles == 0) {
        auto it = open_by_ino.find(of.ino);
        if (it != open_by_ino.end() && it->second.get() == &of) open_by_ino.erase(it);
    }
}

// A handed-over store failed: it is tried again later (see queueRetry).
void Host::Impl::retryStoreLater(OpenFile& of) {
    if (of.retryQueued) return;
    std::shared_ptr<OpenFile> file;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = local_files.find(of.ino);
        if (it == local_files.end()) return;
        file = it->second.file;
    }
    queueRetry(of, std::move(file));
}

// Has the settler try `of` (whose shared owner is `file`) again after a
// pause that doubles with each failure, up to a minute. Called with the
// file's mutex held.
void Host::Impl::queueRetry(OpenFile& of, std::shared_ptr<OpenFile> file) {
    if (of.retryQueued) return;
    const std::chrono::milliseconds pause = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(1000LL << std::min(of.storeTries, 6)), 60s);
    ++of.storeTries;
    of.retryQueued = true;
    settler->add(std::move(file), clock().now() + pause, true);
}

// Changed bytes of a stored item that its upload did not get to the store:
// the open file keeps a descriptor count of its own, so that it stays the
// inode's open file, and the upload is tried again later (see queueRetry).
// Called with the file's mutex held.
void Host::Impl::uploadLater(OpenFile& of) {
    std::shared_ptr<OpenFile> file;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = open_by_ino.find(of.ino);
        if (it == open_by_ino.end() || it->second.get() != &of) return;
        file = it->second;
    }
    takeStoreHold(of);
    queueRetry(of, std::move(file));
}

// What the settler does for `of` when its store answered, or when the
// retry of a failed store or upload is due.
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
    if (!of->fresh && retry && of->dirty && !of->unlinked && !of->broken) {
        if (upload(*of) == 0) return releaseStoreHold(*of);
        return uploadLater(*of);
    }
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
// tried again, and changed files whose upload did, are nobody's but the
// host's, and the staging folder is cleared at the next start. Their
// bytes move to the kept folder under their names, and the log says
// where. Called once the FUSE loop and the settler thread ended.
void Host::Impl::keepUnstored() {
    std::vector<std::pair<std::string, std::shared_ptr<OpenFile>>> unstored;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [ino, local] : local_files) unstored.emplace_back(local.name, local.file);
        // Changed bytes of stored items that wait to be uploaded again.
        for (auto& [ino, file] : open_by_ino) {
            if (!file->fresh && file->heldForStore) unstored.emplace_back(heldNameLocked(ino), file);
        }
    }
    for (auto& [name, file] : unstored) {
        std::lock_guard<std::mutex> lock(file->mutex);
        // A store under way, or answered after the settler stopped, is
        // taken here (waiting for its answer within the request time
        // limit): a failed or unanswered one leaves the file's bytes
        // waiting, to be kept below, rather than in the staging folder
        // that the next start clears.
        if (file->storing) settleStore(*file);
        if (!file->heldForStore || file->storing || file->unlinked || file->staged.empty()) continue;
        if (!file->fresh && !file->dirty) continue;
        if (keepAside(file->staged, name).empty()) continue;
        file->staged.clear();
        forgetWaiting(*file);
    }
}

fs::path Host::Impl::keptFolder() const {
    return !opt.keptFolder.empty() ? opt.keptFolder : opt.stagingFolder.parent_path() / "Not stored";
}

// Bytes the store has not taken yet, linked here while the host holds them
// (beside the staging folder, which every start clears): a host that ends
// without stopping leaves them for the next start to keep aside.
fs::path Host::Impl::waitingFolder() const { return opt.stagingFolder.parent_path() / "Waiting to be stored"; }

// Links a held file's staged bytes into the waiting folder as
// "<inode>-<name>". Called with the file's mutex held.
void Host::Impl::noteWaiting(OpenFile& of, const std::string& name) {
    if (of.staged.empty()) return;
    std::error_code ec;
    fs::create_directories(waitingFolder(), ec);
    ::chmod(waitingFolder().c_str(), 0700);
    const fs::path link = waitingFolder() / (std::to_string(of.ino) + "-" + name);
    fs::remove(link, ec);
    if (::link(of.staged.c_str(), link.c_str()) == 0) of.waiting = link;
}

// Called with the file's mutex held.
void Host::Impl::forgetWaiting(OpenFile& of) {
    if (of.waiting.empty()) return;
    std::error_code ec;
    fs::remove(of.waiting, ec);
    of.waiting.clear();
}

// What a host that ended without stopping left waiting moves to the kept
// folder under its name, as a stopping host keeps it. Called as the host
// mounts, before any file is held.
void Host::Impl::keepWaitingOfLastRun() {
    std::error_code ec;
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(waitingFolder(), ec)) left.push_back(entry.path());
    std::sort(left.begin(), left.end());  // the same order every time
    for (const fs::path& path : left) {
        const std::string file = path.filename().string();
        const size_t dash = file.find('-');
        const std::string name = dash == std::string::npos ? file : file.substr(dash + 1);
        keepAside(path, name.empty() ? "unnamed" : name);
    }
}

// Moves the file at `from` into the kept folder under `name` (or
// "name (2)" and so on), and says where in the log; the new path, or
// empty when it could not be moved.
fs::path Host::Impl::keepAside(const fs::path& from, const std::string& name) {
    const fs::path kept = keptFolder();
    std::error_code ec;
    fs::create_directories(kept, ec);
    ::chmod(kept.c_str(), 0700);
    fs::path to = kept / name;
    for (int n = 2; fs::exists(to, ec); ++n) to = kept / (name + " (" + std::to_string(n) + ")");
    if (::rename(from.c_str(), to.c_str()) != 0) {
        std::cerr << "orbisk-fileprovider: " << name << " was not stored and could not be kept: "
                  << std::strerror(errno) << "\n";
        return {};
    }
    std::cerr << "orbisk-fileprovider: " << name << " was not stored; its bytes are kept in " << to.string() << "\n";
    return to;
}

// The settler thread: settles each file of the queue once it is due.
void Host::Impl::runSettler() {
    Clock& c = clock();
    const std::shared_ptr<StoreQueue> queue = settler;
    std::unique_lock<std::mutex> lock(queue->mutex);
    auto ready = [&] { return queue->stopped || (!queue->due.empty() && queue->due.begin()->first <= c.now()); };
    while (!queue->stopped) {
        if (!ready()) {
            // An empty queue sleeps until a file is added (add notifies) or
            // the host stops; otherwise until the first file is due or a
            // file due earlier is added.
            if (queue->due.empty()) {
                queue->cv.wait(lock, [&] { return queue->stopped || !queue->due.empty(); });
            } else {
                const Clock::steady_time first = queue->due.begin()->first;
                c.wait_until(lock, queue->cv, first, [&] {
                    return ready() || queue->due.empty() || queue->due.begin()->first != first;
                });
            }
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

} // namespace orbisk::fileprovider
