// The main window's content: the root view with its first-connection sheet,
// the three-pane split (bucket sidebar, action list or search results, and
// the detail pane), the search results with their sort and the selected
// hit's reveal and open, the add-connection and preferences menu buttons,
// and the outline node model. The sidebar lives in Sidebar.h.
//
// Local paths of remote items: every component of a bucket, key or drive
// path must be a safe file name (fileprovider::isSafeName) and the result
// lies strictly inside the drive's folder; anything else gives no path and
// nothing is shown. Open hands a file to the desktop only when it is not a
// desktop entry, script or executable; those are revealed instead.
//
// Threads: views and models on the main queue. A reveal or open is started
// 200 ms after the choice on the main queue, reading the state then; its
// existence check and the desktop call run on a background queue (a stat
// through the mount may wait for the drive), and a failure is reported
// back on the main queue.
//
// This folder, app/window/, holds the windows and what they are made of: this
// main window with its sidebar (Sidebar.h) and search results (SearchHits*.h),
// the sync-mode window (TarnwellContentView.h) with its passphrase sheet, the
// connection editor (EditingDriveView.h), the popover and the text controls.
// It calls the bucket panes, the sign-in models, the application state and
// the bucket model; only the shell calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/buckets/Bucket.h"
#include "app/connections/Drive.h"
#include "app/window/EditingDriveView.h"
#include "app/window/SearchHits.h"
#include "platform/ui/observable.h"
#include "platform/ui/view.h"

namespace orbisk::app {

class Store;

// ---- local paths -----------------------------------------------------------

// The folder of `relative` (a path inside `bucket`; "" for the bucket's
// own folder) in the drive's folder: the bucket's folder for a connection
// that lists all its buckets, the drive's folder itself for one tied to a
// bucket. None when a component is not a safe name or the result would not
// lie strictly inside the drive's folder.
std::optional<std::string> bucketItemPath(const Drive& drive, const std::string& bucket, const std::string& relative);
// The same for a path from the drive's root ("/a/b").
std::optional<std::string> driveItemPath(const Drive& drive, const std::string& drivePath);
// True for a regular file the desktop would run rather than show: a
// desktop entry, a script or an executable, by its first bytes and by its
// name's type. Reads at most a few kilobytes.
bool isRunnableFile(const std::string& path);

// Hands local paths to the file manager and the desktop, checking first
// that they exist, and keeps the last failure for the window to show.
class FileManagerActions : public ui::ObservableObject {
public:
    enum class Action { reveal, open };
    static constexpr std::chrono::milliseconds kDelay{200};
    // How long Open waits for the desktop's opener to say it failed.
    static constexpr std::chrono::milliseconds kOpenStatusWait{10'000};

    // Replaceable for tests; null: the workspace layer's.
    std::function<bool(const std::string& path, std::string* error)> revealPath;
    std::function<bool(const std::string& path, std::string* error)> openPath;
    // Runs a block off the main queue; null: a global queue.
    std::function<void(std::function<void()>)> background;

    // kDelay from now on the main queue, `target()` names the path. No path
    // (none), a missing file or a failed call sets `problem`.
    // Open of a folder opens it; of a runnable file (isRunnableFile) reveals it.
    void perform(Action action, std::function<std::optional<std::string>()> target);

    // Published: what the window says about the last failure ("" none).
    const std::string& problem() const { return problem_; }
    void setProblem(std::string text);

private:
    std::string problem_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// ---- formatting ------------------------------------------------------------

// A byte count in decimal units: "Zero KB", "1 byte", "999 bytes", "12 KB",
// "1.5 MB", "2.25 GB" (kilobytes whole, megabytes to one place, larger to
// two; trailing zeros dropped).
std::string byteSize(std::uint64_t bytes);
// A medium date and a short time in the user's locale and time zone.
std::string dateAndTimetoString(Date date);

// The order of the results for an order text: "Name" anywhere keeps the
// order received; else "Size" sorts largest first; anything else newest
// first. Equal keys keep the order received.
SearchOrder searchOrderOf(const std::string& text);

// ---- the split ---------------------------------------------------------------

// The split's state: whether the detail pane is hidden (search mode).
class SplitViewController : public ui::ObservableObject {
public:
    // The name the divider positions are saved under.
    static constexpr const char* splitViewResorationIdentifier = "com.kestrune.tarnwell:mainSplitViewController";
    bool searchMode() const { return searchMode_; }
    void setSearchMode(bool mode);

private:
    bool searchMode_ = false;
};

// What the main window asks of the application.
struct MainWindowHooks {
    // Reloads the selected connection's buckets and restores the one chosen
    // last (the delegate's refreshBuckets).
    std::function<void()> refreshBuckets;
    // The connection editor's host (the first-connection sheet closes itself).
    std::shared_ptr<EditorHost> editorHost;
};

// The three panes: sidebar (250-450), actions or results (200-600), detail.
ui::Node SplitView(MainWindowHooks hooks);

// The window's root: the split, and the first-connection sheet opened when
// the window's content appears without any connection. Needs the Store,
// FileManagerActions and SplitViewController in its environment.
struct OrbiskContentView {
    MainWindowHooks hooks;
    ui::Node body(ui::Context& cx) const;
};

// The middle pane: the selected connection kind's bucket settings actions,
// or the search results while a search text is set. Moving to another
// action while the selected bucket has an edit asks first.
struct PaneView {
    ui::Node body(ui::Context& cx) const;
};
// The actions of a connection kind.
const std::vector<BucketAction>& bucketActionsFor(const std::string& driveType);

// The right pane: the selected action's view, or during a search the
// selected hit with "Open" and "Reveal in File Manager".
struct DetailView {
    ui::Node body(ui::Context& cx) const;
};

// The hits of the running search under a sort pop-up, with the selected
// hit's reveal-and-open button. The hits are a hosted list (id
// "search-list") whose coordinator is their SearchHitsTable: a host draws
// the rows in view only, in columns (the type's icon and name, size, date).
struct SearchResultsView {
    // The order text it starts with (the sort pop-up's titles change it).
    std::string initialOrder = "Name";
    ui::Node body(ui::Context& cx) const;
};

// The folder button of one hit, searched in `bucket`: "Reveal in File
// Manager..." and "Open...", each for this hit.
struct SearchRevealButton {
    SearchResult item;
    BucketPtr bucket;
    ui::Node body(ui::Context& cx) const;
};

// The "plus" button: "Add New Connection" (a heading), "Amazon S3...",
// "S3-compatible storage..." and "Backblaze B2...", each handing its kind's
// tag (driveTypeTag) to `addConnection`.
ui::Node AddConnectionButton(std::function<void(int tag)> addConnection);
// The "gear" button: "Preferences" (Ctrl+,) and "Quit" (Ctrl+Q).
ui::Node PreferencesButton(std::function<void()> showPreferences, std::function<void()> quit);

// ---- outline nodes -----------------------------------------------------------

class Node {
public:
    Node(int id, std::string title, std::optional<std::string> symbolName = std::nullopt, std::vector<Node> children = {},
         bool isGroup = false)
        : id(id), title(std::move(title)), symbolName(std::move(symbolName)), children(std::move(children)),
          isGroup(isGroup) {}
    // A group node (no symbol).
    static Node group(int groupId, std::string title, std::vector<Node> children) {
        return Node(groupId, std::move(title), std::nullopt, std::move(children), true);
    }
    std::string cellIdentifier() const { return isGroup ? "GroupCell" : "DataCell"; }

    int id;
    std::string title;
    std::optional<std::string> symbolName;
    std::vector<Node> children;
    bool isGroup;
};

// The first node in pre-order (a node, then its children, then the next
// node) that `matches`; none when none does. What `matches` throws ends
// the search and reaches the caller.
template <typename Predicate>
const Node* firstNode(const std::vector<Node>& nodes, Predicate&& matches) {
    for (const Node& n : nodes) {
        if (matches(n)) return &n;
        if (const Node* found = firstNode(n.children, matches)) return found;
    }
    return nullptr;
}

} // namespace orbisk::app
