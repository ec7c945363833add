// The gallery's view tree (see gallery.h).
#include "gallery.h"

#include <vector>

namespace orbisk::ui::gallery {

namespace {

struct Drive {
    std::string id, name;
};

struct GalleryView {
    Node body(Context& cx) const {
        auto m = cx.environmentObject<Model>();
        if (!m) return EmptyView();
        Model& model = *m;
        const std::vector<Drive> all{{"d1", "Photos"}, {"d2", "Backups <b>old</b>"}, {"d3", "Shared"}};
        std::vector<Drive> drives;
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
                    return std::vector<MenuItem>{{"Share", {}, "", "", "", false, true, false},
                                                 {"Copy link", [] {}, "copy", "", "Ctrl+C", true, false, false},
                                                 MenuItem::make_separator(),
                                                 {"Show alert", [m] { m->alert = true; }, "alert", "", "", true, false, false}};
                }),
                Button("Open sheet", [m] { m->sheet = true; }),
                Picker("New", model.new_item.binding(), {{"Folder", "folder", ""}, {"Bucket", "bucket", ""}}, PickerStyle::pulldown),
            }),
            TextEditor(model.notes.binding()).id("notes").frame(Frame{std::nullopt, 60.0, {}, {}, {}, {}, Alignment::center}),
            List(model.drive.binding(), {ForEach(drives, [](const Drive& d) { return d.id; }, [](const Drive& d) { return Text(d.name); })})
                .onMove([m](int from, int to) {
                    auto order = m->drive_order.get();
                    if (from < 0 || from >= static_cast<int>(order.size()) || to < 0 || to > static_cast<int>(order.size())) return;
                    std::string moved = order[static_cast<std::size_t>(from)];
                    order.erase(order.begin() + from);
                    order.insert(order.begin() + (to > from ? to - 1 : to), moved);
                    m->drive_order = order;
                })
                .id("drives")
                .frame(Frame{std::nullopt, 120.0, {}, {}, {}, {}, Alignment::center}),
        })
            .padding(12)
            .sheet(model.sheet.binding(),
                   [m] {
                       return VStack({Text("Rename drive"), TextField("New name", m->name.binding()).focus_after(200),
                                      HStack({Button("Cancel", [m] { m->sheet = false; }),
                                              Button("Rename", [m] { m->sheet = false; }).default_action()})})
                           .padding(12);
                   })
            .alert_when(model.alert.binding(),
                        Alert{"Could not delete", "The server said: <b>AccessDenied</b>", {{"OK", {}, AlertButton::Role::cancel}}});
    }
};

} // namespace

Node root(const std::shared_ptr<Model>& model) { return view(GalleryView{}).environmentObject(model); }

} // namespace orbisk::ui::gallery
