// The scriptable loopback HTTP server of the tests (cpp-httplib).
#include "fakes/fake_http_server.h"
#include "fakes/fake_tls.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace orbisk_test {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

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
    if (!server_->is_valid()) throw std::runtime_error("FakeHttpServer: cannot set up TLS");
    start();
}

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
    server_->set_payload_max_length(static_cast<size_t>(4) << 30);

    auto route = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.target = req.target;
        const size_t question = req.target.find('?');
        recorded.path = req.target.substr(0, question);
        recorded.query = question == std::string::npos ? "" : req.target.substr(question + 1);
        for (const auto& [name, value] : req.headers) {
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
            recorded.headers.emplace(name, value);
        }
        recorded.body = req.body;
        for (const auto& [name, part] : req.files) {
            recorded.form_parts.push_back({part.name, part.filename, part.content_type, part.content});
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(recorded);
            if (!record_bodies_) requests_.back().body.clear();
            if (!record_bodies_) requests_.back().form_parts.clear();
        }

        FakeReply reply;
        handle(recorded, reply);
        if (reply.delay_headers.count() > 0 && !wait_stall(reply.delay_headers, false)) {
            res.status = 503;
            return;
        }

        res.status = reply.status == 200 && !req.ranges.empty() && !reply.ignore_range ? 206 : reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        if (reply.ignore_range) {
            // A server without range support: the whole body from its first byte.
            auto body = std::make_shared<std::string>(std::move(reply.body));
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
        shape->cfg = reply;
        const size_t length = shape->body.size();
        res.set_content_provider(
            length, reply.content_type, [this, shape](size_t offset, size_t wanted, httplib::DataSink& sink) {
                const FakeReply& cfg = shape->cfg;
                if (shape->first) {
                    shape->first = false;
                    shape->base = offset;
                }
                const int64_t sent = static_cast<int64_t>(offset - shape->base);
                if (cfg.stop_after >= 0 && sent >= cfg.stop_after) return false;
                if (cfg.stall_after >= 0 && !shape->stalled && sent >= cfg.stall_after) {
                    shape->stalled = true;
                    if (!wait_stall(cfg.stall_for, true)) return false;
                }
                size_t piece = wanted;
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
    server_->Get(".*", route);
    server_->Post(".*", route);
    server_->Put(".*", route);
    server_->Delete(".*", route);
    server_->Patch(".*", route);
    server_->Options(".*", route);

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("FakeHttpServer: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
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

std::string FakeHttpServer::object(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = objects_.find(path);
    return found == objects_.end() ? std::string() : found->second;
}

void FakeHttpServer::script(const std::string& method, const std::string& path, FakeReply reply, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.push_back(Script{method, path, std::move(reply), times});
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
        ++stall_generation_;
    }
    stall_cv_.notify_all();
}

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

void FakeHttpServer::handle(const RecordedRequest& request, FakeReply& reply) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
            if (!it->method.empty() && it->method != request.method) continue;
            if (!it->path.empty() && it->path != request.path) continue;
            reply = it->reply;
            if (it->remaining > 0 && --it->remaining == 0) scripts_.erase(it);
            return;
        }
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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const auto& handle : handles) {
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
