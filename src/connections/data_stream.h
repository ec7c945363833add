// DataStream: a thread-safe queue of bytes. Streamed downloads pour reply
// bodies into it, and a cache file still being written queues its new bytes
// in one for an upload running at the same time. Each append is one chunk;
// takes come from the front and may split a chunk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

class DataStream {
public:
    int in_avail() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }

    // Appends the bytes as one chunk; returns n.
    std::size_t sputn(const char* data, std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        chunks.emplace_back(data, n);
        count += static_cast<int>(n);
        return n;
    }

    // Takes up to n bytes from the front; returns how many were taken.
    std::size_t sgetn(char* out, std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t taken = 0;
        while (taken < n && !chunks.empty()) {
            const std::string& front = chunks.front();
            const std::size_t piece = std::min(n - taken, front.size() - front_taken);
            std::memcpy(out + taken, front.data() + front_taken, piece);
            taken += piece;
            front_taken += piece;
            if (front_taken == front.size()) {
                chunks.pop_front();
                front_taken = 0;
            }
        }
        count -= static_cast<int>(taken);
        if (chunks.empty()) chunks.shrink_to_fit(); // give back the queue's spare blocks
        return taken;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        chunks.clear();
        chunks.shrink_to_fit();
        front_taken = 0;
        count = 0;
    }

private:
    std::mutex mutex;
    int count = 0;
    std::deque<std::string> chunks;
    // Bytes of the front chunk already taken: a take that splits a chunk
    // moves past them rather than shifting the rest of the chunk.
    std::size_t front_taken = 0;
};
