// The bucket overview pane: the selected bucket's name and, for an S3
// connection, its region, resource name, creation date and the state of
// versioning, default encryption and transfer acceleration, with a button
// that opens the bucket's local folder. It edits and sends nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "app/buckets/Bucket.h"
#include "platform/ui/view.h"

namespace orbisk::app {

class Drive;

// The bucket's local folder below $HOME/CloudStorage: the connection's
// folder, and in it the bucket's (not for a connection fixed to one remote
// path). Empty when the connection's name or the bucket's name would not make
// one safe folder name, or the result would not lie inside the folder of
// drives: remote names never become "..", "/" or a way out.
std::filesystem::path bucketFolder(const Drive& drive, const Bucket& bucket);

// The button that opens the bucket's folder.
inline constexpr const char* kShowInFileManager = "Show in File Manager";
// The width of the overview's label column, in points.
inline constexpr double kOverviewLabelWidth = 210;

struct OverviewContentView {
    // Opens a folder in the file manager (null: the workspace's).
    std::function<void(const std::string& folder)> reveal;
    ui::Node body(ui::Context& cx) const;
};

} // namespace orbisk::app
