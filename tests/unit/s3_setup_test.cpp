// S3Connection set-up from the drive's options (endpoint, root path,
// signature version), the credentials from the keychain or, for a drive that
// requires MFA, from the application's answer, and their reload after failed
// requests and while other threads sign.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/logging.h"
#include "engine/kvfs_lib.h"
#include "fakes/fake_s3.h"
#include "fakes/fake_s3_drive.h"

using namespace orbisk_test;

namespace {

// Sets up S3Connection objects from option maps and checks the endpoint, root path, signature kind
// and keys they end up with. Options go in through set_options and take effect in finish_setup, so
// the keychain entry or the prepared answer has to exist before that call. Later, get_credentials
// reads the keys again, and aws_keys gives out the current set. The prompt tests share the globals
// questions and answer, guarded by prompt_mutex, between the test body and the callback that plays
// the application.
struct SetupCase {
    std::map<std::string, std::string> options;
    const char* endpoint;
    const char* mountpoint;
    int auth_kind;
};

TEST(S3Setup, EndpointRootPathAndSignatureVersion) {
    kvlog::configure_logging();
    const SetupCase cases[] = {
        {{}, "https://s3.amazonaws.com/", "", AuthKind::aws_v4},
        {{{"host", "minio.local:9000"}, {"server", "http://10.0.0.1:9000"}}, "http://10.0.0.1:9000/", "",
         AuthKind::aws_v2},
        {{{"host", "minio.local:9000"}}, "https://minio.local:9000/", "", AuthKind::aws_v2},
        {{{"server", "http://h"}}, "http://h/", "", AuthKind::aws_v2},
        {{{"server", "s3.eu-central-1.wasabisys.com"}}, "https://s3.eu-central-1.wasabisys.com/", "",
         AuthKind::aws_v2},
        {{{"server", "ns.compat.objectstorage.eu-frankfurt-1.oraclecloud.com"}},
         "https://ns.compat.objectstorage.eu-frankfurt-1.oraclecloud.com/", "", AuthKind::aws_v4},
        {{{"server", "https://s3.us-west-002.backblazeb2.com/"}}, "https://s3.us-west-002.backblazeb2.com/", "",
         AuthKind::aws_v4},
        {{{"remotePath", "photos/2021"}}, "https://s3.amazonaws.com/", "/photos/2021", AuthKind::aws_v4},
        {{{"remotePath", "/photos"}}, "https://s3.amazonaws.com/", "/photos", AuthKind::aws_v4},
        {{{"remotePath", ""}}, "https://s3.amazonaws.com/", "", AuthKind::aws_v4},
    };
    // No connection is handed this keychain; it takes effect by existing, so it must be created
    // before the set-up calls and outlive them.
    MemoryKeychain keychain;
    for (const auto& c : cases) {
        S3Connection s3;
        auto options = c.options;
        options["tarnwell"] = "s3"; // the secret comes from the keychain, never a prompt
        s3.set_options(options);
        s3.finish_setup();
        EXPECT_EQ(s3.get_endpoint(), c.endpoint);
        EXPECT_EQ(s3.mountpoint, c.mountpoint);
        EXPECT_EQ(s3.auth_kind, c.auth_kind);
        EXPECT_EQ(s3.is_mtime_preserved(), 0);
    }
    // These answers need neither options nor finish_setup.
    S3Connection s3;
    EXPECT_EQ(s3.root_object_id(), "");
    EXPECT_FALSE(s3.can_rename_dir());
    EXPECT_EQ(s3.cache_max_filesize(), 5'000'000'000);
    EXPECT_EQ(s3.cache_max_size(), 9'000'000'000);
}

TEST(S3Setup, CredentialsFromTheKeychain) {
    MemoryKeychain keychain;
    // The entry is stored under the same strings that are given below as host and username; with
    // other strings the lookup would not find it.
    keychain.store().add("http://h", "user-key", "plain-secret");
    S3Connection s3;
    s3.set_options({{"server", "http://h"}, {"host", "http://h"}, {"username", "user-key"}, {"tarnwell", "s3"}});
    s3.finish_setup();
    EXPECT_EQ(s3.aws_keys().access_key_id, "user-key");
    EXPECT_EQ(s3.aws_keys().secret_access_key, "plain-secret");

    // A stored "access key|secret" overrides the user name.
    keychain.store().update("http://h", "user-key", "OTHERKEY|other-secret");
    // The stored value is split at the "|": the part before it replaces the access key id, the
    // part after it becomes the secret.
    s3.get_credentials();
    EXPECT_EQ(s3.aws_keys().access_key_id, "OTHERKEY");
    EXPECT_EQ(s3.aws_keys().secret_access_key, "other-secret");

    // The setter changes the secret alone; the access key id from the last keychain read stays.
    s3.set_s3_secret_access_key("given");
    EXPECT_EQ(s3.aws_keys().secret_access_key, "given");
    EXPECT_EQ(s3.aws_keys().access_key_id, "OTHERKEY");
}

TEST(S3Setup, ReloadNeverMixesTwoKeyPairs) {
    MemoryKeychain keychain;
    keychain.store().add("http://h", "u", "A|secret-of-A");
    S3Connection s3;
    s3.set_options({{"server", "http://h"}, {"host", "http://h"}, {"username", "u"}, {"tarnwell", "s3"}});
    s3.finish_setup();
    // Both are touched by several threads at once, hence atomic: the main thread ends the loops
    // with stop, and four signers may count in mixed.
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> signers;
    for (int t = 0; t < 4; ++t) {
        signers.emplace_back([&] {
            while (!stop) {
                // Id and secret must come from a single aws_keys call. Two calls could fall on
                // either side of a reload and show a mixed pair although each answer was whole.
                const HTTPConnection::AwsKeys c = s3.aws_keys();
                // Each stored secret spells out its own id, so a pair made of halves shows itself:
                // id "A" with "secret-of-B" is counted.
                if (c.secret_access_key != "secret-of-" + c.access_key_id) ++mixed;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        // The store starts with A and i = 0 writes B, so each round really changes the pair and no
        // reload is a repeat of the one before.
        keychain.store().update("http://h", "u", i % 2 ? "A|secret-of-A" : "B|secret-of-B");
        s3.get_credentials();
    }
    stop = true;
    for (auto& th : signers) th.join();
    EXPECT_EQ(mixed.load(), 0);
}

// The application's side of the prompt: records each question and answers
// it at once with `answer`.
std::mutex prompt_mutex;
// Guarded by prompt_mutex, as is answer below.
std::vector<std::string> questions;
std::string answer;

void answer_prompt(const char* text, unsigned long length) {
    // The answer is copied and the lock released before promptReply is called. std::mutex is not
    // recursive, so a call that came back to this callback under the lock would block on itself.
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(prompt_mutex);
        // The length is passed on explicitly, so the text need not end in a zero byte.
        questions.emplace_back(text, length);
        reply = answer;
    }
    promptReply(reply.c_str());
}

class FailedRequests : public ::testing::Test {
protected:
    void SetUp() override {
        kvlog::configure_logging();
        std::lock_guard<std::mutex> lock(prompt_mutex);
        // questions is global and would still hold the prompts of the test before. answer needs no
        // reset here, since mfa_drive sets it before it builds a drive.
        questions.clear();
        setPromptCallback(answer_prompt);
    }
    void TearDown() override {
        // The callback is process-wide; left in place, it would go on recording prompts for tests
        // outside this fixture.
        setPromptCallback(nullptr);
        // gtest runs TearDown before the fixture's members are destroyed, so the fake server still
        // exists while the idle handles are released.
        release_idle_curl_handles();
    }
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> lock(prompt_mutex);
        return questions;
    }
    // Requests of several kinds that the service refuses; each is followed by
    // the reload of the keys.
    void fail_requests(S3Connection& s3) {
        // This one script has to refuse three different requests, so it stays until clear_scripts
        // below. Left behind, it could also answer the request that signed_with makes.
        fake.server().script("", "", FakeReply::with_status(403, "<Error><Code>ExpiredToken</Code></Error>"), -1);
        EXPECT_EQ(s3.getACL("/b"), "error");
        EXPECT_EQ(s3.getObjectMetadata("/b/k"), "error");
        std::vector<RepoObject> items;
        EXPECT_FALSE(s3.listdir("/b", "", items).success());
        fake.server().clear_scripts();
    }
    // The Authorization header of the next request.
    std::string signed_with(S3Connection& s3) {
        // Earlier requests are dropped first, so that the last one recorded is the one made here.
        fake.server().clear_requests();
        fake.server().script("GET", "/b", FakeReply::with_status(200, "<AccessControlPolicy/>"), 1);
        EXPECT_EQ(s3.getACL("/b"), "<AccessControlPolicy/>");
        const auto requests = fake.server().requests();
        // With no request recorded, back() would be undefined. The empty string instead makes the
        // caller's prefix check fail.
        return requests.empty() ? std::string() : requests.back().header("Authorization");
    }
    // A drive that requires MFA, set up while the application answers `reply`.
    std::unique_ptr<S3Connection> mfa_drive(const std::string& reply) {
        {
            // The prompt comes during finish_setup and answer_prompt locks the same mutex, so the
            // answer is set first and the lock ends with this block; held any longer, it would
            // deadlock.
            std::lock_guard<std::mutex> lock(prompt_mutex);
            answer = reply;
        }
        auto s3 = std::make_unique<S3Connection>();
        s3->set_options({{"id", "mfa-drive"}, {"server", fake.endpoint()}, {"requireMFA", "true"}, {"tarnwell", "s3"}});
        s3->finish_setup();
        return s3;
    }
    MemoryKeychain keychain;
    FakeS3 fake;
};

TEST_F(FailedRequests, TemporaryCredentialsAreAskedForOnceAndKept) {
    auto drive = mfa_drive("AKTEMP|temp-secret|temp-token");
    S3Connection& s3 = *drive;
    // A question is the drive's id, a colon and the kind of prompt, which lets the application
    // tell which drive is asking.
    EXPECT_EQ(asked(), std::vector<std::string>{"mfa-drive:KESTRUNE_TEMPORARY_CREDENTIALS"});
    EXPECT_EQ(s3.aws_keys().access_key_id, "AKTEMP");
    EXPECT_EQ(s3.aws_keys().secret_access_key, "temp-secret");
    EXPECT_EQ(s3.aws_keys().session_token, "temp-token");

    // Three refused requests and one explicit reload all leave the single question unanswered a
    // second time: the answer given at set-up is kept, session token included.
    fail_requests(s3);
    s3.get_credentials();
    EXPECT_EQ(asked().size(), 1u);
    EXPECT_EQ(s3.aws_keys().secret_access_key, "temp-secret");
    EXPECT_EQ(s3.aws_keys().session_token, "temp-token");
    // rfind with position 0 can match only at the start, so this checks a prefix. "AWS id:" is the
    // header form of signature version 2, and the id in it shows that the kept keys really sign.
    EXPECT_EQ(signed_with(s3).rfind("AWS AKTEMP:", 0), 0u);
}

TEST_F(FailedRequests, ARefusedPromptIsNotAskedAgain) {
    // An empty answer stands for refusal. It leaves the id empty, and the reloads after the failed
    // requests must not bring the question back.
    auto s3 = mfa_drive("");
    fail_requests(*s3);
    EXPECT_EQ(asked().size(), 1u);
    EXPECT_EQ(s3->aws_keys().access_key_id, "");
}

TEST_F(FailedRequests, KeysStayWhenTheKeychainNoLongerAnswers) {
    keychain.store().add(fake.endpoint(), "user-key", "stored-secret");
    S3Connection s3;
    s3.set_options({{"id", "plain-drive"}, {"server", fake.endpoint()}, {"host", fake.endpoint()},
                    {"username", "user-key"}, {"tarnwell", "s3"}});
    s3.finish_setup();
    // The entry goes only after set-up has read it, so each later reload finds nothing and must
    // keep the keys it has.
    keychain.store().remove(fake.endpoint(), "user-key");
    fail_requests(s3);
    EXPECT_EQ(s3.aws_keys().access_key_id, "user-key");
    EXPECT_EQ(s3.aws_keys().secret_access_key, "stored-secret");
    EXPECT_EQ(signed_with(s3).rfind("AWS user-key:", 0), 0u);
    // This drive does not set requireMFA, so losing its keychain entry must not turn into a
    // prompt.
    EXPECT_TRUE(asked().empty());
}

} // namespace
