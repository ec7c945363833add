// The tables of bucket settings panes, one per connection kind (entries of
// connections/BucketAction.h). Built once on first use and never changed, so
// an entry handed out earlier compares equal to the one in the table.
#pragma once

#include <vector>

#include "app/connections/BucketAction.h"

namespace orbisk::app {

// The eleven S3 panes, "Bucket Overview" first, each row 30 points high.
const std::vector<BucketAction>& S3Actions();
const std::vector<BucketAction>& B2Actions();
const std::vector<BucketAction>& GCloudActions();

} // namespace orbisk::app
