// Benchmark of the B2 and GCS backends' listings against curl paging the same
// fake: a folder of 10,000 names on FakeB2Service (b2_list_file_names, 1,000
// names a page) and on FakeGcsService (objects.list, 1,000 entries a page),
// listed through listdir and by the curl program, one process per page, as a
// script would. Both sides pay the same fake, so the ratio shows the client's
// cost; no target, the figures are printed. Rounds alternate between the
// sides and the best round of each is compared.
// Usage: bench_b2gcs [names, default 10000] [rounds, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_process.h"
#include "connections/b2_connection.h"
#include "connections/gcloud_connection.h"
#include "core/logging.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_b2.h"
#include "fakes/fake_gcs.h"
#include "fakes/fake_s3_drive.h"
#include "platform/keychain/keychain.h"

namespace {

using json = nlohmann::json;
using bench_process::Clock;
using bench_process::seconds_since;

// Pages a listing with curl until the continuation is gone; the names seen,
// or -1 when a page fails.
long curl_pages(const std::function<std::vector<std::string>(const std::string& next)>& argv_for,
                const std::function<std::string(const json& page, long& names)>& read_page) {
    // The two callbacks hold what differs between the services: argv_for builds the command for a
    // page, and read_page adds the page's names to the count and answers the next continuation. An
    // empty continuation stands for the first page on the way in and for the end on the way out.
    long names = 0;
    std::string next;
    // The limit stops a listing whose continuation never runs out, which then counts as failed.
    for (int pages = 0; pages < 100'000; ++pages) {
        bool ok = false;
        const std::string out = bench_process::output_of(argv_for(next), &ok);
        const json page = json::parse(out, nullptr, false);
        // A failure on a later page drops the names counted so far, so a partial listing is not
        // taken for a short one.
        if (!ok || !page.is_object()) return -1;
        next = read_page(page, names);
        if (next.empty()) return names;
    }
    return -1;
}

// Seconds of the best complete round. A side still at 1e9 had no round that listed every name.
struct Best {
    double backend = 1e9;
    double curl = 1e9;
};

// A ratio below 1 means that listdir was faster: 0.5 s against 2.0 s prints 0.25. The test on
// best.curl avoids a division by zero.
void report(const char* what, const Best& best, int names) {
    std::printf("%s: listdir %.3f s, curl %.3f s for %d names; ratio backend/curl %.2f\n", what, best.backend,
                best.curl, names, best.curl > 0 ? best.backend / best.curl : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    const int names = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    kvlog::configure_logging();
    bool have_curl = false;
    // Tried before the fakes are filled, so that a missing curl ends the run at once.
    bench_process::output_of({"curl", "--version"}, &have_curl);
    if (!have_curl) {
        std::fprintf(stderr, "curl is not installed\n");
        return 1;
    }
    // Declared before both drives, so it is destroyed after them.
    orbisk::keychain::MemoryStore keychain;
    orbisk::keychain::set_default_store(&keychain);

    // ---- B2 ----
    orbisk_test::FakeB2Service b2fake;
    b2fake.create_bucket("bench");
    // Starting at 100,000 gives every number six digits, as in name-100000 to name-109999 for
    // 10,000 names, so the names have equal length and sort in the order they were put.
    for (int i = 0; i < names; ++i) b2fake.put_file("bench", "list/name-" + std::to_string(100'000 + i), "");
    std::unique_ptr<B2Connection> b2drive = orbisk_test::make_b2_drive(b2fake, keychain);
    B2Connection& b2 = *b2drive;
    // The curl side signs in once, outside the clock, and uses this token for the pages of all
    // rounds.
    const json login = json::parse(
        orbisk_test::plain_request("GET", b2fake.api_root() + "/b2api/v2/b2_authorize_account", "",
                                   {"Authorization: " + orbisk_test::basic_authorization(
                                                            orbisk_test::FakeB2Service::kKeyId,
                                                            orbisk_test::FakeB2Service::kKey)})
            .body);
    const std::string b2token = login.value("authorizationToken", "");
    const std::string bucket_id = b2fake.bucket_id("bench");
    Best b2best;
    for (int round = 0; round < rounds; ++round) {
        std::vector<RepoObject> out;
        auto start = Clock::now();
        const bool ok = b2.listdir("/bench/list", "", out).success();
        const double listed = seconds_since(start);
        start = Clock::now();
        const long seen = curl_pages(
            [&](const std::string& next) {
                // The prefix and the delimiter together limit the answer to the names directly in
                // the folder, as listdir does for /bench/list.
                json body = {{"bucketId", bucket_id}, {"prefix", "list/"}, {"delimiter", "/"}, {"maxFileCount", 1000}};
                if (!next.empty()) body["startFileName"] = next;
                // With -f curl exits with an error on an HTTP error status instead of passing the
                // error page on as output, and -s keeps the progress meter quiet.
                return std::vector<std::string>{"curl", "-s", "-f", "-X", "POST", "-H", "Authorization: " + b2token,
                                                "-H", "Content-Type: application/json", "--data", body.dump(),
                                                b2fake.api_root() + "/b2api/v2/b2_list_file_names"};
            },
            [](const json& page, long& count) {
                count += static_cast<long>(page.value("files", json::array()).size());
                // The type is checked because B2 sends a null nextFileName on the last page, and
                // value() with a string default would throw on a null.
                return page.contains("nextFileName") && page["nextFileName"].is_string()
                           ? page["nextFileName"].get<std::string>()
                           : std::string();
            });
        const double curled = seconds_since(start);
        std::printf("B2 round %d: listdir %.3f s (%zu names, %s), curl %.3f s (%ld names)\n", round + 1, listed,
                    out.size(), ok ? "ok" : "failed", curled, seen);
        // Only a round that listed exactly the expected number of names may set the best time,
        // since a listing that broke off early would win unfairly.
        if (ok && static_cast<int>(out.size()) == names) b2best.backend = std::min(b2best.backend, listed);
        if (seen == names) b2best.curl = std::min(b2best.curl, curled);
    }

    // ---- GCS ----
    orbisk_test::FakeOAuthService oauth;
    // The fake asks the OAuth service about each token through a reference, so oauth is declared
    // first and outlives it.
    orbisk_test::FakeGcsService gcsfake([&](const std::string& token) { return oauth.issued(token); });
    gcsfake.create_bucket("bench-project", "bench");
    for (int i = 0; i < names; ++i) gcsfake.put_object("bench", "list/name-" + std::to_string(100'000 + i), "");
    std::unique_ptr<GCloudConnection> gcsdrive =
        orbisk_test::make_gcs_drive(gcsfake, oauth, keychain, "bench-project");
    GCloudConnection& gcs = *gcsdrive;
    // Fetched before the rounds, so no curl page pays for getting a token.
    const std::string bearer = gcs.get_access_token();
    Best gbest;
    for (int round = 0; round < rounds; ++round) {
        std::vector<RepoObject> out;
        auto start = Clock::now();
        const bool ok = gcs.listdir("/bench/list", "", out).success();
        const double listed = seconds_since(start);
        start = Clock::now();
        const long seen = curl_pages(
            [&](const std::string& next) {
                // The slashes of the delimiter and the prefix are written as %2F because they
                // stand in the query string.
                std::string url = gcsfake.api_root() + "/storage/v1/b/bench/o?delimiter=%2F&prefix=list%2F";
                if (!next.empty()) url += "&pageToken=" + next;
                return std::vector<std::string>{"curl", "-s", "-f", "-H", "Authorization: Bearer " + bearer, url};
            },
            [](const json& page, long& count) {
                count += static_cast<long>(page.value("items", json::array()).size());
                // The last page leaves the token out, so the default "" is enough to end the
                // paging here.
                return page.value("nextPageToken", "");
            });
        const double curled = seconds_since(start);
        std::printf("GCS round %d: listdir %.3f s (%zu names, %s), curl %.3f s (%ld names)\n", round + 1, listed,
                    out.size(), ok ? "ok" : "failed", curled, seen);
        if (ok && static_cast<int>(out.size()) == names) gbest.backend = std::min(gbest.backend, listed);
        if (seen == names) gbest.curl = std::min(gbest.curl, curled);
    }

    report("B2", b2best, names);
    report("GCS", gbest, names);
    // Reset while the keychain still exists, so the default store does not point to a destroyed
    // object at exit.
    orbisk::keychain::set_default_store(nullptr);
    orbisk_test::release_idle_curl_handles();
    return 0;
}
