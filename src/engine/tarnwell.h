// Tarnwell: one drive's command server. It publishes the drive's server
// message port, keeps the three client ports (the File Provider extension's
// "kvclient", the application's "kvuiclient" and the UI extension's
// "kvactionclient") current, and answers the JSON command protocol: item
// lookup and enumeration with reconciliation into the drive's FilesDB
// (tarnwell_items.cpp), fetching into a client's folder (tarnwell_fetch.cpp),
// uploading (tarnwell_upload.cpp), renaming, moving and deleting
// (tarnwell_rename.cpp), and the S3 administration commands (tarnwell.cpp).
//
// Threads: the server port delivers one request at a time on the background
// global queue; "fetchItem" and "searchBucket" run on blocks of the default
// global queue. `ports_mutex` guards the client-port references and is a
// leaf: nothing else is locked while it is held. Reconciliation and upload
// commits hold FilesDB::files_mutex (see files_db.h for its order).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/connection_result.h"
#include "connections/repo_object.h"

class Connection;
class FilesDB;
class MsgportClientPort;
namespace orbisk::msgport {
class LocalPort;
}

class Tarnwell {
public:
    // Download piece size.
    static constexpr int64_t kPieceSize = 640000;
    // Conflicted-copy names tried before a fetch gives up.
    static constexpr int kConflictAttempts = 50;
    // Failed attempts of one piece (other than "not found") before a fetch gives up.
    static constexpr int kPieceAttempts = 6;
    // Pages a search or subtree delete asks for at most.
    static constexpr int kMaxPages = 100000;

    enum class Client { kv, ui, action };

    Tarnwell(FilesDB* database, Connection* connection);
    ~Tarnwell();
    Tarnwell(const Tarnwell&) = delete;
    Tarnwell& operator=(const Tarnwell&) = delete;

    // Serves until *quit is no longer 0, checking every 200 ms; returns 0.
    int tarnwell(const std::map<std::string, std::string>& options, std::atomic<int>* quit);
    // Publishes the server port; false when the name cannot be claimed.
    bool create_port(const std::string& id);
    void destroy_port();
    // The dispatcher: handles one request and returns its synchronous reply.
    std::string message_callback2(int32_t msgid, const std::string& data);

    // Port names: the group prefix, ".com.kestrune.", the kind, "." and the drive id.
    static std::string port_name(const std::string& kind, const std::string& drive);
    // "reply from " + group prefix + ".com.kestrune.kvserver".
    static std::string reply_from();
    const std::string& drive_id() const { return drive; }

    // --- item records and search ---
    static nlohmann::json jsonFromRO(const RepoObject& ro);
    // Compact, keys sorted, UTF-8 kept as it is (invalid bytes replaced).
    static std::string dump(const nlohmann::json& value);
    std::string pathForIdentifier(const std::string& identifier);
    void searchBucket(const std::string& path, const std::string& query, int32_t msgid);
    int sendSearchResults(int32_t msgid, const std::string& page);

    // --- lookup and enumeration ---
    std::string itemForIdentifier(const std::string& identifier);
    std::string enumerateItems(const std::string& identifier);
    std::pair<bool, std::vector<RepoObject>> hydrate_path(std::string path);
    std::string deletedItemIDs(const std::string& identifier);
    std::string enumerateDeletedItems(const std::string& identifier);
    std::string enumerateChangesForObserverFromSyncAnchor(const std::string& anchor, const std::string& identifier);

    // --- fetching ---
    std::string fetchItem(const std::string& identifier, const std::string& toFolder, int32_t msgid);
    // 0, or -1 with *error saying why nothing (complete) was handed over.
    int download_entry(RepoObject row, const std::string& root, int32_t msgid, const std::string& content,
                       std::string* error);
    void progressCallback(int32_t msgid, int percent);

    // --- uploading ---
    std::string uploadItemAtPath(const std::string& path, const std::string& parentID, const std::string& name,
                                 const std::string& mtime, const std::string& msgid);
    std::string process_local_add(RepoObject row, const std::string& msgid);
    std::string handleResult(ConnectionResult result, RepoObject row, std::string msgid);

    // --- renaming, moving, deleting ---
    std::string updateItem(const std::string& identifier, std::string parentID, const std::string& name,
                           const std::string& mtime, const std::string& msgid);
    ConnectionResult process_local_rename(RepoObject row);
    // 0 when the item is gone from the remote store, -1 otherwise.
    int deleteItem(const std::string& identifier, int recursive);

    // The client port of that kind as last opened (null when none).
    std::shared_ptr<MsgportClientPort> client(Client which);
    // Sends text to a client port when it exists; 0 on success, non-zero on
    // failure or when there is no port. With forget_on_failure a failed send
    // forgets the port, so the next request opens it again.
    int send_to(Client which, int32_t msgid, const std::string& text, int timeout_ms, bool forget_on_failure = false);

private:
    void refresh_client_ports(const std::string& request_text);
    std::string dispatch(int32_t msgid, const nlohmann::json& request, const std::string& command);
    std::string s3_command(int32_t msgid, const nlohmann::json& request, const std::string& command, bool* handled);
    std::string getBuckets();
    // The path of a committed row with that id, or the identifier itself.
    std::string mapped_identifier(const std::string& identifier);
    bool is_s3() const;
    std::string connection_type() const;

    FilesDB* database;
    Connection* connection;
    std::string drive;
    std::string mount_path;
    std::shared_ptr<orbisk::msgport::LocalPort> server_port;

    // Fetch and search blocks still running; the server waits for them
    // before it returns, since the database and backend go with the engine.
    void block_started();
    void block_finished();
    void wait_for_blocks();
    std::mutex blocks_mutex;
    std::condition_variable blocks_cv;
    int blocks_running = 0;

    std::mutex ports_mutex;
    std::shared_ptr<MsgportClientPort> kv_port;
    std::shared_ptr<MsgportClientPort> ui_port;
    std::shared_ptr<MsgportClientPort> action_port;
};

// The engine entry's call in the application's mode: builds the drive's
// command server and serves until *quit leaves 0.
int run_command_server(FilesDB* files_db, Connection* connection, const std::map<std::string, std::string>& options,
                       std::atomic<int>* quit);
