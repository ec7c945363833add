// The tables of bucket settings panes, one per connection kind (entries of
// connections/BucketAction.h). Built once on first use and never changed, so
// an entry handed out earlier compares equal to the one in the table.
//
// This folder, app/bucketpanes/, holds the bucket settings panes: their frame
// and apply handling (BucketSettingsView.h), the panes the UI extension shares
// (BucketPanes.h), the application's own (BucketAppPanes.h), the overview
// (OverviewContentView.h) and these tables. It calls the application state,
// the bucket model and, for the encryption pane's key combo box, the object
// views; the windows and the object views call it.
#pragma once

#include <vector>

#include "app/connections/BucketAction.h"

namespace orbisk::app {

// The eleven S3 panes, "Bucket Overview" first, each row 30 points high.
const std::vector<BucketAction>& S3Actions();
const std::vector<BucketAction>& B2Actions();
const std::vector<BucketAction>& GCloudActions();

} // namespace orbisk::app
