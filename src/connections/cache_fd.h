// CacheFD: the shared handle on one open local file of a drive (a cache file,
// or a local file the command server reads or writes), with the size and
// mtime that uploads report, a reference count, the upload read position and
// an optional stream buffer for uploading a file while it is being written.
// The drive's FilesDB keeps the registry of open handles; the backends read
// an upload's bytes through it, so it sits with them, below the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

#include "connections/data_stream.h"

class CacheFD {
public:
    // More bytes than this waiting in the stream buffer means the writer must wait.
    static constexpr int64_t kStreamBufferLimit = 1'010'000'000;

    CacheFD() = default;
    CacheFD(const CacheFD&) = delete;
    CacheFD& operator=(const CacheFD&) = delete;

    unsigned long long fd();
    void set_fd(unsigned long long value);
    std::string cache_file();
    void set_cache_file(std::string value);
    size_t size() const { return size_; }
    void set_size(size_t value) { size_ = value; }
    long mtime();
    void set_mtime(long value);
    int refcount();
    void refcount_increment();
    void refcount_decrement();
    bool is_link() const { return link_; }
    void set_link(bool value) { link_ = value; }
    int is_error();
    void set_error(int value);
    int is_uploading();
    void set_uploading(int value);
    unsigned long long upload_position() const { return upload_position_; }
    void set_upload_position(unsigned long long value);
    int donewriting();
    void set_donewriting(int value);

    void initiate_streaming();
    bool is_stream_buffer_open();
    bool is_streaming_initiated() { return is_stream_buffer_open(); }
    int stream_buffer_bytes_avail();
    size_t streambuffer_putn(unsigned char* data, size_t n);
    size_t streambuffer_getn(unsigned char* out, size_t n);
    bool is_streaming_buffer_full();

    ssize_t read_data(void* buffer, size_t n, long long offset);
    int write_data(const void* buffer, size_t n, long long offset);
    static ssize_t _pread(int fd, void* buffer, size_t n, long long offset);
    static ssize_t _pwrite(int fd, const void* buffer, size_t n, long long offset);
    size_t cache_file_size_local();
    std::string sha1();

private:
    std::recursive_mutex mutex_;
    int uploading_ = 0;
    unsigned long long fd_ = 0;
    int refcount_ = 0;
    int done_writing_ = 0;
    long mtime_ = 0;
    std::atomic<size_t> size_{0};
    std::unique_ptr<DataStream> stream_buffer_;
    std::atomic<unsigned long long> upload_position_{0};
    std::string cache_file_;
    int error_ = 0;
    std::atomic<bool> link_{false};
};
