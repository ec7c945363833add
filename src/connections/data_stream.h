// DataStream: a thread-safe queue of bytes. Streamed downloads pour reply
// bodies into it, and a cache file still being written queues its new bytes
// in one for an upload running at the same time. Appends fill fixed pages and
// takes empty them from the front; emptied pages are kept for the next
// appends (a few at most), so a long transfer allocates no memory per piece
// of its body and touches no fresh pages once it runs.
//
// The bytes are copied outside the queue's lock: an append reserves room at
// the back under the lock, copies, then publishes its bytes; a take claims
// bytes at the front under the lock, copies them out, then gives emptied
// pages back. So the writer (a transfer's receiving thread) never waits for a
// reader's copy of a whole page, nor the reader for the writer's. Appends
// take turns among themselves, and so do takes; clear() waits for both.
// Full pages a stream no longer needs (its kept spares, and its pages when
// it is cleared or goes) are kept for the process's next streams, a few at
// most (see DataStreamPages).
//
// Fresh memory is dear: a new page filled by a copy costs a page fault per
// 4 KiB, about 3 ms per MiB on a virtual machine. So a stream keeps the
// pages it emptied for its next appends up to a transfer's queue (a reader
// that falls behind and catches up again reuses them instead of freeing and
// faulting them in anew), and a page that is new after all is made present
// in one call before its first bytes are copied in.
// Lock order: put_turn, then take_turn, then mutex, then the shared pages' lock.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Full pages shared by the process's streams. A page written for the first
// time costs a page fault per 4 KiB (milliseconds for a page), which the
// first bytes of a download would wait for: pages of ended streams are kept
// here, and make_ready() makes one ahead of the first download.
class DataStreamPages {
public:
    static constexpr std::size_t kPageSize = 1'048'576;
    static constexpr std::size_t kKept = 2;

    // A kept page, or null.
    static std::unique_ptr<char[]> take() {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.pages.empty()) return nullptr;
        std::unique_ptr<char[]> page = std::move(s.pages.back());
        s.pages.pop_back();
        return page;
    }
    // Keeps the page when fewer than kKept are kept; frees it otherwise.
    static void give(std::unique_ptr<char[]> page) {
        if (!page) return;
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.pages.size() < kKept) s.pages.push_back(std::move(page));
    }
    // Makes a page with its memory present when none is kept.
    static void make_ready() {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.pages.empty()) return;
        std::unique_ptr<char[]> page(new char[kPageSize]);
        if (!make_present(page.get(), kPageSize)) std::memset(page.get(), 0, kPageSize);
        s.pages.push_back(std::move(page));
    }
    // Asks the kernel to back the whole pages of [bytes, bytes + n) with
    // memory in one call instead of one fault per page at the first write;
    // their contents stay as they are. False when it cannot (kernels before
    // 5.14): the first write then brings them in.
    static bool make_present(char* bytes, std::size_t n) {
        constexpr std::uintptr_t kSystemPage = 4096;
        const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(bytes) + kSystemPage - 1) & ~(kSystemPage - 1);
        const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(bytes) + n) & ~(kSystemPage - 1);
        if (to <= from) return true;
        return ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0;
    }
    static std::size_t kept() {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.pages.size();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::unique_ptr<char[]>> pages;
    };
    static State& state() {
        static State s;
        return s;
    }
};

class DataStream {
public:
    DataStream() = default;
    DataStream(const DataStream&) = delete;
    DataStream& operator=(const DataStream&) = delete;
    ~DataStream() { give_back_pages(); }

    // Size of a full page; a queue that stays smaller uses one small page.
    static constexpr std::size_t kPageSize = DataStreamPages::kPageSize;
    static constexpr std::size_t kSmallPageSize = 16'384;
    // Emptied full pages kept for reuse; the others are freed at once. A
    // transfer queues up to 30 MB before its writer waits: its spares cover
    // that; a larger queue (an upload's) frees what lies beyond.
    static constexpr std::size_t kSparePages = 32;

    int in_avail() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }

    // Appends the bytes; returns n.
    std::size_t sputn(const char* data, std::size_t n) {
        std::lock_guard<std::mutex> turn(put_turn);
        std::size_t put = 0;
        while (put < n) {
            char* to = nullptr;
            std::size_t piece = 0;
            bool fresh = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // A lone page taken to its end starts again from its first
                // byte, unless a take is still copying out of it.
                if (pages.size() == 1 && !taking && pages.front().begin == pages.front().end)
                    pages.front().begin = pages.front().end = 0;
                if (pages.empty() || pages.back().end == pages.back().capacity)
                    pages.push_back(new_page(n - put, &fresh));
                Page& back = pages.back();
                to = back.bytes.get() + back.end;
                piece = std::min(n - put, back.capacity - back.end);
            }
            // Past the back page's published end: no take reads there, and
            // only appends (this one, in its turn) add or reset pages' ends.
            // A page new to the process (from its first byte, `to`) is made
            // present here, outside the lock, so that a take does not wait.
            if (fresh) DataStreamPages::make_present(to, kPageSize);
            std::memcpy(to, data + put, piece);
            {
                std::lock_guard<std::mutex> lock(mutex);
                pages.back().end += piece;
                count += static_cast<int>(piece);
            }
            put += piece;
        }
        return n;
    }

    // Takes up to n bytes from the front; returns how many were taken.
    std::size_t sgetn(char* out, std::size_t n) {
        std::lock_guard<std::mutex> turn(take_turn);
        std::size_t taken = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            while (taken < n && !pages.empty()) {
                Page& front = pages.front();
                const std::size_t piece = std::min(n - taken, front.end - front.begin);
                if (piece > 0) claimed.push_back({front.bytes.get() + front.begin, piece});
                taken += piece;
                front.begin += piece;
                if (front.begin != front.end) break;
                // A page still being filled stays; the next append restarts it.
                if (pages.size() == 1) break;
                // Out of the queue, its bytes still to be copied from.
                emptied.push_back(std::move(front));
                pages.pop_front();
            }
            count -= static_cast<int>(taken);
            taking = !claimed.empty();
        }
        std::size_t at = 0;
        for (const Claim& claim : claimed) {
            std::memcpy(out + at, claim.from, claim.length);
            at += claim.length;
        }
        claimed.clear();
        std::lock_guard<std::mutex> lock(mutex);
        taking = false;
        for (Page& page : emptied) retire(std::move(page));
        emptied.clear();
        return taken;
    }

    // Drops every queued byte and gives the pages back.
    void clear() {
        std::lock_guard<std::mutex> puts(put_turn);
        std::lock_guard<std::mutex> takes(take_turn);
        std::lock_guard<std::mutex> lock(mutex);
        give_back_pages();
        count = 0;
    }

private:
    struct Page {
        std::unique_ptr<char[]> bytes; // not cleared: every byte taken was written first
        std::size_t capacity = 0;
        std::size_t begin = 0; // first byte not yet taken
        std::size_t end = 0;   // one past the last byte written
    };
    // Bytes a take copies out after it left the lock.
    struct Claim {
        const char* from;
        std::size_t length;
    };

    // A page for an append of `wanted` more bytes: a small one while the
    // whole queue fits in it, else a full one (a kept spare when there is
    // one); `*fresh` says that a full one was newly allocated.
    Page new_page(std::size_t wanted, bool* fresh) {
        Page page;
        if (static_cast<std::size_t>(count) + wanted <= kSmallPageSize && pages.empty()) {
            page.capacity = kSmallPageSize;
            page.bytes.reset(new char[kSmallPageSize]);
            return page;
        }
        page.capacity = kPageSize;
        if (!spares.empty()) {
            page.bytes = std::move(spares.back());
            spares.pop_back();
        } else {
            page.bytes = DataStreamPages::take();
            if (!page.bytes) {
                page.bytes.reset(new char[kPageSize]);
                *fresh = true;
            }
        }
        return page;
    }

    // The full pages go to the shared ones, the rest is freed; under mutex
    // (or with the stream going).
    void give_back_pages() {
        for (Page& page : pages) {
            if (page.capacity == kPageSize) DataStreamPages::give(std::move(page.bytes));
        }
        for (auto& spare : spares) DataStreamPages::give(std::move(spare));
        pages.clear();
        pages.shrink_to_fit();
        spares.clear();
        spares.shrink_to_fit();
    }

    void retire(Page&& page) {
        if (page.capacity == kPageSize && spares.size() < kSparePages) spares.push_back(std::move(page.bytes));
    }

    std::mutex put_turn; // one append at a time
    std::mutex take_turn; // one take at a time
    // Guarded by take_turn: the take's claims and the pages it emptied.
    std::vector<Claim> claimed;
    std::vector<Page> emptied;
    std::mutex mutex; // guards the members below
    int count = 0;
    bool taking = false; // a take copies out of pages outside the lock
    std::deque<Page> pages;
    std::vector<std::unique_ptr<char[]>> spares;
};
