// DataStream: a thread-safe queue of bytes. Streamed downloads pour reply
// bodies into it, and a cache file still being written queues its new bytes
// in one for an upload running at the same time. Appends fill fixed pages and
// takes empty them from the front; emptied pages are kept for the next
// appends (a few at most), so a long transfer allocates no memory per piece
// of its body and touches no fresh pages once it runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class DataStream {
public:
    // Size of a full page; a queue that stays smaller uses one small page.
    static constexpr std::size_t kPageSize = 1'048'576;
    static constexpr std::size_t kSmallPageSize = 16'384;
    // Emptied full pages kept for reuse; the others are freed at once.
    static constexpr std::size_t kSparePages = 4;

    int in_avail() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }

    // Appends the bytes; returns n.
    std::size_t sputn(const char* data, std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t put = 0;
        while (put < n) {
            if (pages.empty() || pages.back().end == pages.back().capacity) pages.push_back(new_page(n - put));
            Page& back = pages.back();
            const std::size_t piece = std::min(n - put, back.capacity - back.end);
            std::memcpy(back.bytes.get() + back.end, data + put, piece);
            back.end += piece;
            put += piece;
        }
        count += static_cast<int>(n);
        return n;
    }

    // Takes up to n bytes from the front; returns how many were taken.
    std::size_t sgetn(char* out, std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t taken = 0;
        while (taken < n && !pages.empty()) {
            Page& front = pages.front();
            const std::size_t piece = std::min(n - taken, front.end - front.begin);
            std::memcpy(out + taken, front.bytes.get() + front.begin, piece);
            taken += piece;
            front.begin += piece;
            if (front.begin == front.end) {
                // A page still being filled stays; it is simply reused from its start.
                if (pages.size() == 1) {
                    front.begin = front.end = 0;
                    break;
                }
                retire(std::move(front));
                pages.pop_front();
            }
        }
        count -= static_cast<int>(taken);
        return taken;
    }

    // Drops every queued byte and gives the pages back.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        pages.clear();
        pages.shrink_to_fit();
        spares.clear();
        spares.shrink_to_fit();
        count = 0;
    }

private:
    struct Page {
        std::unique_ptr<char[]> bytes; // not cleared: every byte taken was written first
        std::size_t capacity = 0;
        std::size_t begin = 0; // first byte not yet taken
        std::size_t end = 0;   // one past the last byte written
    };

    // A page for an append of `wanted` more bytes: a small one while the
    // whole queue fits in it, else a full one (a kept spare when there is one).
    Page new_page(std::size_t wanted) {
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
            page.bytes.reset(new char[kPageSize]);
        }
        return page;
    }

    void retire(Page&& page) {
        if (page.capacity == kPageSize && spares.size() < kSparePages) spares.push_back(std::move(page.bytes));
    }

    std::mutex mutex;
    int count = 0;
    std::deque<Page> pages;
    std::vector<std::unique_ptr<char[]>> spares;
};
