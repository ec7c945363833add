// PageDropper: see page_dropper.h.
#include "platform/pagecache/page_dropper.h"

#include <fcntl.h>
#include <unistd.h>

namespace orbisk::pagecache {

void PageDropper::read(const std::string& file, int fd, int64_t from, int64_t end) {
    // Most reads cross no step: nothing to look at, no lock.
    if (fd < 0 || end <= from || end / kStep == from / kStep) return;
    const int64_t step = end / kStep * kStep;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    if (fronts_.size() >= kFiles && fronts_.find(file) == fronts_.end()) fronts_.clear();
    int64_t& front = fronts_.try_emplace(file, 0).first->second;
    // Sequential: the read starts in the step the last crossing reached.
    const bool sequential = front == from / kStep * kStep;
    front = step;
    const int64_t partFrom = step - kStep - kLag;
    if (!sequential || partFrom < 0 || waiting_.size() >= kQueued) return;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;
    waiting_.push_back(Part{own, partFrom, kStep});
    ++queued_;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
}

void PageDropper::forget(const std::string& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    fronts_.erase(file);
}

uint64_t PageDropper::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_;
}

void PageDropper::stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        thread = std::move(thread_);
        cv_.notify_all();
    }
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Part& part : waiting_) ::close(part.fd);
    waiting_.clear();
}

void PageDropper::run() {
    // Parts whose writeback was started, oldest first.
    std::deque<Part> writing;
    const auto give_back = [](const Part& part) {
        // Waits for the writeback started before; pages written again since
        // stay (a clean page only is given back).
        ::sync_file_range(part.fd, part.from, part.length, SYNC_FILE_RANGE_WAIT_BEFORE);
        ::posix_fadvise(part.fd, part.from, part.length, POSIX_FADV_DONTNEED);
        ::close(part.fd);
    };
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || !waiting_.empty() || !writing.empty(); });
        if (stopping_) break;
        if (!waiting_.empty()) {
            const Part part = waiting_.front();
            waiting_.pop_front();
            lock.unlock();
            ::sync_file_range(part.fd, part.from, part.length, SYNC_FILE_RANGE_WRITE);
            writing.push_back(part);
            // The oldest part goes once kInFlight are written at once.
            if (writing.size() > kInFlight) {
                give_back(writing.front());
                writing.pop_front();
            }
            lock.lock();
        } else {
            // Nothing new: the parts written go one after another.
            lock.unlock();
            give_back(writing.front());
            writing.pop_front();
            lock.lock();
        }
    }
    lock.unlock();
    for (const Part& part : writing) ::close(part.fd);
}

} // namespace orbisk::pagecache
