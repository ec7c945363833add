// The operations of one open local-file handle.
#include "connections/cache_fd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/digests.h"

// Holds the state of one open local file and moves its bytes in two ways: positioned reads and
// writes on the descriptor, and an optional in-memory stream buffer. The accessors here take one
// recursive mutex, so a method that already holds it can call another that takes it. The size and
// the link flag are atomics outside that mutex, which lets write_data() raise the size without it.
// The stream buffer calls move nothing until initiate_streaming() has run.
unsigned long long CacheFD::fd() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return fd_;
}
void CacheFD::set_fd(unsigned long long value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    fd_ = value;
}
std::string CacheFD::cache_file() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return cache_file_;
}
void CacheFD::set_cache_file(std::string value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    cache_file_ = std::move(value);
}
long CacheFD::mtime() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return mtime_;
}
void CacheFD::set_mtime(long value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mtime_ = value;
}
int CacheFD::refcount() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return refcount_;
}
void CacheFD::refcount_increment() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ++refcount_;
}
// Dropping to zero closes nothing here; the count has to be read through refcount() to act on it.
void CacheFD::refcount_decrement() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    --refcount_;
}
int CacheFD::is_error() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return error_;
}
void CacheFD::set_error(int value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    error_ = value;
}
int CacheFD::is_uploading() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return uploading_;
}
void CacheFD::set_uploading(int value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    uploading_ = value;
}
// The getter reads this atomic without the mutex, so it does not wait while sha1() holds the lock
// for a whole file.
void CacheFD::set_upload_position(unsigned long long value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    upload_position_ = value;
}
int CacheFD::donewriting() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return done_writing_;
}
void CacheFD::set_donewriting(int value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    done_writing_ = value;
}

// A second call replaces the buffer, and bytes still waiting in the old one are dropped with it.
void CacheFD::initiate_streaming() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stream_buffer_ = std::make_unique<DataStream>();
    uploading_ = 1;
}
bool CacheFD::is_stream_buffer_open() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return stream_buffer_ != nullptr;
}
// 0 means an empty buffer or no buffer; is_stream_buffer_open() tells the two apart.
int CacheFD::stream_buffer_bytes_avail() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return stream_buffer_ ? stream_buffer_->in_avail() : 0;
}
// Without a buffer nothing is stored and 0 comes back, so the caller has to check the result
// instead of assuming that n bytes went in.
size_t CacheFD::streambuffer_putn(unsigned char* data, size_t n) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return stream_buffer_ ? stream_buffer_->sputn(reinterpret_cast<const char*>(data), n) : 0;
}
size_t CacheFD::streambuffer_getn(unsigned char* out, size_t n) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return stream_buffer_ ? stream_buffer_->sgetn(reinterpret_cast<char*>(out), n) : 0;
}
// The comparison is strict: 1,010,000,000 waiting bytes are not yet full, one more is.
// streambuffer_putn() does not check this limit itself.
bool CacheFD::is_streaming_buffer_full() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return stream_buffer_ && stream_buffer_->in_avail() > kStreamBufferLimit;
}

// A link handle has no descriptor of its own (its fd is 0, which is standard
// input), so reads and writes on it fail instead of touching descriptor 0.
ssize_t CacheFD::read_data(void* buffer, size_t n, long long offset) {
    // Tested before the link check, so an empty read succeeds on a link handle too.
    if (n == 0) return 0;
    if (link_) {
        errno = EBADF;
        return -1;
    }
    // fd() holds the mutex only while it copies the number; the read itself runs unlocked unless
    // the caller holds the mutex, as sha1() does.
    return _pread(static_cast<int>(fd()), buffer, n, offset);
}

// Returns the bytes written, which can be fewer than n, or -1 with errno set.
int CacheFD::write_data(const void* buffer, size_t n, long long offset) {
    if (link_) {
        errno = EBADF;
        return -1;
    }
    const ssize_t written = _pwrite(static_cast<int>(fd()), buffer, n, offset);
    if (written < 0) return -1;
    // The size only grows here. With size 100, 50 bytes written at offset 80 end at 130 and raise
    // it to 130; 10 bytes at offset 0 end at 10 and leave it.
    const size_t end = static_cast<size_t>(offset) + static_cast<size_t>(written);
    size_t current = size_.load();
    // A failed exchange reloads current, so a larger end stored meanwhile by another thread stops
    // the loop and is not overwritten.
    while (end > current && !size_.compare_exchange_weak(current, end)) {
    }
    return static_cast<int>(written);
}

ssize_t CacheFD::_pread(int fd, void* buffer, size_t n, long long offset) { return ::pread(fd, buffer, n, offset); }

ssize_t CacheFD::_pwrite(int fd, const void* buffer, size_t n, long long offset) {
    return ::pwrite(fd, buffer, n, offset);
}

// Asks the file system, so the answer can differ from size(), which set_size() may set freely. A
// link or a failed fstat gives 0.
size_t CacheFD::cache_file_size_local() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (link_) return 0;
    struct stat st {};
    if (::fstat(static_cast<int>(fd_), &st) != 0) return 0;
    return static_cast<size_t>(st.st_size);
}

// SHA-1 of the file's first size() bytes, read in 128 KiB blocks; a file
// shorter than size() is hashed up to its end.
std::string CacheFD::sha1() {
    // read_data() calls fd(), which locks again on this thread; a non-recursive mutex would
    // deadlock here.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    constexpr size_t kBlock = 131'072;
    SHA1 hasher;
    std::vector<char> buffer(kBlock);
    // Taken once, because write_data() can raise the size without the mutex while the hash runs.
    const size_t total = size_;
    size_t done = 0;
    while (done < total) {
        std::fill(buffer.begin(), buffer.end(), 0);
        // 300,000 bytes are read as 131,072, 131,072 and 37,856.
        const size_t want = std::min(kBlock, total - done);
        const ssize_t got = read_data(buffer.data(), want, static_cast<long long>(done));
        if (got <= 0) break;
        hasher.add(buffer.data(), static_cast<size_t>(got));
        // Advances by what arrived, so after a short read the next one continues right behind it.
        done += static_cast<size_t>(got);
    }
    return hasher.getHash();
}
