// The bucket settings panes on the headless host, with the engine's commands
// recorded and the main queue in virtual time: loads finishing under each
// pane, the framed radio panes, the read-only logging and access control
// panes, the document panes' own apply and the storage class kept with the
// connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/bucketpanes/BucketActions.h"
#include "app/bucketpanes/BucketAppPanes.h"
#include "app/bucketpanes/BucketPanes.h"
#include "app/connections/Store.h"
#include "platform/ui/app.h"
#include "platform/ui/headless_host.h"
#include "support/app_test_support.h"
#include "support/test_support.h"

using namespace orbisk::app;
using namespace std::chrono_literals;
using nlohmann::json;
namespace ui = orbisk::ui;
namespace fs = std::filesystem;

namespace {

// The owner's grantee carries just an ID, so the name "webfile" in the access control pane has to
// come from the Owner element. AllUsers has READ, and there is no grant for authenticated users,
// which is why that row is expected to read "None".
const std::string kPublicACL =
    "<AccessControlPolicy><Owner><ID>O</ID><DisplayName>webfile</DisplayName></Owner><AccessControlList>"
    "<Grant><Grantee><ID>O</ID></Grantee><Permission>FULL_CONTROL</Permission></Grant>"
    "<Grant><Grantee><URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee><Permission>READ</Permission>"
    "</Grant></AccessControlList></AccessControlPolicy>";

// What the engine answers each load in these tests.
std::map<std::string, std::string> loadedReplies() {
    // Keyed by command name, one entry for each of the ten loads; load() looks commands up with
    // at(), so a load added to the store needs an entry here. The mix is deliberate input for the
    // tests below: replication answers its "not set" error code, lifecycle answers a plain
    // failure, and acceleration is Suspended, which the model reads as disabled.
    return {
        {"getObjectMetadata", R"({"x-amz-bucket-region":"eu-west-1"})"},
        {"getBucketVersioning", "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>"},
        {"getBucketEncryption",
         "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>AES256"
         "</SSEAlgorithm></ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>"},
        {"getBucketLogging",
         "<BucketLoggingStatus><LoggingEnabled><TargetBucket>logs</TargetBucket><TargetPrefix>app/</TargetPrefix>"
         "</LoggingEnabled></BucketLoggingStatus>"},
        {"getBucketAcceleration", "<AccelerateConfiguration><Status>Suspended</Status></AccelerateConfiguration>"},
        {"getBucketPolicy", R"({"Version":"2012-10-17","Statement":[]})"},
        {"getBucketCORS", "<CORSConfiguration><CORSRule><AllowedMethod>GET</AllowedMethod></CORSRule></CORSConfiguration>"},
        {"getBucketReplication", "<Error><Code>ReplicationConfigurationNotFoundError</Code></Error>"},
        {"getBucketLifecycle", "error"},
        {"getACL", kPublicACL},
    };
}

// Commands the panes send land in `sent` together with their completions, and nothing is answered
// until a test calls a completion itself. Time moves through advance() alone, so a test decides
// whether an answer or a time-out comes first.
class BucketPanes : public ::testing::Test, protected orbisk_test::VirtualMain {
protected:
    void SetUp() override {
        // The handler holds `this`, so it must not outlive the fixture; TearDown takes it out
        // again.
        setBucketTransport([this](const BucketCommand& c, const std::string& domain, KvMessages::TextCompletion done) {
            sent.push_back({c, domain, std::move(done)});
        });
        // Set before the store is made, so that anything looking up HOME or the XDG folders from
        // here on finds the temporary folder.
        orbisk_test::use_private_home(dir.path());
        // Two connections whose order matters, since select() picks them by index. The first keeps
        // classes for two bucket names, one of them (OUTPOSTS) without a row in the storage class
        // pane; the second keeps none, so its buckets start at Standard.
        json records = json::array({
            {{"id", "d1"}, {"name", "First"}, {"type", "s3"}, {"username", "u"}, {"host", "h1"},
             {"bucketStorageClasses", {{"shared", "GLACIER"}, {"odd", "OUTPOSTS"}}}},
            {{"id", "d2"}, {"name", "Second"}, {"type", "s3"}, {"username", "u"}, {"host", "h2"}},
        });
        store = orbisk_test::store_of(file(), records, dir.path() / "defaults.json");
    }
    // An empty function replaces the recorder, because the lambda's `this` is about to be
    // destroyed.
    void TearDown() override { setBucketTransport({}); }
    // Kept in a subfolder of its own, apart from defaults.json, so that a test can swap the folder
    // for a plain file and make saving fail.
    fs::path file() const { return dir.path() / "conf" / "favorites.json"; }

    // Makes a new Bucket object on each call, even for a name used before, so edits and load
    // results of an earlier selection do not carry over. The drive index is set first, so the
    // bucket is selected while its own connection is the current one.
    BucketPtr select(const std::string& name, std::size_t drive = 0) {
        store->setSelectedDriveIndex(static_cast<std::int64_t>(drive));
        auto b = std::make_shared<Bucket>(name, Date(std::chrono::seconds(1'700'000'000)), store->drives()[drive]->id(),
                                          store->drives()[drive]);
        // The clean copy is what edits are compared with to decide `dirty`. It is taken before any
        // load, and the load answers then write into both copies.
        b->cleanBucket = b->copy();
        store->setSelectedBucket(b);
        // The first selection of a test usually comes before show(), when there is no host to
        // update yet.
        if (host) host->settle();
        return b;
    }
    void show(ui::Node pane) {
        // A local pointer lets the view builder own its share of the store instead of capturing
        // the fixture.
        auto s = store;
        host = std::make_unique<ui::HeadlessHost>(main, [s, pane] { return ui::Node(pane).environmentObject(s); });
        host->settle();
    }
    // Runs the queued work first and settles the host after it, so that a read sees what the work
    // changed. It uses the host unchecked: show() has to come first.
    void advance(std::chrono::milliseconds ms) {
        main.advance(ms);
        host->settle();
    }
    // Starts the ten loads and answers each from `replies`.
    void load(const std::map<std::string, std::string>& replies = loadedReplies()) {
        // Commands recorded before this call are skipped, so a completion that a test already
        // called is not called a second time.
        const std::size_t from = sent.size();
        store->loadBucketSettings();
        // Two of the ten loads go out only after a 10 ms delay; without this step the loop below
        // would miss them.
        advance(10ms);
        for (std::size_t i = from; i < sent.size(); ++i) sent[i].completion(replies.at(sent[i].command.command), std::nullopt);
        // Answers are handled on the main queue and not inside the completion call, so the queue
        // has to run once more before the bucket shows them.
        advance(10ms);
    }
    ui::Reading read(const ui::Query& q) const { return host->read(q); }

    struct Sent {
        BucketCommand command;
        std::string domain;
        // Left uncalled, it plays an engine that never answers.
        KvMessages::TextCompletion completion;
    };
    // Members are destroyed from the last to the first: the held completions and the host go
    // before the store, and the store before the folder its file lives in.
    orbisk_test::DefaultKeychain keychain;
    orbisk_test::TempDir dir;
    std::shared_ptr<Store> store;
    std::unique_ptr<ui::HeadlessHost> host;
    std::vector<Sent> sent;
};

TEST_F(BucketPanes, LoadsFinishingUnderEachPaneLeaveTheBucketClean) {
    for (const BucketAction& action : S3Actions()) {
        SCOPED_TRACE(action.name);
        sent.clear();
        // The previous pane goes away before the next bucket is selected, so it cannot react to
        // that selection.
        host.reset();
        auto b = select("photos");
        show(action.view);
        load();
        // A load writes its value into the bucket and into the clean copy. If it reached one of
        // them only, the pane on screen would see a difference and mark the bucket as edited
        // although nobody touched it.
        EXPECT_FALSE(*b->dirty);
        EXPECT_TRUE(b->bucketChanges.empty());
        EXPECT_FALSE(host->dump().empty());
        EXPECT_FALSE(host->find(ui::by_any("Not available yet")));
    }
}

TEST_F(BucketPanes, VersioningChoicesFollowTheCleanCopy) {
    auto b = select("photos");
    show(ui::view(VersioningContentView{}));
    EXPECT_FALSE(read(ui::by_accessibility("Versioning")).enabled);  // loading: nothing to choose
    EXPECT_EQ(read(ui::by_accessibility("Versioning")).value, "");
    // choose() reports false when the control refuses, here because it is disabled while the value
    // is still loading.
    EXPECT_FALSE(host->choose(ui::by_accessibility("Versioning"), "Suspend Versioning"));
    load();
    // The trailing space belongs to the item's text; the choices below match on it as well.
    EXPECT_EQ(read(ui::by_accessibility("Versioning")).value, "Enable Versioning ");
    // The loaded state is Enabled in both copies, so suspending is a real difference: the bucket
    // turns dirty and the button is enabled.
    ASSERT_TRUE(host->choose(ui::by_accessibility("Versioning"), "Suspend Versioning"));
    EXPECT_TRUE(*b->dirty);
    EXPECT_TRUE(read(ui::by_label("Apply Changes")).enabled);
    b->bucketChanges.push_back(BucketChanges::cors);  // another pane's member is dropped by the next change
    // Choosing the loaded value again equals the clean copy, so the list of changes is emptied as
    // a whole and not just relieved of the versioning member.
    ASSERT_TRUE(host->choose(ui::by_accessibility("Versioning"), "Enable Versioning "));
    EXPECT_FALSE(*b->dirty);
    EXPECT_TRUE(b->bucketChanges.empty());
    EXPECT_FALSE(read(ui::by_label("Apply Changes")).enabled);
}

TEST_F(BucketPanes, EncryptionOffersNoneAndSSES3AndShowsAKMSKey) {
    auto replies = loadedReplies();
    // The reply names the KMS algorithm but no key, which is why the key field is expected to be
    // there and empty.
    replies["getBucketEncryption"] =
        "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>aws:kms"
        "</SSEAlgorithm></ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>";
    auto b = select("photos");
    show(ui::view(EncryptionContentView{}));
    EXPECT_FALSE(host->find(ui::by_label("Key")));
    load(replies);
    EXPECT_EQ(read(ui::by_accessibility("Encryption")).value, "");  // no row for aws:kms
    EXPECT_TRUE(host->find(ui::by_label("Key")));
    EXPECT_TRUE(host->find(ui::by_id("encryption:key")));
    EXPECT_TRUE(host->find(ui::by_accessibility("Key")));  // the empty key combo box
    // These two types are not offered at all, so choosing them fails and leaves the bucket
    // unedited.
    for (const char* row : {"Amazon Key Management Service Key (SSE-KMS)", "Customer Keys (SSE-C)"})
        EXPECT_FALSE(host->choose(ui::by_accessibility("Encryption"), row)) << row;
    EXPECT_FALSE(*b->dirty);
    // Going from the loaded KMS to None is an edit, and it also removes the key field, which is
    // shown for KMS only.
    ASSERT_TRUE(host->choose(ui::by_accessibility("Encryption"), "None"));
    EXPECT_TRUE(*b->dirty);
    EXPECT_EQ(b->bucketChanges, std::vector<BucketChanges>{BucketChanges::encryption});
    EXPECT_FALSE(host->find(ui::by_id("encryption:key")));
    // Return acts as the Apply Changes button here; the command follows 10 ms later, hence the
    // advance.
    ASSERT_TRUE(host->press_return());
    advance(10ms);
    ASSERT_FALSE(sent.empty());
    // The ten load commands are still in `sent`, so the new command is looked for at the end.
    EXPECT_EQ(sent.back().command.command, "setBucketEncryption");
    // "NONE" is what goes out for no encryption, although it is not a text that fromRawValue()
    // accepts for EncryptionType.
    EXPECT_EQ(sent.back().command.values.value("encryptionType", ""), "NONE");
}

TEST_F(BucketPanes, AccelerationEndpointIsTheTextThePasteboardGets) {
    auto b = select("photos");
    show(ui::view(AccelerationContentView{}));
    load();
    // The loaded status is Suspended, shown as Disabled, and a disabled bucket has no endpoint
    // row.
    EXPECT_FALSE(host->find(ui::by_id("acceleration:endpoint")));
    // A known text on the pasteboard makes an unwanted copy visible: it must still be there until
    // the button is pressed.
    ui::pasteboard().set_string("before");
    ASSERT_TRUE(host->choose(ui::by_accessibility("Acceleration"), "Enable Transfer Acceleration "));
    EXPECT_TRUE(*b->dirty);
    const std::string shown = read(ui::by_id("acceleration:endpoint")).value;
    EXPECT_EQ(shown, "https://photos.s3-accelerate.amazonaws.com");
    EXPECT_EQ(ui::pasteboard().string(), "before");  // nothing copied before a press
    ASSERT_TRUE(host->press(ui::by_accessibility("Copy Endpoint")));
    EXPECT_EQ(ui::pasteboard().string(), shown);
    // Back at the loaded value the bucket is clean again and the endpoint row disappears.
    ASSERT_TRUE(host->choose(ui::by_accessibility("Acceleration"), "Disabled"));
    EXPECT_FALSE(*b->dirty);
    EXPECT_FALSE(host->find(ui::by_id("acceleration:endpoint")));
}

TEST_F(BucketPanes, LoggingIsShownAndTakesNoEdit) {
    auto b = select("photos");
    show(ui::view(LoggingContentView{}));
    EXPECT_FALSE(host->find(ui::by_accessibility("Target Bucket")));
    load();
    const auto choice = read(ui::by_accessibility("Logging"));
    EXPECT_EQ(choice.value, "Enable Logging ");
    EXPECT_FALSE(choice.enabled);
    const auto target = read(ui::by_accessibility("Target Bucket"));
    // The pane joins the target bucket "logs" and the prefix "app/" into one s3 address.
    EXPECT_EQ(target.value, "s3://logs/app/");
    EXPECT_FALSE(target.enabled);
    // Both kinds of input are refused by the controls, and the checks at the end confirm that
    // neither the model nor the dirty mark moved.
    EXPECT_FALSE(host->choose(ui::by_accessibility("Logging"), "Disabled"));
    EXPECT_FALSE(host->type(ui::by_accessibility("Target Bucket"), "x"));
    EXPECT_FALSE(host->find(ui::by_label("Apply Changes")));  // no setter: no button that would drop the edit
    EXPECT_EQ(*b->loggingEnabled, LoggingType::enabled);
    EXPECT_EQ(*b->loggingTargetBucket, "s3://logs/app/");
    EXPECT_FALSE(*b->dirty);
}

TEST_F(BucketPanes, AccessControlRowsShowPermissionsReadOnly) {
    auto b = select("photos");
    show(ui::view(ACLContentView{}));
    EXPECT_FALSE(host->find(ui::by_accessibility("Permission of All Users")));  // no list yet: no rows
    load();
    // The first two rows come from grants in the reply. The third has none: the row is added by
    // the load with no permission, so that the group is still listed.
    struct Row {
        std::string name, shown;
    } rows[] = {{"webfile (owner)", "Full Control"}, {"All Users", "Read"}, {"Authenticated Users", "None"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(host->find(ui::by_label(r.name)));
        const auto popup = read(ui::by_accessibility("Permission of " + r.name));
        EXPECT_EQ(popup.value, r.shown);
        EXPECT_FALSE(popup.enabled);
        EXPECT_FALSE(host->choose(ui::by_accessibility("Permission of " + r.name), "Read & Write"));
    }
    // A code the pop-up does not know shows as itself, never as another row's item.
    (*b->ACL)->ACL[1].permission = "WRITE_SOMETHING";
    // The permission above was written straight into the list, which notifies nobody, so the store
    // is told by hand and the host settled before reading. Index 1 is the All Users row, after the
    // owner's.
    store->objectWillChange();
    host->settle();
    EXPECT_EQ(read(ui::by_accessibility("Permission of All Users")).value, "WRITE_SOMETHING");
    // Showing an unknown code must not rewrite it in the model.
    EXPECT_EQ((*b->ACL)->ACL[1].permission, "WRITE_SOMETHING");
    EXPECT_FALSE(read(ui::by_label("Apply Changes")).enabled);
    EXPECT_FALSE(*b->dirty);
}

TEST(GrantName, ALongNameKeepsItsStartAndEndAndNeverSplitsACharacter) {
    // 64 characters, so with " (owner)" the name is 72 long and has to be shortened.
    const std::string id = "79a59df900b949e55d96a1e698fbacedfd6e09d98eacf8f8d5218e7cd47ef2be";
    const std::string ellipsis = "\u2026";
    // Builds text of a letter that takes two bytes in UTF-8, so counting bytes instead of
    // characters would give a different cut.
    auto repeat = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "\u00e9";
        return s;
    };
    // A name of exactly kGrantNameCharacters stays whole. A longer one keeps 17 characters, an
    // ellipsis and the last 18, 36 in total: for the ID those 18 are its last 10 digits and the 8
    // characters of " (owner)", so the owner mark survives. Forty two-byte letters become 17 and
    // 18 whole letters around the ellipsis.
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"webfile (owner)", "webfile (owner)"},
        {"", ""},
        {std::string(kGrantNameCharacters, 'a'), std::string(kGrantNameCharacters, 'a')},
        {id + " (owner)", id.substr(0, 17) + ellipsis + id.substr(64 - 10) + " (owner)"},
        {std::string(40, 'x') + std::string(20, 'y'), std::string(17, 'x') + ellipsis + std::string(18, 'y')},
        // Two-byte characters: counted as one each, cut between them.
        {repeat(40), repeat(17) + ellipsis + repeat(18)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(grantName(c.name), c.shown);
    }
}

TEST_F(BucketPanes, DocumentPanesKeepTypingOnRefusalAndApplyOnSuccess) {
    // `value` is the key under which the command carries the document; the loop below runs the
    // same steps for each pane.
    struct Case {
        BucketDocumentContentView pane;
        const char* command;
        const char* value;
    } cases[] = {
        {BucketPolicyContentView(), "setBucketPolicy", "policy"},
        {BucketReplicationContentView(), "setBucketReplication", "replication"},
        {BucketCORSContentView(), "setBucketCORS", "cors"},
        {BucketLifecycleContentView(), "setBucketLifecycle", "lifecycle"},
    };
    for (const Case& c : cases) {
        const BucketDocument& doc = bucketDocument(c.pane.member);
        SCOPED_TRACE(doc.title);
        sent.clear();
        auto b = select("photos");
        show(ui::view(c.pane));
        load();
        // `field` is a pointer to a Bucket member, so the same entry reaches the text in the
        // bucket and, further down, in its clean copy. The text is read from the model because a
        // load may reformat the reply, as it does with the policy's JSON.
        const std::string loaded = *((*b).*doc.field);
        const auto editor = ui::by_accessibility(std::string(doc.title) + " document");
        EXPECT_EQ(read(editor).value, loaded);
        // Typing is appended to the loaded text. The straight quotes and the line break have to
        // arrive unchanged in the model and in the command.
        ASSERT_TRUE(host->type(editor, " \"x\"\n"));
        const std::string typed = loaded + " \"x\"\n";
        EXPECT_TRUE(*b->dirty);
        EXPECT_EQ(b->bucketChanges, std::vector<BucketChanges>{c.pane.member});

        // Refused, unanswered, unreachable: the alert says so, the typing stays.
        struct Refusal {
            std::string reply, message;  // reply "": no answer at all
        } refusals[] = {
            {"error", kNotAppliedText},
            {R"({"status":"error","message":"Bad doc"})", "Bad doc"},
            {"", "The drive's engine did not answer within 60 seconds. Should it answer later, this pane will say "
                 "what became of the change."},
        };
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(r.reply);
            // Index of the command the press is about to cause; the size check after it proves
            // that one press sends one command.
            const std::size_t at = sent.size();
            ASSERT_TRUE(host->press(ui::by_label("Apply Changes")));
            advance(10ms);
            ASSERT_EQ(sent.size(), at + 1);
            EXPECT_EQ(sent[at].command.command, c.command);
            // The command carries the document as typed and nothing else.
            EXPECT_EQ(sent[at].command.values, json({{c.value, typed}}));
            if (r.reply.empty()) {
                // No completion is called, so the time-out of the apply is what brings up the
                // alert.
                advance(kApplyAnswerLimit);
            } else {
                // The answer needs the queue and another 10 ms before the pane learns of it.
                sent[at].completion(r.reply, std::nullopt);
                advance(10ms);
            }
            ASSERT_EQ(host->alert_titles().size(), 1u);
            EXPECT_EQ(orbisk_test::shown_alert(*host), r.message);
            // Closed before the next round, which expects exactly one alert again.
            ASSERT_TRUE(host->choose_alert_button("OK"));
            // A refusal leaves field, model and dirty mark as they were and the button enabled,
            // which the next round needs in order to press it again with the same text.
            EXPECT_EQ(read(editor).value, typed);
            EXPECT_EQ(*((*b).*doc.field), typed);
            EXPECT_TRUE(*b->dirty);
            EXPECT_TRUE(read(ui::by_label("Apply Changes")).enabled);
        }

        // Last round: the same text is sent once more, by Return, and now accepted.
        const std::size_t at = sent.size();
        ASSERT_TRUE(host->press_return());
        advance(10ms);
        sent.at(at).completion("", std::nullopt);  // S3's body of an accepted change
        advance(10ms);
        EXPECT_TRUE(host->alert_titles().empty());
        EXPECT_FALSE(*b->dirty);
        // Success moves the applied text into the clean copy. The two are equal again, so the
        // bucket is clean and the button disabled.
        EXPECT_EQ(*((*b->cleanBucket).*doc.field), typed);
        EXPECT_FALSE(read(ui::by_label("Apply Changes")).enabled);
    }
}

TEST_F(BucketPanes, DocumentPanesTitlesAndHelp) {
    select("photos");
    show(ui::view(BucketCORSContentView()));
    EXPECT_TRUE(host->find(ui::by_label("Bucket CORS Policy")));
    const std::string help = bucketDocument(BucketChanges::cors).help;
    EXPECT_NE(help.find("written in XML"), std::string::npos);
    EXPECT_TRUE(host->find(ui::by_label(help)));
    // Of the four documents only CORS has a help text; the others give an empty string, not a null
    // pointer.
    for (BucketChanges m : {BucketChanges::policy, BucketChanges::replication, BucketChanges::lifecycle})
        EXPECT_STREQ(bucketDocument(m).help, "");
}

TEST_F(BucketPanes, PanesSayASettingIsNotSetOrCouldNotBeLoaded) {
    // The loaded replies: no replication configuration, the lifecycle load failed.
    struct Case {
        ui::Node pane;
        std::string none;     // the "not set" line ("" none)
        std::string failure;  // the failure's command ("" none)
    };
    // One pane per outcome: replication is not set, lifecycle failed to load, and CORS loaded
    // normally and shows neither line.
    const std::vector<Case> cases = {
        {ui::view(BucketReplicationContentView()), "None: the bucket has no replication configuration.", ""},
        {ui::view(BucketLifecycleContentView()), "", "getBucketLifecycle"},
        {ui::view(BucketCORSContentView()), "", ""},
    };
    for (const Case& c : cases) {
        sent.clear();
        host.reset();
        auto b = select("photos");
        show(c.pane);
        load();
        SCOPED_TRACE(c.none + c.failure);
        EXPECT_EQ(read(ui::by_id("document:none")).value, c.none);
        // The button belongs to a failed load; a setting that is merely not set does not offer it.
        EXPECT_EQ(host->find(ui::by_label("Load Again")) != nullptr, !c.failure.empty());
        if (c.failure.empty()) continue;
        EXPECT_EQ(read(ui::by_id("load-failure")).value, "Not loaded: The drive's engine could not read it from the service.");
        const std::size_t before = sent.size();
        ASSERT_TRUE(host->press(ui::by_label("Load Again")));
        advance(10ms);
        // Loading again repeats the failed load alone, not all ten.
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().command.command, c.failure);
        // A document as answer clears the failure, and since it reaches both copies the bucket
        // stays clean.
        sent.back().completion("<LifecycleConfiguration/>", std::nullopt);
        advance(10ms);
        EXPECT_FALSE(host->find(ui::by_label("Load Again")));
        EXPECT_FALSE(*b->dirty);
    }
    // Encryption and logging say it in their own panes too.
    sent.clear();
    host.reset();
    select("photos");
    show(ui::view(EncryptionContentView{}));
    auto replies = loadedReplies();
    // AccessDenied is not the code that means "no encryption set", so it counts as a failure,
    // shown as the message followed by the code in parentheses.
    replies["getBucketEncryption"] = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
    load(replies);
    EXPECT_EQ(read(ui::by_id("load-failure")).value, "Not loaded: Access Denied (AccessDenied)");
    // Without a loaded value there is nothing to compare an edit with, so the choice stays
    // disabled.
    EXPECT_FALSE(read(ui::by_accessibility("Encryption")).enabled);
}

TEST_F(BucketPanes, StorageClassIsKeptPerConnectionAndBucket) {
    select("shared", 0);
    show(ui::view(BucketStorageClassContentView{}));
    const auto choice = ui::by_accessibility("Default storage class");
    EXPECT_EQ(read(choice).value, "Glacier");
    EXPECT_TRUE(read(ui::by_label("Apply Changes")).enabled);  // the load changed the marked class

    // The same name in another connection is another bucket: its own class.
    select("shared", 1);
    // No class is stored for this connection, so the pane falls back to Standard.
    EXPECT_EQ(read(choice).value, "Standard");
    EXPECT_TRUE(read(ui::by_label("Apply Changes")).enabled);  // the marked class changed
    // Back and forth between two buckets of one class: it stays disabled.
    select("shared", 1);
    // The selected bucket is a new object, but the marked class did not change, and that is what
    // enables the button here.
    EXPECT_FALSE(read(ui::by_label("Apply Changes")).enabled);

    ASSERT_TRUE(host->choose(choice, "Glacier Deep Archive"));
    EXPECT_TRUE(read(ui::by_label("Apply Changes")).enabled);
    ASSERT_TRUE(host->press_return());
    EXPECT_TRUE(host->alert_titles().empty());
    // Unlike the document panes, this one leaves the button enabled after a successful apply.
    EXPECT_TRUE(read(ui::by_label("Apply Changes")).enabled);
    // The class is written into the connection's own record, under the bucket's name.
    EXPECT_EQ(store->drives()[1]->driveJSON["bucketStorageClasses"], json({{"shared", "DEEP_ARCHIVE"}}));
    EXPECT_TRUE(sent.empty());  // nothing goes to the engine

    // A second store reading the same file shows that the class reached the disk and not just the
    // objects in memory.
    Store again(file().string(), orbisk::defaults::Defaults(dir.path() / "defaults.json"));
    ASSERT_EQ(again.drives().size(), 2u);
    // The first connection's classes, the one without a row included, are untouched by saving the
    // second.
    EXPECT_EQ(again.drives()[0]->bucketStorageClasses, (std::map<std::string, std::string>{{"odd", "OUTPOSTS"}, {"shared", "GLACIER"}}));
    EXPECT_EQ(again.drives()[1]->bucketStorageClasses, (std::map<std::string, std::string>{{"shared", "DEEP_ARCHIVE"}}));

    // A stored class without a row marks none and is stored again unchanged.
    select("odd", 0);
    EXPECT_EQ(read(choice).value, "");
    ASSERT_TRUE(host->press(ui::by_label("Apply Changes")));
    // The pane has no row for OUTPOSTS, and applying without a choice must not replace it by a
    // default.
    EXPECT_EQ(store->drives()[0]->bucketStorageClasses.at("odd"), "OUTPOSTS");
}

TEST_F(BucketPanes, StorageClassThatCannotBeSavedIsReported) {
    select("photos", 1);
    show(ui::view(BucketStorageClassContentView{}));
    // The connections file's folder is gone and a file stands in its place.
    fs::remove_all(dir.path() / "conf");
    // The temporary stream is closed at the end of the statement, so a plain file stands where the
    // folder was and favorites.json can no longer be written below it.
    std::ofstream(dir.path() / "conf") << "not a folder";
    ASSERT_TRUE(host->choose(ui::by_accessibility("Default storage class"), "Glacier"));
    ASSERT_TRUE(host->press(ui::by_label("Apply Changes")));
    ASSERT_EQ(host->alert_titles().size(), 1u);
    // The wording depends on the system's error, so the test asks only for some text.
    EXPECT_NE(orbisk_test::shown_alert(*host), "");
    ASSERT_TRUE(host->choose_alert_button("OK"));
    // The button stays enabled, so the user can try again once the cause is gone.
    EXPECT_TRUE(read(ui::by_label("Apply Changes")).enabled);
}

} // namespace
