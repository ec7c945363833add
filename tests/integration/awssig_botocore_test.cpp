// Cross-check of the AWS signers against botocore's: a table of requests is
// signed here and by tests/integration/botocore_sign.py (run as a child
// process with an argument vector), and the signatures must agree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/awssig.h"
#include "support/test_support.h"
#include "core/utils.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using StringMap = std::map<std::string, std::string>;

const std::string kAccessKey = "AKIAIOSFODNN7EXAMPLE";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kToken = "IQoJb3JpZ2luX2VjEJr//////////wEaCXVzLWVhc3QtMSJH+MEUCIQ=";
const std::time_t kTime = 1709251199; // 2024-02-29T23:59:59Z
const std::string kTimeText = "20240229T235959Z";

struct Req {
    std::string url;
    StringMap query;
    StringMap headers;
    std::string content_type;
    std::string method = "GET";
};

struct Case {
    std::string name;
    std::string kind; // "v4", "presign" or "v2"
    Req request;
    std::string region = "us-east-1";
    std::string service = "s3";
    std::string body;          // v4: botocore hashes it; we sign its hash
    std::string token;         // session token
    std::string expires;       // presign
    std::string virtual_path;  // v2 on a virtual-hosted URL: the path with the bucket
};

// The query text as the transport sends it: name alone for an empty value.
std::string query_text(const StringMap& query) {
    std::string out;
    for (const auto& [name, value] : query) {
        if (!out.empty()) out += '&';
        out += name;
        if (!value.empty()) out += "=" + AWSSIG::uri_encode(value);
    }
    return out;
}

std::string with_query(const std::string& url, const StringMap& query) {
    if (query.empty()) return url;
    return url + (url.find('?') == std::string::npos ? "?" : "&") + query_text(query);
}

// Signs the case here; returns what botocore is expected to produce and
// writes the botocore input for the case.
json prepare(Case& c, std::string& expected) {
    json in = {{"kind", c.kind},          {"method", c.request.method}, {"access_key", kAccessKey},
               {"secret_key", kSecret},   {"token", c.token},           {"region", c.region},
               {"service", c.service},    {"time", kTimeText}};
    Req& r = c.request;
    if (c.kind == "v4") {
        // What the authorisation step puts in before signing.
        r.headers["host"] = AWSSIG::url(r.url).host;
        if (!c.token.empty()) r.headers["x-amz-security-token"] = c.token;
        if (!c.body.empty()) r.headers["x-amz-content-sha256"] = AWSSIG::hashed_string_payload(c.body);
        if (!r.content_type.empty()) r.headers["Content-Type"] = r.content_type;
        json headers = json::object();
        for (const auto& [k, v] : r.headers)
            if (k != "x-amz-security-token" && !(k == "x-amz-content-sha256" && !c.body.empty())) headers[k] = v;
        in["headers"] = headers;
        in["url"] = r.url;
        in["params"] = r.query;
        in["body"] = c.body;
        AWSSIG::sign_complete_request_v4(r, kAccessKey, kSecret, c.service, c.region, kTime);
        expected = r.headers["Authorization"];
    } else if (c.kind == "presign") {
        in["headers"] = json::object();
        in["url"] = with_query(r.url, r.query);
        in["expires"] = c.expires;
        AWSSIG::presign_complete_request_v4(r, kAccessKey, kSecret, c.service, c.region, c.expires, c.token, kTime);
        expected = query_text(r.query);
    } else {
        AWSSIG::sign_complete_request_v2(r, kAccessKey, kSecret, kTime);
        json headers = json::object();
        for (const auto& [k, v] : r.headers)
            if (k != "Authorization") headers[k] = v;
        if (!r.content_type.empty()) headers["Content-Type"] = r.content_type;
        in["headers"] = headers;
        in["url"] = with_query(r.url, r.query);
        in["date"] = r.headers["Date"];
        in["auth_path"] = c.virtual_path;
        expected = r.headers["Authorization"];
    }
    return in;
}

// The query of a presigned URL, decoded, as a sorted name=value text in the
// same encoding as query_text, so both sides compare whole.
std::string normalised_query(const std::string& url) {
    const AWSSIG::url parsed(url);
    StringMap query;
    size_t start = 0;
    const std::string& q = parsed.query_text;
    while (start < q.size()) {
        size_t end = q.find('&', start);
        if (end == std::string::npos) end = q.size();
        const std::string piece = q.substr(start, end - start);
        const size_t eq = piece.find('=');
        if (eq == std::string::npos)
            query[piece] = "";
        else
            query[unquote_uri(piece.substr(0, eq))] = unquote_uri(piece.substr(eq + 1));
        start = end + 1;
    }
    return query_text(query);
}

std::vector<Case> cases() {
    std::vector<Case> out;
    auto v4 = [&](std::string name, std::string method, std::string url, StringMap query, StringMap headers) {
        Case c;
        c.name = std::move(name);
        c.kind = "v4";
        c.request.method = std::move(method);
        c.request.url = std::move(url);
        c.request.query = std::move(query);
        c.request.headers = std::move(headers);
        c.request.headers["Accept"] = "*/*";
        if (!c.request.headers.count("x-amz-content-sha256"))
            c.request.headers["x-amz-content-sha256"] = "UNSIGNED-PAYLOAD";
        out.push_back(c);
        return &out.back();
    };
    const std::string vhost = "https://examplebucket.s3.amazonaws.com";
    v4("key with spaces", "GET", vhost + quote_uri("/dir/my holiday photo.jpg"), {}, {{"Range", "bytes=0-9"}});
    v4("unicode key", "GET", vhost + quote_uri("/fotos/\xc3\x9cn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9 \xe2\x9c\x93.jpg"), {},
       {})->region = "eu-central-1";
    v4("plus and tilde", "HEAD", vhost + quote_uri("/a+b~c.txt"), {}, {});
    v4("dot segments stay", "DELETE", vhost + quote_uri("/a/../b/./c"), {}, {});
    v4("listing query", "GET", vhost + "/",
       {{"list-type", "2"},
        {"prefix", "photos/2021 \xc3\xa9+/"},
        {"delimiter", "/"},
        {"continuation-token", "1+abc/=="},
        {"fetch-owner", ""},
        {"max-keys", "1000"}},
       {});
    v4("multipart initiate", "POST", vhost + "/big.bin", {{"uploads", ""}}, {{"Content-Type", "text/plain"}});
    v4("part upload", "PUT", vhost + "/big.bin", {{"partNumber", "7"}, {"uploadId", "VXBsb2FkIElE+/="}},
       {{"Content-Length", "5242880"}});
    {
        Case* c = v4("PUT with payload hash", "PUT", "http://127.0.0.1:9000/bucket/key%20one.txt", {},
                     {{"x-amz-meta-Owner", "  Jane Doe "},
                      {"x-amz-storage-class", "STANDARD_IA"},
                      {"Content-Length", "12"},
                      {"X-Amz-Copy-Source", "/other/src%20key"}});
        c->request.headers.erase("x-amz-content-sha256");
        c->request.content_type = "text/plain";
        c->body = "hello world\n";
    }
    v4("session token header", "GET", "https://s3.eu-west-1.amazonaws.com/examplebucket/k", {},
       {{"x-amz-bucket-region", "eu-west-1"}})->token = kToken;
    v4("regional host", "GET", "https://s3.ap-southeast-2.amazonaws.com/bucket", {{"location", ""}}, {})->region =
        "ap-southeast-2";
    {
        Case* c = v4("kms list keys", "POST", "https://kms.us-west-2.amazonaws.com/", {},
                     {{"X-Amz-Target", "TrentService.ListKeys"}, {"x-amz-content-sha256", AWSSIG::hashed_string_payload("{}")}});
        c->request.headers.erase("Accept");
        c->request.content_type = "application/x-amz-json-1.1";
        c->service = "kms";
        c->region = "us-west-2";
    }

    auto presign = [&](std::string name, std::string url, StringMap query, std::string token, std::string region) {
        Case c;
        c.name = std::move(name);
        c.kind = "presign";
        c.request.url = std::move(url);
        c.request.query = std::move(query);
        c.token = std::move(token);
        c.region = std::move(region);
        c.expires = "3600";
        out.push_back(c);
    };
    presign("presign plain", vhost + "/test.txt", {}, "", "us-east-1");
    presign("presign with session token", "https://s3.eu-west-1.amazonaws.com/bucket" +
                                              quote_uri("/my d\xc3\xb6" "c+1~.pdf"),
            {}, kToken, "eu-west-1");
    presign("presign with response override", vhost + "/a%20b",
            {{"response-content-disposition", "attachment; filename=\"a b.pdf\""}, {"versionId", "3/L4kqtJl+"}}, "",
            "us-east-1");

    auto v2 = [&](std::string name, std::string method, std::string url, StringMap query, StringMap headers) {
        Case c;
        c.name = std::move(name);
        c.kind = "v2";
        c.request.method = std::move(method);
        c.request.url = std::move(url);
        c.request.query = std::move(query);
        c.request.headers = std::move(headers);
        out.push_back(c);
        return &out.back();
    };
    const std::string other = "https://objects.example.net";
    v2("v2 virtual-hosted object", "GET", "https://johnsmith.s3.amazonaws.com/photos/puppy.jpg", {}, {})
        ->virtual_path = "/johnsmith/photos/puppy.jpg";
    v2("v2 cors with Content-MD5", "PUT", other + "/bucket", {{"cors", ""}},
       {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}, {"X-Amz-Meta-Z", "z"}, {"x-amz-acl", "private"}})
        ->request.content_type = "application/xml";
    v2("v2 lifecycle", "PUT", other + "/bucket", {{"lifecycle", ""}}, {{"Content-MD5", "XrY7u+Ae7tCTyyK7j1rNww=="}})
        ->request.content_type = "application/xml";
    v2("v2 part upload", "PUT", other + "/bucket/big%20file.bin",
       {{"partNumber", "3"}, {"uploadId", "abc/+="}}, {})
        ->request.content_type = "application/octet-stream";
    v2("v2 uploads in URL text", "POST", other + "/bucket/big.bin?uploads", {}, {})->request.content_type =
        "application/octet-stream";
    v2("v2 multi-delete", "POST", other + "/bucket", {{"delete", ""}}, {{"Content-MD5", "Q2hlY2sgSW50ZWdyaXR5IQ=="}});
    v2("v2 version and overrides", "GET", other + "/bucket" + quote_uri("/d\xc3\xa9j\xc3\xa0 vu+~.txt"),
       {{"versionId", "3/L4kqtJl+"},
        {"response-content-disposition", "attachment; filename=a b.txt"},
        {"response-cache-control", "no-cache"},
        {"prefix", "ignored"}},
       {});
    for (const char* sub : {"acl", "policy", "location", "logging", "notification", "replication", "requestPayment",
                            "tagging", "versioning", "versions", "website", "accelerate", "torrent", "restore"})
        v2(std::string("v2 ") + sub, "GET", other + "/bucket", {{sub, ""}}, {{"x-amz-date-like", "a,b"}});
    v2("v2 copy with amz headers", "PUT", other + "/bucket/dst",
       {}, {{"x-amz-copy-source", "/bucket/src%20key"}, {"x-amz-metadata-directive", "REPLACE"},
            {"x-amz-meta-note", "  spaced  "}})
        ->request.content_type = "image/png";
    return out;
}

TEST(AwsSigBotocore, SignaturesAgreeWithBotocore) {
    const std::string script = orbisk_test::source_path("tests/integration/botocore_sign.py");
    std::vector<Case> table = cases();
    std::vector<std::string> expected(table.size());
    json input = json::array();
    for (size_t i = 0; i < table.size(); ++i) input.push_back(prepare(table[i], expected[i]));

    orbisk_test::TempDir dir;
    const std::string cases_file = dir.str() + "/cases.json";
    std::ofstream(cases_file) << input.dump();

    const orbisk_test::ProgramOutput child = orbisk_test::run_capturing({"python3", script, cases_file});
    if (!child.started || child.exit_code == 127) GTEST_SKIP() << "python3 is not installed";
    if (child.exit_code == 3) GTEST_SKIP() << "botocore is not installed for python3";
    ASSERT_EQ(child.exit_code, 0) << "botocore_sign.py failed";
    const json answers = json::parse(child.out, nullptr, false);
    ASSERT_TRUE(answers.is_array()) << child.out;
    ASSERT_EQ(answers.size(), table.size());

    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        if (table[i].kind == "presign") {
            const std::string url = answers[i].at("url").get<std::string>();
            EXPECT_EQ(normalised_query(url), expected[i]);
            EXPECT_EQ(AWSSIG::url(url).path, AWSSIG::url(table[i].request.url).path);
        } else {
            EXPECT_EQ(answers[i].at("authorization").get<std::string>(), expected[i]);
        }
    }
}

} // namespace
