// Tests of the HTTP transport against the loopback fake server: the handle
// pool, how requests go out (query, methods, bodies, framing, headers), how
// replies come back (statuses, headers, online flag), fatal libcurl results,
// TLS verification, and that credentials never reach the log.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connections/http_connection.h"
#include "fakes/fake_http_server.h"
#include "core/logging.h"
#include "engine/ruredevi.h"
#include "support/test_support.h"

using orbisk_test::FakeHttpServer;
using orbisk_test::FakeReply;
using orbisk_test::PlainHTTPConnection;
using orbisk_test::RecordedRequest;

namespace {

class HttpConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { kvlog::configure_logging(); }
    FakeHttpServer server;
    PlainHTTPConnection connection{server.url()};

    HTTPConnectionResponse send(HTTPConnectionRequest request) { return connection._perform(request, 1, 0); }
    RecordedRequest last() {
        auto all = server.requests();
        EXPECT_FALSE(all.empty());
        return all.empty() ? RecordedRequest() : all.back();
    }
};

// Empties the idle queue for a test and restores it afterwards.
class IdleQueueGuard {
public:
    IdleQueueGuard() {
        std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
        std::swap(saved_, curl_handle_queue);
    }
    ~IdleQueueGuard() {
        std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
        while (!curl_handle_queue.empty()) {
            saved_.push(curl_handle_queue.front());
            curl_handle_queue.pop();
        }
        std::swap(saved_, curl_handle_queue);
    }
    static size_t idle() {
        std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
        return curl_handle_queue.size();
    }
    static void push(void* handle) {
        std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
        curl_handle_queue.push(handle);
    }

private:
    std::queue<void*> saved_;
};

} // namespace

TEST(HttpHandlePool, KeepsOneIdleHandleInReserveAndReusesTheOldest) {
    IdleQueueGuard guard;
    CURL* first = curl_easy_init();
    CURL* second = curl_easy_init();

    {   // empty queue: a new handle
        HTTPConnectionRequest request;
        EXPECT_NE(request.curl, nullptr);
    }   // an unperformed request hands its handle back when its last copy goes
    EXPECT_EQ(IdleQueueGuard::idle(), 1u);

    {   // one idle handle: never taken
        HTTPConnectionRequest request;
        EXPECT_EQ(IdleQueueGuard::idle(), 1u);
    }
    EXPECT_EQ(IdleQueueGuard::idle(), 2u);

    {   // drain and set up exactly two known idle handles
        std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
        while (!curl_handle_queue.empty()) {
            curl_easy_cleanup(static_cast<CURL*>(curl_handle_queue.front()));
            curl_handle_queue.pop();
        }
    }
    IdleQueueGuard::push(first);
    IdleQueueGuard::push(second);
    {
        HTTPConnectionRequest request("http://127.0.0.1/");
        HTTPConnectionRequest copy = request;
        EXPECT_EQ(request.curl, first);
        EXPECT_EQ(copy.curl, first);
        EXPECT_EQ(IdleQueueGuard::idle(), 1u);
    }
    EXPECT_EQ(IdleQueueGuard::idle(), 2u);
}

TEST_F(HttpConnectionTest, PerformedRequestReturnsItsHandleOnceAndARepeatTakesAnother) {
    server.put_object("/o", "x");
    HTTPConnectionRequest request(server.url("/o"));
    CURL* original = request.curl;
    EXPECT_EQ(send(request).status, 200);
    // The same request value again must not share a handle with someone else.
    EXPECT_EQ(send(request).status, 200);
    EXPECT_EQ(server.request_count(), 2u);
    std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
    std::queue<void*> copy = curl_handle_queue;
    int seen = 0;
    while (!copy.empty()) {
        seen += copy.front() == original;
        copy.pop();
    }
    EXPECT_EQ(seen, 1);
}

TEST_F(HttpConnectionTest, QueryEncodingAndHashSigns) {
    HTTPConnectionRequest request(server.url("/p#1"), {{"a", "x&y"}, {"b", ""}, {"c", "d e/f"}});
    send(request);
    const RecordedRequest got = last();
    EXPECT_EQ(got.path, "/p%231");
    EXPECT_EQ(got.query, "a=x%26y&b&c=d%20e/f");
    EXPECT_EQ(HTTPConnection::URLEscapeString(request.curl, "a b/c"), "a%20b/c");
}

TEST_F(HttpConnectionTest, PathsGoOutAsTheyAre) {
    send(HTTPConnectionRequest(server.url("/bucket/a/../b/./c")));
    EXPECT_EQ(last().path, "/bucket/a/../b/./c");
}

TEST_F(HttpConnectionTest, MethodsAndBodies) {
    struct Case {
        std::string method;
        std::string body;
        nlohmann::json json;
        std::string sent_method;
        std::string sent_body;
        std::string content_type;
    };
    const std::vector<Case> cases = {
        {"GET", "", nullptr, "GET", "", ""},
        {"DELETE", "", nullptr, "DELETE", "", "application/x-www-form-urlencoded"},
        {"POST", "k=v", nullptr, "POST", "k=v", "application/x-www-form-urlencoded"},
        {"PUT", "data", nullptr, "PUT", "data", "application/x-www-form-urlencoded"},
        {"GET", "", nlohmann::json{{"a", 1}}, "POST", "{\"a\":1}", "application/json"},
        {"PATCH", "", nlohmann::json{{"s", "\xc3\xa9"}}, "PATCH", "{\"s\":\"\xc3\xa9\"}", "application/json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.sent_body);
        server.clear_requests();
        HTTPConnectionRequest request(server.url("/m"));
        request.method = c.method;
        request.body = c.body;
        request.json = c.json;
        send(request);
        const RecordedRequest got = last();
        EXPECT_EQ(got.method, c.sent_method);
        EXPECT_EQ(got.body, c.sent_body);
        EXPECT_EQ(got.header("Content-Type"), c.content_type);
        EXPECT_FALSE(got.has_header("Expect"));
        if (!c.json.is_null()) {
            EXPECT_EQ(got.header("Accept"), "application/json");
            EXPECT_EQ(got.header("charsets"), "utf-8");
        }
        if (c.sent_method == "GET") {
            EXPECT_FALSE(got.has_header("Content-Length"));
        }
        if (c.sent_method == "DELETE") {
            EXPECT_EQ(got.header("Content-Length"), "0");
        }
    }
}

TEST_F(HttpConnectionTest, HeadCollectsHeadersWithoutBody) {
    server.put_object("/h", std::string(1234, 'x'));
    HTTPConnectionRequest request(server.url("/h"));
    request.method = "HEAD";
    const HTTPConnectionResponse response = send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.success, 1);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.headers.at("content-length"), "1234");
    EXPECT_EQ(last().method, "HEAD");
}

TEST_F(HttpConnectionTest, EmptyHeaderValueSuppressesLibcurlsOwnHeader) {
    HTTPConnectionRequest request(server.url("/x"));
    request.headers["Accept"] = "";
    request.headers["X-Custom"] = "v";
    send(request);
    EXPECT_FALSE(last().has_header("Accept"));
    EXPECT_EQ(last().header("X-Custom"), "v");
}

TEST_F(HttpConnectionTest, StatusesAndTheirResultCodes) {
    struct Case {
        int status;
        int success;
        ConnectionResultErrorCode code;
    };
    const std::vector<Case> cases = {
        {200, 1, kResultSuccess},        {206, 1, kResultSuccess},        {250, 1, kResultSuccess},
        {251, 0, kResultSuccess},        {301, 0, kResultGenericError},   {403, 0, kResultForbidden},
        {404, 0, kResultNotFound},       {409, 0, kResultConflict},       {423, 0, kResultLocked},
        {429, 0, kResultRateLimited},    {500, 0, kResultServerError},    {503, 0, kResultServerError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        FakeReply reply = c.status == 301 ? FakeReply::redirect(301, "/elsewhere")
                                          : FakeReply::with_status(c.status, "body \"quoted\"");
        server.script("GET", "/s", reply);
        const HTTPConnectionResponse response = send(HTTPConnectionRequest(server.url("/s")));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.success, c.success);
        EXPECT_EQ(ConnectionResult(response.status).error_code(), c.code);
    }
    // Redirects are not followed.
    EXPECT_EQ(server.request_count(), cases.size());
}

TEST_F(HttpConnectionTest, ReplyHeadersKeepTheFirstValueAndIgnoreCase) {
    FakeReply reply;
    reply.headers = {{"X-A", "1"}, {"X-A", "2"}, {"X-B", "   v  "}, {"ETag", "\"abc\""}};
    server.script("GET", "/hdr", reply);
    const HTTPConnectionResponse response = send(HTTPConnectionRequest(server.url("/hdr")));
    EXPECT_EQ(response.headers.at("X-A"), "1");
    EXPECT_EQ(response.headers.at("X-B"), "v  ");
    EXPECT_EQ(response.headers.at("etag"), "\"abc\"");
    EXPECT_EQ(response.headers.at("ETAG"), "\"abc\"");
}

TEST_F(HttpConnectionTest, AnyAuthKindNarrowsFromTheChallenge) {
    struct Case {
        std::string challenge;
        int kind;
    };
    for (const Case& c : std::vector<Case>{{"Digest realm=\"r\", nonce=\"n\"", 10},
                                          {"Basic realm=\"r\"", 9},
                                          {"NTLM", 11},
                                          {"Negotiate", 13},
                                          {"Bearer realm=\"r\"", 12}}) {
        SCOPED_TRACE(c.challenge);
        connection.auth_kind = 12;
        FakeReply reply = FakeReply::with_status(401);
        reply.headers = {{"www-authenticate", c.challenge}};
        server.script("GET", "/auth", reply);
        connection._perform(HTTPConnectionRequest(server.url("/auth")), 0, 0);
        EXPECT_EQ(connection.auth_kind, c.kind);
    }
}

TEST_F(HttpConnectionTest, SharePointUserAgent) {
    connection.set_option("type", "sharepoint");
    connection._perform(HTTPConnectionRequest(server.url("/ua")), 1, 1);
    EXPECT_EQ(last().header("User-Agent"), "ISV|Kestrune|Kestrune/6.2.0|Interactive");
    connection._perform(HTTPConnectionRequest(server.url("/ua")), 1, 0);
    EXPECT_EQ(last().header("User-Agent"), "ISV|Kestrune|Kestrune/6.2.0");
}

TEST_F(HttpConnectionTest, UploadFraming) {
    bool cancel = false;
    HTTPUploadHandle chunked("/f", &cancel);
    chunked.preamble = "head";
    chunked.trailer = "tail";
    HTTPConnectionRequest request(server.url("/up"));
    request.method = "PUT";
    request.upload = &chunked;
    send(request);
    RecordedRequest got = last();
    EXPECT_EQ(got.header("Content-Type"), "multipart/related;boundary=\"====kuYvgfymPwIzelfFac2aMNGdoqXmwzw8Stxj\"");
    EXPECT_EQ(got.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(got.body, "headtail");

    HTTPUploadHandle sized("/f", &cancel);
    sized.preamble = std::string(100, 'p');
    HTTPConnectionRequest request2(server.url("/up2"));
    request2.method = "PUT";
    request2.upload = &sized;
    request2.content_length = 100;
    send(request2);
    got = last();
    EXPECT_EQ(got.header("Content-Length"), "100");
    EXPECT_EQ(got.header("Content-Type").find("multipart"), std::string::npos); // no type of the transport's own
    EXPECT_FALSE(got.has_header("Transfer-Encoding"));
    EXPECT_EQ(got.body, std::string(100, 'p'));
}

TEST_F(HttpConnectionTest, ConnectToSendsRealHostNamesToTheLoopbackPeer) {
    const std::string port = std::to_string(server.port());
    connection.set_connect_to({"bucket.s3.example.com:" + port + ":127.0.0.1:" + port});
    server.put_object("/key", "v");
    const HTTPConnectionResponse response =
        send(HTTPConnectionRequest("http://bucket.s3.example.com:" + port + "/key"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "v");
    EXPECT_EQ(last().header("Host"), "bucket.s3.example.com:" + port);
}

TEST_F(HttpConnectionTest, UnreachablePeerClearsTheOnlineFlagUntilTheNextExchange) {
    int closed_port;
    {
        FakeHttpServer gone;
        closed_port = gone.port();
    }
    const HTTPConnectionResponse failed =
        send(HTTPConnectionRequest("http://127.0.0.1:" + std::to_string(closed_port) + "/x"));
    EXPECT_EQ(failed.status, 600);
    EXPECT_EQ(failed.success, 0);
    EXPECT_EQ(kvfs_online.load(), 0);
    const HTTPConnectionResponse ok = send(HTTPConnectionRequest(server.url("/missing")));
    EXPECT_EQ(ok.status, 404);
    EXPECT_EQ(kvfs_online.load(), 1);
}

TEST_F(HttpConnectionTest, LoginFirstAnswers401WhenNotConnected) {
    class NeverConnected : public PlainHTTPConnection {
    public:
        using PlainHTTPConnection::PlainHTTPConnection;
        void ensure_authorization() override {}
    } refused(server.url());
    const HTTPConnectionResponse response = refused._perform(HTTPConnectionRequest(server.url("/x")), 1, 0);
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.success, 0);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpConnectionTest, ExpiredCredentialsAreRenewedOnceAndTheRequestRepeated) {
    class Renewing : public PlainHTTPConnection {
    public:
        using PlainHTTPConnection::PlainHTTPConnection;
        int renewals = 0;

    protected:
        bool renew_authorization_after(const HTTPConnectionResponse& response) override {
            ++renewals;
            return response.status == 401;
        }
    } renewing(server.url());
    server.script("POST", "/r", FakeReply::with_status(401), 2);
    HTTPConnectionRequest request(server.url("/r"));
    request.method = "POST";
    request.body = "payload";
    EXPECT_EQ(renewing._perform(request, 1, 0).status, 401); // renewed once, still refused: no loop
    EXPECT_EQ(renewing.renewals, 1);
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.requests()[1].body, "payload");

    server.script("POST", "/r", FakeReply::with_status(401), 1);
    EXPECT_EQ(renewing._perform(request, 1, 0).status, 200);
    EXPECT_EQ(renewing.renewals, 2);
}

// --- TLS -----------------------------------------------------------------------

TEST(HttpTls, UntrustedCertificateIsRefused) {
    kvlog::configure_logging();
    orbisk_test::TempDir dir;
    const std::string key = dir.str() + "/key.pem";
    const std::string cert = dir.str() + "/cert.pem";
    if (orbisk_test::run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                  "-out", cert, "-subj", "/CN=127.0.0.1", "-days", "1"}) != 0) {
        GTEST_SKIP() << "openssl cannot make a test certificate";
    }
    httplib::SSLServer tls(cert.c_str(), key.c_str());
    std::atomic<int> served{0};
    tls.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content("secret", "text/plain");
    });
    const int port = tls.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { tls.listen_after_bind(); });
    PlainHTTPConnection connection("https://127.0.0.1:" + std::to_string(port));
    const HTTPConnectionResponse response =
        connection._perform(HTTPConnectionRequest("https://127.0.0.1:" + std::to_string(port) + "/x"), 1, 0);
    tls.stop();
    thread.join();
    EXPECT_EQ(response.status, 600);
    EXPECT_EQ(response.success, 0);
    EXPECT_EQ(served.load(), 0);
}

// --- fatal libcurl results ---------------------------------------------------------

namespace {

// A scripted FTP control connection: answers each command from a table.
class FakeFtpControl {
public:
    explicit FakeFtpControl(std::vector<std::pair<std::string, std::string>> answers) : answers_(std::move(answers)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(listener_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeFtpControl() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    void serve() {
        const int peer = ::accept(listener_, nullptr, nullptr);
        if (peer < 0) return;
        say(peer, "220 ready\r\n");
        std::string pending;
        char buffer[512];
        for (;;) {
            const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            pending.append(buffer, static_cast<size_t>(got));
            size_t end;
            while ((end = pending.find("\r\n")) != std::string::npos) {
                const std::string command = pending.substr(0, end);
                pending.erase(0, end + 2);
                std::string answer = "502 no\r\n";
                for (const auto& [prefix, reply] : answers_) {
                    if (command.rfind(prefix, 0) == 0) {
                        answer = reply;
                        break;
                    }
                }
                say(peer, answer);
            }
        }
        ::close(peer);
    }
    static void say(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

    std::vector<std::pair<std::string, std::string>> answers_;
    int listener_;
    int port_ = 0;
    std::thread thread_;
};

std::mutex told_mutex;
std::vector<std::string> told;
void record_tell(const char* text, unsigned long length) {
    std::lock_guard<std::mutex> lock(told_mutex);
    told.emplace_back(text, length);
}

} // namespace

TEST(HttpFatalResults, AreReportedToTheApplicationAndFailOnlyTheRequest) {
    kvlog::configure_logging();
    Ruredevi* previous = ruredevi.exchange(new Ruredevi());
    tellUICallback = record_tell;
    struct Case {
        std::string encryption;
        std::vector<std::pair<std::string, std::string>> answers;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", {{"USER", "331 password please\r\n"}, {"PASS", "530 Login incorrect\r\n"}},
         "drive-test:KESTRUNE_CONNECT_FAILURE:Invalid credentials"},
        {"ENC_REQ", {{"AUTH", "534 no TLS here\r\n"}},
         "drive-test:KESTRUNE_CONNECT_FAILURE:This server doesn't support TLS/SSL connections"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        {
            std::lock_guard<std::mutex> lock(told_mutex);
            told.clear();
        }
        FakeFtpControl ftp(c.answers);
        PlainHTTPConnection connection("ftp://127.0.0.1");
        connection.ftp_encryption = c.encryption;
        HTTPConnectionRequest request("ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/");
        request.method = "FTP";
        request.ftp_command = "NLST";
        const HTTPConnectionResponse response = connection._perform(request, 0, 0);
        EXPECT_EQ(response.status, 600);
        EXPECT_EQ(response.success, 0);
        std::lock_guard<std::mutex> lock(told_mutex);
        EXPECT_EQ(told, std::vector<std::string>{c.message});
    }
    tellUICallback = nullptr;
    delete ruredevi.exchange(previous);
}

// --- log hygiene -------------------------------------------------------------------

namespace {

std::mutex captured_mutex;
std::vector<std::string> captured;

class CaptureLog : public el::LogDispatchCallback {
protected:
    void handle(const el::LogDispatchData* data) override {
        std::lock_guard<std::mutex> lock(captured_mutex);
        captured.push_back(data->logMessage()->message());
    }
};

// Adds credentials and turns libcurl's verbose output on, as some login kinds do.
class Credentialed : public PlainHTTPConnection {
public:
    using PlainHTTPConnection::PlainHTTPConnection;
    void authorize_request(HTTPConnectionRequest& request) override {
        request.headers["Authorization"] = "Bearer SECRET-BEARER";
        request.headers["X-Auth-Token"] = "SECRET-SWIFT";
        request.headers["x-amz-security-token"] = "SECRET-SESSION";
        curl_easy_setopt(request.curl, CURLOPT_VERBOSE, 1L);
    }
};

} // namespace

TEST_F(HttpConnectionTest, NoSecretReachesTheLog) {
    el::Helpers::installLogDispatchCallback<CaptureLog>("capture");
    {
        std::lock_guard<std::mutex> lock(captured_mutex);
        captured.clear();
    }
    Credentialed credentialed(server.url());
    server.put_object("/ok", "fine");
    server.script("GET", "/bad", FakeReply::with_status(404, "nope"));
    const std::string userinfo = "http://user:SECRET-PASSWORD@127.0.0.1:" + std::to_string(server.port());
    for (const std::string& url :
         {server.url("/ok?X-Amz-Signature=SECRET-SIG&X-Amz-Credential=SECRET-CRED&prefix=p"),
          server.url("/bad?access_token=SECRET-TOKEN&marker=m"), userinfo + "/ok"}) {
        credentialed._perform(HTTPConnectionRequest(url), 1, 0);
    }
    el::Helpers::uninstallLogDispatchCallback<CaptureLog>("capture");

    std::lock_guard<std::mutex> lock(captured_mutex);
    bool saw_request_header = false;
    bool saw_success = false;
    for (const std::string& line : captured) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find("SECRET"), std::string::npos);
        saw_request_header |= line.find("Authorization: <redacted>") != std::string::npos;
        saw_success |= line.find("SUCCESS - request at:") != std::string::npos && line.find("prefix=p") != std::string::npos;
    }
    EXPECT_TRUE(saw_request_header);
    EXPECT_TRUE(saw_success);
}
