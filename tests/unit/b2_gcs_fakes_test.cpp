// The rules the B2 and GCS fakes enforce, spoken to with plain requests: a
// fake that let a faulty request through would let a faulty backend pass.
#include <gtest/gtest.h>

#include "core/digests.h"
#include "core/logging.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_b2.h"
#include "fakes/fake_gcs.h"
#include "fakes/fake_s3_drive.h"

namespace {

using namespace orbisk_test;
using json = nlohmann::json;

// Sends hand-written HTTP requests to the fakes and checks which they accept and which they
// refuse. For B2, SetUp signs in and keeps the account token, api() sends it with each JSON
// operation, and uploads then need the separate URL and token that such an operation returns. The
// GCS test stands outside the fixture and builds its own service and request bodies.
class B2FakeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kvlog::configure_logging(); }
    void SetUp() override {
        // This is the bucket's id, which the requests carry; calls made directly on the fake use
        // the name "b" instead.
        bucket = fake.create_bucket("b");
        const PlainReply login = plain_request(
            "GET", fake.api_root() + "/b2api/v2/b2_authorize_account", "",
            {"Authorization: " + basic_authorization(FakeB2Service::kKeyId, FakeB2Service::kKey)});
        // Stops the test here on a failed sign-in, since the next line needs a body with a token
        // in it.
        ASSERT_EQ(login.status, 200);
        token = json::parse(login.body)["authorizationToken"].get<std::string>();
    }
    void TearDown() override { release_idle_curl_handles(); }

    // Returns the reply unchecked, so that tests can also ask for requests that must be refused.
    // The version only changes the path; v1 and v2 name some fields differently.
    PlainReply api(const std::string& operation, const json& body, const std::string& version = "v2") {
        return plain_request("POST", fake.api_root() + "/b2api/" + version + "/" + operation, body.dump(),
                             {"Authorization: " + token, "Content-Type: application/json"});
    }
    // Gives an empty string when the body has no code, but the body itself must be JSON or the
    // parse throws.
    std::string code_of(const PlainReply& reply) { return json::parse(reply.body).value("code", ""); }

    // A started large file with the given part sizes uploaded; its id.
    std::string large_file(const std::vector<size_t>& parts, std::vector<std::string>& sha1s) {
        // Leaves the file started but not finished; the caller finishes or cancels it. The
        // checksums are appended to sha1s, so it has to come in empty for the list to match the
        // parts.
        const json started = json::parse(
            api("b2_start_large_file", {{"bucketId", bucket}, {"fileName", "big"}, {"contentType", "b2/x-auto"}}).body);
        const std::string id = started["fileId"];
        const json url = json::parse(api("b2_get_upload_part_url", {{"fileId", id}}).body);
        int number = 1;
        for (size_t size : parts) {
            // Part 1 is filled with 'b', part 2 with 'c' and so on, so parts of equal size still
            // differ in their SHA-1. The test that swaps two checksums depends on it.
            const std::string bytes(size, static_cast<char>('a' + number));
            sha1s.push_back(SHA1()(bytes));
            const PlainReply part =
                plain_request("POST", url["uploadUrl"], bytes,
                              {"Authorization: " + url["authorizationToken"].get<std::string>(),
                               "X-Bz-Part-Number: " + std::to_string(number++), "X-Bz-Content-Sha1: " + sha1s.back()});
            // Even a part below the minimum size is accepted here; the fake applies that rule only
            // at the finish, when it is known which part is the last.
            EXPECT_EQ(part.status, 200) << part.body;
        }
        return id;
    }

    FakeB2Service fake;
    std::string bucket;
    std::string token;
};

TEST_F(B2FakeTest, UploadsAreCheckedForTokenNameAndSha1) {
    const json url = json::parse(api("b2_get_upload_url", {{"bucketId", bucket}}).body);
    const std::string upload_token = url["authorizationToken"];
    // Each refused row differs from the first in one value: a checksum of other bytes than the
    // "data" sent, a leading slash, a double slash, a trailing slash, or the wrong token. The
    // status can thus be put down to that value.
    struct Case {
        std::string name;
        std::string sha1;
        std::string auth;
        long status;
    } cases[] = {
        {"ok.txt", SHA1()("data"), upload_token, 200},
        {"ok.txt", SHA1()("other"), upload_token, 400},
        {"/lead.txt", SHA1()("data"), upload_token, 400},
        {"a//b.txt", SHA1()("data"), upload_token, 400},
        {"dir/", SHA1()("data"), upload_token, 400},
        {"ok.txt", SHA1()("data"), token, 401}, // the account token is no upload token
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.auth);
        const PlainReply reply = plain_request("POST", url["uploadUrl"], "data",
                                               {"Authorization: " + c.auth, "X-Bz-File-Name: " + c.name,
                                                "Content-Type: b2/x-auto", "X-Bz-Content-Sha1: " + c.sha1});
        EXPECT_EQ(reply.status, c.status) << reply.body;
    }
    EXPECT_EQ(fake.current_bytes("b", "ok.txt"), std::optional<std::string>("data"));
}

TEST_F(B2FakeTest, DeletesNeedTheMatchingNameAndListingsFollowTheVersion) {
    const std::string id = fake.put_file("b", "x.txt", "x");
    // The id is right and only the name is wrong. The file must survive the refusal, as the
    // listings that follow still expect it.
    EXPECT_EQ(api("b2_delete_file_version", {{"fileId", id}, {"fileName", "y.txt"}}).status, 400);
    const json v1 = json::parse(api("b2_list_file_names", {{"bucketId", bucket}}, "v1").body);
    EXPECT_EQ(v1["files"][0]["size"], 1);
    const json v2 = json::parse(api("b2_list_file_names", {{"bucketId", bucket}}).body);
    EXPECT_EQ(v2["files"][0]["contentLength"], 1);
    EXPECT_EQ(api("b2_delete_file_version", {{"fileId", id}, {"fileName", "x.txt"}}).status, 200);
    // The deleted version was the only one, so the name disappears from the listing altogether.
    EXPECT_TRUE(json::parse(api("b2_list_file_names", {{"bucketId", bucket}}).body)["files"].empty());

    fake.expire_tokens();
    const PlainReply expired = api("b2_list_buckets", {{"accountId", "acc0001"}});
    EXPECT_EQ(expired.status, 401);
    // The code tells an expired token from other refusals with status 401, and api() does not
    // renew the token by itself.
    EXPECT_EQ(code_of(expired), "expired_auth_token");
}

TEST_F(B2FakeTest, LargeFilesKeepThePartRules) {
    FakeB2Service::Limits limits;
    limits.absolute_minimum_part_size = 100;
    fake.set_limits(limits);
    // With a minimum of 100 bytes, {100, 1} passes because the last part may be smaller, {100}
    // fails because one part is too few, and {99, 100} fails because a part other than the last is
    // too small.
    struct Case {
        std::vector<size_t> parts;
        long status;
    } cases[] = {{{100, 1}, 200}, {{100}, 400}, {{99, 100}, 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parts.size());
        std::vector<std::string> sha1s;
        const std::string id = large_file(c.parts, sha1s);
        EXPECT_EQ(api("b2_finish_large_file", {{"fileId", id}, {"partSha1Array", sha1s}}).status, c.status);
        if (c.status != 200) {
            // A refused finish leaves the large file open, so it can still be cancelled.
            EXPECT_EQ(api("b2_cancel_large_file", {{"fileId", id}}).status, 200);
        }
    }
    // A wrong SHA-1 list is refused.
    std::vector<std::string> sha1s;
    const std::string id = large_file({100, 100}, sha1s);
    // Both checksums are correct but stand at the wrong positions, so the list must be compared in
    // part order and not as a set.
    std::swap(sha1s[0], sha1s[1]);
    EXPECT_EQ(api("b2_finish_large_file", {{"fileId", id}, {"partSha1Array", sha1s}}).status, 400);
}

TEST(GcsFakeTest, MultipartBodiesAreSplitAtTheirBoundary) {
    kvlog::configure_logging();
    // The callback decides which bearer tokens count as valid; here just "live" does.
    FakeGcsService gcs([](const std::string& token) { return token == "live"; });
    gcs.create_bucket("p", "b");
    const std::string url = gcs.api_root() + "/upload/storage/v1/b/b/o?uploadType=multipart";
    // Puts the bytes between the boundaries without checking them. That allows the second case,
    // whose bytes contain a line "--====fixed" and so split the body in a place the sender did not
    // intend.
    auto body = [](const std::string& boundary, const std::string& bytes) {
        return "--" + boundary + "\nContent-Type: application/json; charset=UTF-8\n\n{\"name\":\"f\"}\n\n--" +
               boundary + "\n\n" + bytes + "\n--" + boundary + "--";
    };
    const std::string fixed = "====fixed";
    struct Case {
        std::string bytes;
        std::string auth;
        long status;
    } cases[] = {
        {"plain bytes", "Bearer live", 200},
        {"a line\n--====fixed\nthat looks like a boundary", "Bearer live", 400},
        {"plain bytes", "Bearer dead", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const PlainReply reply =
            plain_request("POST", url, body(fixed, c.bytes),
                          {"Authorization: " + c.auth, "Content-Type: multipart/related; boundary=\"" + fixed + "\""});
        EXPECT_EQ(reply.status, c.status) << reply.body;
    }
    // The token is valid, so the 400 comes from the absent project parameter.
    EXPECT_EQ(plain_request("GET", gcs.api_root() + "/storage/v1/b", "", {"Authorization: Bearer live"}).status, 400)
        << "a bucket list names its project";
    // There is no fixture teardown here, so the test releases the handles itself.
    release_idle_curl_handles();
}

} // namespace
