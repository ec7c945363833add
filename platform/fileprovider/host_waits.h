// The waits for the extension's completions: an answer or an errno, the
// state a waiting request shares with its completion, and the wait itself
// (on the process clock, so tests run it in virtual time). Locks: each
// Pending's own mutex, a leaf.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/clock/clock.h"
#include "platform/fileprovider/fileprovider.h"

namespace orbisk::fileprovider {

// Counts an answer that says the engine is unreachable in `count`: the
// host's snapshots taken before it answer no more (see Host::Impl).
inline void noteUnreachable(std::atomic<std::uint64_t>& count, const Error& error) {
    if (error.is(kFileProviderErrorDomain, kErrorServerUnreachable)) count.fetch_add(1, std::memory_order_relaxed);
}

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
        auto slice = timeout ? std::min(deadline, c.now() + std::chrono::milliseconds(200))
                             : c.now() + std::chrono::milliseconds(200);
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
    std::optional<std::filesystem::path> file;
    ItemPtr item;
    std::optional<Error> error;
};

} // namespace orbisk::fileprovider
