// FakeHttpServer: a small scriptable HTTP server on 127.0.0.1 (a free port)
// for transport and backend tests. It serves stored objects with Range
// support, answers with scripted replies (any status, headers, redirects,
// bodies that drip, stall, stop short or never start), and records every
// request line, header and body. Backend fakes build on it with a handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connections/http_connection.h"
#include "platform/clock/clock.h"

namespace httplib {
class Server;
}

namespace orbisk_test {

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

struct RecordedRequest {
    std::string method;
    std::string target; // the raw request target: path and query as sent
    std::string path;   // the raw path (before any "?")
    std::string query;  // the raw query ("" when none)
    std::multimap<std::string, std::string, CaseInsensitiveLess> headers;
    std::string body;
    // The parts of a multipart/form-data body in the order sent (`body`
    // keeps the raw bytes too); empty when the body does not parse.
    struct FormPart {
        std::string name;
        std::string filename; // as written in the part header, not decoded
        bool has_filename = false;
        std::string content_type;
        std::string content;
    };
    std::vector<FormPart> form;

    bool has_header(const std::string& name) const { return headers.count(name) != 0; }
    // The first value of a header, "" when absent.
    std::string header(const std::string& name) const;
};

// Splits a multipart/form-data body at `boundary` as a strict form parser
// does: only Content-Disposition (form-data, quoted name and optional quoted
// filename) and Content-Type part headers. False with the reason in `why`.
bool parse_form_data(const std::string& body, const std::string& boundary, std::vector<RecordedRequest::FormPart>& parts,
                     std::string& why);

struct FakeReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type = "application/octet-stream";

    // Body shaping (all counts are body bytes of this reply).
    std::size_t drip_bytes = 0;                  // send in pieces of this size (0: as it comes)
    std::chrono::milliseconds drip_delay{0};     // pause after each piece
    int64_t stall_after = -1;                    // stop sending once this many bytes went out ...
    std::chrono::milliseconds stall_for{-1};     // ... for this long (-1: until release_stalls or stop)
    int64_t stop_after = -1;                     // then drop the connection: the body stops short
    std::chrono::milliseconds delay_headers{0};  // wait before answering at all
    bool ignore_range = false;                   // answer 200 with the whole body (chunked) whatever the Range

    static FakeReply with_status(int status, std::string body = "");
    static FakeReply redirect(int status, const std::string& location);
};

class TestCertificateAuthority;

class FakeHttpServer {
public:
    FakeHttpServer();
    // TLS mode: HTTPS with the authority's server certificate, which names
    // 127.0.0.1 and the real service host names.
    explicit FakeHttpServer(const TestCertificateAuthority& tls);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (https in TLS mode) followed by path.
    std::string url(const std::string& path = "") const;
    bool is_tls() const { return tls_; }
    // The libcurl connect-to entry that sends https://host to this server.
    std::string connect_to(const std::string& host) const;
    // Keeps connections open for further requests (a client reusing its
    // connection, as the services allow); off by default so that stopping is immediate.
    void set_keep_alive(bool on);
    // Whether request bodies are kept in requests() (large uploads can turn it off).
    void set_record_bodies(bool on);

    // Stored objects: GET and HEAD serve them (with Range), PUT stores the
    // body, DELETE removes them.
    void put_object(const std::string& path, std::string bytes);
    void remove_object(const std::string& path);
    bool has_object(const std::string& path) const;
    std::string object(const std::string& path) const;

    // A scripted reply for requests with this method ("" = any) and raw path
    // ("" = any) whose raw query holds `in_query` ("" = any); it answers the
    // next `times` matching requests (-1: all). Scripts are tried in the
    // order they were added, before the objects.
    void script(const std::string& method, const std::string& path, FakeReply reply, int times = 1,
                const std::string& in_query = "");
    void clear_scripts();

    // A handler of a service fake: tried after the scripts; answers true
    // when it filled the reply.
    using Handler = std::function<bool(const RecordedRequest&, FakeReply&)>;
    void set_handler(Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();

    // Lets every stalled body go on.
    void release_stalls();

private:
    struct Script {
        std::string method;
        std::string path;
        FakeReply reply;
        int remaining;
        std::string in_query;
    };
    void handle(const RecordedRequest& request, FakeReply& reply);
    // Waits for the duration (negative: without end); a releasable wait also
    // ends at release_stalls. False when the server is stopping.
    bool wait_stall(std::chrono::milliseconds duration, bool releasable);

    void start();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;
    std::atomic<bool> record_bodies_{true};

    mutable std::mutex mutex_;
    std::condition_variable stall_cv_;
    uint64_t stall_generation_ = 0;
    bool stopping_ = false;
    std::vector<Script> scripts_;
    std::map<std::string, std::string> objects_;
    std::vector<RecordedRequest> requests_;
    Handler handler_;
};

// The smallest HTTP backend: objects live at base + path, and open starts a
// streamed GET of one. It lets transport tests run real transfers.
class PlainHTTPConnection : public HTTPConnection {
public:
    explicit PlainHTTPConnection(std::string base);
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, long long offset) override;
    bool has_download_handle(const std::string& path);
    // Closes every transfer this connection started and waits until each has
    // ended (false when one is still running after the limit). Tests call it
    // before the clock or the server they use goes away.
    bool end_transfers(std::chrono::seconds limit = std::chrono::seconds(30));

    ConnectionResult listdir(std::string, std::string, std::vector<RepoObject>&) override { return {}; }
    ConnectionResult mkdir(std::string, std::string, int) override { return {}; }
    ConnectionResult upload(std::string, std::string, std::string, const std::shared_ptr<CacheFD>, bool*) override {
        return {};
    }
    ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
        return {};
    }
    ConnectionResult unlink(std::string, std::string, bool) override { return {}; }

    std::string base;
    int opens = 0; // transfers started

private:
    std::mutex started_mutex;
    std::vector<std::shared_ptr<HTTPDownloadHandle>> started;
};

// A clock that runs `factor` times faster than real time: sleeps take
// 1/factor of their length, and now() moves on accordingly. Waits that poll
// across threads stay real, only shorter.
class FastClock final : public orbisk::Clock {
public:
    explicit FastClock(int factor) : factor_(factor), start_(std::chrono::steady_clock::now()) {}
    steady_time now() const override {
        return steady_time(std::chrono::duration_cast<steady_time::duration>(
            (std::chrono::steady_clock::now() - start_) * factor_));
    }
    wall_time wall_now() const override {
        return wall_time(std::chrono::seconds(1'700'000'000)) +
               std::chrono::duration_cast<wall_time::duration>(now().time_since_epoch());
    }
    void sleep_for(std::chrono::milliseconds duration) override {
        if (duration.count() > 0) std::this_thread::sleep_for(std::chrono::microseconds(duration) / factor_);
    }

private:
    int factor_;
    std::chrono::steady_clock::time_point start_;
};

} // namespace orbisk_test
