// The connection editor: the form of one connection (a Drive) with the rows
// of its kind, and its actions Save, Cancel, Delete Connection and Test
// Connection. The accounts pane shows it beside its list and in its
// add-connection sheet.
//
// Rows write through Drive::edit, so every typed change marks the connection
// dirty. The connection test runs off the main queue; its answer is shown
// only while the connection it tested (by stable id) is the edited one.
// Save derives the id before it stores anything, refuses an id another
// connection has, a nickname another connection (or its folder) has or its
// folder cannot carry, a required row left empty and an address it cannot
// reach (saying under the row why), a connection being added that is
// stored already,
// stops the engine of an id it replaces, writes the secret only when it is
// known, and removes the keychain item a changed pair leaves behind unless
// another connection uses it. Everything here runs on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/connections/Drive.h"
#include "app/signin/SharepointModel.h"
#include "app/connections/Store.h"
#include "platform/ui/observable.h"
#include "platform/ui/view.h"

namespace orbisk::app {


// What the editor asks of the application.
struct EditorHost {
    // Starts the stored connection's engine and brings its domain in line.
    std::function<void(const std::string& id)> addDrive;
    // Removes the connection with its engine and domains (the delegate's removeDrive).
    std::function<void(const std::string& id)> removeDrive;
    // Stops the engine and removes the domains of an id Save replaced; the
    // list entry stays.
    std::function<void(const std::string& id)> retireDrive;
    // Lowers the add-connection sheet and makes the popover transient.
    std::function<void()> closeSheet;
    // Turns the connection being added into one of the kind `tag` names,
    // the user having agreed to drop what it cannot carry.
    std::function<void(int tag)> changeKind;
    // The engine's connection test; blocks, so it is run by `background`.
    std::function<ConnectionTestAnswer(const std::string& record, const std::string& secret)> testConnection =
        runConnectionTest;
    // Runs a block off the main queue (null: a global queue).
    std::function<void(std::function<void()>)> background;
    // The sites a SharePoint sign-in reaches (any thread; null: none).
    std::function<void(const std::string& refreshToken, std::function<void(std::vector<Site>)> done)> fetchSites;
};

// The longest folder name the file system takes, in bytes.
constexpr std::size_t kFolderNameLimit = 255;
// Why `name` cannot be a nickname whatever the other connections are
// called: blank, a control character or "/" in it, or a folder name
// ("Orbisk-" and the name without blanks) longer than kFolderNameLimit.
std::string nicknameFormProblem(const std::string& name);

// A value Save refuses: the title of its row and why.
struct FieldProblem {
    std::string field, text;
};
// The first row of the connection's kind that Save refuses: a required one
// left empty (the secret of a connection being added, `isNew`; the user
// name a typed secret is kept under), an address with a scheme other than
// http or https, without a server name or with a port outside 1 to 65535.
std::optional<FieldProblem> fieldProblem(const Drive& drive, bool isNew);

// Changing the kind of the connection being added: the titles of the rows
// of `from` holding a typed value that a connection of `toType` has no row
// for, and the copy of the typed values both kinds have rows for (and of
// the nickname, when it is not `startName`, the one it started with).
std::vector<std::string> fieldsLostByKindChange(const Drive& from, const std::string& toType);
void carryFields(const Drive& from, const std::string& startName, Drive& into);

// The editor of the connection `editingDrive` refers to; `newDrive` when it
// has not been saved yet (the add-connection sheets).
ui::Node EditingDriveView(ui::Binding<DrivePtr> editingDrive, bool newDrive, std::shared_ptr<EditorHost> host);

} // namespace orbisk::app
