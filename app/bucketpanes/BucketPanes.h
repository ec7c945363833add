// The bucket settings panes that the application and the UI extension's
// action view share: versioning (in the settings frame), the access control
// list with its read-only permission pop-ups, and the four document panes
// (policy, replication, CORS, lifecycle) with their own apply button; and
// the radio group of one setting that the framed panes are made of.
//
// Every pane takes the Store from its view environment and reads the
// selected bucket afresh on each use. Main queue only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bucketpanes/BucketSettingsView.h"
#include "app/connections/Store.h"
#include "platform/ui/view.h"

namespace orbisk::app {

// The frame's width: all there is, content at the leading edge.
inline ui::Frame fillWidth(ui::Alignment alignment = ui::Alignment::leading) {
    return ui::Frame{{}, {}, {}, ui::kInfinity, {}, {}, alignment};
}

// When `load` failed on `bucket`: why, and a "Load Again" button that asks
// for it anew. None otherwise.
std::optional<ui::Node> loadFailureRow(const std::shared_ptr<Store>& store, const Bucket& bucket,
                                       std::optional<BucketLoad> load);

// A radio group bound to one setting of the selected bucket: disabled, with
// nothing marked, while the setting is loading; after every change of the
// value, whoever made it (a choice, a load, another bucket selected), the
// edit rule runs for `member` on the bucket then selected. Items without a
// tag are shown and take no choice. `name` is its accessible name.
template <typename E>
ui::Node settingChoice(ui::Context& cx, const std::string& name, ui::Published<E> Bucket::*field,
                       std::vector<ui::PickerItem> items, BucketChanges member) {
    auto store = cx.environmentObject<Store>();
    if (!store) return ui::Text("No application state");
    const BucketPtr bucket = store->selectedBucket();
    cx.observe(store);
    cx.observe(bucket);  // a choice writes the bucket; its change watch runs after it
    const E value = *((*bucket).*field);
    ui::Binding<std::string> choice([bucket, field] { return rawValue(*((*bucket).*field)); },
                                    [bucket, field](std::string raw) {
                                        if (auto v = fromRawValue<E>(raw)) ((*bucket).*field) = *v;
                                    });
    std::weak_ptr<Store> weak = store;
    auto picker = ui::Picker("", choice, std::move(items), ui::PickerStyle::radio)
                      .accessibility_label(name)
                      .disable(value == E::loading)
                      .padding(5, 0, 5, 0)
                      .frame(fillWidth())
                      .template onChange<E>(value, [weak, member](const E&, const E&) {
                          if (auto s = weak.lock()) applyEditRule(*s, *s->selectedBucket(), member);
                      });
    if (auto failure = loadFailureRow(store, *bucket, loadOf(member))) return ui::VStack({std::move(picker), std::move(*failure)});
    return picker;
}

// Row 2 of the pane table: "Bucket Versioning" in the settings frame.
struct VersioningContentView {
    ui::Node body(ui::Context& cx) const;
};

// A grant's permission: the pop-up shows the permission of the grant at
// `grantIndex` of the S3ACL in the view environment; a code it does not know
// shows as itself. Read only, unless `writable`: then a choice writes its
// code into the grant and the S3ACL announces a change. Nothing for an index
// past the list's end.
struct PermissionsComboBox {
    std::size_t grantIndex = 0;
    std::string accessibleName;
    bool writable = false;
    ui::Node body(ui::Context& cx) const;
};
// The item shown for a permission code ("READ" "Read", ...; another code itself).
std::string permissionTitle(const std::string& code);

// One row per grant of `acl` (480 points: the grantee's name in
// kGrantNameWidth, its permission pop-up in 150), the rows laid out by
// `alignment`; the pop-ups write choices back when `writable`.
ui::Node grantRows(const std::shared_ptr<S3ACL>& acl, bool writable, ui::Alignment alignment);
// The name column: wide enough for kGrantNameCharacters of a canonical id.
inline constexpr double kGrantNameWidth = 300;
inline constexpr std::size_t kGrantNameCharacters = 36;
// A grantee's name as its row shows it: longer than kGrantNameCharacters,
// its start and its end around "\u2026".
std::string grantName(const std::string& name);

// Row 5: the selected bucket's grants, one row per grant (see grantRows),
// and the pane's own apply
// button for a change another pane left pending.
struct ACLContentView {
    ui::Node body(ui::Context& cx) const;
};

// Rows 8 to 11: one document of the selected bucket in a plain-text editor
// under a title and a help line, with the pane's own apply button. The
// member picks the document: policy, replication, cors or lifecycle.
struct BucketDocumentContentView {
    BucketChanges member = BucketChanges::policy;
    ui::Node body(ui::Context& cx) const;
};
inline BucketDocumentContentView BucketPolicyContentView() { return {BucketChanges::policy}; }
inline BucketDocumentContentView BucketReplicationContentView() { return {BucketChanges::replication}; }
inline BucketDocumentContentView BucketCORSContentView() { return {BucketChanges::cors}; }
inline BucketDocumentContentView BucketLifecycleContentView() { return {BucketChanges::lifecycle}; }

// The title, help line and field of a document pane.
struct BucketDocument {
    BucketChanges member;
    const char* title;
    const char* help;
    ui::Published<std::string> Bucket::*field;
    const char* noun;  // what the bucket lacks when the service has none
};
const BucketDocument& bucketDocument(BucketChanges member);

} // namespace orbisk::app
