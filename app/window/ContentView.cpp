// The main window's root, split, action pane, detail pane, search results
// with the hit's reveal and open, menu buttons and formatting helpers (see
// ContentView.h; the local paths and the workspace calls are in
// FileManagerActions.cpp).
#include "app/window/ContentView.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <langinfo.h>
#include <locale.h>

#include "app/bucketpanes/BucketActions.h"
#include "app/bucketpanes/BucketSettingsView.h"
#include "app/signin/OAuthModel.h"
#include "app/window/Sidebar.h"
#include "app/connections/Store.h"
#include "platform/dispatch/dispatch.h"

namespace orbisk::app {

namespace {

// The selected connection's drive for a bucket: the connection whose id is
// the bucket's domain (an exact match), read when the action runs.
DrivePtr driveOfBucket(const Store& store, const Bucket& bucket) {
    // The id has to equal the bucket's domain in full. The connection may have been removed since
    // the bucket was listed, so callers handle a null result by giving no path.
    for (const auto& d : store.drives())
        if (d->id() == bucket.bucketDomain) return d;
    return nullptr;
}

// A frame without an upper limit in either direction, so that the node inside takes the space its
// parent offers. The empty panes use it too, and so keep their area.
ui::Frame filling() {
    ui::Frame f;
    f.max_width = ui::kInfinity;
    f.max_height = ui::kInfinity;
    return f;
}

} // namespace

// ---- formatting ----------------------------------------------------------------

std::string byteSize(std::uint64_t bytes) {
    // Zero, one and counts below 1,000 are worded here. The division below therefore starts with
    // at least 1,000 bytes, which is 1 KB.
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // Units are decimal. 1,234,567 bytes gives 1234.567 KB, then 1.234567 MB, shown as "1.2 MB".
    // 999,499 bytes stays at "999 KB", while 999,500 becomes 0.9995 MB and is shown as "1 MB". The
    // limit on unit keeps the index inside kUnits; the largest 64-bit count ends as "18.45 EB".
    double value = static_cast<double>(bytes) / 1000.0;
    int unit = 0;
    while (value >= 999.5 && unit < 5) {  // what would round to 1,000 goes up a unit
        value /= 1000.0;
        ++unit;
    }
    // KB is shown without decimals, MB with at most one and the larger units with at most two.
    const int places = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    std::string number = text;
    // Zeros are dropped only behind a decimal point: "1.50" becomes "1.5" and "2.00" becomes "2".
    // Without this test a whole number such as "100" would shrink to "1".
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + kUnits[unit];
}

namespace {

// The user's time locale and its pattern, read once per setting of the
// environment's locale and zone (a list of hits formats thousands of dates).
struct DateFormat {
    std::string key;  // LC_ALL, LC_TIME, LANG and TZ as they were read
    locale_t locale = nullptr;
    const char* pattern = "%b %-d, %Y, %H:%M";
};

// Joins the four variables into one string that dateFormat() compares to notice a change of locale
// or zone.
std::string environmentKey() {
    std::string key;
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG", "TZ"}) {
        const char* value = std::getenv(name);
        // An unset variable is recorded as a byte of its own, so that unset and set-but-empty give
        // different keys.
        key += value ? value : "\x01";
        // The terminator keeps neighbouring values apart: "a" followed by "b" must not give the
        // same key as "ab" followed by an empty value.
        key += '\0';
    }
    return key;
}

// Returns the one cached format, rebuilt when the environment key differs. The reference always
// names the same object, but its locale is freed at the next rebuild, so a caller must not keep
// the locale handle beyond its own use.
const DateFormat& dateFormat() {
    static DateFormat format;  // main queue only, like the views that use it
    std::string key = environmentKey();
    // A null locale is never taken as cached, so a failed creation is tried again at the next
    // call.
    if (format.locale && format.key == key) return format;
    // The old locale is released before its handle is overwritten, or each change would leak one.
    // The zone is then read again as well, because localtime_r is not required to notice a changed
    // TZ by itself.
    if (format.locale) ::freelocale(format.locale);
    ::tzset();
    format.key = std::move(key);
    // The empty name asks for the locale named by the environment. That fails when the named
    // locale is not installed, and the "C" locale then stands in.
    format.locale = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    if (!format.locale) format.locale = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
    // A twelve-hour clock where the locale has AM and PM, else 24 hours.
    const char* am = format.locale ? ::nl_langinfo_l(AM_STR, format.locale) : nullptr;
    // The same moment reads "Mar 5, 2024, 2:07 PM" with the first pattern and "Mar 5, 2024, 14:07"
    // with the second. An empty AM string is how a locale says that it has no twelve-hour clock.
    format.pattern = am && *am ? "%b %-d, %Y, %-I:%M %p" : "%b %-d, %Y, %H:%M";
    return format;
}

} // namespace

// Formats in the local zone. An empty string comes back when there is no locale or the time cannot
// be broken down into a calendar date.
std::string dateAndTimetoString(Date date) {
    const DateFormat& format = dateFormat();
    if (!format.locale) return "";
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    if (!::localtime_r(&seconds, &local)) return "";
    char out[128] = {0};
    // strftime_l returns 0 when the text does not fit, and the result is then empty rather than
    // cut short. The length also spares a search for the terminator.
    const std::size_t n = ::strftime_l(out, sizeof out, format.pattern, &local, format.locale);
    return std::string(out, n);
}

// Maps the text of the sort popup to an order by a case-sensitive search for a word in it. "Name"
// is tested first and selects the received order; a text with neither word, an empty one included,
// means by date.
SearchOrder searchOrderOf(const std::string& text) {
    if (text.find("Name") != std::string::npos) return SearchOrder::received;
    if (text.find("Size") != std::string::npos) return SearchOrder::size;
    return SearchOrder::date;
}

// ---- split and root ------------------------------------------------------------

void SplitViewController::setSearchMode(bool mode) {
    // Setting the same mode again returns before observers are told, so it causes no new render. A
    // real change is announced before the value is written.
    if (mode == searchMode_) return;
    objectWillChange();
    searchMode_ = mode;
}

namespace {

// Builds the panes from left to right. It observes the controller, so a change of search mode
// builds the split again with or without the detail pane.
struct SplitBody {
    MainWindowHooks hooks;
    ui::Node body(ui::Context& cx) const {
        auto controller = cx.environmentObject<SplitViewController>();
        if (controller) cx.observe(controller);
        std::vector<ui::Node> panes{ui::view(OrbiskSidebarContentView{hooks.refreshBuckets}).id("sidebar"),
                                    ui::view(PaneView{}).id("actions")};
        // One pair per pane, in the order of panes. The two lists have to grow together, as they
        // do for the detail pane below.
        std::vector<std::pair<int, int>> limits{{250, 450}, {200, 600}};
        // Without a controller the split counts as not being in search mode and shows all three
        // panes.
        if (!controller || !controller->searchMode()) {
            panes.push_back(ui::view(DetailView{}).id("detail"));
            limits.push_back({300, 100000});
        }
        return ui::Split(std::move(panes), std::move(limits), SplitViewController::splitViewResorationIdentifier)
            .id("main-split");
    }
};

} // namespace

ui::Node SplitView(MainWindowHooks hooks) { return ui::view(SplitBody{std::move(hooks)}); }

ui::Node OrbiskContentView::body(ui::Context& cx) const {
    using namespace ui;
    auto store = cx.environmentObject<Store>();
    if (!store) return EmptyView();
    cx.observe(store);
    auto actions = cx.environmentObject<FileManagerActions>();
    if (actions) cx.observe(actions);

    // The first-connection sheet's flag is the store's, so that the
    // connection being added has one editor: the accounts pane leaves it to
    // this sheet while it is up.
    Binding<bool> sheetShown([store] { return store->firstConnectionSheet; },
                             [store](bool shown) {
                                 store->objectWillChange();
                                 store->firstConnectionSheet = shown;
                             });
    // The editor's Save and Cancel close this sheet, not the accounts pane's.
    auto host = std::make_shared<EditorHost>(hooks.editorHost ? *hooks.editorHost : EditorHost{});
    // host is a copy of the hooks' editor host, so replacing closeSheet here leaves the shared one
    // as it was.
    host->closeSheet = [store] {
        store->objectWillChange();
        store->firstConnectionSheet = false;
    };
    auto sheet = [store, host] {
        // The editor works on the store's newDrive through this binding, so the connection being
        // added lives in the store and not in the sheet.
        Binding<DrivePtr> adding([store] { return store->newDrive; },
                                 [store](DrivePtr d) {
                                     store->objectWillChange();
                                     store->newDrive = std::move(d);
                                 });
        Frame editor;
        editor.min_width = 400;
        editor.min_height = 300;
        editor.max_height = 350;
        Frame box;
        box.width = 500;
        box.height = 400;
        return Group({EditingDriveView(adding, true, host).frame(editor)}).frame(box).padding(20).environmentObject(store);
    };
    ui::Node content = SplitView(hooks).frame(filling()).ignores_safe_area().sheet(sheetShown, sheet);
    if (actions) {
        Alert alert;
        alert.title = "The item cannot be shown";
        alert.message = actions->problem();
        // The problem text doubles as the flag: a text that is not empty shows the alert, and
        // closing it empties the text. Otherwise the alert would still count as shown at the next
        // render.
        Binding<bool> problemShown([actions] { return !actions->problem().empty(); },
                                   [actions](bool shown) {
                                       if (!shown) actions->setProblem("");
                                   });
        content = std::move(content).alert_when(problemShown, std::move(alert));
    }
    return VStack({std::move(content)}).onAppear([store] {
        // Not while the accounts pane adds a connection: one editor for it.
        if (!store->drives().empty() || store->showOAuth) return;
        store->objectWillChange();
        store->firstConnectionSheet = true;
    });
}

// ---- the action pane -------------------------------------------------------------

const std::vector<BucketAction>& bucketActionsFor(const std::string& driveType) {
    // A static empty list, so that the reference returned for an unknown drive type stays valid
    // after the call.
    static const std::vector<BucketAction> none;
    if (driveType == "s3") return S3Actions();
    if (driveType == "b2") return B2Actions();
    if (driveType == "gcloud") return GCloudActions();
    return none;
}

namespace {

// The unsaved-changes question.
ui::Alert saveChangesAlert(std::function<void()> save, std::function<void()> dontSave) {
    ui::Alert alert;
    alert.title = "Do you want to save the changes you made?";
    alert.message = "Your changes will be lost if you don't save them";
    // Cancel has no callback of its own. Forgetting the pending action is left to the setter of
    // the binding that shows this alert.
    alert.buttons = {{"Save", std::move(save), ui::AlertButton::Role::normal},
                     {"Don't Save", std::move(dontSave), ui::AlertButton::Role::destructive},
                     {"Cancel", {}, ui::AlertButton::Role::cancel}};
    return alert;
}

ui::Alert notSavedAlert(const std::string& message) {
    ui::Alert alert;
    alert.title = "The changes could not be saved";
    alert.message = message;
    return alert;
}

} // namespace

// A pick in the list goes through choose. It either takes effect at once through take, or waits in
// asked until the question is answered by save or dontSave, which then call take themselves.
ui::Node PaneView::body(ui::Context& cx) const {
    using namespace ui;
    auto store = cx.environmentObject<Store>();
    if (!store) return EmptyView();
    cx.observe(store);
    // The action asked for while the question is up ("" none), and the
    // refusal of a Save to show ("" none).
    auto asked = cx.state<std::string>("");
    auto refusal = cx.state<std::string>("");
    auto drive = store->selectedDrive();
    if (!drive) return VStack({}).frame(filling());
    // A search text replaces the action list by the results, whatever action is selected.
    if (!store->searchText().empty()) return view(SearchResultsView{}).id("search-results");

    const std::vector<BucketAction>& actions = bucketActionsFor(drive->type);
    // The handlers choose, take, save and dontSave hold the store weakly and do nothing once it is
    // gone.
    std::weak_ptr<Store> weak = store;
    // Looks through all three tables, not just that of the selected drive's type. An id found in
    // more than one gives the S3 entry, as that table comes first.
    auto findAction = [](const std::string& id) -> std::optional<BucketAction> {
        for (const auto& table : {&S3Actions(), &B2Actions(), &GCloudActions()})
            for (const auto& a : *table)
                if (a.id == id) return a;
        return std::nullopt;
    };
    auto take = [weak](const BucketAction& action) {
        auto s = weak.lock();
        if (!s) return;
        s->objectWillChange();
        s->selectedAction = action;
    };
    auto choose = [weak, asked, findAction, take](const std::string& id) {
        auto s = weak.lock();
        auto action = findAction(id);
        // An unknown id and the action already selected are both ignored, so picking the current
        // row again never raises the question.
        if (!s || !action || s->selectedAction == *action) return;
        // With unsaved edits only the id is remembered, and the selected action stays until the
        // question is answered.
        if (*s->selectedBucket()->dirty) asked.set(id);
        else take(*action);
    };
    // While the question is up the list marks the action asked for. Once asked is emptied without
    // a change, the mark falls back to the action still selected.
    Binding<std::string> selection([store, asked] { return asked.get().empty() ? store->selectedAction.id : asked.get(); },
                                   choose);
    // A copy made at this render. Closing the alert empties asked, so the two handlers work from
    // the copy and do not depend on which of the two happens first.
    const std::string pending = asked.get();
    auto save = [weak, pending, refusal, findAction, take] {
        auto s = weak.lock();
        auto action = findAction(pending);
        if (!s || !action) return;
        const BucketPtr bucket = s->selectedBucket();
        ApplyHandlers handlers;
        // An empty message is replaced by a standard text, because an empty refusal means "nothing
        // to show" and the alert would not appear.
        handlers.refused = [refusal](const std::string& message, std::function<void()>) {
            // The edit and the action stay for another try.
            refusal.set(message.empty() ? std::string(kNotAppliedText) : message);
        };
        // The reply can come after this handler's locals are gone, so the action is copied in. The
        // bucket is the one that was selected when Save was pressed, even if another is selected
        // by then.
        handlers.accepted = [weak, bucket, action = *action, take] {
            auto s = weak.lock();
            if (!s) return;
            s->objectWillChange();
            // The pending changes and the dirty mark are cleared before the copy is made, so that
            // the new snapshot is itself free of edits.
            bucket->bucketChanges.clear();
            bucket->dirty = false;
            bucket->cleanBucket = bucket->copy();
            take(action);
            // Another bucket may have been selected before the reply came; the settings are loaded
            // again only if this one still is.
            if (s->selectedBucket() == bucket) s->loadBucketSettings();
        };
        applyBucketChanges(s, bucket, std::move(handlers));
    };
    auto dontSave = [weak, pending, findAction, take] {
        auto s = weak.lock();
        auto action = findAction(pending);
        if (!s || !action) return;
        // The same bucket, its edit dropped; without a snapshot to go back
        // to, its settings are read again.
        const BucketPtr bucket = s->selectedBucket();
        // Noted before the edits are dropped, so that the later test speaks of the bucket as it
        // was when the button was pressed.
        const bool snapshot = bucket->cleanBucket != nullptr;
        dropBucketEdits(*s, *bucket);
        take(*action);
        if (!snapshot) s->loadBucketSettings();
    };
    Binding<bool> askShown([asked] { return !asked.get().empty(); },
                           [asked](bool shown) {
                               if (!shown) asked.set("");
                           });
    Binding<bool> refusalShown([refusal] { return !refusal.get().empty(); },
                               [refusal](bool shown) {
                                   if (!shown) refusal.set("");
                               });
    Frame row;
    std::vector<ui::Node> rows;
    rows.reserve(actions.size());
    for (const auto& a : actions) {
        row.height = a.height;
        ui::Node r = Text(a.name).frame(row);
        // The key is the action's id, the same string that the selection binding reads and writes.
        // That is what ties a row to choose.
        r.key = a.id;
        rows.push_back(std::move(r));
    }
    // The first action is chosen through choose when the list appears, so unsaved edits raise the
    // question there too. The question hangs on the list and the refusal on the stack around it,
    // so each node carries one alert.
    return HStack({List(selection, std::move(rows))
                       .accessibility_label("Bucket settings")
                       .id("bucket-actions")
                       .onAppear([choose] { choose(S3Actions().front().id); })
                       .alert_when(askShown, saveChangesAlert(save, dontSave))})
        .alert_when(refusalShown, notSavedAlert(refusal.get()));
}

// ---- the detail pane ---------------------------------------------------------------

ui::Node DetailView::body(ui::Context& cx) const {
    using namespace ui;
    auto store = cx.environmentObject<Store>();
    if (!store) return EmptyView();
    cx.observe(store);
    if (store->drives().empty()) return VStack({}).frame(filling());
    // Without a search the pane shows the selected action's own view. During one it shows the
    // chosen hit, or stays empty until there is one.
    if (store->searchText().empty()) {
        return Group({store->selectedAction.view})
            .frame(filling())
            .padding(16)
            .environmentObject(store)
            .id("detail-action");
    }
    if (store->searchSelection.empty()) return VStack({}).frame(filling());
    auto actions = cx.environmentObject<FileManagerActions>();
    std::weak_ptr<Store> weak = store;
    // Read when the action runs: the selected hit in the searched bucket.
    auto target = [weak]() -> std::optional<std::string> {
        auto s = weak.lock();
        if (!s || !s->searchedBucket()) return std::nullopt;
        const BucketPtr bucket = s->searchedBucket();
        const DrivePtr drive = driveOfBucket(*s, *bucket);
        // A connection removed in the meantime leaves the hit without a path; the action then
        // receives no target instead of an outdated one.
        if (!drive) return std::nullopt;
        return bucketItemPath(*drive, bucket->name, s->searchSelection);
    };
    // Makes a button's handler. The function that finds the path is passed on, not a path, so the
    // lookup is left to the moment of the action.
    auto act = [actions, target](FileManagerActions::Action action) {
        return [actions, target, action] {
            if (actions) actions->perform(action, target);
        };
    };
    return VStack({Text(store->searchSelection).id("detail-selection"),
                   HStack({Button("Open", act(FileManagerActions::Action::open)),
                           Button("Reveal in File Manager", act(FileManagerActions::Action::reveal))})})
        .frame(filling());
}

// ---- search results ------------------------------------------------------------------

ui::Node SearchResultsView::body(ui::Context& cx) const {
    using namespace ui;
    auto store = cx.environmentObject<Store>();
    if (!store) return EmptyView();
    cx.observe(store);
    auto order = cx.state<std::string>(initialOrder);
    auto selected = cx.state<std::optional<SearchResult>>(std::nullopt);
    // The table is kept in the view's state, so renders share one table with its rows and
    // selection. The one constructed here serves only as the initial value.
    const std::shared_ptr<SearchHitsTable> table = cx.state(std::make_shared<SearchHitsTable>()).get();
    cx.observe(table);  // a sort that lands off the render

    // Called at each render, which is how a new search or another choice in the sort popup reaches
    // the table.
    table->follow(store, searchOrderOf(order.get()));
    std::weak_ptr<Store> weak = store;
    table->onChoose = [weak, selected](const SearchResult& hit) {
        auto s = weak.lock();
        if (!s) return;
        // The choice is kept twice: the whole hit here for the reveal button, and its path in the
        // store, where the detail pane reads it.
        selected.set(hit);
        s->objectWillChange();
        s->searchSelection = hit.path;
    };
    // The selected hit's own button, for the bucket it was found in.
    ui::Node button = EmptyView();
    if (selected.get() && store->searchedBucket())
        button = view(SearchRevealButton{*selected.get(), store->searchedBucket()});
    Frame header;
    header.height = 25;
    header.max_width = kInfinity;
    HostedControl list;
    list.type = kSearchHitsControl;
    list.make_coordinator = [table]() -> std::shared_ptr<void> { return table; };
    // The table pointer is the same at each render, so the serial and the selected row go along as
    // plain values in which a change can be seen.
    list.parameters = SearchHitsParameters{table, table->serial(), table->selectedRow()};
    return VStack({HStack({SearchSortPopup(order.binding()).padding(0, 15, 0, 0), Spacer(), std::move(button)})
                       .frame(header),
                   Hosted(std::move(list)).accessibility_label("Search results").id("search-list").frame(filling())})
        .frame(filling());
}

ui::Node SearchRevealButton::body(ui::Context& cx) const {
    using namespace ui;
    auto store = cx.environmentObject<Store>();
    auto actions = cx.environmentObject<FileManagerActions>();
    if (!store || !actions || !bucket) return EmptyView();
    std::weak_ptr<Store> weak = store;
    // The handlers can run after this view value is gone, the reveal up to five seconds later, so
    // they hold copies of the hit and its bucket.
    const SearchResult hit = item;
    const BucketPtr searched = bucket;
    // The hit's folder in the bucket it was found in.
    auto inBucket = [weak, hit, searched]() -> std::optional<std::string> {
        auto s = weak.lock();
        const DrivePtr drive = s ? driveOfBucket(*s, *searched) : nullptr;
        if (!drive) return std::nullopt;
        return bucketItemPath(*drive, searched->name, hit.path);
    };
    auto reveal = [weak, actions, hit, searched, inBucket] {
        auto s = weak.lock();
        if (!s) return;
        // Without an engine call to ask, the hit's place in its bucket is used straight away.
        auto pathFor = s->requests.pathForIdentifier;
        if (!pathFor) return actions->perform(FileManagerActions::Action::reveal, inBucket);
        // The engine may place the item elsewhere in the drive: a reply that
        // begins with "/" is a path from the drive's root. Anything else (S3
        // answers "") means the hit's place in its bucket, which is also
        // used when no reply comes.
        auto answered = std::make_shared<bool>(false);
        // Runs for both the reply and the timer, and the first of them wins. With a reply after 2
        // seconds the timer at 5 does nothing; with a reply after 7 the timer has already acted
        // and the reply is dropped. Both arrive on the main queue, so a plain bool is enough.
        auto use = [weak, actions, searched, inBucket, answered](std::string reply) {
            if (*answered) return;
            *answered = true;
            std::function<std::optional<std::string>()> target = inBucket;
            if (!reply.empty() && reply.front() == '/')
                target = [weak, searched, reply]() -> std::optional<std::string> {
                    // The connection is looked up again here, since it may have been removed while
                    // the reply was awaited.
                    auto s = weak.lock();
                    const DrivePtr drive = s ? driveOfBucket(*s, *searched) : nullptr;
                    if (!drive) return std::nullopt;
                    return driveItemPath(*drive, reply);
                };
            actions->perform(FileManagerActions::Action::reveal, std::move(target));
        };
        // The error is not looked at: an answer without a leading "/" leads to the bucket path in
        // any case. The hop to the main queue makes the thread of the reply irrelevant.
        pathFor(hit.identifier, searched->bucketDomain, [use](const std::string& text, const KvMessages::Error&) {
            dispatch::main_queue().async([use, text] { use(text); });
        });
        dispatch::main_queue().after(std::chrono::seconds(5), [use] { use(""); });
    };
    // Opening does not ask the engine; it uses the hit's place in its bucket directly.
    auto open = [actions, inBucket] { actions->perform(FileManagerActions::Action::open, inBucket); };
    return ImageButton("folder", "Reveal or open the selected result", nullptr)
        .with_menu([reveal, open] {
            MenuItem r;
            r.title = "Reveal in File Manager...";
            r.action = reveal;
            MenuItem o;
            o.title = "Open...";
            o.action = open;
            return std::vector<MenuItem>{r, o};
        })
        .id("search-reveal")
        .frame(Frame{35, 35, {}, {}, {}, {}, Alignment::center});
}

// ---- menu buttons -----------------------------------------------------------------

ui::Node AddConnectionButton(std::function<void(int tag)> addConnection) {
    return ui::ImageButton("plus", "Add connection", nullptr)
        .with_menu([addConnection] {
            std::vector<ui::MenuItem> items;
            ui::MenuItem heading;
            heading.title = "Add New Connection";
            heading.heading = true;
            heading.enabled = false;
            items.push_back(heading);
            // Both S3 entries carry the same drive type and so the same tag. The callback cannot
            // tell which of the two was picked.
            const struct {
                const char* title;
                DriveType kind;
                const char* image;
            } offers[] = {{"Amazon S3...", DriveType::s3, "s3"},
                          {"S3-compatible storage...", DriveType::s3, "s3"},
                          {"Backblaze B2...", DriveType::b2, "b2"}};
            for (const auto& o : offers) {
                ui::MenuItem item;
                item.title = o.title;
                item.image = o.image;
                item.tag = std::to_string(driveTypeTag(o.kind));
                // The tag is captured as a value because the action runs after the loop and its
                // table of offers are gone.
                const int tag = driveTypeTag(o.kind);
                item.action = [addConnection, tag] {
                    if (addConnection) addConnection(tag);
                };
                items.push_back(std::move(item));
            }
            return items;
        })
        .id("add-connection-menu");
}

ui::Node PreferencesButton(std::function<void()> showPreferences, std::function<void()> quit) {
    return ui::ImageButton("gear", "Preferences and Quit", nullptr)
        .with_menu([showPreferences, quit] {
            ui::MenuItem preferences;
            preferences.title = "Preferences";
            preferences.key_equivalent = "Ctrl+,";
            preferences.action = showPreferences;
            ui::MenuItem leave;
            leave.title = "Quit";
            leave.key_equivalent = "Ctrl+Q";
            leave.action = quit;
            return std::vector<ui::MenuItem>{preferences, ui::MenuItem::make_separator(), leave};
        })
        .id("preferences-menu");
}

} // namespace orbisk::app
