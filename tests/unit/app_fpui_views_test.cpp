// The object action views on the headless host, with the engine scripted:
// every command recorded, answered when and in the order a test says, the
// main queue in virtual time (deadlines included).
#include <gtest/gtest.h>

#include "app/buckets/Bucket.h"
#include "app/objects/FPUIViews.h"
#include "platform/ui/app.h"
#include "platform/ui/headless_host.h"
#include "support/test_support.h"

using namespace orbisk::app;
using namespace std::chrono_literals;
using nlohmann::json;
namespace ui = orbisk::ui;

namespace {

// Used both as the document's Owner and, in the tests, as a grantee's ID. The parser recognises
// the owner's own grant by that match and marks its row "(owner)".
const std::string kOwner = "0f1e2d3c";
const std::string kAllUsers = "http://acs.amazonaws.com/groups/global/AllUsers";

// Wraps the grants in the smallest policy document the parser accepts. The grants are pasted in as
// they are, so the caller passes complete Grant elements, one after another and with no separator.
std::string aclDocument(const std::string& grants) {
    return "<AccessControlPolicy><Owner><ID>" + kOwner + "</ID></Owner><AccessControlList>" + grants +
           "</AccessControlList></AccessControlPolicy>";
}
// An empty name leaves the DisplayName element out altogether, which is how the tests get a
// grantee whose row has to fall back to its ID. Values go in unescaped, so they must hold no XML
// markup.
std::string userGrant(const std::string& id, const std::string& permission, const std::string& name = "") {
    return "<Grant><Grantee><ID>" + id + "</ID>" + (name.empty() ? "" : "<DisplayName>" + name + "</DisplayName>") +
           "</Grantee><Permission>" + permission + "</Permission></Grant>";
}
// No type attribute is written on the Grantee, here or in userGrant. The expected JSON still names
// a type for each grant, so the kind must be told by the child element: ID, URI or EmailAddress.
std::string groupGrant(const std::string& uri, const std::string& permission) {
    return "<Grant><Grantee><URI>" + uri + "</URI></Grantee><Permission>" + permission + "</Permission></Grant>";
}

// A test shows a view, finds its requests in `sent` and answers them by index. Nothing is answered
// on its own, so a request stays pending until the test answers it or moves virtual time past its
// deadline.
class ObjectViews : public ::testing::Test {
public:
    void SetUp() override {
        // The transport only stores the completion and returns, so the views are seen in their
        // waiting state first. It captures the fixture, which is why TearDown has to replace it.
        setBucketTransport([this](const BucketCommand& c, const std::string& domain, KvMessages::TextCompletion done) {
            sent.push_back({c, domain, std::move(done)});
        });
    }
    void TearDown() override {
        // The host goes first, while the queue, the clock and the transport its views may use
        // still exist. After that the transport that points into this fixture is dropped.
        host.reset();
        setBucketTransport({});
    }
    // Each call builds a new state and a new host, so nothing shown by an earlier case can satisfy
    // a later check. `sent` is not cleared here: a test that shows several views and answers by
    // fixed index has to clear it itself.
    void show(ModalMode mode, const std::string& identifier = "/photos/a.jpg", const std::string& domain = "d1") {
        state = std::make_shared<FPState>(mode, identifier, domain);
        // The root captures its own copy of the pointer, not the member. `state` is replaced
        // before the old host is destroyed, and through the member the old views would be drawn
        // with the new state.
        auto s = state;
        host = std::make_unique<ui::HeadlessHost>(main, [s] { return ui::view(DContentView{}).environmentObject(s); });
        // Lets the view appear and run its first load, so the request is already in `sent` when
        // show() returns.
        host->settle();
    }
    // Tasks that fall due on the main queue run first, then the host redraws, so a reading taken
    // afterwards sees their effect.
    void advance(std::chrono::milliseconds ms) {
        main.advance(ms);
        host->settle();
    }
    // Answers the request at `index` (of all sent so far).
    void answer(std::size_t index, const std::string& text) {
        // A failed ASSERT in a helper leaves the helper, not the test, so the test goes on without
        // the answer.
        ASSERT_LT(index, sent.size());
        // The completion is called in place and stays in the list, so a test can answer in
        // whatever order it likes. The second argument is the transport's error; nullopt means
        // that the engine did reply, even when the text is an error.
        sent[index].completion(text, std::nullopt);
        host->settle();
    }
    // With nothing sent, size() - 1 wraps round to the largest size_t, which the bounds check in
    // answer() then reports as a failure.
    void answerLast(const std::string& text) { answer(sent.size() - 1, text); }
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& s : sent) out.push_back(s.command.command);
        return out;
    }
    ui::Reading read(const ui::Query& q) const { return host->read(q); }
    std::string status() const { return read(ui::by_id("status")).value; }

    // One request as the transport received it, with the completion still owed to the view.
    struct Sent {
        BucketCommand command;
        std::string domain;
        KvMessages::TextCompletion completion;
    };
    // The order of these members matters. The scoped clock and the queue are built from `clock`,
    // and the scoped main queue from `main`. Destruction runs in reverse, so recorded completions,
    // host and state go before the queue and the clock.
    orbisk::VirtualClock clock;
    orbisk::ScopedClock scopedClock{clock};
    orbisk::dispatch::ManualQueue main{clock};
    orbisk::dispatch::ScopedMainQueue scopedMain{main};
    std::shared_ptr<FPState> state;
    std::unique_ptr<ui::HeadlessHost> host;
    std::vector<Sent> sent;
};

TEST_F(ObjectViews, RootShowsTheModesViewOrNoneAndCloseCompletesTheAction) {
    // "none" is looked up like the titles, so a mode without an object view must still draw that
    // word rather than leave the window blank.
    const std::pair<ModalMode, const char*> cases[] = {
        {ModalMode::objectURL, "Copy URL"},
        {ModalMode::objectStorageClass, "Storage Class"},
        {ModalMode::objectACL, "ACL"},
        {ModalMode::objectEncryption, "Object Server Side Encryption"},
        {ModalMode::objectGlacierRestore, "Restore Object from Glacier"},
        {ModalMode::advanced, "none"},
        {ModalMode::encryption, "none"},
        {ModalMode::versioning, "none"},  // the bucket panes need the application's state
        {ModalMode::bucketACL, "none"},
        {ModalMode::bucketPolicy, "none"},
    };
    for (const auto& [mode, shown] : cases) {
        SCOPED_TRACE(rawValue(mode));
        show(mode);
        EXPECT_TRUE(host->find(ui::by_any(shown)));
        int completed = 0;
        // The context is put into the state after the view was shown, so Close has to find it
        // there later. Pressing twice gives a count of 2: the button holds no state of its own
        // that swallows a second press.
        state->extensionContext = std::make_shared<ActionContext>([&completed] { ++completed; });
        ASSERT_TRUE(host->press(ui::by_label("Close")));
        ASSERT_TRUE(host->press(ui::by_label("Close")));
        EXPECT_EQ(completed, 2);
    }
}

TEST_F(ObjectViews, NothingIsSentWithoutAnItemOrDriveAndAChangeOfEitherLoadsAgain) {
    for (ModalMode mode : {ModalMode::objectURL, ModalMode::objectStorageClass, ModalMode::objectEncryption,
                           ModalMode::objectACL}) {
        SCOPED_TRACE(rawValue(mode));
        sent.clear();
        // Two incomplete pairs, first without an item and then without a drive. The second state
        // stays on screen with its item set, so giving it a drive completes the pair.
        show(mode, "", "d1");
        show(mode, "/photos/a.jpg", "");
        EXPECT_TRUE(sent.empty());
        state->domain = "d2";
        host->settle();
        // Exactly one request proves both that the incomplete pairs sent nothing and that setting
        // the drive loads once.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].command.identifier, "/photos/a.jpg");
        EXPECT_EQ(sent[0].domain, "d2");
        // The request for a.jpg is still unanswered here. A pending load must not hold back the
        // one for the new item.
        state->identifierName = "/photos/b.jpg";
        host->settle();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].command.identifier, "/photos/b.jpg");
    }
}

TEST_F(ObjectViews, URLViewShowsTheNewestAnswerOnly) {
    show(ModalMode::objectURL);
    ASSERT_EQ(commands(), std::vector<std::string>{"getObjectURL"});
    // The view opens on the unsigned URL, which is an expiration of "0". Lifetimes travel as
    // strings of seconds, so one hour is "3600" below.
    EXPECT_EQ(sent[0].command.values["expiration"], "0");
    EXPECT_EQ(sent[0].domain, "d1");
    ASSERT_TRUE(host->choose(ui::by_accessibility("URL lifetime"), "Signed URL - 1 hour"));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].command.values["expiration"], "3600");
    // The answers arrive in reverse order: request 1, the signed URL, comes before request 0. A
    // view that took whatever arrived last would end up showing the public URL under a choice of
    // one hour.
    answer(1, R"({"url":"https://b.example/a.jpg?X-Amz-Signature=abc"})");
    answer(0, R"({"url":"https://b.example/a.jpg"})");  // late: the public URL of the earlier choice
    EXPECT_EQ(read(ui::by_accessibility("URL")).value, "https://b.example/a.jpg?X-Amz-Signature=abc");
    ASSERT_TRUE(host->press(ui::by_label("Copy URL")));
    EXPECT_EQ(ui::pasteboard().string(), "https://b.example/a.jpg?X-Amz-Signature=abc");
    EXPECT_TRUE(state->copiedToClipboard);
}

TEST_F(ObjectViews, URLViewSaysWhatWentWrong) {
    // Three different failures: a reply that holds no URL, no reply until the load's deadline, and
    // an error from the transport itself. Each needs its own sentence, and the URL field stays
    // empty in all three.
    const std::pair<std::function<void(ObjectViews&)>, std::string> cases[] = {
        {[](ObjectViews& t) { t.answerLast("{}"); }, "The drive knows no object at this path."},
        {[](ObjectViews& t) { t.advance(kLoadDeadline); }, "The drive's engine did not answer within 30 seconds."},
        {[](ObjectViews& t) {
             t.sent.back().completion("", noPortError());
             t.host->settle();
         },
         "The drive's engine could not be reached."},
    };
    for (const auto& [act, said] : cases) {
        sent.clear();
        show(ModalMode::objectURL);
        act(*this);
        EXPECT_EQ(status(), said);
        EXPECT_EQ(read(ui::by_accessibility("URL")).value, "");
    }
    // An answer after the deadline changes nothing.
    answer(0, R"({"url":"https://late"})");
    EXPECT_EQ(read(ui::by_accessibility("URL")).value, "");
}

TEST_F(ObjectViews, ThirtyDaysIsListedAndCannotBeChosen) {
    show(ModalMode::objectURL);
    EXPECT_FALSE(host->choose(ui::by_accessibility("URL lifetime"), kThirtyDaysTitle));
    ASSERT_TRUE(host->choose(ui::by_accessibility("URL lifetime"), "Signed URL - 1 week"));
    // 7 × 24 × 3600 = 604800 seconds.
    EXPECT_EQ(*state->urlExpiration, "604800");  // the longest a signature lives
}

TEST_F(ObjectViews, RestoreInProgressOnlyWhenTheStoreAcceptedIt) {
    // The label changes for the reply "initiated" and goes back to the starting label for the
    // other two: an empty reply and S3's error document. The loop also requires some status text
    // after each of them.
    const std::pair<std::string, std::string> cases[] = {
        {"initiated", "Restore in progress..."},
        {"", "Initiate Restore..."},
        {"<Error><Code>InvalidObjectState</Code><Message>not archived</Message></Error>", "Initiate Restore..."},
    };
    for (const auto& [reply, label] : cases) {
        SCOPED_TRACE(reply);
        sent.clear();
        show(ModalMode::objectGlacierRestore, "/cold/old.tar");
        ASSERT_EQ(commands(), std::vector<std::string>{"getObjectMetadata"});  // the class, from the store
        // The button works once the class is known to be an archived one, so the metadata request
        // must be answered before the tier is chosen and the button pressed.
        answer(0, R"({"x-amz-storage-class":"GLACIER"})");
        ASSERT_TRUE(host->choose(ui::by_accessibility("Retrieval tier"), "Bulk retrieval (5-12 hours)"));
        ASSERT_TRUE(host->press(ui::by_accessibility("Initiate Restore")));
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].command.command, "initiateGlacierRestore");
        EXPECT_EQ(sent[1].command.identifier, "/cold/old.tar");  // the path, as the engine looks it up
        // The test picks the tier but no number of days, so "5" is the view's default. Both values
        // are sent as strings.
        EXPECT_EQ(sent[1].command.values, (json{{"tier", "bulk"}, {"days", "5"}}));
        answer(1, reply);
        EXPECT_EQ(read(ui::by_accessibility("Initiate Restore")).label, label);
        EXPECT_FALSE(status().empty());
    }
    // The host still shows the last case, so this checks that the Message element of S3's error
    // reaches the status line.
    EXPECT_NE(status().find("not archived"), std::string::npos);
}

// The class is read from the store each time the window opens, whatever the
// file manager's copy says: only an archived object offers the restore, and
// a class that cannot be read leaves the judgement to the store.
TEST_F(ObjectViews, RestoreIsOfferedByTheClassTheStoreReportsNow) {
    // The rows cover an archived class, a header name in other letter case, a reply without the
    // header (which means STANDARD), a class that is not archived, and a reply that is no metadata
    // at all. The last one keeps the button enabled and says that the class could not be read.
    const struct {
        std::string reply;
        bool offered;
        std::string said;  // a part of the status line; "" empty
    } cases[] = {
        {R"({"x-amz-storage-class":"GLACIER"})", true, ""},
        {R"({"X-Amz-Storage-Class":"GLACIER_DEEP_ARCHIVE"})", true, ""},
        {R"({"Content-Length":"3"})", false, "not archived in Glacier (its storage class is STANDARD)"},
        {R"({"x-amz-storage-class":"STANDARD_IA"})", false, "STANDARD_IA"},
        {"error", true, "could not be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        sent.clear();
        show(ModalMode::objectGlacierRestore, "/cold/old.tar");
        EXPECT_FALSE(read(ui::by_accessibility("Initiate Restore")).enabled) << "not before the class is known";
        answerLast(c.reply);
        EXPECT_EQ(read(ui::by_accessibility("Initiate Restore")).enabled, c.offered);
        EXPECT_EQ(read(ui::by_accessibility("Initiate Restore")).label, "Initiate Restore...");
        // An empty expectation is compared exactly, because find("") succeeds at position 0 of
        // whatever text is shown.
        if (c.said.empty()) EXPECT_EQ(status(), "");
        else EXPECT_NE(status().find(c.said), std::string::npos) << status();
    }
    // Another item in the same window: its class is read again.
    state->identifierName = std::string("/cold/other.tar");
    host->settle();
    EXPECT_EQ(commands().back(), "getObjectMetadata");
    // The last command of the loop was a getObjectMetadata as well, so it is the identifier that
    // proves a new request was made.
    EXPECT_EQ(sent.back().command.identifier, "/cold/other.tar");
}

// A row for the encryption and storage class tests. `selected` and `loadedLine` complement each
// other: a value the radio group has no entry for selects nothing and is spelled out in the line
// instead.
struct SettingCase {
    std::string reply;
    std::string selected;  // the radio group's value: "" none
    std::string loadedLine;
};

TEST_F(ObjectViews, EncryptionLoadSaysWhatTheObjectHasAndAFailureIsNoValue) {
    // Metadata without the encryption header means "None", while a reply that is not metadata
    // ("error" or empty) selects nothing. Mixing these up would present a failed load as an
    // unencrypted object.
    const SettingCase cases[] = {
        {R"({"x-amz-server-side-encryption":"AES256"})", "Amazon S3 Key (SSE-S3)", ""},
        {R"({"Content-Length":"3"})", "None", ""},
        {R"({"X-Amz-Server-Side-Encryption":"AES256"})", "Amazon S3 Key (SSE-S3)", ""},  // header names ignore case
        {"error", "", ""},
        {"", "", ""},
        {R"({"x-amz-server-side-encryption":"aws:kms:dsse"})", "", "Current encryption: aws:kms:dsse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        sent.clear();
        show(ModalMode::objectEncryption);
        // The group is locked while the load is pending, so a choice cannot be made and then
        // overwritten by the answer.
        EXPECT_FALSE(read(ui::by_accessibility("Encryption")).enabled);
        answerLast(c.reply);
        EXPECT_EQ(read(ui::by_accessibility("Encryption")).value, c.selected);
        EXPECT_EQ(read(ui::by_id("loaded")).value, c.loadedLine);
        EXPECT_FALSE(read(ui::by_label("Apply Changes")).enabled);  // the load alone enables nothing
        if (c.reply == "error" || c.reply.empty()) {
            EXPECT_NE(status().find("could not be read"), std::string::npos);
        }
    }
}

TEST_F(ObjectViews, EncryptionKMSKeyIdAndKeyChooser) {
    // The header may hold the key's full ARN. The part after "/" is the id: "…:key/1234abcd-12ab"
    // is shown as "1234abcd-12ab".
    const std::pair<std::string, std::string> ids[] = {
        {"arn:aws:kms:eu-west-1:111122223333:key/1234abcd-12ab", "1234abcd-12ab"},
        {"1234abcd-12ab", "1234abcd-12ab"},  // no "/": the whole id
    };
    for (const auto& [header, id] : ids) {
        sent.clear();
        show(ModalMode::objectEncryption);
        answerLast(json{{"x-amz-server-side-encryption", "aws:kms"}, {"x-amz-server-side-encryption-aws-kms-key-id", header}}.dump());
        EXPECT_EQ(read(ui::by_id("encryption:key")).value, id);
    }
    advance(10ms);  // the key list is asked for with the state attached
    ASSERT_EQ(commands().back(), "listKMS");
    // The chooser drops the "alias/" prefix, so "alias/other" is chosen as "other". The second
    // alias has no TargetKeyId, and the list must still load with such an entry in it.
    answerLast(R"({"Aliases":[{"AliasName":"alias/other","TargetKeyId":"9999"},{"AliasName":"alias/nokey"}]})");
    ASSERT_TRUE(host->choose(ui::by_accessibility("Key"), "other"));
    EXPECT_EQ(*state->encryptionKeyID, "9999");
    ASSERT_TRUE(read(ui::by_label("Apply Changes")).enabled);
    ASSERT_TRUE(host->press(ui::by_label("Apply Changes")));
    EXPECT_EQ(sent.back().command.command, "setObjectEncryption");
    // The id behind the alias is sent, not the alias name. Apply was enabled because 9999 differs
    // from the loaded key 1234abcd-12ab, although the kind of encryption stayed the same.
    EXPECT_EQ(sent.back().command.values, (json{{"encryptionType", "aws:kms"}, {"encryptionKeyID", "9999"}}));
}

TEST_F(ObjectViews, EncryptionApplySendsTheChoiceShowsTheOutcomeAndLoadsAgain) {
    show(ModalMode::objectEncryption);
    answerLast(R"({"x-amz-server-side-encryption":"AES256"})");
    ASSERT_TRUE(host->choose(ui::by_accessibility("Encryption"), "None"));
    ASSERT_TRUE(read(ui::by_label("Apply Changes")).enabled);
    EXPECT_FALSE(host->choose(ui::by_accessibility("Encryption"), "Customer Keys (SSE-C)"));  // never sent
    ASSERT_TRUE(host->press(ui::by_label("Apply Changes")));
    // The key id is sent as an empty string, not left out, when the chosen kind uses no key.
    EXPECT_EQ(sent.back().command.values, (json{{"encryptionType", "None"}, {"encryptionKeyID", ""}}));
    answerLast("error");
    EXPECT_NE(status().find("was not changed"), std::string::npos);
    // Apply is pressed again without choosing anew: after a refused change the choice is still
    // there and still differs from the loaded value. The second reply, S3's CopyObjectResult, is
    // the one that counts as success.
    ASSERT_TRUE(host->press(ui::by_label("Apply Changes")));
    answerLast("<CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>");
    EXPECT_EQ(status(), "The encryption was changed.");
    EXPECT_EQ(commands().back(), "getObjectMetadata");  // read back
}

TEST_F(ObjectViews, StorageClassLoadAndApply) {
    const SettingCase cases[] = {
        {R"({"x-amz-storage-class":"GLACIER"})", "Glacier", ""},
        {R"({"Content-Length":"3"})", "Standard", ""},  // S3 names no class for STANDARD
        {R"({"x-amz-storage-class":"GLACIER_IR"})", "", "Current storage class: GLACIER_IR"},
        {R"({"x-amz-storage-class":"OUTPOSTS"})", "", "Current storage class: OUTPOSTS"},
        {"error", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        sent.clear();
        show(ModalMode::objectStorageClass);
        answerLast(c.reply);
        EXPECT_EQ(read(ui::by_accessibility("Storage class")).value, c.selected);
        EXPECT_EQ(read(ui::by_id("loaded")).value, c.loadedLine);
        EXPECT_FALSE(read(ui::by_label("Apply Changes")).enabled);
    }
    // `sent` still holds the requests of the last case, so this part answers the latest request
    // rather than index 0.
    show(ModalMode::objectStorageClass);
    answerLast(R"({"x-amz-storage-class":"GLACIER"})");
    ASSERT_TRUE(host->choose(ui::by_accessibility("Storage class"), "Standard-IA"));
    // Choosing another class and then the loaded one again must disable Apply, which shows that it
    // compares values and does not merely note that something was touched.
    ASSERT_TRUE(host->choose(ui::by_accessibility("Storage class"), "Glacier"));
    EXPECT_FALSE(read(ui::by_label("Apply Changes")).enabled);  // back to what it is
    ASSERT_TRUE(host->choose(ui::by_accessibility("Storage class"), "Standard-IA"));
    ASSERT_TRUE(host->press(ui::by_label("Apply Changes")));
    EXPECT_EQ(sent.back().command.command, "setObjectStorageClass");
    EXPECT_EQ(sent.back().command.values, (json{{"storageClass", "STANDARD_IA"}}));
    // The apply is left unanswered until its own deadline, which is much longer than that of a
    // load. The status joins the outcome and the reason.
    advance(kApplyDeadline);
    EXPECT_EQ(status(), "The storage class was not changed. The drive's engine did not answer within 10 minutes.");
}

TEST_F(ObjectViews, ACLDocumentsKeepEveryGrantee) {
    const std::string other = "aaaa1111";
    // One grant for each way to name a grantee: an ID with and without a display name, a group the
    // views have no title for, an e-mail address, and a predefined group.
    const std::string doc = aclDocument(userGrant(kOwner, "FULL_CONTROL", "me") + userGrant(other, "READ") +
                                        groupGrant("http://acs.example/groups/custom", "READ") +
                                        "<Grant><Grantee><EmailAddress>x@example.com</EmailAddress></Grantee>"
                                        "<Permission>WRITE</Permission></Grant>" +
                                        groupGrant(kAllUsers, "READ"));
    auto parsed = parseACL(doc);
    ASSERT_TRUE(parsed);
    std::vector<std::string> rows;
    for (const auto& g : parsed->grants) rows.push_back(g.user.displayName + "=" + g.permission);
    // Rows keep the document's order, and a grantee without a display name is shown by its ID, URI
    // or address. "Authenticated Users" has no grant in the document; the parser adds it with NONE
    // so that the view can offer it.
    EXPECT_EQ(rows, (std::vector<std::string>{"me (owner)=FULL_CONTROL", other + "=READ",
                                              "http://acs.example/groups/custom=READ", "x@example.com=WRITE",
                                              "All Users=READ", "Authenticated Users=NONE"}));
    EXPECT_EQ(grantsToSend(parsed->grants),
              (json{{{"type", "CanonicalUser"}, {"grantee", kOwner}, {"permission", "FULL_CONTROL"}},
                    {{"type", "CanonicalUser"}, {"grantee", other}, {"permission", "READ"}},
                    {{"type", "Group"}, {"grantee", "http://acs.example/groups/custom"}, {"permission", "READ"}},
                    {{"type", "AmazonCustomerByEmail"}, {"grantee", "x@example.com"}, {"permission", "READ"}},
                    {{"type", "AmazonCustomerByEmail"}, {"grantee", "x@example.com"}, {"permission", "WRITE"}},
                    {{"type", "Group"}, {"grantee", kAllUsers}, {"permission", "READ"}}}));
    // Unsafe or foreign documents are not read.
    EXPECT_FALSE(parseACL("<!DOCTYPE a [<!ENTITY e \"x\">]>" + doc));
    // Trailing spaces push a document that is otherwise accepted over the size limit, so the
    // length alone is the reason for the refusal.
    EXPECT_FALSE(parseACL(doc + std::string(kMaxACLDocument, ' ')));
    // Well-formed XML that is not a policy. Read as one, it would look like an object without
    // grants, and applying that would remove the real ones.
    EXPECT_FALSE(parseACL("<Error><Code>AccessDenied</Code></Error>"));
}

TEST_F(ObjectViews, ACLApplySendsTheChosenPermissionsWithTheOwner) {
    show(ModalMode::objectACL);
    ASSERT_EQ(commands(), std::vector<std::string>{"getACL"});
    answerLast(aclDocument(userGrant(kOwner, "FULL_CONTROL", "me")));
    EXPECT_FALSE(read(ui::by_label("Apply Changes")).enabled);
    EXPECT_EQ(read(ui::by_accessibility("Permission of All Users")).value, "None");
    ASSERT_TRUE(host->choose(ui::by_accessibility("Permission of All Users"), "Read"));
    ASSERT_TRUE(host->choose(ui::by_accessibility("Permission of Authenticated Users"), "Read & Write ACLs"));
    ASSERT_TRUE(read(ui::by_label("Apply Changes")).enabled);
    ASSERT_TRUE(host->press(ui::by_label("Apply Changes")));
    // A reference into `sent`, valid only until the next request is pushed. The answer below
    // triggers a reload, so each use of `c` comes before it.
    const BucketCommand& c = sent.back().command;
    EXPECT_EQ(c.command, "setObjectACL");
    // S3 requires the owner in a policy that is set. It comes from the loaded document and carries
    // the ID alone.
    EXPECT_EQ(c.values["owner"], (json{{"ID", kOwner}}));
    // One choice can give several grants: "Read & Write ACLs" becomes READ_ACP and WRITE_ACP for
    // the same group, while the owner's untouched grant is sent along with them.
    EXPECT_EQ(c.values["grants"],
              (json{{{"type", "CanonicalUser"}, {"grantee", kOwner}, {"permission", "FULL_CONTROL"}},
                    {{"type", "Group"}, {"grantee", kAllUsers}, {"permission", "READ"}},
                    {{"type", "Group"}, {"grantee", "http://acs.amazonaws.com/groups/global/AuthenticatedUsers"}, {"permission", "READ_ACP"}},
                    {{"type", "Group"}, {"grantee", "http://acs.amazonaws.com/groups/global/AuthenticatedUsers"}, {"permission", "WRITE_ACP"}}}));
    answerLast("");  // S3 answers an accepted ACL with an empty body
    EXPECT_EQ(status(), "The permissions were changed.");
    EXPECT_EQ(commands().back(), "getACL");
}

TEST_F(ObjectViews, PrintedURLsHaveNoSignature) {
    // Only the signature's value is replaced, up to the next "&". The parameter name is matched in
    // any letter case and keeps its own spelling, and text without a signature comes back
    // unchanged.
    EXPECT_EQ(redactSignatures(R"({"url":"https://h/k?X-Amz-Credential=AK%2F1&X-Amz-Signature=0a1b2c&x=1"})"),
              R"({"url":"https://h/k?X-Amz-Credential=AK%2F1&X-Amz-Signature=REDACTED&x=1"})");
    EXPECT_EQ(redactSignatures("x-amz-signature=ff"), "x-amz-signature=REDACTED");
    EXPECT_EQ(redactSignatures("no url here"), "no url here");
}

} // namespace
