// The settings pane tables. The panes after the overview are shown by name
// until each has its view.
#include "app/BucketAction.h"

#include "app/BucketSettingsView.h"
#include "app/Drive.h"
#include "app/OverviewContentView.h"

namespace orbisk::app {

namespace {

// A pane not built yet: its name in a box, and nothing to change.
struct PanePlaceholder {
    std::string name;
    ui::Node body(ui::Context&) const {
        return ui::VStack({ui::GroupBox("", {ActionHeadline(name), ui::Text("Not available yet")}).accessibility_label(name),
                           ui::Spacer()})
            .frame(ui::Frame{{}, {}, {}, ui::kInfinity, {}, {}, ui::Alignment::leading});
    }
};

} // namespace

BucketAction::BucketAction(std::string name_, double height_, ui::Node view_)
    : id(createUniqueID()), name(std::move(name_)), height(height_), view(std::move(view_)) {}

const std::vector<BucketAction>& S3Actions() {
    static const std::vector<BucketAction> actions = [] {
        std::vector<BucketAction> list;
        list.emplace_back("Bucket Overview", 30.0, ui::view(OverviewContentView{}));
        for (const char* name : {"Versioning", "Encryption", "Storage Class", "Permissions (ACL)", "Logging",
                                 "Transfer Acceleration", "Bucket Policy", "Replication", "CORS", "Lifecycle"})
            list.emplace_back(name, 30.0, ui::view(PanePlaceholder{name}));
        return list;
    }();
    return actions;
}

const std::vector<BucketAction>& B2Actions() {
    static const std::vector<BucketAction> actions;
    return actions;
}

const std::vector<BucketAction>& GCloudActions() {
    static const std::vector<BucketAction> actions;
    return actions;
}

} // namespace orbisk::app
