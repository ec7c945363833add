// The Accounts and Updates panes of the preferences window.
#include "app/Preferences.h"

#include <chrono>

#include "app/Store.h"
#include "platform/dispatch/dispatch.h"

#ifndef ORBISK_APP_VERSION
#error "ORBISK_APP_VERSION is set by the build"
#endif

namespace orbisk::app {

namespace {

// The display name of a connection type key ("s3" gives "Amazon S3").
std::string rawValueOfType(const std::string& type) {
    // Compares the type key of every kind in turn.
    for (DriveType kind : allDriveTypes())
        if (typeName(kind) == type) return rawValue(kind);
    // An unknown key is returned unchanged, so its connection still has a text to show.
    return type;
}


// Draws the shared model and changes it on a click. Observing the model is what brings the new
// texts to the screen. It is used without a null check, so the pane needs a model, while check may
// be null.
struct UpdatesPaneView {
    std::shared_ptr<UpdatesModel> model;
    std::function<void()> check;
    ui::Node body(ui::Context& cx) const {
        using namespace ui;
        cx.observe(model);
        Frame spacer;
        spacer.height = 30;
        Frame wide;
        wide.max_width = kInfinity;
        Frame pane;
        pane.width = 400;
        pane.height = 120;
        // Captures copies of both members, because the action runs after body has returned and
        // must not depend on this view object.
        auto action = [model = model, check = check] {
            // Announced ahead of the writes, as the name of the call asks. Clearing newerPage
            // takes away the release button of an earlier check while the new one is under way.
            model->objectWillChange();
            model->checking = true;
            model->outcome = "Checking for updates...";
            model->newerPage.clear();
            // Each click schedules its own check.
            dispatch::main_queue().after(std::chrono::milliseconds(200), [check] {
                if (check) check();
            });
        };
        // Without a configured model and a check function the button is disabled, and the fixed
        // text below replaces whatever outcome the model holds.
        const bool can = model->configured && check;
        std::vector<Node> rows{Spacer().frame(spacer),
                               HStack({Spacer(), Text("Current Version: " + currentVersion()).line_limit(1).id("current-version"), Spacer()}),
                               HStack({Spacer(), Button("Check for update...", action).disable(!can), Spacer()})
                                   .padding(20, 0, 0, 0)
                                   .frame(wide)};
        std::string outcome = can ? model->outcome : "This build has no update server: updates are not checked.";
        Frame readable;
        readable.min_width = 360;  // wraps within the pane rather than in a narrow column
        if (!outcome.empty())
            rows.push_back(HStack({Spacer(), Text(outcome).frame(readable).id("update-outcome"), Spacer()}).frame(wide));
        if (can && !model->newerPage.empty()) {
            // Reads newerPage when clicked, so it opens the page the model holds at that moment
            // rather than the one present at the render.
            auto open = [model = model] {
                if (model->openPage) model->openPage(model->newerPage);
            };
            rows.push_back(HStack({Spacer(), Button("Open Release Page", open), Spacer()}).frame(wide));
        }
        rows.push_back(Spacer());
        // Four rows are fixed: top spacer, version, button and the closing spacer just added. An
        // outcome makes five and a release button six, and both cases get 180 instead of 120. The
        // count holds only if taken after the closing spacer.
        if (rows.size() > 4) pane.height = 180;  // room for the outcome under the button
        return VStack(std::move(rows)).frame(pane);
    }
};

// Lists the store's connections and redraws when the store announces a change. Without a store in
// the environment it draws nothing.
struct AccountsPaneView {
    std::function<void(int)> add;
    ui::Node body(ui::Context& cx) const {
        using namespace ui;
        auto store = cx.environmentObject<Store>();
        if (!store) return EmptyView();
        cx.observe(store);
        std::vector<Node> rows;
        for (const auto& d : store->drives())
            rows.push_back(HStack({Image(d->type, rawValueOfType(d->type)), Text(d->name()), Spacer(), Text(d->statusMessage)}));
        if (rows.empty()) rows.push_back(Text("No connection yet. Add one with the + button below."));
        // A local copy lets the menu lambdas capture the function itself; capturing the member
        // would capture this, and the menu may open after the view object is gone.
        auto add = this->add;
        auto menu = [add] {
            std::vector<MenuItem> items;
            MenuItem heading;
            heading.title = "Add New Connection";
            heading.heading = true;
            items.push_back(heading);
            // The first two offers differ in title only: both carry DriveType::s3, so they give
            // the same image and the same tag.
            const struct {
                const char* title;
                DriveType kind;
            } offers[] = {{"Amazon S3...", DriveType::s3},
                          {"S3-compatible storage...", DriveType::s3},
                          {"Backblaze B2...", DriveType::b2}};
            for (const auto& o : offers) {
                MenuItem item;
                item.title = o.title;
                item.image = typeName(o.kind);
                // Nothing edits a new connection yet: offered, but not
                // silently doing nothing.
                item.enabled = false;
                // Worked out here and captured by value, since offers is a local array that ends
                // with this call. The tag is a position in the list of kinds, so it must not be
                // saved.
                const int tag = driveTypeTag(o.kind);
                item.action = [add, tag] {
                    if (add) add(tag);
                };
                items.push_back(std::move(item));
            }
            return items;
        };
        Frame pane;
        pane.width = 700;
        pane.height = 400;
        pane.alignment = Alignment::top;
        // The rows take the height they need; the room below stays empty.
        return VStack({VStack(std::move(rows)).id("accounts"),
                       HStack({ImageButton("plus", "Add connection", nullptr).with_menu(menu).id("add-connection"), Spacer()}),
                       Spacer()})
            .padding(12)
            .frame(pane);
    }
};

} // namespace

// The macro has to expand to a string literal, or this conversion does not compile.
std::string currentVersion() { return ORBISK_APP_VERSION; }

ui::Node UpdatesPane(std::shared_ptr<UpdatesModel> model, std::function<void()> checkForUpdates) {
    return ui::view(UpdatesPaneView{std::move(model), std::move(checkForUpdates)});
}

// A null addConnection is accepted, because the menu action tests the function before calling it.
ui::Node AccountsPane(std::function<void(int tag)> addConnection) {
    return ui::view(AccountsPaneView{std::move(addConnection)});
}

} // namespace orbisk::app
