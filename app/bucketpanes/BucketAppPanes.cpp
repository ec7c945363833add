// The application's own bucket settings panes: acceleration, encryption,
// logging and the default storage class. Main queue only.
#include "app/bucketpanes/BucketAppPanes.h"

#include <cstdint>

#include "platform/oslog/oslog.h"
#include "platform/ui/app.h"

namespace orbisk::app {

namespace {

// Builds four settings panes from the Store found in the view context. Acceleration and encryption
// hand a small choice view to BucketSettingsView, while logging only displays what the bucket
// holds. The storage class pane keeps its own view state: it loads the class from the selected
// drive, lets the user pick another, and on Apply writes it into the drive's record and saves the
// connections file. Closures that outlive a body call hold the Store weakly and do nothing once it
// is gone.
const oslog::Logger& paneLog() {
    static const oslog::Logger log("orbisk", "bucket");
    return log;
}

const ui::Font kHeadlineRegular{0, ui::FontWeight::regular, true};

// The on/off choice, followed by a row with the endpoint and a copy button when the bucket's state
// is enabled. Without a Store only the choice is returned.
struct AccelerationChoice {
    ui::Node body(ui::Context& cx) const {
        std::vector<ui::Node> parts;
        parts.push_back(settingChoice(cx, "Acceleration", &Bucket::accelerationEnabled,
                                      {{"Disabled", rawValue(AccelerationType::disabled), ""},
                                       {"Enable Transfer Acceleration ", rawValue(AccelerationType::enabled), ""}},
                                      BucketChanges::acceleration));
        auto store = cx.environmentObject<Store>();
        if (store && *store->selectedBucket()->accelerationEnabled == AccelerationType::enabled) {
            const std::string endpoint = accelerationEndpoint(store->selectedBucket()->name);
            // A weak pointer keeps the button's closure from holding the Store alive.
            std::weak_ptr<Store> weak = store;
            parts.push_back(ui::HStack({
                ui::Text(endpoint).id("acceleration:endpoint"),
                // Only the endpoint, only on a press.
                ui::ImageButton("edit-copy", "Copy Endpoint",
                                [weak] {
                                    // The bucket is looked up again at the press, so the copied
                                    // endpoint belongs to the bucket selected then, not to the one
                                    // captured when the row was drawn.
                                    if (auto s = weak.lock())
                                        ui::pasteboard().set_string(accelerationEndpoint(s->selectedBucket()->name));
                                })
                    .style_as(ui::ButtonStyle::borderless),
            }));
        }
        return ui::VStack(std::move(parts));
    }
};

// The encryption choice, followed by the key's ID and the key combo box when the bucket's state is
// kms. The last two choice rows carry std::nullopt instead of a raw value, so neither supplies the
// kms value tested below.
struct EncryptionChoice {
    ui::Node body(ui::Context& cx) const {
        std::vector<ui::Node> parts;
        parts.push_back(settingChoice(cx, "Encryption", &Bucket::encryptionEnabled,
                                      {{"None", rawValue(EncryptionType::none), ""},
                                       {"Amazon S3 Key (SSE-S3)", rawValue(EncryptionType::s3), ""},
                                       {"Amazon Key Management Service Key (SSE-KMS)", std::nullopt, ""},
                                       {"Customer Keys (SSE-C)", std::nullopt, ""}},
                                      BucketChanges::encryption));
        auto store = cx.environmentObject<Store>();
        if (store && *store->selectedBucket()->encryptionEnabled == EncryptionType::kms) {
            parts.push_back(ui::Text("Key"));
            parts.push_back(ui::Text(store->selectedBucket()->encryptionKeyID).id("encryption:key"));
            parts.push_back(ui::view(ComboBox{}));
        }
        return ui::VStack(std::move(parts));
    }
};

// Which bucket object of which connection the pane shows: another object,
// also one with the same name, is another bucket.
std::string shownBucketKey(const Store& store) {
    // The address stands for the object's identity, written in decimal: drive "a" with its bucket
    // at address 4096 gives "a", a newline and "4096". Without a drive the part before the newline
    // is empty. The result is only meant to be compared with an earlier key from the same run.
    const DrivePtr drive = store.selectedDrive();
    return (drive ? drive->stableId() : std::string()) + "\n" +
           std::to_string(reinterpret_cast<std::uintptr_t>(store.selectedBucket().get()));
}

} // namespace

// The name is inserted as it stands, without escaping, as the first label of the host. The visible
// row and the copy button both call this, so their text has the same form.
std::string accelerationEndpoint(const std::string& bucketName) {
    return "https://" + bucketName + ".s3-accelerate.amazonaws.com";
}

ui::Node AccelerationContentView::body(ui::Context&) const {
    // BucketSettingsView receives a function that makes the choice view, not a finished view.
    return ui::view(BucketSettingsView{"Transfer Acceleration", [] { return ui::view(AccelerationChoice{}); }})
        .frame(fillWidth());
}

ui::Node EncryptionContentView::body(ui::Context&) const {
    return ui::view(BucketSettingsView{"Server Side Encryption", [] { return ui::view(EncryptionChoice{}); }})
        .frame(fillWidth());
}

ui::Node LoggingContentView::body(ui::Context& cx) const {
    auto store = cx.environmentObject<Store>();
    if (!store) return ui::Text("No application state");
    // Both are observed: the Store for a change of selection, the bucket for changes to its own
    // values such as the logging state.
    cx.observe(store);
    const BucketPtr bucket = store->selectedBucket();
    cx.observe(bucket);
    // Copied out so that the picker's binding returns this value without reaching back to the
    // bucket; a new body call picks up a later state.
    const LoggingType state = *bucket->loggingEnabled;
    // Read only: shown as loaded, taking no choice and no text.
    std::vector<ui::Node> box = {
        ActionHeadline("Bucket Logging"),
        ui::Picker("", ui::Binding<std::string>([state] { return rawValue(state); }, [](std::string) {}),
                   {{"Disabled", rawValue(LoggingType::disabled), ""}, {"Enable Logging ", rawValue(LoggingType::enabled), ""}},
                   ui::PickerStyle::radio)
            .accessibility_label("Logging")
            .disable(true)
            .padding(5, 0, 5, 0)
            .frame(fillWidth()),
    };
    // The failure row is optional and is added only when loadFailureRow() returns one for the
    // logging load.
    if (auto failure = loadFailureRow(store, *bucket, BucketLoad::logging)) box.push_back(std::move(*failure));
    // The target is read and shown only for enabled logging, and its binding discards writes just
    // as the picker's does.
    if (state == LoggingType::enabled) {
        const std::string target = *bucket->loggingTargetBucket;
        box.push_back(ui::VStack({
            ui::Text("Target Bucket").font(ui::Font::headline_font()).padding(8, 0, 0, 0),
            ui::TextField("s3://bucket/prefix", ui::Binding<std::string>([target] { return target; }, [](std::string) {}))
                .accessibility_label("Target Bucket")
                .disable(true)
                .padding(8, 0, 8, 0),
        }));
    }
    return ui::VStack({ui::GroupBox("", std::move(box)).accessibility_label("Bucket Logging"), ui::Spacer()})
        .frame(ui::Frame{{}, {}, {}, ui::kInfinity, {}, ui::kInfinity, ui::Alignment::top});
}

ui::Node BucketStorageClassContentView::body(ui::Context& cx) const {
    auto store = cx.environmentObject<Store>();
    if (!store) return ui::Text("No application state");
    cx.observe(store);
    // Apply starts disabled, and muteDisable starts false, so a change of selection before the
    // first load() does not enable the button.
    auto applyDisabled = cx.state(true);
    auto muteDisable = cx.state(false);
    auto selection = cx.state(StorageClassType::standard);
    auto saveError = cx.state<std::string>("");
    std::weak_ptr<Store> weak = store;

    // The stored class of the bucket shown: a text that names no class is Standard.
    auto load = [weak, selection, muteDisable, applyDisabled] {
        auto s = weak.lock();
        if (!s) return;
        std::string stored = rawValue(StorageClassType::standard);
        if (const DrivePtr drive = s->selectedDrive()) {
            // find() is used because operator[] would add an empty entry for a bucket that has no
            // stored class, and apply would later write that entry to the file.
            auto it = drive->bucketStorageClasses.find(s->selectedBucket()->name);
            if (it != drive->bucketStorageClasses.end()) stored = it->second;
        }
        selection.set(fromRawValue<StorageClassType>(stored).value_or(StorageClassType::standard));
        // From here on a change of selection enables Apply, through the onChange handler at the
        // end of the pane.
        muteDisable.set(true);
        applyDisabled.set(true);
    };
    auto apply = [weak, selection, saveError] {
        paneLog().log(oslog::Level::debug, "bu2tton");
        auto s = weak.lock();
        // Covers both a Store that is gone and a selection outside the list, before anything is
        // changed.
        const DrivePtr drive = s ? s->selectedDrive() : nullptr;
        if (!drive) return;
        // The map and then driveJSON must be updated before the save, because saveFavorites()
        // writes driveJSON and knows nothing of the map.
        drive->bucketStorageClasses[s->selectedBucket()->name] = rawValue(selection.get());
        // An object built member by member: bucket names are the writer's to escape.
        nlohmann::json classes = nlohmann::json::object();
        // The whole map is written out, so the classes of the drive's other buckets stay in the
        // record that replaces the old one.
        for (const auto& [bucket, storageClass] : drive->bucketStorageClasses) classes[bucket] = storageClass;
        drive->driveJSON["bucketStorageClasses"] = std::move(classes);
        std::string why;
        // The alert shows only while saveError holds text, so a failure without a reason needs
        // this fallback sentence to be seen at all.
        if (!s->saveFavorites(&why)) saveError.set(why.empty() ? std::string("The connections file could not be written.") : why);
    };

    std::vector<ui::PickerItem> rows;
    for (const auto& [title, type] : kStorageClassRows) rows.push_back({title, rawValue(type), ""});
    // The picker works with raw strings and the state with the enum, so this binding translates
    // both ways. A string that names no class leaves the selection as it was.
    ui::Binding<std::string> chosen([selection] { return rawValue(selection.get()); },
                                    [selection](std::string raw) {
                                        if (auto v = fromRawValue<StorageClassType>(raw)) selection.set(*v);
                                    });
    ui::Alert alert;
    alert.title = "The storage class could not be saved";
    alert.message = saveError.get();
    alert.buttons = {ui::AlertButton{"OK", {}, ui::AlertButton::Role::normal}};
    // The alert has no flag of its own: text in saveError shows it, and closing it clears the
    // text, so the next failure can show it again.
    ui::Binding<bool> alertShown([saveError] { return !saveError.get().empty(); },
                                 [saveError](bool shown) {
                                     if (!shown) saveError.set("");
                                 });

    // load runs when the pane appears and again when shownBucketKey() changes, since the pane can
    // stay on screen while another connection or bucket is selected. Without the second call it
    // would go on showing the former bucket's class, and Apply would store that under the new
    // bucket's name.
    return ui::VStack({
               ui::GroupBox("", {ActionHeadline("Storage Class"),
                                 ui::Text("Amazon S3 offers a range of storage classes for the objects that you store. "
                                          "You choose a class depending on your use case scenario and performance "
                                          "access requirements. All of these storage classes offer high durability.")
                                     .font(kHeadlineRegular)
                                     .padding(8),
                                 ui::Picker("", chosen, std::move(rows), ui::PickerStyle::radio)
                                     .accessibility_label("Default storage class")
                                     .padding(5, 0, 5, 0)
                                     .frame(fillWidth())})
                   .accessibility_label("Storage Class"),
               ui::Button("Apply Changes", apply)
                   .default_action()
                   .disable(applyDisabled.get())
                   .padding(8, 0, 0, 0)
                   .frame(ui::Frame{{}, {}, {}, {}, {}, {}, ui::Alignment::trailing})
                   .alert_when(alertShown, std::move(alert)),
               ui::Spacer(),
           })
        .frame(ui::Frame{{}, {}, {}, ui::kInfinity, {}, ui::kInfinity, ui::Alignment::leading})
        .onAppear(load)
        .onChange<std::string>(shownBucketKey(*store), [load](const std::string&, const std::string&) { load(); })
        .onChange<StorageClassType>(selection.get(),
                                    [muteDisable, applyDisabled](const StorageClassType&, const StorageClassType&) {
                                        // Despite its name, muteDisable must be true for a change
                                        // to enable the button; load() sets it and nothing clears
                                        // it.
                                        if (muteDisable.get()) applyDisabled.set(false);
                                    });
}

} // namespace orbisk::app
