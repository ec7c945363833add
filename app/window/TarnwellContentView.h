// The sync-mode window: one column with the bucket search box, the
// connections with their status (each opens its folder in the file manager,
// the list can be put in a new order) or, without connections, a picker of
// account kinds to add the first one; the search's hits while a search text
// is set; the add-connection and preferences menus at its foot; and the
// key-passphrase sheet.
//
// Selecting a row selects that connection in the Store (by its id, so a new
// order keeps it). A connection's folder is the folder of each registered
// File Provider domain whose identifier names the connection's id (parsed,
// never a substring match), and it is shown only while a drive is mounted
// there; otherwise the window says why nothing opened.
//
// Main queue only, except where the actions say otherwise: the domain list,
// the mount check and the file manager are asked off the main queue (a stat
// through a mount may wait), 200 ms after the click.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/window/PassphraseSheet.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/ui/view.h"

namespace orbisk::app {

class Drive;

// What the window asks of the application.
struct SyncWindowActions {
    std::function<void(int tag)> addConnection;
    std::function<void()> showPreferences;
    std::function<void()> quit;
    // Hands the registered domains to `found`, on a queue of its choosing
    // (never on the main queue).
    std::function<void(std::function<void(std::vector<fileprovider::Domain>)> found)> domains;
    // Shows a folder in the file manager; called off the main queue.
    std::function<void(const std::string& folder)> reveal;
    // True when a drive is mounted at `folder`; called off the main queue
    // (null: folderIsMounted).
    std::function<bool(const std::string& folder)> isMounted;
    // Runs work that may wait off the main queue (null: a global queue).
    std::function<void(std::function<void()> work)> background;
    PassphrasePrompt prompt;
};

// True when `folder` is a folder on a file system of its own, as a mounted
// drive's folder is (a folder left behind by a stopped drive is not).
bool folderIsMounted(const std::string& folder);

// The folders of the domains of connection `driveID`, in the registry's
// order: each domain whose identifier's connection id is `driveID` and whose
// display name makes a folder.
std::vector<std::string> connectionFolders(const std::string& driveID, const std::vector<fileprovider::Domain>& domains);

// The window's root view; the Store comes from the environment.
struct TarnwellContentView {
    static constexpr int kRevealDelayMs = 200;
    SyncWindowActions actions;
    ui::Node body(ui::Context& cx) const;
};

} // namespace orbisk::app
