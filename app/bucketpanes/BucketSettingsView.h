// The frame of the bucket settings panes that apply through a shared button
// (BucketSettingsView), the panes' edit rule, and the one handling of an
// apply's answers (success, refusal, no answer) that every apply button uses.
//
// All of it runs on the main queue. Answers act on the bucket the apply was
// asked for, whichever bucket is selected when they arrive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/buckets/Bucket.h"
#include "platform/ui/view.h"

namespace orbisk::app {

class Store;

// The label of a settings group box: the text verbatim, headline style,
// semibold, standing 10 points further to the leading side.
ui::Node ActionHeadline(std::string text);

// The edit rule of a pane that applies: announces a change of the store,
// then, when `bucket` has a clean copy, marks it dirty with [member] pending
// when its field differs from the clean copy's, else clean with nothing
// pending. Without a clean copy it changes nothing. Run it after a change
// (the ui layer's onChange), never inside an announcement.
void applyEditRule(Store& store, Bucket& bucket, BucketChanges member);

// How long an apply waits for its answers, on the clock.
inline constexpr std::chrono::seconds kApplyAnswerLimit{60};

struct ApplyHandlers {
    // The first answer, or the time-out: the button may show its caption again.
    std::function<void()> settled;
    // A refusal or the time-out: show `message` (the service's words, plain
    // text) and call `closed` once the user has dismissed it. Without it the
    // refusal restores at once.
    std::function<void(const std::string& message, std::function<void()> closed)> refused;
    // Every answer came and none refused, or nothing was sendable (storage
    // class and logging send nothing): the change is settled for good.
    std::function<void()> accepted;
};

// Drops `bucket`'s pending edit: its settings back to its clean copy's (when
// it has one), nothing pending, not dirty.
void dropBucketEdits(Store& store, Bucket& bucket);

// Sends `bucket`'s pending change and handles each answer:
// - {"status":"success"}, or the service's own answer to an accepted change
//   as the engine relays it (S3's empty body): the applied field goes into
//   the clean copy, the member leaves bucketChanges and, with nothing left
//   pending, dirty clears;
// - an error object, an XML error document, "error", other JSON or no
//   engine (a messaging error): a refusal, reported with the answer's
//   message; once dismissed, the bucket's settings are restored in place
//   from its clean copy and it is clean;
// - no answer within kApplyAnswerLimit: a refusal as well. The request is
//   still open: when its answer comes, the setting is read again into the
//   bucket and its clean copy and the bucket's applyNotice says what became
//   of the change.
// With nothing sendable pending it settles at once.
void applyBucketChanges(const std::shared_ptr<Store>& store, const BucketPtr& bucket, ApplyHandlers handlers);

// What a pane with its own apply button shows for a refusal without words
// ("error", no engine).
inline constexpr const char* kNotAppliedText =
    "The change was not applied: the service refused it or the drive's engine could not be reached.";

// The apply button of the selected bucket's pending change with its warning
// alert: "Apply Changes", the default button, enabled while the bucket is
// dirty and no apply runs; each refusal shows the answer's message in the
// alert; the bucket's applyNotice, when there is one, stands above it. With `restore` (the frame's button) a dismissed refusal restores
// the bucket from its clean copy; without it (a pane's own button) the
// edit, typed text and dirty mark stay for another try, and a refusal
// without words shows kNotAppliedText.
struct ApplyButton {
    bool restore = true;
    ui::Node body(ui::Context& cx) const;
};

// The frame: a group box with the title as its headline around the pane's
// content, and the apply button (the default button) below it.
struct BucketSettingsView {
    std::string title;
    std::function<ui::Node()> content;
    ui::Node body(ui::Context& cx) const;
};

} // namespace orbisk::app
