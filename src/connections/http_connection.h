// HTTPConnection: the transport base of every HTTP backend. It performs every
// HTTP(S) and FTP exchange of the engine through one operation, `_perform`,
// on libcurl's easy interface; it keeps the process-wide pool of idle easy
// handles and the online flag, streams downloads in 1 MiB blocks
// (http_download.cpp) and uploads from cache files with progress reports
// (http_upload.cpp). The login steps and the per-request credentials live in
// http_authorization.cpp.
//
// Locks: `curl_handle_queue_mutex` guards only the idle-handle queue (and the
// upload-position reset that goes with handing a handle back);
// `download_handles_mutex` guards only the map of open downloads and the
// readers' turns; `auth_mutex` serialises logins. None of them is held while
// another is taken, and none is held across a transfer except `auth_mutex`
// during a login. A reader's turn on a path (see `download`) is held across
// the whole read and is taken before `download_handles_mutex`, never while
// holding it.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/connection.h"
#include "connections/http_download_handle.h"
#include "connections/http_upload_handle.h"

// Header names compare without regard to case (HTTP/2 delivers them in lower case).
struct HeaderNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HeaderMap = std::map<std::string, std::string, HeaderNameLess>;

// The process-wide online flag: 0 after a request that could not resolve its
// host or connect, 1 after every completed exchange.
extern std::atomic<int> kvfs_online;

// Idle libcurl easy handles, oldest first, and the mutex that guards them.
// The queue lives until the process ends (it is never destroyed, so the idle
// handles stay reachable to the very end).
extern std::queue<void*>& curl_handle_queue;
extern std::mutex curl_handle_queue_mutex;

// One easy handle lent to a request and its copies. It goes back to the idle
// queue exactly once: when the transfer ends, or, for a request that was never
// performed, when the last copy is destroyed.
class CurlHandleLease {
public:
    CurlHandleLease();
    ~CurlHandleLease();
    CurlHandleLease(const CurlHandleLease&) = delete;
    CurlHandleLease& operator=(const CurlHandleLease&) = delete;

    CURL* handle() const { return handle_; }
    // Pushes the handle to the back of the queue (once); `under_lock` runs
    // under curl_handle_queue_mutex just before the push.
    void give_back(const std::function<void()>& under_lock = {});
    bool given_back();

private:
    CURL* handle_;
    bool given_back_ = false; // guarded by curl_handle_queue_mutex
};

class HTTPConnectionRequest {
public:
    HTTPConnectionRequest();
    explicit HTTPConnectionRequest(std::string url);
    HTTPConnectionRequest(std::string url, std::map<std::string, std::string> query);

    CURL* curl = nullptr; // shared by copies; performed at most once
    CURLcode curl_code = CURLE_OK;
    std::string url;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers; // an empty value removes libcurl's own header of that name
    std::string content_type;
    int64_t content_length = -1; // upload body length; -1 = chunked
    std::string method = "GET";  // any HTTP method, or "FTP"
    std::string ftp_command;
    std::string body;
    nlohmann::json json; // sent in place of body when not null
    std::vector<std::string> postquote;
    HTTPUploadHandle* upload = nullptr; // not owned
    std::shared_ptr<HTTPDownloadHandle> download;
    // A reply body taken straight into the caller's memory (a ranged read of
    // a synchronous request): `filled` counts the bytes written from its
    // start; a body longer than `capacity` ends the transfer, and so does any
    // byte or pause once `cancel` is set. The body of a reply that is not a
    // success is dropped. With a `sink` the bytes go to it (with their place
    // from the body's start) instead of into `data`, as libcurl receives
    // them into its own buffer of the usual size, and a sink answering false
    // ends the transfer.
    struct ReplyBuffer {
        char* data = nullptr;
        std::function<bool(int64_t at, const char* bytes, size_t size)> sink;
        size_t capacity = 0;
        const std::atomic<bool>* cancel = nullptr;
        size_t filled = 0;
        CURL* curl = nullptr; // the transfer's handle, for the reply's status
        const HeaderMap* headers = nullptr; // the reply's headers, as they arrive
        // The range asked for ([first, last]; last -1: to the object's end).
        // A 206 reply whose framing contradicts itself or that range (see
        // range_reply_problem) is refused before any of its bytes is taken:
        // what was wrong, else "".
        int64_t first = 0;
        int64_t last = -1;
        std::string malformed;
    };
    ReplyBuffer* into = nullptr; // not owned
    // Seconds a synchronous transfer may stay below 30 bytes per second
    // before it fails; a request whose reply the service may take minutes
    // to start raises it.
    long low_speed_time = 30;
    // Milliseconds the whole synchronous exchange may take (0: no limit).
    long timeout_ms = 0;

    // Takes a fresh handle when this request's handle was already handed back.
    void renew_handle_if_used();
    CurlHandleLease& lease() { return *lease_; }

private:
    std::shared_ptr<CurlHandleLease> lease_;
};

class HTTPConnectionResponse {
public:
    int status = 200;
    int success = 0;
    std::string body;
    HeaderMap headers; // first value of each name; lookups ignore case
    // Why the exchange did not complete (libcurl's words, e.g. "Couldn't
    // connect to server"); empty when the server answered.
    std::string transport_error;
};

// The authorisation kinds: the values of HTTPConnection::auth_kind (2 is unassigned).
struct AuthKind {
    enum : int {
        oauth2 = 0,
        api_version = 1,
        swift_v1 = 3,
        swift_v2 = 4,
        hubic = 5,
        b2 = 6,
        aws_v2 = 7,
        aws_v4 = 8,
        http_basic = 9,
        http_digest = 10,
        http_ntlm = 11,
        http_any = 12,
        http_negotiate = 13,
        ftp = 14,
    };
};

class HTTPConnection : public Connection {
public:
    HTTPConnection();
    ~HTTPConnection() override;

    void ensure_authorization() override;
    ConnectionResult download(std::string path, std::string id, char* buf, off_t offset, off_t size,
                              off_t file_size, int* out_len) override;
    void close(std::string path) override;
    // Closes every registered transfer: each ends at its next piece.
    void close_all_downloads();
    std::pair<uint64_t, uint64_t> usage() override;
    std::string root_object_id() override;
    int64_t cache_max_filesize() override;
    int64_t cache_max_size() override;

    // Returns the open streamed download of path, or starts one at offset.
    virtual std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, long long offset) = 0;

    // Performs one request. login_first: log in first and answer 401 without
    // sending when still not connected. interactive: marks the SharePoint user
    // agent as interactive. A request with `download` runs on the worker pool
    // and the call returns at once.
    HTTPConnectionResponse _perform(HTTPConnectionRequest request, int login_first, int interactive);

    // Percent-encodes text with libcurl; slashes stay literal.
    static std::string URLEscapeString(void* curl, std::string text);
    std::string prepend_mountpoint(std::string path);

    // Test seam for virtual-host addressing: libcurl CURLOPT_CONNECT_TO entries
    // ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT") applied to every request.
    void set_connect_to(std::vector<std::string> entries);
    std::vector<std::string> connect_to() const;
    // Test seam for TLS peers on loopback: a CA certificate file trusted in
    // place of the system's (libcurl CURLOPT_CAINFO); "" = the system's.
    void set_ca_file(std::string path);

    // Adds the credentials of auth_kind to a request (the per-request half of
    // the login flows). Runs for every request just before the header list is built.
    virtual void authorize_request(HTTPConnectionRequest& request);

    // Open streamed downloads, keyed by the path given to open.
    std::mutex download_handles_mutex;
    std::map<std::string, std::shared_ptr<HTTPDownloadHandle>> download_handles;
    // The readers of one path take turns: its transfer's position, byte queue
    // and cached blocks are one reading state. An entry lives while a reader
    // holds or waits for the turn; guarded by download_handles_mutex.
    struct ReaderTurn {
        std::mutex turn;
        int users = 0;
    };
    std::map<std::string, std::shared_ptr<ReaderTurn>> download_readers;
    std::atomic<int> auth_kind{0}; // AuthKind; each backend chooses it, some logins switch it
    std::string mountpoint; // the drive's root path on the store
    std::string base_url;   // server base address of the WebDAV and FTP backends
    std::string ftp_encryption; // "ENC_REQ", "ENC_WANT", or no TLS request
    std::recursive_mutex auth_mutex; // serialises logins

    // ---- Authorisation (http_authorization.cpp) ----
    // Credentials. The backend's set-up fills the static ones before the first
    // login. The ones a login or a credential reload rewrites (access_token,
    // access_token_expiry, refresh_token, resource, http_username,
    // swift_storage_url, swift_token, the s3_ keys, b2_authorization) are
    // guarded by credentials_mutex: while logins may run, read them through
    // the copying getters below and write them through the setters.
    // Lock order: auth_mutex before credentials_mutex; credentials_mutex is
    // held only to copy or replace fields, never across a request.
    std::string token_url;         // OAuth token endpoint
    std::string code_exchange_url; // the Dropbox code exchange endpoint
    std::string client_secret;
    std::string client_id;
    std::string scope;
    std::string access_token; // "invalid" marks a failed OAuth login
    std::string redirect_uri = "http://127.0.0.1:28080/oauth";
    int32_t access_token_expiry = 0; // seconds since the epoch from which the token is refreshed
    std::string refresh_token;       // "invalid" marks a failed OAuth login
    std::string resource;            // "oauth" stands for the option "username"
    std::string http_username;       // kinds 9 to 14 (B2: the key id)
    std::string http_password;       // kinds 9 to 14 (B2: the application key)
    std::string swift_username;
    std::string swift_password; // Keystone password or Rackspace API key
    std::string swift_tenant;
    std::string swift_auth_url;
    std::string swift_region;
    std::string swift_storage_url;
    std::string swift_token;
    std::string s3_access_key_id;
    std::string s3_secret_access_key;
    std::string s3_session_token;
    nlohmann::json b2_authorization; // the whole reply of the B2 login
    // Service roots of the hubiC and B2 logins (scheme and host).
    std::string hubic_api_url = "https://api.hubic.com";
    std::string b2_api_url = "https://api.backblazeb2.com";
    mutable std::mutex credentials_mutex;

    // Copies taken under credentials_mutex.
    struct AwsKeys {
        std::string access_key_id;
        std::string secret_access_key;
        std::string session_token;
    };
    // The keys kinds 7 and 8 sign with; a backend that keeps its own keys
    // answers them here.
    virtual AwsKeys aws_keys() const;
    std::string get_access_token() const;
    std::string get_swift_token() const;
    std::string get_swift_storage_url() const;
    nlohmann::json get_b2_authorization() const;
    void set_s3_credentials(std::string access_key_id, std::string secret_access_key, std::string session_token);
    void set_s3_secret_access_key(std::string secret);
    // Why the last login gave up after its third attempt ("" after a login
    // step that returned normally). Holds no secret.
    std::string last_authorization_error() const;

    // Login steps (each runs under auth_mutex; the retries are ensure_authorization's).
    void ensure_authorization_oauth2();
    void ensure_authorization_swift1();
    void ensure_authorization_swift2();
    void ensure_authorization_hubic();
    void ensure_authorization_b2();
    void ensure_authorization_s3();
    void ensure_authorization_http_basic();
    void ensure_authorization_http_digest();
    void ensure_authorization_ftp();
    void discover_authorization();
    // Form POST of body (empty: the authorization-code body) to the token
    // endpoint; the reply text, "" when there is none.
    std::string get_refresh_token(std::string body);

private:
    struct KindOverride {
        const HTTPConnection* connection = nullptr;
        int kind = 0;
    };
    static thread_local KindOverride login_request_kind;
    void run_login_step();
    void sign_aws_v2(HTTPConnectionRequest& request);
    void sign_aws_v4(HTTPConnectionRequest& request);
    void report_oauth_failure();
    // The OAuth half of renew_authorization_after: refreshes a refused token
    // once, sharing one refresh among concurrent refusals.
    bool renew_oauth_token_after(const HTTPConnectionResponse& response);
    uint64_t token_generation = 0;   // counts new Swift, B2 and OAuth tokens; guarded by credentials_mutex
    std::string authorization_error; // guarded by credentials_mutex

protected:
    // Applies a token endpoint's JSON reply (the refresh and code grants).
    void take_oauth_reply(const std::string& reply);
    // Called after a failed synchronous request made with login_first: a
    // connection whose credentials expired renews them here and answers
    // true, and the request is sent once more (an upload stream from where
    // the refused request started reading it).
    virtual bool renew_authorization_after(const HTTPConnectionResponse& response);

private:
    HTTPConnectionResponse perform_once(HTTPConnectionRequest& request, int interactive);
    // download, run while the caller holds the path's reader turn.
    ConnectionResult download_in_turn(const std::string& path, const std::string& id, char* buf, off_t offset,
                                      off_t size, off_t file_size, int* out_len);

    mutable std::mutex connect_to_mutex;
    std::vector<std::string> connect_to_entries;
    std::string ca_file; // guarded by connect_to_mutex
};

// libcurl callbacks of the transport.
size_t WriteStringCallback(void* data, size_t size, size_t count, void* string);
size_t WriteHeaderCallback(char* line, size_t size, size_t count, void* response);

// Log hygiene: URLs with credentials or signed query values, and header lines
// that carry credentials, are written with their values replaced.
namespace http_log {
std::string redacted_url(const std::string& url);
std::string redacted_header_line(const std::string& line);
std::string redacted_text(const std::string& text);
int curl_debug_callback(CURL* handle, curl_infotype type, char* data, size_t size, void* user);
} // namespace http_log
