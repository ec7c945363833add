// Reading S3 XML replies (also malformed and truncated ones) and the exact
// documents the S3 backend sends.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "connections/s3_xml.h"
#include "core/utils.h"

namespace {

// Feeds short XML replies to the s3xml readers and compares the fields they return, then compares
// the documents to be sent character by character. A list page can be read in three ways:
// parse_list_page collects the objects, scan_list_page hands each one to a callback, and
// glance_next_marker looks for the next marker alone; the tests hold the last two to the same
// result. A list page that cannot be read in full must come back with ok false and an error text.
// The only thing the tests share is this constant page.
const char* kPage = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>photos</Name><Prefix>2021/</Prefix><Marker></Marker><MaxKeys>1000</MaxKeys>
  <Delimiter>/</Delimiter><IsTruncated>true</IsTruncated><NextMarker>2021/b.jpg</NextMarker>
  <Contents><Key>2021/</Key><LastModified>2021-03-04T05:06:07.000Z</LastModified><Size>0</Size></Contents>
  <Contents><Key>2021/a.jpg</Key><LastModified>2021-03-04T05:06:07.000Z</LastModified><Size>1234567890123</Size>
    <ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag><StorageClass>DEEP_ARCHIVE</StorageClass></Contents>
  <CommonPrefixes><Prefix>2021/raw/</Prefix></CommonPrefixes>
  <CommonPrefixes><Prefix>2021/zz/</Prefix></CommonPrefixes>
</ListBucketResult>)";

TEST(S3Xml, ReadsAListPage) {
    auto page = s3xml::parse_list_page(kPage);
    ASSERT_TRUE(page.ok) << page.error;
    ASSERT_EQ(page.contents.size(), 2u);
    EXPECT_EQ(page.contents[1].key, "2021/a.jpg");
    // Sizes stay text in the parsed page; this one is too large for 32 bits.
    EXPECT_EQ(page.contents[1].size, "1234567890123");
    EXPECT_EQ(page.contents[1].storage_class, "DEEP_ARCHIVE");
    // The first object has neither StorageClass nor ETag. A missing element gives an empty string
    // and does not make the page an error.
    EXPECT_EQ(page.contents[0].storage_class, "");
    // The &quot; references are decoded, but the quotes themselves remain part of the tag, as in
    // the tags that complete_multipart_document is given further down.
    EXPECT_EQ(page.contents[1].etag, "\"9b2cf535f27731c974343645a3985328\"");
    EXPECT_EQ(page.contents[0].etag, "");
    ASSERT_EQ(page.prefixes.size(), 2u);
    EXPECT_EQ(page.prefixes[0], "2021/raw/");
    EXPECT_TRUE(page.truncated);
    ASSERT_TRUE(page.next_marker.has_value());
    EXPECT_EQ(*page.next_marker, "2021/b.jpg");
}

TEST(S3Xml, PageWithoutNextMarker) {
    auto page = s3xml::parse_list_page(
        "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>k</Key></Contents></ListBucketResult>");
    ASSERT_TRUE(page.ok);
    EXPECT_TRUE(page.truncated);
    // A missing marker and an empty one differ: this gives no value, while <NextMarker/> gives an
    // empty string. A reader that needs a marker here has to fall back to the last key.
    EXPECT_FALSE(page.next_marker.has_value());
    EXPECT_EQ(page.contents[0].size, "");
}

// Taken for an empty page, any of these bodies would make a folder look as if it held no files.
// The half page breaks off inside the first Contents element, after its key and size.
TEST(S3Xml, UnreadablePagesAreErrorsNotEmptyFolders) {
    const std::string page = kPage;
    const std::string cases[] = {
        "",
        page.substr(0, page.size() / 2), // truncated reply
        "<html><body>Bad gateway</body></html>",
        "not xml at all",
        "<Error><Code>AccessDenied</Code><Message>no</Message></Error>",
    };
    for (const auto& body : cases) {
        SCOPED_TRACE(body);
        auto parsed = s3xml::parse_list_page(body);
        EXPECT_FALSE(parsed.ok);
        EXPECT_FALSE(parsed.error.empty());
        // Objects read before the break are not handed out, so a caller cannot take part of a
        // folder for the whole.
        EXPECT_TRUE(parsed.contents.empty());
    }
    // A bucket list that breaks off is refused in the same way.
    EXPECT_FALSE(s3xml::parse_bucket_list("<ListAllMyBucketsResult><Buckets><Bucket>").ok);
}

// The one-pass reader over the forms a store may use: references and
// character data, attributes (with ">" in a value), comments, elements it
// does not know (an Owner's own ID), repeated elements (the first counts)
// and empty ones.
TEST(S3Xml, ListPageReaderForms) {
    const std::string body =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- page 1 -->\n"
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\" a='x>y'>"
        "<Contents><Key>d/R&amp;D &#x26; &#233;t&#233;&lt;&gt;&unknown;</Key><Owner><ID>owner</ID></Owner>"
        "<LastModified>2021-03-04T05:06:07.000Z</LastModified><Size>12</Size><Size>99</Size>"
        "<ETag>&quot;abc&quot;</ETag><StorageClass/></Contents>"
        "<Contents><Key><![CDATA[d/<raw>&amp;]]></Key><Size >0</Size ></Contents>"
        "<Contents><Key>d/plain</Key><ETag>\"q\"</ETag></Contents>"
        "<CommonPrefixes><Prefix>d/sub &amp; more/</Prefix></CommonPrefixes>"
        "<IsTruncated>false</IsTruncated><NextMarker/>"
        "</ListBucketResult>\n";
    std::vector<s3xml::ListedObject> seen;
    auto page = s3xml::scan_list_page(body, [&](const s3xml::ListedObjectView& o) {
        // The fields are copied into strings inside the callback, so nothing below depends on a
        // view after the callback has returned.
        seen.push_back({std::string(o.key), std::string(o.last_modified), std::string(o.size),
                        std::string(o.storage_class), std::string(o.etag)});
    });
    ASSERT_TRUE(page.ok) << page.error;
    ASSERT_EQ(seen.size(), 3u);
    // Named, hexadecimal and decimal references are all decoded: &amp; and &#x26; both give "&",
    // and each &#233; becomes the two UTF-8 bytes C3 A9. The unknown reference stays as it was
    // written and does not fail the page.
    EXPECT_EQ(seen[0].key, "d/R&D & \xC3\xA9t\xC3\xA9<>&unknown;");
    EXPECT_EQ(seen[0].last_modified, "2021-03-04T05:06:07.000Z");
    // The later Size of 99 must not overwrite the first.
    EXPECT_EQ(seen[0].size, "12");
    EXPECT_EQ(seen[0].etag, "\"abc\"");
    EXPECT_EQ(seen[0].storage_class, "");
    // Inside CDATA nothing is decoded, so "&amp;" stays five characters and "<raw>" is not a tag.
    EXPECT_EQ(seen[1].key, "d/<raw>&amp;");
    // A blank before the closing ">" is allowed in start and end tags, so "<Size >" is read as
    // Size.
    EXPECT_EQ(seen[1].size, "0");
    // The tag of the object before must not carry over into one that has none.
    EXPECT_EQ(seen[1].etag, "");
    EXPECT_EQ(seen[2].key, "d/plain");
    // Bare quotes and &quot; lead to the same kind of value.
    EXPECT_EQ(seen[2].etag, "\"q\"");
    ASSERT_EQ(page.prefixes.size(), 1u);
    EXPECT_EQ(page.prefixes[0], "d/sub & more/");
    EXPECT_FALSE(page.truncated);
    ASSERT_TRUE(page.next_marker.has_value());
    EXPECT_EQ(*page.next_marker, "");

    // Replies that are not a whole, well-formed listing are errors.
    const std::string broken[] = {
        "<ListBucketResult><Contents><Key>a</Key></Content></ListBucketResult>",
        "<ListBucketResult><Contents><Key>a</Key></Contents>",
        "<ListBucketResult></ListBucketResult><ListBucketResult></ListBucketResult>",
        "<ListBucketResult><Key a=\"1></Key></ListBucketResult>",
        "<ListBucketResult><!-- open </ListBucketResult>",
        "junk<ListBucketResult></ListBucketResult>",
        "<ListBucketResult><</ListBucketResult>",
    };
    for (const auto& text : broken) {
        SCOPED_TRACE(text);
        // The callback is empty because the checks leave open whether it ran before the error was
        // found. A caller therefore has to look at ok before it uses what its callback collected.
        auto parsed = s3xml::scan_list_page(text, [](const s3xml::ListedObjectView&) {});
        EXPECT_FALSE(parsed.ok);
        EXPECT_FALSE(parsed.error.empty());
        EXPECT_TRUE(parsed.prefixes.empty());
    }
}

// The next page's marker at a glance: the NextMarker, else the last key;
// nothing where the glance cannot be sure or the page is the last. Where it
// answers, it answers what the full reading of the page gives.
TEST(S3Xml, NextMarkerAtAGlance) {
    // The root is left open on purpose: a row adds its objects and then close, except for the one
    // that plays a reply cut off within a key.
    const std::string open = "<ListBucketResult><IsTruncated>true</IsTruncated>";
    const std::string close = "</ListBucketResult>";
    // A key or marker with a reference or CDATA would need decoding, so the glance declines. It
    // must not skip an undecodable NextMarker and offer the last key "a" instead, because that is
    // not where the service said to go on. A prefix never serves as the marker: with key "a" and
    // prefix "p/" the answer is "a", and with the prefix alone there is none.
    const struct {
        std::string body;
        std::optional<std::string> marker;
    } cases[] = {
        {kPage, "2021/b.jpg"},
        {open + "<Contents><Key>a</Key></Contents><Contents><Key>b c</Key></Contents>" + close, "b c"},
        {open + "<Contents><Key>a</Key></Contents><CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes>" + close, "a"},
        {"<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>a</Key></Contents>" + close, std::nullopt},
        {"<ListBucketResult><Contents><Key>a</Key></Contents>" + close, std::nullopt},
        {open + "<Contents><Key>R&amp;D</Key></Contents>" + close, std::nullopt},
        {open + "<NextMarker>x&lt;y</NextMarker><Contents><Key>a</Key></Contents>" + close, std::nullopt},
        {open + "<Contents><Key><![CDATA[a<b]]></Key></Contents>" + close, std::nullopt},
        {open + "<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes>" + close, std::nullopt},
        {open + "<Contents><Key></Key></Contents>" + close, std::nullopt},
        {open + "<Contents><Key>cut", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto glanced = s3xml::glance_next_marker(c.body);
        EXPECT_EQ(glanced, c.marker);
        // No value only means that the full reading has to decide, so there is nothing to compare.
        if (!glanced) continue;
        std::string last_key;
        // Each object overwrites last_key, so after the scan it holds the key of the last one on
        // the page.
        const auto page = s3xml::scan_list_page(c.body, [&](const s3xml::ListedObjectView& o) { last_key = o.key; });
        ASSERT_TRUE(page.ok);
        EXPECT_TRUE(page.truncated);
        EXPECT_EQ(*glanced, page.next_marker.value_or(last_key));
    }
}

TEST(S3Xml, ListedTimesAgreeWithTheGeneralReader) {
    // The dates sit at the edges of calendar arithmetic: 2000 has a 29 February, 2100 has none,
    // and 1969-12-31T23:59:59Z lies one second before zero. Offsets, missing zones, bare dates and
    // garbage must also give the same result in both readers, whatever that result is.
    for (const char* text : {"2021-03-04T05:06:07.000Z", "2021-03-04T05:06:07Z", "1970-01-01T00:00:00.000Z",
                             "2000-02-29T23:59:59.999Z", "2100-03-01T00:00:00Z", "1969-12-31T23:59:59Z",
                             "2024-12-31T12:00:00.5Z", "2021-03-04T05:06:07+02:00", "2021-03-04T05:06:07",
                             "2021-03-04", "garbage"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(s3xml::listed_time(text), parseIso8601Time(text));
    }
    EXPECT_EQ(s3xml::listed_time(""), 0);
    // A fixed number, so that both readers cannot be wrong in the same way: midnight of that day
    // is 1614816000, and 05:06:07 adds 18367 seconds.
    EXPECT_EQ(s3xml::listed_time("2021-03-04T05:06:07.000Z"), 1614834367);
}

TEST(S3Xml, BucketsAndVersions) {
    auto list = s3xml::parse_bucket_list(
        "<ListAllMyBucketsResult><Buckets><Bucket><Name>a</Name><CreationDate>2020-01-01T00:00:00.000Z</CreationDate>"
        "</Bucket><Bucket><Name>b</Name></Bucket></Buckets></ListAllMyBucketsResult>");
    ASSERT_TRUE(list.ok);
    ASSERT_EQ(list.buckets.size(), 2u);
    EXPECT_EQ(list.buckets[1].name, "b");
    EXPECT_EQ(list.buckets[1].creation_date, "");

    auto versions = s3xml::parse_versions(
        "<ListVersionsResult><Version><Key>d/a.txt</Key><VersionId>v1</VersionId><Size>3</Size></Version>"
        "<DeleteMarker><Key>d/a.txt</Key><VersionId>v2</VersionId></DeleteMarker>"
        "<Version><Key>d/a.txt</Key><VersionId>v0</VersionId><Size>2</Size></Version></ListVersionsResult>");
    // The DeleteMarker between the two versions is left out, so the second entry is v0 and not v2.
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].version_id, "v1");
    EXPECT_EQ(versions[1].size, "2");
    // This reader returns a plain list without an ok flag; a reply that breaks off gives an empty
    // one.
    EXPECT_TRUE(s3xml::parse_versions("<ListVersionsResult><Version>").empty());
}

TEST(S3Xml, UploadIdAndErrorDocuments) {
    EXPECT_EQ(s3xml::parse_upload_id("<InitiateMultipartUploadResult><UploadId>abc</UploadId>"
                                     "</InitiateMultipartUploadResult>"),
              "abc");
    // An empty id counts as none, because it could not name an upload in later requests.
    EXPECT_FALSE(s3xml::parse_upload_id("<InitiateMultipartUploadResult><UploadId/></InitiateMultipartUploadResult>"));
    // The characters "abc" have arrived, but without the closing tags nobody can tell whether the
    // id is complete.
    EXPECT_FALSE(s3xml::parse_upload_id("<InitiateMultipartUploadResult><UploadId>abc"));

    // A copy answered with status 200 and an error body.
    EXPECT_TRUE(s3xml::is_error_document(
        "<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code><Message>We encountered an internal error."
        "</Message></Error>"));
    EXPECT_FALSE(s3xml::is_error_document("<CopyObjectResult><ETag>\"x\"</ETag></CopyObjectResult>"));
    EXPECT_FALSE(s3xml::is_error_document(""));
}

TEST(S3Xml, ErrorObject) {
    // The whole JSON text is compared, so the order of the members and the escaping of the inner
    // quotes are part of what is checked.
    EXPECT_EQ(s3xml::error_object("<Error><Code>MalformedXML</Code><Message>bad \"doc\"</Message></Error>"),
              R"({"code":"MalformedXML","message":"bad \"doc\"","status":"error"})");
    EXPECT_EQ(s3xml::error_object("<Error><Message>m</Message></Error>"),
              R"({"code":"","message":"m","status":"error"})");
    // A body that is not XML still gives an object with status "error"; code and message are just
    // empty.
    EXPECT_EQ(s3xml::error_object("Service Unavailable"), R"({"code":"","message":"","status":"error"})");
}

TEST(S3Xml, Location) {
    EXPECT_EQ(s3xml::parse_location("<LocationConstraint xmlns=\"x\">eu-west-1</LocationConstraint>"), "eu-west-1");
    // S3 reports its first region as an empty LocationConstraint, so empty means us-east-1 and not
    // unknown.
    EXPECT_EQ(s3xml::parse_location("<LocationConstraint xmlns=\"x\"/>"), "us-east-1");
    EXPECT_EQ(s3xml::parse_location("<Other/>"), "us-east-1");
    // A cut-off reply gives no value. Falling back to us-east-1 here would pass a guess off as the
    // bucket's region.
    EXPECT_FALSE(s3xml::parse_location("<LocationConstraint>eu-").has_value());
}

TEST(S3Xml, StorageClassCodes) {
    // The two numberings are not interchangeable: a listing gives each of the five special classes
    // its own code, while the search code knows only the archive classes, so GLACIER is 4 in one
    // and 1 in the other. Unknown names give 0, and case counts, as "glacier" shows.
    struct Case {
        const char* cls;
        int listing;
        int search;
    } cases[] = {{"", 0, 0},
                 {"STANDARD", 0, 0},
                 {"REDUCED_REDUNDANCY", 0, 0},
                 {"STANDARD_IA", 1, 0},
                 {"INTELLIGENT_TIERING", 2, 0},
                 {"ONEZONE_IA", 3, 0},
                 {"GLACIER", 4, 1},
                 {"DEEP_ARCHIVE", 5, 2},
                 {"glacier", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cls);
        EXPECT_EQ(s3xml::storage_class_code(c.cls), c.listing);
        EXPECT_EQ(s3xml::search_storage_code(c.cls), c.search);
    }
}

TEST(S3Xml, DocumentsSent) {
    // The documents are compared as whole strings, so white space counts: the acceleration
    // document has a blank after its opening tag, and the multipart document ends each of its
    // lines with a newline.
    const std::string ns = "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
    EXPECT_EQ(s3xml::versioning_document(true),
              "<VersioningConfiguration " + ns + "><Status>Enabled</Status></VersioningConfiguration>");
    EXPECT_EQ(s3xml::versioning_document(false),
              "<VersioningConfiguration " + ns + "><Status>Suspended</Status></VersioningConfiguration>");
    EXPECT_EQ(s3xml::acceleration_document(true),
              "<AccelerateConfiguration " + ns + "> <Status>Enabled</Status></AccelerateConfiguration>");
    EXPECT_EQ(s3xml::encryption_document_aes256(),
              "<ServerSideEncryptionConfiguration " + ns +
                  "><Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>AES256</SSEAlgorithm>"
                  "</ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>");
    EXPECT_EQ(s3xml::create_bucket_document("eu-west-1"),
              "<CreateBucketConfiguration " + ns +
                  "><LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>");
    // No document is made for us-east-1, because S3 takes that region as the default when a bucket
    // is created without a constraint.
    EXPECT_EQ(s3xml::create_bucket_document("us-east-1"), "");
    // Part numbers come from the position in the list and start at 1, so the caller must pass the
    // tags in part order.
    EXPECT_EQ(s3xml::complete_multipart_document({"\"a\"", "\"b\""}),
              "<CompleteMultipartUpload>\n<Part>\n<PartNumber>1</PartNumber>\n<ETag>\"a\"</ETag>\n</Part>\n"
              "<Part>\n<PartNumber>2</PartNumber>\n<ETag>\"b\"</ETag>\n</Part>\n</CompleteMultipartUpload>\n");
    EXPECT_EQ(s3xml::restore_document("expedited"),
              "<RestoreRequest><Days>5</Days><GlacierJobParameters><Tier>Expedited</Tier></GlacierJobParameters>"
              "</RestoreRequest>");
    EXPECT_EQ(s3xml::restore_document("bulk").find("<Tier>Bulk</Tier>") != std::string::npos, true);
    EXPECT_EQ(s3xml::restore_document("standard").find("<Tier>Standard</Tier>") != std::string::npos, true);
    // Tier names are accepted in lower case only and capitalised in the document; an unknown name
    // gives an empty document.
    EXPECT_EQ(s3xml::restore_document("Expedited"), "");
}

} // namespace
