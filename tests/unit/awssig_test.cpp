// AWS request signing: the published AWS examples for Signature Version 4
// (header and presigned) and Version 2, and the canonical forms' edge cases.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "core/awssig.h"
#include "platform/clock/clock.h"

namespace {

const std::string kAccessKey = "AKIAIOSFODNN7EXAMPLE";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::time_t k20130524 = 1369353600;   // 2013-05-24T00:00:00Z
const std::time_t kPuppyTime = 1175024202;  // 2007-03-27T19:36:42Z
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The fields of a transport request that signing reads and writes.
struct Req {
    std::string url;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;
    std::string content_type;
    std::string method = "GET";
};

Req aws_example_get() {
    Req r;
    r.url = "https://examplebucket.s3.amazonaws.com/test.txt";
    r.headers["host"] = "examplebucket.s3.amazonaws.com";
    r.headers["Range"] = "bytes=0-9";
    r.headers["x-amz-content-sha256"] = kEmptySha256;
    return r;
}

TEST(AwsSigV4, PublishedGetObjectExampleReproducesSignature) {
    Req r = aws_example_get();
    AWSSIG::sign_complete_request_v4(r, kAccessKey, kSecret, "s3", "us-east-1", k20130524);

    EXPECT_EQ(r.headers["x-amz-date"], "20130524T000000Z");
    EXPECT_EQ(r.headers["Authorization"],
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(AwsSigV4, PublishedCanonicalRequestAndStringToSign) {
    Req r = aws_example_get();
    r.headers["x-amz-date"] = "20130524T000000Z";
    const std::string canonical = AWSSIG::canonical_request_v4(AWSSIG::view(r), kEmptySha256);
    EXPECT_EQ(canonical,
              "GET\n/test.txt\n\n"
              "host:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:" + kEmptySha256 + "\nx-amz-date:20130524T000000Z\n\n"
              "host;range;x-amz-content-sha256;x-amz-date\n" + kEmptySha256);
    EXPECT_EQ(AWSSIG::string_to_sign_v4(k20130524, AWSSIG::credential_scope_v4(k20130524, "us-east-1", "s3"),
                                        canonical),
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

TEST(AwsSigV4, SigningTwiceReplacesTheOldSignatureInsteadOfSigningIt) {
    Req once = aws_example_get();
    AWSSIG::sign_complete_request_v4(once, kAccessKey, kSecret, "s3", "us-east-1", k20130524);
    Req twice = aws_example_get();
    twice.headers["authorization"] = "stale";
    twice.headers["X-Amz-Date"] = "19990101T000000Z";
    AWSSIG::sign_complete_request_v4(twice, kAccessKey, kSecret, "s3", "us-east-1", k20130524 - 60);
    AWSSIG::sign_complete_request_v4(twice, kAccessKey, kSecret, "s3", "us-east-1", k20130524);
    EXPECT_EQ(twice.headers, once.headers);
}

TEST(AwsSigV4, TimeComesFromTheProcessClockWhenNotGiven) {
    orbisk::VirtualClock clock(std::chrono::system_clock::from_time_t(k20130524));
    orbisk::ScopedClock scoped(clock);
    Req pinned = aws_example_get();
    AWSSIG::sign_complete_request_v4(pinned, kAccessKey, kSecret, "s3", "us-east-1", k20130524);
    Req from_clock = aws_example_get();
    AWSSIG::sign_complete_request_v4(from_clock, kAccessKey, kSecret, "s3", "us-east-1");
    EXPECT_EQ(from_clock.headers, pinned.headers);

    Req presigned = aws_example_get();
    presigned.headers.clear();
    AWSSIG::presign_complete_request_v4(presigned, kAccessKey, kSecret, "s3", "us-east-1", "86400");
    EXPECT_EQ(presigned.query["X-Amz-Signature"],
              "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(AwsSigV4, AbsentPayloadHashIsAddedEmptyAndSigned) {
    Req r;
    r.url = "https://examplebucket.s3.amazonaws.com/a";
    r.headers["host"] = "examplebucket.s3.amazonaws.com";
    AWSSIG::sign_complete_request_v4(r, kAccessKey, kSecret, "s3", "us-east-1", k20130524);
    ASSERT_TRUE(r.headers.count("x-amz-content-sha256"));
    EXPECT_EQ(r.headers["x-amz-content-sha256"], "");
    EXPECT_NE(r.headers["Authorization"].find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"),
              std::string::npos);
}

TEST(AwsSigV4Presign, PublishedPresignedExampleReproducesSignature) {
    Req r;
    r.url = "https://examplebucket.s3.amazonaws.com/test.txt";
    const std::string signature =
        AWSSIG::presign_complete_request_v4(r, kAccessKey, kSecret, "s3", "us-east-1", "86400", "", k20130524);
    EXPECT_EQ(signature, "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
    const std::map<std::string, std::string> expected = {
        {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
        {"X-Amz-Credential", "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request"},
        {"X-Amz-Date", "20130524T000000Z"},
        {"X-Amz-Expires", "86400"},
        {"X-Amz-Signature", signature},
        {"X-Amz-SignedHeaders", "host"},
    };
    EXPECT_EQ(r.query, expected);
    EXPECT_EQ(r.headers["host"], "examplebucket.s3.amazonaws.com");
}

TEST(AwsSigV4Presign, SessionTokenIsAddedAndSigned) {
    Req plain;
    plain.url = "https://examplebucket.s3.amazonaws.com/test.txt";
    const std::string without =
        AWSSIG::presign_complete_request_v4(plain, kAccessKey, kSecret, "s3", "us-east-1", "86400", "", k20130524);

    Req temp;
    temp.url = plain.url;
    const std::string token = "FQoGZXIvYXdzE+Tok/en==";
    const std::string with =
        AWSSIG::presign_complete_request_v4(temp, kAccessKey, kSecret, "s3", "us-east-1", "86400", token, k20130524);
    EXPECT_EQ(temp.query["X-Amz-Security-Token"], token);
    EXPECT_NE(with, without);
    EXPECT_EQ(plain.query.count("X-Amz-Security-Token"), 0u);

    // The token is part of what was signed: recomputing without it differs.
    temp.query.erase("X-Amz-Signature");
    EXPECT_EQ(AWSSIG::calculate_authorization_signature(AWSSIG::view(temp), k20130524, kSecret, "us-east-1", "s3"),
              with);
    EXPECT_NE(AWSSIG::canonical_query_string_v4(AWSSIG::view(temp)).find(
                  "X-Amz-Security-Token=FQoGZXIvYXdzE%2BTok%2Fen%3D%3D"),
              std::string::npos);
}

TEST(AwsSigV4Presign, OnlyTheHostIsSignedWhateverElseTheHeadersHold) {
    Req r;
    r.url = "https://examplebucket.s3.amazonaws.com/test.txt";
    r.headers["Range"] = "bytes=0-9";
    r.headers["Host"] = "stale.example.com";
    EXPECT_EQ(AWSSIG::presign_complete_request_v4(r, kAccessKey, kSecret, "s3", "us-east-1", "86400", "", k20130524),
              "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
    EXPECT_EQ(r.headers.count("Host"), 0u);
    // Presigning again replaces the earlier signature rather than signing it.
    EXPECT_EQ(AWSSIG::presign_complete_request_v4(r, kAccessKey, kSecret, "s3", "us-east-1", "86400", "", k20130524),
              "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(AwsSigUrl, SplitsSchemeHostPathAndQuery) {
    struct Case {
        std::string text, protocol, host, path, query;
    };
    const Case cases[] = {
        {"HTTPS://Bucket.S3.Amazonaws.com/Key%20A/b?uploads&x=1", "https", "bucket.s3.amazonaws.com", "/Key%20A/b",
         "uploads&x=1"},
        {"http://127.0.0.1:9000", "http", "127.0.0.1:9000", "", ""},
        {"http://user:pw@host:81/p?", "http", "user:pw@host:81", "/p", ""},
        {"http://Host?x=1&y", "http", "host", "", "x=1&y"}, // no path: the host ends at the query
        {"Not A URL", "not a url", "", "", ""},
        {"", "", "", "", ""},
    };
    for (const Case& c : cases) {
        const AWSSIG::url u(c.text);
        EXPECT_EQ(u.protocol, c.protocol) << c.text;
        EXPECT_EQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.path, c.path) << c.text;
        EXPECT_EQ(u.query_text, c.query) << c.text;
    }
}

TEST(AwsSigV4Canonical, UriQueryAndHeaders) {
    Req r;
    r.url = "https://host.example";
    EXPECT_EQ(AWSSIG::canonical_uri_v4(AWSSIG::view(r)), "/");
    r.url = "https://host.example/b/a%20b/../c+d~";
    EXPECT_EQ(AWSSIG::canonical_uri_v4(AWSSIG::view(r)), "/b/a%20b/../c+d~"); // not encoded again, not squashed

    EXPECT_EQ(AWSSIG::canonical_query_string_v4(AWSSIG::view(r)), "");
    r.query = {{"prefix", "a b/c"}, {"uploads", ""}, {"delimiter", "/"}, {"max-keys", "1000"}, {"Z", "+~*"}};
    EXPECT_EQ(AWSSIG::canonical_query_string_v4(AWSSIG::view(r)),
              "Z=%2B~%2A&delimiter=%2F&max-keys=1000&prefix=a%20b%2Fc&uploads=");
    // Parameters written into the URL text are sent too, so they are signed.
    r.query = {{"b", "2"}};
    r.url = "https://host.example/k?uploads&a=x%2Fy";
    EXPECT_EQ(AWSSIG::canonical_query_string_v4(AWSSIG::view(r)), "a=x%2Fy&b=2&uploads=");

    r.headers = {{"X-Amz-Meta-A", "  x  y  "}, {"x-amz-meta-b", "   "}, {"Content-Type", "text/plain"},
                 {"content-type", "image/png"}, {"tab", "\tv\t"}};
    EXPECT_EQ(AWSSIG::canonical_headers_v4(AWSSIG::view(r)),
              "content-type:image/png\ntab:\tv\t\nx-amz-meta-a:x  y\nx-amz-meta-b:\n");
    EXPECT_EQ(AWSSIG::signed_headers_v4(AWSSIG::view(r)), "content-type;tab;x-amz-meta-a;x-amz-meta-b");
}

TEST(AwsSigV2, PublishedPuppyExampleReproducesSignature) {
    // Virtual-hosted and path-style addressing of the same object sign alike.
    for (const std::string url : {"https://johnsmith.s3.amazonaws.com/photos/puppy.jpg",
                                  "https://s3.amazonaws.com/johnsmith/photos/puppy.jpg"}) {
        Req r;
        r.url = url;
        r.headers["Date"] = "Tue, 27 Mar 2007 19:36:42 +0000";
        EXPECT_EQ(AWSSIG::string_to_sign_v2(AWSSIG::view(r)),
                  "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg")
            << url;
        EXPECT_EQ(AWSSIG::calculate_authorization_header_v2(AWSSIG::view(r), kAccessKey, kSecret),
                  "AWS AKIAIOSFODNN7EXAMPLE:bWq2s1WEIj+Ydj0vQ697zp+IXMU=")
            << url;
    }
}

TEST(AwsSigV2, SignSetsDateAndAuthorization) {
    Req r;
    r.url = "https://johnsmith.s3.amazonaws.com/photos/puppy.jpg";
    r.headers["date"] = "stale";
    r.headers["authorization"] = "stale";
    AWSSIG::sign_complete_request_v2(r, kAccessKey, kSecret, kPuppyTime);
    EXPECT_EQ(r.headers.count("date"), 0u);
    EXPECT_EQ(r.headers.count("authorization"), 0u);
    EXPECT_EQ(r.headers["Date"], "Tue, 27 Mar 2007 19:36:42 GMT");
    Req check;
    check.url = r.url;
    check.headers["Date"] = r.headers["Date"];
    EXPECT_EQ(r.headers["Authorization"],
              AWSSIG::calculate_authorization_header_v2(AWSSIG::view(check), kAccessKey, kSecret));
}

TEST(AwsSigV2, CanonicalResourceSignsEverySubResource) {
    struct Case {
        std::string url;
        std::map<std::string, std::string> query;
        std::string resource;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9000/bucket/key", {{"partNumber", "3"}, {"uploadId", "abc"}},
         "/bucket/key?partNumber=3&uploadId=abc"},
        {"http://127.0.0.1:9000/bucket/key?uploads", {}, "/bucket/key?uploads"},
        {"http://127.0.0.1:9000/bucket/key", {{"uploads", ""}}, "/bucket/key?uploads"},
        {"http://127.0.0.1:9000/bucket", {{"acl", ""}}, "/bucket?acl"},
        {"http://127.0.0.1:9000/bucket", {{"cors", ""}}, "/bucket?cors"},
        {"http://127.0.0.1:9000/bucket", {{"lifecycle", ""}}, "/bucket?lifecycle"},
        {"http://127.0.0.1:9000/bucket", {{"location", ""}}, "/bucket?location"},
        {"http://127.0.0.1:9000/bucket", {{"policy", ""}}, "/bucket?policy"},
        {"http://127.0.0.1:9000/bucket", {{"encryption", ""}}, "/bucket?encryption"},
        {"http://127.0.0.1:9000/bucket", {{"replication", ""}}, "/bucket?replication"},
        {"http://127.0.0.1:9000/bucket", {{"website", ""}}, "/bucket?website"},
        {"http://127.0.0.1:9000/bucket", {{"delete", ""}}, "/bucket?delete"},
        {"http://127.0.0.1:9000/bucket/k", {{"restore", ""}}, "/bucket/k?restore"},
        {"http://127.0.0.1:9000/bucket/k", {{"tagging", ""}, {"versionId", "v 1"}},
         "/bucket/k?tagging&versionId=v 1"},
        {"http://127.0.0.1:9000/bucket", {{"versions", ""}, {"prefix", "a"}, {"delimiter", "/"}},
         "/bucket?versions"},
        {"http://127.0.0.1:9000/bucket", {{"prefix", "a"}, {"max-keys", "10"}}, "/bucket"},
        {"http://127.0.0.1:9000/bucket/k",
         {{"response-content-disposition", "attachment; filename=a b.txt"}, {"response-content-type", "text/x"}},
         "/bucket/k?response-content-disposition=attachment; filename=a b.txt&response-content-type=text/x"},
        {"http://127.0.0.1:9000/bucket/k?response-expires=Thu%2C%2001%20Dec", {},
         "/bucket/k?response-expires=Thu, 01 Dec"},
        {"http://127.0.0.1:9000", {}, "/"},
        {"https://my.bucket.s3.eu-west-1.amazonaws.com/k", {{"acl", ""}}, "/my.bucket/k?acl"},
        {"https://bucket.s3-us-west-2.amazonaws.com", {}, "/bucket/"},
        {"https://s3.us-west-2.amazonaws.com/bucket/k", {}, "/bucket/k"},
        {"https://bucket.storage.example.com/k", {}, "/k"},
    };
    for (const Case& c : cases) {
        Req r;
        r.url = c.url;
        r.query = c.query;
        EXPECT_EQ(AWSSIG::canonical_resource_v2(AWSSIG::view(r)), c.resource) << c.url;
    }
}

TEST(AwsSigV2, StringToSignCarriesContentMd5TypeAndSortedAmzHeaders) {
    Req r;
    r.method = "PUT";
    r.url = "http://127.0.0.1:9000/bucket";
    r.query["cors"] = "";
    r.content_type = "application/xml";
    r.headers = {{"Content-MD5", "  1B2M2Y8AsgTpgAmY7PhCfg==  "},
                 {"Date", "Tue, 27 Mar 2007 19:36:42 GMT"},
                 {"X-Amz-Meta-Z", " z "},
                 {"x-amz-acl", "private"},
                 {"x-amz-meta-z", "second"},
                 {"host", "127.0.0.1:9000"},
                 {"Accept", "*/*"}};
    EXPECT_EQ(AWSSIG::string_to_sign_v2(AWSSIG::view(r)),
              "PUT\n1B2M2Y8AsgTpgAmY7PhCfg==\napplication/xml\nTue, 27 Mar 2007 19:36:42 GMT\n"
              "x-amz-acl:private\nx-amz-meta-z:z,second\n/bucket?cors");

    // Without a content type field the Content-Type header counts.
    Req h;
    h.url = "http://127.0.0.1:9000/bucket/k";
    h.headers = {{"Content-Type", "text/plain"}, {"Date", "D"}};
    EXPECT_EQ(AWSSIG::string_to_sign_v2(AWSSIG::view(h)), "GET\n\ntext/plain\nD\n/bucket/k");
}

TEST(AwsSigHelpers, TimesEncodingsAndHex) {
    EXPECT_EQ(AWSSIG::ISO8601_date(k20130524), "20130524T000000Z");
    EXPECT_EQ(AWSSIG::utc_yyyymmdd(k20130524 + 86399), "20130524");
    EXPECT_EQ(AWSSIG::http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(AWSSIG::http_date(kPuppyTime), "Tue, 27 Mar 2007 19:36:42 GMT");

    EXPECT_EQ(AWSSIG::trim("  x  y  "), "x  y");
    EXPECT_EQ(AWSSIG::trim("    "), "");
    EXPECT_EQ(AWSSIG::trim("\tx\t"), "\tx\t");

    EXPECT_EQ(AWSSIG::container_from_path("/"), "");
    EXPECT_EQ(AWSSIG::container_from_path("/bucket/a/b"), "bucket");
    EXPECT_EQ(AWSSIG::container_from_path("/bucket"), "bucket");

    EXPECT_EQ(AWSSIG::hashed_empty_payload(), kEmptySha256);
    EXPECT_EQ(AWSSIG::hashed_string_payload("{}"),
              "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    EXPECT_EQ(AWSSIG::string_to_hex(std::string("\x00\xab\xff z", 5)), "00ABFF207A");
    EXPECT_EQ(AWSSIG::uri_encode("aZ09-._~ /+=&%\xc3\xa9"), "aZ09-._~%20%2F%2B%3D%26%25%C3%A9");

    EXPECT_EQ(HexToBytes("00ff7A"), std::string("\x00\xff\x7a", 3));
    EXPECT_EQ(HexToBytes("abc"), std::string("\xab\x0c", 2)); // the last piece may be one character
    EXPECT_EQ(HexToBytes("zz1g"), std::string("\x00\x01", 2)); // leading hex digits only
    EXPECT_EQ(HexToBytes(""), "");

    EXPECT_EQ(AWSSIG::EncodeHMACSHA256("key", "The quick brown fox jumps over the lazy dog", true),
              "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
    EXPECT_EQ(AWSSIG::EncodeHMACSHA256("key", "x", false).size(), 32u);
    EXPECT_EQ(AWSSIG::EncodeHMACSHA1("key", "The quick brown fox jumps over the lazy dog", true),
              "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9");
    EXPECT_EQ(AWSSIG::EncodeHMACSHA1("key", "x", false).size(), 20u);
    EXPECT_EQ(AWSSIG::AWS4, "AWS4");
    EXPECT_EQ(AWSSIG::AWS4_REQUEST, "aws4_request");
}

TEST(AwsSigV4, SigningKeyDerivationMatchesPublishedExample) {
    // The derived key of the published IAM example (20150830, us-east-1, iam).
    const std::time_t t = 1440892800; // 2015-08-30T00:00:00Z
    EXPECT_EQ(AWSSIG::string_to_hex(
                  AWSSIG::signing_key_v4(t, "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "iam")),
              "C4AFB1CC5771D871763A393E44B703571B55CC28424D1A5E86DA6ED3C154A4B9");
}

} // namespace
