// Repo: keeps a mounted drive's folders in step with the remote store. A
// lookup or listing pulls the folder (at most once every 5 s per folder, the
// root every 15 s); a folder listed before is answered from the database at
// once and refreshed by a background thread, after which the kernel is told
// to forget what it cached of the folder (the invalidator). Refreshes run on
// that thread; both background threads sleep until a pull or a refresh
// gives them work (an idle drive wakes neither) and stop when the Repo is
// stopped or destroyed.
//
// A folder that was never listed is listed before it is answered; when that
// listing fails, pull says so (the folder's contents are unknown, which is
// not the same as an empty folder) and the next pull lists again. A failed
// listing after good ones is the drive's status: it is told to the
// application ("KESTRUNE_STATUS:" with the server and the error) and written
// to standard error once, until a listing succeeds again. While the
// transport knows the store is unreachable, a listing makes one attempt
// instead of none: that attempt is how the drive learns the store is back.
//
// Locks: pull_mutex, reload_mutex, last_pulled_mutex, status_mutex and
// stop_mutex are leaves; none is held while the backend is called.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connections/connection_result.h"
#include "connections/lru_cache.h"

class Connection;
class FilesDB;
class WorkingCopy;

class Repo {
public:
    Repo(std::string cacheDir, std::wstring wideCacheDir, std::string mountPath, FilesDB* filesDb);
    ~Repo();
    Repo(const Repo&) = delete;
    Repo& operator=(const Repo&) = delete;

    void set_connection(Connection* conn) { connection.store(conn); }
    void set_working_copy(WorkingCopy* wc) { working_copy = wc; }
    // Called with a folder path when the kernel should re-read that folder.
    void set_invalidator(std::function<void(const std::string&)> invalidate);

    // The drive's id and the server named in its status reports.
    void set_drive(std::string driveId, std::string server);

    // -1 when the backend is not connected; -EHOSTUNREACH (the store cannot
    // be reached) or -EIO (another failure) when the folder was never listed
    // and listing it failed now; else 0.
    int pull(const char* path);
    // 0 when the folder was listed and reconciled (or an unforced pull met
    // rate limiting), -1 after failures.
    int real_pull(std::string key, bool force);
    void trigger_reload(std::string path);
    void process_reload_queue();
    void start_threads();
    // Stops the background threads and waits for refresh tasks to end.
    void stop_threads();

    // The folder whose refresh the last pull deferred ("" when none).
    std::string last_pulled();
    // The last listing's failure in a user's words ("" when it worked), and
    // whether that failure was that the store could not be reached.
    std::string failure_report();
    bool store_unreachable();

    FilesDB* files_db;
    WorkingCopy* working_copy = nullptr;
    std::atomic<Connection*> connection{nullptr};
    std::string cache_dir;
    std::string mount_path;

private:
    // real_pull's result.
    int pull_task(const std::string& key, bool force, bool deduplicate);
    // After a listing: reports a failure (when the last listing worked) or
    // the recovery (when it failed).
    void note_listing(const std::string& key, const ConnectionResult* failure);
    void background_thread();
    void background_thread2();
    // Waits on the process clock; false once stopping.
    bool pause(std::chrono::milliseconds duration);
    // Notes work for a background thread (`noted` is one of the flags
    // below) and wakes it.
    void wake(bool Repo::*noted);
    // Waits on the process clock until `noted` is set or `longest` passed,
    // and clears it; false once stopping.
    bool wait_for(bool Repo::*noted, std::chrono::milliseconds longest);

    std::unique_ptr<LRUCache<std::string, long>> pull_times;
    std::mutex pull_mutex;
    std::mutex reload_mutex;
    std::deque<std::string> reload_queue;
    std::set<std::string> reload_set;
    std::mutex last_pulled_mutex;
    std::string last_pulled_key;
    int64_t last_pulled_time = 0;
    std::function<void(const std::string&)> invalidator;

    std::mutex status_mutex;
    std::string drive_id;
    std::string server;
    bool failing = false;                                  // the last listing failed
    ConnectionResultErrorCode last_failure = kResultSuccess; // its code
    std::string last_report;                               // its words

    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stopping = false;
    bool reload_noted = false; // the reload queue got a folder
    bool pull_noted = false;   // a pull deferred a folder's refresh
    std::thread reload_thread;
    std::thread refresh_thread;
};
