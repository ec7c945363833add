// A small in-memory cache whose entries expire: text keys, values kept until
// their own expiry (on the process clock), at most `limit` entries (the one
// that expires first goes when a store would pass the limit). Safe for use
// from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock/clock.h"

namespace orbisk::kestrune {

template <typename V>
class ExpiringCache {
public:
    explicit ExpiringCache(std::size_t limit = 1000) : limit_(limit) {}

    void set(const std::string& key, V value, std::chrono::milliseconds lifetime) {
        auto expiry = orbisk::clock().now() + lifetime;
        std::lock_guard<std::mutex> lock(mutex_);
        entries_[key] = Entry{std::move(value), expiry};
        while (entries_.size() > limit_) {
            auto first = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->second.expiry < first->second.expiry) first = it;
            entries_.erase(first);
        }
    }
    // The value under `key` while it has not expired.
    std::optional<V> get(const std::string& key) const {
        auto now = orbisk::clock().now();
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.expiry <= now) return std::nullopt;
        return it->second.value;
    }
    void removeExpired() {
        auto now = orbisk::clock().now();
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();)
            it = it->second.expiry <= now ? entries_.erase(it) : std::next(it);
    }
    void remove(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.erase(key);
    }
    void removeAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        V value;
        orbisk::Clock::steady_time expiry;
    };
    std::size_t limit_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

} // namespace orbisk::kestrune
