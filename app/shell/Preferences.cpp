// The Accounts, Updates and General panes of the preferences window.
#include "app/shell/Preferences.h"

#include <chrono>
#include <cstdio>

#include "app/shell/AppDelegate.h"
#include "app/shell/Autostart.h"
#include "app/window/EditingDriveView.h"
#include "app/connections/Store.h"
#include "platform/dispatch/dispatch.h"

#ifndef ORBISK_APP_VERSION
#error "ORBISK_APP_VERSION is set by the build"
#endif

namespace orbisk::app {

namespace {

// Each pane is a view struct whose body() observes shared models, and its controls write back
// through bindings and actions that announce a change to those models. General mirrors the
// autostart entry on disk, and Updates shows the outcome held in its model and hands the check
// itself to a callback. Accounts joins the connection list, the editor beside it and the sheet for
// adding. There a sign-in delivers a refresh token, which both turns the sheet from the waiting
// view into the editor and makes takeSignIn() fill in the store's new connection.
struct GeneralPaneView {
    std::shared_ptr<GeneralModel> model;
    ui::Node body(ui::Context& cx) const {
        using namespace ui;
        cx.observe(model);
        Frame pane;
        pane.width = 400;
        pane.height = 120;
        Binding<bool> openAtLogin([model = model] { return model->openAtLogin; },
                                  [model = model](bool on) {
                                      const std::string problem = autostart::setEnabled(on);
                                      model->objectWillChange();
                                      // The entry is read back instead of storing `on`, so after a
                                      // failed write the toggle shows what is really on disk, with
                                      // the reason beneath it.
                                      model->openAtLogin = autostart::enabled();
                                      model->problem = problem;
                                  });
        std::vector<Node> rows{Toggle("Open at login", openAtLogin).id("open-at-login")};
        if (!model->problem.empty()) rows.push_back(Text(model->problem).id("open-at-login-problem"));
        rows.push_back(Spacer());
        return VStack(std::move(rows)).padding(20, 20, 20, 20).frame(pane);
    }
};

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
        auto action = [model = model, check = check] {
            model->objectWillChange();
            model->checking = true;
            model->outcome = "Checking for updates...";
            // Drops the page found by an earlier check, so its button is not offered beside the
            // "Checking" text.
            model->newerPage.clear();
            // Each click schedules its own check.
            dispatch::main_queue().after(std::chrono::milliseconds(200), [check] {
                if (check) check();
            });
        };
        // Needs both a configured model and a callback. Lacking either, the button is disabled, a
        // fixed text replaces any stored outcome and the release page is not offered.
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
            auto open = [model = model] {
                if (model->openPage) model->openPage(model->newerPage);
            };
            rows.push_back(HStack({Spacer(), Button("Open Release Page", open), Spacer()}).frame(wide));
        }
        rows.push_back(Spacer());
        // Counted after the last row is added: spacer, version, button and closing spacer make 4
        // and keep the height at 120, while an outcome makes 5, and a release button 6, which
        // gives 180.
        if (rows.size() > 4) pane.height = 180;  // room for the outcome under the button
        return VStack(std::move(rows)).frame(pane);
    }
};

// The account a sign-in reports, written into the connection being added.
void takeSignIn(Store& store, const OAuthModel& oauth) {
    DrivePtr d = store.newDrive;
    // Only a sign-in kind takes a token, and only into a connection of its kind.
    if (!d || oauth.refreshToken.empty() || !OAuthModel::isOAuthKind(oauth.driveType) ||
        d->type != typeName(oauth.driveType))
        return;
    d->objectWillChange();
    switch (oauth.driveType) {
    case DriveType::onedrivebusiness: {
        const std::string host = "https://" + oauth.o365Tenant + "-my.sharepoint.com";
        d->setServer(host + "/_api/v2.0/me");
        d->setUsername(host);
        break;
    }
    case DriveType::sharepoint:
        // The bare tenant goes into both fields; unlike the business kind, no host address is
        // built from it here.
        d->setServer(oauth.o365Tenant);
        d->setUsername(oauth.o365Tenant);
        break;
    case DriveType::gdrive:
        d->setServer(typeServer(DriveType::gdrive));
        d->setUsername(oauth.username);
        break;
    case DriveType::onedrive:
        d->setServer("https://onedrive.live.com");
        d->setUsername(oauth.username);
        break;
    case DriveType::box:
        d->setServer("https://app.box.com");
        d->setUsername(oauth.username);
        break;
    case DriveType::dropbox:
        d->setServer("https://www.dropbox.com");
        d->setUsername(oauth.username);
        break;
    // A sign-in kind without a case of its own keeps the server and username it had but still
    // takes the token below, so a newly added kind needs a case here too.
    default: break;
    }
    // The refresh token is kept in the password field. The ID is generated last, once server,
    // username and password have their final values.
    d->setPassword(oauth.refreshToken);
    d->generateID();
}

// The sheet of a sign-in in the browser: what it waits for, and Cancel; a
// failed sign-in shows its reason and Retry instead of the spinner.
ui::Node OAuthView(const std::shared_ptr<OAuthModel>& oauth, const std::shared_ptr<EditorHost>& host,
                   std::function<void()> retry) {
    using namespace ui;
    auto cancel = [oauth, host] {
        // The host may be missing, or its closeSheet empty; the lines below then still end the
        // sign-in and hide the sheet.
        if (host && host->closeSheet) host->closeSheet();  // the application's end of a sign-in
        oauth->endSignIn();
        // closeSheet may already have cleared the flag, in which case no second change is
        // announced.
        if (!oauth->showOAuthSheet) return;
        oauth->objectWillChange();
        oauth->showOAuthSheet = false;
    };
    const std::string kind = rawValue(oauth->driveType);
    std::vector<Node> rows;
    if (oauth->signInError.empty()) {
        rows.push_back(Text("Connecting to your " + kind + " account").id("sign-in-text"));
        rows.push_back(Text("Sign in in your web browser, then return here.").id("sign-in-hint"));
        rows.push_back(ProgressView().accessibility_label("Waiting for the sign-in"));
        rows.push_back(HStack({Spacer(), Button("Cancel", cancel)}));
    } else {
        rows.push_back(Text("Could not connect to your " + kind + " account").id("sign-in-text"));
        rows.push_back(Text(oauth->signInError).id("sign-in-error"));
        rows.push_back(HStack({Spacer(), Button("Cancel", cancel), Button("Retry", std::move(retry))}));
    }
    return VStack(std::move(rows)).padding(30);
}

// One row of the connection list: the kind's image and the name.
struct AccountRow {
    std::string stableId, type, name;
    // Compares id, kind and name. Anything else a row is to show must become a field here, or a
    // change to it would leave two rows comparing equal.
    bool operator==(const AccountRow&) const = default;
};

// Built from the copied strings alone, so a row that is kept holds no reference to its connection.
// The kind's type name doubles as the name of its image.
ui::Node accountRow(const AccountRow& r) {
    using namespace ui;
    Frame icon;
    icon.width = 30;
    icon.height = 30;
    Frame wide;
    wide.max_width = kInfinity;
    wide.alignment = Alignment::leading;
    return HStack({Image(r.type, displayNameOfType(r.type)).resizable(30).frame(icon), Text(r.name).line_limit(1)})
        .padding(15, 0, 15, 0)
        .frame(wide);
}

// Gives null when no connection has the id, which a deferred caller must expect, as the connection
// may have gone since the id was taken.
DrivePtr withStableId(const Store& store, const std::string& stableId) {
    for (const auto& d : store.drives())
        if (d->stableId() == stableId) return d;
    return nullptr;
}

// `add` starts a new connection for a kind's tag, and `host` supplies closeSheet. The store and
// the sign-in model are not fields: they come from the environment the pane is placed in.
struct AccountsPaneView {
    std::function<void(int)> add;
    std::shared_ptr<EditorHost> host;
    ui::Node body(ui::Context& cx) const {
        using namespace ui;
        auto store = cx.environmentObject<Store>();
        auto oauth = cx.environmentObject<OAuthModel>();
        // Everything below dereferences both objects, so the pane stays empty when either is
        // absent from the environment.
        if (!store || !oauth) return EmptyView();
        cx.observe(store);
        cx.observe(oauth);
        // The selected connection, by its stable id ("" none).
        auto selected = cx.state(std::string());
        // Selecting takes two steps: the list's highlight moves now, the editor follows from the
        // main queue. Only the id is carried across, and if its connection is gone by then,
        // editingDrive keeps its earlier value.
        auto select = [store, selected](const std::string& stableId) {
            selected.set(stableId);
            // The editor takes the connection after this update of the views.
            dispatch::main_queue().async([store, stableId] {
                if (auto d = withStableId(*store, stableId)) {
                    store->objectWillChange();
                    store->editingDrive = d;
                }
            });
        };
        // The rows are kept between renders and rebuilt only for a
        // connection whose kind or name changed.
        std::vector<AccountRow> accounts;
        accounts.reserve(store->drives().size());
        for (const auto& d : store->drives()) accounts.push_back({d->stableId(), d->type, d->name()});
        Binding<std::string> chosen([selected] { return selected.get(); },
                                    [select](std::string stableId) {
                                        // An empty id is ignored, so a list that reports no
                                        // selection leaves both the highlight and the editor as
                                        // they were.
                                        if (!stableId.empty()) select(stableId);
                                    });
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
                          {"Backblaze B2...", DriveType::b2},
                          // The kinds whose account is signed in with the provider.
                          {"Google Drive...", DriveType::gdrive},
                          {"Dropbox...", DriveType::dropbox},
                          {"OneDrive...", DriveType::onedrive},
                          {"OneDrive for Business...", DriveType::onedrivebusiness},
                          {"SharePoint...", DriveType::sharepoint},
                          {"Box...", DriveType::box}};
            for (const auto& o : offers) {
                MenuItem item;
                item.title = o.title;
                item.image = typeName(o.kind);
                // The two S3 offers share a kind and therefore a tag, so the callback cannot tell
                // which of them was picked.
                const int tag = driveTypeTag(o.kind);
                item.action = [add, tag] {
                    if (add) add(tag);
                };
                items.push_back(std::move(item));
            }
            return items;
        };
        Frame column;
        column.max_width = 200;
        column.max_height = kInfinity;
        Frame bar;
        bar.max_width = kInfinity;
        bar.alignment = Alignment::leading;
        Node list = accounts.empty()
                        ? VStack({Text("No connection yet. Add one with the + button below."), Spacer()})
                        : List(chosen, ForEach(cx, accounts, [](const AccountRow& r) { return r.stableId; },
                                               [](const AccountRow& r) { return accountRow(r); }))
                              .accessibility_label("Connections")
                              .id("accounts");
        auto host = this->host;
        auto sheet = [store, oauth, host, add] {
            const DriveType kind = oauth->driveType;
            // Chooses the sheet's content: an S3 connection gets the editor at once, while Dropbox
            // with no token yet gets the waiting view and moves to the editor when the token
            // arrives.
            const bool editor = !oauth->refreshToken.empty() || !OAuthModel::isOAuthKind(kind);
            Node content;
            if (editor) {
                // The binding reads the store each time it is asked, so the editor works on
                // whichever connection is newDrive at that moment, not on one captured when the
                // sheet was built.
                Binding<DrivePtr> adding([store] { return store->newDrive; },
                                         [store](DrivePtr d) { store->newDrive = std::move(d); });
                Frame frame;
                frame.min_width = 400;
                frame.min_height = 300;
                content = EditingDriveView(adding, true, host).frame(frame);
            } else {
                // Retry goes through the same callback as the menu, with the kind this sheet was
                // built for, so a new attempt starts as the first one did.
                content = OAuthView(oauth, host, [add, kind] {
                    if (add) add(driveTypeTag(kind));
                });
            }
            // Both objects are passed on explicitly, so that views inside the sheet can find them
            // in their environment as this pane does.
            return Group({std::move(content)}).environmentObject(store).environmentObject(oauth);
        };
        Binding<bool> sheetShown([oauth] { return oauth->showOAuthSheet; },
                                 [oauth, host](bool shown) {
                                     // A sheet dismissed by the window ends its sign-in too.
                                     if (!shown && host && host->closeSheet) host->closeSheet();
                                     // Runs with or without a host, so a dismissed sheet does not
                                     // leave a sign-in waiting.
                                     if (!shown) oauth->endSignIn();
                                     oauth->objectWillChange();
                                     oauth->showOAuthSheet = shown;
                                 });
        Node columnNode = VStack({std::move(list),
                                  HStack({ImageButton("plus", "Add connection", nullptr).with_menu(menu).id("add-connection"), Spacer()})
                                      .frame(bar)})
                              .frame(column)
                              .padding(20, 20, 20, 0)
                              .sheet(sheetShown, sheet);
        std::vector<Node> sides{std::move(columnNode)};
        // The editor is placed only while there are connections; otherwise a spacer takes its side
        // and the list column shows its hint.
        if (!store->drives().empty()) {
            Binding<DrivePtr> editing([store] { return store->editingDrive; },
                                      [store](DrivePtr d) { store->editingDrive = std::move(d); });
            sides.push_back(EditingDriveView(editing, false, host));
        } else {
            sides.push_back(Spacer());
        }
        Frame pane;
        pane.width = 700;
        pane.height = 400;
        pane.alignment = Alignment::top;
        // Taken by value at each render, which gives onChange a number to compare with that of the
        // render before.
        const auto count = store->drives().size();
        auto trace = store->trace;
        return HStack(std::move(sides))
            .frame(pane)
            .onAppear([store, select] {
                // Gives the editor a connection from the start; an empty store leaves the
                // selection at "".
                if (!store->drives().empty()) select(store->drives().front()->stableId());
            })
            .onChange<std::size_t>(count,
                                   [store, selected, select, trace](const std::size_t&, const std::size_t&) {
                                       const std::string line = "Drive count changed";
                                       if (trace) {
                                           trace(line);
                                       } else {
                                           std::printf("%s\n", line.c_str());
                                           // Flushed at once, because stdout is buffered in blocks
                                           // when it goes to a pipe or a file, and the line would
                                           // otherwise show up late.
                                           std::fflush(stdout);
                                       }
                                       // The last connection is selected whether the count grew or
                                       // shrank: adding selects the new one if it was appended,
                                       // and removing the first of three selects the later of the
                                       // two that remain.
                                       if (store->drives().empty()) selected.set(std::string());
                                       else select(store->drives().back()->stableId());
                                   })
            .onChange<std::string>(oauth->refreshToken, [store, oauth](const std::string&, const std::string& token) {
                // Clearing the token also counts as a change and must not write into the
                // connection. The same token reported twice is no change, so it has to be cleared
                // in between to be taken again.
                if (!token.empty()) takeSignIn(*store, *oauth);
            });
    }
};

} // namespace

std::string currentVersion() { return ORBISK_APP_VERSION; }

ui::Node GeneralPane(std::shared_ptr<GeneralModel> model) {
    // Read whenever the pane is made, so an entry removed by hand since then shows as off. The
    // model is dereferenced here and must not be null.
    model->openAtLogin = autostart::enabled();
    return ui::view(GeneralPaneView{std::move(model)});
}

// An empty callback is allowed and leaves the check button disabled.
ui::Node UpdatesPane(std::shared_ptr<UpdatesModel> model, std::function<void()> checkForUpdates) {
    return ui::view(UpdatesPaneView{std::move(model), std::move(checkForUpdates)});
}

// The pane tests `addConnection` and `host` before calling them: with an empty callback the menu
// still opens, but picking a kind does nothing.
ui::Node AccountsPane(std::function<void(int tag)> addConnection, std::shared_ptr<EditorHost> host) {
    return ui::view(AccountsPaneView{std::move(addConnection), std::move(host)});
}

} // namespace orbisk::app
