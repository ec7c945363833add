// A bucket's ten loads and its apply through the real engine on moto: boto3
// sets each bucket up, the store loads it through the messaging client as the
// application does, and the fields of the bucket, of its clean copy and of
// the overview pane are checked; each applied change is read back with boto3,
// and refused changes (replication on an unversioned bucket, a bucket
// deleted behind the application's back) report the service's words and
// restore the bucket.
#include "bucket_engine.h"

#include "app/bucketpanes/BucketSettingsView.h"
#include "app/bucketpanes/OverviewContentView.h"

using namespace orbisk::app;
using namespace bucket_engine;
using nlohmann::json;
namespace ui = orbisk::ui;

namespace {

// One engine serves all tests of the suite, because it is started once per suite and not per test.
// Buckets made by one test stay visible to the next, so each test uses names of its own: "ld-" for
// the loads, "ap-" for the applies.
class BucketEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        engine = new Engine();
        engine->start();
    }
    static void TearDownTestSuite() {
        delete engine;
        engine = nullptr;
    }
    void SetUp() override {
        // Start-up leaves a reason in `skip` when the engine cannot be used here. Skipping in
        // SetUp keeps the test body from running at all, so the bodies can rely on a running
        // engine.
        if (!engine->skip.empty()) GTEST_SKIP() << engine->skip;
    }
    static Engine* engine;
};
Engine* BucketEngine::engine = nullptr;

using Grants = std::vector<std::pair<std::string, std::string>>;  // shown name, permission

// The ACL must have been loaded, as its pointer is followed without a check. The order of the rows
// is kept, so comparing two lists also checks the order in which grants are shown.
Grants grantsOf(const Bucket& b) {
    Grants out;
    for (const S3Grant& g : (*b.ACL)->ACL) out.push_back({g.user.displayName, g.permission});
    return out;
}

TEST_F(BucketEngine, LoadsReadEachSetUp) {
    // Buckets that others refer to stand before them: "ld-logs" before "ld-logged", "ld-repl-dst"
    // before "ld-repl-src". "ld-ver-off" goes through two states, since suspending differs from
    // never having enabled versioning.
    const json setups = json::array({
        {{"name", "ld-bare"}},
        {{"name", "ld-ver-on"}, {"versioning", "Enabled"}},
        {{"name", "ld-ver-off"}, {"versioning", {"Enabled", "Suspended"}}},
        {{"name", "ld-accel"}, {"acceleration", "Enabled"}},
        {{"name", "ld-aes"}, {"encryption", "AES256"}},
        {{"name", "ld-kms"}, {"encryption", "aws:kms"}},
        {{"name", "ld-logs"}},
        {{"name", "ld-logged"}, {"logging", {{"bucket", "ld-logs"}, {"prefix", "app/"}}}},
        {{"name", "ld-policy"}, {"policy", policyFor("ld-policy")}},
        {{"name", "ld-cors"},
         {"cors", {{"CORSRules", json::array({{{"AllowedOrigins", {"https://example.org"}}, {"AllowedMethods", {"GET"}}}})}}}},
        {{"name", "ld-life"},
         {"lifecycle", {{"Rules", json::array({{{"ID", "expire-tmp"}, {"Filter", {{"Prefix", "tmp/"}}}, {"Status", "Enabled"},
                                                {"Expiration", {{"Days", 7}}}}})}}}},
        {{"name", "ld-repl-dst"}, {"versioning", "Enabled"}},
        {{"name", "ld-repl-src"}, {"versioning", "Enabled"}, {"replication", {{"destination", "ld-repl-dst"}}}},
        {{"name", "ld-public"}, {"acl", "public-read"}},
    });
    engine->boto("setup", setups.dump());

    // The defaults describe a bucket with nothing set, so a row names just what differs from that.
    // An empty document text or an empty grant list means the row does not check it, not that it
    // expects it to be empty.
    struct Case {
        std::string bucket;
        VersioningType versioning = VersioningType::disabled;
        EncryptionType encryption = EncryptionType::none;
        AccelerationType acceleration = AccelerationType::disabled;
        LoggingType logging = LoggingType::disabled;
        std::string loggingTarget{};  // on the bucket only
        std::string policy{}, cors{}, lifecycle{}, replication{};  // a text each document holds
        Grants grants{};  // "" : the owner's row
    };
    // The two group rows are expected even without a grant to them, with "NONE" as permission. The
    // owner's display name is known only after the load, so its row is left blank here and filled
    // in per bucket.
    const Grants ownerOnly = {{"", "FULL_CONTROL"}, {"All Users", "NONE"}, {"Authenticated Users", "NONE"}};
    // The suspended bucket has no versioning field because the model has no third state: suspended
    // loads as disabled, the same as never enabled. "ld-repl-dst" has no row, as it serves only as
    // a destination.
    std::vector<Case> cases = {
        {.bucket = "ld-bare", .grants = ownerOnly},
        {.bucket = "ld-ver-on", .versioning = VersioningType::enabled},
        {.bucket = "ld-ver-off"},
        {.bucket = "ld-accel", .acceleration = AccelerationType::enabled},
        {.bucket = "ld-aes", .encryption = EncryptionType::s3},
        {.bucket = "ld-kms", .encryption = EncryptionType::kms},
        {.bucket = "ld-logged", .logging = LoggingType::enabled, .loggingTarget = "s3://ld-logs/app/"},
        {.bucket = "ld-logs",
         // moto lists the first permission of a grant only (READ_ACP, not WRITE)
         .grants = {{"", "FULL_CONTROL"}, {"Log Delivery", "READ_ACP"}, {"All Users", "NONE"},
                    {"Authenticated Users", "NONE"}}},
        {.bucket = "ld-policy", .policy = "\"Resource\": \"arn:aws:s3:::ld-policy/*\""},
        {.bucket = "ld-cors", .cors = "<AllowedOrigin>https://example.org</AllowedOrigin>"},
        {.bucket = "ld-life", .lifecycle = "<ID>expire-tmp</ID>"},
        {.bucket = "ld-repl-src", .versioning = VersioningType::enabled, .replication = "arn:aws:s3:::ld-repl-dst"},
        {.bucket = "ld-public",
         .grants = {{"", "FULL_CONTROL"}, {"All Users", "READ"}, {"Authenticated Users", "NONE"}}},
    };

    Session s(*engine);
    // The pane is shown once, before any bucket is selected, and stays up for all cases. Each
    // selection must therefore replace the values of the bucket before it, which a pane built anew
    // for each case would not test.
    s.show([store = s.store] { return ui::view(OverviewContentView{[](const std::string&) {}}).environmentObject(store); });
    auto row = [&s](const std::string& label) { return s.host->read(ui::by_id("overview:" + label)).value; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bucket);
        const BucketPtr b = s.selectAndLoad(c.bucket);
        // The clean copy is what a later edit is compared with, so a load that filled just the
        // bucket would make it look edited. Both are held to the same expectations.
        for (const Bucket* each : {b.get(), b->cleanBucket.get()}) {
            SCOPED_TRACE(each == b.get() ? "bucket" : "clean copy");
            EXPECT_EQ(each->region, "us-east-1");
            EXPECT_EQ(*each->versioningEnabled, c.versioning);
            EXPECT_EQ(*each->encryptionEnabled, c.encryption);
            EXPECT_EQ(*each->accelerationEnabled, c.acceleration);
            EXPECT_EQ(*each->loggingEnabled, c.logging);
            // Each document is paired with a text it must contain, instead of being compared
            // whole, because the service may add to or reorder what was set.
            for (auto [field, text] : {std::pair{&*each->bucketPolicy, c.policy}, {&*each->cors, c.cors},
                                       {&*each->lifecycle, c.lifecycle}, {&*each->replication, c.replication}})
                if (!text.empty()) {
                    EXPECT_NE(field->find(text), std::string::npos) << *field;
                }
        }
        EXPECT_EQ(*b->loggingTargetBucket, c.loggingTarget);
        // Filling in the loaded values must not count as an edit, and a setting that does not
        // exist must not count as a failed load.
        EXPECT_FALSE(*b->dirty);
        EXPECT_TRUE(b->failedLoads().empty());
        if (c.bucket == "ld-bare") {
            // Not set is an answer: none, and no document to edit.
            for (BucketLoad l : {BucketLoad::encryption, BucketLoad::policy, BucketLoad::cors, BucketLoad::lifecycle,
                                 BucketLoad::replication})
                EXPECT_EQ(b->statusOf(l).outcome, LoadOutcome::absent) << static_cast<int>(l);
            for (const std::string* document : {&*b->bucketPolicy, &*b->cors, &*b->lifecycle, &*b->replication})
                EXPECT_EQ(*document, "");
        }
        if (c.bucket == "ld-policy") {
            // Comparing parsed JSON ignores spacing and the order of keys, while the text in the
            // case's row also pins the spacing after a colon in the text shown for editing.
            EXPECT_EQ(json::parse(*b->bucketPolicy), policyFor("ld-policy"));
        }
        if (!c.grants.empty()) {
            // The cases are const, so the owner's name goes into a copy: an owner "alice" turns
            // the blank name into "alice (owner)". The check for a non-empty name comes first
            // because a missing one would otherwise build the same wrong text on both sides.
            Grants expected = c.grants;
            const std::string owner = b->owner->displayName;
            EXPECT_FALSE(owner.empty());
            for (auto& [name, permission] : expected)
                if (name.empty()) name = owner + " (owner)";
            EXPECT_EQ(grantsOf(*b), expected);
        }
        EXPECT_EQ(row("Name"), c.bucket);
        EXPECT_EQ(row("Region"), "US East (N. Virginia) - us-east-1");
        // The pane has two words for versioning, so the suspended bucket reads "Disabled" as well.
        EXPECT_EQ(row("Versioning"), c.versioning == VersioningType::enabled ? "Enabled" : "Disabled");
        EXPECT_EQ(row("Default Encryption"), rawValue(c.encryption));
        EXPECT_EQ(row("Transfer Acceleration"),
                  c.acceleration == AccelerationType::enabled ? "Enabled" : "Disabled");
    }
}

// Sends the selected bucket's pending change; what the answer did.
struct Applied {
    bool settled = false;
    // Without a value the change was accepted; a refusal with an empty message would still hold a
    // value.
    std::optional<std::string> refusal;
};
Applied apply(Session& s, const BucketPtr& bucket) {
    // The handlers share ownership of the result because they can outlive this call: when no
    // answer comes within the pump's limit, a late one would otherwise write to a dead local.
    auto result = std::make_shared<Applied>();
    ApplyHandlers handlers;
    handlers.settled = [result] { result->settled = true; };
    handlers.refused = [result](const std::string& message, std::function<void()> closed) {
        result->refusal = message;
        closed();  // the user dismisses the alert at once
    };
    applyBucketChanges(s.store, bucket, handlers);
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one. The caller gets whatever was recorded.
    EXPECT_TRUE(s.pump([result] { return result->settled; })) << "no answer";
    // The condition never holds, so this simply keeps the event loop running for the given time.
    s.pump([] { return false; }, std::chrono::milliseconds(50));  // a refusal's restore
    return *result;
}

TEST_F(BucketEngine, ApplyIsReadBackOrRefused) {
    engine->boto("setup", json::array({{{"name", "ap-ver"}}, {{"name", "ap-accel"}}, {{"name", "ap-enc"}},
                                       {{"name", "ap-docs"}}, {{"name", "ap-repl-dst"}, {"versioning", "Enabled"}},
                                       {{"name", "ap-repl-src"}, {"versioning", "Enabled"}},
                                       {{"name", "ap-unversioned"}}, {{"name", "ap-gone"}}})
                              .dump());
    const std::string policy = policyFor("ap-docs").dump();

    // A case edits one setting, applies it and looks at both sides: the bucket in the application
    // and, through `check`, what boto3 reads from the service. `member` names the setting that the
    // edit rule and the comparisons work on, so it must match the field `edit` changes.
    struct Case {
        std::string bucket;
        BucketChanges member;
        std::function<void(Bucket&)> edit;
        std::function<void(const json& read)> check;  // boto3's reading afterwards
        std::string refusal{};  // "": accepted; else a text of the alert ("-": any)
        bool deleteFirst = false;
    };
    // Rows with the same bucket build on each other and must stay in order. "ap-ver" can be
    // suspended because the row before enabled it, and "ap-enc" loses the encryption the row
    // before set. Turning versioning off is read back as "Suspended", since S3 has no way back to
    // a bucket that was never versioned.
    const std::vector<Case> cases = {
        {"ap-ver", BucketChanges::versioning, [](Bucket& b) { b.versioningEnabled = VersioningType::enabled; },
         [](const json& r) { EXPECT_EQ(r["versioning"], "Enabled"); }},
        {"ap-ver", BucketChanges::versioning, [](Bucket& b) { b.versioningEnabled = VersioningType::disabled; },
         [](const json& r) { EXPECT_EQ(r["versioning"], "Suspended"); }},
        {"ap-accel", BucketChanges::acceleration, [](Bucket& b) { b.accelerationEnabled = AccelerationType::enabled; },
         [](const json& r) { EXPECT_EQ(r["acceleration"], "Enabled"); }},
        {"ap-enc", BucketChanges::encryption, [](Bucket& b) { b.encryptionEnabled = EncryptionType::s3; },
         [](const json& r) { EXPECT_EQ(r["encryption"], "AES256"); }},
        {"ap-enc", BucketChanges::encryption, [](Bucket& b) { b.encryptionEnabled = EncryptionType::none; },
         [](const json& r) { EXPECT_EQ(r["encryption"], json({{"error", "ServerSideEncryptionConfigurationNotFoundError"}})); }},
        {"ap-docs", BucketChanges::policy, [policy](Bucket& b) { b.bucketPolicy = policy; },
         [policy](const json& r) { EXPECT_EQ(r["policy"], json::parse(policy)); }},
        {"ap-docs", BucketChanges::cors, [](Bucket& b) { b.cors = kCors; },
         [](const json& r) { EXPECT_EQ(r["cors"][0]["AllowedOrigins"], json({"https://example.org"})) << r; }},
        {"ap-docs", BucketChanges::lifecycle, [](Bucket& b) { b.lifecycle = kLifecycle; },
         [](const json& r) { EXPECT_EQ(r["lifecycle"][0]["ID"], "expire-tmp") << r; }},
        {"ap-repl-src", BucketChanges::replication, [](Bucket& b) { b.replication = replicationTo("ap-repl-dst"); },
         [](const json& r) { EXPECT_EQ(r["replication"], json({"r1"})) << r; }},
        {"ap-unversioned", BucketChanges::replication,
         [](Bucket& b) { b.replication = replicationTo("ap-repl-dst"); },
         [](const json& r) { EXPECT_TRUE(r["replication"].contains("error")) << r; }, "-"},
        {"ap-gone", BucketChanges::encryption, [](Bucket& b) { b.encryptionEnabled = EncryptionType::s3; },
         [](const json& r) { EXPECT_TRUE(r["exists"].contains("error")) << r; }, "NoSuchBucket", true},
    };

    Session s(*engine);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bucket + " " + std::to_string(static_cast<int>(c.member)));
        // The load comes before the deletion, so the application holds a bucket that looks valid
        // and the apply request is the first to find it gone.
        const BucketPtr b = s.selectAndLoad(c.bucket);
        if (c.deleteFirst) engine->boto("delete", c.bucket);
        // Taken before the edit, this copy is the reference for both outcomes: an accepted change
        // must differ from it and a refused one must equal it.
        const BucketPtr before = b->copy();
        c.edit(*b);
        applyEditRule(*s.store, *b, c.member);
        // The edit just assigns a field; the rule called above it marks the change as pending.
        // Without that mark the rest of the case would prove nothing, so the whole test stops
        // here.
        ASSERT_TRUE(*b->dirty);
        const Applied got = apply(s, b);
        if (c.refusal.empty()) {
            EXPECT_FALSE(got.refusal.has_value()) << got.refusal.value_or("");
            EXPECT_TRUE(sameSetting(*b, *b->cleanBucket, c.member));  // the applied value is the clean one
            // Guards the check before it: if the edit had been silently undone, bucket and clean
            // copy would agree too, but on the old value.
            EXPECT_FALSE(sameSetting(*b, *before, c.member));
        } else {
            ASSERT_TRUE(got.refusal.has_value());
            // "-" accepts whatever words the service uses, where the text is not part of what is
            // tested; the "ap-gone" row insists on the service's own error code.
            if (c.refusal != "-") {
                EXPECT_NE(got.refusal->find(c.refusal), std::string::npos) << *got.refusal;
            }
            EXPECT_TRUE(sameSetting(*b, *before, c.member));  // restored in place
        }
        // Holds after both outcomes: an accepted change is the new clean state and a refused one
        // has been taken back, so neither may leave anything pending.
        EXPECT_FALSE(*b->dirty);
        EXPECT_TRUE(b->bucketChanges.empty());
        // For a refused change this shows that the service did not take it either. It must run
        // before the deleted bucket is made again, as that row expects boto3 to report that the
        // bucket does not exist.
        c.check(engine->read(c.bucket));
        if (c.deleteFirst) engine->boto("create", c.bucket);
    }
    // The bucket deleted behind the application's back is back and loads again.
    const BucketPtr again = s.selectAndLoad("ap-gone");
    // The new bucket carries no trace of the refused encryption change, and the application shows
    // what it loaded rather than what it held for the deleted one.
    EXPECT_EQ(*again->encryptionEnabled, EncryptionType::none);
    EXPECT_EQ(*again->versioningEnabled, VersioningType::disabled);
}

TEST_F(BucketEngine, AStoppedEngineTimesOutOnTheClock) {
    engine->boto("setup", json::array({{{"name", "ap-stopped"}}}).dump());
    Session s(*engine);
    const BucketPtr b = s.selectAndLoad("ap-stopped");
    // The starting value is pinned because the restore is later recognised by the return to
    // "disabled".
    ASSERT_EQ(*b->versioningEnabled, VersioningType::disabled);
    b->versioningEnabled = VersioningType::enabled;
    applyEditRule(*s.store, *b, BucketChanges::versioning);

    // Pausing waits until the bucket is loaded and edited, since loading needs an answering
    // engine.
    engine->pause();
    const auto before = s.clock.now();
    const Applied got = apply(s, b);
    // Resuming comes before the first ASSERT that follows, so a failure there cannot leave the
    // engine shared by the suite paused.
    engine->resume();
    EXPECT_GE(s.clock.now() - before, kApplyAnswerLimit);  // on the clock, not in real time
    ASSERT_TRUE(got.refusal.has_value());
    EXPECT_NE(got.refusal->find("did not answer"), std::string::npos) << *got.refusal;
    EXPECT_EQ(*b->versioningEnabled, VersioningType::disabled);  // restored
    EXPECT_FALSE(*b->dirty);

    // The engine, running again, serves the request it held; its late
    // answer has the setting read again, and the pane says so.
    ASSERT_TRUE(s.pump([&] { return engine->read("ap-stopped")["versioning"] == "Enabled"; }, 30s));
    // The setting was restored to disabled above, so it can turn to enabled only through a new
    // reading from the engine. The service is waited for first, which separates an engine that
    // never carried out the request from an application that missed its late answer.
    ASSERT_TRUE(s.pump([&] { return *b->versioningEnabled == VersioningType::enabled; }, 30s));
    // The clean copy has to follow the new reading, or the applied value would look like an
    // unsaved edit.
    EXPECT_EQ(*b->cleanBucket->versioningEnabled, VersioningType::enabled);
    EXPECT_NE(b->applyNotice.find("the change was applied"), std::string::npos) << b->applyNotice;
    EXPECT_FALSE(*b->dirty);
    // A fresh load confirms that the bucket is still usable after the timeout and agrees with the
    // service.
    const BucketPtr again = s.selectAndLoad("ap-stopped");
    EXPECT_EQ(*again->versioningEnabled, VersioningType::enabled);
}

} // namespace
