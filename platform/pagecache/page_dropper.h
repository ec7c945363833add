// PageDropper: hands back the page cache of the parts of local files that a
// sequential reader has passed, on a thread of its own. A file read through
// the mount is held twice in memory: in the local file's pages and in the
// kernel's pages of the mounted file, which answer the reader from then on.
// Several large files read at once fill memory with both copies, and every
// new page costs its first touch (on a virtual machine many times its
// copy); pages given back behind the readers are used again for the next
// bytes. A part is given back only once its bytes are on disk: its writeback
// starts when the reader is kLag past its end, and the thread waits for it
// once kInFlight later parts are being written (or nothing else is to do),
// so neither the readers nor the writers of the file wait for the disk.
// Only the page cache goes: the file keeps every byte, and pages written
// again meanwhile stay.
// Lock order: mutex_ is a leaf.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace orbisk::pagecache {

class PageDropper {
public:
    // Parts of this many bytes, given back this many bytes behind the reader.
    static constexpr int64_t kStep = 8 << 20;
    static constexpr int64_t kLag = 8 << 20;
    // Parts whose writeback runs at once; parts waiting past kQueued are left
    // to the kernel.
    static constexpr size_t kInFlight = 8;
    static constexpr size_t kQueued = 256;
    // Files whose readers are followed at once; past that all are forgotten.
    static constexpr size_t kFiles = 1024;

    PageDropper() = default;
    ~PageDropper() { stop(); }
    PageDropper(const PageDropper&) = delete;
    PageDropper& operator=(const PageDropper&) = delete;

    // A read of [from, end) of `file` (open as `fd`) was answered. When it
    // carries a sequential reader of the file over a step (it starts in the
    // step the file's last crossing reached), the part kLag behind that step
    // is queued (with a descriptor of its own); reads that jump about start
    // the sequence again and give nothing back.
    void read(const std::string& file, int fd, int64_t from, int64_t end);
    // The file's reader is gone (its last handle closed); callers that
    // cannot tell may leave it to kFiles.
    void forget(const std::string& file);
    // Ends the thread; queued parts stay in the page cache.
    void stop();

    // Parts queued so far (for tests).
    uint64_t queued() const;

private:
    struct Part {
        int fd;
        int64_t from;
        int64_t length;
    };
    void run();

    mutable std::mutex mutex_;  // guards the members below
    std::condition_variable cv_;
    std::map<std::string, int64_t> fronts_;  // per file: the last step a sequential read crossed
    std::deque<Part> waiting_;
    uint64_t queued_ = 0;
    bool stopping_ = false;
    std::thread thread_;  // started with the first part
};

} // namespace orbisk::pagecache
