// The shared bucket settings panes: versioning, access control list and the
// four documents. Main queue only.
#include "app/bucketpanes/BucketPanes.h"

#include "platform/oslog/oslog.h"

namespace orbisk::app {

namespace {

// The logger is built on the first call and then shared, so no other static's initialization order
// matters to it.
const oslog::Logger& paneLog() {
    static const oslog::Logger log("orbisk", "bucket");
    return log;
}

// The permission codes in the pop-up's order, with their items.
const std::pair<const char*, const char*> kPermissions[] = {
    {"READ", "Read"},          {"WRITE", "Read & Write"},       {"READ_ACP", "Read ACLs"},
    {"WRITE_ACP", "Read & Write ACLs"}, {"FULL_CONTROL", "Full Control"}, {"NONE", "None"},
};

// Each row ties a member to the one field its editor writes. The two must agree, because the edit
// rule looks at the member while the user types into the field. The policy row stays first:
// bucketDocument falls back to it.
const BucketDocument kDocuments[] = {
    {BucketChanges::policy, "Bucket Policy", "", &Bucket::bucketPolicy, "bucket policy"},
    {BucketChanges::replication, "Bucket Replication Policy", "", &Bucket::replication, "replication configuration"},
    // The document loaded and sent is XML; S3 refuses a JSON body here.
    {BucketChanges::cors, "Bucket CORS Policy",
     "The CORS configuration, written in XML, defines a way for client web applications that are loaded in one "
     "domain to interact with resources in a different domain.",
     &Bucket::cors, "CORS configuration"},
    {BucketChanges::lifecycle, "Bucket Lifecycle Policy", "", &Bucket::lifecycle, "lifecycle configuration"},
};

// The frame's content callback receives no context, but settingChoice needs one to find the Store
// and to observe it. Wrapping the radio group in a view of its own supplies that context.
struct VersioningChoice {
    ui::Node body(ui::Context& cx) const {
        // The tags are the raw values that settingChoice turns back into a VersioningType, so
        // "Suspend Versioning" writes VersioningType::disabled into the bucket.
        return ui::VStack({
            settingChoice(cx, "Versioning", &Bucket::versioningEnabled,
                          {{"Enable Versioning ", rawValue(VersioningType::enabled), ""},
                           {"Suspend Versioning", rawValue(VersioningType::disabled), ""}},
                          BucketChanges::versioning),
            ui::Text("Stop the creation of object versions for all operations but preserve existing object versions.")
                .padding(0, 25, 5, 5),
        });
    }
};

} // namespace

std::optional<ui::Node> loadFailureRow(const std::shared_ptr<Store>& store, const Bucket& bucket,
                                       std::optional<BucketLoad> load) {
    if (!load) return std::nullopt;
    const LoadStatus status = bucket.statusOf(*load);
    if (status.outcome != LoadOutcome::failed) return std::nullopt;
    // The button's closure outlives this call: it holds the store weakly, so as not to keep it
    // alive, and the load by value.
    std::weak_ptr<Store> weak = store;
    const BucketLoad which = *load;
    return ui::HStack({
        ui::Text("Not loaded: " + status.reason).id("load-failure"),
        ui::Button("Load Again",
                   [weak, which] {
                       auto s = weak.lock();
                       if (!s) return;
                       // The bucket is looked up when the button is pressed, then held by the
                       // callback, so the answer is announced on the bucket that was asked even if
                       // the selection has moved on.
                       const BucketPtr bucket = s->selectedBucket();
                       // The callback ignores the answer's text and error, since the redraw takes
                       // the outcome from statusOf. The bucket is announced even when the store is
                       // gone.
                       bucket->load(which, [weak, bucket](const std::string&, const KvMessages::Error&) {
                           if (auto s = weak.lock()) s->objectWillChange();
                           bucket->objectWillChange();
                       });
                   }),
        ui::Spacer(),
    });
}

ui::Node VersioningContentView::body(ui::Context&) const {
    return ui::view(BucketSettingsView{"Bucket Versioning", [] { return ui::view(VersioningChoice{}); }})
        .frame(fillWidth());
}

// The comparison is by content and case-sensitive: "WRITE" gives "Read & Write", while "write"
// comes back unchanged.
std::string permissionTitle(const std::string& code) {
    for (const auto& [raw, title] : kPermissions)
        if (code == raw) return title;
    return code;
}

ui::Node PermissionsComboBox::body(ui::Context& cx) const {
    auto acl = cx.environmentObject<S3ACL>();
    // Draws nothing when the environment holds no list, or when the list is now shorter than the
    // index this row was made for.
    if (!acl || grantIndex >= acl->ACL.size()) return ui::EmptyView();
    const std::string code = acl->ACL[grantIndex].permission;
    std::vector<ui::PickerItem> items;
    bool known = false;
    for (const auto& [raw, title] : kPermissions) {
        items.push_back({title, std::string(raw), ""});
        known = known || code == raw;
    }
    // The picker needs an item whose tag equals the current code, so an unlisted code is appended
    // as both title and tag.
    if (!known) items.push_back({code, code, ""});
    // Read only, the grant's permission is all it shows; writable, a choice
    // becomes the grant's.
    const std::size_t index = grantIndex;
    std::weak_ptr<S3ACL> weak = acl;
    // The getter returns the code as it was when this body ran; a written choice shows after the
    // next draw. The member is copied into the setter because the closure can outlive this view
    // value.
    ui::Binding<std::string> shown([code] { return code; }, [weak, index, writable = writable](std::string chosen) {
        auto list = weak.lock();
        // The list may have gone or shrunk between the draw and the choice, so the index is
        // checked again before the write.
        if (!writable || !list || index >= list->ACL.size()) return;
        list->objectWillChange();
        list->ACL[index].permission = std::move(chosen);
    });
    return ui::Picker("", shown, std::move(items), ui::PickerStyle::popup)
        .accessibility_label(accessibleName)
        .disable(!writable)
        .onAppear([] { paneLog().log(oslog::Level::debug, "making view"); });
}

// Lengths count code points, not bytes. With the limit of 36, tail is 35 / 2 + 1 = 18 and head is
// 35 - 18 = 17, which with the ellipsis makes exactly 36. A 64-digit id keeps digits 0 to 16 and
// 46 to 63.
std::string grantName(const std::string& name) {
    // Code points, so that a cut never splits a character.
    std::vector<std::size_t> starts;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so starts holds the byte
    // offset of each code point.
    for (std::size_t at = 0; at < name.size(); ++at)
        if ((static_cast<unsigned char>(name[at]) & 0xC0) != 0x80) starts.push_back(at);
    if (starts.size() <= kGrantNameCharacters) return name;
    // The end keeps a grant's " (owner)" mark in sight.
    const std::size_t tail = (kGrantNameCharacters - 1) / 2 + 1, head = kGrantNameCharacters - 1 - tail;
    // starts[head] is the offset of the first character dropped, hence also the byte length of the
    // part kept before it.
    return name.substr(0, starts[head]) + "\u2026" + name.substr(starts[starts.size() - tail]);
}

// Rows are keyed by position, because the pop-up addresses its grant by index; two grants to the
// same grantee therefore stay distinct rows.
ui::Node grantRows(const std::shared_ptr<S3ACL>& acl, bool writable, ui::Alignment alignment) {
    std::vector<std::size_t> indices(acl->ACL.size());
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    return ui::ForEach(
        indices, [](std::size_t i) { return std::to_string(i); },
        [acl, writable, alignment](std::size_t i) {
            const std::string& name = acl->ACL[i].user.displayName;
            // A canonical id (64 hex digits) is wider than the column: it is
            // shortened in the middle, and the whole name is its tooltip and
            // what a screen reader tells of it.
            const std::string shown = grantName(name);
            // The list goes into the row's environment because PermissionsComboBox looks for it
            // there and draws nothing without it.
            return ui::HStack({
                       ui::Text(shown)
                           .line_limit(1)
                           .help_text(shown == name ? std::string() : name)
                           .accessibility_label(shown == name ? std::string() : name)
                           .frame(ui::Frame{kGrantNameWidth, {}, {}, {}, {}, {}, ui::Alignment::trailing}),
                       // Named after its grantee (by id when it has no name), so
                       // a screen reader tells the rows' pop-ups apart.
                       ui::view(PermissionsComboBox{i, "Permission of " + (name.empty() ? acl->ACL[i].user.ID : name),
                                                    writable})
                           .frame(ui::Frame{150, {}, {}, {}, {}, {}, ui::Alignment::center}),
                   })
                .frame(ui::Frame{480, {}, {}, {}, {}, {}, alignment})
                .environmentObject(acl);
        });
}

ui::Node ACLContentView::body(ui::Context& cx) const {
    auto store = cx.environmentObject<Store>();
    if (!store) return ui::Text("No application state");
    // The store announces a new selection and the bucket its own changes; the pane has to follow
    // both.
    cx.observe(store);
    const BucketPtr bucket = store->selectedBucket();
    cx.observe(bucket);
    std::vector<ui::Node> box = {ActionHeadline("Permissions (ACL)"),
                                 ui::VStack({grantRows(*bucket->ACL, false, ui::Alignment::center)})};
    // The failure row goes below the grants, so whatever the list already holds stays visible.
    if (auto failure = loadFailureRow(store, *bucket, BucketLoad::acl)) box.push_back(std::move(*failure));
    return ui::VStack({
               ui::GroupBox("", std::move(box))
                   .accessibility_label("Permissions (ACL)"),
               ui::view(ApplyButton{false}),
               ui::Spacer(),
           })
        .frame(fillWidth());
}

// A member without a row, such as versioning, yields the policy document. The reference points
// into a static table and stays valid.
const BucketDocument& bucketDocument(BucketChanges member) {
    for (const BucketDocument& d : kDocuments)
        if (d.member == member) return d;
    return kDocuments[0];
}

ui::Node BucketDocumentContentView::body(ui::Context& cx) const {
    auto store = cx.environmentObject<Store>();
    if (!store) return ui::Text("No application state");
    cx.observe(store);
    const BucketPtr bucket = store->selectedBucket();
    cx.observe(bucket);  // each keystroke writes the field; the change watch runs after it
    const BucketDocument& doc = bucketDocument(member);
    const auto field = doc.field;
    // Typed text goes to the bucket this body was drawn for, which the binding keeps alive.
    ui::Binding<std::string> text([bucket, field] { return *((*bucket).*field); },
                                  [bucket, field](std::string typed) { ((*bucket).*field) = std::move(typed); });
    std::weak_ptr<Store> weak = store;
    // Taken from the table row, not from the view's member, so the edit rule compares the very
    // field the editor writes, even after the fallback.
    const BucketChanges changed = doc.member;
    // The watch compares the field's value between draws, so a finished load triggers it as well
    // as typing. The rule then enables the apply button if the text differs from the clean copy,
    // and clears the pending change if it matches.
    ui::Node editor = ui::TextEditor(text)
                          .accessibility_label(std::string(doc.title) + " document")
                          .frame(ui::Frame{{}, {}, {}, ui::kInfinity, {}, ui::kInfinity, ui::Alignment::leading})
                          .onChange<std::string>(*((*bucket).*field), [weak, changed](const std::string&, const std::string&) {
                              if (auto s = weak.lock()) applyEditRule(*s, *s->selectedBucket(), changed);
                          });
    std::vector<ui::Node> content = {ui::Text(doc.help).font(ui::Font{0, ui::FontWeight::regular, true})};
    const std::optional<BucketLoad> load = loadOf(member);
    // A failed load and an absent document are separate outcomes, so at most one of the two rows
    // appears. For absent CORS it reads "None: the bucket has no CORS configuration."
    if (auto failure = loadFailureRow(store, *bucket, load)) content.push_back(std::move(*failure));
    else if (load && bucket->statusOf(*load).outcome == LoadOutcome::absent)
        content.push_back(ui::Text(std::string("None: the bucket has no ") + doc.noun + ".").id("document:none"));
    // The editor is added in every case, so a first document can be typed where the bucket has
    // none.
    content.push_back(std::move(editor));
    return ui::VStack({
               ui::GroupBox("", {ActionHeadline(doc.title), ui::VStack(std::move(content))})
                   .accessibility_label(doc.title),
               ui::view(ApplyButton{false}),
           })
        .frame(ui::Frame{{}, {}, {}, ui::kInfinity, {}, ui::kInfinity, ui::Alignment::top});
}

} // namespace orbisk::app
