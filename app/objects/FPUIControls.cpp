// The choosers of the object action views: the KMS key combo box with its
// key list, and the URL lifetime pop-ups. Main queue only.
#include <iostream>

#include "app/buckets/Bucket.h"
#include "app/objects/FPUIViews.h"
#include "platform/dispatch/dispatch.h"

namespace orbisk::app {

namespace {

// Gives an empty string instead of throwing when an entry has no string "AliasName", so both
// lookups of the combo box can call it on any stored key.
std::string aliasName(const nlohmann::json& alias) {
    auto it = alias.find("AliasName");
    return it != alias.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Lifetime {
    const char* title;
    // The value that goes into the state's urlExpiration when the row is chosen. A row without a
    // tag has no value to store.
    std::optional<std::string> tag;
};
// Tags are seconds as text: 8 hours is 8 * 3600 = 28800, and a week is 7 * 86400 = 604800, the
// longest lifetime that has a tag.
const Lifetime kLifetimes[] = {
    {"Public URL", "0"},
    {"Signed URL - 1 hour", "3600"},
    {"Signed URL - 8 hours", "28800"},
    {"Signed URL - 1 day", "86400"},
    {"Signed URL - 1 week", "604800"},
    // Signature Version 4 refuses any lifetime past 7 days.
    {kThirtyDaysTitle, std::nullopt},
};

} // namespace

// Asks for the key aliases and returns at once; the list changes later, in takeReply. With an
// empty identifier or domain nothing is sent and the present list stays.
void JComboBox::fetchKeys(const std::string& identifier, const std::string& domain) {
    if (identifier.empty() || domain.empty()) return;
    // Held by a view's state; an answer after it went is dropped.
    std::weak_ptr<JComboBox> alive = weak_from_this();
    dispatch::main_queue().after(std::chrono::milliseconds(10), [alive, identifier, domain] {
        // The box is not kept alive during the delay, so this saves a request whose answer nobody
        // would receive.
        if (alive.expired()) return;
        std::cout << "fetching keys" << std::endl;
        // The reply is moved to the main queue before it touches the list, because views read the
        // list there. The error argument is ignored: takeReply judges the text alone.
        sendBucketCommand(BucketCommand{"listKMS", identifier, nlohmann::json::object()}, domain,
                          [alive](const std::string& text, const KvMessages::Error&) {
                              dispatch::main_queue().async([alive, text] {
                                  if (auto box = alive.lock()) box->takeReply(text);
                              });
                          });
    });
}

// Replaces the whole key list, or leaves it as it was when the reply is not an object with an
// "Aliases" array. An empty array does empty the list.
void JComboBox::takeReply(const std::string& text) {
    auto reply = parseAnswer(text);
    if (!reply || !reply->is_object()) return;
    auto aliases = reply->find("Aliases");
    if (aliases == reply->end() || !aliases->is_array()) return;
    std::vector<nlohmann::json> keys;
    for (const auto& alias : *aliases) {
        auto target = alias.is_object() ? alias.find("TargetKeyId") : alias.end();
        // Keeping only entries with a string "TargetKeyId" is what lets selectionDidChange read
        // that field without a check.
        if (alias.is_object() && target != alias.end() && target->is_string()) keys.push_back(alias);
    }
    // Observers are told before the list is replaced; ComboBox builds its names from it.
    objectWillChange();
    states = std::move(keys);
}

// Cuts the six characters of "alias/" off the name: "alias/backup" is shown as "backup". A name of
// six characters or fewer, or an index past the end, gives an empty string.
std::string JComboBox::objectValueForItemAt(std::size_t index) const {
    if (index >= states.size()) return "";
    const std::string name = aliasName(states[index]);
    return name.size() > 6 ? name.substr(6) : std::string();
}

// The reverse of objectValueForItemAt: "backup" is looked up as "alias/backup". The first match
// wins, and -1 means none.
int JComboBox::indexOfItemWithStringValue(const std::string& text) const {
    for (std::size_t i = 0; i < states.size(); ++i)
        if (aliasName(states[i]) == "alias/" + text) return static_cast<int>(i);
    return -1;
}

// Stores the key's id, not its alias, in the action state. An index of -1 or past the list changes
// nothing, so the negative test must come before the cast.
void JComboBox::selectionDidChange(int index) {
    auto state = fps.lock();
    if (!state || index < 0 || static_cast<std::size_t>(index) >= states.size()) return;
    state->encryptionKeyID = states[static_cast<std::size_t>(index)]["TargetKeyId"].get<std::string>();
}

ui::Node ComboBox::body(ui::Context& cx) const {
    auto typed = cx.state<std::string>("");
    std::vector<std::string> names;
    if (button) {
        cx.observe(button);
        for (std::size_t i = 0; i < button->numberOfItems(); ++i) names.push_back(button->objectValueForItemAt(i));
    }
    std::weak_ptr<JComboBox> weak = button;
    ui::Binding<std::string> text([typed] { return typed.get(); },
                                  [typed, weak](std::string value) {
                                      // Text that names no listed alias leaves the chosen key id
                                      // alone, yet it stays in the field as typed.
                                      if (auto b = weak.lock()) b->selectionDidChange(b->indexOfItemWithStringValue(value));
                                      typed.set(std::move(value));
                                  });
    return ui::ComboBox("", text, std::move(names)).accessibility_label("Key");
}

ui::Node SignatureComboBox::body(ui::Context& cx) const {
    auto fps = cx.environmentObject<FPState>();
    if (!fps) return ui::Text("No action state");
    cx.observe(fps);
    std::vector<ui::PickerItem> items;
    for (const Lifetime& l : kLifetimes) items.push_back({l.title, l.tag, ""});
    std::weak_ptr<FPState> weak = fps;
    // Reads and writes the action state directly, so a new choice changes urlExpiration, which
    // ObjectURLContentView watches to ask for a new URL.
    ui::Binding<std::string> chosen([weak] { auto s = weak.lock(); return s ? *s->urlExpiration : std::string("0"); },
                                    [weak](std::string tag) {
                                        if (auto s = weak.lock()) s->urlExpiration = std::move(tag);
                                    });
    return ui::Picker("", chosen, std::move(items), ui::PickerStyle::popup).accessibility_label("URL lifetime");
}

// Keeps its choice in its own view state: the tags are the titles themselves rather than seconds,
// and FPState is not touched.
ui::Node SignatureComboBox2::body(ui::Context& cx) const {
    auto shown = cx.state<std::string>("Public URL");
    std::vector<ui::PickerItem> items;
    for (const char* title : {"Public URL", "Signed URL - 1 hour", "Signed URL - 8 hours", "Signed URL - 1 Day",
                              "Signed URL - 1 Week", "Signed URL - 1 Month"})
        items.push_back({title, std::string(title), ""});
    return ui::Picker("", shown.binding(), std::move(items), ui::PickerStyle::popup).accessibility_label("URL lifetime");
}

} // namespace orbisk::app
