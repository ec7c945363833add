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
// `download_handles_mutex` guards only the map of open downloads; `auth_mutex`
// serialises logins. None of them is held while another is taken, and none is
// held across a transfer except `auth_mutex` during a login.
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
};

class HTTPConnection : public Connection {
public:
    HTTPConnection();
    ~HTTPConnection() override;

    void ensure_authorization() override;
    ConnectionResult download(std::string path, std::string id, char* buf, off_t offset, off_t size,
                              off_t file_size, int* out_len) override;
    void close(std::string path) override;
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
    int auth_kind = 0;      // authorisation kind; each backend chooses it
    std::string mountpoint; // the drive's root path on the store
    std::string base_url;   // server base address of the WebDAV and FTP backends
    std::string ftp_encryption; // "ENC_REQ", "ENC_WANT", or no TLS request
    std::recursive_mutex auth_mutex; // serialises logins

protected:
    // Called after a failed synchronous request made with login_first (and
    // without an upload stream): a connection whose credentials expired
    // renews them here and answers true, and the request is sent once more.
    virtual bool renew_authorization_after(const HTTPConnectionResponse& response);

private:
    HTTPConnectionResponse perform_once(HTTPConnectionRequest& request, int interactive);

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
