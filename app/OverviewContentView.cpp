// The bucket overview pane and the bucket's local folder.
#include "app/OverviewContentView.h"

#include "app/BucketSettingsView.h"
#include "app/Store.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/oslog/oslog.h"
#include "platform/unicode/unicode.h"
#include "platform/workspace/workspace.h"

namespace orbisk::app {

namespace fp = orbisk::fileprovider;

namespace {

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string lowerASCII(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Lowers the whole raw text and then raises its first letter, so a raw value of "ENABLED" would be
// shown as "Enabled".
template <typename E>
std::string shownState(E value) {
    return unicode::capitalizingFirstLetter(lowerASCII(rawValue(value)));
}

} // namespace

// Gives the drive's own folder when a remote path is set, else the bucket's folder below it. An
// empty path means there is no folder to open, and callers must test for it.
std::filesystem::path bucketFolder(const Drive& drive, const Bucket& bucket) {
    const std::filesystem::path folder = fp::driveFolder(drive.name());
    if (folder.empty()) return {};
    if (!drive.remotePath().empty()) return folder;
    // Checked before the join, since an absolute right-hand side replaces the left one in
    // std::filesystem: "/a/b" / "/etc" is "/etc".
    if (!fp::isSafeName(bucket.name)) return {};
    const std::filesystem::path result = folder / bucket.name;
    if (!fp::isStrictlyInside(fp::cloudStorageFolder(), result)) return {};
    return result;
}

ui::Node OverviewContentView::body(ui::Context& cx) const {
    auto store = cx.environmentObject<Store>();
    if (!store) return ui::Text("No application state");
    cx.observe(store);
    // Holding the shared_ptr keeps this bucket alive through the render. The pane relies on a
    // bucket being selected, while the drive may be null and then counts as not S3.
    const BucketPtr bucket = store->selectedBucket();
    cx.observe(bucket);  // the loads write its published fields
    const DrivePtr drive = store->selectedDrive();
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
        rows.push_back({"Versioning", shownState(*bucket->versioningEnabled), false});
        // Shown as it is, unlike its neighbours: shownState would turn a text such as "AES256"
        // into "Aes256".
        rows.push_back({"Default Encryption", rawValue(*bucket->encryptionEnabled), false});
        rows.push_back({"Transfer Acceleration", shownState(*bucket->accelerationEnabled), false});
    }
    std::vector<ui::Node> labels, values;
    // Labels and values are two separate columns, so each row must add one entry to both or the
    // later rows stop lining up.
    for (const Row& row : rows) {
        labels.push_back(ui::Text(row.label).font(ui::Font{0, ui::FontWeight::bold, true}));
        auto value = ui::Text(row.value).font(ui::Font{0, ui::FontWeight::regular, true}).id("overview:" + row.label);
        values.push_back(row.oneLine ? std::move(value).line_limit(1) : std::move(value));
    }
    std::weak_ptr<Store> weakStore = store;
    auto reveal_ = reveal;
    // The button reads the drive and bucket at the click, not at the render, and its weak pointer
    // does not keep the store alive.
    values.push_back(ui::Button("Reveal in Finder", [weakStore, reveal_] {
        auto s = weakStore.lock();
        if (!s || s->drives().empty()) return;
        const auto index = static_cast<std::size_t>(s->selectedDriveIndex());
        // A negative index becomes a huge std::size_t in the cast, so it fails this bound test and
        // the first drive is used. The empty list has already returned above, which keeps front()
        // valid.
        const DrivePtr d = index < s->drives().size() ? s->drives()[index] : s->drives().front();
        const std::filesystem::path folder = bucketFolder(*d, *s->selectedBucket());
        if (folder.empty()) {
            static const oslog::Logger log("orbisk", "bucket");
            log("no safe folder for the bucket of %{public}s", d->name());
            return;
        }
        // A reveal function given to the view takes the place of opening the folder in the
        // workspace.
        if (reveal_) reveal_(folder.string());
        else workspace::open(folder.string());
    }));
    labels.push_back(ui::Spacer());
    values.push_back(ui::Spacer());

    const ui::Frame fill{{}, {}, {}, ui::kInfinity, {}, {}, ui::Alignment::leading};
    return ui::VStack({
               ui::GroupBox("", {ActionHeadline("Bucket Overview"),
                                 ui::HStack({ui::VStack(std::move(labels)).padding(0, 10, 0, 0),
                                             ui::VStack(std::move(values)).padding(0, 10, 0, 0)})
                                     .frame(fill)})
                   .accessibility_label("Bucket Overview"),
           })
        .frame(fill);
}

} // namespace orbisk::app
