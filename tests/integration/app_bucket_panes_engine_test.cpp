// The bucket settings panes driven on the headless host against the real
// engine on moto: boto3 sets each bucket up, the pane is shown while the
// bucket's settings load, its controls are driven as a user would, and what
// it shows and what boto3 (or the connections file) reads afterwards is
// checked; refusals by the service and an engine that is gone keep or
// restore the edit as the pane promises.
#include "bucket_engine.h"

#include "app/bucketpanes/BucketAppPanes.h"
#include "platform/ui/app.h"

using namespace orbisk::app;
using namespace bucket_engine;
using nlohmann::json;
namespace ui = orbisk::ui;

namespace {

// dump() without an argument gives JSON on a single line, so typing it enters no line breaks. The
// same text is compared as a string with the editor and, parsed, with what boto3 reads.
const std::string kPolicy = policyFor("pn-docs").dump();

// One engine and one set of buckets serve the whole suite, while each test gets its own Session.
// What a test applies therefore stays on the service for later ones: pn-accel and pn-docs are each
// used by two tests, which must not assume an untouched bucket.
class BucketPanesEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        engine = new Engine();
        engine->start();
        // A non-empty skip is the reason the engine cannot be used. The buckets are then not set
        // up, and SetUp skips each test with that text.
        if (engine->skip.empty()) {
            // The tests depend on what is left out here as much as on what is given:
            // pn-unversioned has no versioning so that replication is refused, and pn-ver,
            // pn-accel and pn-enc start plain so that the first choice is a real change.
            engine->boto("setup", json::array({
                                      {{"name", "pn-ver"}},
                                      {{"name", "pn-accel"}},
                                      {{"name", "pn-enc"}},
                                      {{"name", "pn-kms"}, {"encryption", "aws:kms"}},
                                      {{"name", "pn-class"}},
                                      {{"name", "pn-public"}, {"acl", "public-read"}},
                                      {{"name", "pn-logs"}},
                                      {{"name", "pn-logged"}, {"logging", {{"bucket", "pn-logs"}, {"prefix", "app/"}}}},
                                      {{"name", "pn-docs"}},
                                      {{"name", "pn-repl-dst"}, {"versioning", "Enabled"}},
                                      {{"name", "pn-repl-src"}, {"versioning", "Enabled"}},
                                      {{"name", "pn-unversioned"}},
                                      {{"name", "pn-gone"}},
                                  })
                                      .dump());
        }
    }
    static void TearDownTestSuite() {
        delete engine;
        engine = nullptr;
    }
    void SetUp() override {
        // The skip returns from SetUp before a Session is built on an engine that cannot be used,
        // and gtest then does not run the test body.
        if (!engine->skip.empty()) GTEST_SKIP() << engine->skip;
        session = std::make_unique<Session>(*engine);
    }
    // Shows `pane` and, under it, selects and loads `bucket`; the loads leave it clean.
    BucketPtr open(ui::Node pane, const std::string& bucket) {
        // The closure below is kept by the host after open() returns, so it captures the store and
        // the pane by value rather than through this frame.
        auto store = session->store;
        session->show([store, pane] { return ui::Node(pane).environmentObject(store); });
        BucketPtr b = session->selectAndLoad(bucket);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. A
        // load mistaken for an edit would enable Apply Changes before the user chose anything.
        EXPECT_FALSE(*b->dirty);
        EXPECT_TRUE(b->bucketChanges.empty());
        return b;
    }
    ui::HeadlessHost& host() { return *session->host; }
    ui::Reading read(const ui::Query& q) { return host().read(q); }
    // Replaces the editor's text as a user would: everything selected and
    // deleted, then the document typed key by key.
    void retype(const ui::Query& editor, const std::string& text) {
        // A failed ASSERT leaves only retype(), not the calling test, which runs on to its own
        // checks.
        const ui::Node* n = host().find(editor);
        ASSERT_TRUE(n);
        // type() adds to the text already in a field, so without this step the new document would
        // land behind the loaded one. The node is not used after settle(); type() finds the editor
        // again by its query.
        n->text_binding.set("");
        host().settle();
        ASSERT_TRUE(host().type(editor, text)) << host().last_error();
    }

    static Engine* engine;
    std::unique_ptr<Session> session;
};
Engine* BucketPanesEngine::engine = nullptr;

TEST_F(BucketPanesEngine, FramedPanesApplyWhatIsChosen) {
    struct Step {
        // The row's exact label, including the trailing space some rows have; the control's value
        // is compared with the same string after the apply.
        std::string choice;
        std::string read;     // the member boto3 reads
        // Usually a plain string; for a setting that has been removed it is the object with the
        // error code boto3 got, as for "None" under Encryption.
        json expected;        // what it reads
    };
    struct Case {
        std::string bucket;
        ui::Node pane;
        std::string control;  // the radio group's accessible name
        // Order matters: each step starts from the state the previous apply left, so "Suspend
        // Versioning" acts on an enabled bucket and "None" removes an encryption that was really
        // set.
        std::vector<Step> steps;
    } cases[] = {
        {"pn-ver", ui::view(VersioningContentView{}), "Versioning",
         {{"Enable Versioning ", "versioning", "Enabled"}, {"Suspend Versioning", "versioning", "Suspended"}}},
        {"pn-accel", ui::view(AccelerationContentView{}), "Acceleration",
         {{"Enable Transfer Acceleration ", "acceleration", "Enabled"}}},
        {"pn-enc", ui::view(EncryptionContentView{}), "Encryption",
         {{"Amazon S3 Key (SSE-S3)", "encryption", "AES256"},
          {"None", "encryption", {{"error", "ServerSideEncryptionConfigurationNotFoundError"}}}}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.bucket);
        const BucketPtr b = open(c.pane, c.bucket);
        EXPECT_FALSE(read(ui::by_label("Apply Changes")).enabled);
        for (const Step& step : c.steps) {  // without selecting the bucket again
            SCOPED_TRACE(step.choice);
            ASSERT_TRUE(host().choose(ui::by_accessibility(c.control), step.choice)) << host().last_error();
            EXPECT_TRUE(read(ui::by_label("Apply Changes")).enabled);
            // True does not mean the service accepted the change: the refusals further down return
            // true as well, with an alert showing. That is why the alerts are checked next.
            ASSERT_TRUE(session->apply());
            EXPECT_TRUE(host().alert_titles().empty()) << session->alertMessage();
            EXPECT_EQ(read(ui::by_accessibility(c.control)).value, step.choice);
            // Disabled again without a reload: the applied value has become the one that edits are
            // measured against.
            EXPECT_FALSE(read(ui::by_label("Apply Changes")).enabled);
            EXPECT_EQ(engine->read(c.bucket)[step.read], step.expected);
        }
    }
}

TEST_F(BucketPanesEngine, AccelerationEndpointIsWhatThePasteboardGets) {
    open(ui::view(AccelerationContentView{}), "pn-accel");
    // The choice is not applied, so the endpoint can be copied while the edit is still pending.
    ASSERT_TRUE(host().choose(ui::by_accessibility("Acceleration"), "Enable Transfer Acceleration "));
    ASSERT_TRUE(host().press(ui::by_accessibility("Copy Endpoint")));
    EXPECT_EQ(read(ui::by_id("acceleration:endpoint")).value, ui::pasteboard().string());
    // The line above only shows that field and pasteboard agree; this one pins the address itself,
    // with the bucket name as part of the host name.
    EXPECT_EQ(ui::pasteboard().string(), "https://pn-accel.s3-accelerate.amazonaws.com");
}

TEST_F(BucketPanesEngine, ReadOnlyPanesShowWhatTheServiceHolds) {
    // pn-kms was set up with aws:kms, which is neither "None" nor the SSE-S3 row.
    const BucketPtr kms = open(ui::view(EncryptionContentView{}), "pn-kms");
    EXPECT_EQ(read(ui::by_accessibility("Encryption")).value, "");  // no row is marked
    EXPECT_TRUE(host().find(ui::by_label("Key")));

    open(ui::view(ACLContentView{}), "pn-public");
    // The public-read ACL spelled out per grantee: the owner keeps full control, everyone may
    // read, and the authenticated group has no grant of its own, so it shows "None".
    for (auto [name, shown] : {std::pair{"webfile (owner)", "Full Control"}, {"All Users", "Read"},
                               {"Authenticated Users", "None"}}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(host().find(ui::by_label(name)));
        const ui::Query popup = ui::by_accessibility(std::string("Permission of ") + name);
        EXPECT_EQ(read(popup).value, shown);
        // choose() has to fail: the popup shows the permission but does not let it be changed.
        EXPECT_FALSE(host().choose(popup, "Read & Write"));
    }

    const BucketPtr logged = open(ui::view(LoggingContentView{}), "pn-logged");
    EXPECT_EQ(read(ui::by_accessibility("Logging")).value, "Enable Logging ");
    EXPECT_FALSE(read(ui::by_accessibility("Logging")).enabled);
    EXPECT_EQ(read(ui::by_accessibility("Target Bucket")).value, "s3://pn-logs/app/");
    EXPECT_FALSE(read(ui::by_accessibility("Target Bucket")).enabled);
    EXPECT_FALSE(host().find(ui::by_label("Apply Changes")));
}

TEST_F(BucketPanesEngine, DocumentsTypedAreWhatBoto3Reads) {
    struct Case {
        std::string bucket;
        BucketDocumentContentView pane;
        std::string document;
        std::function<void(const json& read)> check;
    } cases[] = {
        {"pn-docs", BucketPolicyContentView(), kPolicy,
         [](const json& r) { EXPECT_EQ(r["policy"], json::parse(kPolicy)); }},
        {"pn-docs", BucketCORSContentView(), kCors,
         [](const json& r) { EXPECT_EQ(r["cors"][0]["AllowedOrigins"], json({"https://example.org"})) << r; }},
        {"pn-docs", BucketLifecycleContentView(), kLifecycle,
         [](const json& r) { EXPECT_EQ(r["lifecycle"][0]["ID"], "expire-tmp") << r; }},
        {"pn-repl-src", BucketReplicationContentView(), replicationTo("pn-repl-dst"),
         [](const json& r) { EXPECT_EQ(r["replication"], json({"r1"})) << r; }},
    };
    for (const Case& c : cases) {
        // The pane's member selects the document's description, whose title also forms the
        // editor's accessible name.
        const BucketDocument& doc = bucketDocument(c.pane.member);
        SCOPED_TRACE(doc.title);
        const BucketPtr b = open(ui::view(c.pane), c.bucket);
        const ui::Query editor = ui::by_accessibility(std::string(doc.title) + " document");
        retype(editor, c.document);
        EXPECT_TRUE(*b->dirty);
        ASSERT_TRUE(session->apply());
        EXPECT_TRUE(host().alert_titles().empty()) << session->alertMessage();
        EXPECT_FALSE(*b->dirty);
        // The editor keeps the text exactly as typed, even where the service hands the document
        // back in another form.
        EXPECT_EQ(read(editor).value, c.document);
        c.check(engine->read(c.bucket));
    }
}

TEST_F(BucketPanesEngine, StorageClassIsStoredWithTheConnection) {
    open(ui::view(BucketStorageClassContentView{}), "pn-class");
    ASSERT_TRUE(host().choose(ui::by_accessibility("Default storage class"), "Glacier Deep Archive"));
    // The file is read straight after the press, so the write must be finished when press()
    // returns.
    ASSERT_TRUE(host().press(ui::by_label("Apply Changes")));
    EXPECT_TRUE(host().alert_titles().empty()) << session->alertMessage();

    // With exceptions off, malformed JSON gives a discarded value; is_array() then fails and the
    // file's text is printed instead of a parse error being thrown.
    const json records = json::parse(orbisk_test::read_file(engine->favorites()), nullptr, false);
    ASSERT_TRUE(records.is_array()) << orbisk_test::read_file(engine->favorites());
    EXPECT_EQ(records.at(0)["bucketStorageClasses"], json({{"pn-class", "DEEP_ARCHIVE"}}));
    // A second Store on the same file proves the class loads back, not merely that it was written.
    Store again(engine->favorites().string(), orbisk::defaults::Defaults(engine->home->path() / "defaults.json"));
    ASSERT_EQ(again.drives().size(), 1u);
    EXPECT_EQ(again.drives()[0]->bucketStorageClasses.at("pn-class"), "DEEP_ARCHIVE");

    // The drive's engine starts from the rewritten file and answers.
    engine->stop();
    engine->launch();
    // launch() reports failure through skip too; left set, it would make SetUp skip the tests that
    // follow.
    ASSERT_TRUE(engine->skip.empty()) << engine->skip;
    const BucketPtr b = session->selectAndLoad("pn-class");
    EXPECT_EQ(b->region, "us-east-1");
    EXPECT_EQ(*b->versioningEnabled, VersioningType::disabled);
}

TEST_F(BucketPanesEngine, RefusalsRestoreOrKeepTheEdit) {
    // Replication on an unversioned bucket: refused in the service's words;
    // the typed document stays.
    {
        const BucketPtr b = open(ui::view(BucketReplicationContentView()), "pn-unversioned");
        const ui::Query editor = ui::by_accessibility("Bucket Replication Policy document");
        retype(editor, replicationTo("pn-repl-dst"));
        ASSERT_TRUE(session->apply());
        ASSERT_EQ(host().alert_titles().size(), 1u);
        EXPECT_EQ(session->alertMessage(),
                  "Versioning must be 'Enabled' on the bucket to apply a replication configuration (InvalidRequest)");
        ASSERT_TRUE(host().choose_alert_button("OK"));
        EXPECT_EQ(read(editor).value, replicationTo("pn-repl-dst"));
        EXPECT_TRUE(*b->dirty);
        // Asked directly, the service holds no replication configuration, so the refused document
        // exists only in the editor.
        EXPECT_TRUE(engine->read("pn-unversioned")["replication"].contains("error"));
    }
    // Encryption on a bucket deleted behind the application's back: the
    // service's words, then the pane shows the bucket as loaded.
    {
        const BucketPtr b = open(ui::view(EncryptionContentView{}), "pn-gone");
        // Deleted only after open(), so the pane has already loaded valid settings that it can
        // return to.
        engine->boto("delete", "pn-gone");
        ASSERT_TRUE(host().choose(ui::by_accessibility("Encryption"), "Amazon S3 Key (SSE-S3)"));
        ASSERT_TRUE(session->apply());
        ASSERT_EQ(host().alert_titles().size(), 1u);
        EXPECT_NE(session->alertMessage().find("NoSuchBucket"), std::string::npos) << session->alertMessage();
        ASSERT_TRUE(host().choose_alert_button("OK"));
        EXPECT_EQ(read(ui::by_accessibility("Encryption")).value, "None");
        // Unlike a typed document, a refused choice is dropped: the radio group goes back to the
        // loaded "None" and nothing is left to apply.
        EXPECT_FALSE(*b->dirty);
        EXPECT_FALSE(read(ui::by_label("Apply Changes")).enabled);
        // Puts the shared bucket back for whatever runs later on the same engine.
        engine->boto("create", "pn-gone");
    }
    // A policy apply after the engine was killed: a fixed text, the typing kept.
    {
        const BucketPtr b = open(ui::view(BucketPolicyContentView()), "pn-docs");
        const ui::Query editor = ui::by_accessibility("Bucket Policy document");
        retype(editor, kPolicy);
        engine->stop(SIGKILL);
        ASSERT_TRUE(session->apply());
        ASSERT_EQ(host().alert_titles().size(), 1u);
        const std::string message = session->alertMessage();
        // Either text passes: the fixed one, or one saying that the engine did not answer.
        EXPECT_TRUE(message == kNotAppliedText || message.find("did not answer") != std::string::npos) << message;
        ASSERT_TRUE(host().choose_alert_button("OK"));
        EXPECT_EQ(read(editor).value, kPolicy);
        EXPECT_TRUE(*b->dirty);
        // Still enabled, so the kept policy can be applied again once an engine is running.
        EXPECT_TRUE(read(ui::by_label("Apply Changes")).enabled);
        // The engine belongs to the suite, so a running one is left behind for later tests.
        engine->launch();
    }
}

} // namespace
