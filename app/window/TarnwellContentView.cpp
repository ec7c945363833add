// The sync-mode window of TarnwellContentView.h. Its state: the highlighted
// row (a connection's stable id, "" for none), the kind the add-account
// picker offers, and what the last folder request could not do (shown as an
// alert until dismissed).
#include "app/window/TarnwellContentView.h"

#include "app/window/ContentView.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "app/connections/Drive.h"
#include "app/connections/Store.h"
#include "app/window/TextControls.h"
#include "platform/dispatch/dispatch.h"

namespace orbisk::app {

namespace {

// The add-account picker's kinds with their heading images, in order.
const std::vector<std::pair<DriveType, const char*>>& offeredKinds() {
    // Built on the first call and then shared by reference. The picker's items and the handler
    // that turns a choice back into a kind both walk this one list, so a kind added here reaches
    // both, and its place here is its place in the picker.
    static const std::vector<std::pair<DriveType, const char*>> kinds{
        {DriveType::gdrive, "gdriveheading"},       {DriveType::sharepoint, "sharepointheading"},
        {DriveType::onedrivebusiness, "onedrivebusinessheading"}, {DriveType::onedrive, "onedriveheading"},
        {DriveType::dropbox, "dropboxheading"},     {DriveType::box, "boxheading"},
        {DriveType::nextcloud, "nextcloudheading"}, {DriveType::sftp, "sftpheading"},
        {DriveType::webdav, "webdavheading"}};
    return kinds;
}

// Walks the list in its current order and returns the first match, or null when no connection has
// that stable id. Callers check for null, since the row they hold an id for may be gone by then.
DrivePtr driveWithStableId(const Store& store, const std::string& stableId) {
    for (const auto& d : store.drives())
        if (d->stableId() == stableId) return d;
    return nullptr;
}

// What a folder request could not do: an alert's title and message.
using Problem = std::pair<std::string, std::string>;

// Opens the folders of the connection `stableId` names when the request
// runs; says why when there is none or none is mounted.
void revealConnection(const SyncWindowActions& actions, std::weak_ptr<Store> weak, const std::string& stableId,
                      ui::State<Problem> problem) {
    // The click keeps only a weak Store and the stable id, and the connection is looked up when
    // the delay has passed. A reorder in those 200 ms still finds the right one, and a Store that
    // is gone ends the request without an alert.
    dispatch::main_queue().after(dispatch::Millis(TarnwellContentView::kRevealDelayMs), [actions, weak, stableId, problem] {
        auto store = weak.lock();
        if (!store || !actions.domains) return;
        const DrivePtr drive = driveWithStableId(*store, stableId);
        if (!drive) return;  // removed meanwhile
        // The id and name are copied while still on the main queue, because the answer with the
        // domains arrives on another queue. From here on only these strings are used, never the
        // Drive itself.
        const std::string id = drive->id(), name = drive->name();
        actions.domains([actions, problem, id, name](std::vector<fileprovider::Domain> domains) {
            const std::vector<std::string> folders = connectionFolders(id, domains);
            // Holds everything by value, so it can outlive both this callback and the window's
            // current render while a mount is slow to answer.
            auto check = [actions, problem, name, folders] {
                auto mounted = actions.isMounted ? actions.isMounted : folderIsMounted;
                Problem said;
                if (folders.empty())
                    said = {"\u201c" + name + "\u201d has no folder yet",
                            "Its folder appears in the file manager once the connection has connected."};
                bool shown = false;
                // Opens every mounted folder, not just the first. With two folders of which one is
                // mounted, that one opens and no alert follows; an alert needs all of them to fail
                // the check.
                for (const auto& folder : folders) {
                    if (!mounted(folder)) continue;
                    if (actions.reveal) actions.reveal(folder);
                    shown = true;
                }
                // The test for a non-empty list keeps the "no folder yet" message: with no folders
                // the loop above leaves `shown` false as well, and this text would replace it and
                // read `front()` of an empty vector.
                if (!folders.empty() && !shown)
                    said = {"The folder of \u201c" + name + "\u201d is not available",
                            folders.front() + " is not mounted: the connection may still be connecting, or it has stopped."};
                // The check ran off the main queue, so the window's state is set by a hop back to
                // it. A success sets nothing, so it does not clear an alert that is already
                // showing.
                if (!said.first.empty()) dispatch::main_queue().async([problem, said] { problem.set(said); });
            };
            if (actions.background) actions.background(check);
            else dispatch::global_queue(dispatch::Priority::default_).async(check);
        });
    });
}

ui::Node connectionRow(const DrivePtr& d, std::function<void()> reveal) {
    using namespace ui;
    Frame row;
    row.height = 40;
    Frame wide;
    wide.alignment = Alignment::leading;
    return HStack({Image(d->type, displayNameOfType(d->type)).resizable(30).foreground(Color{0, 0, 255, 255}),
                   VStack({Text(d->name()), Text(d->statusMessage).opacity(0.6).font(Font::system(10))}).frame(wide),
                   Spacer(),
                   ImageButton("folder", "Show " + d->name() + " in File Manager", std::move(reveal))})
        .style_as(ButtonStyle::plain)
        .frame(row);
}

} // namespace

// Compares the device number of the folder with that of its parent: a mounted file system has its
// own. A folder on device 50 inside a parent on device 8 gives true; a plain folder, where both
// are 8, gives false. Pass the path without a trailing slash, since the parent of "/m/x/" comes
// out as "/m/x" itself and the two numbers are then equal.
bool folderIsMounted(const std::string& folder) {
    if (folder.empty()) return false;
    struct stat inside{}, parent{};
    // Any failure of stat counts as not mounted, whether the folder is absent or its file system
    // no longer answers properly. This call can block on a slow mount, so it must stay off the
    // main queue.
    if (::stat(folder.c_str(), &inside) != 0 || !S_ISDIR(inside.st_mode)) return false;
    const std::string above = std::filesystem::path(folder).parent_path().string();
    if (::stat(above.c_str(), &parent) != 0) return false;
    return inside.st_dev != parent.st_dev;
}

std::vector<std::string> connectionFolders(const std::string& driveID, const std::vector<fileprovider::Domain>& domains) {
    std::vector<std::string> folders;
    // Without this an empty id would match any domain whose identifier yields an empty connection
    // id.
    if (driveID.empty()) return folders;
    for (const auto& domain : domains) {
        if (driveIdOfDomain(domain.identifier) != driveID) continue;
        const std::string folder = fileprovider::driveFolder(domain.displayName).string();
        // Two domains with the same display name lead to the same folder, which is listed once, at
        // the place of the first, so it is not opened twice.
        if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    return folders;
}

// Builds the whole column anew at each render. The middle is one of three parts, tested in this
// order: the search hits while a search text is set, else the connections, else the account
// picker. The closures below copy the state handles and a weak Store, so they stay usable after
// this call returns and do nothing to a Store that is gone.
ui::Node TarnwellContentView::body(ui::Context& cx) const {
    using namespace ui;
    auto store = cx.environmentObject<Store>();
    if (!store) return EmptyView();
    cx.observe(store);
    const State<std::string> selected = cx.state(std::string());
    const State<DriveType> newDriveType = cx.state(DriveType::gdrive);
    const State<Problem> problem = cx.state(Problem());
    std::weak_ptr<Store> weak = store;
    const SyncWindowActions acts = actions;
    auto trace = [weak](const std::string& line) {
        if (auto s = weak.lock(); s && s->trace) s->trace(line);
    };

    std::vector<ui::Node> column;
    if (!store->drives().empty()) {
        Frame box;
        box.height = 30;
        Binding<std::string> text([weak] { auto s = weak.lock(); return s ? s->searchText() : std::string(); },
                                  [weak](std::string v) {
                                      if (auto s = weak.lock()) s->setSearchText(std::move(v));
                                  });
        // A changed search text drops the highlight. The empty value is ignored by the list's own
        // change handler, so the connection selected in the Store stays selected.
        column.push_back(view(BlankView{text}).frame(box).padding(10).onChange<std::string>(
            store->searchText(), [selected, trace](const std::string&, const std::string& now) {
                trace(now);
                selected.set("");
            }));
    }

    Frame tall;
    tall.max_height = kInfinity;
    if (!store->searchText().empty()) {
        // Here the selection lives in a plain field of the Store, so the setter announces the
        // change itself, and does so before writing the field.
        Binding<std::string> chosen([weak] { auto s = weak.lock(); return s ? s->searchSelection : std::string(); },
                                    [weak](std::string path) {
                                        auto s = weak.lock();
                                        if (!s) return;
                                        s->objectWillChange();
                                        s->searchSelection = std::move(path);
                                    });
        // Rows are keyed by their position as text, "0" for the first hit, so two hits with the
        // same path remain separate rows.
        column.push_back(List(chosen, ForEach(cx, store->searchResultList(),
                                              [](const SearchResult&, std::size_t at) { return std::to_string(at); },
                                              [](const SearchResult& r) { return Text(r.path); }))
                             .frame(tall)
                             .id("search-results"));
    } else if (!store->drives().empty()) {
        column.push_back(Text("Connections").font(Font::headline_font()).padding(0, 10, 0, 10));
        // Keyed by stable id rather than position, so the highlight stays with its connection when
        // the rows are reordered.
        auto rows = ForEach(store->drives(), [](const DrivePtr& d) { return d->stableId(); },
                            [&](const DrivePtr& d) {
                                const std::string stableId = d->stableId();
                                return connectionRow(d, [acts, weak, stableId, problem] {
                                    revealConnection(acts, weak, stableId, problem);
                                });
                            });
        // The Qt host draws a list's rows as text, so the highlighted
        // connection's folder is also offered below the list.
        const std::string highlighted = selected.get();
        Frame bar;
        bar.max_width = kInfinity;
        bar.alignment = Alignment::trailing;
        ui::Node below = HStack({Spacer(), ImageButton("folder", "Show Selected Connection in File Manager",
                                                   [acts, weak, highlighted, problem] {
                                                       revealConnection(acts, weak, highlighted, problem);
                                                   })
                                           .disable(highlighted.empty())})
                         .frame(bar)
                         .padding(0, 10, 0, 10);
        column.push_back(
            List(selected.binding(), std::move(rows))
                .frame(tall)
                .id("connections")
                .accessibility_label("Connections")
                .onMove([weak, problem](int from, int to) {
                    auto s = weak.lock();
                    if (!s) return;
                    auto list = s->drives();
                    const auto n = static_cast<int>(list.size());
                    // `from` is a row, 0 to n - 1, while `to` is a gap between rows, 0 to n, where
                    // n means after the last row.
                    if (from < 0 || from >= n || to < 0 || to > n) return;
                    DrivePtr moved = list[static_cast<std::size_t>(from)];
                    list.erase(list.begin() + from);
                    // Erasing shifts later gaps down by one, hence the `to - 1`. Moving row 0 of
                    // A, B, C to gap 3 leaves B, C and inserts at 2, giving B, C, A. Moving row 2
                    // to gap 0 needs no shift and gives C, A, B.
                    list.insert(list.begin() + (to > from ? to - 1 : to), std::move(moved));
                    // The new order is applied before it is saved, and a failed save only raises
                    // the alert: the order is not put back here.
                    s->setDrives(std::move(list));
                    std::string error;
                    if (!s->saveFavorites(&error))
                        problem.set({"The new order of your connections could not be saved", error});
                })
                .onChange<std::string>(selected.get(), [weak, trace](const std::string& before, const std::string& now) {
                    auto s = weak.lock();
                    if (!s || now.empty() || now == before) return;
                    const DrivePtr chosen = driveWithStableId(*s, now);
                    if (!chosen) return;
                    const auto& drives = s->drives();
                    // The Store selects by index, so the position is looked up in the list as it
                    // stands now, after any reorder.
                    for (std::size_t i = 0; i < drives.size(); ++i) {
                        if (drives[i]->id() != chosen->id()) continue;
                        trace("update selected index");
                        s->setSelectedDriveIndex(static_cast<std::int64_t>(i));
                        return;
                    }
                }));
        column.push_back(std::move(below));
    } else {
        Frame centred;
        centred.max_width = kInfinity;
        std::vector<PickerItem> kinds;
        for (const auto& [kind, image] : offeredKinds()) kinds.push_back({rawValue(kind), typeName(kind), image});
        Binding<std::string> kind([newDriveType] { return typeName(newDriveType.get()); },
                                  [newDriveType](std::string key) {
                                      for (const auto& [k, image] : offeredKinds())
                                          if (typeName(k) == key) newDriveType.set(k);
                                  });
        column.push_back(VStack({Spacer(), Text("Add your cloud storage account").font(Font::headline_font()),
                                 Picker("", kind, std::move(kinds), PickerStyle::radio).accessibility_label("Account Kind"),
                                 Spacer(),
                                 Button("Continue",
                                        [acts, newDriveType] {
                                            if (acts.addConnection) acts.addConnection(driveTypeTag(newDriveType.get()));
                                        }),
                                 Spacer()})
                             .frame(centred));
    }
    column.push_back(Spacer());
    column.push_back(Divider().padding(0));
    Frame button;
    button.height = 24;
    Frame leading;
    leading.max_width = kInfinity;
    leading.alignment = Alignment::leading;
    const auto add = acts.addConnection;
    column.push_back(HStack({AddConnectionButton(add)
                                 .foreground(Color{142, 142, 147, 255})
                                 .frame(button)
                                 .padding(0, 10, 10, 0),
                             Spacer(),
                             PreferencesButton(acts.showPreferences, acts.quit)
                                 .frame(button)
                                 .padding(0, 0, 10, 10)}));

    Frame main;
    main.min_width = 10;
    main.max_height = kInfinity;
    main.alignment = Alignment::leading;
    const Problem shownProblem = problem.get();
    // The title alone decides whether the alert shows, so every Problem that is set needs a
    // non-empty one. Dismissing it stores an empty Problem.
    Binding<bool> problemShown([problem] { return !problem.get().first.empty(); },
                               [problem](bool v) {
                                   if (!v) problem.set({});
                               });
    Alert alert{shownProblem.first, shownProblem.second, {}};
    return Group({VStack(std::move(column))
                      .frame(main)
                      .onAppear([weak, selected] {
                          // The highlight starts on the first connection, whichever one the Store
                          // had selected before. Without connections it is left alone.
                          auto s = weak.lock();
                          if (s && !s->drives().empty()) selected.set(s->drives().front()->stableId());
                      })
                      .alert_when(problemShown, std::move(alert)),
                  withPassphraseSheet(EmptyView(), acts.prompt)});
}

} // namespace orbisk::app
