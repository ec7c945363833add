// The application-wide state that windows and panes share: the configured
// connections and the connections file they come from, the selected
// connection, the connection being edited and the one being added, and the
// state of an engine prompt. Used on the main queue only.
//
// The connections file (paths::connections_file()) is written whole and
// atomically with mode 0600. A file that exists but cannot be read or parsed
// is kept aside (renamed, never overwritten) before anything else happens, and
// records that cannot become connections are written back by every save, as
// is a second record of a connection already loaded (same id or stable id).
// A record with an empty id gets one when it is loaded, written to the file.
//
// The bucket list of a connection and the bucket search reach the engine
// through the messaging client (BucketRequests). Every search is numbered:
// only the newest one appends its pages, and its page handlers, which run off
// the main queue, decide to go on by that number alone (an atomic), never by
// reading the search text. Titles go to the main window (Store.window), never
// to whichever window has the focus.
//
// This folder, app/connections/, holds the connection model (Drive.h), the
// keychain (KeyChain.h), this application state and the entry type of the
// selected settings pane (BucketAction.h). It calls the bucket model and the
// messaging client; the panes, the windows and the shell call it. Its one
// call upward: a new Store selects the first pane of the S3 table
// (bucketpanes/BucketActions.h, in Store.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/buckets/Bucket.h"
#include "app/connections/BucketAction.h"
#include "app/connections/Drive.h"
#include "app/messaging/KvMessages.h"
#include "platform/defaults/defaults.h"
#include "platform/ui/observable.h"

namespace orbisk::app {

struct Constants {
    static constexpr const char* appName = "Orbisk";
};

// The engine requests of the bucket list and the search: the messaging
// client's unless a test puts its own in place.
struct BucketRequests {
    // The completion runs on the main queue.
    std::function<void(const std::string& domain, KvMessages::TextCompletion completion)> getBuckets;
    // The page handler runs off the main queue, once per page; 1 keeps the
    // request open for further pages.
    std::function<void(const std::string& bucket, const std::string& searchString, const std::string& domain,
                       KvMessages::ReturningCompletion pageHandler)>
        searchBucket;
    // Tells the drive's engine that its running search is no longer wanted.
    std::function<void(const std::string& domain)> cancelSearch;
    // The completions run off the main queue (the client's reply queue).
    std::function<void(const std::string& name, const std::string& region, const std::string& domain,
                       KvMessages::TextCompletion completion)>
        createBucket;
    std::function<void(const std::string& identifier, const std::string& domain, KvMessages::TextCompletion completion)>
        pathForIdentifier;
    static BucketRequests messagingClient();
};

// The window whose title and subtitle the bucket list and the search set.
struct TitleTarget {
    std::function<void(const std::string& title)> setTitle;
    std::function<void(const std::string& subtitle)> setSubtitle;
};

// One page of a search reply: its hits in order and whether more follow.
// Text that is not a JSON object gives no hits and no more.
struct SearchPage {
    std::vector<SearchResult> items;
    bool more = false;
};
SearchPage parseSearchPage(const std::string& text);

// The buckets of a bucket-list reply, in order; elements without a "name"
// text are skipped, a missing "ctime" counts as 0. "null", "" and text that
// is not a JSON array give none.
std::vector<BucketPtr> parseBucketList(const std::string& text, const DrivePtr& drive);

class Store : public ui::ObservableObject {
public:
    // The connections file at paths::connections_file() and the standard
    // user defaults.
    Store();
    Store(std::string connectionsFile, defaults::Defaults userDefaults);

    // The connections in file order. Assigning runs the observer: an empty
    // list changes nothing; an index past the end becomes the last one. A
    // list in which two connections share an id or a stable id is refused
    // (false, nothing changes): one connection is one record.
    const std::vector<DrivePtr>& drives() const { return drives_; }
    bool setDrives(std::vector<DrivePtr> drives);

    // Index of the selected connection; persisted. A negative value is
    // stored as 0.
    std::int64_t selectedDriveIndex() const { return selectedDriveIndex_; }
    void setSelectedDriveIndex(std::int64_t index);
    // The selected connection, or null when the index is not inside the list.
    DrivePtr selectedDrive() const;
    // The label of the toolbar's account control.
    const std::string& accountLabel() const { return accountLabel_; }
    // The id of the selected connection (persisted), chosen at launch: the
    // selection follows it when the list is put in a new order.
    const std::string& selectedDriveID() const { return selectedDriveID_; }

    DrivePtr editingDrive;
    // The connection being added. One editor at a time shows it: the main
    // window's first-connection sheet (firstConnectionSheet) or the
    // preferences' add-connection sheet (showOAuth).
    DrivePtr newDrive;
    bool showOAuth = false;
    bool firstConnectionSheet = false;
    // A question put to the editor of the connection being added: choosing
    // another kind would drop what was typed. `tag` is the kind asked for.
    struct KindQuestion {
        std::string stableId;
        int tag = -1;
        std::string text;
    };
    KindQuestion kindQuestion;
    bool showPrompt = false;
    std::string promptMessage;

    // The parsed file: an array of records, or an empty object when there is
    // no usable file.
    nlohmann::json loadFavorites();
    // Writes every connection's record, then the records that were skipped
    // when loading. False with *error when nothing was written; the previous
    // file stays then.
    bool saveFavorites(std::string* error = nullptr);

    // The main window (set by the application delegate); unset parts do nothing.
    TitleTarget window;
    BucketRequests requests = BucketRequests::messagingClient();
    // Trace lines ("updated buckets", ...) for standard output.
    std::function<void(const std::string& line)> trace;

    // The search. Assigning a non-empty text starts search number N+1; its
    // pages append while it is the newest. The empty text ends every search.
    // The toolbar's search field is bound to this text: choosing a bucket or
    // a connection, which ends the search, empties the field with it.
    const std::string& searchText() const { return searchText_; }
    void setSearchText(std::string text);
    const std::vector<SearchResult>& searchResults() const { return searchResults_.items(); }
    // The same as a list that grows by pages: its stamp stays while pages
    // append, so a view shows a new page by building the page's rows alone.
    const ui::GrowingList<SearchResult>& searchResultList() const { return searchResults_; }
    void setSearchResults(std::vector<SearchResult> results);
    // Adds a page's hits after the others.
    void appendSearchResults(std::vector<SearchResult> more);
    std::uint64_t searchNumber() const { return searchNumber_; }
    // The bucket the running search was started on (null while none runs):
    // its hits lie in this bucket whatever is selected since.
    const BucketPtr& searchedBucket() const { return searchedBucket_; }
    std::string searchSelection;

    // The selected bucket; never null (a blank placeholder at first).
    const BucketPtr& selectedBucket() const { return selectedBucket_; }
    void setSelectedBucket(BucketPtr bucket);
    // The bucket name stored by the last selection ("" when none).
    std::string storedBucketName() const;
    // The selected settings pane; the first S3 pane at first.
    BucketAction selectedAction;

    // Reloads the bucket list of `drive` (the selected connection by
    // default) 200 ms from now, from its engine or, with a remote path, as
    // that one bucket; the reply goes into that connection whatever is
    // selected when it arrives. A call while the engine has not answered an
    // earlier fetch of the same list (begun less than 10 s ago) joins that
    // fetch. `completion` runs on the main queue once the list is in place;
    // never without connections or when the engine cannot be reached.
    void fetchBuckets(std::function<void()> completion);
    // `anew`: a fetch on its way is not joined (its engine may be gone: one
    // that connected now answers a new one).
    void fetchBuckets(DrivePtr drive, std::function<void()> completion, bool anew = false);
    // Starts the ten setting loads of the selected bucket of an s3
    // connection (only those of `only` when it is not empty; else those not
    // in flight already); their completions act on that bucket. A load that finds the bucket gone
    // reads the connection's bucket list again and sets goneBucketNotice.
    void loadBucketSettings(const std::vector<BucketLoad>& only = {});
    // What the overview says about a bucket that was deleted on the service
    // ("" nothing); set with an announcement.
    std::string goneBucketNotice;
    // The pop-up action: selects the connection at `index` and ends the search.
    void setSelectedDrive(std::int64_t index);

    const std::string& connectionsFile() const { return file_; }
    // Where an unusable file was put aside ("" when none was).
    const std::string& keptAside() const { return keptAside_; }
    const std::vector<nlohmann::json>& skippedRecords() const { return skipped_; }

private:
    void construct();
    void storeIndex();
    std::optional<std::int64_t> indexOfDrive(const std::string& id) const;
    // The id becomes the connection's at the selected index, when there is one.
    void followSelectedIndex();
    void showResultCount();

    std::string file_;
    defaults::Defaults defaults_;
    std::vector<DrivePtr> drives_;
    std::int64_t selectedDriveIndex_ = 0;
    std::string selectedDriveID_;
    bool loading_ = true;  // the connections file is being read: the launch chooses the selection after
    std::string accountLabel_;
    std::string keptAside_;
    bool keepAsideFailed_ = false;  // the unusable file is still in place: never overwrite it
    std::vector<nlohmann::json> skipped_;

    std::string searchText_;
    ui::GrowingList<SearchResult> searchResults_;
    std::uint64_t searchNumber_ = 0;
    // The newest search's number, for page handlers off the main queue.
    std::shared_ptr<std::atomic<std::uint64_t>> newestSearch_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    BucketPtr selectedBucket_;
    BucketPtr searchedBucket_;
    std::weak_ptr<Bucket> goneBucket_;  // the last bucket found deleted: its list was read again
    // The bucket list fetches from an engine not answered yet, by connection
    // id: when each began and the completions waiting for it.
    struct Fetching {
        std::chrono::steady_clock::time_point started;
        std::vector<std::function<void()>> completions;
    };
    std::map<std::string, Fetching> fetching_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // expires with the store: late blocks do nothing
};

// The connection that a record describes, or null when the record lacks
// "id", "name", "type" or "username" as text, or a "host" or "server" text.
DrivePtr driveFromRecord(const nlohmann::json& record);

} // namespace orbisk::app
