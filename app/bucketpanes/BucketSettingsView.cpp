// The bucket settings frame, the edit rule and the handling of an apply's
// answers. Main queue only.
#include "app/bucketpanes/BucketSettingsView.h"

#include <algorithm>
#include <deque>
#include <string_view>

#include "app/connections/Store.h"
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
// (no engine), "error", the engine's error object, any other JSON value and
// an XML error document.
std::optional<std::string> refusalOf(const std::string& text, const KvMessages::Error& error) {
    if (error || text == "error") return std::string();
    if (auto refused = serviceErrorOf(text)) return refused->text();
    if (auto answer = parseAnswer(text)) {
        if (!answer->is_object()) return std::string();
        if (answer->value("status", nlohmann::json()) == "success") return std::nullopt;
        auto part = [&answer](const char* key) {
            auto it = answer->find(key);
            return it != answer->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        return ServiceError{part("code"), part("message")}.text();
    }
    return std::nullopt;
}

// What the pane says when the answer to a timed-out apply comes after all.
std::string lateAnswerNotice(const std::optional<std::string>& refusal) {
    const std::string late = "The drive's engine answered after the time-out: ";
    if (!refusal) return late + "the change was applied. The pane shows the setting as the service now holds it.";
    return late + "the change was refused" + (refusal->empty() ? std::string(".") : ": " + *refusal);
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
        bool timedOut = false;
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
    {
        store->objectWillChange();
        bucket->applyNotice.clear();
    }
    // An answer after the time-out: the request may still have changed the
    // bucket. What the service holds now is read into the bucket and its
    // clean copy (an edit of that setting made since stays), and the pane
    // says what became of the change.
    auto late = [weakStore, bucket](const std::string& text, const KvMessages::Error& error, BucketChanges member) {
        if (auto s = weakStore.lock()) s->objectWillChange();
        bucket->applyNotice = lateAnswerNotice(refusalOf(text, error));
        const std::optional<BucketLoad> load = loadOf(member);
        if (!load) return;
        const auto& pending = bucket->bucketChanges;
        const BucketPtr edited =
            std::find(pending.begin(), pending.end(), member) != pending.end() ? bucket->copy() : nullptr;
        bucket->load(*load, [weakStore, bucket, edited, member](const std::string&, const KvMessages::Error&) {
            auto s = weakStore.lock();
            if (!s) return;
            s->objectWillChange();
            bucket->objectWillChange();
            if (!edited) return;
            copySetting(*bucket, *edited, member);
            applyEditRule(*s, *bucket, member);
        });
    };
    auto accepted = handlers.accepted;
    bucket->applyChanges([weakStore, bucket, run, settle, refuse, accepted, late](const std::string& text,
                                                                               const KvMessages::Error& error,
                                                                               BucketChanges member) {
        if (run->timedOut) return late(text, error, member);
        if (run->over) return;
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
        run->timedOut = true;
        settle();
        refuse("The drive's engine did not answer within " + std::to_string(kApplyAnswerLimit.count()) +
               " seconds. Should it answer later, this pane will say what became of the change.");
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
    auto button = ui::Button(applyText.get(), press)
                      .default_action()
                      .disable(disabled)
                      .padding(8, 0, 8, 0)
                      .frame(ui::Frame{{}, {}, {}, {}, {}, {}, ui::Alignment::trailing})
                      .alert_when(alertShown, std::move(alert));
    if (selected->applyNotice.empty()) return button;
    return ui::VStack({ui::Text(selected->applyNotice).id("apply:notice"), std::move(button)});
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
