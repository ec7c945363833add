// LRUCache: a small thread-safe map that keeps at most `capacity` entries and
// drops the least recently used one first. Streamed downloads keep their last
// blocks in one; the folder refresher keeps its pull times in another.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

template <typename K, typename V>
class LRUCache {
public:
    explicit LRUCache(std::size_t capacity) : capacity(capacity) {}
    LRUCache(const LRUCache&) = delete;
    LRUCache& operator=(const LRUCache&) = delete;

    bool exists(const K& key) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return index.count(key) != 0;
    }

    // The value of key, which becomes the most recently used entry.
    // Throws std::range_error when the key is absent.
    V get(const K& key) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        auto found = index.find(key);
        if (found == index.end()) throw std::range_error("There is no such key in cache");
        items.splice(items.begin(), items, found->second);
        return found->second->second;
    }

    // Like get, but answers false instead of throwing; one lookup under the lock.
    bool try_get(const K& key, V& out) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        auto found = index.find(key);
        if (found == index.end()) return false;
        items.splice(items.begin(), items, found->second);
        out = found->second->second;
        return true;
    }

    // Adds or replaces key's value; the entry dropped to keep the capacity, if
    // any, is moved to *evicted when that is given.
    void put(const K& key, V value, V* evicted = nullptr) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        auto found = index.find(key);
        if (found != index.end()) {
            items.erase(found->second);
            index.erase(found);
        }
        items.emplace_front(key, std::move(value));
        index[key] = items.begin();
        if (index.size() > capacity) {
            index.erase(items.back().first);
            if (evicted != nullptr) *evicted = std::move(items.back().second);
            items.pop_back();
        }
    }

    std::size_t size() {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return index.size();
    }

private:
    std::recursive_mutex mutex;
    std::list<std::pair<K, V>> items; // most recently used first
    std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator> index;
    std::size_t capacity;
};
