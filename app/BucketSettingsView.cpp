// The bucket settings frame, the edit rule and the handling of an apply's
// answers. Main queue only.
#include "app/BucketSettingsView.h"

#include <algorithm>
#include <deque>
#include <string_view>

#include <tinyxml2.h>

#include "app/Store.h"
#include "platform/dispatch/dispatch.h"

namespace orbisk::app {

namespace {

const BucketChanges kSettings[] = {BucketChanges::versioning, BucketChanges::encryption, BucketChanges::acceleration,
                                   BucketChanges::policy,     BucketChanges::lifecycle,  BucketChanges::replication,
                                   BucketChanges::cors};

bool sendable(BucketChanges member) { return member != BucketChanges::storageClass && member != BucketChanges::logging; }

// What an apply's answer says: none when the change was accepted, else the
// message to show (the service's words with its code, or "" when the answer
// carries none). Accepted are {"status":"success"} and, as the engine relays
// it, the service's own answer to an accepted change (S3 answers an empty
// body; moto answers a policy with "True"). Refused are a messaging error
// (no engine), "error", any other JSON value (the error object) and an XML
// error document.
std::optional<std::string> refusalOf(const std::string& text, const KvMessages::Error& error) {
    if (error || text == "error") return std::string();
    if (auto answer = parseAnswer(text)) {
        if (answer->is_object() && answer->value("status", std::string()) == "success") return std::nullopt;
        if (!answer->is_object()) return std::string();
        std::string message = answer->value("message", std::string());
        const std::string code = answer->value("code", std::string());
        if (!code.empty()) message += message.empty() ? code : " (" + code + ")";
        return message;
    }
    tinyxml2::XMLDocument doc;
    if (!text.empty() && doc.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS && doc.RootElement() &&
        std::string_view(doc.RootElement()->Name()) == "Error") {
        auto part = [&doc](const char* name) {
            const auto* e = doc.RootElement()->FirstChildElement(name);
            return std::string(e && e->GetText() ? e->GetText() : "");
        };
        std::string message = part("Message");
        const std::string code = part("Code");
        if (!code.empty()) message += message.empty() ? code : " (" + code + ")";
        return message;
    }
    return std::nullopt;
}

struct AlertEntry {
    std::string message;
    std::function<void()> closed;
};
using AlertQueue = std::deque<AlertEntry>;

} // namespace

void dropBucketEdits(Store& store, Bucket& bucket) {
    store.objectWillChange();
    if (const BucketPtr clean = bucket.cleanBucket)
        for (BucketChanges member : kSettings) copySetting(bucket, *clean, member);
    bucket.bucketChanges.clear();
    bucket.dirty = false;
}

ui::Node ActionHeadline(std::string text) {
    return ui::Text(std::move(text)).font(ui::Font{0, ui::FontWeight::semibold, true}).padding(6, -10, 6, 0);
}

void applyEditRule(Store& store, Bucket& bucket, BucketChanges member) {
    store.objectWillChange();
    const BucketPtr clean = bucket.cleanBucket;
    if (!clean) return;
    if (sameSetting(bucket, *clean, member)) {
        bucket.dirty = false;
        bucket.bucketChanges.clear();
    } else {
        bucket.dirty = true;
        bucket.bucketChanges = {member};
    }
}

void applyBucketChanges(const std::shared_ptr<Store>& store, const BucketPtr& bucket, ApplyHandlers handlers) {
    struct Run {
        std::vector<BucketChanges> waiting;
        bool settled = false;
        bool over = false;  // every answer came, or the time ran out
        bool refused = false;
    };
    auto run = std::make_shared<Run>();
    for (BucketChanges m : bucket->bucketChanges)
        if (sendable(m) && std::find(run->waiting.begin(), run->waiting.end(), m) == run->waiting.end())
            run->waiting.push_back(m);
    auto settle = [run, handlers] {
        if (run->settled) return;
        run->settled = true;
        if (handlers.settled) handlers.settled();
    };
    if (run->waiting.empty()) {
        settle();
        if (handlers.accepted) handlers.accepted();
        return;
    }
    std::weak_ptr<Store> weakStore = store;
    auto refuse = [weakStore, bucket, handlers](const std::string& message) {
        auto restore = [weakStore, bucket] {
            if (auto s = weakStore.lock()) dropBucketEdits(*s, *bucket);
        };
        if (handlers.refused) handlers.refused(message, restore);
        else restore();
    };
    auto accepted = handlers.accepted;
    bucket->applyChanges([weakStore, bucket, run, settle, refuse, accepted](const std::string& text,
                                                                         const KvMessages::Error& error,
                                                                         BucketChanges member) {
        if (run->over) return;  // after the time-out: already reported
        run->waiting.erase(std::remove(run->waiting.begin(), run->waiting.end(), member), run->waiting.end());
        run->over = run->waiting.empty();
        settle();
        if (auto refusal = refusalOf(text, error)) {
            run->refused = true;
            return refuse(*refusal);
        }
        // What was applied is now the service's value: the clean copy follows,
        // so choosing the old value again is an edit that can be applied.
        if (auto s = weakStore.lock()) s->objectWillChange();
        if (bucket->cleanBucket) copySetting(*bucket->cleanBucket, *bucket, member);
        auto& pending = bucket->bucketChanges;
        pending.erase(std::remove(pending.begin(), pending.end(), member), pending.end());
        if (std::none_of(pending.begin(), pending.end(), sendable)) bucket->dirty = false;
        if (run->over && !run->refused && accepted) accepted();
    });
    dispatch::main_queue().after(kApplyAnswerLimit, [run, settle, refuse] {
        if (run->over) return;
        run->over = true;
        settle();
        refuse("The drive's engine did not answer within " + std::to_string(kApplyAnswerLimit.count()) + " seconds.");
    });
}

ui::Node ApplyButton::body(ui::Context& cx) const {
    auto store = cx.environmentObject<Store>();
    if (!store) return ui::Text("No application state");
    cx.observe(store);
    auto applyText = cx.state<std::string>("Apply Changes");
    auto applying = cx.state(false);
    auto alerts = cx.state(std::make_shared<AlertQueue>());
    const std::shared_ptr<AlertQueue> queue = alerts.get();
    // Re-renders through a state write, so a queued alert shows.
    auto alertCount = cx.state<std::size_t>(0);

    const BucketPtr& selected = store->selectedBucket();
    cx.observe(selected);  // its dirty mark
    const bool disabled = !*selected->dirty || applying.get();
    std::weak_ptr<Store> weakStore = store;
    const bool restoreRefused = restore;
    auto press = [weakStore, applyText, applying, queue, alertCount, restoreRefused] {
        auto s = weakStore.lock();
        if (!s || applying.get()) return;
        applyText.set("Applying Changes...");
        applying.set(true);
        ApplyHandlers handlers;
        handlers.settled = [applyText, applying] {
            applying.set(false);
            applyText.set("Apply Changes");
        };
        handlers.refused = [queue, alertCount, restoreRefused](const std::string& message, std::function<void()> closed) {
            if (restoreRefused) {
                queue->push_back({message, std::move(closed)});
            } else {
                // The edit stays, typed text and all, for another try.
                queue->push_back({message.empty() ? std::string(kNotAppliedText) : message, {}});
            }
            alertCount.set(queue->size());
        };
        applyBucketChanges(s, s->selectedBucket(), std::move(handlers));
    };

    ui::Alert alert;
    alert.title = "The change could not be applied";
    alert.message = queue->empty() ? std::string() : queue->front().message;
    alert.buttons = {ui::AlertButton{"OK", {}, ui::AlertButton::Role::normal}};
    ui::Binding<bool> alertShown(
        [queue] { return !queue->empty(); },
        [queue, alertCount](bool shown) {
            if (shown || queue->empty()) return;
            auto closed = std::move(queue->front().closed);
            queue->pop_front();
            alertCount.set(queue->size());
            if (closed) closed();
        });
    return ui::Button(applyText.get(), press)
        .default_action()
        .disable(disabled)
        .padding(8, 0, 8, 0)
        .frame(ui::Frame{{}, {}, {}, {}, {}, {}, ui::Alignment::trailing})
        .alert_when(alertShown, std::move(alert));
}

ui::Node BucketSettingsView::body(ui::Context& cx) const {
    // The content reads the selected bucket afresh: draw it again whenever
    // the store announces (another bucket, a load's end).
    if (auto store = cx.environmentObject<Store>()) cx.observe(store);
    std::vector<ui::Node> boxContent;
    boxContent.push_back(ActionHeadline(title));
    if (content) boxContent.push_back(content());
    return ui::VStack({
               ui::GroupBox("", std::move(boxContent)).accessibility_label(title),
               ui::view(ApplyButton{true}),
               ui::Spacer(),
           })
        .frame(ui::Frame{{}, {}, {}, ui::kInfinity, {}, {}, ui::Alignment::leading});
}

} // namespace orbisk::app
