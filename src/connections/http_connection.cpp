// The HTTP transport: the idle easy-handle pool, requests and responses,
// `_perform` step by step, the header and string callbacks, the online flag,
// and the log hygiene that keeps credentials out of log lines.
#include "connections/http_connection.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "connections/cache_fd.h"
#include "core/logging.h"
#include "core/thread_pool.h"
#include "core/utils.h"

// Starts at 1, so the drive counts as online until a request fails to resolve or connect. In this
// file only the synchronous path of perform_once writes it; run_streamed_transfer leaves it as it
// was.
std::atomic<int> kvfs_online{1};
std::queue<void*>& curl_handle_queue = *new std::queue<void*>;
std::mutex curl_handle_queue_mutex;

namespace {

// perform_once puts this into the Content-Type of an upload that has neither a type nor a length.
// The delimiter lines inside the upload's body have to carry the same string, or the receiver
// cannot split the parts.
constexpr const char* kMultipartBoundary = "====kuYvgfymPwIzelfFac2aMNGdoqXmwzw8Stxj";
constexpr const char* kSharePointAgent = "ISV|Kestrune|Kestrune/6.2.0";
// Typed long because curl_easy_setopt is variadic: libcurl reads a long for its numeric options,
// and a plain int could be read wrongly.
constexpr long kStreamBufferSize = 512 * 1024;
// Upload bodies go out in 1 MiB pieces rather than libcurl's 64 KiB: a
// sixteenth of the read callbacks, file reads and socket writes per part.
constexpr long kUploadBufferSize = 1024 * 1024;

std::string ascii_lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// With a start position of 0, rfind can only match at the very beginning, so the rest of the text
// is not searched.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

CURL* take_curl_handle() {
    static std::once_flag global_init;
    // libcurl's global set-up has to come before the first easy handle. call_once makes threads
    // that arrive together wait until it has finished.
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    {
        std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
        // A single idle handle is never taken, so the queue keeps one in reserve.
        if (curl_handle_queue.size() >= 2) {
            // The oldest idle handle goes out first. With two idle handles one is taken and one
            // stays; with one or none the code falls through and makes a new handle, which joins
            // the queue when its lease ends.
            void* handle = curl_handle_queue.front();
            curl_handle_queue.pop();
            return static_cast<CURL*>(handle);
        }
    }
    // Runs outside the queue lock, so creating a handle does not hold up threads that give theirs
    // back. The result can be null; give_back checks for that and queues nothing.
    return curl_easy_init();
}

// A libcurl string list that frees itself.
class SList {
public:
    SList() = default;
    ~SList() {
        if (list_) curl_slist_free_all(list_);
    }
    // A copy would free the same list a second time.
    SList(const SList&) = delete;
    SList& operator=(const SList&) = delete;
    // libcurl copies the string into its list node, so the caller may pass a temporary.
    void append(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
    curl_slist* get() const { return list_; }
    bool empty() const { return list_ == nullptr; }

private:
    curl_slist* list_ = nullptr;
};

// Everything libcurl points into while a transfer runs: kept alive until its end.
struct TransferState {
    std::string url;
    // CURLOPT_POSTFIELDS stores the pointer without copying, so this string must stay unchanged in
    // place until the transfer ends. The lists below are likewise used by pointer.
    std::string post_body;
    SList header_list;
    SList postquote_list;
    SList connect_to_list;
};

std::string escape_quotes(const std::string& text) { return ReplaceString(text, "\"", "\\\""); }

} // namespace

// --- header names -----------------------------------------------------------

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
    // Two names that differ only in case are not less than each other either way, so the map
    // treats them as one key: "ETag" and "etag" find the same entry.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

// --- the idle-handle pool -----------------------------------------------------

CurlHandleLease::CurlHandleLease() : handle_(take_curl_handle()) {}

// Covers a request that was never performed. After a transfer the handle is already in the queue,
// and the call returns without doing anything.
CurlHandleLease::~CurlHandleLease() { give_back(); }

// The flag check and the push share one lock, so two calls cannot queue the same handle twice. A
// second call skips under_lock as well. The mutex is not recursive, so under_lock must not touch
// the pool or call given_back.
void CurlHandleLease::give_back(const std::function<void()>& under_lock) {
    std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
    if (given_back_ || handle_ == nullptr) return;
    // Runs before the push because once the lock is released another thread may take the handle.
    // Whatever must be settled before the handle is reused belongs here.
    if (under_lock) under_lock();
    curl_handle_queue.push(handle_);
    given_back_ = true;
}

bool CurlHandleLease::given_back() {
    std::lock_guard<std::mutex> lock(curl_handle_queue_mutex);
    return given_back_;
}

// --- requests ------------------------------------------------------------------

HTTPConnectionRequest::HTTPConnectionRequest() : lease_(std::make_shared<CurlHandleLease>()) {
    // A plain copy of the lease's pointer. Copies of the request share the lease through the
    // shared_ptr, so they all name the same easy handle.
    curl = lease_->handle();
}

HTTPConnectionRequest::HTTPConnectionRequest(std::string url) : HTTPConnectionRequest() {
    this->url = std::move(url);
}

HTTPConnectionRequest::HTTPConnectionRequest(std::string url, std::map<std::string, std::string> query)
    : HTTPConnectionRequest() {
    this->url = std::move(url);
    this->query = std::move(query);
}

void HTTPConnectionRequest::renew_handle_if_used() {
    // A handle that was given back may already be serving another request, so it must not be
    // touched again. Only this request value moves to a new lease; its copies keep the old one and
    // need their own call.
    if (!lease_->given_back()) return;
    lease_ = std::make_shared<CurlHandleLease>();
    curl = lease_->handle();
}

// --- callbacks -----------------------------------------------------------------

size_t WriteStringCallback(void* data, size_t size, size_t count, void* string) {
    const size_t n = size * count;
    // The body may arrive in several pieces and may contain zero bytes, so each piece is appended
    // by its length. Returning that length tells libcurl that everything was taken.
    static_cast<std::string*>(string)->append(static_cast<const char*>(data), n);
    return n;
}

namespace {

// The named header of a reply, if it came.
std::optional<std::string> reply_header(const HeaderMap* headers, const char* name) {
    if (headers == nullptr) return std::nullopt;
    auto found = headers->find(name);
    return found == headers->end() ? std::optional<std::string>() : found->second;
}

size_t WriteBufferCallback(char* data, size_t size, size_t count, void* into) {
    auto* buffer = static_cast<HTTPConnectionRequest::ReplyBuffer*>(into);
    const size_t n = size * count;
    // Taking fewer bytes than were offered makes libcurl end the transfer with a write error. The
    // refusals below use the same means.
    if (buffer->cancel != nullptr && *buffer->cancel) return 0;
    long status = 0;
    curl_easy_getinfo(buffer->curl, CURLINFO_RESPONSE_CODE, &status);
    // The piece is reported as taken but dropped, so an error reply runs to its normal end and the
    // caller gets its status instead of a write error.
    if (status >= 300) return n;
    // Checked while nothing has been stored yet, so a reply for the wrong range leaves no bytes in
    // the caller's memory or sink. The reason stays in malformed for the caller to read.
    if (status == 206 && buffer->filled == 0) {
        buffer->malformed = range_reply_problem(reply_header(buffer->headers, "Content-Range"),
                                                reply_header(buffer->headers, "Content-Length"), buffer->first,
                                                buffer->last);
        if (!buffer->malformed.empty()) return 0; // ends the transfer
    }
    // filled never exceeds capacity, so the subtraction cannot wrap, whereas filled + n could.
    // With capacity 100 and 90 filled, a piece of 20 is more than the 10 left and ends the
    // transfer with none of it stored. The limit holds for a sink too.
    if (n > buffer->capacity - buffer->filled) return 0;
    if (buffer->sink) {
        if (!buffer->sink(static_cast<int64_t>(buffer->filled), data, n)) return 0;
    } else {
        std::memcpy(buffer->data + buffer->filled, data, n);
    }
    // Advanced only after the piece was stored or accepted, so filled counts just the bytes that
    // the caller really has.
    buffer->filled += n;
    return n;
}

int BufferAbortCallback(void* into, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* buffer = static_cast<HTTPConnectionRequest::ReplyBuffer*>(into);
    // A nonzero answer aborts the transfer. libcurl also calls this while no data is moving, so a
    // cancel is noticed on a stalled connection, where the write callback would not run.
    return buffer->cancel != nullptr && *buffer->cancel ? 1 : 0;
}

} // namespace

size_t WriteHeaderCallback(char* line, size_t size, size_t count, void* response) {
    const size_t n = size * count;
    const std::string text(line, n);
    // Only the first colon separates name from value, so a value such as a date or an address
    // keeps its own colons.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return n; // the status line and the blank line
    std::string name = text.substr(0, colon);
    std::string value = text.substr(colon + 1);
    // Leading spaces go here and the line ending below. A header without a value, "X-A: \r\n",
    // ends up as an empty string.
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    // emplace leaves an existing entry alone, which is how the first value of a repeated header is
    // the one kept.
    static_cast<HTTPConnectionResponse*>(response)->headers.emplace(std::move(name), std::move(value));
    return n;
}

// --- the connection ---------------------------------------------------------------

// A page for the first streamed download's bytes, ready before it starts.
HTTPConnection::HTTPConnection() { DataStreamPages::make_ready(); }
// Transfers still running end rather than outlive their connection.
HTTPConnection::~HTTPConnection() { close_all_downloads(); }

std::pair<uint64_t, uint64_t> HTTPConnection::usage() { return {kUsageUnknown, kUsageUnknown}; }

std::string HTTPConnection::URLEscapeString(void* curl, std::string text) {
    char* escaped = curl_easy_escape(static_cast<CURL*>(curl), text.c_str(), static_cast<int>(text.size()));
    if (escaped == nullptr) return "";
    std::string result(escaped);
    // The escaped text is libcurl's allocation. It must be released with curl_free, and only after
    // the copy above.
    curl_free(escaped);
    // A "%2F" already present in the input is not turned into a slash, because its percent sign
    // was escaped first: "a/b%2F" becomes "a%2Fb%252F" and then "a/b%252F".
    return ReplaceString(result, "%2F", "/");
}

std::string HTTPConnection::prepend_mountpoint(std::string path) {
    if (mountpoint.empty()) return path;
    // Avoids a trailing slash at the root. With mountpoint "/data", "/" gives "/data" and "/x"
    // gives "/data/x"; other paths are joined as they are, so they must bring their own leading
    // slash.
    if (path == "/") return mountpoint;
    return mountpoint + path;
}

void HTTPConnection::set_connect_to(std::vector<std::string> entries) {
    std::lock_guard<std::mutex> lock(connect_to_mutex);
    connect_to_entries = std::move(entries);
}

void HTTPConnection::set_ca_file(std::string path) {
    std::lock_guard<std::mutex> lock(connect_to_mutex);
    ca_file = std::move(path);
}

std::vector<std::string> HTTPConnection::connect_to() const {
    std::lock_guard<std::mutex> lock(connect_to_mutex);
    // Returns a copy, so the caller can walk the entries without holding the mutex.
    return connect_to_entries;
}

HTTPConnectionResponse HTTPConnection::_perform(HTTPConnectionRequest request, int login_first, int interactive) {
    if (login_first) {
        ensure_authorization();
        if (!is_connected()) {
            HTTPConnectionResponse refused;
            refused.status = 401;
            return refused;
        }
    }
    // A streamed request returns before its outcome is known, so there is no result here to judge
    // a repeat by. A request made without login_first gets a single attempt too.
    const bool may_repeat = login_first && !request.download;
    if (!may_repeat) return perform_once(request, interactive);

    // An upload stream is read as it goes: a repeat starts from where this
    // request started (the chunk's start, with its leading and trailing text).
    struct StreamMark {
        unsigned long long position = 0;
        std::string preamble;
        std::string trailer;
        uint64_t bytes_sent = 0;
        bool file_done = false;
    } mark;
    HTTPUploadHandle* upload = request.upload;
    if (upload != nullptr) {
        // The upload's fields are copied under its own mutex so that the mark is one consistent
        // state.
        std::lock_guard<std::mutex> lock(upload->mutex);
        if (upload->cache_fd) mark.position = upload->cache_fd->upload_position();
        mark.preamble = upload->preamble;
        mark.trailer = upload->trailer;
        mark.bytes_sent = upload->bytes_sent;
        mark.file_done = upload->file_done;
    }
    // perform_once changes the request it is given: it adds headers, credentials and a content
    // type. The repeat starts from this copy, so authorize_request can fill in the renewed
    // credentials afresh.
    HTTPConnectionRequest pristine = request;
    HTTPConnectionResponse response = perform_once(request, interactive);
    // The order matters: renewal is tried only after a failure that was not a cancelled upload. A
    // failed request is therefore sent at most twice.
    if (response.success || (upload != nullptr && upload->cancel != nullptr && *upload->cancel) ||
        !renew_authorization_after(response)) {
        return response;
    }
    if (upload != nullptr) {
        std::lock_guard<std::mutex> lock(upload->mutex);
        // The first attempt moved the cache file's read position, and handing back its handle may
        // have set it to 0. Without this a later chunk would be sent from the wrong place. When
        // file_offset is 0 or more, the position is left alone.
        if (upload->cache_fd && upload->file_offset < 0) upload->cache_fd->set_upload_position(mark.position);
        upload->preamble = mark.preamble;
        upload->trailer = mark.trailer;
        upload->bytes_sent = mark.bytes_sent;
        upload->file_done = mark.file_done;
    }
    // Both copies share one lease, and the first attempt has already given its handle back.
    pristine.renew_handle_if_used();
    return perform_once(pristine, interactive);
}

namespace {

// The worker task of a streamed request: runs on the pool and owns its copy.
void run_streamed_transfer(HTTPConnectionRequest request, std::shared_ptr<TransferState> state) {
    // The options on this handle point into state and into the download handle. Both parameters
    // are held by value until the function returns, which keeps those pointers valid even if the
    // caller has let go.
    CURL* curl = request.curl;
    HTTPDownloadHandle* handle = request.download.get();
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 30L);
    const CURLcode code = curl_easy_perform(curl);
    long http_status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_status);
    int status = static_cast<int>(http_status);
    if (code != CURLE_OK) {
        // No HTTP status is this high, so 600 marks a transport failure. It also passes the test
        // for statuses above 390 below, so the URL is logged as well.
        status = 600;
        KVLOG("http") << "Curl request failure with code: " << static_cast<int>(code);
        handle->error = 2;
    }
    if (status > 390) {
        KVLOG("http") << "request at:" << http_log::redacted_url(state->url) << " (" << status << ")";
        handle->error = 2;
    }
    // status and error are written before done is set, so they are final by the time a reader sees
    // done.
    handle->status = status;
    // done is set under the pool's lock just before the handle is queued, so no other request can
    // get the handle while this download still looks unfinished.
    request.lease().give_back([handle] { handle->done = 1; });
    handle->signal();
}

} // namespace

// Sets up a freshly reset handle step by step, then either queues the transfer on the worker pool
// or runs it here and turns the outcome into a response. The request is changed along the way:
// headers, content type and curl_code are filled in.
HTTPConnectionResponse HTTPConnection::perform_once(HTTPConnectionRequest& request, int interactive) {
    HTTPConnectionResponse response;
    request.renew_handle_if_used(); // a request value is sent once; a repeat gets a handle of its own
    CURL* curl = request.curl;
    auto state = std::make_shared<TransferState>();
    const bool ftp = request.method == "FTP";

    // 2. No option of an earlier request survives.
    curl_easy_reset(curl);

    // 3. JSON bodies.
    if (!request.json.is_null()) {
        // A JSON body overrides what the caller set for these headers and for content_type.
        request.headers["Accept"] = "application/json";
        request.headers["charsets"] = "utf-8";
        request.content_type = "application/json";
    }

    // 4. The SharePoint / OneDrive for Business user agent.
    const std::string type = option("type");
    if (type == "sharepoint" || type == "onedrivebusiness") {
        request.headers["User-Agent"] = interactive ? std::string(kSharePointAgent) + "|Interactive" : kSharePointAgent;
    }

    // 5. Upload framing.
    if (request.upload != nullptr) {
        if (!ftp) {
            // The multipart default applies only when neither a type nor a length was given. An
            // upload of known length without a type gets no default here.
            if (request.content_type.empty() && request.content_length < 0) {
                request.content_type = std::string("multipart/related;boundary=\"") + kMultipartBoundary + "\"";
            }
            if (request.content_length < 0) {
                request.headers["Transfer-Encoding"] = "chunked";
            } else {
                request.headers["Content-Length"] = std::to_string(request.content_length);
                // Tells libcurl how many bytes to take from the read callback. With an unknown
                // length the chunked header above is used instead.
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.content_length));
            }
        } else {
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        }
    }

    // 6. The URL with its query.
    std::string url = request.url;
    // A "#" starts a fragment, which is not sent to the server, so a path containing one would be
    // cut short there. FTP URLs are left as they are.
    if (!ftp) url = ReplaceString(url, "#", "%23");
    if (!request.query.empty()) {
        url += "?";
        bool first = true;
        // The parameters come out sorted by name, and the names are written unescaped. {"prefix":
        // "a b", "acl": ""} gives "?acl&prefix=a%20b": an empty value leaves out the equals sign.
        for (const auto& [name, value] : request.query) {
            if (!first) url += "&";
            first = false;
            url += name;
            const std::string escaped = ReplaceString(URLEscapeString(curl, value), "&", "%26");
            if (!escaped.empty()) url += "=" + escaped;
        }
    }
    state->url = url;

    // 7.
    curl_easy_setopt(curl, CURLOPT_URL, state->url.c_str());
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 3000L);
    // Paths go out as the backend escaped them: libcurl would otherwise fold
    // "/../" and "/./", so a key like "a/../b" would address "b".
    if (!ftp) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);

    // 8. The method.
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (!ftp) {
        // Other methods are set up as a POST, which gives them a body, and CUSTOMREQUEST then
        // replaces only the method word that is sent.
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (!request.ftp_command.empty()) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.ftp_command.c_str());
        if (ftp_encryption == "ENC_REQ") {
            curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        } else if (ftp_encryption == "ENC_WANT") {
            curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_CONTROL));
        }
    }

    // 9.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

    // 10. The body.
    state->post_body = request.json.is_null()
                           ? request.body
                           : request.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The first source that applies wins: body or JSON, then postquote commands, then the upload
    // stream. A request with a body therefore never installs the upload callbacks. Bytes in the
    // JSON that are not valid UTF-8 were replaced above rather than raising an exception.
    if (!state->post_body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, state->post_body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(state->post_body.size()));
    } else if (!request.postquote.empty()) {
        for (const std::string& command : request.postquote) state->postquote_list.append(command);
        curl_easy_setopt(curl, CURLOPT_POSTQUOTE, state->postquote_list.get());
    } else if (request.upload != nullptr) {
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadStreamCallback);
        // Lets libcurl rewind the stream when it has to send the body again itself, for example
        // after an authentication round.
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, ReadStreamSeekCallback);
        curl_easy_setopt(curl, CURLOPT_READDATA, request.upload);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, request.upload);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.upload);
        // libcurl calls the progress callback only when NOPROGRESS is 0.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    } else if (request.method != "GET" && !ftp) {
        // States an empty body outright. A POST without fields would otherwise ask the read
        // callback for data, and libcurl's default one reads standard input.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    }

    // 11. Peers are verified: certificate chain and host name.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);

    // 12. The reply body.
    std::string reply_body;
    if (request.method != "HEAD") {
        if (request.into != nullptr && !request.download) {
            request.into->filled = 0; // a repeated request starts over
            request.into->malformed.clear();
            request.into->curl = curl;
            // WriteHeaderCallback fills this map before the first body byte arrives, so the range
            // check can look at it. It belongs to this call's response, so the pointer serves this
            // transfer only.
            request.into->headers = &response.headers;
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBufferCallback);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, request.into);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, BufferAbortCallback);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.into);
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            // Into memory: large pieces, few callbacks. Into a sink: libcurl's
            // usual buffer, which a handle keeps from transfer to transfer,
            // where a large one would be new memory, whose first use costs
            // more than the bytes.
            if (!request.into->sink) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kStreamBufferSize);
        } else if (!request.download) {
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteStringCallback);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply_body);
        } else {
            request.download->curl = curl;
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteStreamCallback);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, request.download.get());
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, StreamAbortCallback);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.download.get());
            curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, StreamHeaderCallback);
            curl_easy_setopt(curl, CURLOPT_HEADERDATA, request.download.get());
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            // Larger pieces: fewer callbacks and queue chunks per block.
            curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kStreamBufferSize);
            if (request.download->start_offset != 0) {
                // Open-ended: an offset of 1048576 sends "bytes=1048576-". At offset 0 no Range is
                // sent and the whole object is requested. This has to come before the header list
                // is built.
                request.headers["Range"] = "bytes=" + std::to_string(request.download->start_offset) + "-";
            }
        }
    } else {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }

    // 13. Headers and credentials.
    if (!request.content_type.empty()) request.headers["Content-Type"] = request.content_type;
    // Runs after the content type, Range and the other headers are in place, so credentials
    // computed from the request can take them into account. Only Expect is added later.
    authorize_request(request);
    // Suppresses libcurl's "Expect: 100-continue", so a large body is sent without first waiting
    // for the server's go-ahead.
    request.headers["Expect"] = "";
    for (const auto& [name, value] : request.headers) state->header_list.append(name + ": " + value);
    if (!ftp) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, state->header_list.get());

    for (const std::string& entry : connect_to()) state->connect_to_list.append(entry);
    if (!state->connect_to_list.empty()) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, state->connect_to_list.get());
    {
        // connect_to() took and released this same mutex above. It is not recursive, so that call
        // must stay outside this block.
        std::lock_guard<std::mutex> lock(connect_to_mutex);
        if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str()); // libcurl copies it
    }
    // Verbose output, when a login step turns it on, goes through the redacting logger.
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, http_log::curl_debug_callback);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, nullptr);

    // 15. Streamed: the transfer runs on the worker pool.
    if (request.download) {
        // The task gets its own copy of the request and a share of state, because this call
        // returns before the transfer runs. From here on the handle belongs to the worker and must
        // not be touched.
        process_pool().enqueue(run_streamed_transfer, request, state);
        // Still the default response, status 200 with success 0. The real outcome arrives through
        // the download handle.
        return response;
    }

    // 14. Synchronous.
    if (!ftp) {
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeaderCallback);
        // Points at a local variable, which is fine only because the transfer ends before this
        // function returns.
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    }
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.low_speed_time);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 30L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms); // pooled handles: always set
    request.curl_code = curl_easy_perform(curl);
    long http_status = 0;
    // Must be read before give_back: afterwards another thread may take the handle and reset it.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_status);
    HTTPUploadHandle* upload = request.upload;
    request.lease().give_back([upload] {
        // Rewinds the cache file for its next upload unless it still reports that it is uploading,
        // in which case the next chunk needs the position.
        if (upload != nullptr && upload->cache_fd && !upload->cache_fd->is_uploading()) {
            upload->cache_fd->set_upload_position(0);
        }
    });

    // The result.
    response.body = std::move(reply_body);
    // Kind 12 accepts whichever HTTP scheme the server asks for. The first challenge seen switches
    // the connection to that scheme for later requests; a scheme not listed here leaves it at 12.
    if (auth_kind == 12) {
        auto found = response.headers.find("WWW-Authenticate");
        if (found != response.headers.end()) {
            const std::string& scheme = found->second;
            if (starts_with(scheme, "Basic")) {
                auth_kind = 9;
            } else if (starts_with(scheme, "Negotiate")) {
                auth_kind = 13;
            } else if (starts_with(scheme, "Digest")) {
                auth_kind = 10;
            } else if (starts_with(scheme, "NTLM")) {
                auth_kind = 11;
            }
        }
    }

    const CURLcode code = request.curl_code;
    // Only these two failures mean offline. Others, such as a timeout, leave the flag unchanged.
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT) kvfs_online = 0;
    if (code == CURLE_OK) {
        response.status = static_cast<int>(http_status);
        kvfs_online = 1;
        // 200, 206 and FTP's 226 and 250 count as success. Redirects and 304 do not, so callers
        // that expect them must look at status rather than success.
        if (response.status <= 250) {
            KVLOG("http") << "SUCCESS - request at:" << http_log::redacted_url(url) << " (" << response.status << ") "
                          << request.method;
            response.success = 1;
            return response;
        }
    } else {
        KVLOG("http") << "Curl request failure with code: " << static_cast<int>(code);
        // Fatal for this drive: the application hears of it and ends the
        // drive; the request fails like any other transport failure.
        if (code == CURLE_LOGIN_DENIED) {
            tell_application("KESTRUNE_CONNECT_FAILURE:Invalid credentials");
        } else if (code == CURLE_USE_SSL_FAILED) {
            tell_application("KESTRUNE_CONNECT_FAILURE:This server doesn't support TLS/SSL connections");
        }
        // As in the streamed case, 600 cannot be mistaken for a server's answer. transport_error
        // tells the caller what went wrong.
        response.status = 600;
        response.transport_error = curl_easy_strerror(code);
    }
    // Logs the number libcurl reported, not response.status, so a connection that got no reply
    // shows 0 here while the caller sees 600.
    KVLOG("http") << "error: { url: " << http_log::redacted_url(url) << ", code: " << http_status
                  << ", body: " << escape_quotes(response.body) << "}";
    response.success = 0;
    return response;
}

// --- log hygiene ----------------------------------------------------------------

namespace http_log {
namespace {

bool is_secret_name(const std::string& name) {
    static const char* const parts[] = {"auth", "token", "secret", "password", "passwd", "signature",
                                        "credential", "cookie", "key", "sig", "code", "session"};
    // Matches by substring and prefers to hide too much: "X-Amz-Signature" matches "signature",
    // and a harmless "monkey" matches "key".
    const std::string lower = ascii_lower(name);
    return std::any_of(std::begin(parts), std::end(parts),
                       [&](const char* part) { return lower.find(part) != std::string::npos; });
}

} // namespace

std::string redacted_url(const std::string& url) {
    std::string result = url;
    // user:password@ in the authority
    const size_t scheme_end = result.find("://");
    if (scheme_end != std::string::npos) {
        const size_t authority = scheme_end + 3;
        const size_t authority_end = result.find_first_of("/?#", authority);
        const size_t at = result.rfind('@', authority_end == std::string::npos ? result.size() : authority_end);
        if (at != std::string::npos && at >= authority) result.replace(authority, at - authority, "<redacted>");
    }
    const size_t question = result.find('?');
    if (question == std::string::npos) return result;
    std::string rebuilt = result.substr(0, question + 1);
    const std::string query = result.substr(question + 1);
    size_t start = 0;
    // The comparison includes the end so that an empty last pair is kept: for "a=1&" the second
    // round starts at 4, the query's size, adds nothing and stops. The rebuilt query keeps its
    // separators as they were.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        // Only the value is replaced, so the log still shows which parameters were sent:
        // "token=abc&n=1" becomes "token=<redacted>&n=1".
        if (equals != std::string::npos && is_secret_name(pair.substr(0, equals))) {
            rebuilt += pair.substr(0, equals + 1) + "<redacted>";
        } else {
            rebuilt += pair;
        }
        if (end == query.size()) break;
        rebuilt += "&";
        start = end + 1;
    }
    return rebuilt;
}

std::string redacted_header_line(const std::string& line) {
    const size_t colon = line.find(':');
    // In a header the colon comes before any space; with no space at all, npos is greater and the
    // test still holds. "GET /a?sig=1 HTTP/1.1" has its space first and goes to redacted_text.
    if (colon != std::string::npos && line.find(' ') > colon) {
        if (is_secret_name(line.substr(0, colon))) return line.substr(0, colon) + ": <redacted>";
        return line;
    }
    // A request line: METHOD target VERSION.
    return redacted_text(line);
}

std::string redacted_text(const std::string& text) {
    // Every URL or request target in the text loses its secret parts.
    std::string result;
    size_t pos = 0;
    while (pos < text.size()) {
        // Quotes and angle brackets end a word too, so a URL quoted inside a message is examined
        // without its surrounding marks.
        const size_t space = text.find_first_of(" \t'\"<>", pos);
        const size_t end = space == std::string::npos ? text.size() : space;
        const std::string word = text.substr(pos, end - pos);
        if (word.find("://") != std::string::npos || (!word.empty() && word[0] == '/') || word.find('?') != std::string::npos) {
            result += redacted_url(word);
        } else {
            result += word;
        }
        // The separator is copied back as it was, so only the secret parts of the text change. At
        // the end of the text there is none to copy.
        if (end < text.size()) result += text[end];
        pos = end + 1;
    }
    return result;
}

int curl_debug_callback(CURL*, curl_infotype type, char* data, size_t size, void*) {
    if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0; // no bodies
    // The data is not zero-terminated, so the string is built from the given size. One call can
    // carry a whole block of request headers, hence the split into lines below.
    const std::string text(data, size);
    const char* direction = type == CURLINFO_HEADER_IN ? "< " : type == CURLINFO_HEADER_OUT ? "> " : "* ";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) {
            // Informational text has no header form and is searched for URLs; header lines are
            // judged by their name first.
            KVLOG("http") << direction << (type == CURLINFO_TEXT ? redacted_text(line) : redacted_header_line(line));
        }
        start = end + 1;
    }
    return 0;
}

} // namespace http_log
