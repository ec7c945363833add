// The bucket settings frame and the overview pane on the headless host, with
// the engine's commands recorded and the main queue in virtual time: the
// apply button's states, success, refusal and silence, answers arriving
// after another bucket was chosen, the overview's rows and the folder its
// button reveals.
#include <gtest/gtest.h>

#include "app/bucketpanes/BucketSettingsView.h"
#include "app/bucketpanes/OverviewContentView.h"
#include "app/connections/Store.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/ui/headless_host.h"
#include "support/app_test_support.h"
#include "support/test_support.h"

using namespace orbisk::app;
using namespace std::chrono_literals;
using nlohmann::json;
namespace ui = orbisk::ui;

namespace {

// A pane in the frame with the shared edit rule: versioning as a radio group.
struct VersioningTestContent {
    // The pane edits the selected bucket directly through a binding. The control writes a raw
    // string, the binding turns it into the enum on the bucket, and the change watch then runs the
    // edit rule that marks the bucket dirty.
    ui::Node body(ui::Context& cx) const {
        auto store = cx.environmentObject<Store>();
        const BucketPtr bucket = store->selectedBucket();
        cx.observe(bucket);  // a choice writes the bucket: the change watch runs after it
        // The watch callback lives as long as the view does, so it holds the store weakly; once
        // the store is gone the lock fails and the callback does nothing.
        std::weak_ptr<Store> weak = store;
        ui::Binding<std::string> choice(
            [bucket] { return rawValue(*bucket->versioningEnabled); },
            [bucket](std::string v) {
                // A string that names no versioning type leaves the bucket as it was.
                if (auto t = fromRawValue<VersioningType>(v)) bucket->versioningEnabled = *t;
            });
        return ui::Picker("", choice,
                          {{"Enable Versioning ", rawValue(VersioningType::enabled), ""},
                           {"Suspend Versioning", rawValue(VersioningType::disabled), ""}},
                          ui::PickerStyle::radio)
            .onChange<VersioningType>(*bucket->versioningEnabled, [weak](const VersioningType&, const VersioningType&) {
                // The rule is applied to the bucket selected when the watch fires, which is looked
                // up again here and not captured with the binding.
                if (auto s = weak.lock()) applyEditRule(*s, *s->selectedBucket(), BucketChanges::versioning);
            });
    }
};

// Commands sent to the engine end up in `sent` and stay open until a test calls answer() with
// their index, so a test decides when and in which order replies arrive. Timers and posted work
// run only as far as advance() moves the virtual clock.
class BucketViews : public ::testing::Test, protected orbisk_test::VirtualMain {
protected:
    void SetUp() override {
        // The completion is stored and not called, so each request counts as unanswered until the
        // test replies.
        setBucketTransport([this](const BucketCommand& c, const std::string&, KvMessages::TextCompletion done) {
            sent.push_back({c, std::move(done)});
        });
        orbisk_test::use_private_home(dir.path());
        // The id "d1" is the one select() gives its buckets, and the type "s3" is what makes the
        // overview show its full set of rows.
        json records = json::array({{{"id", "d1"}, {"name", "My S3 Drive"}, {"type", "s3"}, {"username", "u"}, {"host", "h"}}});
        store = orbisk_test::store_of(dir.path() / "favorites.json", records, dir.path() / "defaults.json");
    }
    // The recording transport captures `this`, so it is replaced before the fixture is destroyed.
    void TearDown() override { setBucketTransport({}); }
    // Makes a bucket with no pending edit and selects it. It needs a drive in the store, since the
    // bucket is tied to the first one. It can be called before a view is shown, when `host` is
    // still null, or while one is up, to change the selection under it.
    BucketPtr select(const std::string& name, VersioningType versioning) {
        auto b = std::make_shared<Bucket>(name, Date(std::chrono::seconds(1'700'000'000)), "d1", store->drives()[0]);
        b->versioningEnabled = versioning;
        // The copy has to follow the line above: it is the state a refused change returns to and
        // the one edits are compared with.
        b->cleanBucket = b->copy();
        store->setSelectedBucket(b);
        if (host) host->settle();
        return b;
    }
    // Each call builds a new host, so a test that loops over cases starts each round with a fresh
    // frame. The builder holds its own reference to the store.
    void showFrame() {
        auto s = store;
        host = std::make_unique<ui::HeadlessHost>(main, [s] {
            return ui::view(BucketSettingsView{"Bucket Versioning", [] { return ui::view(VersioningTestContent{}); }})
                .environmentObject(s);
        });
        host->settle();
    }
    // Settles after moving the clock, so that readings see the tree after the work that came due.
    // It needs a host; a test without one moves `main` itself.
    void advance(std::chrono::milliseconds ms) {
        main.advance(ms);
        host->settle();
    }
    // The button changes its label while a change is being applied, so it is looked up under the
    // idle label first and under the busy one otherwise.
    ui::Reading button() const {
        auto r = host->read(ui::by_label("Apply Changes"));
        return r.found ? r : host->read(ui::by_label("Applying Changes..."));
    }
    // Replies to the request at index `i` in sending order. An index that was never sent throws
    // from at(). The 10 ms let work posted by the completion run before the caller checks
    // anything.
    void answer(std::size_t i, const std::string& text, const KvMessages::Error& error = std::nullopt) {
        sent.at(i).completion(text, error);
        advance(10ms);
    }

    struct Sent {
        BucketCommand command;
        KvMessages::TextCompletion completion;
    };
    orbisk_test::DefaultKeychain keychain;
    orbisk_test::TempDir dir;
    std::shared_ptr<Store> store;
    // Members are destroyed in reverse order: the open completions go first, then the host, and
    // only then the store and the temporary folder they rely on.
    std::unique_ptr<ui::HeadlessHost> host;
    std::vector<Sent> sent;
};

TEST_F(BucketViews, FrameAppliesAnEditAndTheOldValueCanBeAppliedAgain) {
    auto a = select("alpha", VersioningType::enabled);
    showFrame();
    EXPECT_FALSE(button().enabled);
    // Return reports false when there is no enabled button for it to press.
    EXPECT_FALSE(host->press_return());  // nothing to apply

    // The picker was made with an empty label, so the empty label is how it is found.
    ASSERT_TRUE(host->choose(ui::by_label(""), "Suspend Versioning")) << host->last_error();
    EXPECT_TRUE(*a->dirty);
    EXPECT_EQ(a->bucketChanges, std::vector<BucketChanges>{BucketChanges::versioning});
    EXPECT_TRUE(button().enabled);

    ASSERT_TRUE(host->press_return());
    // The busy label is checked before the clock moves, so it has to appear with the key press and
    // not with the sending of the command.
    EXPECT_EQ(button().label, "Applying Changes...");
    EXPECT_FALSE(button().enabled);
    advance(10ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command.command, "setBucketVersioning");
    EXPECT_EQ(sent[0].command.values, json({{"enable", false}}));

    answer(0, R"({"status":"success"})");
    EXPECT_EQ(button().label, "Apply Changes");
    EXPECT_FALSE(*a->dirty);
    EXPECT_EQ(host->alert_titles().size(), 0u);
    EXPECT_EQ(*a->cleanBucket->versioningEnabled, VersioningType::disabled);  // the applied value is the clean one
    EXPECT_TRUE(a->bucketChanges.empty());

    // Choosing the old value again is an edit that can be applied.
    ASSERT_TRUE(host->choose(ui::by_label(""), "Enable Versioning "));
    // The success moved the clean copy to disabled, so enabled now differs from it. Measured
    // against the first clean copy, which was enabled, this choice would be no edit.
    EXPECT_TRUE(*a->dirty);
    EXPECT_TRUE(button().enabled);
}

TEST_F(BucketViews, RefusalShowsTheServiceMessageThenRestoresTheCleanCopy) {
    // `message` is the exact alert text, built as "message (code)" from a JSON or an XML error. An
    // empty one still expects an alert, just without text from the service. The last reply holds
    // the word success, but in an array and not as a status, so it counts as a refusal.
    struct Case {
        std::string reply, message;
        KvMessages::Error error = std::nullopt;
    } cases[] = {
        {R"({"status":"error","code":"NoSuchBucket","message":"The specified bucket does not exist"})",
         "The specified bucket does not exist (NoSuchBucket)"},
        {"<Error><Code>InvalidRequest</Code><Message>Versioning is off</Message></Error>",
         "Versioning is off (InvalidRequest)"},
        {"error", ""},
        {"", "", noPortError()},  // no engine
        {R"(["success"])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Cleared so that index 0 is this round's request.
        sent.clear();
        auto a = select("alpha", VersioningType::enabled);
        showFrame();
        ASSERT_TRUE(host->choose(ui::by_label(""), "Suspend Versioning"));
        ASSERT_TRUE(host->press(ui::by_label("Apply Changes")));
        advance(10ms);
        ASSERT_EQ(sent.size(), 1u);
        answer(0, c.reply, c.error);
        // One alert is expected in each case, including those with an empty message.
        ASSERT_EQ(host->alert_titles().size(), 1u);
        EXPECT_EQ(orbisk_test::shown_alert(*host), c.message);
        EXPECT_EQ(*a->versioningEnabled, VersioningType::disabled);  // until the alert is dismissed
        ASSERT_TRUE(host->choose_alert_button("OK"));
        EXPECT_EQ(store->selectedBucket(), a);  // restored in place, not replaced
        EXPECT_EQ(*a->versioningEnabled, VersioningType::enabled);
        EXPECT_FALSE(*a->dirty);
        EXPECT_TRUE(a->bucketChanges.empty());
        EXPECT_FALSE(button().enabled);
    }
}

// An empty reply is a success here, while the same empty text along with noPortError() is a
// failure in the refusal test: the error makes the difference, not the text.
TEST_F(BucketViews, TheServiceAnswerToAnAcceptedChangeIsASuccess) {
    // The engine relays the service's body of an accepted change: S3's is
    // empty, moto's for a policy "True".
    for (const char* reply : {"", "True", R"({"status":"success"})"}) {
        SCOPED_TRACE(reply);
        sent.clear();
        auto a = select("alpha", VersioningType::enabled);
        showFrame();
        ASSERT_TRUE(host->choose(ui::by_label(""), "Suspend Versioning"));
        ASSERT_TRUE(host->press_return());
        advance(10ms);
        ASSERT_EQ(sent.size(), 1u);
        answer(0, reply);
        EXPECT_TRUE(host->alert_titles().empty());
        EXPECT_FALSE(*a->dirty);
        EXPECT_EQ(*a->cleanBucket->versioningEnabled, VersioningType::disabled);
    }
}

// Two buckets take turns being selected while requests are open. Request 0 belongs to alpha and
// request 1 to beta, and each answer has to change its own bucket whichever one is on screen.
TEST_F(BucketViews, AnswersActOnTheBucketAskedFor) {
    auto a = select("alpha", VersioningType::enabled);
    showFrame();
    ASSERT_TRUE(host->choose(ui::by_label(""), "Suspend Versioning"));
    ASSERT_TRUE(host->press_return());
    advance(10ms);

    // Alpha's request is still unanswered when beta takes its place. Beta starts as disabled, so
    // choosing to enable it is a real edit.
    auto b = select("beta", VersioningType::disabled);
    ASSERT_TRUE(host->choose(ui::by_label(""), "Enable Versioning "));
    EXPECT_TRUE(*b->dirty);
    answer(0, R"({"status":"success"})");
    EXPECT_FALSE(*a->dirty);
    EXPECT_EQ(*a->cleanBucket->versioningEnabled, VersioningType::disabled);
    EXPECT_TRUE(*b->dirty);  // b's own edit is still to be applied
    EXPECT_EQ(b->bucketChanges, std::vector<BucketChanges>{BucketChanges::versioning});

    // A refusal for b, arriving once a is selected again, restores b alone.
    ASSERT_TRUE(host->press_return());
    advance(10ms);
    ASSERT_EQ(sent.size(), 2u);
    store->setSelectedBucket(a);
    // The pane has to settle on a before a is edited. It was showing b as enabled; going straight
    // to a as enabled would give the change watch no difference to react to, and a would not
    // become dirty.
    host->settle();
    a->versioningEnabled = VersioningType::enabled;  // an edit of a
    host->settle();
    EXPECT_TRUE(*a->dirty);
    // Request 1 was sent for b, so this refusal is b's although a is selected. B returns to
    // disabled, the value in its clean copy.
    answer(1, "error");
    ASSERT_TRUE(host->choose_alert_button("OK"));
    EXPECT_EQ(*b->versioningEnabled, VersioningType::disabled);
    EXPECT_FALSE(*b->dirty);
    EXPECT_EQ(store->selectedBucket(), a);
    EXPECT_EQ(*a->versioningEnabled, VersioningType::enabled);  // a's edit is kept
    EXPECT_TRUE(*a->dirty);
}

TEST_F(BucketViews, NoAnswerEndsAfterTheLimitOnTheClock) {
    auto a = select("alpha", VersioningType::enabled);
    showFrame();
    ASSERT_TRUE(host->choose(ui::by_label(""), "Suspend Versioning"));
    ASSERT_TRUE(host->press_return());
    advance(10ms);
    // With the 10 ms above, this is 10 ms short of the limit counted from the key press, so the
    // apply must still be waiting. The next 20 ms carry the clock 10 ms past it.
    advance(kApplyAnswerLimit - 20ms);
    EXPECT_EQ(button().label, "Applying Changes...");
    EXPECT_TRUE(host->alert_titles().empty());
    advance(20ms);
    EXPECT_EQ(button().label, "Apply Changes");
    ASSERT_EQ(host->alert_titles().size(), 1u);
    EXPECT_NE(orbisk_test::shown_alert(*host).find("did not answer"), std::string::npos);
    ASSERT_TRUE(host->choose_alert_button("OK"));
    EXPECT_EQ(*a->versioningEnabled, VersioningType::enabled);
    EXPECT_FALSE(*a->dirty);
    // Giving up shows only the alert; the notice waits until a late answer tells what happened.
    EXPECT_FALSE(host->find(ui::by_id("apply:notice")));

    // The request stays open: its late answer has the setting read again,
    // and the pane says what became of the change.
    answer(0, R"({"status":"success"})");
    EXPECT_TRUE(host->alert_titles().empty());
    // The late success is not taken as the current value by itself. A read of the setting goes out
    // as request 1, and its answer sets both the value and the clean copy.
    advance(10ms);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].command.command, "getBucketVersioning");
    answer(1, "<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>");
    EXPECT_EQ(*a->versioningEnabled, VersioningType::disabled);
    EXPECT_EQ(*a->cleanBucket->versioningEnabled, VersioningType::disabled);
    EXPECT_FALSE(*a->dirty);
    EXPECT_NE(host->read(ui::by_id("apply:notice")).value.find("the change was applied"), std::string::npos);

    // The next apply starts without it; a late refusal says so with the service's words.
    ASSERT_TRUE(host->choose(ui::by_label(""), "Enable Versioning "));
    ASSERT_TRUE(host->press_return());
    // The notice of the earlier change is removed as soon as a new apply starts.
    EXPECT_FALSE(host->find(ui::by_id("apply:notice")));
    advance(kApplyAnswerLimit);
    ASSERT_TRUE(host->choose_alert_button("OK"));
    // Request 0 was the first apply and 1 the read after it, so the second apply is index 2. Its
    // alert has been dismissed by now, and the refusal arrives only as a notice.
    ASSERT_EQ(sent.size(), 3u);
    answer(2, R"({"status":"error","code":"AccessDenied","message":"Access Denied"})");
    EXPECT_NE(host->read(ui::by_id("apply:notice")).value.find("the change was refused: Access Denied (AccessDenied)"),
              std::string::npos);
}

// No view is shown in this test, so it moves `main` directly; advance() would use a null host.
TEST_F(BucketViews, RefreshesThatMeetShareOneListAndLoadsOnTheirWayAreNotAskedAgain) {
    int listings = 0;
    // Answers within the call itself, so `listings` counts the listings asked for and none stays
    // open.
    store->requests.getBuckets = [&listings](const std::string&, KvMessages::TextCompletion done) {
        ++listings;
        done(R"([{"name":"alpha","ctime":1},{"name":"beta","ctime":2}])", std::nullopt);
    };
    const DrivePtr drive = store->drives()[0];
    // Start-up: the launch and the list's first showing each refresh it.
    int completions = 0;
    store->fetchBuckets(drive, [&completions] { ++completions; });
    store->fetchBuckets(drive, [&completions] { ++completions; });
    // Enough time for the refresh to run. Both calls share one listing, yet each caller still gets
    // its own completion.
    main.advance(210ms);
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(completions, 2);
    ASSERT_EQ(drive->buckets.size(), 2u);
    store->setSelectedBucket(drive->buckets[0]);
    drive->buckets[0]->cleanBucket = drive->buckets[0]->copy();

    // The list's choice and each refresh's completion ask for the settings.
    for (int i = 0; i < 3; ++i) store->loadBucketSettings();
    main.advance(10ms);
    // One load sends ten commands. The second and third calls find them unanswered and add
    // nothing; without that there would be thirty.
    EXPECT_EQ(sent.size(), 10u);

    // Once answered, a load of the bucket asks again; a later refresh is a fetch of its own.
    for (std::size_t i = 0; i < 10; ++i) sent[i].completion("error", std::nullopt);
    main.advance(10ms);
    store->loadBucketSettings();
    main.advance(10ms);
    EXPECT_EQ(sent.size(), 20u);
    store->fetchBuckets(drive, {});
    main.advance(210ms);
    EXPECT_EQ(listings, 2);
}

// With no clean copy there is nothing to compare the value with, so the rule must leave the bucket
// without a dirty mark or a recorded change.
TEST_F(BucketViews, EditRuleWithoutCleanCopyChangesNothing) {
    auto lone = std::make_shared<Bucket>("lone", Date{}, "d1", std::weak_ptr<Drive>());
    lone->versioningEnabled = VersioningType::enabled;
    applyEditRule(*store, *lone, BucketChanges::versioning);
    EXPECT_FALSE(*lone->dirty);
    EXPECT_TRUE(lone->bucketChanges.empty());
}

// Shows the overview in place of the settings frame, on the same recorded transport and virtual
// clock. The folder its button would reveal is collected in `revealed`.
class Overview : public BucketViews {
protected:
    void show() {
        auto s = store;
        auto record = &revealed;
        host = std::make_unique<ui::HeadlessHost>(main, [s, record] {
            return ui::view(OverviewContentView{[record](const std::string& f) { record->push_back(f); }})
                .environmentObject(s);
        });
        host->settle();
    }
    // A row's value carries an id made from its label, so `label` must match the visible text
    // exactly.
    std::string value(const std::string& label) const { return host->read(ui::by_id("overview:" + label)).value; }
    std::vector<std::string> revealed;
};

TEST_F(Overview, RowsFollowTheLoadedSettings) {
    auto b = select("logs", VersioningType::loading);
    show();
    EXPECT_EQ(value("Name"), "logs");
    EXPECT_EQ(value("Region"), "loading");
    EXPECT_EQ(value("Amazon Resource Name (ARN)"), "arn:aws:s3:::logs");
    EXPECT_EQ(value("Creation Date"), b->ctimeFormatted());
    EXPECT_EQ(value("Versioning"), "Loading");
    EXPECT_EQ(value("Default Encryption"), "Loading");

    // A failed region read ends as "unknown", not as "loading".
    b->takeReply(BucketLoad::region, "error");
    b->versioningEnabled = VersioningType::enabled;
    b->encryptionEnabled = EncryptionType::kms;
    b->accelerationEnabled = AccelerationType::disabled;
    // The fields were set on the bucket by hand, so the change is announced on the store to have
    // the overview built again.
    store->objectWillChange();
    host->settle();
    EXPECT_EQ(value("Region"), "unknown");
    EXPECT_EQ(value("Versioning"), "Enabled");
    EXPECT_EQ(value("Default Encryption"), "aws:kms");
    EXPECT_EQ(value("Transfer Acceleration"), "Disabled");
    EXPECT_TRUE(host->find(ui::by_label("Show in File Manager")));
    EXPECT_FALSE(host->find(ui::by_label("Reveal in Finder")));

    // Another kind of connection: the name and the button only.
    store->drives()[0]->type = "b2";
    store->objectWillChange();
    host->settle();
    EXPECT_EQ(value("Name"), "logs");
    EXPECT_FALSE(host->find(ui::by_id("overview:Region")));
    EXPECT_FALSE(host->find(ui::by_label("Versioning")));
    EXPECT_TRUE(host->find(ui::by_label("Show in File Manager")));
}

TEST_F(Overview, EachLabelStandsInTheRowOfItsValue) {
    ::setenv("TZ", "UTC", 1);
    select("a-bucket-with-a-name-long-enough-to-wrap-its-resource-name", VersioningType::enabled);
    show();
    // Rows, not columns: every label is followed by its own value, so a
    // label or value that wraps cannot shift the rows below it.
    std::vector<std::string> texts;
    // The dump lists the tree in order, so the distance between two lines tells whether a label
    // and a value stand side by side.
    for (const auto& line : host->dump()) texts.push_back(line);
    // Gives the first line that contains the text, or texts.size() when none does.
    auto indexOf = [&texts](const std::string& text) {
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (texts[i].find(text) != std::string::npos) return i;
        return texts.size();
    };
    // The quotes keep matches exact. The name is searched with its opening quote, so it cannot
    // match the ARN line, where the same name follows ":::". The year comes from the fixed
    // creation time in select().
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"\"Name\"", "\"a-bucket-with"}, {"\"Region\"", "\"loading\""},
        {"\"Amazon Resource Name (ARN)\"", "arn:aws:s3:::a-bucket"}, {"\"Creation Date\"", "2023"},
        {"\"Versioning\"", "\"Enabled\""},
    };
    for (const auto& [label, value] : rows) {
        SCOPED_TRACE(label);
        ASSERT_LT(indexOf(label), texts.size());
        EXPECT_EQ(indexOf(value), indexOf(label) + 1);
    }
}

TEST_F(Overview, ASettingNotSetShowsNoneAndAFailedLoadCanBeAskedForAgain) {
    auto b = select("plain", VersioningType::loading);
    show();
    store->loadBucketSettings();
    advance(10ms);
    ASSERT_EQ(sent.size(), 10u);
    // Answers the newest request of `command` (the first one with `first`).
    auto answerCommand = [this](const std::string& command, const std::string& text, bool first = false) {
        for (std::size_t n = 0; n < sent.size(); ++n) {
            // Counts up from the oldest request or down from the newest. With ten sent, n = 0
            // gives index 0 with `first` and index 9 without it. The order matters once a command
            // has been sent twice.
            const std::size_t i = first ? n : sent.size() - 1 - n;
            if (sent[i].command.command == command) return answer(i, text);
        }
        ADD_FAILURE() << "not sent: " << command;
    };
    const std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>)";
    answerCommand("getObjectMetadata", R"({"x-amz-bucket-region":"eu-west-1"})");
    // A versioning answer without a status means versioning was never turned on, and it is shown
    // as "Disabled".
    answerCommand("getBucketVersioning", xml + R"(<GetBucketVersioningResponse xmlns="http://s3.amazonaws.com/doc/2006-03-01/"/>)");
    answerCommand("getBucketEncryption",
                  xml + "<Error><Code>ServerSideEncryptionConfigurationNotFoundError</Code><Message>The server side "
                        "encryption configuration was not found</Message></Error>");
    answerCommand("getBucketCORS", xml + "<Error><Code>NoSuchCORSConfiguration</Code></Error>");
    // The acceleration load stalls.
    EXPECT_EQ(value("Versioning"), "Disabled");
    // The service reports a missing configuration as an error, but that is an answer and not a
    // failed load: encryption shows "None", and CORS below becomes absent with an empty text.
    EXPECT_EQ(value("Default Encryption"), "None");
    EXPECT_EQ(value("Transfer Acceleration"), "Loading");
    EXPECT_EQ(b->statusOf(BucketLoad::cors).outcome, LoadOutcome::absent);
    EXPECT_EQ(*b->cors, "");
    // The other loads are still waiting and none has failed, so there is nothing to offer again
    // yet.
    EXPECT_FALSE(host->find(ui::by_label("Load Again")));

    advance(kLoadAnswerLimit);
    EXPECT_EQ(value("Transfer Acceleration"), "Not loaded: The drive's engine did not answer within 60 seconds.");
    EXPECT_EQ(value("Default Encryption"), "None");
    // Only what failed is asked for again: the six unanswered loads.
    const std::size_t before = sent.size();
    ASSERT_TRUE(host->press(ui::by_label("Load Again")));
    advance(10ms);
    std::vector<std::string> again;
    for (std::size_t i = before; i < sent.size(); ++i) again.push_back(sent[i].command.command);
    EXPECT_EQ(again, (std::vector<std::string>{"getBucketLogging", "getBucketPolicy", "getBucketLifecycle", "getACL",
                                               "getBucketReplication", "getBucketAcceleration"}));
    EXPECT_EQ(value("Transfer Acceleration"), "Loading");
    // This goes to the newer of the two acceleration requests, the one sent by the button.
    answerCommand("getBucketAcceleration", "error");
    EXPECT_EQ(value("Transfer Acceleration"), "Not loaded: The drive's engine could not read it from the service.");
    // The request from the first round is answered after its own limit and after the retry failed.
    // Its good answer still replaces the failure, and an empty configuration reads as "Disabled".
    answerCommand("getBucketAcceleration", xml + "<AccelerateConfiguration/>", true);  // the earlier call, late
    EXPECT_EQ(value("Transfer Acceleration"), "Disabled");
}

TEST_F(Overview, ABucketDeletedOnTheServiceLeavesTheList) {
    std::vector<std::string> listed;
    store->requests.getBuckets = [&listed](const std::string& domain, KvMessages::TextCompletion done) {
        listed.push_back(domain);
        done(R"([{"name":"kept","ctime":1700000000}])", std::nullopt);
    };
    auto gone = select("gone", VersioningType::loading);
    // The bucket is put in the drive's list first, so that its removal can be seen.
    store->drives()[0]->buckets = {gone};
    show();
    store->loadBucketSettings();
    advance(10ms);
    for (std::size_t i = 0; i < sent.size(); ++i)
        if (sent[i].command.command == "getBucketEncryption")
            answer(i, "<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message></Error>");
    // The code NoSuchBucket marks the whole bucket as gone, not just the encryption setting that
    // was asked for.
    EXPECT_TRUE(gone->gone);
    EXPECT_EQ(value("Default Encryption"), "Not loaded: The specified bucket does not exist (NoSuchBucket)");
    // The list is read again after a short delay, not within the answer.
    advance(200ms);
    EXPECT_EQ(listed, std::vector<std::string>{"d1"});
    ASSERT_EQ(store->drives()[0]->buckets.size(), 1u);
    EXPECT_EQ(store->drives()[0]->buckets[0]->name, "kept");
    // The bucket has left the list, but the overview still shows it, with a notice that names it.
    EXPECT_NE(host->read(ui::by_id("overview:gone")).value.find("\u201cgone\u201d no longer exists"), std::string::npos);
    // Other answers that find it gone do not read the list again.
    for (std::size_t i = 0; i < sent.size(); ++i)
        if (sent[i].command.command == "getBucketPolicy") answer(i, "<Error><Code>NoSuchBucket</Code></Error>");
    advance(200ms);
    // The bucket is already known to be gone, so the policy answer must not start a second
    // listing.
    EXPECT_EQ(listed.size(), 1u);
}

TEST_F(Overview, RevealStaysInsideTheFolderOfDrives) {
    namespace fp = orbisk::fileprovider;
    const auto drives = fp::cloudStorageFolder();
    // The folder is "Orbisk-" and the connection name without its spaces, then the bucket: "My S3
    // Drive" gives Orbisk-MyS3Drive/photos. A remote path leaves the bucket part out. A name with
    // a slash, or a bucket called "..", would lead to another folder, so nothing is revealed.
    struct Case {
        std::string connection, remotePath, bucket, folder;  // "" : nothing revealed
    } cases[] = {
        {"My S3 Drive", "", "photos", (drives / "Orbisk-MyS3Drive" / "photos").string()},
        {"My S3 Drive", "fixed", "photos", (drives / "Orbisk-MyS3Drive").string()},
        {"Tab\tDrive", "", "b", (drives / "Orbisk-Tab\tDrive" / "b").string()},
        {"a/../..", "", "photos", ""},
        {"..", "", "photos", (drives / "Orbisk-.." / "photos").string()},  // one harmless name
        {"Drive", "", "..", ""},
        {"Drive", "", "a/b", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connection + " " + c.bucket);
        json record = {{"id", "d1"}, {"name", c.connection}, {"type", "s3"}, {"username", "u"}, {"host", "h"},
                       {"remotePath", c.remotePath}};
        // The drive is replaced before select(), which ties the new bucket to the first drive in
        // the store.
        store->setDrives({driveFromRecord(record)});
        select(c.bucket, VersioningType::loading);
        revealed.clear();
        show();
        // The button can be pressed in each case; a folder that is turned down shows only in the
        // callback not being called.
        ASSERT_TRUE(host->press(ui::by_label("Show in File Manager")));
        if (c.folder.empty()) {
            EXPECT_TRUE(revealed.empty());
        } else {
            ASSERT_EQ(revealed.size(), 1u);
            EXPECT_EQ(revealed[0], c.folder);
        }
    }
}

} // namespace
