// A small in-memory cache whose entries expire: text keys, values (held
// shared, so that a reader of a large one need not copy it) kept until
// their own expiry (on the process clock), at most `limit` entries (the one
// that expires first goes when a store would pass the limit). Safe for use
// from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/clock/clock.h"

namespace orbisk::kestrune {

template <typename V>
class ExpiringCache {
public:
    explicit ExpiringCache(std::size_t limit = 1000) : limit_(limit) {}

    void set(const std::string& key, V value, std::chrono::milliseconds lifetime) {
        set(key, std::make_shared<const V>(std::move(value)), lifetime);
    }
    // Stores a value that others may share (a large one is then never copied).
    void set(const std::string& key, std::shared_ptr<const V> value, std::chrono::milliseconds lifetime) {
        auto expiry = orbisk::clock().now() + lifetime;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            byExpiry_.erase({it->second.expiry, key});
            it->second = Entry{std::move(value), expiry};
        } else {
            entries_.emplace(key, Entry{std::move(value), expiry});
        }
        byExpiry_.insert({expiry, key});
        // The index finds the entry that expires first (of several, the
        // first by key) without a walk over all of them: a listing of many
        // items stores each of them here.
        while (entries_.size() > limit_) {
            auto first = byExpiry_.begin();
            entries_.erase(first->second);
            byExpiry_.erase(first);
        }
    }
    // The value under `key` while it has not expired.
    std::optional<V> get(const std::string& key) const {
        auto value = share(key);
        if (!value) return std::nullopt;
        return *value;
    }
    // The same, shared with the cache instead of copied.
    std::shared_ptr<const V> share(const std::string& key) const {
        auto now = orbisk::clock().now();
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.expiry <= now) return nullptr;
        return it->second.value;
    }
    void removeExpired() {
        auto now = orbisk::clock().now();
        std::lock_guard<std::mutex> lock(mutex_);
        while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
            entries_.erase(byExpiry_.begin()->second);
            byExpiry_.erase(byExpiry_.begin());
        }
    }
    void remove(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        byExpiry_.erase({it->second.expiry, key});
        entries_.erase(it);
    }
    void removeAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
        byExpiry_.clear();
    }
    // The most entries it keeps.
    std::size_t limit() const { return limit_; }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        std::shared_ptr<const V> value;
        orbisk::Clock::steady_time expiry;
    };
    std::size_t limit_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    // Every entry by its expiry, then its key.
    std::set<std::pair<orbisk::Clock::steady_time, std::string>> byExpiry_;
};

} // namespace orbisk::kestrune
