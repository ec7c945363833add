// The main window's sidebar: the buckets of the selected connection, kept
// in step with the store's selected bucket, the guard that asks before a
// bucket with an unapplied edit is left, and the "Add Bucket" sheet; and
// the search results' sort pop-up with the date text helper.
//
// The guard: "Save" sends the edit and moves on only once every answer
// accepted it (an answer that refuses keeps the edit and the bucket and is
// shown); an edit with nothing to send moves on at once; "Don't Save" drops
// the edit and moves on; "Cancel" stays. "Create" checks the name by the S3
// rules, then asks the drive's engine, keeps the sheet with its values and
// shows the engine's answer when it refuses.
//
// Threads: main queue; engine answers arrive off it and hop onto it.
#pragma once

#include <functional>
#include <string>

#include "app/buckets/Bucket.h"
#include "platform/ui/view.h"

namespace orbisk::app {

// Below the list, the selected connection's state as its engine reports it.
struct OrbiskSidebarContentView {
    // Reloads the buckets and restores the one chosen last (on appearance).
    std::function<void()> refreshBuckets;
    ui::Node body(ui::Context& cx) const;
};

// The region code of a region's display text: what follows " - ".
std::string regionCode(BucketRegion region);

// A pull-down of "Sort by Name", "Sort by Date" and "Sort by Size" whose
// choice's title is written into `searchOrder`; the label starts as "Sort by
// Name" and follows the choices.
ui::Node SearchSortPopup(ui::Binding<std::string> searchOrder);

// The date in the user's time zone by a pattern of "yyyy", "yy", "MM", "M",
// "dd", "d", "HH", "H", "mm", "ss" (other characters as they stand, text in
// single quotes literally).
std::string dateToString(Date date, const std::string& format = "yyyy-MM-dd");

} // namespace orbisk::app
