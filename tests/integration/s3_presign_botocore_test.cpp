// Signed URLs of the S3 backend against botocore's presigner: the backend
// signs URLs for objects on a moto peer at a pinned time, botocore_sign.py
// (run as a child process with an argument vector) presigns the same requests
// at the same time, the two must agree, and the curl program (also run with an
// argument vector) fetches each URL from the peer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/awssig.h"
#include "fakes/fake_s3_drive.h"
#include "core/logging.h"
#include "platform/clock/clock.h"
#include "core/utils.h"

extern char** environ;

using namespace orbisk_test;

namespace {

using json = nlohmann::json;

// The URL without its query text.
std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }

// The query parameters, decoded.
std::map<std::string, std::string> query_of(const std::string& url) {
    // Since the result is a map, the order of the parameters is lost, and when a name comes twice
    // its last value stays. The text "a=1&b" gives "1" for a and an empty value for b.
    std::map<std::string, std::string> query;
    const size_t mark = url.find('?');
    // Without this return, mark + 1 would wrap from npos to 0 and the whole URL would be read as a
    // query.
    if (mark == std::string::npos) return query;
    std::istringstream in(url.substr(mark + 1));
    std::string piece;
    while (std::getline(in, piece, '&')) {
        const size_t eq = piece.find('=');
        query[unquote_uri(piece.substr(0, eq))] = eq == std::string::npos ? "" : unquote_uri(piece.substr(eq + 1));
    }
    return query;
}

// Writes a time as UTC in the form that X-Amz-Date carries: stamp(0) gives 19700101T000000Z, 16
// characters and the closing zero in a buffer of 20.
std::string stamp(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[20];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

class S3PresignBotocore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kvlog::configure_logging();
        peer = new Peer("moto");
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }
    void SetUp() override {
        // The skip returns from SetUp at once, so endpoint and s3 stay empty and the test body
        // does not run.
        if (!peer->available()) GTEST_SKIP() << peer->skip_reason();
        S3Request::forget_regions();
        endpoint = peer->setting("ENDPOINT");
        s3 = make_s3_drive(keychain, endpoint, kAccessKey, kSecret);
    }
    ConnectionResult put(const std::string& path, const std::string& bytes) {
        // The counter gives the local files distinct names in dir: up1, up2 and so on. The file
        // and the cancel flag are locals that live until upload has returned.
        LocalFile file(dir, "up" + std::to_string(++uploads), bytes);
        bool cancel = false;
        return s3->upload(path, "", "", file.fd(), &cancel);
    }

    static constexpr const char* kAccessKey = "AKIDPRESIGN";
    static constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    static Peer* peer;
    MemoryKeychain keychain;
    TempDir dir;
    std::string endpoint;
    std::unique_ptr<S3Connection> s3;
    int uploads = 0;
};
Peer* S3PresignBotocore::peer = nullptr;

// The table, urls and answers are tied together by index alone, so the cases must be signed,
// written out and answered in table order.
TEST_F(S3PresignBotocore, SignedUrlsAgreeWithBotocoreAndServeTheObject) {
    ASSERT_EQ(s3->createBucket("presign-us", "us-east-1"), R"({"status":"success"})");
    ASSERT_EQ(s3->createBucket("presign-eu", "eu-west-1"), R"({"status":"success"})");
    struct Case {
        std::string path;
        std::string expires;
        std::string region;
        std::string content;
    } table[] = {
        {"/presign-us/plain.txt", "3600", "us-east-1", "plain bytes"},
        {"/presign-us/shared/a b+c~(1).txt", "60", "us-east-1", "odd name"},
        {"/presign-us/d\xc3\xa9j\xc3\xa0 vu/\xe2\x82\xac.txt", "604800", "us-east-1", "unicode name"},
        // Not in the region cache yet: the bucket's region is asked first.
        {"/presign-eu/dir/report.pdf", "900", "eu-west-1", "regional bytes"},
    };
    for (const auto& k : table) ASSERT_TRUE(put(k.path, k.content).success()) << k.path;

    // A time within the second, so the URLs are current when curl fetches them.
    const std::time_t pinned = std::time(nullptr);
    std::vector<std::string> urls;
    json input = json::array();
    for (const auto& k : table) {
        // Runs before each signing, so that no case leans on a region that an upload or an earlier
        // case has left behind.
        S3Request::forget_regions();
        std::string url;
        {
            // The inner block ends the life of both clock objects right after the signing; the
            // child processes and the fetches below run outside it.
            orbisk::VirtualClock at(std::chrono::system_clock::from_time_t(pinned));
            orbisk::ScopedClock scoped(at);
            url = s3->signURL(k.path, k.expires);
        }
        urls.push_back(url);
        // Each inner pair starts with a string, so the list becomes a JSON object. The region is
        // told to botocore here, while signURL gets just the path and the expiry and has to find
        // the region itself.
        input.push_back({{"kind", "presign"},
                         {"method", "GET"},
                         {"url", without_query(url)},
                         {"headers", json::object()},
                         {"access_key", kAccessKey},
                         {"secret_key", kSecret},
                         {"token", ""},
                         {"time", stamp(pinned)},
                         {"region", k.region},
                         {"service", "s3"},
                         {"expires", k.expires}});
    }
    const std::string cases_file = dir.str() + "/presign.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(cases_file) << input.dump();

    const orbisk_test::ProgramOutput child = orbisk_test::run_capturing({"python3", source_path("tests/integration/botocore_sign.py"), cases_file});
    if (!child.started || child.exit_code == 127) GTEST_SKIP() << "python3 is not installed";
    if (child.exit_code == 3) GTEST_SKIP() << "botocore is not installed for python3";
    ASSERT_EQ(child.exit_code, 0) << "botocore_sign.py failed";
    // With exceptions off, output that is not JSON gives a discarded value, so the next check
    // fails and prints what the child wrote.
    const json answers = json::parse(child.out, nullptr, false);
    ASSERT_TRUE(answers.is_array()) << child.out;
    // Guards the answers[i] lookups in the loop below.
    ASSERT_EQ(answers.size(), std::size(table));

    for (size_t i = 0; i < std::size(table); ++i) {
        const auto& k = table[i];
        const std::string& url = urls[i];
        SCOPED_TRACE(url);
        const std::string theirs = answers[i].at("url").get<std::string>();
        EXPECT_EQ(without_query(theirs), without_query(url));
        // Compares decoded values, the signature among them, so a different parameter order or
        // escape style passes but a different signature does not.
        EXPECT_EQ(query_of(theirs), query_of(url));
        EXPECT_EQ(query_of(url)["X-Amz-Date"], stamp(pinned));
        EXPECT_EQ(query_of(url)["X-Amz-Expires"], k.expires);
        // The credential ends in its scope; for the last case the text looked for is
        // "/eu-west-1/s3/aws4_request".
        EXPECT_NE(query_of(url)["X-Amz-Credential"].find("/" + k.region + "/s3/aws4_request"), std::string::npos);
        // The path loses its leading slash before quoting, because the slash after the endpoint is
        // added here.
        EXPECT_EQ(without_query(url), endpoint + "/" + quote_uri(k.path.substr(1)));

        const std::string body_file = dir.str() + "/fetched" + std::to_string(i);
        // With -g curl takes brackets and braces in the URL literally. The body goes to a file, so
        // the captured output is the status code alone.
        const orbisk_test::ProgramOutput fetched = orbisk_test::run_capturing({"curl", "-s", "-g", "-o", body_file, "-w", "%{http_code}", url});
        if (!fetched.started || fetched.exit_code == 127) GTEST_SKIP() << "the curl program is not installed";
        EXPECT_EQ(fetched.exit_code, 0);
        EXPECT_EQ(fetched.out, "200");
        std::ifstream in(body_file, std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(body, k.content);
    }
}

} // namespace
