// The folder the loopback S3 peer serves (--root): each folder at its top is
// a bucket and each file below a bucket an object, its key the file's path
// below the bucket; an empty folder is the folder object "<path>/". The
// folder is read once at start (its files are then served from open
// descriptors, small ones from memory); every change made through the peer is written to the folder
// before it is answered, a file through a hidden temporary file renamed over
// its name, so another program never sees half a file.
//
// Keys that name no path below their bucket (an empty, "." or ".." segment,
// a NUL) are refused, so no request reaches outside the folder. Symbolic
// links in the folder are not followed.
//
// Lock order: `g_root_mutex` (one change of the folder at a time, kept in
// step with the store) before `Store::mutex`.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peer_store.h"

namespace demo_peer {

// Empty: the store lives in memory only.
inline std::string g_root;
inline std::mutex g_root_mutex;

inline bool serving_folder() { return !g_root.empty(); }

// Temporary files of writes in progress start with this; the folder's reader skips them.
inline constexpr const char* kPartial = ".orbisk-peer-";

// Whether `name` is one segment of a path: not empty, ".", ".." and without "/" or NUL.
inline bool path_segment(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Whether `key` names a path below its bucket (a trailing "/" names a folder).
inline bool mappable_key(const std::string& key) {
    const std::string path = !key.empty() && key.back() == '/' ? key.substr(0, key.size() - 1) : key;
    if (path.empty()) return false;
    size_t from = 0;
    for (;;) {
        const size_t slash = path.find('/', from);
        if (!path_segment(path.substr(from, slash == std::string::npos ? std::string::npos : slash - from)))
            return false;
        if (slash == std::string::npos) return true;
        from = slash + 1;
    }
}

inline std::string bucket_path(const std::string& bucket) { return g_root + "/" + bucket; }

// The file (or for a key ending in "/", the folder) of an object.
inline std::string object_path(const std::string& bucket, const std::string& key) {
    std::string path = bucket_path(bucket) + "/" + key;
    if (path.back() == '/') path.pop_back();
    return path;
}

inline std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes all of `pieces` to `fd`; false on a short write or read.
inline bool write_pieces(int fd, const std::vector<Piece>& pieces) {
    std::vector<char> buffer;
    for (const Piece& p : pieces) {
        for (uint64_t at = 0; at < p.length;) {
            const char* data;
            size_t n;
            if (p.blob->fd < 0) {
                data = p.blob->bytes() + p.offset + at;
                n = static_cast<size_t>(p.length - at);
            } else {
                buffer.resize(4u << 20);
                const ssize_t k = ::pread(p.blob->fd, buffer.data(),
                                          static_cast<size_t>(std::min<uint64_t>(buffer.size(), p.length - at)),
                                          static_cast<off_t>(p.offset + at));
                if (k <= 0) return false;
                data = buffer.data();
                n = static_cast<size_t>(k);
            }
            for (size_t done = 0; done < n;) {
                const ssize_t w = ::write(fd, data + done, n - done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
                done += static_cast<size_t>(w);
            }
            at += n;
        }
    }
    return true;
}

// The largest object whose bytes are kept in memory rather than served
// from its open file: a folder of many small files would otherwise hold a
// descriptor for each, and the process runs out of them.
constexpr uint64_t kSmallFileBytes = 64 * 1024;

// An object's file opened for reading as the blob of its body (null when it
// cannot be opened), its size in *size; a small one read into memory.
inline std::shared_ptr<Blob> file_blob(const std::string& path, uint64_t* size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    auto blob = std::make_shared<Blob>();
    blob->size = static_cast<uint64_t>(st.st_size);
    if (blob->size <= kSmallFileBytes) {
        blob->memory.resize(blob->size);
        const ssize_t got = ::pread(fd, blob->memory.data(), blob->memory.size(), 0);
        ::close(fd);
        if (got != static_cast<ssize_t>(blob->size)) return nullptr;
    } else {
        blob->fd = fd;
    }
    *size = blob->size;
    return blob;
}

// Whether a folder on the way from the bucket's folder to `path` (or
// `path` itself) is a symbolic link: a write there could leave the folder.
inline bool through_link(const std::string& bucket, const std::string& path) {
    std::string at = bucket_path(bucket);
    for (size_t from = at.size() + 1; from <= path.size();) {
        const size_t slash = path.find('/', from);
        at = path.substr(0, slash);
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return false;  // made below as a folder
        if (S_ISLNK(st.st_mode)) return true;
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    return false;
}

// Writes the object to the folder (under g_root_mutex) and points its body
// at the file written. An error's text, or empty.
inline std::string write_object(const std::string& bucket, const std::string& key, Object& object) {
    namespace fs = std::filesystem;
    if (!mappable_key(key)) return "The key names no file of the served folder";
    const std::string path = object_path(bucket, key);
    if (through_link(bucket, path)) return "The key leads through a symbolic link of the served folder";
    std::error_code ec;
    if (key.back() == '/') {
        // A folder: its body (normally empty) is kept in memory only.
        fs::create_directories(path, ec);
        return ec || !fs::is_directory(path) ? "The folder " + key + " cannot be made in the served folder" : "";
    }
    const size_t slash = path.rfind('/');
    const std::string parent = path.substr(0, slash);
    fs::create_directories(parent, ec);
    if (ec || !fs::is_directory(parent)) return "The folder of " + key + " cannot be made in the served folder";
    std::string temporary = parent + "/" + kPartial + "XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return errno_text("A file cannot be made in the served folder");
    ::fchmod(fd, 0644);
    const bool written = write_pieces(fd, object.body);
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = errno_text("The object cannot be written to the served folder");
        ::unlink(temporary.c_str());
        return why;
    }
    uint64_t size = 0;
    auto blob = file_blob(path, &size);
    if (!blob || size != object.size) return "The object written to the served folder cannot be read back";
    object.body.clear();
    if (size > 0) object.body.push_back({blob, 0, size});
    return "";
}

// Removes an object's file (or its empty folder), then the folders above it
// that became empty and are no folder object of `bucket` (under both locks).
inline void remove_object(const std::string& bucket_name, const Bucket& bucket, const std::string& key) {
    if (!mappable_key(key)) return;
    const std::string path = object_path(bucket_name, key);
    if (key.back() == '/') ::rmdir(path.c_str());
    else ::unlink(path.c_str());
    std::string above = key.substr(0, key.back() == '/' ? key.size() - 1 : key.size());
    for (size_t slash; (slash = above.rfind('/')) != std::string::npos;) {
        above.resize(slash);
        if (bucket.objects.count(above + "/") != 0) break;
        if (::rmdir(object_path(bucket_name, above).c_str()) != 0) break;
    }
}

// Reads the folder into the store: its folders as buckets, their files as
// objects (ETag: MD5 of the file), their empty folders as folder objects.
// An error's text, or empty.
inline std::string load_folder(Store& store) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(g_root, ec);
    if (!fs::is_directory(g_root)) return "Not a folder: " + g_root;
    const auto mtime_ms = [](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return now_ms();
        return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    };
    for (const auto& top : fs::directory_iterator(g_root, ec)) {
        const std::string name = top.path().filename();
        if (!top.is_directory() || top.is_symlink() || !path_segment(name)) continue;
        Bucket& bucket = store.buckets[name];
        bucket.created_ms = mtime_ms(top.path());
        fs::recursive_directory_iterator it(top.path(), fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path& p = it->path();
            const std::string key = p.lexically_relative(top.path()).string();
            if (p.filename().string().rfind(kPartial, 0) == 0 || it->is_symlink()) continue;
            auto object = std::make_shared<Object>();
            object->modified_ms = mtime_ms(p);
            if (it->is_directory()) {
                if (!fs::is_empty(p, ec)) continue;
                object->etag = "d41d8cd98f00b204e9800998ecf8427e";
                bucket.objects[key + "/"] = object;
                continue;
            }
            if (!it->is_regular_file()) continue;
            auto blob = file_blob(p, &object->size);
            if (!blob) return "Cannot read " + p.string();
            if (object->size > 0) object->body.push_back({blob, 0, object->size});
            unsigned char md5[16];
            object->etag = md5_of(object->body, md5);
            if (object->etag.empty()) return "Cannot read " + p.string();
            bucket.objects[key] = object;
        }
        if (ec) return "Cannot read the folder " + top.path().string() + ": " + ec.message();
    }
    return ec ? "Cannot read " + g_root + ": " + ec.message() : "";
}

} // namespace demo_peer
