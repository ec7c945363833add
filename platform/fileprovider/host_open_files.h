// The open files of the host: the bytes every descriptor of an inode shares
// (OpenFile), the contents that arrive while a file opened for reading is
// read (Arrival), one descriptor (FileHandle), and the first store of a new
// file under way (StoreUnderWay, StoreQueue).
//
// Open files: every descriptor of an inode shares one OpenFile (its bytes,
// its size and whether they still wait for an upload), made by the first
// open and dropped at the last release.
//
// Locks (see host_internal.h for the whole order): an open file's mutex,
// then its fd_lock; an Arrival's mutex and StoreQueue's mutex are leaves.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse_lowlevel.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock/clock.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/host_waits.h"

namespace orbisk::fileprovider {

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
    std::filesystem::path staged;  // empty while the file holds a read-only copy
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
    // While held: a link to the staged file in the waiting folder, so that
    // its bytes outlive a host that ends without stopping (see
    // Impl::noteWaiting); empty otherwise.
    std::filesystem::path waiting;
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
        if (!staged.empty()) std::filesystem::remove(staged, ec);
    }
};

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

// The completion of a fetch whose file was opened while the contents
// arrived (see finishArrival in host_open_files.cpp).
void finishArrival(Arrival& a, std::optional<std::filesystem::path> file, std::optional<Error> error,
                   const std::filesystem::path& folder);

} // namespace orbisk::fileprovider
