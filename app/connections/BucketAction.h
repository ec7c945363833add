// One entry of a table of bucket settings panes: it names a pane, gives its
// row height in the pane list and holds its view. The Store keeps the
// selected one; the tables themselves, which build the pane views, are in
// bucketpanes/BucketActions.h.
#pragma once

#include <string>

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

} // namespace orbisk::app
