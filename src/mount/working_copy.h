// WorkingCopy: the local-first file-operation layer of a mounted drive. It
// answers file-system requests from the drive's FilesDB rows and cache files
// and records every change as a pending operation on the item's row, which
// the write-back queue later carries to the store. It owns the table of open
// file handles (numbers of its own that follow their item through renames)
// and the folder cursors of open folder handles.
//
// Every operation returns 0 or a count on success and a negative errno value
// on failure. Paths are as the file-system library gives them: "/" is the
// root; a path's bytes are its key (no Unicode normalisation).
//
// Lock order: FilesDB::files_mutex -> handles_mutex (the handle table);
// FilesDB::files_mutex -> the cache file's ContentGuard (FilesDB::cache_data_mutex
// shared, then the file's content lock) when fetched bytes land in a cache
// file (the filler takes the guard while it holds the files lock, then lets
// the files lock go for the write itself); statvfs_mutex, fetches_mutex,
// piece_buffers_mutex, each Fetch's mutex and the page dropper's lock are
// leaves (nothing is locked under them).
//
// Threads: one filler per cache file being fetched ahead, started by the
// first read that needs it; it stays while the file is open, waiting when it
// is far enough ahead of the reads, and ends when the whole item is cached,
// when the file's last handle is released, or by stop_fetches (unmount,
// destruction). The page dropper's thread gives back the page cache of cache
// files behind sequential reads; stop_fetches ends it too.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connections/repo_object.h"
#include "platform/pagecache/page_dropper.h"

class CacheFD;
class Connection;
class FilesDB;

class WorkingCopy {
public:
    // Handle number of an open attribute path or link document: no cache file.
    static constexpr uint64_t kAttributeHandle = 100;
    // Marks a row's permissions as a mode set through the mount (chmod), so
    // that it never reads as one of the layer's own marks (0444, 0555, 0700).
    static constexpr int64_t kModeSetHere = 0100000;

    // The attributes a listing or a lookup gives an entry (all but its name).
    struct DirEntry {
        int64_t size = 0;
        int64_t mtime = 0;
        int64_t atime = 0;
        mode_t mode = 0; // type and permission bits
    };
    // Where the reads of an open folder are: not a copy of the folder, so
    // that listing a folder of many entries costs no memory per entry. Each
    // read walks the drive's rows from the child after the one named
    // `after` (the last one handed out; empty before the first); a read at
    // another offset (a seek) walks from the start.
    struct DirCursor {
        int64_t offset = 0;  // of the next entry: "." is 0, ".." 1, then the children
        bool listed = false; // the folder exists (as a row, or by its rows)
        std::string after;
    };

    WorkingCopy(std::string cacheFolder, std::wstring wideCacheFolder, FilesDB* filesDb,
                std::map<std::string, std::string> opts);
    WorkingCopy(const WorkingCopy&) = delete;
    WorkingCopy& operator=(const WorkingCopy&) = delete;
    ~WorkingCopy();

    void start();
    // Ends every filler and waits for it; later reads download directly.
    void stop_fetches();
    void set_connection(Connection* conn) { connection.store(conn); }
    void abs_path(std::string& out, const char* path);
    // The mirror path of an item inside data_dir; empty when it would leave it.
    std::string mirror_path(const char* path) const;

    // --- names and folders ---
    int getattr_(const char* path, struct stat* st);
    int fgetattr_(const char* path, struct stat* st, struct fuse_file_info* fi);
    int access_(const char* path, int mode);
    int readlink_(const char* path, char* buffer, size_t size);
    int opendir_(const char* path, struct fuse_file_info* fi);
    int readdir_(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
                 enum fuse_readdir_flags flags);
    int releasedir_(const char* path, struct fuse_file_info* fi);
    int mknod_(const char* path, mode_t mode, dev_t device);
    int mkdir_(const char* path, mode_t mode);
    int unlink_(const char* path);
    int rmdir_(const char* path);
    int symlink_(const char* target, const char* linkPath);
    int link_(const char* existing, const char* newPath);
    int rename_(const char* from, const char* to);
    DirCursor* get_dirp(struct fuse_file_info* fi);

    // --- file contents ---
    int create_(const char* path, mode_t mode, struct fuse_file_info* fi);
    int open_(const char* path, struct fuse_file_info* fi);
    int read_(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi);
    // A read answered without copying when it can: bytes in the cached
    // prefix come as the cache file's descriptor at `offset` (the library
    // moves them to the kernel, by splice where it may); other answers come
    // in memory of the vector's own. *bufp is the library's to free.
    int read_buf_(const char* path, struct fuse_bufvec** bufp, size_t size, off_t offset,
                  struct fuse_file_info* fi);
    int write_(const char* path, const char* data, size_t size, off_t offset, struct fuse_file_info* fi);
    int flush_(const char* path, struct fuse_file_info* fi);
    int release_(const char* path, struct fuse_file_info* fi);
    int fsync_(const char* path, int datasync, struct fuse_file_info* fi);
    int truncate_(const char* path, off_t length);
    int ftruncate_(const char* path, off_t length, struct fuse_file_info* fi);
    int statfs_(const char* path, struct statvfs* st);

    // --- attributes and times ---
    int chmod_(const char* path, mode_t mode);
    int chown_(const char* path, uid_t uid, gid_t gid);
    int utimens_(const char* path, const struct timespec times[2]);
    int setxattr_(const char* path, const char* name, const char* value, size_t size, int flags);
    int getxattr_(const char* path, const char* name, char* buffer, size_t size);
    int listxattr_(const char* path, char* buffer, size_t size);
    int removexattr_(const char* path, const char* name);

    // The item path an open handle stands for now (it follows renames); empty
    // when the handle is unknown.
    std::string handle_path(uint64_t fh);
    size_t open_handles();

    std::atomic<Connection*> connection{nullptr};
    struct statvfs statvfs_cache {};
    int64_t statvfs_time = 0;
    std::mutex statvfs_mutex;
    FilesDB* files_db;
    std::map<std::string, std::string> options;
    std::string data_dir;

private:
    struct Handle {
        std::string path;  // store key of the item
        std::shared_ptr<CacheFD> file;
        int write_error = 0; // errno of a failed write, reported by flush
        // The cache file was seen to hold the whole item: writes through
        // this handle need fetch nothing first.
        bool whole = false;
        // errno of a write that could not be staged in the cache file; every
        // later write through the handle fails with it.
        int staging_error = 0;
        // The row when the handle was opened, before an O_TRUNC or a write
        // changed it: what a write that cannot be staged goes back to.
        bool has_opened_row = false;
        RepoObject opened_row;
        // When the item was a pending move at the open: the row of its
        // source (a write turns the move into a deletion and an upload).
        std::string opened_source_path;
        RepoObject opened_source;
    };
    // The store key of a path: the path's bytes as received ("/" is "").
    std::string key_for(const char* path);
    // Gives the new item at key the permission bits of mode (the creator's
    // mode less its umask).
    void set_creation_mode(const std::string& key, mode_t mode);
    // Fetches what is missing of the stored file at key when a descriptor
    // holds it open; 0 or a negative errno.
    int bring_whole(const std::string& key);
    // The library hides a file removed or replaced while open by renaming it
    // to a kHiddenPrefix name (dst): a removal of src for the store.
    int hide_open_file(const std::string& src, const std::string& dst, RepoObject S);
    // D, a file moved to dst, takes the place of the row O there (null for
    // none; targetLive: O is a live item): whatever the store holds at dst
    // under O stays D's to overwrite or, should D leave, to delete.
    void takes_place_of(const std::string& dst, const RepoObject* O, bool targetLive, const Connection& conn,
                        RepoObject& D);
    bool row_at(const std::string& key, RepoObject* row);
    uint64_t add_handle(const std::string& key, std::shared_ptr<CacheFD> file);
    Handle* find_handle(uint64_t fh);
    // The open file of a handle and the item path it stands for now.
    std::shared_ptr<CacheFD> open_file(uint64_t fh, std::string* key);
    void move_handles(const std::string& from, const std::string& to);
    // A moved item whose content changes: the source becomes a pending
    // deletion and the row a new upload.
    void split_pending_move(const std::string& key, RepoObject& row);
    void mark_changed(const std::string& key, RepoObject& row);
    // Remembers the row of a handle as it was opened (see Handle::opened_row).
    void remember_opened_row(uint64_t fh, const RepoObject& row);
    // Makes the bytes [0, end) of the item local in its cache file (c is an
    // open file of it), in the filler's large pieces; 0 or -errno.
    int make_local(const std::string& key, const std::shared_ptr<CacheFD>& c, int64_t end);
    // Before a write of [offset, end) through handle fh: fails with the
    // handle's staging error, or brings the bytes of the item that the
    // write does not overwrite; 0 or -errno.
    int prepare_write(uint64_t fh, const std::string& key, const std::shared_ptr<CacheFD>& c, int64_t offset,
                      int64_t end);
    // A write through fh could not be staged (error): the item is kept from
    // the store in that state (see the definition); returns -error.
    int hold_back(uint64_t fh, const std::string& key, int error);
    // Cuts (or extends with zeros) the cache file of the item to length,
    // whose kept bytes are all local, and marks the item changed; 0 or -errno.
    int cut(const std::string& key, int64_t length);
    void release_data_for(const std::string& key);

    // Reads that continue the cached prefix of a file fetch ahead: a filler
    // thread per cache file downloads the bytes after the prefix piece by
    // piece into the cache file and moves the prefix on after each piece,
    // while readers answer from the prefix; it keeps the prefix ahead of the
    // furthest read, so that the transfer (which runs on into the
    // transport's queue), the writes to the cache file and the answers to
    // the kernel overlap.
    struct Fetch {
        std::mutex mutex;
        std::condition_variable cv;
        bool busy = false;      // a filler runs
        int64_t target = 0;     // it fills the prefix up to here
        uint64_t wakeups = 0;   // targets given: a waiting filler looks again
        uint64_t progress = 0;  // pieces stored, or fillers ended
        uint64_t runs = 0;      // fillers ended
        int failure = 0;        // how the last filler ended: 0, 1 (could not cache) or -errno
        bool stopped = false;   // no filler starts any more
        std::atomic<int> waiting{0}; // readers waiting for the prefix (changed under mutex)
        std::atomic<bool> cancel{false};
        std::thread thread;
    };
    // The valid cached prefix of the item at key for its open file c (0 when
    // the cache file's length does not match the row), with the row and
    // whether there is one.
    int64_t cached_prefix(const std::string& key, CacheFD& c, RepoObject* row, bool* found = nullptr);
    // The file's fetch state, made when missing; null once stop_fetches ran.
    std::shared_ptr<Fetch> fetch_for(const std::string& cacheFile);
    // Raises the filler's target to `end`; true when no filler runs, and the
    // next run is then the caller's to make. fetch.mutex is held by the caller.
    bool claim_filler(Fetch& fetch, int64_t end);
    // Raises the filler's target to `end` and starts a filler when none runs;
    // fetch->mutex is held by the caller.
    void start_filler(const std::shared_ptr<Fetch>& fetch, const std::string& key, const std::string& cacheFile,
                      int64_t end);
    // Makes the bytes [0, end) of the item local. 0: read them from the cache
    // file; 1: they could not be cached, answer from a download; or -errno.
    int fetch_ahead(const std::string& key, const std::shared_ptr<CacheFD>& c, const std::string& cacheFile,
                    int64_t end);
    // A read inside the prefix near its end: the filler goes on ahead of it
    // (started when none runs); does not wait.
    void keep_filling(const std::string& key, const std::string& cacheFile, int64_t end);
    // Lets no filler start on `fetch` any more and cancels the running one;
    // returns its thread for the caller to join (without locks held).
    static std::thread halt_filler(Fetch& fetch);
    // Stops the file's filler and forgets its fetch state (its last handle goes).
    void end_fetch(const std::string& cacheFile, const std::string& key);
    // Where a read's answer goes: bytes copied go into buffer() (made on
    // first use); with by_descriptor, bytes of the cache file are not read
    // but left to the caller through `fd`.
    struct ReadSink {
        std::function<char*()> buffer;
        bool by_descriptor = false;
        int fd = -1; // set when the answer is the cache file's bytes at the read's offset
    };
    // read_ and read_buf_: the count answered (in the sink's buffer, or to be
    // read from sink.fd) or -errno.
    int answer_read(const char* path, size_t size, off_t offset, struct fuse_file_info* fi, ReadSink& sink);
    // A read the filler does not serve, from a direct download: the bytes
    // answered or -errno; or, with *stored set, the bytes went into the cache
    // file to be read there.
    int read_downloaded(const std::string& key, const std::shared_ptr<CacheFD>& c, const RepoObject& row,
                        Connection& conn, bool wholeFile, bool cacheable, char* buffer, size_t size, off_t offset,
                        bool* stored);
    // The filler's loop.
    void fill(std::string key, std::string cacheFile, std::shared_ptr<Fetch> fetch);
    // Downloads [from, end) of the item as row describes it and stores it
    // after the prefix through `fd` unless the item changed meanwhile,
    // moving the prefix on (and fetch.progress) when the piece is written,
    // and in the file's first piece after each write while a reader waits;
    // 0 (stored), 1 (cannot be cached), 2 (dropped as stale from some write
    // on) or -errno. `ranged`: by a ranged read of its own, stored as its
    // bytes come; a failed one stores what came before and answers 0.
    int fetch_range(const std::string& key, int fd, const RepoObject& row, int64_t from, int64_t end,
                    std::vector<char>& buffer, Fetch& fetch, bool ranged);
    // Piece buffers of the fillers, kept between their runs: the first
    // touch of fresh memory costs a page fault per page, which a first read
    // after the mount would otherwise wait for. One is made with the layer.
    void make_piece_buffer();
    std::vector<char> take_piece_buffer();
    void give_back_piece_buffer(std::vector<char> buffer);
    // A download that tries again after transient failures (not once
    // `cancel` is set); 0 or -errno.
    int download_retrying(Connection& conn, const std::string& key, const RepoObject& row, char* buffer, int64_t from,
                          int64_t length, int* received, const std::atomic<bool>* cancel = nullptr);

    std::mutex fetches_mutex;
    std::map<std::string, std::shared_ptr<Fetch>> fetches; // by cache file name
    bool fetches_stopped = false;                           // under fetches_mutex

    orbisk::pagecache::PageDropper page_dropper;
    std::mutex piece_buffers_mutex;
    std::vector<std::vector<char>> piece_buffers; // under piece_buffers_mutex

    std::mutex handles_mutex;
    std::map<uint64_t, Handle> handles;
    uint64_t next_handle = 1000;
};

