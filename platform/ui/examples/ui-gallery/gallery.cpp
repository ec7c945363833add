// The gallery's view tree (see gallery.h).
#include "gallery.h"

#include <vector>

namespace orbisk::ui::gallery {

namespace {

// Builds the gallery window's view tree, the popover's content and the window description around
// them, all from one shared Model. The views fetch that model from the environment that root and
// popover_root fill, read it while their bodies run, and change it through bindings and callbacks.
// The toolbar closures hold the same pointer, so a change made there and one made in a view meet
// in the same fields. Without a model in the environment both views give an EmptyView.
struct Drive {
    std::string id, name;
};

struct GalleryView {
    // The callbacks capture the pointer m rather than the reference model, so they hold the model
    // themselves and can run long after body has returned.
    Node body(Context& cx) const {
        auto m = cx.environmentObject<Model>();
        if (!m) return EmptyView();
        Model& model = *m;
        const std::vector<Drive> all{{"d1", "Photos"}, {"d2", "Backups <b>old</b>"}, {"d3", "Shared"}};
        std::vector<Drive> drives;
        // The outer loop runs over the saved order, so the rows follow drive_order and not the
        // order of the table above. An id with no entry in the table gives no row.
        for (const auto& id : model.drive_order.get()) {
            for (const auto& d : all) {
                if (d.id == id) drives.push_back(d);
            }
        }
        return VStack({
            Text("Gallery").font(Font::headline_font()),
            HStack({Image("IconTemplate", "Application icon"), FileIcon("report.pdf", "PDF document").resizable(32).rotated(90),
                    Text("Plain <i>text</i>, never markup").line_limit(1), Spacer()}),
            Divider(),
            GroupBox("Controls", {
                HStack({Button("Press", [m] { m->presses = m->presses.get() + 1; }),
                        Text("Pressed " + std::to_string(model.presses.get())), ProgressView(0.25).id("progress"),
                        ProgressView().id("spinner")}),
                TextField("Name", model.name.binding()),
                SecureField("Password", model.secret.binding()),
                Toggle("Show hidden files", model.hidden_files.binding()),
                Picker("Storage class", model.storage_class.binding(),
                       {{"Standard", "standard", ""}, {"Infrequent access", "ia", ""}, {"Archive (not offered)", std::nullopt, ""}},
                       PickerStyle::radio),
                Picker("Region", model.region.binding(), {{"Ireland", "eu-west-1", ""}, {"Virginia", "us-east-1", ""}}, PickerStyle::popup),
                ComboBox("Key", model.region.binding(), {"eu-west-1", "us-east-1", "us-west-2"}),
                MenuButton("Actions", [m] {
                    // The entries are built inside the callback, so they come into being when the
                    // menu is asked for and not when body runs.
                    return std::vector<MenuItem>{{"Share", {}, "", "", "", false, true, false},
                                                 {"Copy link", [] {}, "copy", "", "Ctrl+C", true, false, false},
                                                 MenuItem::make_separator(),
                                                 {"Show alert", [m] { m->alert = true; }, "alert", "", "", true, false, false}};
                }),
                Button("Open sheet", [m] { m->sheet = true; }),
                Picker("New", model.new_item.binding(), {{"Folder", "folder", ""}, {"Bucket", "bucket", ""}}, PickerStyle::pulldown),
            }),
            TextEditor(model.notes.binding()).id("notes").frame(Frame{std::nullopt, 60.0, {}, {}, {}, {}, Alignment::center}),
            // A split view: the list beside the chosen row's detail (widths
            // kept within their limits; not saved).
            Split({List(model.drive.binding(), {ForEach(drives, [](const Drive& d) { return d.id; }, [](const Drive& d) { return Text(d.name); })})
                .onMove([m](int from, int to) {
                    // Works on a copy and assigns it back once at the end, so the model goes from
                    // the old order to the new one with no half-moved state between.
                    auto order = m->drive_order.get();
                    // The value of from names an existing row, while to names a gap between rows
                    // counted before the move, so to may equal the size (the end) but from may
                    // not.
                    if (from < 0 || from >= static_cast<int>(order.size()) || to < 0 || to > static_cast<int>(order.size())) return;
                    std::string moved = order[static_cast<std::size_t>(from)];
                    order.erase(order.begin() + from);
                    // Taking the row out shifts later gaps down by one. With d1, d2, d3, from 0
                    // and to 2, the erase leaves d2, d3 and the insert at 1 gives d2, d1, d3.
                    // Moving up, from 2 to 0, needs no shift and gives d3, d1, d2.
                    order.insert(order.begin() + (to > from ? to - 1 : to), moved);
                    m->drive_order = order;
                })
                .id("drives")
                .frame(Frame{std::nullopt, 120.0, {}, {}, {}, {}, Alignment::center}),
                   VStack({Text("Detail").font(Font::headline_font()), Text("Chosen: " + model.drive.get()).id("chosen"), Spacer()})
                       .padding(8)},
                  {{140, 400}, {160, 10000}}),
        })
            .padding(12)
            .sheet(model.sheet.binding(),
                   [m] {
                       // Both buttons close the sheet by setting the same flag that its binding
                       // reads. The field is bound to the same name as the Name field in the main
                       // window.
                       return VStack({Text("Rename drive"), TextField("New name", m->name.binding()).focus_after(200),
                                      HStack({Button("Cancel", [m] { m->sheet = false; }),
                                              Button("Rename", [m] { m->sheet = false; }).default_action()})})
                           .padding(12);
                   })
            .alert_when(model.alert.binding(),
                        Alert{"Could not delete", "The server said: <b>AccessDenied</b>", {{"OK", {}, AlertButton::Role::cancel}}});
    }
};

// The three rows are fixed, and the choice among them goes to recent. The account line reads the
// value that the toolbar's account menu sets.
struct PopoverView {
    Node body(Context& cx) const {
        auto m = cx.environmentObject<Model>();
        if (!m) return EmptyView();
        return VStack({HStack({Image("icloud", "Storage"), Text("Recent").font(Font::headline_font()), Spacer()}),
                        List(m->recent.binding(), {Text("report.pdf"), Text("photo.jpg"), Text("notes.txt")}).id("recent"),
                        HStack({Text("Account: " + m->account.get()), Spacer()})})
            .padding(8);
    }
};

} // namespace

// Puts the caller's model in the environment, where GalleryView looks it up. Giving popover_root
// the same pointer makes both trees share one state.
Node root(const std::shared_ptr<Model>& model) { return view(GalleryView{}).environmentObject(model); }

Node popover_root(const std::shared_ptr<Model>& model) { return view(PopoverView{}).environmentObject(model); }

// The closures stored in the result keep the model alive through their own shared pointers.
// Whatever the popover and quit callbacks refer to must last as long as the returned spec is in
// use.
WindowSpec window_spec(const std::shared_ptr<Model>& model, std::function<void()> popover, std::function<void()> quit) {
    WindowSpec spec;
    spec.title = "UI Gallery";
    spec.subtitle = "every construct";
    spec.frame = {0, 0, 640, 700};
    Toolbar toolbar;
    toolbar.default_items = {"add", "split", "search", "account", "flexible", "popover"};
    toolbar.allowed_items = toolbar.default_items;
    // Turns an id from default_items into an item; an id it does not know gives nullopt, so a new
    // toolbar entry needs both an id in that list and a branch here.
    toolbar.make_item = [model, popover](const std::string& id) -> std::optional<ToolbarItem> {
        ToolbarItem item;
        item.id = id;
        if (id == "add") {
            item.label = "Add";
            item.image = "plus";
            // Raises the same counter as the Press button in the view tree, so the "Pressed" text
            // counts both.
            item.action = [model] { model->presses = model->presses.get() + 1; };
        } else if (id == "split") {
            item.kind = ToolbarItem::Kind::separator;
        } else if (id == "search") {
            item.kind = ToolbarItem::Kind::search;
            item.label = "Search";
            item.text = model->search.binding();
        } else if (id == "account") {
            // The label is read when the item is made, whereas the menu below reads the account
            // anew when it is opened.
            item.label = model->account.get();
            item.image = "person.crop.circle";
            item.menu = [model] {
                std::vector<MenuItem> items;
                for (const char* name : {"Work", "Home"}) {
                    MenuItem choice;
                    choice.title = name;
                    // The left side is a std::string, so this compares the characters and not the
                    // pointers.
                    choice.image = model->account.get() == name ? "checkmark" : "";
                    // Capturing name by value copies only a pointer, which stays valid after the
                    // loop because it points to a string literal.
                    choice.action = [model, name] { model->account = name; };
                    items.push_back(std::move(choice));
                }
                return items;
            };
        } else if (id == "flexible") {
            item.kind = ToolbarItem::Kind::flexible_space;
        } else if (id == "popover") {
            item.label = "Recent";
            item.image = "arrow.down.circle";
            item.action = popover;
        } else {
            return std::nullopt;
        }
        return item;
    };
    spec.toolbar = std::move(toolbar);
    spec.menus.push_back(application_menu("UI Gallery", [] {}, std::move(quit)));
    return spec;
}

} // namespace orbisk::ui::gallery
