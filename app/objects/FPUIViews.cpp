// The object action views and their root view. Each view keeps the newest
// request of each kind (a load, a change) in a tracker held in its state:
// answers to older requests and answers after the deadline are dropped, and
// the deadline itself reports that the drive did not answer. Main queue only.
#include <iostream>

#include <tinyxml2.h>

#include "app/buckets/Bucket.h"
#include "app/bucketpanes/BucketPanes.h"
#include "app/bucketpanes/BucketSettingsView.h"
#include "app/objects/FPUIViews.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ui/app.h"

namespace orbisk::app {

namespace {

// What came back for one request.
struct Answer {
    // The reply as received; empty when the deadline passed.
    std::string text;
    bool timedOut = false;
    bool noEngine = false;  // the messaging client found no engine for the drive
};

// The newest request of one kind of a view.
struct Tracker {
    // Serial number of the newest request. Raising it makes all earlier ones stale.
    std::uint64_t latest = 0;
    // True from sending until the first of answer and deadline; whichever comes second finds it
    // false.
    bool waiting = false;
};
using TrackerPtr = std::shared_ptr<Tracker>;

// Sends `command` for the state's item and drive unless either is empty
// (then false); `done` runs on the main queue with the answer, once, only
// while this is still the tracker's newest request.
bool sendNewest(const TrackerPtr& tracker, const FPState& fps, const std::string& command, nlohmann::json values,
                std::chrono::milliseconds deadline, std::function<void(const Answer&)> done) {
    // Copied now, so that the request keeps its item and drive even if the state moves on to
    // another.
    const std::string identifier = *fps.identifierName, domain = *fps.domain;
    if (identifier.empty() || domain.empty()) return false;
    // With request 1 still open, sending request 2 sets latest to 2. The answer to 1 then carries
    // serial 1, no longer matches, and is dropped.
    const std::uint64_t serial = ++tracker->latest;
    tracker->waiting = true;
    // Both the reply and the deadline get a copy of this closure. The copies share one tracker,
    // and that is what limits done to a single run.
    auto finish = [tracker, serial, done = std::move(done)](const Answer& answer) {
        if (tracker->latest != serial || !tracker->waiting) return;
        tracker->waiting = false;
        done(answer);
    };
    sendBucketCommand(BucketCommand{command, identifier, std::move(values)}, domain,
                      [finish, command](const std::string& text, const KvMessages::Error& error) {
                          // Answers can contain signed URLs, so the log gets the redacted text
                          // while the view gets the full one.
                          std::cout << command << ": " << redactSignatures(text) << std::endl;
                          // The tracker has no lock, so the answer is handed to the main queue
                          // before it is compared. Only the fact that there was an error is kept,
                          // not its content.
                          dispatch::main_queue().async([finish, text, noEngine = error.has_value()] {
                              finish(Answer{text, false, noEngine});
                          });
                      });
    // The deadline is not cancelled when an answer arrives. It still fires, and finish ignores it
    // because waiting is false or a newer serial is out.
    dispatch::main_queue().after(deadline, [finish] { finish(Answer{"", true, false}); });
    // Both paths to done are queued on the main queue, where the caller is running, so done cannot
    // run before this returns. Callers can therefore set their "in progress" state after the call
    // without overwriting an answer.
    return true;
}

// Why an answer is no success, in words for the status line.
std::string failureText(const Answer& a, std::chrono::milliseconds deadline) {
    // The timeout and the unreachable engine come first, because in those cases the text is not a
    // reply of the service.
    if (a.timedOut) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
        // Whole minutes from 120 seconds on: 119 gives "119 seconds", 120 gives "2 minutes", and
        // 150 also gives "2 minutes" because the division drops the rest.
        return seconds >= 120 ? "The drive's engine did not answer within " + std::to_string(seconds / 60) + " minutes."
                              : "The drive's engine did not answer within " + std::to_string(seconds) + " seconds.";
    }
    if (a.noEngine) return "The drive's engine could not be reached.";
    // An empty text counts as a failure here although accepted() takes it as success, so callers
    // for whom empty means something else must test it first.
    if (a.text.empty() || a.text == "error") return "The drive's engine reported a failure.";
    // The service's words and code, from its error document or the engine's error object.
    if (auto refused = serviceErrorOf(a.text); refused && !refused->text().empty())
        return "The service refused: " + refused->text();
    if (auto j = parseAnswer(a.text); j && j->is_object() && j->contains("message"))
        return "The service refused: " + j->value("message", std::string());
    // The last resort quotes the answer itself, cut so that a long document does not fill the
    // status line.
    return "The service answered: " + trunc(a.text, 300);
}

// A change the engine reports as made: the service's own answer (a copy's
// result document, an empty body) rather than "error", an error document or
// an error object.
bool accepted(const Answer& a) {
    // The bare word "error" is compared whole; a longer text containing it goes on to the tests
    // below.
    if (a.timedOut || a.noEngine || a.text == "error") return false;
    // The text may be XML, JSON or neither. A failed parse is no failure of the change; it only
    // means that this test has nothing to say.
    tinyxml2::XMLDocument doc;
    if (!a.text.empty() && doc.Parse(a.text.data(), a.text.size()) == tinyxml2::XML_SUCCESS && doc.RootElement() &&
        std::string(doc.RootElement()->Name()) == "Error")
        return false;
    if (auto j = parseAnswer(a.text); j && j->is_object() && j->value("status", std::string()) == "error") return false;
    // Whatever was not recognised as a failure counts as success, including an empty body.
    return true;
}

// The metadata of a successful load: a JSON object; header names compared
// without regard to case (HTTP's rule).
std::optional<nlohmann::json> metadataOf(const Answer& a) {
    // Gives no reason for a missing result; callers pass the same answer to failureText for that.
    if (a.timedOut || a.noEngine) return std::nullopt;
    auto j = parseAnswer(a.text);
    if (!j || !j->is_object()) return std::nullopt;
    return j;
}
std::optional<std::string> header(const nlohmann::json& object, const std::string& name) {
    for (const auto& [key, value] : object.items()) {
        // Equal lengths are needed before the loop, which uses one index for both names. Values
        // that are not strings are passed over as if the header were absent.
        if (key.size() != name.size() || !value.is_string()) continue;
        bool same = true;
        for (std::size_t i = 0; i < key.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return value.get<std::string>();
    }
    // Absence is a result of its own: callers read it as the STANDARD class or as no encryption.
    return std::nullopt;
}

// The item and drive, for the change watches that load again.
std::string itemKey(const FPState& fps) { return *fps.identifierName + "\n" + *fps.domain; }

// One label and id for the status of every action view.
ui::Node statusLine(const std::string& text) { return ui::Text(text).accessibility_label("Status").id("status"); }

const ui::Font kHeadlineRegular{0, ui::FontWeight::regular, true};
const ui::Font kTitle{0, ui::FontWeight::semibold, true};

} // namespace

// ---- URL -------------------------------------------------------------------

ui::Node ObjectURLContentView::body(ui::Context& cx) const {
    auto fps = cx.environmentObject<FPState>();
    if (!fps) return ui::Text("No action state");
    cx.observe(fps);
    auto url = cx.state<std::string>("");
    auto status = cx.state<std::string>("");
    // Kept in the view's state, so that requests started from different builds of the body are
    // counted together and a late answer can be told from the newest.
    const TrackerPtr loads = cx.state(std::make_shared<Tracker>()).get();
    // The closures below hold the state weakly: a button or a pending answer does not keep it
    // alive, and each one checks that it still exists.
    std::weak_ptr<FPState> weak = fps;
    auto request = [weak, url, status, loads] {
        auto s = weak.lock();
        if (!s) return;
        const bool sent = sendNewest(loads, *s, "getObjectURL", {{"expiration", *s->urlExpiration}}, kLoadDeadline,
                                     [url, status](const Answer& a) {
                                         // Three outcomes: an object with a string "url" is shown,
                                         // an object without one means that the path is unknown,
                                         // and anything else is explained by failureText.
                                         auto j = metadataOf(a);
                                         const bool hasURL = j && j->contains("url") && (*j)["url"].is_string();
                                         if (hasURL) {
                                             url.set((*j)["url"].get<std::string>());
                                             status.set("");
                                         } else if (j) {
                                             status.set("The drive knows no object at this path.");
                                         } else {
                                             status.set(failureText(a, kLoadDeadline));
                                         }
                                     });
        // Set only when a request went out. With an empty item or drive no answer would come to
        // replace this text.
        if (sent) status.set("Asking the drive for the URL...");
    };
    // Joins everything the URL depends on, so a change of item, drive or lifetime each asks for a
    // new one. Choosing 1 hour instead of public, for example, changes the last part from "0" to
    // "3600".
    const std::string watched = itemKey(*fps) + "\n" + *fps->urlExpiration;
    return ui::VStack({
               ui::Text("Object URL").font(kTitle),
               ui::Text("Copy the public facing URL of an object, or a pre-signed URL that is valid for a specific "
                        "length of time.")
                   .font(kHeadlineRegular),
               ui::HStack({ui::view(SignatureComboBox{})}),
               // As wide as the window inside its margins: a long signed URL
               // wraps there instead of running past the right edge.
               ui::TextEditor(url.binding())
                   .accessibility_label("URL")
                   .frame(ui::Frame{{}, 140, {}, ui::kInfinity, {}, {}, ui::Alignment::leading})
                   .border(ui::Color{211, 211, 211}, 1),
               ui::Button("Copy URL",
                          [weak, url, status] {
                              // Takes the editor's text at the moment of the click. The copy needs
                              // no action state; only the copiedToClipboard flag does.
                              ui::pasteboard().set_string(url.get());
                              if (auto s = weak.lock()) s->copiedToClipboard = true;
                              status.set("Copied.");
                          }),
               statusLine(status.get()),
           })
        .frame(ui::Frame{460, 400, {}, {}, {}, {}, ui::Alignment::top})
        .padding(20)
        .template onChange<std::string>(watched, [request](const std::string&, const std::string&) { request(); })
        .onAppear(request);
}

// ---- Glacier restore -------------------------------------------------------

namespace {
// The button's idle text, restored when another item loads and when a restore could not be
// started.
constexpr const char* kInitiate = "Initiate Restore...";
}

// What the store says of the object's class when the view is shown: the
// file manager's copy of it may be older than another client's change.
enum class Archived { reading, yes, no, unknown };

// Loads the storage class first and lets the restore be started unless the object is known not to
// be archived. Loads and restores have separate trackers, so a new load does not discard the
// answer to a restore under way.
ui::Node ObjectGlacierRestoreContentView::body(ui::Context& cx) const {
    auto fps = cx.environmentObject<FPState>();
    if (!fps) return ui::Text("No action state");
    cx.observe(fps);
    auto applyText = cx.state<std::string>(kInitiate);
    auto status = cx.state<std::string>("");
    auto applying = cx.state(false);
    // Starts as reading, which keeps the button disabled until the first load has been answered.
    auto archived = cx.state(Archived::reading);
    const TrackerPtr applies = cx.state(std::make_shared<Tracker>()).get();
    const TrackerPtr loads = cx.state(std::make_shared<Tracker>()).get();
    std::weak_ptr<FPState> weak = fps;
    ui::Binding<std::string> tier([weak] { auto s = weak.lock(); return s ? rawValue(*s->glacierRestoreTier) : std::string(); },
                                  [weak](std::string raw) {
                                      auto s = weak.lock();
                                      // Text that is no known tier leaves the earlier choice in
                                      // place.
                                      if (auto t = fromRawValue<GlacierRestoreType>(raw); s && t) s->glacierRestoreTier = *t;
                                  });
    // Reads the class from the store (S3 names no class for STANDARD). A
    // load that fails leaves the choice to the store: Initiate stays.
    auto load = [weak, status, archived, loads, applyText] {
        auto s = weak.lock();
        if (!s) return;
        const bool sent = sendNewest(loads, *s, "getObjectMetadata", nlohmann::json::object(), kLoadDeadline,
                                     [status, archived](const Answer& a) {
                                         auto j = metadataOf(a);
                                         if (!j) {
                                             // Unknown does not disable the button, unlike reading
                                             // and no.
                                             archived.set(Archived::unknown);
                                             status.set("The storage class could not be read. " +
                                                        failureText(a, kLoadDeadline));
                                             return;
                                         }
                                         const std::string cls =
                                             header(*j, "x-amz-storage-class").value_or("STANDARD");
                                         // Only these two classes count as archived. Any other,
                                         // such as STANDARD_IA, disables the button and is named
                                         // in the status line.
                                         const bool cold = cls == "GLACIER" || cls == "GLACIER_DEEP_ARCHIVE";
                                         archived.set(cold ? Archived::yes : Archived::no);
                                         status.set(cold ? ""
                                                         : "The object is not archived in Glacier (its storage class "
                                                           "is " + cls + "); there is nothing to restore.");
                                     });
        // The resets below come after the send, which is possible because the answer is still
        // queued. If nothing was sent, the view stays as it was.
        if (!sent) return;
        archived.set(Archived::reading);
        applyText.set(kInitiate);
        status.set("");
    };
    auto initiate = [weak, applyText, status, applying, applies] {
        auto s = weak.lock();
        if (!s) return;
        // The number of days goes out as text, like the tier.
        const bool sent = sendNewest(applies, *s, "initiateGlacierRestore",
                                     {{"tier", rawValue(*s->glacierRestoreTier)}, {"days", "5"}}, kApplyDeadline,
                                     [applyText, status, applying](const Answer& a) {
                                         // Cleared first, before the outcomes are told apart, so
                                         // that a timeout or refusal also makes the button usable
                                         // again.
                                         applying.set(false);
                                         // Only the exact word "initiated" is a success;
                                         // accepted() is not used, as it would also take an empty
                                         // answer for one.
                                         if (!a.timedOut && !a.noEngine && a.text == "initiated") {
                                             applyText.set("Restore in progress...");
                                             status.set("The restore was started; the object can be read once it is "
                                                        "restored.");
                                             return;
                                         }
                                         // An empty answer is tested before failureText is asked,
                                         // which would report it as a failure of the engine
                                         // instead of an unknown path.
                                         applyText.set(kInitiate);
                                         if (!a.timedOut && !a.noEngine && a.text.empty())
                                             status.set("The restore was not started: the drive knows no object at "
                                                        "this path.");
                                         else
                                             status.set("The restore was not started. " + failureText(a, kApplyDeadline));
                                     });
        if (!sent) return;
        applying.set(true);
        applyText.set("Starting Restore...");
        status.set("");
    };
    // The class decides label and state of the button together: reading hides the action text,
    // reading and no disable it, and yes and unknown leave it enabled unless a restore is being
    // sent.
    const Archived known = archived.get();
    return ui::VStack({
               ui::GroupBox("", {ActionHeadline("Restore Object from Glacier"),
                                 ui::Picker("", tier,
                                            {{"Bulk retrieval (5-12 hours)", "bulk", ""},
                                             {"Standard retrieval (3-5 hours)", "standard", ""},
                                             {"Expedited Retrieval (1-5 minutes with objects less than 250MB)",
                                              "expedited", ""}},
                                            ui::PickerStyle::radio)
                                     .accessibility_label("Retrieval tier")
                                     .padding(5, 0, 5, 0)
                                     .frame(fillWidth())})
                   .accessibility_label("Restore Object from Glacier")
                   .frame(fillWidth()),
               ui::Button(known == Archived::reading ? std::string("Reading the storage class...") : applyText.get(),
                          initiate)
                   .accessibility_label("Initiate Restore")
                   .default_action()
                   .disable(applying.get() || known == Archived::reading || known == Archived::no)
                   .frame(ui::Frame{{}, {}, {}, {}, {}, {}, ui::Alignment::trailing})
                   .padding(8, 0, 8, 0),
               statusLine(status.get()),
           })
        .frame(ui::Frame{{}, {}, {}, ui::kInfinity, {}, ui::kInfinity, ui::Alignment::top})
        .onChange<std::string>(itemKey(*fps), [load](const std::string&, const std::string&) { load(); })
        .onAppear(load);
}

// ---- encryption and storage class --------------------------------------------

namespace {

// What a settings load found: nothing yet, a failure, or the object's value
// (its raw text; `key` for SSE-KMS).
struct Loaded {
    // A default Loaded is one still loading, which is how load() resets the view.
    enum class Kind { loading, failed, read } kind = Kind::loading;
    // Kept as raw text so that a value without a matching enum constant can still be shown and
    // compared.
    std::string value;
    std::string key;
    bool operator==(const Loaded&) const = default;
};

// The load and Apply of one object setting, shared by the encryption and
// storage class views: the load fills `loaded` and the choice; Apply sends
// `command` and loads again once it was made.
struct SettingFlow {
    // A flow is copied into callbacks. The copies refer to the same view state and trackers, so
    // what one sets the others see.
    std::weak_ptr<FPState> fps;
    ui::State<Loaded> loaded;
    // What the picker shows. It equals the loaded value after a successful load and differs from
    // it only once the user picks something else.
    ui::State<std::string> choice;  // raw value; "" none selected
    ui::State<std::string> status;
    ui::State<bool> applying;
    // Separate, so that the load which follows a change does not outdate an Apply, nor the
    // reverse.
    TrackerPtr loads, applies;
    // The setting from the object's metadata: its raw value, or none for an
    // answer that says nothing about it.
    std::function<Loaded(const nlohmann::json& metadata)> read;
    // May be empty. It runs after the loaded value and the choice are set, and the views use it to
    // copy the value into the action state.
    std::function<void(const Loaded&)> afterLoad;
    // Placed in the middle of sentences such as "The encryption could not be read.", hence without
    // an article or capital.
    std::string noun;  // "encryption", "storage class"

    // A fresh load (shown, another item) clears the status line; the one
    // after a change keeps its outcome there.
    void load(bool fresh) const {
        auto s = fps.lock();
        if (!s) return;
        // The answer arrives after this call has returned, so the callback carries a copy of the
        // flow instead of this.
        auto self = *this;
        const bool sent = sendNewest(loads, *s, "getObjectMetadata", nlohmann::json::object(), kLoadDeadline,
                                     [self](const Answer& a) { self.takeLoad(a); });
        if (sent) {
            // Back to loading with no choice: that disables both the picker and Apply until
            // takeLoad runs, so an old value cannot be applied to a new item.
            loaded.set(Loaded{});
            choice.set("");
            if (fresh) status.set("");
        }
    }
    void takeLoad(const Answer& a) const {
        auto j = metadataOf(a);
        if (!j) {
            // After a failed load the picker is enabled again with nothing selected, and the views
            // accept any choice for Apply, as there is no value to compare it with.
            loaded.set(Loaded{Loaded::Kind::failed, "", ""});
            choice.set("");
            status.set("The " + noun + " could not be read. " + failureText(a, kLoadDeadline));
            return;
        }
        Loaded found = read(*j);
        loaded.set(found);
        // Makes choice and loaded value equal, which leaves Apply disabled until the user changes
        // something.
        choice.set(found.value);
        if (afterLoad) afterLoad(found);
    }
    // Sends one change. On success the setting is read again, so the view shows what the store
    // holds and not what was asked for. On failure the choice stays and can be applied again.
    void apply(const std::string& command, nlohmann::json values, const std::string& done) const {
        auto s = fps.lock();
        if (!s) return;
        auto self = *this;
        const bool sent = sendNewest(applies, *s, command, std::move(values), kApplyDeadline,
                                     [self, done](const Answer& a) {
                                         self.applying.set(false);
                                         if (accepted(a)) {
                                             // Set before the reload, which keeps it unless that
                                             // load fails and reports its own message.
                                             self.status.set(done);
                                             self.load(false);
                                         } else {
                                             self.status.set("The " + self.noun + " was not changed. " +
                                                             failureText(a, kApplyDeadline));
                                         }
                                     });
        if (sent) {
            applying.set(true);
            status.set("Applying...");
        }
    }
};

SettingFlow settingFlow(ui::Context& cx, const std::shared_ptr<FPState>& fps, std::string noun) {
    // The two trackers fill loads and applies, in the order of the members. The two empty
    // functions are read and afterLoad: a view must set read before any load, because takeLoad
    // calls it unchecked.
    SettingFlow f{fps,
                  cx.state(Loaded{}),
                  cx.state<std::string>(""),
                  cx.state<std::string>(""),
                  cx.state(false),
                  cx.state(std::make_shared<Tracker>()).get(),
                  cx.state(std::make_shared<Tracker>()).get(),
                  {},
                  {},
                  std::move(noun)};
    return f;
}

// What the line under a setting's choices says about the loaded value.
std::string loadedLine(const Loaded& l, const std::string& noun, bool listed) {
    // The line is empty after a failure, which the status line already explains, and for a value
    // that the picker itself can show.
    if (l.kind == Loaded::Kind::loading) return "Reading the " + noun + "...";
    if (l.kind == Loaded::Kind::read && !listed) return "Current " + noun + ": " + l.value;
    return "";
}

} // namespace

ui::Node ObjectEncryptionContentView::body(ui::Context& cx) const {
    auto fps = cx.environmentObject<FPState>();
    if (!fps) return ui::Text("No action state");
    cx.observe(fps);
    SettingFlow flow = settingFlow(cx, fps, "encryption");
    // Held in the view's state and by shared pointer: fetchKeys takes a weak reference from it to
    // find out whether the box still exists when the keys arrive.
    const std::shared_ptr<JComboBox> keys = cx.state(std::make_shared<JComboBox>()).get();
    // Set again on every build, so a key chosen in the box goes to the state that the view is
    // showing now.
    keys->fps = fps;
    std::weak_ptr<FPState> weak = fps;
    flow.read = [](const nlohmann::json& m) {
        // The customer key header is tested first because it decides alone; the general header is
        // read only without it.
        if (header(m, "x-amz-server-side-encryption-customer-algorithm"))
            return Loaded{Loaded::Kind::read, rawValue(EncryptionType::customer), ""};
        auto type = header(m, "x-amz-server-side-encryption");
        if (!type) return Loaded{Loaded::Kind::read, rawValue(EncryptionType::none), ""};
        auto key = header(m, "x-amz-server-side-encryption-aws-kms-key-id");
        // The type is kept as the service wrote it, even if it is no known EncryptionType. The key
        // header can hold a full ARN, of which only the id is kept for comparison.
        return Loaded{Loaded::Kind::read, *type, key ? keyIdOf(*key) : std::string()};
    };
    flow.afterLoad = [weak, keys](const Loaded& l) {
        auto s = weak.lock();
        if (!s) return;
        // An unknown type leaves the enum field as it was, but the key id is overwritten in any
        // case, so a key of the previous object does not linger.
        if (auto t = fromRawValue<EncryptionType>(l.value)) s->encryptionEnabled = *t;
        s->encryptionKeyID = l.key;
        // Keys are fetched only for an SSE-KMS object, since on others that row has no tag to
        // select.
        if (l.value == rawValue(EncryptionType::kms)) keys->fetchKeys(*s->identifierName, *s->domain);
    };

    const Loaded loaded = flow.loaded.get();
    const std::string choice = flow.choice.get();
    const bool kmsObject = loaded.kind == Loaded::Kind::read && loaded.value == rawValue(EncryptionType::kms);
    std::vector<ui::PickerItem> items = {
        {"None", rawValue(EncryptionType::none), ""},
        {"Amazon S3 Key (SSE-S3)", rawValue(EncryptionType::s3), ""},
        // SSE-KMS is kept (with another key) only on an object that has it.
        {"Amazon Key Management Service Key (SSE-KMS)",
         kmsObject ? std::optional<std::string>(rawValue(EncryptionType::kms)) : std::nullopt, ""},
        {"Customer Keys (SSE-C)", std::nullopt, ""},
    };
    // Tells whether the picker can show the loaded value by itself. If not, a "Current encryption"
    // line names it.
    bool listed = false;
    for (const auto& item : items) listed = listed || (item.tag && *item.tag == loaded.value);
    // The SSE-C row has no tag to match, so customer keys are counted as listed here.
    listed = listed || loaded.value == rawValue(EncryptionType::customer);
    // A choice is written twice: the raw text drives the comparison and Apply, the enum keeps the
    // shared action state in step.
    ui::Binding<std::string> selection([flow] { return flow.choice.get(); },
                                       [flow, weak](std::string raw) {
                                           flow.choice.set(raw);
                                           auto s = weak.lock();
                                           if (auto t = fromRawValue<EncryptionType>(raw); s && t) s->encryptionEnabled = *t;
                                       });
    const std::string key = *fps->encryptionKeyID;
    // For SSE-KMS the key counts too. If the object has key A and the user picks key B, the type
    // is unchanged but the key differs, so Apply is enabled.
    const bool differs = choice != loaded.value || (choice == rawValue(EncryptionType::kms) && key != loaded.key);
    // Apply needs a choice, a finished load, a difference from the loaded value and no change
    // under way. After a failed load any choice will do. SSE-KMS also needs a key id.
    const bool canApply = !choice.empty() && loaded.kind != Loaded::Kind::loading &&
                          (loaded.kind == Loaded::Kind::failed || differs) && !flow.applying.get() &&
                          !(choice == rawValue(EncryptionType::kms) && key.empty());

    std::vector<ui::Node> parts;
    parts.push_back(ui::GroupBox("", {ActionHeadline("Object Server Side Encryption"),
                                      ui::Picker("", selection, std::move(items), ui::PickerStyle::radio)
                                          .accessibility_label("Encryption")
                                          .disable(loaded.kind == Loaded::Kind::loading)
                                          .padding(5, 0, 5, 0)
                                          .frame(fillWidth())})
                        .accessibility_label("Object Server Side Encryption")
                        .frame(fillWidth()));
    if (std::string line = loadedLine(loaded, "encryption", listed); !line.empty())
        parts.push_back(ui::Text(line).id("loaded"));
    // Shown for the choice and not for the loaded value, so it disappears as soon as another type
    // is picked. The first line is the id that Apply would send, the box below it a way to replace
    // it.
    if (choice == rawValue(EncryptionType::kms)) {
        parts.push_back(ui::Text("Key"));
        parts.push_back(ui::Text(key).accessibility_label("Key id").id("encryption:key"));
        parts.push_back(ui::view(ComboBox{keys}));
    }
    parts.push_back(ui::Button("Apply Changes",
                               [flow, weak] {
                                   auto s = weak.lock();
                                   if (!s) return;
                                   const std::string type = flow.choice.get();
                                   // The state can still hold a key id when the choice is no
                                   // longer SSE-KMS; it is blanked here so that it is not sent
                                   // with another type.
                                   const std::string keyID =
                                       type == rawValue(EncryptionType::kms) ? *s->encryptionKeyID : std::string();
                                   flow.apply("setObjectEncryption", {{"encryptionType", type}, {"encryptionKeyID", keyID}},
                                              "The encryption was changed.");
                               })
                        .default_action()
                        .disable(!canApply)
                        .frame(ui::Frame{{}, {}, {}, {}, {}, {}, ui::Alignment::trailing})
                        .padding(8, 0, 8, 0));
    parts.push_back(statusLine(flow.status.get()));
    return ui::VStack(std::move(parts))
        .frame(ui::Frame{{}, {}, {}, ui::kInfinity, {}, ui::kInfinity, ui::Alignment::top})
        .onChange<std::string>(itemKey(*fps), [flow](const std::string&, const std::string&) { flow.load(true); })
        .onAppear([flow] { flow.load(true); });
}

// Uses the same load and Apply flow as the encryption view, with a single value and no key.
ui::Node ObjectStorageClassContentView::body(ui::Context& cx) const {
    auto fps = cx.environmentObject<FPState>();
    if (!fps) return ui::Text("No action state");
    cx.observe(fps);
    SettingFlow flow = settingFlow(cx, fps, "storage class");
    std::weak_ptr<FPState> weak = fps;
    flow.read = [](const nlohmann::json& m) {
        // S3 names no class for STANDARD objects.
        return Loaded{Loaded::Kind::read, header(m, "x-amz-storage-class").value_or("STANDARD"), ""};
    };
    flow.afterLoad = [weak](const Loaded& l) {
        auto s = weak.lock();
        // A class without an enum constant leaves the state's field alone; the loaded text still
        // names it on screen.
        if (auto c = fromRawValue<StorageClassType>(l.value); s && c) s->storageClassType = *c;
    };
    const Loaded loaded = flow.loaded.get();
    const std::string choice = flow.choice.get();
    std::vector<ui::PickerItem> items;
    bool listed = false;
    // Builds the rows and checks in the same pass whether the object's class is among them. If it
    // is not, no row matches the choice and the class is named below the picker.
    for (const auto& [label, c] : kStorageClassRows) {
        items.push_back({label, rawValue(c), ""});
        listed = listed || rawValue(c) == loaded.value;
    }
    ui::Binding<std::string> selection([flow] { return flow.choice.get(); },
                                       [flow, weak](std::string raw) {
                                           flow.choice.set(raw);
                                           auto s = weak.lock();
                                           if (auto c = fromRawValue<StorageClassType>(raw); s && c) s->storageClassType = *c;
                                       });
    // With STANDARD loaded, Apply stays disabled until another row is picked, and is disabled
    // again when the user returns to STANDARD. After a failed load every row can be applied.
    const bool canApply = !choice.empty() && loaded.kind != Loaded::Kind::loading &&
                          (loaded.kind == Loaded::Kind::failed || choice != loaded.value) && !flow.applying.get();
    std::vector<ui::Node> box = {
        ui::Text("Amazon S3 offers a range of storage classes for the objects that you store. You choose a class "
                 "depending on your use case scenario and performance access requirements. All of these storage "
                 "classes offer high durability.")
            .font(kHeadlineRegular)
            .padding(8),
        ui::Picker("", selection, std::move(items), ui::PickerStyle::radio)
            .accessibility_label("Storage class")
            .disable(loaded.kind == Loaded::Kind::loading)
            .padding(5, 0, 5, 0)
            .frame(fillWidth()),
    };
    if (std::string line = loadedLine(loaded, "storage class", listed); !line.empty())
        box.push_back(ui::Text(line).id("loaded"));
    return ui::VStack({
               ui::GroupBox("", {ActionHeadline("Storage Class"), ui::VStack(std::move(box))})
                   .accessibility_label("Storage Class"),
               ui::Button("Apply Changes",
                          [flow] {
                              // Reads the choice at the click. It cannot be empty then, because
                              // canApply disables the button without one.
                              flow.apply("setObjectStorageClass", {{"storageClass", flow.choice.get()}},
                                         "The storage class was changed.");
                          })
                   .default_action()
                   .disable(!canApply)
                   .frame(ui::Frame{{}, {}, {}, {}, {}, {}, ui::Alignment::trailing})
                   .padding(8, 0, 0, 0),
               statusLine(flow.status.get()),
               ui::Spacer(),
           })
        .frame(ui::Frame{{}, {}, {}, ui::kInfinity, {}, ui::kInfinity, ui::Alignment::center})
        .padding(20)
        .onChange<std::string>(itemKey(*fps), [flow](const std::string&, const std::string&) { flow.load(true); })
        .onAppear([flow] { flow.load(true); });
}

// ---- access control list -------------------------------------------------------

ui::Node ObjectACLContentView::body(ui::Context& cx) const {
    auto fps = cx.environmentObject<FPState>();
    if (!fps) return ui::Text("No action state");
    cx.observe(fps);
    auto owner = cx.state(S3User{});
    // The grants as last read. They stay untouched while the rows are edited in acl and serve only
    // to tell whether something changed.
    auto loadedGrants = cx.state(std::vector<S3Grant>{});
    auto status = cx.state<std::string>("");
    auto applying = cx.state(false);
    // Shared with the rows, whose pop-ups write into it; Apply sends its contents.
    const std::shared_ptr<S3ACL> acl = cx.state(std::make_shared<S3ACL>()).get();
    const TrackerPtr loads = cx.state(std::make_shared<Tracker>()).get();
    const TrackerPtr applies = cx.state(std::make_shared<Tracker>()).get();
    cx.observe(acl);  // a writable pop-up's choice
    std::weak_ptr<FPState> weak = fps;

    // A fresh load (shown, another item) clears the status line; the one
    // after a change keeps its outcome there.
    auto load = std::make_shared<std::function<void(bool)>>();
    *load = [weak, owner, loadedGrants, status, acl, loads](bool fresh) {
        auto s = weak.lock();
        if (!s) return;
        const bool sent = sendNewest(loads, *s, "getACL", nlohmann::json::object(), kLoadDeadline,
                                     [weak, owner, loadedGrants, status, acl](const Answer& a) {
                                         // Cleared before the result is examined, so a failure
                                         // ends the loading state too. An outdated answer does not
                                         // get here; the newer request clears the flag instead.
                                         if (auto st = weak.lock()) st->loading = false;
                                         auto parsed = (a.timedOut || a.noEngine) ? std::nullopt : parseACL(a.text);
                                         if (!parsed) {
                                             status.set("The permissions could not be read. " +
                                                        failureText(a, kLoadDeadline));
                                             return;
                                         }
                                         // The announcement comes before the new rows are stored,
                                         // as observers expect to hear of a change ahead of it.
                                         acl->objectWillChange();
                                         acl->ACL = parsed->grants;
                                         owner.set(parsed->owner);
                                         // The same list goes to both sides of the comparison, so
                                         // right after a load nothing counts as changed.
                                         loadedGrants.set(parsed->grants);
                                     });
        if (sent) {
            // Safe to set after sending, because the answer that clears it is queued behind the
            // code running now.
            s->loading = true;
            if (fresh) status.set("");
        }
    };
    // The strong references are in the Apply and onAppear closures; the change watch needs only
    // this weak one.
    std::weak_ptr<std::function<void(bool)>> reload = load;

    ui::Node rows = grantRows(acl, true, ui::Alignment::leading);
    // A parsed document gives at least one row, so an empty baseline means that nothing has been
    // read yet, and Apply stays disabled. Setting a row back to its first value also disables it
    // again.
    const bool changed = !loadedGrants.get().empty() && acl->ACL != loadedGrants.get();
    auto apply = [weak, owner, status, applying, acl, applies, load] {
        auto s = weak.lock();
        if (!s) return;
        const S3User o = owner.get();
        nlohmann::json ownerJSON = {{"ID", o.ID}};
        // parseACL puts the ID in place of a missing name. Equal values therefore mean that the
        // document had no name, and none is sent.
        if (o.displayName != o.ID) ownerJSON["DisplayName"] = o.displayName;
        // Sends the owner and the complete set of grants, not just the edited rows. A row set to
        // NONE is left out by grantsToSend, which is how a grant is withdrawn.
        const bool sent = sendNewest(applies, *s, "setObjectACL", {{"owner", ownerJSON}, {"grants", grantsToSend(acl->ACL)}},
                                     kApplyDeadline, [status, applying, load](const Answer& a) {
                                         applying.set(false);
                                         if (accepted(a)) {
                                             // Set before the reload, which is called with false
                                             // so that this message stays visible while the rows
                                             // are read again.
                                             status.set("The permissions were changed.");
                                             (*load)(false);
                                         } else {
                                             status.set("The permissions were not changed. " +
                                                        failureText(a, kApplyDeadline));
                                         }
                                     });
        if (sent) {
            applying.set(true);
            status.set("Applying...");
        }
    };
    // The rows' names are cut to their column; a canonical id is longer, so
    // the owner's is shown whole on a line of its own.
    const std::string ownerLine = owner.get().ID.empty() ? std::string() : "Owner: " + owner.get().ID;
    return ui::VStack({
               ui::Text("ACL").font(kTitle),
               ui::Text(ownerLine).accessibility_label("Owner").id("acl:owner"),
               ui::HStack({ui::Text("").frame(ui::Frame{130, {}, {}, {}, {}, {}, ui::Alignment::trailing}),
                           ui::Text("").frame(ui::Frame{100, {}, {}, {}, {}, {}, ui::Alignment::center})})
                   .frame(ui::Frame{480, {}, {}, {}, {}, {}, ui::Alignment::leading}),
               ui::VStack({std::move(rows)}),
               ui::HStack({ui::Button("Apply Changes", apply)
                               .default_action()
                               .disable(!changed || applying.get())
                               .frame(ui::Frame{{}, {}, {}, {}, {}, {}, ui::Alignment::trailing})}),
               statusLine(status.get()),
           })
        .padding(10)
        .frame(ui::Frame{500, 500, {}, {}, {}, {}, ui::Alignment::top})
        .onChange<std::string>(itemKey(*fps), [reload](const std::string&, const std::string&) {
            // Another item is a fresh load, so the outcome shown for the previous one is cleared.
            if (auto l = reload.lock()) (*l)(true);
        })
        .onAppear([load] { (*load)(true); });
}

// ---- root ------------------------------------------------------------------------

ui::Node DContentView::body(ui::Context& cx) const {
    auto fps = cx.environmentObject<FPState>();
    if (!fps) return ui::Text("No action state");
    cx.observe(fps);
    ui::Node shown;
    // Read on every build of an observed state, so a change of mode replaces the view shown. Each
    // object view takes the state from the environment, which is why none is passed here.
    switch (*fps->mode) {
    case ModalMode::objectEncryption: shown = ui::view(ObjectEncryptionContentView{}); break;
    case ModalMode::objectStorageClass: shown = ui::view(ObjectStorageClassContentView{}); break;
    case ModalMode::objectGlacierRestore: shown = ui::view(ObjectGlacierRestoreContentView{}); break;
    case ModalMode::objectACL: shown = ui::view(ObjectACLContentView{}); break;
    case ModalMode::objectURL: shown = ui::view(ObjectURLContentView{}); break;
    default: shown = ui::Text("none"); break;  // the bucket modes need the application's state
    }
    std::weak_ptr<FPState> weak = fps;
    return ui::VStack({
        std::move(shown),
        ui::Button("Close",
                   [weak] {
                       auto s = weak.lock();
                       // Without an extension context the button does nothing; otherwise closing
                       // means completing the context's request.
                       if (s && s->extensionContext) s->extensionContext->completeRequest();
                   })
            .frame(ui::Frame{{}, {}, {}, {}, {}, {}, ui::Alignment::trailing})
            .padding(10),
    });
}

} // namespace orbisk::app
