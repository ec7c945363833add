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
// global queue. Uploads, renames, fetches and searches run on blocks of the
// default global queue, so the drive keeps answering while they last.
// Commands that name the same item run in the order they came (a per-item
// chain, see ItemJob), but those that only read it (lookups and fetches) do
// not wait for one another: a command whose item is busy waits on the chain
// instead of in the dispatcher, except "deleteItem" and a rename without the
// extension's port, whose outcome is the synchronous reply; those wait in the
// dispatcher for their turn. Every handler and block holds the server's
// activity count, and the server does not return from tarnwell() (nor
// finish its destructor) before that count is back to zero, so nothing that
// can reach it outlives it.
//
// Locks, none held while another of them is taken: `ports_mutex` (client-port
// references), `items_mutex` (the item chain), `progress_mutex` (fetch
// progress), `search_mutex` (listing pages of searches), Activity::mutex.
// Reconciliation and upload commits hold FilesDB::files_mutex (see
// files_db.h for its order) and may take `items_mutex` inside it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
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

    // Serves until *quit is no longer 0; returns 0. Whoever sets *quit calls
    // quit->notify_all() after it, which wakes the sleeping server.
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
    // Sends the hits of `query` below `path` to the application page by page
    // under `msgid`. It runs while `serial` is the application's newest
    // search: a newer search or "cancelSearch" ends it before its next
    // listing page, and its last message is then a page of status
    // "canceled" without hits, so the application's request ends too.
    // Before its first page it waits (at most kSearchHandOver) until the
    // searches it replaced have ended the page they were listing: a query
    // typed key by key does not list the bucket once a key stroke at once.
    void searchBucket(const std::string& path, const std::string& query, int32_t msgid, uint64_t serial);
    // 1 when the application answered that it wants no more pages.
    int sendSearchResults(int32_t msgid, const std::string& page);
    // Ends every running search at its next page; the next search's serial.
    uint64_t supersede_searches();
    // One page of a search's listing, counted in `search_pages` while it lasts.
    ConnectionResult list_search_page(const std::string& path, const std::string& query, std::string& token,
                                      std::vector<RepoObject>& items);
    static constexpr std::chrono::milliseconds kSearchHandOver{2000};

    // --- lookup and enumeration ---
    std::string itemForIdentifier(const std::string& identifier);
    // Lists the folder (or the file) and hands the answer's text to `reply`,
    // once; the rest of the listing's bookkeeping may follow the reply.
    void enumerateItems(const std::string& identifier, const std::function<void(std::string&)>& reply);
    // Lists one folder through the backend and reconciles it into the
    // tables, then hands each listed record to `visit` in the backend's
    // order; after a failed listing, the rows the last one left ("." and
    // ".." first). False when the folder was not found. The listing is held
    // in compact form until it is complete, and no list of records is built.
    // `expect`, when given, learns how many records a complete listing holds
    // before the first is visited. `visited`, when given, is told once after
    // the last record of a complete listing was visited, when FILES holds
    // the rows; REMOTE and LOCAL may get theirs after it (their readers
    // wait), before hydrate_path returns.
    bool hydrate_path(std::string path, const std::function<void(const RepoObject&)>& visit,
                      const std::function<void(size_t)>& expect = {}, const std::function<void()>& visited = {});
    std::string deletedItemIDs(const std::string& identifier);
    std::string enumerateDeletedItems(const std::string& identifier);
    std::string enumerateChangesForObserverFromSyncAnchor(const std::string& anchor, const std::string& identifier);

    // --- fetching ---
    // The answer to the extension's fetch. The fetched copy's rows go to
    // `rows` when given, for the caller to write with record_fetched once
    // the answer is out; else they are written before it returns.
    std::string fetchItem(const std::string& identifier, const std::string& toFolder, int32_t msgid,
                          std::optional<RepoObject>* rows = nullptr);
    // Writes a fetched copy's LOCAL and FILES rows in one transaction.
    void record_fetched(const RepoObject& row);
    // The record of the object at `path` (a FILES key) as a listing of its
    // folder gives it now; nullopt when the listing failed or lacks it (the
    // failed fetch then keeps its own error).
    std::optional<RepoObject> listed_now(const std::string& path);
    // 0, or -1 with *error saying why nothing (complete) was handed over;
    // then *changed, when given, is set if the object may have changed
    // since it was listed (its read failed, or found another size or other
    // bytes than `row` says).
    // `committed` is the item's committed row as the caller has just read it
    // (its path "_" when there is none); without it the row is read here.
    // With `rows`, the rows of what was fetched go there instead of into the
    // database (see fetchItem).
    int download_entry(RepoObject row, const std::string& root, int32_t msgid, const std::string& content,
                       std::string* error, const std::pair<std::string, RepoObject>* committed = nullptr,
                       bool* changed = nullptr, std::optional<RepoObject>* rows = nullptr);
    // Queues one progress message to the extension; returns at once. At
    // most one message per fetch is on its way; a newer percentage replaces
    // one that has not left yet.
    void progressCallback(int32_t msgid, int percent);

    // --- uploading ---
    std::string uploadItemAtPath(const std::string& path, const std::string& parentID, const std::string& name,
                                 const std::string& mtime, const std::string& msgid);
    std::string process_local_add(RepoObject row, const std::string& msgid);
    std::string handleResult(ConnectionResult result, RepoObject row, std::string msgid);

    // --- renaming, moving, deleting ---
    // Renames or moves the item and keeps a time (seconds, 0: none) and a
    // mode (permission bits, -1: none) set through the extension in its rows;
    // listings keep them (FilesDB::keep_time_set_here, WorkingCopy::kModeSetHere).
    std::string updateItem(const std::string& identifier, std::string parentID, const std::string& name,
                           const std::string& mtime, const std::string& msgid,
                           int64_t mode = -1);
    ConnectionResult process_local_rename(RepoObject row);
    // 0 when the item is gone from the remote store, -1 otherwise.
    int deleteItem(const std::string& identifier, int recursive);

    // The client port of that kind as last opened (null when none).
    std::shared_ptr<MsgportClientPort> client(Client which);
    // The member holding that kind's port; the caller holds ports_mutex.
    std::shared_ptr<MsgportClientPort>& port_slot(Client which);
    // Puts `fresh` (null to forget) in place of that kind's port if it is
    // still `old`: a port opened meanwhile by another request stays.
    void replace_client(Client which, const std::shared_ptr<MsgportClientPort>& old,
                        std::shared_ptr<MsgportClientPort> fresh);
    // Sends text to a client port when it exists; 0 on success, non-zero on
    // failure or when there is no port. With forget_on_failure a failed send
    // forgets the port, so the next request opens it again.
    int send_to(Client which, int32_t msgid, const std::string& text, int timeout_ms, bool forget_on_failure = false);

    // Reconciliation of a listing (tarnwell_items.cpp) leaves alone the rows
    // that a command changes meanwhile: begin_listing() before the backend
    // call, unsettled(path, since) for each row it would write or erase, and
    // end_listing(since) when it is done.
    uint64_t begin_listing();
    void end_listing(uint64_t since);
    // True when a queued or running item command covers `path`, or one that
    // covered it finished after `since`.
    bool unsettled(const std::string& path, uint64_t since);

private:
    // The dispatcher's and the blocks' count; shared with the port's callback
    // and the blocks so it can be read after the server is gone.
    struct Activity {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
        bool closed = false;
    };
    // Counts one block (or queued command) until the returned token is
    // released. Blocks are only started by work that holds a token already,
    // so the count cannot reach zero in between.
    std::shared_ptr<void> hold_work();
    // Counts one in; null instead when `unless_closed` and the server is closing.
    static std::shared_ptr<void> count_in(const std::shared_ptr<Activity>& count, bool unless_closed);
    // Refuses new handlers and waits until every handler and block is done.
    void close_and_wait();
    std::string handle_message(int32_t msgid, const std::string& data);
    // Runs `work` on a block of the default global queue, counted.
    void run_block(std::function<void()> work);

    // An item a command works on: its path, and for a folder that is renamed
    // or deleted everything below it too.
    struct ItemKey {
        std::string path;
        bool subtree = false;
    };
    // One command on the item chain. It starts once no earlier unfinished
    // command shares an item with it, leaving out, for a command that only
    // reads its items (a fetch, a lookup), the earlier ones that only read
    // them too: a lookup or a second fetch does not wait for the whole
    // download of a large file.
    struct ItemJob {
        std::vector<ItemKey> keys;
        std::function<void()> work;
        std::shared_ptr<void> hold;
        bool in_dispatcher = false; // the dispatcher waits for its turn and runs it
        bool reads = false;         // only reads its items
        bool started = false;
    };
    enum class Order { now_if_free, block, in_dispatcher };
    enum class Access { changes, reads };
    // Runs `work` in item order: now_if_free runs it at once in the dispatcher
    // when no earlier command shares its items and as a block otherwise;
    // block always queues it; in_dispatcher waits for its turn and runs it
    // before returning.
    void run_for_items(std::vector<ItemKey> keys, Order order, std::function<void()> work,
                       Access access = Access::changes);
    static bool overlaps(const ItemKey& a, const ItemKey& b);
    static bool covers(const ItemKey& key, const std::string& path);
    bool may_start(const std::shared_ptr<ItemJob>& job) const; // items_mutex held
    void start_item_block(const std::shared_ptr<ItemJob>& job);
    void finish_item_job(const std::shared_ptr<ItemJob>& job);
    // The item key of an identifier (an id, a path, "0" or the root's name).
    ItemKey item_key(const std::string& identifier, bool subtree_if_folder = false);
    // The path an item named `name` gets under the parent `parentID`; empty
    // when the parent is unknown.
    std::string path_under(const std::string& parentID, const std::string& name);
    // Ends the progress of a fetch: what has not left is dropped, and a
    // message on its way is waited for, so none follows the answer.
    void end_progress(int32_t msgid);
    // Logs a command that failed with an exception and sends "error" to its
    // answer port; guarded() runs work that way.
    void answer_failure(int32_t msgid, const std::string& command, const std::string& what);
    void guarded(int32_t msgid, const std::string& command, const std::function<void()>& work);

    void refresh_client_ports(const std::string& request_text);
    std::string dispatch(int32_t msgid, const nlohmann::json& request, const std::string& command);
    std::string s3_command(int32_t msgid, const nlohmann::json& request, const std::string& command, bool* handled);
    std::string getBuckets();
    // The store's path of a committed row with that id, or object_path of
    // the identifier itself.
    std::string mapped_identifier(const std::string& identifier);
    // The store's path of the item at a drive path: a file shown under its
    // marked name (twin_names) is its object; any other path as it stands.
    std::string object_path(const std::string& path);
    bool is_s3() const;
    std::string connection_type() const;

    FilesDB* database;
    Connection* connection;
    std::string drive;
    std::string mount_path;
    std::shared_ptr<orbisk::msgport::LocalPort> server_port;

    std::shared_ptr<Activity> activity = std::make_shared<Activity>();

    std::mutex items_mutex;
    std::condition_variable items_turn;
    std::list<std::shared_ptr<ItemJob>> item_jobs; // unfinished, in arrival order
    uint64_t item_tick = 0;                        // finished item commands so far
    std::vector<std::pair<ItemKey, uint64_t>> finished_items; // kept while a listing may need them
    std::multiset<uint64_t> listings;                         // ticks at which running listings began

    struct ProgressSlot {
        // Percentages not yet sent, in order: at most one per percent, so a
        // client that stops reading holds a hundred integers at most.
        std::deque<int> waiting;
        bool sending = false;
        bool ended = false;
    };
    std::mutex progress_mutex;
    std::condition_variable progress_sent;
    std::map<int32_t, std::shared_ptr<ProgressSlot>> progress;

    // The serial of the application's newest search; a search runs while it
    // holds that serial.
    std::atomic<uint64_t> search_serial{0};
    // Listing pages of searches in flight, and their end (`search_mutex`
    // is taken alone).
    std::mutex search_mutex;
    std::condition_variable search_turn;
    int search_pages = 0;

    std::mutex ports_mutex;
    std::shared_ptr<MsgportClientPort> kv_port;
    std::shared_ptr<MsgportClientPort> ui_port;
    std::shared_ptr<MsgportClientPort> action_port;
};

// The engine entry's call in the application's mode: builds the drive's
// command server and serves until *quit leaves 0.
int run_command_server(FilesDB* files_db, Connection* connection, const std::map<std::string, std::string>& options,
                       std::atomic<int>* quit);
