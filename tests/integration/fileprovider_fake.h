// A scriptable replicated extension over an in-memory tree, for the host's
// tests: completions come from the global queue (another thread), and a test
// can make operations hang, fail, or hand out hostile names.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/fileprovider/fileprovider.h"

namespace orbisk_test {

namespace fp = orbisk::fileprovider;

// One entry of the tree. The tree is flat: a node names its parent's identifier, and a folder's
// children are found by scanning for that value.
struct FakeNode {
    fp::ItemIdentifier parent;
    std::string name;
    bool folder = false;
    std::string data;
    // The size the item is listed with, when it is not that of `data` (the
    // object changed on the store since it was listed).
    std::optional<std::int64_t> listedSize;
    fp::Date mtime = fp::Date(std::chrono::seconds(1'600'000'000));
    // Takes precedence over mtime, which keeps its value but is not reported.
    bool undated = false;  // the item carries no date at all
    std::optional<fp::Date> atime;
    std::uint32_t caps = fp::kAllowsAll | fp::kAllowsEvicting;
    std::uint32_t flags = fp::kUserReadable | fp::kUserWritable;
    // Unset means the item reports no permissions, so the flags above are all it says about
    // access.
    std::optional<std::uint32_t> mode;  // the whole permission bits, once set
    std::optional<std::vector<std::string>> decorations;
    fp::UserInfo userInfo;
};

// An item as handed to the host. It holds its own copy of the node, so other threads can read it
// without the extension's mutex, and later changes to the tree do not show in it.
class FakeItem final : public fp::Item {
public:
    FakeItem(fp::ItemIdentifier id, FakeNode n) : id_(std::move(id)), n_(std::move(n)) {}
    fp::ItemIdentifier itemIdentifier() const override { return id_; }
    fp::ItemIdentifier parentItemIdentifier() const override { return n_.parent; }
    std::string filename() const override { return n_.name; }
    std::uint32_t capabilities() const override { return n_.caps; }
    fp::ContentType contentType() const override {
        return n_.folder ? fp::ContentType::directory : fp::ContentType::content;
    }
    std::uint32_t fileSystemFlags() const override { return n_.flags; }
    std::optional<std::uint32_t> permissions() const override { return n_.mode; }
    std::optional<std::int64_t> documentSize() const override {
        // With 5 bytes of data and listedSize 9 the item claims 9, while a fetch still delivers
        // the 5.
        return n_.listedSize.value_or(static_cast<std::int64_t>(n_.data.size()));
    }
    std::optional<fp::Date> contentModificationDate() const override {
        if (n_.undated) return std::nullopt;
        return n_.mtime;
    }
    std::optional<fp::Date> lastUsedDate() const override { return n_.atime; }
    fp::UserInfo userInfo() const override { return n_.userInfo; }
    std::optional<std::vector<std::string>> decorations() const override { return n_.decorations; }

private:
    fp::ItemIdentifier id_;
    FakeNode n_;
};

// Must be owned by a shared_ptr: enumerator() and streamed fetches call shared_from_this() to keep
// the extension alive while their work is pending. Each operation reads its script switches when
// called or in its queued work, so a switch set late may miss an operation already under way.
class FakeExtension final : public fp::ReplicatedExtension, public std::enable_shared_from_this<FakeExtension> {
public:
    explicit FakeExtension(std::filesystem::path temp) : temp_(std::move(temp)) {
        std::filesystem::create_directories(temp_);
        FakeNode root;
        root.name = "root";
        root.folder = true;
        // The root is its own parent, so scans for children by parent have to leave it out by
        // identifier or it would list itself.
        root.parent = fp::kRootContainerItemIdentifier;
        root.caps = fp::kAllowsReading;
        nodes[fp::kRootContainerItemIdentifier] = root;
    }

    // ---- script ----
    std::mutex mutex;
    // Guarded by `mutex`, as the queue's threads and the host's calls reach it too.
    std::map<fp::ItemIdentifier, FakeNode> nodes;
    // Extra raw children handed out in a folder's listing (hostile names).
    std::map<fp::ItemIdentifier, std::vector<std::pair<fp::ItemIdentifier, FakeNode>>> extra;
    // Names that are looked up: item, enumerate, changes, fetch, create, modify, delete. Guarded
    // by `mutex`.
    std::set<std::string> hang;          // operation names that never complete
    std::set<fp::ItemIdentifier> failEnumeration;
    std::atomic<bool> failUploads{false};
    // Renames and moves of these items are answered with the item as it was
    // (an engine whose backend refused them).
    std::set<fp::ItemIdentifier> refuseRenamesOf;
    // A rename onto a taken name fails with a collision instead of replacing
    // the item that has the name.
    std::atomic<bool> refuseCollisions{false};
    // A created item is answered under a passing identifier that names no
    // item afterwards (an engine that renames its temporary rows).
    std::atomic<bool> renumberAfterCreate{false};
    // A new time or mode is answered with the item as it was (an engine
    // that could not keep it).
    std::atomic<bool> dropTimesAndModes{false};
    // The item, fetch, enumerate and change counters go up even when the operation hangs. Uploads
    // are counted after the hang check, so a hung create or modify adds nothing, while one failed
    // by failUploads does count.
    std::atomic<int> enumerateCalls{0}, fetchCalls{0}, uploadCalls{0}, changeCalls{0}, itemCalls{0};
    // Change enumerations and pages of listings asked per folder (under mutex).
    std::map<fp::ItemIdentifier, int> changesAsked, pagesAsked;
    // A fetch completes this long after its file was written.
    std::atomic<int> fetchDelayMs{0};
    // At or above 0: a fetch writes this many bytes at once into a file it
    // names on its progress, as an engine downloading in order does; the
    // rest waits for openGate(), and then arrives (or, with failAtGate, the
    // fetch fails and its file goes).
    std::atomic<long> streamHead{-1};
    // Read again after the gate, so it can still be set while a fetch is waiting there.
    std::atomic<bool> failAtGate{false};
    // A created file's contents are taken by a hard link at the call, as the
    // real extension takes them, and read only when the answer goes, which
    // waits for answerCreates().
    std::atomic<bool> linkCreates{false};
    void answerCreates() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The answers are taken out under the lock and run after it is released, because each
            // one locks `mutex` again to store its node. Creates held after this swap wait for the
            // next call.
            held.swap(heldCreates_);
        }
        // These completions run on the caller's thread, not on the queue.
        for (auto& answer : held) answer();
    }
    // Listings are answered this long after they were asked (on the clock).
    std::atomic<int> enumerateDelayMs{0};
    // Pages of each folder's listings answered so far (after the delay
    // above); guarded by `mutex`.
    std::map<fp::ItemIdentifier, int> pagesAnswered;
    void openGate() {
        {
            std::lock_guard<std::mutex> lock(gateMutex_);
            // Set under the mutex the waiters check it with, so a fetch about to wait cannot miss
            // the wake-up. The gate stays open for later fetches until closeGate().
            gateOpen_ = true;
        }
        gateCv_.notify_all();
    }
    // Streamed fetches started from now on wait at the gate again.
    void closeGate() {
        // A fetch that has been notified but has not yet rechecked the flags will see them down
        // and go on waiting, so let the earlier fetches complete before closing.
        std::lock_guard<std::mutex> lock(gateMutex_);
        gateOpen_ = false;
        restWanted_ = false;
    }
    // Before the gate opens: the rest of a streamed fetch arrives in its
    // file with a progress report, and the fetch still does not complete.
    void deliverRestBeforeGate() {
        {
            std::lock_guard<std::mutex> lock(gateMutex_);
            restWanted_ = true;
        }
        gateCv_.notify_all();
    }
    // Number for the next identifier, shared by add() and createItem() and advanced under `mutex`,
    // so the two never hand out the same one.
    int next = 1;

    // Puts a node straight into the tree and tells no observer; the host sees it when it next
    // asks. Takes `mutex`, so the caller must not hold it.
    fp::ItemIdentifier add(const fp::ItemIdentifier& parent, const std::string& name, bool folder,
                           const std::string& data = {}) {
        std::lock_guard<std::mutex> lock(mutex);
        fp::ItemIdentifier id = "id" + std::to_string(next++);
        FakeNode n;
        n.parent = parent;
        n.name = name;
        n.folder = folder;
        n.data = data;
        nodes[id] = n;
        return id;
    }
    // Returns a copy, so changing it does not change the tree. Names need not be unique in a
    // folder; of several matches the first in identifier order wins.
    std::optional<std::pair<fp::ItemIdentifier, FakeNode>> find(const fp::ItemIdentifier& parent,
                                                                const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [id, n] : nodes)
            if (id != fp::kRootContainerItemIdentifier && n.parent == parent && n.name == name) return {{id, n}};
        return std::nullopt;
    }

    // ---- the extension ----
    void invalidate() override {}

    fp::ProgressPtr item(const fp::ItemIdentifier& id, fp::ItemCompletion completion) override {
        auto p = std::make_shared<fp::Progress>(1);
        itemCalls++;
        if (hanging("item")) return p;
        fp::ItemPtr item;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = nodes.find(id);
            // The item is copied at the time of the call, so a change made before the queued
            // answer runs is not in it.
            if (it != nodes.end()) item = std::make_shared<FakeItem>(id, it->second);
        }
        later([=] { item ? completion(item, std::nullopt) : completion(nullptr, fp::errorForNonExistentItem(id)); });
        return p;
    }

    // Enumerates one folder, both its listing and its changes. It owns a reference to the
    // extension, and each question reads the tree afresh.
    class Enum final : public fp::Enumerator {
    public:
        Enum(std::shared_ptr<FakeExtension> ext, fp::ItemIdentifier c) : ext_(std::move(ext)), c_(std::move(c)) {}
        void invalidate() override {}
        // Collects the folder's items in identifier order, which the page offsets rely on, with
        // the raw extras after them. Locks the extension's mutex, so it must be called without it.
        std::vector<fp::ItemPtr> children(bool withExtra) {
            std::vector<fp::ItemPtr> all;
            std::lock_guard<std::mutex> lock(ext_->mutex);
            for (auto& [id, n] : ext_->nodes)
                if (id != fp::kRootContainerItemIdentifier && n.parent == c_)
                    all.push_back(std::make_shared<FakeItem>(id, n));
            // Extras exist just in listings: unless a test also puts them in `nodes`, asking for
            // or fetching one by its identifier fails as non-existent.
            if (withExtra)
                for (auto& [id, n] : ext_->extra[c_]) all.push_back(std::make_shared<FakeItem>(id, n));
            return all;
        }
        void enumerateItems(std::shared_ptr<fp::EnumerationObserver> obs, fp::Page page) override {
            ext_->enumerateCalls++;
            if (ext_->hanging("enumerate")) return;
            bool fail;
            {
                std::lock_guard<std::mutex> lock(ext_->mutex);
                fail = ext_->failEnumeration.count(c_) > 0;
                // Comes after the hang check, so a hung listing raises enumerateCalls but not this
                // count.
                ++ext_->pagesAsked[c_];
            }
            // The snapshot is taken when the page is asked, before any delay. A node added during
            // the delay is missing from this page, though the next page takes a new snapshot.
            std::vector<fp::ItemPtr> all = children(true);
            // At least 1, since a page of size 0 would return its own offset as the next page and
            // the listing would never end.
            auto size = std::max<std::int64_t>(1, obs->suggestedPageSize().value_or(200));
            auto off = std::max<std::int64_t>(0, page.toInt64());
            ext_->later(ext_->enumerateDelayMs.load(), [=, ext = ext_, folder = c_] {
                if (fail) {
                    obs->finishEnumeratingWithError(fp::serverUnreachableError());
                } else {
                    // With 450 items and pages of 200, offsets 0, 200 and 400 end at 200, 400 and
                    // 450; the last equals the total, so no next page is given. An offset past the
                    // end, such as 500, also ends at 450, delivers nothing and finishes.
                    auto end = std::min<std::int64_t>(static_cast<std::int64_t>(all.size()), off + size);
                    if (off < end) obs->didEnumerateItems({all.begin() + off, all.begin() + end});
                    obs->finishEnumerating(end < static_cast<std::int64_t>(all.size())
                                               ? std::optional<fp::Page>(fp::Page::fromOffset(end))
                                               : std::nullopt);
                }
                std::lock_guard<std::mutex> lock(ext->mutex);
                // Raised after the observer's calls have returned, and for failed pages too, so a
                // test that sees the count knows the host has been given the answer.
                ++ext->pagesAnswered[folder];
            });
        }
        // Every current child as updated, as the real extension reports a folder.
        void enumerateChanges(std::shared_ptr<fp::ChangeObserver> obs, fp::SyncAnchor a) override {
            ext_->changeCalls++;
            bool fail;
            {
                std::lock_guard<std::mutex> lock(ext_->mutex);
                ++ext_->changesAsked[c_];
                fail = ext_->failEnumeration.count(c_) > 0;
            }
            // Checked after counting, so a test can see that a change enumeration was asked even
            // though it hangs.
            if (ext_->hanging("changes")) return;
            if (fail) return ext_->later([=] { obs->finishEnumeratingWithError(fp::serverUnreachableError()); });
            // Without the extras. Deleted nodes are simply absent; no deletion is reported to the
            // observer here.
            auto all = children(false);
            ext_->later([=] {
                obs->didUpdateItems(all);
                // The caller's own anchor goes back unchanged, so a later enumeration reports the
                // whole folder again.
                obs->finishEnumeratingChanges(a, false);
            });
        }
        // Answers at once on the calling thread, unlike the enumerations, and with the same anchor
        // each time.
        void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> c) override { c(fp::SyncAnchor{"a"}); }

    private:
        std::shared_ptr<FakeExtension> ext_;
        fp::ItemIdentifier c_;
    };

    std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container) override {
        return std::make_shared<Enum>(shared_from_this(), container);
    }

    fp::ProgressPtr fetchContents(const fp::ItemIdentifier& id, std::optional<fp::ItemVersion>,
                                  fp::FetchCompletion completion) override {
        fetchCalls++;
        auto p = std::make_shared<fp::Progress>(100);
        if (hanging("fetch")) return p;
        std::optional<FakeNode> node;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = nodes.find(id);
            if (it != nodes.end()) node = it->second;
        }
        if (!node) {
            later([=] { completion(std::nullopt, nullptr, fp::errorForNonExistentItem(id)); });
            return p;
        }
        // The call count keeps repeated fetches of one item in separate files: the third call, for
        // id7, writes fetch-3-id7.
        auto file = temp_ / ("fetch-" + std::to_string(fetchCalls.load()) + "-" + id);
        std::ofstream(file, std::ios::binary) << node->data;
        auto item = std::make_shared<FakeItem>(id, *node);
        if (long head = streamHead.load(); head >= 0) {
            auto partial = temp_ / ("arriving-" + std::to_string(fetchCalls.load()) + "-" + id);
            const std::string data = node->data;
            // Capped at the data's size: a head of 10 on 4 bytes writes all 4, and the later
            // substr(4) is a valid empty rest.
            const std::size_t first = std::min<std::size_t>(static_cast<std::size_t>(head), data.size());
            // The whole copy written above must go, so that the final path does not exist until
            // the streamed file is renamed to it.
            std::filesystem::remove(file);
            std::ofstream(partial, std::ios::binary) << data.substr(0, first);
            // The head is written and the file named before the count moves, so whoever reacts to
            // the progress finds both in place.
            p->setFileURL(partial);
            p->setCompletedUnitCount(1);
            // This work blocks one of the queue's threads until a test lets it go, so a test using
            // streamHead has to open the gate or the fetch never ends.
            later([=, self = shared_from_this()] {
                bool delivered = false;
                {
                    std::unique_lock<std::mutex> lock(self->gateMutex_);
                    self->gateCv_.wait(lock, [&] { return self->gateOpen_ || self->restWanted_; });
                    // Reached with the gate still shut when deliverRestBeforeGate() woke it. The
                    // rest is appended and reported, then the fetch waits again for the gate
                    // itself. With failAtGate set this is skipped and the fetch fails without
                    // waiting for the gate.
                    if (!self->gateOpen_ && !self->failAtGate) {
                        std::ofstream(partial, std::ios::binary | std::ios::app) << data.substr(first);
                        delivered = true;
                        p->setCompletedUnitCount(2);
                        self->gateCv_.wait(lock, [&] { return self->gateOpen_; });
                    }
                }
                // Also applies when the rest has already been delivered: the file is removed even
                // though it was whole.
                if (self->failAtGate) {
                    std::filesystem::remove(partial);
                    return completion(std::nullopt, nullptr, fp::serverUnreachableError());
                }
                // Skipped if the rest is already there. For "abcdef" with a head of 2, a second
                // append would leave "abcdefcdef".
                if (!delivered) std::ofstream(partial, std::ios::binary | std::ios::app) << data.substr(first);
                // The completion gets the final path, so the name given on the progress is gone by
                // the time it runs.
                std::filesystem::rename(partial, file);
                completion(file, item, std::nullopt);
            });
            return p;
        }
        // Applies to plain fetches; a streamed one has returned above and is timed by the gate
        // alone.
        if (int delay = fetchDelayMs.load(); delay > 0) {
            orbisk::dispatch::global_queue(orbisk::dispatch::Priority::background)
                .after(std::chrono::milliseconds(delay), [=] { completion(file, item, std::nullopt); });
            return p;
        }
        later([=] { completion(file, item, std::nullopt); });
        return p;
    }

    // Adds a node built from the template. Existing names are not checked, so a create onto a
    // taken name leaves two nodes with it, unlike a rename in modifyItem().
    fp::ProgressPtr createItem(fp::ItemPtr tmpl, fp::ItemFieldSet, std::optional<std::filesystem::path> contents,
                               fp::ChangeCompletion completion) override {
        auto p = std::make_shared<fp::Progress>(100);
        if (hanging("create")) return p;
        uploadCalls++;
        if (failUploads) {
            later([=] { completion(nullptr, 0, false, fp::serverUnreachableError()); });
            return p;
        }
        FakeNode n;
        n.parent = tmpl->parentItemIdentifier();
        n.name = tmpl->filename();
        // Contents decide the kind: a create without a file makes a folder, whatever content type
        // the template reports.
        n.folder = !contents;
        if (auto m = tmpl->contentModificationDate()) n.mtime = *m;
        n.flags = tmpl->fileSystemFlags();
        n.mode = tmpl->permissions();
        // Reads the contents and puts the node in the tree, then returns the item to answer with.
        // It locks `mutex` itself, so it must run without it. Mutable because it fills its own
        // copy of `n`.
        auto store = [this, n](std::optional<std::filesystem::path> from) mutable {
            if (from) n.data = slurp(*from);
            fp::ItemIdentifier id;
            {
                std::lock_guard<std::mutex> lock(mutex);
                id = "id" + std::to_string(next++);
                nodes[id] = n;
            }
            // With renumberAfterCreate the node is stored as, say, id5 but answered as tmp-id5;
            // asking for tmp-id5 then fails, and a listing shows id5.
            return std::make_shared<FakeItem>(renumberAfterCreate ? "tmp-" + id : id, n);
        };
        if (linkCreates && contents) {
            const auto taken = temp_ / ("taken-" + std::to_string(uploadCalls.load()));
            // The link shares the file's data: bytes written in place before answerCreates() end
            // up in the node, and deleting the original name does no harm. A hard link needs both
            // paths on one file system, otherwise this throws.
            std::filesystem::create_hard_link(*contents, taken);
            std::lock_guard<std::mutex> lock(mutex);
            // Until this runs the node is not in the tree at all, so neither listings nor find()
            // show the new item.
            heldCreates_.push_back([=]() mutable {
                auto item = store(taken);
                std::filesystem::remove(taken);
                completion(item, 0, false, std::nullopt);
            });
            return p;
        }
        // Without linkCreates the contents are read before the call returns, so the caller may
        // change or remove its file afterwards.
        auto item = store(contents);
        later([=] { completion(item, 0, false, std::nullopt); });
        return p;
    }

    // Applies the fields named in the set to the stored node and answers with the result. The base
    // version is ignored, so a stale one is not noticed.
    fp::ProgressPtr modifyItem(fp::ItemPtr item, fp::ItemVersion, fp::ItemFieldSet fields,
                               std::optional<std::filesystem::path> contents, fp::ChangeCompletion completion) override {
        auto p = std::make_shared<fp::Progress>(100);
        if (hanging("modify")) return p;
        // Fails changes that carry contents, along with any other field in the same call; a pure
        // rename or date change still goes through.
        if ((fields & fp::kFieldContents) && failUploads) {
            uploadCalls++;
            later([=] { completion(nullptr, 0, false, fp::serverUnreachableError()); });
            return p;
        }
        // Read before taking the lock, to keep file reading out of it. A contents change without a
        // file empties the item.
        std::string data = (fields & fp::kFieldContents) && contents ? slurp(*contents) : std::string();
        fp::ItemPtr result;
        bool collision = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = nodes.find(item->itemIdentifier());
            const bool moves = fields & (fp::kFieldFilename | fp::kFieldParentItemIdentifier);
            if (it != nodes.end() && moves) {
                // Like an object store: the moved item replaces one of the
                // same name, unless told to refuse.
                auto other = nodes.begin();
                // Looks for another node at the destination. The parent and the name are both
                // taken from the passed item even if one of them is changing, so the item must
                // carry both.
                for (; other != nodes.end(); ++other)
                    if (other != it && other->first != fp::kRootContainerItemIdentifier &&
                        other->second.parent == item->parentItemIdentifier() && other->second.name == item->filename())
                        break;
                // Tested before refuseRenamesOf, so a collision wins when both apply. Setting `it`
                // to the end makes the update below skip the node, so no other field in the call
                // is applied either.
                if (other != nodes.end() && refuseCollisions) {
                    collision = true;
                    it = nodes.end();
                } else if (refuseRenamesOf.count(it->first)) {
                    // Answered as a success with the old name and parent. Nothing is replaced,
                    // even if the destination name was taken.
                    result = std::make_shared<FakeItem>(it->first, it->second);
                    it = nodes.end();
                } else if (other != nodes.end()) {
                    // Erasing from a map leaves other iterators valid, so `it` still points to the
                    // item being moved.
                    nodes.erase(other);
                }
            }
            if (it != nodes.end()) {
                auto& n = it->second;
                if (fields & fp::kFieldContents) {
                    uploadCalls++;
                    n.data = data;
                }
                if (fields & fp::kFieldFilename) n.name = item->filename();
                if (fields & fp::kFieldParentItemIdentifier) n.parent = item->parentItemIdentifier();
                // Covers the modification date, flags and mode; the last-used date below is kept
                // regardless.
                const bool keeps = !dropTimesAndModes;
                if (keeps && (fields & fp::kFieldContentModificationDate) && item->contentModificationDate())
                    n.mtime = *item->contentModificationDate();
                if ((fields & fp::kFieldLastUsedDate) && item->lastUsedDate()) n.atime = *item->lastUsedDate();
                if (keeps && (fields & fp::kFieldFileSystemFlags)) {
                    n.flags = item->fileSystemFlags();
                    // Flags and mode travel under one field bit, so an item that reports no
                    // permissions clears a mode set earlier.
                    n.mode = item->permissions();
                }
                result = std::make_shared<FakeItem>(it->first, n);
            }
        }
        auto id = item->itemIdentifier();
        later([=] {
            if (collision)
                return completion(nullptr, 0, false,
                                  fp::Error{fp::kFileProviderErrorDomain, fp::kErrorFilenameCollision, {}, {}});
            // No result and no collision means that the identifier was not in the tree.
            result ? completion(result, 0, false, std::nullopt)
                   : completion(nullptr, 0, false, fp::errorForNonExistentItem(id));
        });
        return p;
    }

    // Removes the single node. Children of a deleted folder stay in the map under its identifier
    // and can still be asked for by their own.
    fp::ProgressPtr deleteItem(const fp::ItemIdentifier& id, fp::ItemVersion, bool,
                               fp::DeleteCompletion completion) override {
        auto p = std::make_shared<fp::Progress>(100);
        if (hanging("delete")) return p;
        bool found;
        {
            std::lock_guard<std::mutex> lock(mutex);
            found = nodes.erase(id) > 0;
        }
        later([=] { completion(found ? std::nullopt : std::optional<fp::Error>(fp::errorForNonExistentItem(id))); });
        return p;
    }

    // Takes `mutex`, which is not recursive, so callers must check before locking it. An operation
    // that hangs drops its completion unanswered.
    bool hanging(const std::string& op) {
        std::lock_guard<std::mutex> lock(mutex);
        return hang.count(op) > 0;
    }
    // Moves the answer to another thread, so a completion never runs inside the call that asked
    // for it.
    void later(std::function<void()> f) {
        orbisk::dispatch::global_queue(orbisk::dispatch::Priority::background).async(std::move(f));
    }
    void later(int delayMs, std::function<void()> f) {
        // Zero or a negative delay means answering as soon as the queue gets to it.
        if (delayMs <= 0) return later(std::move(f));
        orbisk::dispatch::global_queue(orbisk::dispatch::Priority::background)
            .after(std::chrono::milliseconds(delayMs), std::move(f));
    }
    // Reads in binary, so bytes are kept as they are. A file that cannot be opened yields an empty
    // string, not an error.
    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::vector<std::function<void()>> heldCreates_;  // guarded by `mutex`
    // Holds fetched files and hard links; the constructor creates it, and fetched files are left
    // there for the receiver.
    std::filesystem::path temp_;
    std::mutex gateMutex_;
    std::condition_variable gateCv_;
    // Both flags are guarded by gateMutex_, which is separate from `mutex` so that a fetch waiting
    // at the gate does not block the tree.
    bool gateOpen_ = false;
    bool restWanted_ = false;
};

} // namespace orbisk_test
