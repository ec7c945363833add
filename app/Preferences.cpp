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

struct UpdatesPaneView {
    std::function<void()> check;
    ui::Node body(ui::Context&) const {
        using namespace ui;
        Frame spacer;
        spacer.height = 30;
        Frame wide;
        wide.max_width = kInfinity;
        Frame pane;
        pane.width = 400;
        pane.height = 120;
        pane.alignment = Alignment::leading;
        auto action = [check = check] {
            // Each click schedules its own check.
            dispatch::main_queue().after(std::chrono::milliseconds(200), [check] {
                if (check) check();
            });
        };
        return VStack({Spacer().frame(spacer), Text("Current Version: " + currentVersion()).id("current-version"),
                       HStack({Button("Check for update...", action)}).padding(20, 0, 0, 0).frame(wide), Spacer()})
            .frame(pane);
    }
};

struct AccountsPaneView {
    std::function<void(int)> add;
    ui::Node body(ui::Context& cx) const {
        using namespace ui;
        auto store = cx.environmentObject<Store>();
        if (!store) return EmptyView();
        cx.observe(store);
        std::vector<Node> rows;
        for (const auto& d : store->drives())
            rows.push_back(HStack({Image(d->type), Text(d->name()), Spacer(), Text(d->statusMessage)}));
        auto add = this->add;
        auto menu = [add] {
            std::vector<MenuItem> items;
            MenuItem heading;
            heading.title = "Add New Connection";
            heading.heading = true;
            items.push_back(heading);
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
        return VStack({VStack(std::move(rows)).id("accounts"),
                       HStack({ImageButton("plus", "Add connection", [] {}).with_menu(menu).id("add-connection"), Spacer()})})
            .frame(pane);
    }
};

} // namespace

std::string currentVersion() { return ORBISK_APP_VERSION; }

ui::Node UpdatesPane(std::function<void()> checkForUpdates) {
    return ui::view(UpdatesPaneView{std::move(checkForUpdates)});
}

ui::Node AccountsPane(std::function<void(int tag)> addConnection) {
    return ui::view(AccountsPaneView{std::move(addConnection)});
}

} // namespace orbisk::app
