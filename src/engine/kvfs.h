// KvFS: the engine object of one drive. It collects the drive's options and
// its init builds what the drive needs, in order: the process-wide worker pool,
// the drive's cache folder, its cache database, the backend chosen by the
// option "type" (the backend factory), and the process-wide bridge; then it
// completes the backend's set-up and authorises it. A drive that cannot be
// built is reported to the application as "KESTRUNE_CONNECT_FAILURE" for that
// drive only; the process and the other drives carry on.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Connection;
class FilesDB;
class Repo;
class WorkingCopy;

// The backend for a connection type, or, when none can be built, the reason.
struct BackendChoice {
    std::shared_ptr<Connection> connection;
    std::string failure;
};
// Builds the backend named by the option "type" (exact, case-sensitive).
BackendChoice make_backend(const std::string& type, FilesDB* files_db);
// Every connection type the engine knows, whether or not this build serves it.
bool is_known_connection_type(const std::string& type);

class KvFS {
public:
    KvFS();
    ~KvFS();
    KvFS(const KvFS&) = delete;
    KvFS& operator=(const KvFS&) = delete;

    // Every argument "key=value" becomes an option (a later one wins).
    void load_options();
    // 0 when the drive is ready; -1 when it cannot run (the reason has been
    // reported to the application and is kept in failure()).
    int init();
    // Takes the drive's lock (a file in the drive's support folder, held
    // until the engine ends): one engine per drive. -1, with the reason in
    // *error, when another engine holds it or it cannot be taken.
    int claim_drive(std::string* error);
    int finish_init() { return 0; }
    int connect() { return 0; }

    FilesDB* get_filesdb() const { return files_db_.get(); }
    Connection* get_connection() const { return connection_.get(); }
    const std::string& failure() const { return failure_; }

    // The folders init used: the support folder, the drive's cache folder and
    // the data root under which the cache names its files.
    const std::string& support_folder() const { return support_folder_; }
    const std::string& drive_folder() const { return drive_folder_; }
    const std::string& data_root() const { return data_root_; }

    // --- mounted mode (init without mode builds these) ---
    WorkingCopy* get_working_copy() const { return working_copy_.get(); }
    Repo* get_repo() const { return repo_.get(); }
    // Stops the write-back worker and the refresher and writes the rows
    // changed in memory; the mount's end.
    void stop_mounted();
    // The mounted mode's first listing of the top level at init: 0 when it
    // worked, else the refresher's code; and whether the cache holds rows of
    // the top level from an earlier mount (it can show them).
    int first_listing() const { return first_listing_; }
    bool root_cached() const { return root_cached_; }

    // 1 when the engine runs in the application's mode; set before init.
    int mode = 0;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> options;

private:
    int fail(const std::string& reason);
    void release_unshared();
    std::string option(const std::string& key) const;
    // Sets support_folder_ and drive_folder_ from the options and creates
    // them; a reason when that is not possible.
    std::string make_drive_folder();

    std::shared_ptr<FilesDB> files_db_;
    std::shared_ptr<Connection> connection_;
    std::unique_ptr<WorkingCopy> working_copy_;
    std::unique_ptr<Repo> repo_;
    std::time_t last_listing_ = 0;
    int connected_reported_ = 0;
    bool bridge_installed_ = false;
    std::string failure_;
    std::string support_folder_;
    std::string drive_folder_;
    std::string data_root_;
    int drive_lock_fd_ = -1;
    int first_listing_ = 0;
    bool root_cached_ = false;
};
