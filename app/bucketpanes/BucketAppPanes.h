// The bucket settings panes that only the application shows: transfer
// acceleration and default encryption (in the settings frame), logging (read
// only) and the default storage class kept with the connection. The
// encryption pane's key combo box lists no keys (FPUIViews.h).
//
// Every pane takes the Store from its view environment and reads the
// selected bucket afresh on each use. Main queue only.
#pragma once

#include <string>

#include "app/bucketpanes/BucketPanes.h"
// The one include from a folder that calls this one: the encryption pane
// shows the object views' KMS key combo box.
#include "app/objects/FPUIViews.h"

namespace orbisk::app {

// The accelerated endpoint of a bucket: "https://<name>.s3-accelerate.amazonaws.com".
std::string accelerationEndpoint(const std::string& bucketName);

// Row 7: "Transfer Acceleration" in the settings frame; while enabled, the
// endpoint with a button that puts it on the pasteboard.
struct AccelerationContentView {
    ui::Node body(ui::Context& cx) const;
};

// Row 3: "Server Side Encryption" in the settings frame: None and SSE-S3 to
// choose, SSE-KMS and SSE-C shown; for a KMS bucket its key.
struct EncryptionContentView {
    ui::Node body(ui::Context& cx) const;
};

// Row 6: "Bucket Logging", read only: the state and, when on, its target.
// No request changes a bucket's logging, so nothing here takes an edit.
struct LoggingContentView {
    ui::Node body(ui::Context& cx) const;
};

// Row 4: "Storage Class": a default class per bucket, stored in the selected
// connection's bucketStorageClasses and its record in the connections file.
// The stored class is read again whenever the pane appears or another
// bucket object or connection is selected (a same-named bucket of another
// connection too). A file that cannot be written is reported and the button
// stays enabled.
struct BucketStorageClassContentView {
    ui::Node body(ui::Context& cx) const;
};

} // namespace orbisk::app
