// The panes of the preferences window: Accounts (the configured connections
// with the add-connection menu) and Updates (the build's version and a
// user-initiated update check). Placeholder: the Accounts pane is a plain
// connection list until the connection editor joins it.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/view.h"

namespace orbisk::app {

// The version this build was configured with (the CMake project's).
std::string currentVersion();

// The Updates pane, 400 x 120: "Current Version: <version>" and a button
// that starts `checkForUpdates` on the main queue 200 ms after each click
// (null: the click does nothing). Needs no environment object.
ui::Node UpdatesPane(std::function<void()> checkForUpdates);

// The Accounts pane, 700 x 400: the Store's connections (from the
// environment) and a menu that adds one; `addConnection` takes the kind's tag.
ui::Node AccountsPane(std::function<void(int tag)> addConnection);

} // namespace orbisk::app
