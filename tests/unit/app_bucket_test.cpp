// The bucket model without an engine: setting codes, regions, copies, the
// pane table, the pretty printers, what each load's answer writes into the
// bucket and its clean copy (answers an S3 peer cannot give included), and
// the commands the loads and the apply send, through a recording transport
// with the main queue in virtual time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unordered_set>

#include "app/bucketpanes/BucketActions.h"
#include "app/buckets/Bucket.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/unicode/unicode.h"

using namespace orbisk::app;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Raw values are compared as whole, case-sensitive texts: "aes256" finds nothing although "AES256"
// does. They are also not always the service's words: S3's status "Enabled" is no raw value of
// VersioningType, so the loads have to translate it.
TEST(BucketCodes, RawValuesMatchWholeTextOnly) {
    EXPECT_EQ(fromRawValue<EncryptionType>("AES256"), EncryptionType::s3);
    EXPECT_EQ(fromRawValue<EncryptionType>("aws:kms"), EncryptionType::kms);
    EXPECT_EQ(fromRawValue<EncryptionType>("aes256"), std::nullopt);
    // The apply sends "NONE" for EncryptionType::none, yet the text does not convert back.
    EXPECT_EQ(fromRawValue<EncryptionType>("NONE"), std::nullopt);
    EXPECT_EQ(fromRawValue<VersioningType>("Enabled"), std::nullopt);
    EXPECT_EQ(fromRawValue<VersioningType>("Loading"), VersioningType::loading);
    EXPECT_EQ(fromRawValue<StorageClassType>("DEEP_ARCHIVE"), StorageClassType::glacierDeepArchive);
    // The enumerator's name suggests this longer text, but the raw value is DEEP_ARCHIVE.
    EXPECT_EQ(fromRawValue<StorageClassType>("GLACIER_DEEP_ARCHIVE"), std::nullopt);
    EXPECT_EQ(rawValue(GlacierRestoreType::expedited), "expedited");
    EXPECT_EQ(rawValue(ModalMode::objectGlacierRestore), "objectGlacierRestore");
    // The last entry and the count pin the list down, so adding or reordering a class shows up
    // here.
    EXPECT_EQ(allCases<StorageClassType>().back(), StorageClassType::outposts);
    EXPECT_EQ(allCases<StorageClassType>().size(), 8u);
    // Going to the text and back must give the same mode, which would fail if two modes shared one
    // text.
    for (auto e : allCases<ModalMode>()) EXPECT_EQ(fromRawValue<ModalMode>(rawValue(e)), e);
    // The id comes from the grantee's ID alone: permission and display name differ here and the
    // ids are still equal.
    EXPECT_EQ((S3Grant{"READ", {"a", "ID1"}}).id(), (S3Grant{"WRITE", {"b", "ID1"}}).id());
}

// The region code is compared with the end of each friendly text, in list order. "west-1" is the
// end of several of them, and the N. California entry wins because it comes first. A code without
// a match, such as "eu-south-2", is shown as it is.
TEST(BucketRegions, FriendlyRegionTakesTheFirstSuffixMatch) {
    struct Case {
        // The empty region is handled apart as "loading"; as a suffix it would match the very
        // first entry.
        std::string region, shown;
    } cases[] = {
        {"", "loading"},
        {"us-east-2", "US East (Ohio) - us-east-2"},
        {"us-gov-west-1", "AWS GovCloud (US-West) - us-gov-west-1"},
        {"eu-south-2", "eu-south-2"},
        {"west-1", "US West (N. California) - us-west-1"},
        {"sa-east-1", "South America (S\u00e3o Paulo) - sa-east-1"},
        {"unknown", "unknown"},
    };
    for (const auto& c : cases) {
        Bucket b("b", Date{}, "d", {});
        b.region = c.region;
        EXPECT_EQ(b.friendlyRegion(), c.shown) << c.region;
    }
    // The raw value is the complete friendly text, so the bare code does not convert.
    EXPECT_EQ(fromRawValue<BucketRegion>("US East (Ohio) - us-east-2"), BucketRegion::us_east_2);
    EXPECT_EQ(fromRawValue<BucketRegion>("us-east-2"), std::nullopt);
    const std::string sao = rawValue(BucketRegion::sa_east_1);
    // The text has 37 characters, and the accented letter takes two bytes in UTF-8: 38 bytes.
    EXPECT_EQ(sao.size(), 38u);  // one two-byte letter
    for (auto r : allCases<BucketRegion>()) {
        const std::string text = rawValue(r);
        // First and last occurrence being the same means the separator is not repeated, so name
        // and code can be told apart without doubt.
        EXPECT_EQ(text.find(" - "), text.rfind(" - ")) << text;
    }
    EXPECT_EQ(allCases<BucketRegion>().size(), 25u);
}

// Follows what a copy takes along (settings, region, edit marks), what it leaves out (its own
// clean copy) and what it shares with the original (the grant list).
TEST(BucketModel, CopySharesTheGrantListAndCarriesTheEditMarks) {
    auto b = std::make_shared<Bucket>("logs", Date(100s), "d1", std::weak_ptr<Drive>());
    EXPECT_EQ(b->path(), "/logs");
    EXPECT_EQ(b->id, "logs");
    // Taken before the edits below, so that `b` has a clean copy when it is copied a second time.
    b->cleanBucket = b->copy();
    b->dirty = true;
    b->bucketChanges = {BucketChanges::cors};
    b->cors = "<CORSConfiguration/>";
    b->region = "eu-west-1";
    auto c = b->copy();
    // A copy starts without a clean copy, so clean copies never form a chain.
    EXPECT_EQ(c->cleanBucket, nullptr);
    EXPECT_TRUE(*c->dirty);
    EXPECT_EQ(c->bucketChanges, b->bucketChanges);
    EXPECT_EQ(*c->cors, "<CORSConfiguration/>");
    EXPECT_EQ(c->region, "eu-west-1");
    (*c->ACL)->ACL.push_back({"READ", {"x", "y"}});
    // The grant above was added through the copy and is seen in the original, because both point
    // to the same list object. Comparing a bucket's list with that of its clean copy therefore
    // cannot reveal a change made in place.
    EXPECT_EQ((*b->ACL)->ACL.size(), 1u);

    // Same name, but another date and domain: equality and hash look at the name only and so agree
    // with each other, as a hash container needs.
    Bucket other("logs", Date{}, "another", {});
    EXPECT_TRUE(*b == other);
    EXPECT_EQ(BucketNameHash()(*b), BucketNameHash()(other));
}

TEST(BucketModel, CreationDateInTheUsersZone) {
    const char* savedTZ = std::getenv("TZ");
    // The text is copied because setenv() may invalidate what getenv() returned. The pointer is
    // used later only to tell an unset variable from a set one.
    const std::string saved = savedTZ ? savedTZ : "";
    Bucket b("b", Date(std::chrono::seconds(1'700'000'000)), "d", {});  // 2023-11-14 22:13:20 UTC
    setenv("TZ", "UTC", 1);
    // The same object is formatted under two zones, so the zone has to be looked up at the time of
    // the call and not when the bucket was made.
    const std::string utc = b.ctimeFormatted();
    setenv("TZ", "Asia/Tokyo", 1);
    const std::string tokyo = b.ctimeFormatted();
    // Put back before the checks, so that neither a failing check nor a later test runs in the
    // wrong zone. An unset TZ is unset again, because an empty value means something else to the C
    // library.
    if (savedTZ) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    // Only parts of the text are looked for, which leaves the order and style of the date open.
    EXPECT_NE(utc.find("2023"), std::string::npos) << utc;
    EXPECT_NE(utc.find("22:13:20"), std::string::npos) << utc;
    // Tokyo is nine hours ahead of UTC: 22:13:20 becomes 07:13:20 on the next day.
    EXPECT_NE(tokyo.find("07:13:20"), std::string::npos) << tokyo;
}

TEST(BucketModel, CapitalizingFirstLetter) {
    // Only the first character changes, so "aBc" becomes "ABc" and is not lowered to "Abc". The
    // accented letter shows that the mapping covers more than ASCII.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""}, {"enabled", "Enabled"}, {"aBc", "ABc"}, {"\u00e9t\u00e9", "\u00c9t\u00e9"},
        {"e\u0301te", "E\u0301te"},  // a combining accent stays with its letter
        {"1abc", "1abc"},
        {"\xff\xfe", "\xff\xfe"},  // not UTF-8: unchanged
    };
    for (const auto& c : cases) EXPECT_EQ(orbisk::unicode::capitalizingFirstLetter(c.in), c.out) << c.in;
}

TEST(BucketActions, TablesAreBuiltOnceWithTheirOrder) {
    const auto& first = S3Actions();
    const auto& again = S3Actions();
    ASSERT_EQ(first.size(), 11u);
    EXPECT_EQ(first.front().name, "Bucket Overview");
    EXPECT_EQ(first.back().name, "Lifecycle");
    std::unordered_set<std::string> ids;
    for (std::size_t i = 0; i < first.size(); ++i) {
        // Two actions built separately are unequal even with the same arguments, as checked below,
        // so equality here means both calls return the same built table.
        EXPECT_EQ(first[i], again[i]);
        EXPECT_EQ(first[i].height, 30.0);
        EXPECT_FALSE(first[i].dirty);
        ids.insert(first[i].id);
    }
    // Eleven different ids for eleven rows: no two panes can be confused in a selection.
    EXPECT_EQ(ids.size(), 11u);
    // Each construction gets an identity of its own, so a table rebuilt on every call would lose
    // the user's selection.
    EXPECT_FALSE(BucketAction("x", 30, orbisk::ui::EmptyView()) == BucketAction("x", 30, orbisk::ui::EmptyView()));
    // The other two services have no panes yet; callers have to cope with an empty table.
    EXPECT_TRUE(B2Actions().empty());
    EXPECT_TRUE(GCloudActions().empty());
}

TEST(BucketPrinters, JsonOnlyForArraysAndObjectsKeyOrderKept) {
    auto obj = prettyPrintedJSONString(R"({"b":1,"a":[1,2]})");
    ASSERT_TRUE(obj);
    // Positions in the text are compared because json::parse() sorts the keys of an object, so the
    // comparison of parsed values below could not notice a changed order.
    EXPECT_LT(obj->find("\"b\""), obj->find("\"a\""));
    EXPECT_NE(obj->find('\n'), std::string::npos);
    EXPECT_EQ(json::parse(*obj), json::parse(R"({"b":1,"a":[1,2]})"));
    EXPECT_TRUE(prettyPrintedJSONString("[1,2]"));
    // Valid JSON that is neither an array nor an object is refused just like broken text; callers
    // then keep the text they had.
    for (const char* text : {"\"text\"", "3", "", "error", "{", "<a/>", "null"})
        EXPECT_FALSE(prettyPrintedJSONString(text)) << text;
    auto xml = prettyPrintedXMLString("<a><b>x</b></a>");
    ASSERT_TRUE(xml);
    // Child elements go on a line of their own, indented by four spaces.
    EXPECT_NE(xml->find("\n    <b>x</b>"), std::string::npos) << *xml;
    std::string why;
    // The optional second argument receives the parser's reason, so a refusal can be explained.
    EXPECT_FALSE(prettyPrintedXMLString("not xml", &why));
    EXPECT_FALSE(why.empty());
    // No entity expansion: a document defining entities is not expanded.
    auto bomb = prettyPrintedXMLString("<!DOCTYPE a [<!ENTITY x \"xxxx\">]><a>&x;&x;</a>");
    // Both outcomes are accepted: the document is refused, or it is printed without expansion. Two
    // expanded references would give eight x in a row, while the definition itself holds only
    // four, so the search cannot be fooled by it.
    if (bomb) {
        EXPECT_EQ(bomb->find("xxxxxxxx"), std::string::npos) << *bomb;
    }
}

// What one answer to one load leaves on the bucket and its clean copy.
struct ReplyCase {
    const char* name;
    BucketLoad load;
    // The raw text as the transport hands it over: the service's XML or JSON, "error" for a failed
    // command, or an empty text when no engine answered.
    std::string reply;
    std::function<void(Bucket&)> before;  // the state before the answer (both buckets)
    // Gets both copies, because a value reaching only one of them would make the bucket look
    // edited.
    std::function<void(const Bucket& b, const Bucket& clean)> check;
};

// Opens a document that stays unclosed: grants follow, and kEnd closes it.
const std::string kOwner =
    "<AccessControlPolicy><Owner><ID>OWNER</ID><DisplayName>me</DisplayName></Owner><AccessControlList>";
const std::string kEnd = "</AccessControlList></AccessControlPolicy>";
// The grantee is inserted as raw XML, so a case can choose between ID, e-mail address and group
// URI.
std::string grant(const std::string& grantee, const std::string& permission) {
    return "<Grant><Grantee>" + grantee + "</Grantee><Permission>" + permission + "</Permission></Grant>";
}
// Flattens the grants to "name|ID|permission" in stored order, so that one comparison covers texts
// and order together. The list pointer must not be null.
std::vector<std::string> rows(const Bucket& b) {
    std::vector<std::string> out;
    for (const auto& g : (*b.ACL)->ACL) out.push_back(g.user.displayName + "|" + g.user.ID + "|" + g.permission);
    return out;
}

TEST(BucketReplies, EachAnswerWritesItsFields) {
    auto noop = [](Bucket&) {};
    // Each entry goes through takeReply() directly, without transport or queue. Besides the plain
    // answers there are those that must not overwrite a known value and those that must reach the
    // clean copy too.
    const std::vector<ReplyCase> cases = {
        {"region", BucketLoad::region, R"({"x-amz-bucket-region":"eu-west-1"})", noop,
         [](const Bucket& b, const Bucket& c) { EXPECT_EQ(b.region, "eu-west-1"); EXPECT_EQ(c.region, "eu-west-1"); }},
        {"region headers without it", BucketLoad::region, R"({"Content-Type":"x"})", noop,
         [](const Bucket& b, const Bucket& c) { EXPECT_EQ(b.region, "us-east-1"); EXPECT_EQ(c.region, "us-east-1"); }},
        {"region error", BucketLoad::region, "error", noop,
         [](const Bucket& b, const Bucket& c) { EXPECT_EQ(b.friendlyRegion(), "unknown"); EXPECT_EQ(c.region, "unknown"); }},
        {"region no engine", BucketLoad::region, "", noop,
         [](const Bucket& b, const Bucket&) { EXPECT_EQ(b.region, "unknown"); }},
        {"versioning enabled", BucketLoad::versioning,
         "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>", noop,
         [](const Bucket& b, const Bucket& c) {
             // The loaded value goes to both copies, which keeps a freshly loaded bucket from
             // looking edited.
             EXPECT_EQ(*b.versioningEnabled, VersioningType::enabled);
             EXPECT_EQ(*c.versioningEnabled, VersioningType::enabled);
         }},
        {"versioning Disabled", BucketLoad::versioning,
         "<VersioningConfiguration><Status>Disabled</Status></VersioningConfiguration>", noop,
         [](const Bucket& b, const Bucket&) { EXPECT_EQ(*b.versioningEnabled, VersioningType::disabled); }},
        {"versioning suspended", BucketLoad::versioning,
         "<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>", noop,
         [](const Bucket& b, const Bucket&) { EXPECT_EQ(*b.versioningEnabled, VersioningType::disabled); }},
        {"versioning never", BucketLoad::versioning, "<VersioningConfiguration/>", noop,
         [](const Bucket& b, const Bucket&) { EXPECT_EQ(*b.versioningEnabled, VersioningType::disabled); }},
        {"versioning error document", BucketLoad::versioning, "<Error><Code>AccessDenied</Code></Error>", noop,
         [](const Bucket& b, const Bucket& c) {
             // An error document is valid XML without a Status, just like the answer for a bucket
             // that never had versioning. It must not be read as "disabled", so the value stays at
             // loading.
             EXPECT_EQ(*b.versioningEnabled, VersioningType::loading);
             EXPECT_EQ(*c.versioningEnabled, VersioningType::loading);
         }},
        {"versioning namespaced root", BucketLoad::versioning,
         R"(<VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Status>Enabled</Status></VersioningConfiguration>)",
         noop, [](const Bucket& b, const Bucket&) { EXPECT_EQ(*b.versioningEnabled, VersioningType::enabled); }},
        {"encryption kms", BucketLoad::encryption,
         "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>aws:kms</"
         "SSEAlgorithm><KMSMasterKeyID>k</KMSMasterKeyID></ApplyServerSideEncryptionByDefault></Rule></"
         "ServerSideEncryptionConfiguration>",
         [](Bucket& b) { b.encryptionKeyID = "kept"; },
         [](const Bucket& b, const Bucket& c) {
             // The type is taken from the answer but its key ID "k" is not: the key ID set
             // beforehand stays.
             EXPECT_EQ(*b.encryptionEnabled, EncryptionType::kms);
             EXPECT_EQ(*c.encryptionEnabled, EncryptionType::kms);
             EXPECT_EQ(b.encryptionKeyID, "kept");
         }},
        {"encryption none", BucketLoad::encryption,
         "<Error><Code>ServerSideEncryptionConfigurationNotFoundError</Code></Error>", noop,
         [](const Bucket& b, const Bucket&) { EXPECT_EQ(*b.encryptionEnabled, EncryptionType::none); }},
        {"encryption other error", BucketLoad::encryption, "<Error><Code>AccessDenied</Code></Error>",
         [](Bucket& b) { b.encryptionEnabled = EncryptionType::s3; },
         [](const Bucket& b, const Bucket&) { EXPECT_EQ(*b.encryptionEnabled, EncryptionType::s3); }},
        {"encryption unknown algorithm", BucketLoad::encryption,
         "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>aws:kms:dsse</"
         "SSEAlgorithm></ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>",
         noop, [](const Bucket& b, const Bucket&) { EXPECT_EQ(*b.encryptionEnabled, EncryptionType::loading); }},
        {"encryption error", BucketLoad::encryption, "error", noop,
         [](const Bucket& b, const Bucket&) { EXPECT_EQ(*b.encryptionEnabled, EncryptionType::loading); }},
        {"logging to a prefix", BucketLoad::logging,
         "<BucketLoggingStatus><LoggingEnabled><TargetBucket>logs</TargetBucket><TargetPrefix>app/</TargetPrefix></"
         "LoggingEnabled></BucketLoggingStatus>",
         [](Bucket& b) { b.loggingTargetBucket = "own"; },
         [](const Bucket& b, const Bucket& c) {
             // For the bucket itself the target becomes one address made of the bucket "logs" and
             // the prefix "app/", while the prefix is also kept alone. The clean copy receives
             // state and prefix, and its target keeps the earlier "own".
             EXPECT_EQ(*b.loggingEnabled, LoggingType::enabled);
             EXPECT_EQ(*b.loggingTargetBucket, "s3://logs/app/");
             EXPECT_EQ(*b.loggingTargetPrefix, "app/");
             EXPECT_EQ(*c.loggingEnabled, LoggingType::enabled);
             EXPECT_EQ(*c.loggingTargetPrefix, "app/");
             EXPECT_EQ(*c.loggingTargetBucket, "own");
         }},
        {"logging off", BucketLoad::logging, "<BucketLoggingStatus/>", [](Bucket& b) { b.loggingTargetBucket = "t"; },
         [](const Bucket& b, const Bucket&) {
             // An answer without LoggingEnabled switches the state to disabled but does not clear
             // the target known before.
             EXPECT_EQ(*b.loggingEnabled, LoggingType::disabled);
             EXPECT_EQ(*b.loggingTargetBucket, "t");
         }},
        {"logging error", BucketLoad::logging, "error", noop,
         [](const Bucket& b, const Bucket&) { EXPECT_EQ(*b.loggingEnabled, LoggingType::loading); }},
        {"acceleration suspended", BucketLoad::acceleration,
         "<AccelerateConfiguration><Status>Suspended</Status></AccelerateConfiguration>", noop,
         [](const Bucket& b, const Bucket& c) {
             // The model has no state for a suspended acceleration, so it is treated as disabled.
             EXPECT_EQ(*b.accelerationEnabled, AccelerationType::disabled);
             EXPECT_EQ(*c.accelerationEnabled, AccelerationType::disabled);
         }},
        {"acceleration enabled", BucketLoad::acceleration,
         "<AccelerateConfiguration><Status>Enabled</Status></AccelerateConfiguration>", noop,
         [](const Bucket& b, const Bucket&) { EXPECT_EQ(*b.accelerationEnabled, AccelerationType::enabled); }},
        {"acceleration without status", BucketLoad::acceleration, "<AccelerateConfiguration/>", noop,
         [](const Bucket& b, const Bucket&) { EXPECT_EQ(*b.accelerationEnabled, AccelerationType::disabled); }},
        {"acceleration not XML", BucketLoad::acceleration, "garbage", noop,
         [](const Bucket& b, const Bucket&) { EXPECT_EQ(*b.accelerationEnabled, AccelerationType::disabled); }},
        {"acceleration error", BucketLoad::acceleration, "error",
         [](Bucket& b) { b.accelerationEnabled = AccelerationType::enabled; },
         [](const Bucket& b, const Bucket& c) {
             // The text "error" leaves the earlier value in both copies, whereas other text that
             // is not XML, in the case before, ends as disabled.
             EXPECT_EQ(*b.accelerationEnabled, AccelerationType::enabled);
             EXPECT_EQ(*c.accelerationEnabled, AccelerationType::enabled);
         }},
        {"policy JSON", BucketLoad::policy, R"({"Version":"2012-10-17","Statement":[]})", noop,
         [](const Bucket& b, const Bucket& c) {
             // The policy is reformatted for the editor, so the check compares the parsed content
             // and looks for a line break instead of expecting the reply's exact text.
             EXPECT_EQ(json::parse(*b.bucketPolicy), json::parse(R"({"Version":"2012-10-17","Statement":[]})"));
             EXPECT_NE(b.bucketPolicy->find('\n'), std::string::npos);
             EXPECT_EQ(*c.bucketPolicy, *b.bucketPolicy);
         }},
        {"policy not set", BucketLoad::policy, "<Error><Code>NoSuchBucketPolicy</Code></Error>", noop,
         [](const Bucket& b, const Bucket& c) { EXPECT_EQ(*b.bucketPolicy, ""); EXPECT_EQ(*c.bucketPolicy, ""); }},
        {"policy fragment stays", BucketLoad::policy, "\"just text\"", noop,
         [](const Bucket& b, const Bucket&) { EXPECT_EQ(*b.bucketPolicy, "\"just text\""); }},
        {"policy error", BucketLoad::policy, "error", [](Bucket& b) { b.bucketPolicy = "old"; },
         [](const Bucket& b, const Bucket& c) {
             // A failed load replaces even a text that was there before, and does so in both
             // copies, so the placeholder does not count as an edit.
             EXPECT_EQ(*b.bucketPolicy, kNoPolicySet);
             EXPECT_EQ(*c.bucketPolicy, kNoPolicySet);
         }},
        {"cors document", BucketLoad::cors, "<CORSConfiguration><CORSRule><AllowedMethod>GET</AllowedMethod></CORSRule></CORSConfiguration>",
         noop, [](const Bucket& b, const Bucket& c) {
             // Finding the indented child shows that the one-line answer was pretty-printed before
             // it was stored.
             EXPECT_NE(b.cors->find("\n    <CORSRule>"), std::string::npos) << *b.cors;
             EXPECT_EQ(*c.cors, *b.cors);
         }},
        {"cors error reaches the clean copy", BucketLoad::cors, "error", [](Bucket& b) { b.cors = "<loaded/>"; },
         [](const Bucket& b, const Bucket& c) {
             // Both copies held "<loaded/>" before. If the clean copy kept it, the failed load
             // would look like a change made by the user.
             EXPECT_EQ(*b.cors, kNoPolicySet);
             EXPECT_EQ(*c.cors, kNoPolicySet);
         }},
        {"replication without an engine", BucketLoad::replication, "", noop,
         [](const Bucket& b, const Bucket& c) {
             // An empty reply, meaning no engine, ends with the same placeholder text as an
             // engine's failure.
             EXPECT_EQ(*b.replication, kNoPolicySet);
             EXPECT_EQ(*c.replication, kNoPolicySet);
         }},
        {"replication error reaches the clean copy", BucketLoad::replication, "error",
         [](Bucket& b) { b.replication = "<loaded/>"; },
         [](const Bucket& b, const Bucket& c) { EXPECT_EQ(*b.replication, *c.replication); }},
        {"lifecycle JSON stays as it came", BucketLoad::lifecycle, R"({"Rules":[]})", noop,
         [](const Bucket& b, const Bucket&) { EXPECT_EQ(*b.lifecycle, R"({"Rules":[]})"); }},
        {"acl owner only", BucketLoad::acl,
         kOwner + grant("<ID>OWNER</ID><DisplayName>me</DisplayName>", "FULL_CONTROL") + kEnd, noop,
         [](const Bucket& b, const Bucket& c) {
             // The owner's name gets " (owner)" appended. The two general groups are added with
             // NONE when the answer has no grant for them, so one grant becomes three rows.
             EXPECT_EQ(rows(b), (std::vector<std::string>{
                                    "me (owner)|OWNER|FULL_CONTROL",
                                    "All Users|http://acs.amazonaws.com/groups/global/AllUsers|NONE",
                                    "Authenticated Users|http://acs.amazonaws.com/groups/global/AuthenticatedUsers|NONE"}));
             EXPECT_EQ(b.owner->displayName, "me");
             EXPECT_EQ(c.owner->ID, "");  // the owner is not copied; the shared list is
             EXPECT_EQ(rows(c), rows(b));
         }},
        {"acl grantees without display names", BucketLoad::acl,
         "<AccessControlPolicy><Owner><ID>OWNER</ID></Owner><AccessControlList>" +
             grant("<ID>OWNER</ID>", "FULL_CONTROL") + grant("<ID>OTHER</ID>", "READ") +
             grant("<EmailAddress>a@example.com</EmailAddress>", "WRITE") +
             grant("<URI>http://acs.amazonaws.com/groups/global/AllUsers</URI>", "READ") +
             grant("<URI>http://acs.amazonaws.com/groups/s3/LogDelivery</URI>", "WRITE") +
             grant("<URI>http://example.com/groups/other</URI>", "READ_ACP") + kEnd,
         noop,
         [](const Bucket& b, const Bucket&) {
             // Without a display name the row falls back to the ID, the e-mail address or the URI,
             // with readable names for the known groups. The six grants keep their order. All
             // Users is among them and is not added again, so only Authenticated Users follows at
             // the end, seven rows in all.
             EXPECT_EQ(rows(b), (std::vector<std::string>{
                                    "OWNER (owner)|OWNER|FULL_CONTROL", "OTHER|OTHER|READ",
                                    "a@example.com|a@example.com|WRITE",
                                    "All Users|http://acs.amazonaws.com/groups/global/AllUsers|READ",
                                    "Log Delivery|http://acs.amazonaws.com/groups/s3/LogDelivery|WRITE",
                                    "http://example.com/groups/other|http://example.com/groups/other|READ_ACP",
                                    "Authenticated Users|http://acs.amazonaws.com/groups/global/AuthenticatedUsers|NONE"}));
         }},
        {"acl without a list", BucketLoad::acl, "<AccessControlPolicy><Owner><ID>O</ID></Owner></AccessControlPolicy>",
         noop, [](const Bucket& b, const Bucket&) { EXPECT_EQ(rows(b).size(), 2u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = std::make_shared<Bucket>("b", Date{}, "d", std::weak_ptr<Drive>());
        // Runs before the copy is made, so the bucket and its clean copy start from the same state
        // and a difference afterwards comes from the answer.
        c.before(*b);
        b->cleanBucket = b->copy();
        // Called without queue or transport, so the result can be checked right away.
        b->takeReply(c.load, c.reply);
        c.check(*b, *b->cleanBucket);
    }
}

TEST(BucketReplies, OutcomesTellASettingNotSetFromAFailedLoad) {
    // An XML declaration in front of the root element, as the moto server sends it; the parser has
    // to get past it to see the error code.
    const std::string moto = R"(<?xml version="1.0" encoding="utf-8"?>)";
    auto error = [&moto](const std::string& code, const std::string& message) {
        return moto + "<Error><Code>" + code + "</Code><Message>" + message + "</Message></Error>";
    };
    struct Case {
        // `absent` means the service said the setting does not exist, `failed` that its value is
        // unknown. A pane shows the first as a normal state and offers to load again for the
        // second.
        BucketLoad load;
        std::string reply;
        LoadOutcome outcome;
        // Searched for inside the actual reason; the empty default is found in any text, so absent
        // and loaded cases do not check the wording.
        std::string reason{};  // failed: a text of the reason
        // Set for NoSuchBucket only: there the bucket itself is missing, whichever setting was
        // asked for.
        bool gone = false;
    };
    // Every setting has its own "not set" code. The same code can mean absent for one load and
    // failed for another: NoSuchBucketPolicy is normal as an answer to the policy load and a
    // failure as an answer to the CORS load.
    const std::vector<Case> cases = {
        {BucketLoad::encryption, error("ServerSideEncryptionConfigurationNotFoundError", "not found"), LoadOutcome::absent},
        {BucketLoad::policy, error("NoSuchBucketPolicy", "The bucket policy does not exist"), LoadOutcome::absent},
        {BucketLoad::cors, error("NoSuchCORSConfiguration", "The CORS configuration does not exist"), LoadOutcome::absent},
        {BucketLoad::lifecycle, error("NoSuchLifecycleConfiguration", "x"), LoadOutcome::absent},
        {BucketLoad::replication, error("ReplicationConfigurationNotFoundError", "x"), LoadOutcome::absent},
        // Not the "not set" code of that setting: a failure.
        {BucketLoad::cors, error("NoSuchBucketPolicy", "x"), LoadOutcome::failed, "(NoSuchBucketPolicy)"},
        {BucketLoad::encryption, error("AccessDenied", "Access Denied"), LoadOutcome::failed, "Access Denied (AccessDenied)"},
        {BucketLoad::encryption, error("NoSuchBucket", "The specified bucket does not exist"), LoadOutcome::failed,
         "The specified bucket does not exist (NoSuchBucket)", true},
        {BucketLoad::versioning, error("NoSuchBucket", "gone"), LoadOutcome::failed, "gone (NoSuchBucket)", true},
        // moto's answer for a bucket whose versioning was never switched on
        {BucketLoad::versioning, moto + R"(<GetBucketVersioningResponse xmlns="http://s3.amazonaws.com/doc/2006-03-01/"/>)",
         LoadOutcome::loaded},
        {BucketLoad::acceleration, moto + R"(<GetBucketAccelerateConfigurationResponse/>)", LoadOutcome::loaded},
        {BucketLoad::logging, "error", LoadOutcome::failed, "could not read it"},
        {BucketLoad::acceleration, "error", LoadOutcome::failed, "could not read it"},
        {BucketLoad::acceleration, "", LoadOutcome::failed, "could not be reached"},
        {BucketLoad::acl, "error", LoadOutcome::failed, "could not read it"},
        {BucketLoad::acl, error("AccessDenied", "no"), LoadOutcome::failed, "no (AccessDenied)"},
        {BucketLoad::region, "error", LoadOutcome::failed, "could not read it"},
        {BucketLoad::region, R"({"x-amz-bucket-region":"eu-west-1"})", LoadOutcome::loaded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        auto b = std::make_shared<Bucket>("b", Date{}, "d", std::weak_ptr<Drive>());
        b->cleanBucket = b->copy();
        b->takeReply(c.load, c.reply);
        const LoadStatus got = b->statusOf(c.load);
        EXPECT_EQ(got.outcome, c.outcome);
        // The clean copy carries the same status, so a comparison of the two does not depend on
        // which loads have finished.
        EXPECT_EQ(b->cleanBucket->statusOf(c.load), got);
        EXPECT_NE(got.reason.find(c.reason), std::string::npos) << got.reason;
        EXPECT_EQ(b->gone, c.gone);
        // Just this one load was answered. The other nine are still pending and must not be listed
        // as failed.
        EXPECT_EQ(b->failedLoads(), c.outcome == LoadOutcome::failed ? std::vector<BucketLoad>{c.load}
                                                                     : std::vector<BucketLoad>{});
        // "Not set" is a known value for encryption: the choice moves from loading to none.
        if (c.load == BucketLoad::encryption && c.outcome == LoadOutcome::absent) {
            EXPECT_EQ(*b->encryptionEnabled, EncryptionType::none);
        }
        // The answer has another root element and no Status, and still counts as loaded, with
        // versioning disabled.
        if (c.load == BucketLoad::versioning && c.outcome == LoadOutcome::loaded) {
            EXPECT_EQ(*b->versioningEnabled, VersioningType::disabled);
        }
    }
}

TEST(BucketReplies, FailedAclAnswersChangeNothingAndReloadsDoNotDouble) {
    // No clean copy is set here, so takeReply() also has to work on a bucket without one.
    auto b = std::make_shared<Bucket>("b", Date{}, "d", std::weak_ptr<Drive>());
    // The owner has no grant of its own in this document, so no owner row appears. The result is
    // the Authenticated Users row and the All Users row that the load adds.
    const std::string doc = kOwner + grant("<URI>http://acs.amazonaws.com/groups/global/AuthenticatedUsers</URI>", "READ") + kEnd;
    b->takeReply(BucketLoad::acl, doc);
    b->takeReply(BucketLoad::acl, doc);
    const auto loaded = rows(*b);
    // The same answer taken twice still gives two rows: a reload replaces the list instead of
    // appending to it.
    EXPECT_EQ(loaded.size(), 2u);
    // The ways a load can fail: the engine's error, no answer, text that is not XML and an error
    // document. None of them may empty a list that was loaded before.
    for (const char* failed : {"error", "", "not xml", "<Error><Code>AccessDenied</Code></Error>"}) {
        b->takeReply(BucketLoad::acl, failed);
        EXPECT_EQ(rows(*b), loaded) << failed;
        EXPECT_EQ(b->owner->ID, "OWNER");
    }
}

// A transport that records each command and answers when told.
struct Recorder {
    struct Sent {
        BucketCommand command;
        std::string domain;
        KvMessages::TextCompletion completion;
        // Time since `start` on the virtual clock, so a delay can be checked exactly.
        std::chrono::milliseconds at;
    };
    std::vector<Sent> sent;
    // Must be set before the first command arrives, since the transport reads it without a check.
    orbisk::VirtualClock* clock = nullptr;
    std::chrono::steady_clock::time_point start;
    void install() {
        // The lambda keeps a pointer to this recorder, so the recorder must stay where it is until
        // another transport is set.
        setBucketTransport([this](const BucketCommand& c, const std::string& d, KvMessages::TextCompletion done) {
            sent.push_back({c, d, std::move(done),
                            std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start)});
        });
    }
    // The command names in the order they were sent, for comparing with an expected list.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& s : sent) out.push_back(s.command.command);
        return out;
    }
};

// Puts the virtual clock and a hand-driven main queue in place of the real ones, so delays and
// time-outs run at once and in a fixed order.
class BucketRequests : public ::testing::Test {
protected:
    void SetUp() override {
        // Clock and start time are filled in before the transport is installed, because a recorded
        // command is stamped with both.
        recorder.clock = &clock;
        recorder.start = clock.now();
        recorder.install();
    }
    void TearDown() override { setBucketTransport({}); }
    void advance(std::chrono::milliseconds ms) {
        main.advance(ms);
        // Work queued by other work, or due at once, also runs, so advance(0ms) is enough to
        // deliver an answer.
        main.run_until_idle();
    }
    // The order of declaration matters: the queue and the scoped clock refer to this clock, so it
    // is built before them and destroyed after them.
    orbisk::VirtualClock clock;
    orbisk::ScopedClock scopedClock{clock};
    orbisk::dispatch::ManualQueue main{clock};
    orbisk::dispatch::ScopedMainQueue scopedMain{main};
    Recorder recorder;
};

TEST_F(BucketRequests, LoadsSendInOrderAndCompleteOncePerAnswer) {
    auto b = std::make_shared<Bucket>("photos", Date{}, "d1", std::weak_ptr<Drive>());
    b->cleanBucket = b->copy();
    int completions = 0;
    // A load's completion says only that the load is over. It gets an empty text and no error even
    // when the engine answered "error"; the result has to be read from the bucket.
    auto done = [&](const std::string& text, const KvMessages::Error& error) {
        EXPECT_EQ(text, "");
        EXPECT_FALSE(error);
        ++completions;
    };
    b->loadRegion(done);
    b->loadVersioning(done);
    b->loadEncryption(done);
    // Set to a known state first, so that the reset to loading is visible right after the call,
    // before any command was answered.
    b->loggingEnabled = LoggingType::disabled;
    b->loadLogging(done);
    EXPECT_EQ(*b->loggingEnabled, LoggingType::loading);
    b->loadBucketPolicy(done);
    b->loadBucketCORS(done);
    b->loadBucketLifecycle(done);
    b->loadACL(done);
    b->loadBucketReplication(done);
    b->loadAcceleration(done);
    // Eight loads are sent without delay. Region and versioning wait 10 ms, so one millisecond
    // short of that they are still missing.
    advance(9ms);
    EXPECT_EQ(recorder.sent.size(), 8u);
    advance(1ms);
    // Region and versioning were asked for first and still come last, because of their delay; the
    // other eight keep the order of the calls.
    EXPECT_EQ(recorder.commands(),
              (std::vector<std::string>{"getBucketEncryption", "getBucketLogging", "getBucketPolicy", "getBucketCORS",
                                        "getBucketLifecycle", "getACL", "getBucketReplication", "getBucketAcceleration",
                                        "getObjectMetadata", "getBucketVersioning"}));
    for (const auto& s : recorder.sent) {
        // Loads address the bucket as a path with a leading slash, unlike the apply commands,
        // which use the bare name.
        EXPECT_EQ(s.command.identifier, "/photos");
        EXPECT_EQ(s.domain, "d1");
        EXPECT_TRUE(s.command.values.empty());
    }
    // Index 8 is the region load, the first of the two delayed ones.
    EXPECT_GE(recorder.sent[8].at, 10ms);
    // Answers delivered off the main queue are handled on it.
    std::thread([&] {
        // Completions are called on a thread of their own and joined before the checks, so a count
        // of 0 afterwards proves that they only queued their work.
        for (auto& s : recorder.sent) s.completion("error", std::nullopt);
    }).join();
    EXPECT_EQ(completions, 0);
    main.run_until_idle();
    // One completion per load, ten in all, although every answer was a failure.
    EXPECT_EQ(completions, 10);
    EXPECT_EQ(b->region, "unknown");
    EXPECT_EQ(*b->cors, kNoPolicySet);
}

TEST_F(BucketRequests, AnUnansweredLoadFailsOnTheClockAndALateAnswerIsTaken) {
    auto b = std::make_shared<Bucket>("photos", Date{}, "d1", std::weak_ptr<Drive>());
    b->cleanBucket = b->copy();
    int completions = 0;
    b->loadEncryption([&](const std::string&, const KvMessages::Error&) { ++completions; });
    // One millisecond before the limit the load is still pending; the next advance reaches the
    // limit exactly.
    advance(kLoadAnswerLimit - 1ms);
    EXPECT_EQ(b->statusOf(BucketLoad::encryption).outcome, LoadOutcome::pending);
    EXPECT_EQ(completions, 0);
    advance(1ms);
    EXPECT_EQ(b->statusOf(BucketLoad::encryption).outcome, LoadOutcome::failed);
    // The reason names the time-out, which tells it apart from an engine that answered with an
    // error.
    EXPECT_NE(b->statusOf(BucketLoad::encryption).reason.find("did not answer within 60 seconds"), std::string::npos);
    EXPECT_EQ(completions, 1);

    ASSERT_EQ(recorder.sent.size(), 1u);
    // The answer after the time-out is still taken: it replaces the failure by the real outcome,
    // while the caller's completion is not called again.
    recorder.sent[0].completion("<Error><Code>ServerSideEncryptionConfigurationNotFoundError</Code></Error>", std::nullopt);
    advance(0ms);
    EXPECT_EQ(*b->encryptionEnabled, EncryptionType::none);
    EXPECT_EQ(b->statusOf(BucketLoad::encryption).outcome, LoadOutcome::absent);
    EXPECT_EQ(completions, 1);  // once per call

    // Asked again: pending until its own answer; the earlier call's time-out
    // does not fail the newer one.
    b->load(BucketLoad::encryption, [&](const std::string&, const KvMessages::Error&) { ++completions; });
    // Asking again clears the earlier outcome at once, before the new answer.
    EXPECT_EQ(b->statusOf(BucketLoad::encryption).outcome, LoadOutcome::pending);
    ASSERT_EQ(recorder.sent.size(), 2u);
    recorder.sent[1].completion("error", std::nullopt);
    // Delivers the answer and then lets the whole limit pass. The time-out of this second call
    // must find it answered: the reason stays the engine's error and the completion count stops at
    // two.
    advance(kLoadAnswerLimit);
    EXPECT_EQ(completions, 2);
    EXPECT_NE(b->statusOf(BucketLoad::encryption).reason.find("could not read it"), std::string::npos);
}

TEST_F(BucketRequests, ApplySendsPendingMembersInOrderWithValuesOfTheMoment) {
    auto b = std::make_shared<Bucket>("photos", Date{}, "d1", std::weak_ptr<Drive>());
    struct Answer {
        std::string text;
        BucketChanges member;
    };
    std::vector<Answer> answers;
    // Unlike a load's completion, this one gets the engine's text and the member it belongs to,
    // since several changes can be under way at once.
    auto done = [&](const std::string& text, const KvMessages::Error&, BucketChanges member) {
        answers.push_back({text, member});
    };

    // Nothing pending, or only what has no command: nothing is sent, no answer.
    for (auto pending : {std::vector<BucketChanges>{}, std::vector<BucketChanges>{BucketChanges::storageClass,
                                                                                  BucketChanges::logging}}) {
        b->bucketChanges = pending;
        b->applyChanges(done);
        // Far longer than the 10 ms an apply waits, so a command that was merely delayed would be
        // seen.
        advance(100ms);
        EXPECT_TRUE(recorder.sent.empty());
    }

    // Listed in a mixed order on purpose: the commands below go out in a fixed order of their own
    // and not in this one.
    b->bucketChanges = {BucketChanges::cors, BucketChanges::versioning, BucketChanges::encryption,
                        BucketChanges::acceleration, BucketChanges::policy, BucketChanges::lifecycle,
                        BucketChanges::replication};
    // Enabled when the apply is called and disabled before the delay ends. The command is expected
    // to carry enable=false, so values are read when it is sent and not when it is asked for.
    b->versioningEnabled = VersioningType::enabled;
    b->applyChanges(done);
    // Changed within the 10 ms: the new values go out.
    b->versioningEnabled = VersioningType::disabled;
    b->encryptionEnabled = EncryptionType::none;
    b->encryptionKeyID = "";
    b->accelerationEnabled = AccelerationType::enabled;
    b->bucketPolicy = "";
    b->cors = "<CORSConfiguration/>";
    // The commands leave together once the delay is over, one for each pending member.
    advance(10ms);
    ASSERT_EQ(recorder.sent.size(), 7u);
    EXPECT_EQ(recorder.commands(),
              (std::vector<std::string>{"setBucketVersioning", "setBucketEncryption", "setBucketAcceleration",
                                        "setBucketPolicy", "setBucketLifecycle", "setBucketReplication",
                                        "setBucketCORS"}));
    EXPECT_EQ(recorder.sent[0].command.values, json({{"enable", false}}));
    // Encryption sends the key ID along with the type even when it is empty.
    EXPECT_EQ(recorder.sent[1].command.values, json({{"encryptionType", "NONE"}, {"encryptionKeyID", ""}}));
    EXPECT_EQ(recorder.sent[2].command.values, json({{"enable", true}}));
    // An empty policy is sent as an empty text and not left out.
    EXPECT_EQ(recorder.sent[3].command.values, json({{"policy", ""}}));
    EXPECT_EQ(recorder.sent[4].command.values, json({{"lifecycle", kNoPolicySet}}));
    EXPECT_EQ(recorder.sent[6].command.values, json({{"cors", "<CORSConfiguration/>"}}));
    for (const auto& s : recorder.sent) EXPECT_EQ(s.command.identifier, "photos");

    // Answers reach the completion 10 ms later, each naming its member.
    recorder.sent[6].completion(R"({"status":"success"})", std::nullopt);
    // Versioning was sent first but is answered after CORS. The completion is called in the order
    // of the answers, so a caller has to go by the member and not by position.
    recorder.sent[0].completion("error", std::nullopt);
    advance(9ms);
    // At 9 ms nothing has arrived yet: an answer is held back for the same 10 ms as the sending.
    EXPECT_TRUE(answers.empty());
    advance(1ms);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].member, BucketChanges::cors);
    EXPECT_EQ(answers[1].member, BucketChanges::versioning);
    // A failure comes through as the engine's raw text; judging it is left to the caller.
    EXPECT_EQ(answers[1].text, "error");
    EXPECT_EQ(b->bucketChanges.size(), 7u);  // the apply itself changes nothing

    // KMS sends its type and key id.
    recorder.sent.clear();
    // With encryption as the one pending member, one command is expected; the other settings still
    // hold changed values but are not sent, because the list decides and not a comparison.
    b->bucketChanges = {BucketChanges::encryption};
    b->encryptionEnabled = EncryptionType::kms;
    b->encryptionKeyID = "key-1";
    b->applyChanges(done);
    advance(10ms);
    ASSERT_EQ(recorder.sent.size(), 1u);
    EXPECT_EQ(recorder.sent[0].command.values, json({{"encryptionType", "aws:kms"}, {"encryptionKeyID", "key-1"}}));
}

} // namespace
