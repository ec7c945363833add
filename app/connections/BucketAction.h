// The tables of bucket settings panes, one per connection kind: each entry
// names a pane, gives its row height in the pane list and holds its view.
// Built once on first use and never changed, so an entry handed out earlier
// compares equal to the one in the table.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/view.h"

namespace orbisk::app {

// One entry; equal when the ids are equal (a new random id per entry made).
struct BucketAction {
    BucketAction(std::string name, double height, ui::Node view);
    std::string id;
    std::string name;
    double height = 30;
    ui::Node view;
    bool dirty = false;
    bool operator==(const BucketAction& other) const { return id == other.id; }
};

struct BucketActionHash {
    std::size_t operator()(const BucketAction& action) const { return std::hash<std::string>()(action.id); }
};

// The eleven S3 panes, "Bucket Overview" first, each row 30 points high.
const std::vector<BucketAction>& S3Actions();
const std::vector<BucketAction>& B2Actions();
const std::vector<BucketAction>& GCloudActions();

} // namespace orbisk::app
