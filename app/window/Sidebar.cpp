// The bucket sidebar, its "Add Bucket" sheet, the sort pop-up and the date
// text (see Sidebar.h).
#include "app/window/Sidebar.h"

#include <ctime>

#include "app/bucketpanes/BucketActions.h"
#include "app/bucketpanes/BucketSettingsView.h"
#include "app/connections/Store.h"
#include "connections/s3_request.h"
#include "platform/dispatch/dispatch.h"

namespace orbisk::app {

namespace {

// The words of a createBucket answer that refuses, or none when it
// accepted ({"status":"success"}).
std::optional<std::string> createRefusal(const std::string& text, const KvMessages::Error& error) {
    // Tested before the text is parsed: with an error set, whatever text came along is ignored.
    if (error) return std::string("The drive's engine could not be reached.");
    auto answer = parseAnswer(text);
    if (answer && answer->is_object() && answer->value("status", std::string()) == "success") return std::nullopt;
    std::string message;
    if (answer && answer->is_object()) {
        message = answer->value("message", std::string());
        const std::string code = answer->value("code", std::string());
        // Message "Name taken" with code "Conflict" reads "Name taken (Conflict)"; a code without
        // a message stands alone. With neither, or with an answer that does not parse, the general
        // sentence below is used.
        if (!code.empty()) message += message.empty() ? code : " (" + code + ")";
    }
    return message.empty() ? std::string("The bucket was not created.") : "The bucket was not created: " + message;
}

// Passed and captured by value. The code relies on copies naming the same state: the answer's
// closure sets `creating` on its own copy, and the next render reads it from another.
struct AddBucketState {
    ui::State<bool> shown;
    ui::State<std::string> name, region, problem;
    ui::State<bool> creating;
};

ui::Node addBucketSheet(const std::shared_ptr<Store>& store, const DrivePtr& drive, AddBucketState st) {
    using namespace ui;
    Frame wide;
    wide.max_width = kInfinity;
    wide.alignment = Alignment::leading;
    std::vector<ui::Node> rows{Text("Add Bucket").font(Font::headline_font()).frame(wide),
                           TextField("Bucket Name", st.name.binding()).id("bucket-name"),
                           Text("Region").frame(wide)};
    // A drive with a region of its own fixes the choice: it is shown as plain text and sent whole.
    // The picker, and the cutting of its title in `create`, apply only when this is empty.
    const std::string custom = drive->region();
    if (!custom.empty()) {
        rows.push_back(Text(custom).id("bucket-region").frame(wide));
    } else {
        std::vector<PickerItem> regions;
        for (BucketRegion r : allCases<BucketRegion>()) regions.push_back({rawValue(r), rawValue(r), ""});
        rows.push_back(Picker("Region", st.region.binding(), std::move(regions), PickerStyle::popup)
                           .id("bucket-region")
                           .frame(wide));
    }
    if (!st.problem.get().empty()) rows.push_back(Text(st.problem.get()).id("bucket-problem").frame(wide));
    rows.push_back(Spacer());
    std::weak_ptr<Store> weak = store;
    const std::string driveId = drive->id();
    auto create = [weak, driveId, custom, st] {
        auto s = weak.lock();
        // One request at a time: `creating` stays true until the answer arrives, so a second press
        // that comes before the button is drawn disabled does nothing.
        if (!s || st.creating.get()) return;
        const std::string name = st.name.get();
        // The name goes into the request's address: refused here already
        // when the service would refuse it (the engine checks again).
        if (const std::string problem = s3::bucket_name_problem(name); !problem.empty()) {
            st.problem.set(problem);
            return;
        }
        std::string region = custom;
        if (region.empty()) {
            region = st.region.get();
            const auto dash = region.rfind(" - ");
            // The last " - " with its spaces is the separator, so hyphens inside the code do not
            // count: "A - us-east-1" gives "us-east-1". Text without it is sent as it is.
            if (dash != std::string::npos) region = region.substr(dash + 3);
        }
        // Checked before `creating` is set: with no request there would be no answer to clear it,
        // and the button would stay disabled.
        if (!s->requests.createBucket) return;
        st.problem.set("");
        st.creating.set(true);
        s->requests.createBucket(name, region, driveId, [weak, st](const std::string& text, const KvMessages::Error& error) {
            const auto refusal = createRefusal(text, error);
            // The states and the store are changed on the main queue, wherever the answer came in;
            // only the finished refusal text is carried over.
            dispatch::main_queue().async([weak, st, refusal] {
                auto s = weak.lock();
                if (!s) return;
                // Cleared for both outcomes, before they part, so a refused name can be corrected
                // and sent again.
                st.creating.set(false);
                if (refusal) {
                    st.problem.set(*refusal);  // the sheet stays, with what was typed
                    return;
                }
                st.shown.set(false);
                s->fetchBuckets([weak] {
                    if (auto s = weak.lock()) {
                        s->objectWillChange();
                        s->selectedAction = S3Actions().front();
                    }
                });
            });
        });
    };
    // Cancel only hides the sheet. A request already sent goes on, and its success still fetches
    // the buckets and sets the selected action.
    rows.push_back(HStack({Spacer(), Button("Cancel", [st] { st.shown.set(false); }),
                           Button(st.creating.get() ? "Creating..." : "Create", create)
                               .default_action()
                               .disable(st.creating.get())}));
    Frame size;
    size.width = 400;
    size.height = 200;
    return VStack(std::move(rows)).padding(20).frame(size);
}

} // namespace

// Makes the same cut as the sheet's `create`: the part after the last " - ", or the whole text
// when there is none.
std::string regionCode(BucketRegion region) {
    const std::string text = rawValue(region);
    const auto dash = text.rfind(" - ");
    return dash == std::string::npos ? text : text.substr(dash + 3);
}

ui::Node OrbiskSidebarContentView::body(ui::Context& cx) const {
    using namespace ui;
    auto store = cx.environmentObject<Store>();
    if (!store) return EmptyView();
    cx.observe(store);
    // The bucket asked for while the question is up ("" none), and the
    // refusal of a Save to show ("" none).
    auto asked = cx.state<std::string>("");
    auto refusal = cx.state<std::string>("");
    // The region starts as the full raw value, not the code, because the picker's items use that
    // text as their values. The states are taken before the check for a drive, so renders with and
    // without one ask for the same states in the same order.
    AddBucketState sheet{cx.state(false), cx.state<std::string>(""),
                         cx.state<std::string>(rawValue(BucketRegion::us_east_1)), cx.state<std::string>(""),
                         cx.state(false)};
    Frame side;
    side.min_width = 10;
    side.max_height = kInfinity;
    side.alignment = Alignment::leading;
    const DrivePtr drive = store->selectedDrive();
    if (!drive) return VStack({}).frame(side);

    std::weak_ptr<Store> weak = store;
    // Buckets are looked up by name in the drive selected at the time of the call, so a closure
    // from an earlier render does not act on a bucket that has left the list. The first match
    // wins; null means there is none.
    auto bucketNamed = [](const Store& s, const std::string& name) -> BucketPtr {
        const DrivePtr d = s.selectedDrive();
        if (!d) return nullptr;
        for (const auto& b : d->buckets)
            if (b->name == name) return b;
        return nullptr;
    };
    // Takes a bucket: a fresh snapshot, selected, its settings loaded.
    auto take = [weak](const BucketPtr& bucket) {
        auto s = weak.lock();
        if (!s) return;
        bucket->cleanBucket = bucket->copy();
        // Selected before the load, because loadBucketSettings() is not told which bucket to load.
        s->setSelectedBucket(bucket);
        s->loadBucketSettings();
    };
    auto choose = [weak, asked, bucketNamed, take](const std::string& name) {
        auto s = weak.lock();
        if (!s || name.empty()) return;
        const BucketPtr bucket = bucketNamed(*s, name);
        // Compares objects, not names: a new object under the selected bucket's name counts as
        // another bucket and is taken.
        if (!bucket || bucket == s->selectedBucket()) return;
        if (*s->selectedBucket()->dirty) asked.set(name);  // asked first; the store keeps its bucket
        else take(bucket);
    };
    // While the question is up the list highlights the bucket asked for, though the store still
    // has the edited one. Emptying `asked` on Cancel moves the highlight back without touching the
    // store.
    Binding<std::string> selection(
        [store, asked] { return asked.get().empty() ? store->selectedBucket()->name : asked.get(); }, choose);

    // Copied for the buttons' closures: closing the question empties `asked`, and the accepted
    // answer to a Save may come after that.
    const std::string pending = asked.get();
    auto save = [weak, pending, refusal, bucketNamed, take] {
        auto s = weak.lock();
        if (!s) return;
        // Held by the handlers, so the answer is applied to the bucket that was edited even if
        // another is selected by then.
        const BucketPtr previous = s->selectedBucket();
        ApplyHandlers handlers;
        // An empty message must be replaced, since refusalShown takes "" to mean that there is
        // nothing to show.
        handlers.refused = [refusal](const std::string& message, std::function<void()>) {
            // The edit and the bucket stay for another try.
            refusal.set(message.empty() ? std::string(kNotAppliedText) : message);
        };
        handlers.accepted = [weak, previous, pending, bucketNamed, take] {
            auto s = weak.lock();
            if (!s) return;
            s->objectWillChange();
            // The edits are cleared before the check below, because they were saved whichever
            // bucket is selected now.
            previous->bucketChanges.clear();
            previous->dirty = false;
            // Only while the edited bucket is still the selected one: a
            // bucket chosen meanwhile stays.
            if (s->selectedBucket() != previous) return;
            // Looked up again at this point: if the bucket asked for is gone from the list, the
            // saved one stays selected.
            if (const BucketPtr next = bucketNamed(*s, pending)) take(next);
        };
        applyBucketChanges(s, previous, std::move(handlers));
    };
    auto dontSave = [weak, pending, bucketNamed, take] {
        auto s = weak.lock();
        if (!s) return;
        // Must come before take(), which changes what selectedBucket() returns; afterwards this
        // would drop the edits of the wrong bucket.
        dropBucketEdits(*s, *s->selectedBucket());
        if (const BucketPtr next = bucketNamed(*s, pending)) take(next);
    };
    // Whether the question shows follows from `asked` alone, with no second flag to keep in step.
    // Setting true is ignored, as it brings no bucket name.
    Binding<bool> askShown([asked] { return !asked.get().empty(); },
                           [asked](bool shown) {
                               if (!shown) asked.set("");
                           });
    Binding<bool> refusalShown([refusal] { return !refusal.get().empty(); },
                               [refusal](bool shown) {
                                   if (!shown) refusal.set("");
                               });
    // The names are what onChange compares: a refresh that brings the same names in the same order
    // selects nothing anew, while a bucket added, removed or moved does set it off.
    std::vector<std::string> names;
    names.reserve(drive->buckets.size());
    for (const auto& b : drive->buckets) names.push_back(b->name);
    auto trace = store->trace;
    // Copied, like `trace`, so that the closures below hold the function itself and not a pointer
    // to this view.
    auto refresh = refreshBuckets;

    std::vector<ui::Node> column;
    column.push_back(
        List(selection, {Section("Buckets", {ForEach(drive->buckets, [](const BucketPtr& b) { return b->name; },
                                                     [](const BucketPtr& b) {
                                                         return HStack({Image("bucketoutline"), Text(b->name)});
                                                     })})})
            .accessibility_label("Buckets")
            .id("buckets")
            // Another list (a refresh, another connection): its first bucket.
            .onChange<std::vector<std::string>>(names,
                                                [choose, trace](const std::vector<std::string>&,
                                                                const std::vector<std::string>& now) {
                                                    if (trace) trace("Buckets changed");
                                                    // Goes through choose(), so unsaved edits bring up
                                                    // the question first, and a first bucket that is
                                                    // already selected is left alone.
                                                    if (!now.empty()) choose(now.front());
                                                })
            .onAppear([refresh] {
                if (refresh) refresh();
            })
            .alert_when(askShown,
                        Alert{"Do you want to save the changes you made?",
                              "Your changes will be lost if you don't save them",
                              {{"Save", save, AlertButton::Role::normal},
                               {"Don't Save", dontSave, AlertButton::Role::destructive},
                               {"Cancel", {}, AlertButton::Role::cancel}}}));
    if (drive->remotePath().empty()) {
        Frame wide;
        wide.max_width = kInfinity;
        wide.alignment = Alignment::leading;
        column.push_back(Spacer());
        column.push_back(Divider());
        column.push_back(Button("Add Bucket",
                                [sheet, trace] {
                                    if (trace) trace("add");
                                    // Only the old problem is cleared: the name and the region
                                    // keep what they last held, and a request still running keeps
                                    // the button at "Creating...".
                                    sheet.problem.set("");
                                    sheet.shown.set(true);
                                })
                             .style_as(ButtonStyle::borderless)
                             .frame(wide)
                             .padding(0, 10, 10, 0)
                             .id("add-bucket"));
    }
    // The connection's state ("Connecting...", "Connected", the engine's
    // failure), so a drive that does not connect says why.
    if (!drive->statusMessage.empty()) {
        Frame wide;
        wide.max_width = kInfinity;
        wide.alignment = Alignment::leading;
        column.push_back(Text(drive->statusMessage).font(Font::system(11)).opacity(0.7).frame(wide).padding(0, 10, 8, 0).id("drive-status"));
    }
    auto makeSheet = [store, drive, sheet] { return addBucketSheet(store, drive, sheet); };
    Alert refused{"The changes could not be saved", refusal.get(), {}};
    return VStack(std::move(column))
        .frame(side)
        .sheet(sheet.shown.binding(), makeSheet)
        .alert_when(refusalShown, std::move(refused));
}

// ---- sort pop-up and dates -----------------------------------------------------------

ui::Node SearchSortPopup(ui::Binding<std::string> searchOrder) {
    std::vector<ui::PickerItem> items;
    // Each title is also the value stored in `searchOrder`, so code that reads the order has to
    // match these exact words.
    for (const char* title : {"Sort by Name", "Sort by Date", "Sort by Size"}) items.push_back({title, title, ""});
    // The label shows the order chosen, "Sort by Name" until one is.
    ui::Binding<std::string> chosen(
        [searchOrder] {
            const std::string now = searchOrder.get();
            // Searching backwards from position 0 tests the prefix only: "" gives "Sort by Name",
            // and "Sort by Size" passes through unchanged.
            return now.rfind("Sort by ", 0) == 0 ? now : std::string("Sort by Name");
        },
        [searchOrder](std::string title) { searchOrder.set(std::move(title)); });
    // A pull-down shows its label: the order chosen.
    return ui::Picker(chosen.get(), chosen, std::move(items), ui::PickerStyle::pulldown)
        .font(ui::Font::system(12, ui::FontWeight::medium))
        .accessibility_label("Sort results")
        .id("search-sort");
}

std::string dateToString(Date date, const std::string& format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm t{};
    ::tzset();
    // localtime_r need not read the time zone setting itself, hence the tzset() before it. It
    // returns null for a year that does not fit, and the text is then empty.
    if (!::localtime_r(&seconds, &t)) return "";
    // Widens with zeros but never cuts: 7 at width 2 is "07", and 2024 at width 1 is still "2024".
    auto padded = [](int value, std::size_t width) {
        std::string s = std::to_string(value);
        return s.size() < width ? std::string(width - s.size(), '0') + s : s;
    };
    // Each pass takes one quoted piece or one run of equal characters. For 5 March 2024, "d.M.yy"
    // gives "5.3.24" and "yyyy-MM-dd" gives "2024-03-05".
    std::string out;
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c == '\'') {  // quoted text, '' for a quote
            const auto end = format.find('\'', i + 1);
            if (end == i + 1) out += '\'';
            else out += format.substr(i + 1, (end == std::string::npos ? format.size() : end) - i - 1);
            // In "d 'of' M" the quotes are at 2 and 5, so two characters from 3 are copied and
            // reading goes on at 6. Without a closing quote the rest of the format is copied as
            // text and the loop ends.
            i = end == std::string::npos ? format.size() : end + 1;
            continue;
        }
        std::size_t run = 1;
        while (i + run < format.size() && format[i + run] == c) ++run;
        switch (c) {
        // tm_year counts from 1900, so 2024 is held as 124. Only a run of exactly two shortens the
        // year; "y" and "yyyy" both give "2024".
        case 'y': out += run == 2 ? padded((t.tm_year + 1900) % 100, 2) : padded(t.tm_year + 1900, run); break;
        case 'M': out += padded(t.tm_mon + 1, run); break;
        case 'd': out += padded(t.tm_mday, run); break;
        case 'H': out += padded(t.tm_hour, run); break;
        case 'm': out += padded(t.tm_min, run); break;
        case 's': out += padded(t.tm_sec, run); break;
        // Separators and letters with no case here are copied as often as they occur.
        default: out.append(run, c); break;
        }
        i += run;
    }
    return out;
}

} // namespace orbisk::app
