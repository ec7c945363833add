// The panes of the preferences window: Accounts (the configured connections
// with the add-connection menu), Updates (the build's version and a
// user-initiated update check) and General ("Open at login").
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/observable.h"
#include "platform/ui/view.h"

namespace orbisk::app {

// The version this build was configured with (the CMake project's).
std::string currentVersion();

// What the Updates pane shows of the update checks: whether the build can
// check at all, and the outcome of the last check the user asked for.
struct UpdatesModel : ui::ObservableObject {
    bool configured = false;  // the build names an update host
    bool checking = false;
    std::string outcome;      // "" until a check has ended
    std::string newerPage;    // the newer release's page, when one was found
    std::function<void(const std::string& page)> openPage;
};

// The Updates pane, 400 x 120: "Current Version: <version>", centred, and a
// button that starts `checkForUpdates` on the main queue 200 ms after each
// click; below it the outcome of the check (up to date, the newer version
// with a button to its page, or why it failed). Without an update host the
// pane says so and the button is disabled.
ui::Node UpdatesPane(std::shared_ptr<UpdatesModel> model, std::function<void()> checkForUpdates);

// What the General pane shows: whether the application opens at login (the
// autostart entry is there) and why the last change of it failed.
struct GeneralModel : ui::ObservableObject {
    bool openAtLogin = false;
    std::string problem;  // "" when the last change worked
};

// The General pane, 400 x 120: the check box "Open at login", which writes
// or removes the application's autostart entry, so that the drives come back
// after the next login; below it why a change failed. The model is read
// from the entry each time the pane is made.
ui::Node GeneralPane(std::shared_ptr<GeneralModel> model);

struct EditorHost;

// The Accounts pane, 700 x 400: the Store's connections (from the
// environment) beside the editor of the selected one, and a menu that adds
// one (`addConnection` takes the kind's tag) in a sheet shown while the
// environment's OAuthModel raises it. A sign-in's token fills the connection
// being added when it is of the signed-in kind.
ui::Node AccountsPane(std::function<void(int tag)> addConnection, std::shared_ptr<EditorHost> host);

} // namespace orbisk::app
