// The store of the loopback S3 peer (demo_peer.cpp): buckets
// of objects in sorted maps, multipart uploads in progress, and the bodies.
// A body is a list of pieces of immutable blobs: small blobs live in memory,
// large ones in unnamed files (O_TMPFILE) in the peer's state folder, so the
// page cache holds them and memory stays bounded; a file goes when the last
// object or part using it goes. A copy of an object, a completed multipart
// upload and a part copied from an object share the blobs they came from.
//
// One lock guards the whole store (`Store::mutex`); it is never held while a
// body is received or sent: handlers take the shared pointer of an object
// under it and use it after.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace demo_peer {

// Bytes that blobs and the pool below hold in anonymous memory, against the
// peer's limit.
inline std::atomic<uint64_t> g_mapped{0};

// Anonymous memory of blobs that went, kept for the next large bodies: on a
// virtual machine, memory handed back to the system and taken again a few
// seconds later has to be cleared again on the host's side, which made a
// body that arrived a few seconds after a delete several times slower to
// take in than one that arrived at once (a client's timing, not its speed,
// decided its figure). Every region here was written once, so it is warm.
class MemoryPool {
public:
    static MemoryPool& shared() {
        static MemoryPool pool;
        return pool;
    }
    // A kept region of at least `n` bytes (and not much larger); null when
    // there is none. *size is the region's size.
    char* take(size_t n, size_t* size) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = regions_.lower_bound(n);
        if (found == regions_.end() || found->first > 2 * n) return nullptr;
        char* at = found->second;
        *size = found->first;
        kept_ -= found->first;
        regions_.erase(found);
        return at;
    }
    // Keeps the region when there is room, else gives it back to the system.
    void give(char* at, size_t size) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (kept_ + size <= kKeptBytes) {
                regions_.emplace(size, at);
                kept_ += size;
                return;
            }
        }
        ::munmap(at, size);
        g_mapped -= size;
    }
    // Gives every kept region back to the system (to make room under the limit).
    void drain() {
        std::multimap<size_t, char*> regions;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            regions.swap(regions_);
            kept_ = 0;
        }
        for (auto& [size, at] : regions) {
            ::munmap(at, size);
            g_mapped -= size;
        }
    }

private:
    static constexpr size_t kKeptBytes = size_t{1} << 30;
    std::mutex mutex_;
    std::multimap<size_t, char*> regions_;  // by size
    size_t kept_ = 0;
};

// Immutable bytes: a small body in `memory`, a large one in anonymous
// memory (`mapped`) while the limit allows, else in an unnamed file (fd).
struct Blob {
    int fd = -1;
    char* mapped = nullptr;
    size_t mapped_size = 0;
    std::string memory;
    uint64_t size = 0;
    Blob() = default;
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;
    ~Blob() {
        if (fd >= 0) ::close(fd);
        if (mapped != nullptr) MemoryPool::shared().give(mapped, mapped_size);
    }
    // The bytes of a blob that is not in a file.
    const char* bytes() const { return mapped != nullptr ? mapped : memory.data(); }
    // Takes `n` bytes of anonymous memory (in huge pages where the kernel
    // allows: fewer faults while a body comes in); false past `limit`.
    bool map(size_t n, uint64_t limit) {
        // Regions come in steps of 64 MiB (powers of two below), so that
        // bodies of near sizes reuse each other's regions.
        constexpr size_t kStep = size_t{64} << 20;
        if (n >= kStep) {
            n = (n + kStep - 1) / kStep * kStep;
        } else {
            size_t rounded = size_t{1} << 20;
            while (rounded < n) rounded <<= 1;
            n = rounded;
        }
        size_t kept = 0;
        if (char* at = MemoryPool::shared().take(n, &kept)) {
            mapped = at;
            mapped_size = kept;
            return true;
        }
        uint64_t now = g_mapped.load();
        do {
            if (now + n > limit) {
                MemoryPool::shared().drain();
                now = g_mapped.load();
                if (now + n > limit) return false;
            }
        } while (!g_mapped.compare_exchange_weak(now, now + n));
        void* at = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (at == MAP_FAILED) {
            g_mapped -= n;
            return false;
        }
        ::madvise(at, n, MADV_HUGEPAGE);
        mapped = static_cast<char*>(at);
        mapped_size = n;
        return true;
    }
};

struct Piece {
    std::shared_ptr<const Blob> blob;
    uint64_t offset = 0, length = 0;
};

// Pieces [from, from + length) of a body, cut from `body`.
inline std::vector<Piece> slice(const std::vector<Piece>& body, uint64_t from, uint64_t length) {
    std::vector<Piece> out;
    uint64_t at = 0;
    for (const Piece& p : body) {
        const uint64_t start = std::max(at, from), end = std::min(at + p.length, from + length);
        if (start < end) out.push_back({p.blob, p.offset + (start - at), end - start});
        at += p.length;
        if (at >= from + length) break;
    }
    return out;
}

// Digests of a body as S3 gives them: MD5 in hex.
inline std::string hex(const unsigned char* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// MD5 of a list of pieces, read back from their blobs (for a part copied
// from an object); empty when a file could not be read.
inline std::string md5_of(const std::vector<Piece>& pieces, unsigned char raw[16]) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    std::vector<char> buffer(4u << 20);
    bool ok = true;
    for (const Piece& p : pieces) {
        if (p.blob->fd < 0) {
            EVP_DigestUpdate(ctx, p.blob->bytes() + p.offset, p.length);
            continue;
        }
        for (uint64_t at = 0; ok && at < p.length;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), p.length - at));
            const ssize_t k = ::pread(p.blob->fd, buffer.data(), want, static_cast<off_t>(p.offset + at));
            ok = k > 0;
            if (ok) {
                EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(k));
                at += static_cast<uint64_t>(k);
            }
        }
    }
    unsigned size = 0;
    EVP_DigestFinal_ex(ctx, raw, &size);
    EVP_MD_CTX_free(ctx);
    return ok ? hex(raw, 16) : "";
}

// The MD5 of a large body, computed on a thread of its own while the body
// still comes in: the receiving thread fills the buffers of a small ring in
// turn and hands each over in order (the hasher frees them again), or hands
// over ranges of the body's own memory as they fill.
class Md5Pipe {
public:
    Md5Pipe(size_t buffers, size_t size) : ring_(buffers, std::vector<char>(size)), busy_(buffers, false) {
        ctx_ = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr);
        hasher_ = std::thread([this] { run(); });
    }
    ~Md5Pipe() {
        unsigned char ignored[16];
        finish(ignored);
        EVP_MD_CTX_free(ctx_);
    }
    Md5Pipe(const Md5Pipe&) = delete;
    Md5Pipe& operator=(const Md5Pipe&) = delete;

    // The next buffer to fill, once the hasher is done with it.
    std::vector<char>& next() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !busy_[at_]; });
        return ring_[at_];
    }
    // The buffer of next() holds `n` bytes of the body.
    void hand(size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_[at_] = true;
        queue_.push_back({ring_[at_].data(), n, at_});
        at_ = (at_ + 1) % ring_.size();
        changed_.notify_all();
    }
    // `n` bytes at `data`, which stay as they are until finish().
    void hand(const char* data, size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({data, n, kNoBuffer});
        changed_.notify_all();
    }
    // Waits for the hasher; the digest of everything handed over.
    void finish(unsigned char out[16]) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        }
        if (hasher_.joinable()) {
            hasher_.join();
            unsigned n = 0;
            EVP_DigestFinal_ex(ctx_, digest_, &n);
        }
        std::memcpy(out, digest_, 16);
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return ended_ || !queue_.empty(); });
            if (queue_.empty()) return;
            const Handed next = queue_.front();
            queue_.pop_front();
            lock.unlock();
            EVP_DigestUpdate(ctx_, next.data, next.size);
            lock.lock();
            if (next.buffer != kNoBuffer) busy_[next.buffer] = false;
            changed_.notify_all();
        }
    }

    static constexpr size_t kNoBuffer = ~size_t{0};
    struct Handed {
        const char* data;
        size_t size;
        size_t buffer; // its index in the ring, or kNoBuffer
    };
    std::vector<std::vector<char>> ring_;
    std::vector<bool> busy_;
    std::deque<Handed> queue_;
    size_t at_ = 0;
    bool ended_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    EVP_MD_CTX* ctx_ = nullptr;
    unsigned char digest_[16] = {};
    std::thread hasher_;
};

inline int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using Meta = std::vector<std::pair<std::string, std::string>>;

struct Object {
    std::vector<Piece> body;
    uint64_t size = 0;
    std::string etag; // without quotes
    int64_t modified_ms = 0;
    Meta meta;        // Content-Type, x-amz-meta-* and the like, as given
};

struct Part {
    std::vector<Piece> body;
    uint64_t size = 0;
    unsigned char md5[16] = {};
    std::string etag;
    int64_t modified_ms = 0;
};

struct Upload {
    std::string key;
    Meta meta;
    int64_t initiated_ms = 0;
    std::map<int, Part> parts;
};

struct Bucket {
    int64_t created_ms = 0;
    std::map<std::string, std::shared_ptr<const Object>> objects;
    std::map<std::string, Upload> uploads; // by upload id
};

struct Store {
    std::shared_mutex mutex;
    std::map<std::string, Bucket> buckets;
};

// The smallest string above every string that starts with `prefix`; empty
// when there is none.
inline std::string past_prefix(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
    if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

// One page of a listing: keys and common prefixes in order, from `start`
// (inclusive), at most `max` of them together.
struct Page {
    std::vector<std::pair<std::string, std::shared_ptr<const Object>>> keys;
    std::vector<std::string> prefixes;
    std::string last;      // the last key or prefix on the page
    std::string next;      // where the next page starts (inclusive) when truncated
    bool truncated = false;
};

inline Page list_page(const Bucket& bucket, const std::string& prefix, const std::string& delimiter,
                      const std::string& start, size_t max) {
    Page page;
    auto it = bucket.objects.lower_bound(std::max(prefix, start));
    size_t count = 0;
    while (it != bucket.objects.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
        if (count == max) {
            page.truncated = true;
            page.next = it->first;
            break;
        }
        const std::string& key = it->first;
        const size_t cut = delimiter.empty() ? std::string::npos : key.find(delimiter, prefix.size());
        if (cut != std::string::npos) {
            std::string common = key.substr(0, cut + delimiter.size());
            const std::string after = past_prefix(common);
            page.prefixes.push_back(common);
            page.last = std::move(common);
            ++count;
            it = after.empty() ? bucket.objects.end() : bucket.objects.lower_bound(after);
            continue;
        }
        page.keys.emplace_back(key, it->second);
        page.last = key;
        ++count;
        ++it;
    }
    return page;
}

} // namespace demo_peer
