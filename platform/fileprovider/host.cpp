// The FUSE host of one domain: mount, unmount and wait, the settler
// thread's start and stop, and the calls into the extension, each with its
// time limit. Impl::mutex is never held while waiting for the extension;
// an open file's mutex may be (it serialises that file's uploads). The
// lock order of the whole host is in host_internal.h.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host_internal.h"
#include "platform/pagecache/read_ahead.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orbisk::fileprovider {

namespace fs = std::filesystem;

Host::Impl::Impl(std::shared_ptr<ReplicatedExtension> e, HostOptions o) : ext(std::move(e)), opt(std::move(o)) {
    nameNodeLocked(FUSE_ROOT_ID, nodes[FUSE_ROOT_ID], kRootContainerItemIdentifier);
}

Outcome<ItemPtr> Host::Impl::getItem(const ItemIdentifier& id) {
    auto pending = std::make_shared<Pending<ChangeResult>>();
    auto progress = ext->item(id, [pending](ItemPtr item, std::optional<Error> error) {
        pending->complete(ChangeResult{std::move(item), std::move(error)});
    });
    if (!await(*pending, progress, opt.requestTimeout)) return {nullptr, ETIMEDOUT};
    std::lock_guard<std::mutex> lock(pending->mutex);
    if (pending->value.error) return {nullptr, errnoOf(*pending->value.error)};
    if (!pending->value.item) return {nullptr, EIO};
    return {pending->value.item, 0};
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
    if (pending->value.error) return {nullptr, errnoOf(*pending->value.error)};
    if (!pending->value.item) return {nullptr, EIO};
    return {pending->value.item, 0};
}

int Host::Impl::remove(const ItemPtr& item, bool recursive) {
    auto pending = std::make_shared<Pending<std::optional<Error>>>();
    auto progress = ext->deleteItem(item->itemIdentifier(), item->itemVersion(), recursive,
                                    [pending](std::optional<Error> error) { pending->complete(std::move(error)); });
    if (!await(*pending, progress, opt.requestTimeout)) return ETIMEDOUT;
    std::lock_guard<std::mutex> lock(pending->mutex);
    return pending->value ? errnoOf(*pending->value) : 0;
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
        [pending, abandoned, arrival, folder = opt.fetchFolder, unreachable = unreachable](
            std::optional<fs::path> file, ItemPtr item, std::optional<Error> e) {
            // Counted here: a fetch that fails while its file is read
            // from is never waited for.
            if (e) noteUnreachable(*unreachable, *e);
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
    impl_->keepWaitingOfLastRun();

    std::string fsname = "-ofsname=" + impl_->opt.fsName;
    std::vector<std::string> argv_s{"orbisk-fileprovider", fsname, "-osubtype=orbisk",
                                    pagecache::maxReadOption()};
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
    // The settler stops; stores still under way are settled by keepUnstored.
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
