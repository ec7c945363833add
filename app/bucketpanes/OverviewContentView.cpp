// The bucket overview pane and the bucket's local folder.
#include "app/bucketpanes/OverviewContentView.h"

#include "app/bucketpanes/BucketSettingsView.h"
#include "app/connections/Store.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/oslog/oslog.h"
#include "platform/unicode/unicode.h"
#include "platform/workspace/workspace.h"

namespace orbisk::app {

namespace fp = orbisk::fileprovider;

namespace {

// Works on its own copy of the text. Only the bytes A to Z change, whatever the locale, so the
// bytes of a multi-byte UTF-8 character pass through as they are.
std::string lowerASCII(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Turns a setting's code into display text: a raw value "ENABLED" would come out as "Enabled". E
// needs a rawValue overload.
template <typename E>
std::string shownState(E value) {
    return unicode::capitalizingFirstLetter(lowerASCII(rawValue(value)));
}

} // namespace

// Builds the path in steps and gives up with an empty path at the first one that fails, so a
// caller must test for empty before opening anything.
std::filesystem::path bucketFolder(const Drive& drive, const Bucket& bucket) {
    const std::filesystem::path folder = fp::driveFolder(drive.name());
    if (folder.empty()) return {};
    // Returns before the bucket's name is checked, because the name is no part of the path here.
    if (!drive.remotePath().empty()) return folder;
    // Has to come before the join: with std::filesystem an absolute right-hand side replaces the
    // left, so folder / "/etc" would be "/etc".
    if (!fp::isSafeName(bucket.name)) return {};
    const std::filesystem::path result = folder / bucket.name;
    // Tests the joined path as a whole, in addition to the test of the single name.
    if (!fp::isStrictlyInside(fp::cloudStorageFolder(), result)) return {};
    return result;
}

namespace {

// A row's value: what was loaded, or why it could not be.
std::string loadedText(const Bucket& bucket, BucketLoad load, std::string shown) {
    // Only a failed load hides the value. While a load is pending, or when the setting is absent,
    // the field's current value is shown.
    const LoadStatus status = bucket.statusOf(load);
    if (status.outcome == LoadOutcome::failed) return "Not loaded: " + status.reason;
    return shown;
}

} // namespace

ui::Node OverviewContentView::body(ui::Context& cx) const {
    auto store = cx.environmentObject<Store>();
    if (!store) return ui::Text("No application state");
    cx.observe(store);
    const BucketPtr bucket = store->selectedBucket();
    cx.observe(bucket);  // the loads write its published fields
    const DrivePtr drive = store->selectedDrive();
    // False without a selected drive too; the pane then shows the Name row alone and offers no
    // reload.
    const bool s3 = drive && drive->type == "s3";

    struct Row {
        std::string label, value;
        bool oneLine;
    };
    std::vector<Row> rows = {{"Name", bucket->name, true}};
    if (s3) {
        rows.push_back({"Region", bucket->friendlyRegion(), true});
        rows.push_back({"Amazon Resource Name (ARN)", "arn:aws:s3:::" + bucket->name, true});
        rows.push_back({"Creation Date", bucket->ctimeFormatted(), true});
        rows.push_back({"Versioning", loadedText(*bucket, BucketLoad::versioning, shownState(*bucket->versioningEnabled)), false});
        // The raw value is shown as it stands, without shownState, so an algorithm's name keeps
        // its letter case.
        rows.push_back({"Default Encryption", loadedText(*bucket, BucketLoad::encryption, rawValue(*bucket->encryptionEnabled)), false});
        rows.push_back({"Transfer Acceleration",
                        loadedText(*bucket, BucketLoad::acceleration, shownState(*bucket->accelerationEnabled)), false});
    }
    // One row per setting, label and value side by side: a label or value
    // that wraps makes its own row taller and never shifts the others.
    const ui::Frame labelColumn{kOverviewLabelWidth, {}, {}, {}, {}, {}, ui::Alignment::trailing};
    const ui::Frame fill{{}, {}, {}, ui::kInfinity, {}, {}, ui::Alignment::leading};
    std::vector<ui::Node> lines;
    if (!store->goneBucketNotice.empty()) lines.push_back(ui::Text(store->goneBucketNotice).id("overview:gone"));
    for (const Row& row : rows) {
        // The label is part of the id, as in "overview:Region", so two rows must not share a
        // label.
        auto value = ui::Text(row.value).font(ui::Font{0, ui::FontWeight::regular, true}).id("overview:" + row.label);
        lines.push_back(ui::HStack({ui::Text(row.label).font(ui::Font{0, ui::FontWeight::bold, true}).frame(labelColumn),
                                    (row.oneLine ? std::move(value).line_limit(1) : std::move(value)).frame(fill)}));
    }
    // The button handlers hold the store weakly: they do not prolong its life, and they do nothing
    // once it is gone.
    std::weak_ptr<Store> weakStore = store;
    // An empty cell as wide as the label column lines the buttons up with the values.
    std::vector<ui::Node> buttons = {ui::Spacer().frame(labelColumn)};
    if (s3 && !bucket->failedLoads().empty()) {
        // Only what failed is asked for again.
        buttons.push_back(ui::Button("Load Again", [weakStore] {
            // Bucket and failures are looked up when the button is pressed, so they may differ
            // from those drawn.
            if (auto s = weakStore.lock()) s->loadBucketSettings(s->selectedBucket()->failedLoads());
        }));
    }
    // A copy for the handler, which may run after this view value is gone.
    auto reveal_ = reveal;
    buttons.push_back(ui::Button(kShowInFileManager, [weakStore, reveal_] {
        auto s = weakStore.lock();
        // With no drives, the fallback to front() below would be undefined.
        if (!s || s->drives().empty()) return;
        // A negative index becomes a huge unsigned one, so the bounds test on the next line also
        // sends it to the first drive.
        const auto index = static_cast<std::size_t>(s->selectedDriveIndex());
        const DrivePtr d = index < s->drives().size() ? s->drives()[index] : s->drives().front();
        const std::filesystem::path folder = bucketFolder(*d, *s->selectedBucket());
        if (folder.empty()) {
            static const oslog::Logger log("orbisk", "bucket");
            log("no safe folder for the bucket of %{public}s", d->name());
            return;
        }
        if (reveal_) reveal_(folder.string());
        else workspace::open(folder.string());
    }));
    buttons.push_back(ui::Spacer());
    lines.push_back(ui::HStack(std::move(buttons)));
    lines.push_back(ui::Spacer());

    return ui::VStack({
               ui::GroupBox("", {ActionHeadline("Bucket Overview"), ui::VStack(std::move(lines)).frame(fill)})
                   .accessibility_label("Bucket Overview"),
           })
        .frame(fill);
}

} // namespace orbisk::app
