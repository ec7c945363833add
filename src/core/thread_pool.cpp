// The process-wide worker pool.
#include "core/thread_pool.h"

std::atomic<ThreadPool*> tpool{nullptr};

ThreadPool& process_pool() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (tpool.load() == nullptr) tpool.store(new ThreadPool(10)); // lives for the process
    });
    return *tpool.load();
}
