// The scriptable loopback HTTP server of the tests (cpp-httplib).
#include "fakes/fake_http_server.h"
#include "fakes/fake_tls.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace orbisk_test {

namespace {
// Where a form-data request's own content type waits while httplib reads its body raw.
constexpr const char* kFormContentType = "X-Fake-Form-Content-Type";

// The lines of a header block, each keeping its CR.
std::vector<std::string> split_lines(const std::string& text) {
    // Splitting "A: 1\r\nB: 2\r\n" gives "A: 1\r" and "B: 2\r". The final LF adds no empty line,
    // because the loop ends once at reaches the end of the text.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The boundary parameter of a form-data content type ("" when absent).
std::string form_boundary(const std::string& type) {
    // The search is case-sensitive, and the value starts 9 characters on, after "boundary=". A
    // quoted value runs to its closing quote, so it may hold a ';'. An unquoted one ends at the
    // next ';': "boundary=abc; x=1" gives "abc".
    const size_t b = type.find("boundary=");
    if (b == std::string::npos) return "";
    std::string boundary = type.substr(b + 9);
    if (!boundary.empty() && boundary.front() == '"') return boundary.substr(1, boundary.find('"', 1) - 1);
    return boundary.substr(0, boundary.find(';'));
}

// Reads a quoted-string parameter value at text[at] ('"'); false when it does not close.
bool read_quoted(const std::string& text, size_t& at, std::string& value) {
    // On success at moves just past the closing quote, where the caller goes on reading. On
    // failure at and value keep what they had. A backslash escapes nothing here: the next '"'
    // closes the value.
    if (at >= text.size() || text[at] != '"') return false;
    const size_t end = text.find('"', at + 1);
    if (end == std::string::npos) return false;
    value = text.substr(at + 1, end - at - 1);
    at = end + 1;
    return true;
}

// The part headers: only Content-Disposition (form-data with a quoted name
// and an optional quoted filename, nothing after them) and Content-Type.
bool parse_part_headers(const std::string& headers, RecordedRequest::FormPart& part, std::string& why) {
    bool disposition = false;
    for (const std::string& line : split_lines(headers)) {
        // The comma expression stores the reason in why and then returns false, so each rejection
        // leaves its own message. The CR is checked here because split_lines cuts at LF alone.
        if (line.empty() || line.back() != '\r') return why = "a part header line does not end in CRLF", false;
        const std::string text = line.substr(0, line.size() - 1);
        const size_t colon = text.find(':');
        if (colon == std::string::npos) return why = "a part header line without a name", false;
        std::string header = text.substr(0, colon);
        // Header names are compared in lower case, so "CONTENT-TYPE" passes too. The unsigned char
        // parameter matters: std::tolower is undefined for negative char values.
        std::transform(header.begin(), header.end(), header.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = text.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (header == "content-type") {
            part.content_type = value;
        } else if (header == "content-disposition") {
            if (value.rfind("form-data", 0) != 0) return why = "a part that is not form-data", false;
            // 9 is the length of "form-data". For `form-data; name="f"; filename="a.txt"`, each
            // round expects "; " at at, reads the key up to '=' and then the quoted value, which
            // leaves at on the next "; " or at the end. Anything else between or after the values
            // fails the "; " test.
            size_t at = 9;
            while (at < value.size()) {
                if (value.compare(at, 2, "; ") != 0) return why = "a malformed Content-Disposition", false;
                at += 2;
                const size_t eq = value.find('=', at);
                if (eq == std::string::npos) return why = "a malformed Content-Disposition", false;
                const std::string key = value.substr(at, eq - at);
                at = eq + 1;
                std::string quoted;
                if (!read_quoted(value, at, quoted)) return why = "an unquoted Content-Disposition value", false;
                if (key == "name") {
                    part.name = quoted;
                } else if (key == "filename") {
                    part.filename = quoted;
                    // Keeps filename="" distinct from a part that has no filename at all;
                    // part.filename is empty in both cases.
                    part.has_filename = true;
                } else {
                    return why = "an unknown Content-Disposition parameter", false;
                }
            }
            disposition = true;
        } else {
            return why = "an unexpected part header: " + header, false;
        }
    }
    if (!disposition) return why = "a part without Content-Disposition", false;
    return true;
}

} // namespace

// Walks the body from delimiter to delimiter and appends each finished part to parts. On failure
// why holds the reason and the parts read so far stay in parts, so the caller has to clear them.
bool parse_form_data(const std::string& body, const std::string& boundary, std::vector<RecordedRequest::FormPart>& parts,
                     std::string& why) {
    const std::string delimiter = "--" + boundary;
    // The first delimiter has no CRLF before it, unlike the later ones, so it is checked apart
    // from the loop. With the boundary "abc" the body must start with "--abc\r\n", and the first
    // part's headers begin at 5 + 2 = 7.
    if (body.rfind(delimiter + "\r\n", 0) != 0) return why = "the body does not start with the boundary", false;
    size_t at = delimiter.size() + 2;
    for (;;) {
        const size_t headers_end = body.find("\r\n\r\n", at);
        if (headers_end == std::string::npos) return why = "a part without a blank line", false;
        RecordedRequest::FormPart part;
        // The slice includes the first CRLF of the blank line, since that one ends the last header
        // line. Without these 2 bytes parse_part_headers would reject that line for its missing
        // CR.
        if (!parse_part_headers(body.substr(at, headers_end + 2 - at), part, why)) return false;
        const size_t content_start = headers_end + 4;
        // The CRLF before a delimiter belongs to the delimiter, so it is left out of the content,
        // while line breaks inside the content are kept. An empty part has its next delimiter
        // right at content_start.
        const size_t next = body.find("\r\n" + delimiter, content_start);
        if (next == std::string::npos) return why = "a part without a closing boundary", false;
        part.content = body.substr(content_start, next - content_start);
        parts.push_back(std::move(part));
        at = next + 2 + delimiter.size();
        // "--" after the delimiter closes the body, and at most one CRLF may follow it. A plain
        // CRLF starts another part. Content with a line that merely begins with the delimiter,
        // such as "--abcd" for the boundary "abc", fails as a malformed boundary line.
        if (body.compare(at, 2, "--") == 0) {
            const std::string rest = body.substr(at + 2);
            if (!rest.empty() && rest != "\r\n") return why = "bytes after the closing boundary", false;
            return true;
        }
        if (body.compare(at, 2, "\r\n") != 0) return why = "a malformed boundary line", false;
        at += 2;
    }
}


// An ordered container treats two keys as equal when neither is less than the other, so "Range"
// and "range" count as the same key under this order.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

// An absent header and one with an empty value both give "".
std::string RecordedRequest::header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

FakeReply FakeReply::with_status(int status, std::string body) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

FakeReply FakeReply::redirect(int status, const std::string& location) {
    FakeReply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", location);
    return reply;
}

FakeHttpServer::FakeHttpServer() : server_(std::make_unique<httplib::Server>()) { start(); }

FakeHttpServer::FakeHttpServer(const TestCertificateAuthority& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.server_certificate(), tls.server_key())), tls_(true) {
    // Checked before start(), while no server thread exists: when a constructor throws, the
    // destructor does not run, and nothing would join the thread.
    if (!server_->is_valid()) throw std::runtime_error("FakeHttpServer: cannot set up TLS");
    start();
}

// Replaces the limit of one request per connection that start() sets; turning it off brings that
// limit back.
void FakeHttpServer::set_keep_alive(bool on) {
    server_->set_keep_alive_max_count(on ? 1000 : 1);
    server_->set_keep_alive_timeout(1); // an idle connection holds up stop() at most this long
}

void FakeHttpServer::set_record_bodies(bool on) { record_bodies_ = on; }

std::string FakeHttpServer::connect_to(const std::string& host) const {
    return host + ":443:127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::start() {
    // One request per connection: the server stops at once, with no
    // connection idling in keep-alive.
    server_->set_keep_alive_max_count(1);
    // 4 GiB. The cast comes before the shift because 4 << 30 does not fit in a 32-bit int.
    server_->set_payload_max_length(static_cast<size_t>(4) << 30);
    // Form-data bodies reach the handlers as sent, for the service fakes to
    // check part by part: httplib would take them apart itself.
    server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        // httplib passes the request as const, but it reads the body after this handler, so a
        // content type changed here decides how the body is read. The route puts the sent type
        // back before anything is recorded.
        auto& headers = const_cast<httplib::Request&>(req).headers;
        auto type = headers.find("Content-Type");
        if (type != headers.end() && type->second.rfind("multipart/form-data", 0) == 0) {
            headers.emplace(kFormContentType, type->second);
            type->second = "application/octet-stream";
        }
        // Unhandled lets httplib carry on to the routes below.
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Every request takes this path: it is copied into a RecordedRequest, added to requests_,
    // answered by handle(), and the reply is then turned into an httplib response with its delays
    // and cuts. It runs on httplib's threads, so shared state is touched under mutex_.
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.target = req.target;
        const size_t question = req.target.find('?');
        recorded.path = req.target.substr(0, question);
        recorded.query = question == std::string::npos ? "" : req.target.substr(question + 1);
        for (const auto& [name, value] : req.headers) {
            // httplib adds these four itself; leaving them out keeps the record to what the client
            // sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
            recorded.headers.emplace(name, value);
        }
        if (recorded.has_header(kFormContentType)) {
            const std::string sent = recorded.header(kFormContentType);
            recorded.headers.erase(kFormContentType);
            // The octet-stream value has to go first, since emplace does not overwrite an existing
            // entry.
            recorded.headers.erase("Content-Type");
            recorded.headers.emplace("Content-Type", sent);
        }
        recorded.body = req.body;
        if (recorded.header("Content-Type").rfind("multipart/form-data", 0) == 0) {
            std::string why;
            // A malformed form does not fail the request here: form is left empty while body still
            // holds the raw bytes, and the handler decides on the answer.
            if (!parse_form_data(req.body, form_boundary(recorded.header("Content-Type")), recorded.form, why)) {
                recorded.form.clear();
            }
        }
        {
            // Recorded before it is answered, so a test can see a request whose reply is still
            // stalled. The lock ends with this block because handle() and wait_stall() take the
            // same non-recursive mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(recorded);
            // Only the stored copy loses its body and form; handle() below still gets the full
            // request.
            if (!record_bodies_) requests_.back().body.clear();
            if (!record_bodies_) requests_.back().form.clear();
        }

        FakeReply reply;
        handle(recorded, reply);
        // wait_stall() returns false only when the server is stopping. release_stalls() does not
        // shorten this delay.
        if (reply.delay_headers.count() > 0 && !wait_stall(reply.delay_headers, false)) {
            res.status = 503;
            return;
        }

        // Replies carry the whole body and httplib cuts out the requested range. A 10-byte object
        // asked for with "bytes=4-" becomes a 206 with bytes 4 to 9. Other statuses are passed on
        // unchanged.
        res.status = reply.status == 200 && !req.ranges.empty() && !reply.ignore_range ? 206 : reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        if (reply.ignore_range) {
            // A server without range support: the whole body from its first byte.
            auto body = std::make_shared<std::string>(std::move(reply.body));
            // The body is sent in chunks of up to 64 KiB, with no total length from which httplib
            // could cut a range. The provider runs after this route has returned, so it shares
            // ownership of the body.
            res.set_chunked_content_provider(reply.content_type, [body](size_t offset, httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                const size_t piece = std::min<size_t>(65'536, body->size() - offset);
                return sink.write(body->data() + offset, piece);
            });
            return;
        }
        // For drip_bytes 0 means off; for stall_after and stop_after a negative value does. A
        // stop_after of 0 is therefore active and cuts the reply before its first body byte.
        const bool shaped = reply.drip_bytes != 0 || reply.stall_after >= 0 || reply.stop_after >= 0;
        if (reply.body.empty() && !shaped) return;

        struct Shape {
            std::string body;
            FakeReply cfg;
            bool first = true;
            size_t base = 0;
            bool stalled = false;
        };
        auto shape = std::make_shared<Shape>();
        shape->body = std::move(reply.body);
        // The body has already been moved out of reply, so this copy carries the settings without
        // a second copy of the bytes.
        shape->cfg = reply;
        const size_t length = shape->body.size();
        // httplib calls this repeatedly, with the current offset and the bytes still wanted, until
        // length is reached. Returning false breaks off the response, so the client gets fewer
        // bytes than announced.
        res.set_content_provider(
            length, reply.content_type, [this, shape](size_t offset, size_t wanted, httplib::DataSink& sink) {
                const FakeReply& cfg = shape->cfg;
                if (shape->first) {
                    shape->first = false;
                    // For a Range request the first offset is the start of the range. Counting
                    // from it makes stall_after and stop_after apply to the bytes of this
                    // response: a range from 100 with stall_after 10 stalls at offset 110.
                    shape->base = offset;
                }
                const int64_t sent = static_cast<int64_t>(offset - shape->base);
                if (cfg.stop_after >= 0 && sent >= cfg.stop_after) return false;
                if (cfg.stall_after >= 0 && !shape->stalled && sent >= cfg.stall_after) {
                    // Set before the wait so that the reply stalls once; later pieces are no
                    // longer held to the stall_after limit.
                    shape->stalled = true;
                    if (!wait_stall(cfg.stall_for, true)) return false;
                }
                size_t piece = wanted;
                // Pieces end exactly on the next stall or stop point. With 1000 bytes wanted,
                // drip_bytes 300 and stop_after 500, the pieces are 300 and 200 bytes, and the
                // call after them ends the transfer.
                if (cfg.drip_bytes != 0) piece = std::min(piece, cfg.drip_bytes);
                if (cfg.stop_after >= 0) piece = std::min<size_t>(piece, static_cast<size_t>(cfg.stop_after - sent));
                if (cfg.stall_after >= 0 && !shape->stalled) {
                    piece = std::min<size_t>(piece, static_cast<size_t>(cfg.stall_after - sent));
                }
                piece = std::max<size_t>(piece, 1);
                if (!sink.write(shape->body.data() + offset, piece)) return false;
                if (cfg.drip_delay.count() > 0 && !wait_stall(cfg.drip_delay, false)) return false;
                return true;
            });
    };
    // httplib sends HEAD requests to the GET handlers as well, which is how handle() comes to see
    // the method HEAD.
    server_->Get(".*", route);
    server_->Post(".*", route);
    server_->Put(".*", route);
    server_->Delete(".*", route);
    server_->Patch(".*", route);
    server_->Options(".*", route);

    // The system picks a free port. Binding here, before the thread starts, means port_ is known
    // to url() and connect_to() as soon as the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("FakeHttpServer: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits for the listening loop for 5000 steps of 1 ms, about 5 seconds, so that a server
    // destroyed right after it was built has a running loop to stop. Running out of steps raises
    // no error.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that a thread in wait_stall() cannot miss it between testing its
        // condition and going to sleep. Stalled replies must be woken before the join below, which
        // waits for the server loop to end.
        stopping_ = true;
    }
    stall_cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeHttpServer::put_object(const std::string& path, std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    objects_[path] = std::move(bytes);
}

void FakeHttpServer::remove_object(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    objects_.erase(path);
}

bool FakeHttpServer::has_object(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_.count(path) != 0;
}

// A missing object and an empty one both give ""; has_object() tells them apart.
std::string FakeHttpServer::object(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = objects_.find(path);
    return found == objects_.end() ? std::string() : found->second;
}

// An empty method or path matches any, and in_query is a substring of the query string. Scripts
// are tried in the order they were added. With times 2 the script answers two requests and is
// dropped; with 0 or less it stays until clear_scripts().
void FakeHttpServer::script(const std::string& method, const std::string& path, FakeReply reply, int times,
                            const std::string& in_query) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.push_back(Script{method, path, std::move(reply), times, in_query});
}

void FakeHttpServer::clear_scripts() {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
}

void FakeHttpServer::set_handler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

void FakeHttpServer::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

void FakeHttpServer::release_stalls() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A counter rather than a flag: it frees the stalls waiting now, while a stall that begins
        // later reads the new number and waits for the next release.
        ++stall_generation_;
    }
    stall_cv_.notify_all();
}

// Returns true when the time is up or the stall was released, and false when the server is
// stopping. A negative duration has no time limit: it ends by a release, if releasable, or by the
// shutdown.
bool FakeHttpServer::wait_stall(std::chrono::milliseconds duration, bool releasable) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t generation = stall_generation_;
    auto done = [&] { return stopping_ || (releasable && stall_generation_ != generation); };
    if (duration.count() < 0) {
        stall_cv_.wait(lock, done);
    } else {
        stall_cv_.wait_for(lock, duration, done);
    }
    return !stopping_;
}

// The first matching script answers; otherwise the handler, if it returns true; otherwise the
// object store, looked up by path without the query.
void FakeHttpServer::handle(const RecordedRequest& request, FakeReply& reply) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
            if (!it->method.empty() && it->method != request.method) continue;
            if (!it->path.empty() && it->path != request.path) continue;
            // find("") gives 0, so a script with an empty in_query passes this test for every
            // query.
            if (request.query.find(it->in_query) == std::string::npos) continue;
            reply = it->reply;
            // Erasing invalidates the iterator, so the reply is copied first and the function
            // returns right after.
            if (it->remaining > 0 && --it->remaining == 0) scripts_.erase(it);
            return;
        }
        // Copied so that the handler runs without the mutex and may itself call put_object(),
        // requests() and the like, which lock it. Requests can thus be in the handler at the same
        // time, so it must guard its own state.
        handler = handler_;
    }
    if (handler && handler(request, reply)) return;

    std::lock_guard<std::mutex> lock(mutex_);
    auto found = objects_.find(request.path);
    if (request.method == "GET" || request.method == "HEAD") {
        if (found == objects_.end()) {
            reply = FakeReply::with_status(404, "no such object");
        } else {
            reply.status = 200;
            reply.body = found->second;
        }
    } else if (request.method == "PUT") {
        objects_[request.path] = request.body;
        reply.status = 200;
    } else if (request.method == "DELETE") {
        // The status is chosen before the erase, while found can still be compared: 204 for an
        // object that was there, 404 for a second DELETE of the same path.
        reply.status = found == objects_.end() ? 404 : 204;
        if (found != objects_.end()) objects_.erase(found);
    } else {
        reply.status = 200;
    }
}

PlainHTTPConnection::PlainHTTPConnection(std::string base) : base(std::move(base)) {
    auth_kind = 14; // logs in without credentials
    set_option("id", "drive-test");
}

// Keeps one handle per path: once a path is in download_handles, a later open returns that handle,
// whatever offset it asks for.
std::shared_ptr<HTTPDownloadHandle> PlainHTTPConnection::open(std::string path, std::string, long long offset) {
    {
        std::lock_guard<std::mutex> lock(download_handles_mutex);
        auto found = download_handles.find(path);
        if (found != download_handles.end()) return found->second;
    }
    HTTPConnectionRequest request(base + path);
    auto handle = std::make_shared<HTTPDownloadHandle>(offset, request.curl);
    handle->error = 0;
    request.download = handle;
    ++opens;
    {
        std::lock_guard<std::mutex> lock(started_mutex);
        // Added before the request is performed, so end_transfers() can reach the handle even
        // while it is not yet in download_handles.
        started.push_back(handle);
    }
    _perform(request, 1, 0);
    std::lock_guard<std::mutex> lock(download_handles_mutex);
    download_handles[path] = handle;
    return handle;
}

bool PlainHTTPConnection::has_download_handle(const std::string& path) {
    std::lock_guard<std::mutex> lock(download_handles_mutex);
    return download_handles.count(path) != 0;
}

bool PlainHTTPConnection::end_transfers(std::chrono::seconds limit) {
    std::vector<std::shared_ptr<HTTPDownloadHandle>> handles;
    {
        std::lock_guard<std::mutex> lock(started_mutex);
        handles.swap(started);
    }
    // One deadline covers all the handles together, not each in turn.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const auto& handle : handles) {
        // closed is set before the signal, so a transfer woken by it already sees that it has to
        // end. done is then polled every millisecond.
        handle->closed = true;
        handle->signal();
        while (handle->done == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

} // namespace orbisk_test
